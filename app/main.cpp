// cuewell: the cart player. Starts the engine's process-wide services, then
// the Qt application with the player's windows, and runs until the main
// window closes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/QtPlatform.h"
#include "app/RemoteControl.h"
#include "app/Unit1.h"
#include "app/uStartup.h"
#include "engine/sources/MMACM.h"

namespace {

// Printed to stdout for --help or -h.
const char* kUsage =
    "Usage: cuewell [--help] [--version] [--osc-port PORT]\n"
    "The Cuewell cart player: sixteen slots in four banks, each started at once\n"
    "with a click or a hotkey (F1..F12, Ctrl+A..Ctrl+D; Escape stops), a MIDI\n"
    "pad or an OSC message.\n"
    "\n"
    "  --osc-port PORT   take OSC commands on UDP PORT (127.0.0.1 unless the\n"
    "                    setting OscBindAddress says otherwise):\n"
    "                    /cuewell/play i, /cuewell/stop, /cuewell/bank i,\n"
    "                    /cuewell/load i s\n"
    "\n"
    "Environment:\n"
    "  CUEWELL_WAVEOUT   output backend: alsa (default), jack[:CLIENT], null,\n"
    "                    file:PATH\n"
    "  CUEWELL_REGISTRY  settings database (default\n"
    "                    $XDG_CONFIG_HOME/cuewell/registry.sqlite)\n";

// Any one of the three variables being non-empty counts, so naming a Qt platform plugin lets the
// player start without X or Wayland.
bool HaveDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments are read in order: --help and --version exit with 0 at once, a bad --osc-port before
  // them exits with 2 first, and unknown arguments are passed over.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("cuewell %s\n", CUEWELL_VERSION);
      return 0;
    }
    if (std::strcmp(argv[i], "--osc-port") == 0 || std::strncmp(argv[i], "--osc-port=", 11) == 0) {
      // Index 10 is the character just after "--osc-port": '=' in the joined form and the
      // terminating '\0' in the separate form.
      const bool joined = argv[i][10] == '=';
      if (!joined && i + 1 >= argc) {
        std::fputs("cuewell: --osc-port needs a port number (1 to 65535)\n", stderr);
        return 2;
      }
      // In the separate form, the port text is the next argument, and the ++i makes the loop skip
      // it.
      const std::string text = joined ? argv[i] + 11 : argv[++i];
      int port = 0;
      if (!cuewell::app::ParseOscPort(text, port)) {
        std::fprintf(stderr, "cuewell: --osc-port takes a port number (1 to 65535), not \"%s\"\n", text.c_str());
        return 2;
      }
      cuewell::app::SetCommandLineOscPort(port);
    }
  }
  // This exits with 1, which keeps a missing display apart from the argument errors that exit with
  // 2.
  if (!HaveDisplay()) {
    std::fputs("cuewell: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); try it headless with: xvfb-run make run\n",
               stderr);
    return 1;
  }

  // The engine's process-wide state comes first; the file-type registry of
  // the audio file component fills itself at its first use.
  AcmInitialize();

  // The application is built after the engine's start, and it is named before the platform hooks
  // and the player windows use it.
  cuewell::app::TApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Cuewell"));
  QApplication::setApplicationVersion(QStringLiteral(CUEWELL_VERSION));
  cuewell::app::InstallQtPlatform();
  // RunPlayer's result becomes the exit code, and the platform hooks are removed before the
  // application object goes out of scope.
  const int rc = cuewell::app::RunPlayer();
  cuewell::app::RemoveQtPlatform();
  return rc;
}

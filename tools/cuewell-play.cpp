// cuewell-play: the command-line player. It plays the files one after
// another in slot 1 of the player core (player/Player.h), through the chain
// the window plays its slots with
//   audio file component -> sub-mixer -> master mixer -> volume stage
//   -> [compressor / limiter / enhancer] -> wave-out device
// (10 buffers of 4096 bytes, callback thread at tpHighest, 16-bit stereo
// 44100 Hz), showing the play time. The audio file component plays WAVE
// files of every codec the codec manager takes, MP2, MP3, Antex .atx, MPEG
// data in WAVE files and the FFmpeg file class's formats.
//
// The main thread runs the plain message loop while a file plays: the device
// finishes its end of playback there and errors of the callback thread arrive
// there. The chain's data ends with the file: the buffer that holds the
// file's last sound is the device's last, so a device that plays faster
// than real time (:fast) writes nothing behind it. A file counts as heard
// once its sub-mixer port has closed (the source delivered everything) and
// the device has played its last buffer (its end message stopped it).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/MMError.h"
#include "engine/core/MMMessages.h"
#include "engine/core/MMUtils.h"
#include "engine/output/MMWavOut.h"
#include "engine/processing/MMEnhancerSettings.h"
#include "engine/processing/MMPlugIn.h"
#include "engine/processing/MMWMixer.h"
#include "engine/sources/MMAudio.h"
#include "engine/sources/MMLoudness.h"
#include "platform/MessageQueue.h"
#include "platform/RegWriteQueue.h"
#include "player/Player.h"

namespace mq = cuewell::platform;

namespace {

const char* kUsage =
    "Usage: cuewell-play [options] FILE...\n"
    "Plays the audio files one after another through Cuewell's engine.\n"
    "\n"
    "Options:\n"
    "  --list-devices   list the output devices and exit\n"
    "  --device N       play on device N (-1 is the mapper, the default)\n"
    "  --volume V       loudness 0..16384 (16384 = unity, the default)\n"
    "  --loop N         play each file N more times\n"
    "  --position MS    start each file at MS milliseconds\n"
    "  --dsp            run the sound through the compressor / limiter / enhancer\n"
    "  --normalize LUFS bring each file to LUFS integrated loudness (EBU R128; -40..-5),\n"
    "                   its true peak kept at or below -1 dBTP; measurements are kept\n"
    "                   in the settings store, as the player keeps them\n"
    "  --help           show this text and exit\n"
    "\n"
    "The environment variable CUEWELL_WAVEOUT picks the output: alsa (default),\n"
    "null, file:PATH, with :fast for as fast as the chain delivers.\n";

struct Options {
  bool listDevices = false;
  bool help = false;
  int32_t device = MapperId;
  int32_t volume = 16384;
  int32_t loops = 0;
  int32_t position = 0;
  bool dsp = false;
  bool normalize = false;
  int32_t target = 0;
  std::vector<std::string> files;
};

bool ParseInt(const std::string& text, long lo, long hi, int32_t& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// Returns 0 when the command line is usable, else the exit code.
int ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name, long lo, long hi, int32_t& out) {
      if (i + 1 >= argc || !ParseInt(argv[i + 1], lo, hi, out)) {
        std::fprintf(stderr, "cuewell-play: %s needs a number from %ld to %ld\n", name, lo, hi);
        return false;
      }
      ++i;
      return true;
    };
    if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a == "--list-devices") {
      o.listDevices = true;
    } else if (a == "--device") {
      if (!value("--device", -1, INT32_MAX, o.device)) return 2;
    } else if (a == "--volume") {
      if (!value("--volume", 0, 16384, o.volume)) return 2;
    } else if (a == "--loop") {
      if (!value("--loop", 0, 65535, o.loops)) return 2;
    } else if (a == "--position") {
      if (!value("--position", 0, INT32_MAX, o.position)) return 2;
    } else if (a == "--dsp") {
      o.dsp = true;
    } else if (a == "--normalize") {
      if (!value("--normalize", -40, -5, o.target)) return 2;
      o.normalize = true;
    } else if (a == "--") {
      for (++i; i < argc; ++i) o.files.emplace_back(argv[i]);
    } else if (a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "cuewell-play: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    } else {
      o.files.push_back(a);
    }
  }
  if (!o.help && !o.listDevices && o.files.empty()) {
    std::fprintf(stderr, "cuewell-play: no file given\n%s", kUsage);
    return 2;
  }
  return 0;
}

int ListDevices() {
  TMMWaveOut out;
  std::printf("%3d  %s\n", MapperId, TMMWaveOut::WaveOutDeviceName(MapperId).c_str());
  for (int32_t i = 0; i < out.NumDevs(); ++i) std::printf("%3d  %s\n", i, TMMWaveOut::WaveOutDeviceName(i).c_str());
  return 0;
}

void Report(const std::string& message, const std::string& file) {
  std::string text = message;
  // Device messages carry "call:" and a line break; one line reads better.
  for (auto& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  std::fprintf(stderr, "cuewell-play: %s: %s\n", text.c_str(), file.c_str());
}

// Wakes the main loop when a port closes, so that the end of a file is seen
// at once even when the device plays faster than real time.
class Waker : public mq::MessageTarget {
 public:
  void HandleMessage(uint32_t, uintptr_t, intptr_t) override {}
};

// Every file plays in slot 1 of the player core, through the chain the
// window plays its slots with; the core keeps no settings here (the files
// are not carts), and the chain's data ends with the file.
class Player {
 public:
  explicit Player(const Options& o)
      : m_core(nullptr, cuewell::player::TPlayerSetup{.RegistryKey = "", .EndWithCart = true}),
        m_out(*m_core.WaveOut()),
        m_sub(*m_core.Mixer(1)),
        m_position(o.position),
        m_normalize(o.normalize) {
    m_core.SetCompressor(o.dsp);
    if (o.dsp) StartDSP();
    m_out.SetNumBuffers(10);
    m_out.SetDeviceID(o.device);
    m_out.SetTimeFormat(tfSample);
    m_core.SetLoudness(o.volume);
    if (o.normalize) m_core.SetNormalize(true, o.target);
    // Fill thread: only posts.
    m_sub.OnClosePort = [this](TMMDSPComponent*, int32_t) { mq::PostMessage(&m_waker, 1); };
    if (o.loops > 0) {
      m_sub.SetLoop(0, true);
      m_sub.SetLoopCount(0, o.loops);
    }
    mq::SetExceptionHook([this](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const EMMWaveOutError& ex) {
        m_asyncError = ex.what();
        m_deviceFailed = true;
      } catch (const std::exception& ex) {
        m_asyncError = ex.what();
      } catch (...) {
        m_asyncError = "unknown error";
      }
    });
  }
  ~Player() {
    m_out.Close();
    mq::SetExceptionHook(nullptr);
    // Measurements made reach the store before the program ends.
    if (m_normalize) cuewell::platform::RegWriteQueue().Flush(2000);
  }

  // The file becomes slot 1's cart, which the core measures (or finds in
  // the store) as the player does with every cart; a headless run waits for
  // it, so the whole file plays at its gain. The path is absolute, as the
  // player's carts are, so both share one measurement.
  bool Normalize(const std::string& file, std::string& cart) {
    std::error_code ec;
    const std::string path = std::filesystem::absolute(file, ec).lexically_normal().string();
    // A file that cannot be loaded is said by the Play that follows.
    if (!m_core.Load(1, path)) return true;
    cart = path;
    cuewell::player::TSlotLoudness l;
    while ((l = m_core.SlotLoudness(1)).State == cuewell::player::TLoudnessState::Pending)
      mq::WaitAndProcessMessages(1000);
    if (l.State != cuewell::player::TLoudnessState::Measured) {
      std::fprintf(stderr, "cuewell-play: %s\n", l.Error.c_str());
      return false;
    }
    const double gain = NormalizeGainDb(l.Loudness, m_core.NormalizeTarget());
    std::fprintf(stderr, "cuewell-play: %.1f LUFS, true peak %.1f dBTP, gain %+.2f dB: %s\n", l.Loudness.Integrated,
                 l.Loudness.TruePeak, gain, file.c_str());
    return true;
  }

  // The compressor / limiter / enhancer between volume stage and device, as
  // the player starts it: settings written, module 0 initialised, on.
  void StartDSP() {
    // The plug-in reads its settings from the store: a store that cannot be
    // used is said once, here (the store itself says nothing).
    std::vector<cuewell::platform::RegNamedValue> stored;
    const std::string problem = cuewell::platform::RegStoreProblem(
        cuewell::platform::RegReadKey(HKEY_LOCAL_MACHINE, kEnhancerSettingsKey, stored),
        cuewell::platform::RegistryPath());
    if (!problem.empty()) std::fprintf(stderr, "cuewell-play: %s\n", problem.c_str());
    WritePlayerEnhancerSettings();
    if (!m_core.StartPlugIn("dsp_enh.dll")) throw EMMPlugInError(EngineMessage(msgFileConfusion));
  }

  // 0 when the file was heard; 1 for a file that cannot be played; 3 when the
  // device failed (nothing more can be played).
  int Play(const std::string& file) {
    m_asyncError.clear();
    std::string cart = file;
    if (m_normalize && !Normalize(file, cart)) return 1;
    // As a slot's Play does: the output closed (it waits for a running
    // pull), every slot emptied, the file loaded, the user's seek, a start.
    try {
      m_core.PlayFile(1, cart, m_position);
    } catch (const EMMWaveOutError& e) {
      Report(e.what(), file);
      return 3;
    } catch (const EMMError& e) {
      Report(e.what(), file);
      return 1;
    }
    const bool tty = isatty(STDOUT_FILENO) != 0;
    int64_t lastShown = -1;
    int64_t played = 0;
    for (;;) {
      const bool open = m_out.IsOpen();
      // A device that failed on the callback thread queued its reason
      // before it closed.
      if (!open) mq::ProcessMessages();
      if (!m_asyncError.empty()) {
        Report(m_asyncError, file);
        m_out.Close();
        // A failed device plays nothing more: the files after it are not
        // tried (and not reported once each).
        return m_deviceFailed ? 3 : 1;
      }
      if (!open) {
        Report(EngineMessage(msgUnableToStart), file);
        return 3;
      }
      try {
        played = m_out.GetPosition();
      } catch (const EMMWaveOutError& e) {
        // The device failed before its returns told the callback thread.
        Report(e.what(), file);
        m_out.Close();
        return 3;
      }
      const int64_t ms = SamplesToMs64(m_sub.WaveFormat(), played);
      if (tty && ms / 100 != lastShown) {
        lastShown = ms / 100;
        std::printf("\r%s  %s", TimeToTextMs(ms).c_str(), file.c_str());
        std::fflush(stdout);
      }
      // The device's end message stops it once its last buffer was heard.
      if (m_sub.PortFinished(0) && !(m_out.DeviceState() & (TMMWaveOut::dsPlaying | TMMWaveOut::dsPaused))) {
        const int64_t total = SamplesToMs64(m_sub.WaveFormat(), m_sub.PortConsumed(0));
        std::printf(tty ? "\r%s  %s\n" : "%s  %s\n", TimeToTextMs(total).c_str(), file.c_str());
        std::fflush(stdout);
        break;
      }
      // The shown time moves in 0.1 s steps; without a terminal the loop
      // only waits for the port's end and the device's end message (both
      // wake it) or an error.
      mq::WaitAndProcessMessages(tty ? 100 : 1000);
    }
    m_out.Close();
    return 0;
  }

 private:
  Waker m_waker;
  cuewell::player::TPlayer m_core;
  TMMWaveOut& m_out;
  TMMWaveMixer& m_sub;
  int32_t m_position;
  bool m_normalize;
  std::string m_asyncError;
  bool m_deviceFailed = false;
};

}  // namespace

int main(int argc, char** argv) {
  mq::SetMainThread();
  Options o;
  if (const int rc = ParseOptions(argc, argv, o)) return rc;
  if (o.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  try {
    if (o.listDevices) return ListDevices();
    Player player(o);
    int rc = 0;
    for (const auto& file : o.files) {
      const int r = player.Play(file);
      if (r == 3) return 1;
      if (r != 0) rc = 1;
    }
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cuewell-play: %s\n", e.what());
    return 1;
  }
}

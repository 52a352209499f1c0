// The GUI tests' main: the application lives for the whole run, on the
// offscreen platform unless the caller chose another (the screenshots run
// under Xvfb with xcb).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QtGlobal>
#include <cstdlib>
#include <string>

#include "app/QtPlatform.h"

namespace {

// The offscreen platform says for every shown window that it cannot
// propagate size hints; that says nothing about the tests.
QtMessageHandler g_defaultHandler = nullptr;
void QuietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.contains(QLatin1String("propagateSizeHints"))) return;
  g_defaultHandler(type, context, message);
}

// Every test starts with the program's own hooks (message boxes, errors, the
// loop's wake-up), whatever the test before it put in their place.
class ProgramHooks : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    cuewell::app::RemoveQtPlatform();
    cuewell::app::InstallQtPlatform();
  }
};

std::string g_configFile;

// The offscreen platform with one screen of a studio desktop's size (its own
// default, 800 x 800, is smaller than the player window) and window frames.
std::string OffscreenPlatform() {
  char path[] = "/tmp/cuewell-offscreen-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "offscreen";
  const std::string config =
      R"({"windowFrameMargins": true, "screens": [{"name": "studio", "x": 0, "y": 0, "width": 1280, "height": 1024}]})";
  const bool written = write(fd, config.data(), config.size()) == static_cast<ssize_t>(config.size());
  close(fd);
  g_configFile = path;
  return written ? "offscreen:configfile=" + g_configFile : "offscreen";
}

}  // namespace

int main(int argc, char** argv) {
  g_defaultHandler = qInstallMessageHandler(QuietHandler);
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", OffscreenPlatform().c_str(), 1);
  ::testing::InitGoogleTest(&argc, argv);
  cuewell::app::TApplication app(argc, argv);
  cuewell::app::InstallQtPlatform();
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProgramHooks);
  const int rc = RUN_ALL_TESTS();
  cuewell::app::RemoveQtPlatform();
  if (!g_configFile.empty()) unlink(g_configFile.c_str());
  return rc;
}

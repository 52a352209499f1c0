#include "DialogTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <cstdlib>

#include "platform/WaveOut.h"

namespace cuewell::dialogtest {

namespace {

// The application made here (when the program's main made none) lives until
// the last test has run, and goes before main returns, taking Qt's font and
// platform state with it.
QApplication* g_ownApplication = nullptr;

class OwnApplicationEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete g_ownApplication;
    g_ownApplication = nullptr;
  }
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new OwnApplicationEnvironment);

}  // namespace

void EnsureApplication() {
  if (QApplication::instance()) return;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static int argc = 1;
  static char name[] = "test_app";
  static char* argv[] = {name, nullptr};
  g_ownApplication = new QApplication(argc, argv);
}

FreshSettings::FreshSettings() {
  EnsureApplication();
  if (const char* old = std::getenv("CUEWELL_REGISTRY")) {
    m_hadRegistry = true;
    m_oldRegistry = old;
  }
  setenv("CUEWELL_REGISTRY", m_dir.filePath("registry.sqlite").toLocal8Bit().constData(), 1);
  platform::SetWaveOutBackend("");
}

FreshSettings::~FreshSettings() {
  platform::SetWaveOutBackend("");
  if (m_hadRegistry) {
    setenv("CUEWELL_REGISTRY", m_oldRegistry.c_str(), 1);
  } else {
    unsetenv("CUEWELL_REGISTRY");
  }
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeoutMs) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(1);
  }
  return true;
}

}  // namespace cuewell::dialogtest

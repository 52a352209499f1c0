#include "DialogTestSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <cstdlib>

#include "platform/WaveOut.h"

namespace cuewell::dialogtest {

void EnsureApplication() {
  if (QApplication::instance()) return;
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Kept for the whole run and reachable from here, so it is no leak.
  static int argc = 1;
  static char name[] = "test_app";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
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

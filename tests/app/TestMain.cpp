// The GUI tests' main: the application lives for the whole run, on the
// offscreen platform unless the caller chose another (the screenshots run
// under Xvfb with xcb).
#include <gtest/gtest.h>

#include <QtGlobal>
#include <cstdlib>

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

}  // namespace

int main(int argc, char** argv) {
  g_defaultHandler = qInstallMessageHandler(QuietHandler);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  cuewell::app::TApplication app(argc, argv);
  cuewell::app::InstallQtPlatform();
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProgramHooks);
  const int rc = RUN_ALL_TESTS();
  cuewell::app::RemoveQtPlatform();
  return rc;
}

// The Qt side of the platform: the main-thread queue inside Qt's loop, the
// message-box hook, the error box of the exception path, and the program's
// command line without a display.
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "AppTestSupport.h"
#include "app/QtPlatform.h"
#include "platform/LoopTimer.h"
#include "platform/MessageBox.h"
#include "platform/MessageQueue.h"
#include "support/CountingNew.h"

namespace cp = cuewell::platform;
using namespace cuewell::apptest;

namespace {

class LoopQuitter : public cp::MessageTarget {
 public:
  explicit LoopQuitter(QEventLoop& loop) : m_loop(loop) {}
  void HandleMessage(uint32_t msg, uintptr_t wParam, intptr_t) override {
    if (msg == 2) throw std::runtime_error("Handler failed on purpose");
    received += static_cast<int>(wParam);
    if (received == 3) m_loop.quit();
  }
  int received = 0;

 private:
  QEventLoop& m_loop;
};

TEST(QtPlatform, PostsFromAnotherThreadWakeQtsLoop) {
  QEventLoop loop;
  LoopQuitter target(loop);
  std::thread poster([&] {
    cp::PostMessage(&target, 1, 1);
    cp::PostMessage(&target, 1, 2);
  });
  // Only Qt's own loop runs here: the posts must wake it.
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &loop, [&loop] { loop.exit(1); });
  guard.start(20000);
  EXPECT_EQ(loop.exec(), 0);
  poster.join();
  EXPECT_EQ(target.received, 3);
}

TEST(QtPlatform, MainThreadCallsFromAnotherThreadRunInQtsLoop) {
  std::atomic<bool> ran{false};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    cp::RunOnMainThread([&] { ran = cp::IsMainThread(); });
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_TRUE(ran.load());
}

TEST(QtPlatform, MessageBoxesOfAnyThreadAreQtBoxes) {
  ModalAnswers answers;
  cp::ShowMessageBox("TMMWaveOut", "shown on the main thread");
  std::atomic<bool> done{false};
  std::thread worker([&] {
    cp::ShowMessageBox("TMMHiTimer", "asked for by a worker");
    done = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(answers.Boxes(),
            (QStringList{"TMMWaveOut: shown on the main thread", "TMMHiTimer: asked for by a worker"}));
}

TEST(QtPlatform, AnErrorEscapingAMessageHandlerGoesToTheErrorBox) {
  ModalAnswers answers;
  QEventLoop loop;
  LoopQuitter target(loop);
  cp::PostMessage(&target, 2);
  cp::PostMessage(&target, 1, 3);
  EXPECT_EQ(loop.exec(), 0);  // the message after the failed one still arrives
  EXPECT_EQ(answers.Boxes(), QStringList{"Cuewell: Handler failed on purpose"});
}

// The platform's loop timers tick in Qt's loop (only Qt's loop runs here), at
// their period, and a tick costs no allocation: the displays' pump ticks 500
// times a second on the main thread while a cart plays.
TEST(QtPlatform, LoopTimersTickInQtsLoopWithoutAllocating) {
  QEventLoop loop;
  int ticks = 0;
  long allocations = -1;
  cp::LoopTimer timer([&] {
    ++ticks;
    // The first ticks may still set up; the rest are counted.
    if (ticks == 5) {
      testsupport::t_allocations = 0;
      testsupport::t_countAllocations = true;
    } else if (ticks == 105) {
      testsupport::t_countAllocations = false;
      allocations = testsupport::t_allocations;
      loop.quit();
    }
  });
  timer.Start(std::chrono::milliseconds(2));
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &loop, [&loop] { loop.exit(1); });
  guard.start(20000);
  EXPECT_EQ(loop.exec(), 0);
  testsupport::t_countAllocations = false;
  timer.Stop();
  EXPECT_EQ(ticks, 105);
  EXPECT_EQ(allocations, 0) << "over 100 ticks";
}

TEST(QtPlatform, AnErrorEscapingAUserActionGoesToTheErrorBox) {
  ModalAnswers answers;
  bool after = false;
  cuewell::app::Guarded([] { throw std::runtime_error("This is not a valid Audiofile"); });
  cuewell::app::Guarded([&] { after = true; });
  EXPECT_EQ(answers.Boxes(), QStringList{"Cuewell: This is not a valid Audiofile"});
  EXPECT_TRUE(after);
}

struct CommandCase {
  const char* argument;
  int exitCode;
  const char* stdoutStart;
  const char* stderrPart;
};

TEST(CuewellProgram, PrintsHelpAndVersionWithoutADisplay) {
  const CommandCase cases[] = {
      {"--help", 0, "Usage: cuewell", ""},
      {"--version", 0, "cuewell ", ""},
      {nullptr, 1, "", "xvfb-run make run"},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.argument ? c.argument : "(no argument)");
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(name);
    p.setProcessEnvironment(env);
    QStringList args;
    if (c.argument) args << c.argument;
    p.start(QStringLiteral(CUEWELL_BIN_DIR "/cuewell"), args);
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitCode(), c.exitCode);
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_TRUE(*c.stdoutStart ? out.startsWith(c.stdoutStart) : out.isEmpty()) << out.toStdString();
    EXPECT_TRUE(err.contains(c.stderrPart)) << err.toStdString();
    if (!c.argument) {
      EXPECT_EQ(err.count('\n'), 1);
    }
  }
}

}  // namespace

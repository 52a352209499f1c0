// TMMHiTimer in its modes, and reconfiguration.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "engine/core/MMError.h"
#include "engine/output/MMHTimer.h"
#include "engine/output/MMTicks.h"
#include "platform/MessageBox.h"
#include "platform/MessageQueue.h"
#include "support/MainLoop.h"

namespace cp = cuewell::platform;

namespace {

// Each test marks the test thread as the main thread and drains leftover messages at the end, so
// ticks queued by one test do not reach the next.
class HiTimer : public ::testing::Test {
 protected:
  void SetUp() override { cp::SetMainThread(); }
  void TearDown() override { cp::ProcessMessages(); }
  // Main thread: handles messages until done() or 5 s passed.
  bool Pump(const std::function<bool()>& done) { return testsupport::PumpUntil(done); }
};

TEST_F(HiTimer, TicksArriveOnTheThreadTheModeSelects) {
  struct Case {
    TMMCBMode mode;
    bool synchronize;
    bool onMain;
  } cases[] = {{cmWindow, true, true}, {cmThread, true, true}, {cmThread, false, false}};
  for (const auto& c : cases) {
    TMMHiTimer timer;
    timer.SetInterval(5);
    timer.SetCallBackMode(c.mode);
    timer.SetSynchronize(c.synchronize);
    std::atomic<int> ticks{0}, offMain{0};
    timer.SetOnTimer([&](TMMHiTimer* sender) {
      EXPECT_EQ(&timer, sender);
      if (!cp::IsMainThread()) ++offMain;
      ++ticks;
    });
    // A non-zero interval plus an OnTimer handler is enough for the timer to be running.
    EXPECT_TRUE(timer.Running());
    if (c.onMain) {
      ASSERT_TRUE(Pump([&] { return ticks >= 3; }));
      EXPECT_EQ(0, offMain.load());
    } else {
      // No pump here: unsynchronized ticks need no message loop, and every tick must have come
      // from off the main thread.
      ASSERT_TRUE(testsupport::WaitUntil([&] { return ticks >= 3; }));
      EXPECT_EQ(ticks.load(), offMain.load());
    }
  }
}

// A blocked main thread receives at most 10 queued ticks afterwards.
TEST_F(HiTimer, WindowModeDropsTicksBeyondTen) {
  TMMHiTimer timer;
  timer.SetInterval(5);
  std::atomic<int> ticks{0};
  timer.SetOnTimer([&](TMMHiTimer*) { ++ticks; });
  // The main thread handles nothing until the timer has dropped a tick.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return timer.DroppedTicks() >= 2; }));
  // Ten ticks wait in the queue while later ones are counted as dropped; handling the queue then
  // runs exactly those ten.
  EXPECT_EQ(10, timer.PendingTicks());
  cp::ProcessMessages();
  EXPECT_EQ(10, ticks.load());
}

TEST_F(HiTimer, EachSettingStopsAndRestarts) {
  TMMHiTimer timer;
  timer.SetInterval(5);
  std::atomic<int> ticks{0};
  timer.SetOnTimer([&](TMMHiTimer*) { ++ticks; });
  struct Step {
    std::function<void()> stop, restore;
  } steps[] = {
      {[&] { timer.SetInterval(0); }, [&] { timer.SetInterval(5); }},
      {[&] { timer.SetEnabled(false); }, [&] { timer.SetEnabled(true); }},
      {[&] { timer.SetOnTimer(nullptr); }, [&] { timer.SetOnTimer([&](TMMHiTimer*) { ++ticks; }); }},
  };
  for (auto& step : steps) {
    // Zero interval, disabled and no handler each stop the timer, and restoring the setting starts
    // it again.
    step.stop();
    EXPECT_FALSE(timer.Running());
    int before = ticks;
    // 30 ms is six intervals, enough for a tick to show up if the timer still ran.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    cp::ProcessMessages();
    EXPECT_EQ(before, ticks.load()) << "no tick while stopped";
    step.restore();
    EXPECT_TRUE(timer.Running());
    ASSERT_TRUE(Pump([&] { return ticks > before; }));
  }
  // Thread to window: the worker ends and the window takes over.
  timer.SetCallBackMode(cmThread);
  int before = ticks;
  ASSERT_TRUE(Pump([&] { return ticks > before + 2; }));
  // Back in window mode the ticks keep coming through the message loop.
  timer.SetCallBackMode(cmWindow);
  before = ticks;
  ASSERT_TRUE(Pump([&] { return ticks > before + 2; }));
}

// OnTimer may switch its own timer off, in every mode.
TEST_F(HiTimer, StoppingFromInsideTheTick) {
  for (bool sync : {true, false}) {
    for (TMMCBMode mode : {cmWindow, cmThread}) {
      auto timer = std::make_unique<TMMHiTimer>();
      timer->SetInterval(2);
      timer->SetCallBackMode(mode);
      timer->SetSynchronize(sync);
      std::atomic<int> ticks{0};
      timer->SetOnTimer([&](TMMHiTimer* t) {
        // Only in window mode or with Synchronize does the handler switch the timer off; an
        // unsynchronized thread tick keeps running, so the timer is destroyed while still ticking.
        if (++ticks == 3 && (mode == cmWindow || sync)) t->SetEnabled(false);
      });
      ASSERT_TRUE(Pump([&] { return ticks >= 3; }));
      timer.reset();  // destroys a running or a stopped timer
    }
  }
}

TEST_F(HiTimer, CallbackModeIsRefusedWithAMessageBox) {
  std::vector<std::string> boxes;
  cp::SetMessageBoxHook([&](const std::string& caption, const std::string& text) { boxes.push_back(caption + "|" + text); });
  TMMHiTimer timer;
  // cmCallback is refused: a message box goes through the hook and the mode stays cmWindow.
  timer.SetCallBackMode(cmCallback);
  cp::SetMessageBoxHook(nullptr);
  EXPECT_EQ(cmWindow, timer.CallBackMode());
  ASSERT_EQ(1u, boxes.size());
  EXPECT_EQ("TMMHiTimer|\"CallBacks\" are called at interrupt time !\n\rThis is currently only supported under Windows 95",
            boxes[0]);
}

TEST_F(HiTimer, RunningOutOfTimers) {
  std::vector<std::unique_ptr<TMMHiTimer>> timers;
  std::string message;
  // Timers are made until one fails to start, at most 64; the failing one throws EOutOfResources
  // and is left stopped.
  for (int i = 0; i < 64 && message.empty(); ++i) {
    timers.push_back(std::make_unique<TMMHiTimer>());
    try {
      timers.back()->SetOnTimer([](TMMHiTimer*) {});
    } catch (const EOutOfResources& e) {
      message = e.what();
      EXPECT_FALSE(timers.back()->Running());
    }
  }
  EXPECT_EQ("Not enough timers available", message);
  // The tick service needs a timer of its own for its first client.
  try {
    // With every timer taken, the first tick client must fail too, since the tick service starts a
    // timer of its own for it.
    TMMTickClient client = AddTickClient(25, [] {});
    RemoveTickClient(client);
    ADD_FAILURE() << "a tick client without a timer";
  } catch (const EOutOfResources& e) {
    EXPECT_STREQ("Not enough timers available", e.what());
  }
  // Freeing the timers lets a new one start again.
  timers.clear();
  TMMHiTimer again;
  again.SetOnTimer([](TMMHiTimer*) {});
  EXPECT_TRUE(again.Running());
}

}  // namespace

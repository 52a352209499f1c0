// Loop timers: ticks served by the plain loop's waits (the expiry itself ends
// a wait), never re-entered, free to end their own timer, errors to the
// exception hook, and timers moving with the loop that serves them.
#include "platform/LoopTimer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/MessageQueue.h"
#include "support/MainLoop.h"

namespace cp = cuewell::platform;
using namespace std::chrono_literals;

namespace {

class LoopTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { cp::SetMainThread(); }
  void TearDown() override {
    cp::SetLoopTimerSource(nullptr);
    cp::SetExceptionHook(nullptr);
  }
};

// With nothing posted, a wait without a limit ends at the timer's expiry and
// runs its tick; RunLoop ticks until a tick quits it.
TEST_F(LoopTimerTest, ThePlainLoopsWaitsEndAtTheExpiryAndTick) {
  int ticks = 0;
  cp::LoopTimer timer([&] {
    EXPECT_TRUE(cp::IsMainThread());
    if (++ticks == 5) cp::QuitLoop();
  });
  timer.Start(1ms);
  EXPECT_TRUE(timer.Running());
  EXPECT_TRUE(cp::WaitAndProcessMessages(-1));
  EXPECT_EQ(ticks, 1);
  cp::RunLoop();
  EXPECT_EQ(ticks, 5);
  timer.Stop();
  EXPECT_FALSE(timer.Running());
  // Stopped: the wait runs out its limit without a tick.
  EXPECT_FALSE(cp::WaitAndProcessMessages(10));
  EXPECT_EQ(ticks, 5);
}

// A loop nested in a tick does not run the tick again (its expiries are
// dropped); a tick may stop and restart its timer, and destroy it.
TEST_F(LoopTimerTest, ATickIsNeverReenteredAndMayEndItsTimer) {
  int ticks = 0, depth = 0, deepest = 0;
  std::unique_ptr<cp::LoopTimer> timer;
  timer = std::make_unique<cp::LoopTimer>([&] {
    ++ticks;
    deepest = std::max(deepest, ++depth);
    if (ticks == 1) {
      // Ends at the next expiry, which is dropped.
      cp::WaitAndProcessMessages(-1);
      cp::WaitAndProcessMessages(-1);
    } else if (ticks == 2) {
      timer->Stop();
      timer->Start(1ms);
    } else if (ticks == 3) {
      timer.reset();
      return;
    }
    --depth;
  });
  timer->Start(1ms);
  ASSERT_TRUE(testsupport::PumpUntil([&] { return !timer; }));
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(deepest, 1);
  EXPECT_FALSE(cp::WaitAndProcessMessages(10));
  EXPECT_EQ(ticks, 3);
}

// An error that escapes a tick goes to the exception hook; the timer ticks on.
TEST_F(LoopTimerTest, AnErrorEscapingATickGoesToTheExceptionHook) {
  std::mutex mutex;
  std::vector<std::string> errors;
  cp::SetExceptionHook(testsupport::CollectErrors(errors, mutex));
  int ticks = 0;
  cp::LoopTimer timer([&] {
    if (++ticks == 1) throw std::runtime_error("tick failed");
  });
  timer.Start(1ms);
  ASSERT_TRUE(testsupport::PumpUntil([&] { return ticks >= 3; }));
  EXPECT_EQ(errors, std::vector<std::string>{"tick failed"});
}

// Another loop's timers: a source that the test fires by hand.
class HandSource : public cp::LoopTimerSource {
 public:
  struct Handle : cp::LoopTimerHandle {
    Handle(HandSource& s, cp::LoopTimer& t) : source(s), timer(t) {}
    ~Handle() override { source.live.erase(std::find(source.live.begin(), source.live.end(), this)); }
    void Start(std::chrono::nanoseconds p) override {
      period = p;
      running = true;
    }
    void Stop() override { running = false; }
    HandSource& source;
    cp::LoopTimer& timer;
    std::chrono::nanoseconds period{0};
    bool running = false;
  };
  std::unique_ptr<cp::LoopTimerHandle> Create(cp::LoopTimer& timer) override {
    auto h = std::make_unique<Handle>(*this, timer);
    live.push_back(h.get());
    return h;
  }
  std::vector<Handle*> live;
};

// Setting a loop's source moves the timers to it, running ones running at
// their period; a timer started later is that loop's too; setting the plain
// loop back moves them back.
TEST_F(LoopTimerTest, TimersMoveWithTheLoopThatServesThem) {
  int ticksA = 0, ticksB = 0;
  cp::LoopTimer a([&] { ++ticksA; }), b([&] { ++ticksB; });
  a.Start(3ms);
  HandSource source;
  cp::SetLoopTimerSource(&source);
  ASSERT_EQ(source.live.size(), 1u);
  EXPECT_TRUE(source.live[0]->running);
  EXPECT_EQ(source.live[0]->period, 3ms);
  b.Start(7ms);
  ASSERT_EQ(source.live.size(), 2u);
  source.live[1]->timer.Fire();
  EXPECT_EQ(ticksB, 1);
  b.Stop();
  source.live[1]->timer.Fire();  // a late expiry of a stopped timer
  EXPECT_EQ(ticksB, 1);
  EXPECT_FALSE(cp::WaitAndProcessMessages(10)) << "the plain loop serves none of them now";

  cp::SetLoopTimerSource(nullptr);
  EXPECT_TRUE(source.live.empty());
  EXPECT_TRUE(cp::WaitAndProcessMessages(-1));
  EXPECT_EQ(ticksA, 1);
  EXPECT_EQ(ticksB, 1);
}

}  // namespace

/*
 * Tests the timer layer: periodic and one-shot timers calling back on their own thread, pause and
 * resume, a pool of kMaxTimers slots, kills from inside a callback and during one, concurrent
 * start and kill, callback exceptions handed to a hook on the main thread, and the clock and
 * capability queries. Eventually polls a condition every millisecond for up to kEventually ms, so
 * tests wait for outcomes instead of timing them. Every test kills the timers it started, since a
 * leftover one would hold a pool slot in later tests.
 */
#include "platform/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/Event.h"
#include "platform/MessageQueue.h"

namespace cp = cuewell::platform;

namespace {

// Generous bound for things that must happen eventually; never a speed check.
constexpr int kEventually = 10000;

// Returns true as soon as pred holds and false once the deadline has passed with pred still false.
template <class Pred>
bool Eventually(Pred pred) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventually);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(Timer, PeriodicTimerFiresOnItsOwnThreadUntilKilled) {
  std::atomic<int> ticks{0};
  std::atomic<bool> onMain{false};
  const uint32_t id = cp::TimeSetEvent(
      2, 0,
      [&](uint32_t) {
        if (cp::IsMainThread()) onMain = true;
        ++ticks;
      },
      cp::TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(Eventually([&] { return ticks >= 5; }));
  EXPECT_EQ(cp::TimeKillEvent(id), cp::TIMERR_NOERROR);
  // Read after the kill returned: no callback runs after that, so the count must still match 30 ms
  // later.
  const int atKill = ticks;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(ticks, atKill);  // nothing after the kill returned
  EXPECT_FALSE(onMain);
  // A second kill of the same id is refused.
  EXPECT_EQ(cp::TimeKillEvent(id), cp::MMSYSERR_INVALPARAM);
}

// The one-shot test expects {id, 0}, so that timer's call delivers msg, dw1 and dw2 summing to
// zero.
void CountingProc(uint32_t id, uint32_t msg, uintptr_t user, uintptr_t dw1, uintptr_t dw2) {
  auto* seen = reinterpret_cast<std::vector<uint32_t>*>(user);
  seen->push_back(id);
  seen->push_back(msg + static_cast<uint32_t>(dw1 + dw2));
}

// A paused timer does not fire (its thread sleeps without a timeout) and
// fires again once resumed; an unknown id is refused.
TEST(Timer, PausedTimerDoesNotFireUntilResumed) {
  std::atomic<int> ticks{0};
  std::atomic<bool> paused{false};
  std::atomic<int> whilePaused{0};
  // Taken before the timer starts; equal again once it is paused, so a paused timer does not count
  // as active.
  const int before = cp::ActiveTimerCount();
  const uint32_t id = cp::TimeSetEvent(
      2, 0,
      [&](uint32_t) {
        ++ticks;
        if (paused) ++whilePaused;
      },
      cp::TIME_PERIODIC);
  ASSERT_NE(0u, id);
  ASSERT_TRUE(Eventually([&] { return ticks >= 2; }));
  ASSERT_EQ(cp::TIMERR_NOERROR, cp::TimePauseEvent(id, true));
  EXPECT_EQ(before, cp::ActiveTimerCount());
  // A callback under way when the pause came may still end; none starts
  // after it. Another timer's ticks show the time that passed.
  std::atomic<int> clock{0};
  const uint32_t other = cp::TimeSetEvent(2, 0, [&](uint32_t) { ++clock; }, cp::TIME_PERIODIC);
  ASSERT_TRUE(Eventually([&] { return clock >= 1; }));
  paused = true;
  // 20 ticks of the other 2 ms timer is roughly 40 ms in which the paused timer would have fired
  // about 20 times.
  ASSERT_TRUE(Eventually([&] { return clock >= 20; }));
  EXPECT_EQ(0, whilePaused.load());
  paused = false;
  ASSERT_EQ(cp::TIMERR_NOERROR, cp::TimePauseEvent(id, false));
  const int at = ticks;
  ASSERT_TRUE(Eventually([&] { return ticks >= at + 2; }));
  EXPECT_EQ(cp::TIMERR_NOERROR, cp::TimeKillEvent(other));
  EXPECT_EQ(cp::TIMERR_NOERROR, cp::TimeKillEvent(id));
  // Once killed, the id is unknown to pause as well.
  EXPECT_EQ(cp::MMSYSERR_INVALPARAM, cp::TimePauseEvent(id, false));
}

TEST(Timer, OneShotFiresOnceWithItsUserDataAndEndsItself) {
  std::vector<uint32_t> seen;  // only the timer thread writes until it has ended
  const uint32_t id = cp::TimeSetEvent(1, 0, CountingProc, reinterpret_cast<uintptr_t>(&seen), cp::TIME_ONESHOT);
  ASSERT_NE(id, 0u);
  // The finished one-shot frees its place: all the others can be had again.
  std::vector<uint32_t> others;
  // Succeeds only once the one-shot has given back its slot after its call ended, which also makes
  // reading seen afterwards free of races.
  ASSERT_TRUE(Eventually([&] {
    const uint32_t other = cp::TimeSetEvent(1000, 0, [](uint32_t) {}, cp::TIME_PERIODIC);
    if (other != 0) others.push_back(other);
    return others.size() == static_cast<size_t>(cp::kMaxTimers);
  }));
  for (uint32_t other : others) EXPECT_EQ(cp::TimeKillEvent(other), cp::TIMERR_NOERROR);
  // The finished one-shot ended itself, so its id is no longer known.
  EXPECT_EQ(cp::TimeKillEvent(id), cp::MMSYSERR_INVALPARAM);
  EXPECT_EQ(seen, (std::vector<uint32_t>{id, 0}));
}

TEST(Timer, RefusesWhatCannotBeHad) {
  auto noop = [](uint32_t) {};
  // A period of 0 is refused, as are the over-long period, the empty callback and the null
  // procedure below.
  EXPECT_EQ(cp::TimeSetEvent(0, 0, noop, cp::TIME_PERIODIC), 0u);
  EXPECT_EQ(cp::TimeSetEvent(2000000, 0, noop, cp::TIME_PERIODIC), 0u);
  EXPECT_EQ(cp::TimeSetEvent(10, 0, cp::TimerCallback(), cp::TIME_PERIODIC), 0u);
  EXPECT_EQ(cp::TimeSetEvent(10, 0, static_cast<cp::TimerProc>(nullptr), 0, cp::TIME_PERIODIC), 0u);

  std::vector<uint32_t> ids;
  for (int i = 0; i < cp::kMaxTimers; ++i) {
    ids.push_back(cp::TimeSetEvent(1000, 0, noop, cp::TIME_PERIODIC));
    ASSERT_NE(ids.back(), 0u);
  }
  // Every slot is taken; killing one frees exactly one for the next start.
  EXPECT_EQ(cp::TimeSetEvent(1000, 0, noop, cp::TIME_PERIODIC), 0u);  // none left
  EXPECT_EQ(cp::TimeKillEvent(ids.back()), cp::TIMERR_NOERROR);
  ids.back() = cp::TimeSetEvent(1000, 0, noop, cp::TIME_PERIODIC);
  EXPECT_NE(ids.back(), 0u);
  for (uint32_t id : ids) EXPECT_EQ(cp::TimeKillEvent(id), cp::TIMERR_NOERROR);
  // 0 is the refusal result of TimeSetEvent, so no live timer has it.
  EXPECT_EQ(cp::TimeKillEvent(0), cp::MMSYSERR_INVALPARAM);
}

TEST(Timer, KillFromInsideItsOwnCallback) {
  for (uint32_t flags : {cp::TIME_PERIODIC, cp::TIME_ONESHOT}) {
    // Shared with the callback, which may still be returning after the kill.
    struct Shared {
      std::atomic<int> calls{0};
      std::atomic<uint32_t> killResult{~0u};
      cp::Event killed{true};
    };
    // Captured by value in the callback, so the state outlives this iteration even if the call is
    // still returning after the kill.
    auto shared = std::make_shared<Shared>();
    // The periodic timer kills itself on its third call, the one-shot on its only call.
    const int killAt = flags == cp::TIME_PERIODIC ? 3 : 1;
    const uint32_t id = cp::TimeSetEvent(
        1, 0,
        [shared, killAt](uint32_t timerId) {
          if (++shared->calls != killAt) return;
          shared->killResult = cp::TimeKillEvent(timerId);
          shared->killed.Set();
        },
        flags);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(shared->killed.Wait(kEventually));
    // A one-shot is still registered while its call runs.
    EXPECT_EQ(shared->killResult, cp::TIMERR_NOERROR) << flags;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // 20 ms later no further call came.
    EXPECT_EQ(shared->calls, killAt) << flags;
    EXPECT_EQ(cp::TimeKillEvent(id), cp::MMSYSERR_INVALPARAM) << flags;
  }
}

TEST(Timer, KillWaitsForARunningCallback) {
  struct Owned {
    int writes = 0;
  };
  // Deleted right after the kill returns, so a callback still running afterwards would touch freed
  // memory.
  auto* owned = new Owned;
  cp::Event entered(true), release(true);
  std::atomic<bool> finished{false};
  const uint32_t id = cp::TimeSetEvent(
      1, 0,
      [&, owned](uint32_t) {
        // Later periodic calls return at once, so only the first one blocks.
        if (finished) return;
        entered.Set();
        release.Wait(kEventually);
        ++owned->writes;  // use after free under ASan if the kill did not wait
        finished = true;
      },
      cp::TIME_PERIODIC);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(entered.Wait(kEventually));
  // Releases the callback 20 ms later, while this thread is blocked in TimeKillEvent.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.Set();
  });
  EXPECT_EQ(cp::TimeKillEvent(id), cp::TIMERR_NOERROR);
  // True only if the kill waited for the running callback to return.
  EXPECT_TRUE(finished);
  delete owned;
  releaser.join();
}

TEST(Timer, StartAndKillFromSeveralThreadsAtOnce) {
  std::atomic<int> ticks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        // Even i starts a one-shot, odd i a periodic timer; the sleep below is 0, 0.5 or 1 ms.
        const uint32_t id = cp::TimeSetEvent(1, 0, [&](uint32_t) { ++ticks; }, i % 2 ? cp::TIME_PERIODIC : cp::TIME_ONESHOT);
        if (id == 0) continue;  // all taken by the other threads for now
        std::this_thread::sleep_for(std::chrono::microseconds(500 * (i % 3)));
        const uint32_t rc = cp::TimeKillEvent(id);
        // A one-shot may already have fired and ended itself, so only it may report an unknown id.
        EXPECT_TRUE(rc == cp::TIMERR_NOERROR || (i % 2 == 0 && rc == cp::MMSYSERR_INVALPARAM)) << rc;
      }
    });
  }
  for (auto& t : threads) t.join();
  const int atEnd = ticks;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // After every kill has returned, no tick may arrive.
  EXPECT_EQ(ticks, atEnd);
}

TEST(Timer, CallbackErrorsReachTheExceptionHookOnTheMainThread) {
  std::string message;
  cp::SetExceptionHook([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      message = x.what();
    }
  });
  const uint32_t id = cp::TimeSetEvent(1, 0, [](uint32_t) { throw std::runtime_error("tick failed"); }, cp::TIME_ONESHOT);
  ASSERT_NE(id, 0u);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventually);
  while (message.empty() && std::chrono::steady_clock::now() < giveUp) cp::WaitAndProcessMessages(50);
  EXPECT_EQ(message, "tick failed");
  // Cleared so later tests do not call into this test's locals.
  cp::SetExceptionHook(nullptr);
}

TEST(Timer, ClocksAndCapabilities) {
  cp::TIMECAPS caps{};
  EXPECT_EQ(cp::TimeGetDevCaps(&caps, sizeof caps), cp::TIMERR_NOERROR);
  EXPECT_EQ(caps.wPeriodMin, 1u);
  EXPECT_GE(caps.wPeriodMax, 1000u);
  EXPECT_EQ(cp::TimeGetDevCaps(nullptr, sizeof caps), cp::TIMERR_NOCANDO);
  EXPECT_EQ(cp::TimeBeginPeriod(caps.wPeriodMin), cp::TIMERR_NOERROR);
  EXPECT_EQ(cp::TimeEndPeriod(caps.wPeriodMin), cp::TIMERR_NOERROR);
  EXPECT_EQ(cp::TimeBeginPeriod(0), cp::TIMERR_NOCANDO);

  int64_t frequency = 0;
  ASSERT_TRUE(cp::QueryPerformanceFrequency(&frequency));
  // A frequency of 10^9 makes the counter nanoseconds, hence the division by 10^6 below to get
  // milliseconds.
  EXPECT_EQ(frequency, 1000000000);
  // timeGetTime and the counter read the same clock: the counter's
  // milliseconds lie between two readings of timeGetTime (modulo 2^32).
  int64_t counter = 0, later = 0;
  const uint32_t before = cp::TimeGetTime();
  ASSERT_TRUE(cp::QueryPerformanceCounter(&counter));
  const uint32_t after = cp::TimeGetTime();
  ASSERT_TRUE(cp::QueryPerformanceCounter(&later));
  EXPECT_GE(later, counter);
  const uint32_t counterMs = static_cast<uint32_t>(counter / 1000000);
  // Unsigned differences survive the wrap: before = 4294967290, counterMs = 3, after = 5 give 9 <=
  // 11.
  EXPECT_LE(static_cast<uint32_t>(counterMs - before), static_cast<uint32_t>(after - before));
}

}  // namespace

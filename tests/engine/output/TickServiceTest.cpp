// The shared 25 ms tick service.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "engine/output/MMTicks.h"
#include "support/MainLoop.h"

namespace {

TEST(TickService, ClientsShareOneTimerThread) {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> a{0}, b{0};
  TMMTickClient ca = AddTickClient(5, [&] {
    std::lock_guard<std::mutex> guard(mutex);
    threads.insert(std::this_thread::get_id());
    ++a;
  });
  TMMTickClient cb = AddTickClient(50, [&] {
    std::lock_guard<std::mutex> guard(mutex);
    threads.insert(std::this_thread::get_id());
    ++b;
  });
  EXPECT_EQ(kTickServiceInterval, TickClientInterval(ca));  // raised to 25
  EXPECT_EQ(50, TickClientInterval(cb));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return b >= 2; }));
  RemoveTickClient(ca);
  RemoveTickClient(cb);
  EXPECT_EQ(nullptr, ca);
  EXPECT_EQ(nullptr, cb);
  // The 50 ms client ticks every second tick of the 25 ms one.
  EXPECT_GE(a.load(), 2 * b.load() - 1);
  std::lock_guard<std::mutex> guard(mutex);
  EXPECT_EQ(1u, threads.size());
  EXPECT_EQ(0u, threads.count(std::this_thread::get_id()));
}

TEST(TickService, SuspendIsCounted) {
  std::atomic<int> ticks{0}, barrier{0};
  TMMTickClient c = AddTickClient(25, [&] { ++ticks; });
  // Ticks run one after the other on one thread, c before the barrier: once
  // the barrier has ticked, no tick of c is in flight.
  TMMTickClient b = AddTickClient(25, [&] { ++barrier; });
  auto barrierTicks = [&](int n) {
    int target = barrier + n;
    return testsupport::WaitUntil([&] { return barrier >= target; });
  };
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ticks >= 1; }));
  SuspendTickClient(c);
  SuspendTickClient(c);
  ASSERT_TRUE(barrierTicks(1));
  int before = ticks;
  ASSERT_TRUE(barrierTicks(3));
  EXPECT_EQ(before, ticks.load());
  ResumeTickClient(c);
  ASSERT_TRUE(barrierTicks(3));
  EXPECT_EQ(before, ticks.load()) << "still suspended once";
  ResumeTickClient(c);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ticks > before; }));
  RemoveTickClient(c);
  RemoveTickClient(b);
}

TEST(TickService, ClientRemovesItselfInsideItsTick) {
  std::atomic<int> ticks{0}, barrier{0};
  std::atomic<TMMTickClient> self{nullptr};
  TMMTickClient c = AddTickClient(25, [&] {
    ++ticks;
    TMMTickClient h = self.load();
    RemoveTickClient(h);
  });
  self = c;
  // Ticks run in order of adding: once the barrier has ticked three more
  // times, c had three chances to tick again.
  TMMTickClient other_ticks = AddTickClient(25, [&] { ++barrier; });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ticks >= 1; }));
  const int target = barrier + 3;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return barrier >= target; }));
  EXPECT_EQ(1, ticks.load());
  RemoveTickClient(other_ticks);
  // The service starts again for new clients after every client left.
  std::atomic<int> again{0};
  TMMTickClient d = AddTickClient(25, [&] { ++again; });
  ASSERT_TRUE(testsupport::WaitUntil([&] { return again >= 1; }));
  RemoveTickClient(d);
}

// RemoveTickClient from another thread returns only after a running tick of
// that client has finished.
TEST(TickService, RemoveWaitsForARunningTick) {
  std::mutex mutex;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<bool> finished{false};
  TMMTickClient c = AddTickClient(25, [&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (entered) return;
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    finished = true;
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return entered; });
  }
  bool finishedAtReturn = false;
  const TMMTickClient record = c;
  std::thread remover([&] {
    RemoveTickClient(c);
    finishedAtReturn = finished;
  });
  // The tick is held, so the record lives; wait until the remover waits.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return TickClientRemovalPending(record); }));
  {
    std::lock_guard<std::mutex> guard(mutex);
    release = true;
  }
  cv.notify_all();
  remover.join();
  EXPECT_TRUE(finishedAtReturn);
}

// A client with work only now and then: the service rests with it (no timer
// runs) and wakes for it; no wake is lost to a tick that is deciding to rest
// at the same moment.
TEST(TickService, RestsWhileNoClientHasWork) {
  std::atomic<bool> work{false};
  std::atomic<int> ticks{0};
  TMMTickClient c = AddTickClient(
      25,
      [&] {
        ++ticks;
        work = false;
      },
      [&] { return work.load(); });
  EXPECT_FALSE(TickServiceRunning());
  for (int round = 0; round < 40; ++round) {
    work = true;
    WakeTickClient(c);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !work.load(); })) << "round " << round;
  }
  ASSERT_TRUE(testsupport::WaitUntil([] { return !TickServiceRunning(); }));
  const int at = ticks;
  // A suspended client with work keeps the timer stopped too.
  SuspendTickClient(c);
  work = true;
  WakeTickClient(c);
  EXPECT_FALSE(TickServiceRunning());
  ResumeTickClient(c);
  ASSERT_TRUE(testsupport::WaitUntil([&] { return ticks > at; }));
  RemoveTickClient(c);
  EXPECT_FALSE(TickServiceRunning());
}

}  // namespace

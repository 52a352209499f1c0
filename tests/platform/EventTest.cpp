#include "platform/Event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace cp = cuewell::platform;

namespace {

TEST(Event, WaitTimesOutUnlessSet) {
  for (bool manual : {false, true}) {
    cp::Event e(manual);
    EXPECT_FALSE(e.Wait(0)) << manual;
    EXPECT_FALSE(e.Wait(20)) << manual;
    e.Set();
    EXPECT_TRUE(e.Wait(20)) << manual;
    // Auto-reset consumed the signal; manual reset keeps it until Reset.
    EXPECT_EQ(e.Wait(0), manual) << manual;
    EXPECT_EQ(e.IsSet(), manual) << manual;
    e.Reset();
    EXPECT_FALSE(e.Wait(10)) << manual;
  }
  cp::Event initiallySet(false, true);
  EXPECT_TRUE(initiallySet.Wait(0));
  EXPECT_FALSE(initiallySet.Wait(0));
}

TEST(Event, InfiniteWaitEndsWhenAnotherThreadSets) {
  cp::Event e(false);
  std::thread setter([&] { e.Set(); });
  EXPECT_TRUE(e.Wait(cp::Event::kInfinite));
  setter.join();
}

// Several waiters: an auto-reset event lets exactly one through per Set, a
// manual-reset event lets all through.
TEST(Event, AutoResetReleasesOneWaiterPerSetManualReleasesAll) {
  for (bool manual : {false, true}) {
    cp::Event e(manual);
    std::atomic<int> through{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&] {
        if (e.Wait(-1)) ++through;
      });
    }
    if (manual) {
      e.Set();
    } else {
      for (int i = 0; i < 4; ++i) {
        e.Set();
        // Wait until one waiter has taken this signal before giving the next,
        // since sets of an already set event do not add up.
        while (through.load() == i) std::this_thread::yield();
        EXPECT_FALSE(e.IsSet());  // taken by exactly that waiter
      }
    }
    for (auto& w : waiters) w.join();
    EXPECT_EQ(through, 4) << manual;
    EXPECT_EQ(e.IsSet(), manual) << manual;
  }
}

}  // namespace

/*
 * Tests the Linux thread layer: the thread id it reports, the table that turns a platform priority
 * into a scheduler policy, real-time priority and nice value, and how setting a priority behaves
 * with and without real-time rights. Priorities are changed only on worker threads, so the test
 * thread keeps its own scheduling. OwnSchedule reads the caller's policy, real-time priority and
 * nice back from the kernel, so each result is checked against what actually took effect.
 */
#include "platform/Thread.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "platform/Event.h"

namespace cp = cuewell::platform;

namespace {

TEST(Thread, CurrentThreadIdIsTheKernelIdOfEachThread) {
  const uint32_t mine = cp::CurrentThreadId();
  EXPECT_EQ(mine, static_cast<uint32_t>(gettid()));
  uint32_t other = mine;
  std::thread([&] { other = cp::CurrentThreadId(); }).join();
  // other starts equal to mine, so a worker that never wrote it also fails here.
  EXPECT_NE(other, mine);
}

TEST(Thread, MapsPlatformPrioritiesToSchedules) {
  struct Case {
    int priority;
    int policy;
    int rtPriority;
    int nice;
  };
  // Listed in rising priority; values outside the range clamp to the nearest end, so -20 maps like
  // idle and 99 like time-critical.
  const Case cases[] = {
      {-20, SCHED_OTHER, 0, 19},  // below the range: idle
      {cp::kThreadPriorityIdle, SCHED_OTHER, 0, 19},
      {cp::kThreadPriorityLowest, SCHED_OTHER, 0, 10},
      {cp::kThreadPriorityBelowNormal, SCHED_OTHER, 0, 5},
      {cp::kThreadPriorityNormal, SCHED_OTHER, 0, 0},
      {cp::kThreadPriorityAboveNormal, SCHED_RR, 4, -5},
      {cp::kThreadPriorityHighest, SCHED_RR, 8, -10},
      {cp::kThreadPriorityTimeCritical, SCHED_FIFO, 16, -15},
      {99, SCHED_FIFO, 16, -15},
  };
  // Starts below any reachable strength, so the first case always passes. rtPriority is weighted
  // by 100 so it outranks nice, which spans -15 to 19 here: Highest gives 8*100+10 = 810,
  // TimeCritical 16*100+15 = 1615.
  int lastStrength = -1000;
  for (const Case& c : cases) {
    const cp::ThreadSchedule s = cp::ScheduleForPriority(c.priority);
    EXPECT_EQ(s.policy, c.policy) << c.priority;
    EXPECT_EQ(s.rtPriority, c.rtPriority) << c.priority;
    EXPECT_EQ(s.nice, c.nice) << c.priority;
    // Never weaker than the priority below it.
    const int strength = s.rtPriority * 100 - s.nice;
    EXPECT_GE(strength, lastStrength) << c.priority;
    lastStrength = strength;
  }
}

// What the calling thread runs with now.
cp::ThreadSchedule OwnSchedule() {
  int policy = 0;
  sched_param param{};
  pthread_getschedparam(pthread_self(), &policy, &param);
  errno = 0;
  // On Linux nice is kept per thread, so the kernel thread id is passed where a process id is
  // expected.
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  return {policy, param.sched_priority, nice};
}

TEST(Thread, OwnPriorityIsAppliedOrLeftAloneQuietly) {
  // On a worker, so the test thread keeps its own scheduling.
  std::thread([] {
    // Lowering one's own priority needs no rights.
    EXPECT_TRUE(cp::SetCurrentThreadPriority(cp::kThreadPriorityBelowNormal));
    // 5 is the nice value the table gives below normal.
    EXPECT_EQ(OwnSchedule().nice, 5);
    // Repeats below normal, lowers to idle, asks for both real-time levels, then returns to
    // normal.
    for (int priority : {cp::kThreadPriorityBelowNormal, cp::kThreadPriorityIdle, cp::kThreadPriorityHighest,
                         cp::kThreadPriorityTimeCritical, cp::kThreadPriorityNormal}) {
      const cp::ThreadSchedule before = OwnSchedule();
      const cp::ThreadSchedule want = cp::ScheduleForPriority(priority);
      const bool applied = cp::SetCurrentThreadPriority(priority);
      const cp::ThreadSchedule now = OwnSchedule();
      if (applied) {
        EXPECT_EQ(now.policy, want.policy) << priority;
        if (want.policy == SCHED_OTHER) {
          EXPECT_EQ(now.nice, want.nice) << priority;
        }
      } else if (want.policy != SCHED_OTHER) {
        // Without real-time rights: the ordinary scheduler, never lower than
        // before.
        EXPECT_EQ(now.policy, SCHED_OTHER) << priority;
        // A refused real-time request may still raise the thread within the ordinary scheduler
        // (lower nice), but never lowers it.
        EXPECT_LE(now.nice, before.nice) << priority;
      }
    }
  }).join();
}

TEST(Thread, OtherThreadsGetRealTimeOrNothing) {
  // ready makes sure the worker runs before it is changed; release keeps it alive until both calls
  // are made, so its policy is read only afterwards.
  cp::Event ready(true), release(true);
  int policyAfter = -1;
  std::thread worker([&] {
    ready.Set();
    release.Wait(-1);
    int policy = 0;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    policyAfter = policy;
  });
  ready.Wait(-1);
  // Below normal needs the thread's own id: refused, thread left alone.
  EXPECT_FALSE(cp::SetThreadPriority(worker.native_handle(), cp::kThreadPriorityLowest));
  // Whether real-time is granted depends on the process's rights, so the expected policy below
  // follows this result.
  const bool rt = cp::SetThreadPriority(worker.native_handle(), cp::kThreadPriorityHighest);
  release.Set();
  worker.join();
  EXPECT_EQ(policyAfter, rt ? SCHED_RR : SCHED_OTHER);
}

}  // namespace

#pragma once
// Thread identity and best-effort thread priorities.
//
// Priorities take the platform's values, -15 .. 15: idle -15, lowest -2,
// lower -1, normal 0, higher 1, highest 2, time-critical 15. Above normal asks
// for real-time scheduling (round-robin for 1 .. 14, first-in first-out for
// 15) where the process may have it (privilege or RLIMIT_RTPRIO); otherwise it
// falls back to a negative nice value where RLIMIT_NICE allows one. Normal
// and below run under the ordinary scheduler with nice 0, 5, 10 ... 19.
// Nothing here raises or prints: a priority that cannot be had leaves the
// thread running as it was.
#include <pthread.h>

#include <cstdint>

namespace cuewell::platform {

constexpr int kThreadPriorityIdle = -15;
constexpr int kThreadPriorityLowest = -2;
constexpr int kThreadPriorityBelowNormal = -1;
constexpr int kThreadPriorityNormal = 0;
constexpr int kThreadPriorityAboveNormal = 1;
constexpr int kThreadPriorityHighest = 2;
constexpr int kThreadPriorityTimeCritical = 15;

// The kernel's id of the calling thread (unique among running threads).
uint32_t CurrentThreadId();

// The main entry: sets the calling thread's priority. Nice values belong to
// a kernel thread id, which only the thread itself knows reliably, so a
// thread should set its own priority (for example first thing in its body).
// True when the thread got the scheduling asked for; false when it got a
// weaker fallback or nothing.
bool SetCurrentThreadPriority(int priority);

// Sets another thread's priority as far as a handle allows: real-time
// scheduling above normal, the ordinary scheduler for normal. Below normal
// (a nice value) is only possible for the calling thread, so for other
// threads it returns false and leaves them as they are. On the calling
// thread's own handle it is SetCurrentThreadPriority.
bool SetThreadPriority(pthread_t thread, int priority);

// The mapping, for tests and diagnostics.
struct ThreadSchedule {
  int policy;        // SCHED_OTHER, SCHED_RR or SCHED_FIFO
  int rtPriority;    // 1 .. 99 for the real-time policies, else 0
  int nice;          // the nice value under SCHED_OTHER, and the fallback
};
ThreadSchedule ScheduleForPriority(int priority);

}  // namespace cuewell::platform

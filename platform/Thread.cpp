#include "platform/Thread.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace cuewell::platform {

namespace {

// Real-time priorities stay low in the 1 .. 99 range: our threads only need
// to beat ordinary desktop work, not the sound server or the kernel's own.
int RtPriorityFor(int priority) { return priority >= kThreadPriorityTimeCritical ? 16 : std::min(4 * priority, 12); }

int NiceFor(int priority) {
  if (priority >= kThreadPriorityTimeCritical) return -15;
  if (priority > 0) return std::max(-5 * priority, -14);
  return std::min(-5 * priority, 19);
}

// The highest real-time priority this process may take without privilege
// (0: none).
int RtLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_RTPRIO, &lim) != 0) return 0;
  if (lim.rlim_cur == RLIM_INFINITY) return 99;
  return static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 99));
}

// The lowest nice value this process may take without privilege.
int NiceFloor() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NICE, &lim) != 0) return 0;
  if (lim.rlim_cur == RLIM_INFINITY) return -20;
  return 20 - static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 40));
}

bool TryRealTime(pthread_t thread, const ThreadSchedule& s) {
  sched_param param{};
  param.sched_priority = std::clamp(s.rtPriority, sched_get_priority_min(s.policy), sched_get_priority_max(s.policy));
  int rc = pthread_setschedparam(thread, s.policy, &param);
  if (rc == EPERM) {
    const int limit = RtLimit();
    if (limit > 0 && limit < param.sched_priority) {
      param.sched_priority = limit;
      rc = pthread_setschedparam(thread, s.policy, &param);
    }
  }
  return rc == 0;
}

bool UseOrdinaryScheduler(pthread_t thread) {
  sched_param param{};
  param.sched_priority = 0;
  return pthread_setschedparam(thread, SCHED_OTHER, &param) == 0;
}

// Sets the calling thread's nice value, or the nearest one the limit allows
// in the asked direction. True only for the exact value.
bool SetOwnNice(int nice) {
  const id_t tid = static_cast<id_t>(gettid());
  if (setpriority(PRIO_PROCESS, tid, nice) == 0) return true;
  const int floor = NiceFloor();
  if (nice < floor) setpriority(PRIO_PROCESS, tid, std::min(floor, 0));
  return false;
}

}  // namespace

uint32_t CurrentThreadId() { return static_cast<uint32_t>(gettid()); }

ThreadSchedule ScheduleForPriority(int priority) {
  priority = std::clamp(priority, -15, 15);
  if (priority > 0) {
    return {priority >= kThreadPriorityTimeCritical ? SCHED_FIFO : SCHED_RR, RtPriorityFor(priority), NiceFor(priority)};
  }
  return {SCHED_OTHER, 0, NiceFor(priority)};
}

bool SetCurrentThreadPriority(int priority) {
  const ThreadSchedule s = ScheduleForPriority(priority);
  const pthread_t self = pthread_self();
  if (s.policy != SCHED_OTHER) {
    if (TryRealTime(self, s)) {
      // Nice does not apply under a real-time policy; clear any left over.
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 0);
      return true;
    }
    SetOwnNice(s.nice);
    return false;
  }
  const bool ordinary = UseOrdinaryScheduler(self);
  return SetOwnNice(s.nice) && ordinary;
}

bool SetThreadPriority(pthread_t thread, int priority) {
  if (pthread_equal(thread, pthread_self())) return SetCurrentThreadPriority(priority);
  const ThreadSchedule s = ScheduleForPriority(priority);
  if (s.policy != SCHED_OTHER) return TryRealTime(thread, s);
  const bool ordinary = UseOrdinaryScheduler(thread);
  return ordinary && s.nice == 0;
}

}  // namespace cuewell::platform

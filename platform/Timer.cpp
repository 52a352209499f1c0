#include "platform/Timer.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <pthread.h>

#include "platform/MessageQueue.h"
#include "platform/Thread.h"

namespace cuewell::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kPeriodMin = 1;
constexpr uint32_t kPeriodMax = 1000000;

struct TimerState {
  uint32_t id = 0;
  std::chrono::milliseconds period{0};
  bool periodic = false;
  TimerCallback callback;

  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;    // guarded by mutex
  bool paused = false;  // guarded by mutex

  // Only whoever takes the timer out of the registry touches it: the killer,
  // or the timer's own thread after a one-shot has fired.
  std::thread thread;
};

struct Registry {
  std::mutex mutex;
  std::map<uint32_t, std::shared_ptr<TimerState>> timers;
  uint32_t lastId = 0;
};

// Never destroyed: timer threads may still be ending while the process ends.
Registry& R() {
  static Registry* registry = new Registry;
  return *registry;
}

// Set on each timer thread, so a kill from inside the callback is known.
thread_local const TimerState* tl_runningTimer = nullptr;

// The timer's own thread.
void TimerThread(std::shared_ptr<TimerState> st) {
  tl_runningTimer = st.get();
  pthread_setname_np(pthread_self(), "cuewell-timer");  // for per-thread measurements
  SetCurrentThreadPriority(kThreadPriorityTimeCritical);
  auto due = Clock::now() + st->period;
  std::unique_lock lk(st->mutex);
  for (;;) {
    if (st->paused) {
      // No timeout: a paused timer does not wake its thread at all.
      st->cv.wait(lk, [&st] { return st->stop || !st->paused; });
      if (st->stop) break;
      due = Clock::now() + st->period;
      continue;
    }
    if (st->cv.wait_until(lk, due, [&st] { return st->stop || st->paused; })) {
      if (st->stop) break;
      continue;
    }
    lk.unlock();
    try {
      st->callback(st->id);
    } catch (...) {
      HandleException(std::current_exception());
    }
    lk.lock();
    if (!st->periodic || st->stop) break;
    due += st->period;
    // Far behind (a stalled machine or a slow callback): start the schedule
    // again instead of firing a burst to catch up.
    const auto now = Clock::now();
    if (due + st->period < now) due = now;
  }
  const bool firedOut = !st->stop;
  lk.unlock();
  if (firedOut) {
    // A one-shot that has fired ends itself, unless a kill got there first
    // (that killer joins this thread).
    std::lock_guard rlk(R().mutex);
    auto it = R().timers.find(st->id);
    if (it != R().timers.end() && it->second == st) {
      R().timers.erase(it);
      st->thread.detach();
    }
  }
}

}  // namespace

uint32_t TimeSetEvent(uint32_t delayMs, uint32_t /*resolutionMs*/, TimerCallback callback, uint32_t flags) {
  if (!callback || delayMs < kPeriodMin || delayMs > kPeriodMax) return 0;
  auto st = std::make_shared<TimerState>();
  st->period = std::chrono::milliseconds(delayMs);
  st->periodic = (flags & TIME_PERIODIC) != 0;
  st->callback = std::move(callback);

  Registry& r = R();
  std::lock_guard lk(r.mutex);
  if (r.timers.size() >= static_cast<size_t>(kMaxTimers)) return 0;
  do {
    ++r.lastId;
  } while (r.lastId == 0 || r.timers.contains(r.lastId));
  st->id = r.lastId;
  try {
    // The thread cannot reach the registry before this lock is released, so
    // st->thread is set before anyone else looks at it.
    st->thread = std::thread(TimerThread, st);
  } catch (...) {
    return 0;
  }
  r.timers.emplace(st->id, st);
  return st->id;
}

uint32_t TimeSetEvent(uint32_t delayMs, uint32_t resolutionMs, TimerProc proc, uintptr_t user, uint32_t flags) {
  if (!proc) return 0;
  return TimeSetEvent(
      delayMs, resolutionMs, TimerCallback([proc, user](uint32_t id) { proc(id, 0, user, 0, 0); }), flags);
}

uint32_t TimeKillEvent(uint32_t id) {
  std::shared_ptr<TimerState> st;
  {
    std::lock_guard lk(R().mutex);
    auto it = R().timers.find(id);
    if (it == R().timers.end()) return MMSYSERR_INVALPARAM;
    st = std::move(it->second);
    R().timers.erase(it);
  }
  {
    std::lock_guard lk(st->mutex);
    st->stop = true;
  }
  st->cv.notify_all();
  if (tl_runningTimer == st.get()) {
    // Inside the callback: it finishes on its own and then the thread ends.
    st->thread.detach();
  } else {
    // Returns once a running callback is over and the thread has ended.
    st->thread.join();
  }
  return TIMERR_NOERROR;
}

uint32_t TimePauseEvent(uint32_t id, bool paused) {
  std::lock_guard rlk(R().mutex);
  auto it = R().timers.find(id);
  if (it == R().timers.end()) return MMSYSERR_INVALPARAM;
  TimerState& st = *it->second;
  {
    std::lock_guard lk(st.mutex);
    st.paused = paused;
  }
  st.cv.notify_all();
  return TIMERR_NOERROR;
}

int ActiveTimerCount() {
  std::lock_guard rlk(R().mutex);
  int n = 0;
  for (const auto& [id, st] : R().timers) {
    std::lock_guard lk(st->mutex);
    if (!st->paused) ++n;
  }
  return n;
}

uint32_t TimeGetTime() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch());
  return static_cast<uint32_t>(ms.count());
}

uint32_t TimeBeginPeriod(uint32_t periodMs) {
  return periodMs >= kPeriodMin && periodMs <= kPeriodMax ? TIMERR_NOERROR : TIMERR_NOCANDO;
}

uint32_t TimeEndPeriod(uint32_t periodMs) { return TimeBeginPeriod(periodMs); }

uint32_t TimeGetDevCaps(TIMECAPS* caps, uint32_t size) {
  if (!caps || size < sizeof(TIMECAPS)) return TIMERR_NOCANDO;
  caps->wPeriodMin = kPeriodMin;
  caps->wPeriodMax = kPeriodMax;
  return TIMERR_NOERROR;
}

bool QueryPerformanceCounter(int64_t* counter) {
  if (!counter) return false;
  *counter = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  return true;
}

bool QueryPerformanceFrequency(int64_t* frequency) {
  if (!frequency) return false;
  *frequency = 1000000000;
  return true;
}

}  // namespace cuewell::platform

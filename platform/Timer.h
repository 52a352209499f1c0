#pragma once
// Multimedia timers, the system time in milliseconds and the performance
// counter, on the steady clock.
//
// Each timer has its own thread, which runs its callback at time-critical
// priority (best effort), so a slow callback delays only its own timer. The
// callbacks of one timer never overlap.
#include <cstdint>
#include <functional>

#include "platform/Acm.h"  // the shared MMSYSERR result codes

namespace cuewell::platform {

// Result codes of the timer calls.
using ::MMSYSERR_INVALPARAM;
constexpr uint32_t TIMERR_NOERROR = 0;
constexpr uint32_t TIMERR_NOCANDO = 97;

// TimeSetEvent flags.
constexpr uint32_t TIME_ONESHOT = 0x0000;
constexpr uint32_t TIME_PERIODIC = 0x0001;

// How many timers a process may run at once; TimeSetEvent fails beyond.
constexpr int kMaxTimers = 16;

struct TIMECAPS {
  uint32_t wPeriodMin;  // ms
  uint32_t wPeriodMax;  // ms
};

// Runs on the timer's thread; id is the timer's id, user the value given at
// the start, msg, dw1 and dw2 are 0.
using TimerProc = void (*)(uint32_t id, uint32_t msg, uintptr_t user, uintptr_t dw1, uintptr_t dw2);
using TimerCallback = std::function<void(uint32_t id)>;

// Any thread. Starts a timer that fires after delayMs and then, with
// TIME_PERIODIC, every delayMs (kept on a fixed schedule; a callback that
// overruns by more than a period makes the schedule restart from then).
// resolutionMs is accepted and ignored. Returns the timer id, 0 when no timer
// can be had (delay outside TIMECAPS, no callback, kMaxTimers running, no
// thread). A one-shot timer ends by itself after its callback.
// An exception leaving a callback goes to the application's exception handler.
uint32_t TimeSetEvent(uint32_t delayMs, uint32_t resolutionMs, TimerProc proc, uintptr_t user, uint32_t flags);
uint32_t TimeSetEvent(uint32_t delayMs, uint32_t resolutionMs, TimerCallback callback, uint32_t flags);
// Any thread. Stops the timer: no callback starts after it returns, and a
// callback running on the timer's thread has finished (except when called
// from inside that callback, which may go on to its end). A callback must
// therefore never wait for a thread that may be killing its timer.
// MMSYSERR_INVALPARAM for an unknown id (or a one-shot that has already
// fired).
uint32_t TimeKillEvent(uint32_t id);

// Any thread, allocates nothing: pauses or resumes a periodic timer. A paused
// timer's thread waits without a timeout (no wake-ups); a resumed one fires
// one period after the resume. MMSYSERR_INVALPARAM for an unknown id. A
// paused timer still counts against kMaxTimers.
uint32_t TimePauseEvent(uint32_t id, bool paused);

// Timers that fire now (not paused); for tests and measurements.
int ActiveTimerCount();

// Milliseconds of the steady clock, wrapping at 2^32.
uint32_t TimeGetTime();
// The timer resolution is always the finest the system has: these only check
// the period (TIMECAPS range) and return TIMERR_NOERROR or TIMERR_NOCANDO.
uint32_t TimeBeginPeriod(uint32_t periodMs);
uint32_t TimeEndPeriod(uint32_t periodMs);
// Minimum period 1 ms. TIMERR_NOCANDO without a record.
uint32_t TimeGetDevCaps(TIMECAPS* caps, uint32_t size);

// The performance counter: steady-clock nanoseconds, frequency 10^9. Always
// available (false only without a place for the value). Note that counter × 10^6 overflows 64 bits after about
// 2.5 hours, so scale with a wide intermediate.
bool QueryPerformanceCounter(int64_t* counter);
bool QueryPerformanceFrequency(int64_t* frequency);

}  // namespace cuewell::platform

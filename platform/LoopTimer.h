#pragma once
// A periodic timer of the main thread's event loop: its tick runs on the main
// thread, from the loop, between messages. Nothing is posted per tick, no
// handler sleeps to wait for the next one, and the loop's own wait ends at
// the expiry.
//
// The loop that runs times it: the plain loop of MessageQueue (tools and
// tests) arms a timerfd and waits on it together with the queue; the
// program's Qt loop installs a source of its own (a precise QTimer) with
// SetLoopTimerSource. In the plain loop, WaitAndProcessMessages and RunLoop
// serve the ticks; ProcessMessages and HandleOneMessage do not.
//
// Threads: main thread only. A tick is never re-entered: an expiry that comes
// while it runs (a loop nested inside it) is dropped, and so are expiries
// missed while the main thread was busy (one tick follows, not a burst). A
// tick may stop, restart or destroy its own timer. An error that escapes a
// tick goes to the queue's exception hook. Ticks allocate nothing.
#include <chrono>
#include <functional>
#include <memory>

namespace cuewell::platform {

class LoopTimer;

// One loop's timing of one LoopTimer.
class LoopTimerHandle {
 public:
  virtual ~LoopTimerHandle() = default;
  // Main thread. An expiry every period from now on, each calling the
  // timer's Fire on the main thread; a second Start takes the phase anew.
  virtual void Start(std::chrono::nanoseconds period) = 0;
  virtual void Stop() = 0;
};

// What a loop implements to serve loop timers.
class LoopTimerSource {
 public:
  virtual ~LoopTimerSource() = default;
  // Main thread. May throw when the loop has no timer left to give.
  virtual std::unique_ptr<LoopTimerHandle> Create(LoopTimer& timer) = 0;
};

// Main thread. Makes source time every loop timer (nullptr: the plain
// loop's). Timers that exist move to it, running ones keep running. The
// caller keeps source alive until it is replaced.
void SetLoopTimerSource(LoopTimerSource* source);

class LoopTimer {
 public:
  // Main thread. onTick runs at every expiry while the timer runs.
  explicit LoopTimer(std::function<void()> onTick);
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;
  ~LoopTimer();

  // Main thread. Raises std::system_error when the loop cannot time it.
  void Start(std::chrono::nanoseconds period);
  void Stop();
  bool Running() const { return m_running; }

  // The loop, on the main thread, at an expiry.
  void Fire();

 private:
  friend void SetLoopTimerSource(LoopTimerSource* source);
  void UseSource(LoopTimerSource& source);

  std::function<void()> m_onTick;
  std::unique_ptr<LoopTimerHandle> m_handle;
  std::chrono::nanoseconds m_period{0};
  bool m_running = false;
  bool m_inTick = false;
  bool* m_gone = nullptr;  // set while a tick runs; tells it the timer was destroyed
};

// The plain loop's source (a timerfd per timer), used unless another one is
// set. Implemented by the message queue, which waits on the timers.
LoopTimerSource& PlainLoopTimerSource();

}  // namespace cuewell::platform

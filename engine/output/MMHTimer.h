#pragma once
// TMMHiTimer: raises OnTimer periodically from a platform timer with
// millisecond resolution. CallBackMode chooses where the tick is handled:
//   cmWindow    on the main thread, through the message queue; at most 10
//               ticks wait there, later ones are dropped until it catches up;
//   cmCallback  on the platform timer's thread (only where IsWin95 holds);
//   cmThread    on a TMMTimerThread; with Synchronize the worker runs OnTimer
//               on the main thread and waits, so ticks arriving meanwhile
//               collapse into one.
// Properties are set on the main thread; each change that matters stops
// everything and starts it again with the new settings.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/core/MMDSPObj.h"
#include "engine/core/MMObj.h"
#include "platform/Event.h"

class TMMHiTimer;

// The tick message of the hidden window.
constexpr uint32_t MM_HITIMER_TICK = 0x800A;

class TMMTimerThread : public TMMThreadEx {
 public:
  TMMTimerThread(TMMHiTimer* timer, std::shared_ptr<cuewell::platform::Event> tick,
                 std::shared_ptr<cuewell::platform::Event> ready, TThreadPriority priority);

  // Main thread: lets go of the timer; the worker will not touch it again.
  void DropTimer();
  void SetStop() { m_stop = true; }
  // The timer, or none once dropped.
  TMMHiTimer* Timer();

 protected:
  void Execute() override;

 private:
  std::mutex m_mutex;  // guards m_timer against DropTimer
  TMMHiTimer* m_timer;
  std::atomic<bool> m_stop{false};
  std::shared_ptr<cuewell::platform::Event> m_tick, m_ready;
  TThreadPriority m_startPriority;
};

class TMMHiTimer : public TMMNonVisualComponent {
 public:
  using TMMTimerEvent = std::function<void(TMMHiTimer* Sender)>;

  explicit TMMHiTimer(TMMComponent* owner = nullptr);
  ~TMMHiTimer() override;

  int32_t Interval() const { return m_interval; }
  void SetInterval(int32_t value);
  bool Enabled() const { return m_enabled; }
  void SetEnabled(bool value);
  TMMCBMode CallBackMode() const { return m_callBackMode; }
  void SetCallBackMode(TMMCBMode value);
  TThreadPriority Priority() const { return m_priority; }
  void SetPriority(TThreadPriority value);
  bool Synchronize() const { return m_synchronize.load(); }
  void SetSynchronize(bool value) { m_synchronize = value; }
  bool WaitForTerminate() const { return m_waitForTerminate; }
  void SetWaitForTerminate(bool value) { m_waitForTerminate = value; }
  // Every assignment reconfigures the timer.
  void SetOnTimer(TMMTimerEvent handler);
  const TMMTimerEvent& OnTimer() const { return m_onTimer; }

  // The tick: OnTimer, when assigned and Enabled.
  virtual void DoTimer();

  bool Running() const { return m_timerId != 0; }
  // cmWindow: ticks waiting on the main thread, and ticks dropped because
  // ten were waiting already (since the timer was configured).
  int32_t PendingTicks() const { return m_pending.load(); }
  int32_t DroppedTicks() const { return m_dropped.load(); }

 private:
  friend class TMMTimerThread;
  class Window;

  void Reconfigure();
  void StopAll();
  void FireTick(TMMTimerThread* worker);
  static void TimerCallback(uint32_t id, uint32_t msg, uintptr_t user, uintptr_t, uintptr_t);
  void HandleWindowMessage(uint32_t msg, uintptr_t wParam);

  int32_t m_interval = 1000;
  bool m_enabled = true;
  TMMCBMode m_callBackMode = cmWindow;
  TThreadPriority m_priority = tpNormal;
  std::atomic<bool> m_synchronize{true};
  bool m_waitForTerminate = false;
  TMMTimerEvent m_onTimer;

  uint32_t m_timerId = 0;
  uint32_t m_period = 0;  // the period begun, 0 for none
  std::unique_ptr<Window> m_window;
  std::atomic<int32_t> m_pending{0};
  std::atomic<int32_t> m_dropped{0};
  TMMTimerThread* m_worker = nullptr;
  std::shared_ptr<cuewell::platform::Event> m_tick, m_ready;
  std::atomic<bool> m_syncRunning{false};
};

#include "engine/output/MMHTimer.h"

#include <thread>

#include "engine/core/MMError.h"
#include "engine/core/MMMessages.h"
#include "engine/core/MMUtils.h"
#include "platform/MessageBox.h"
#include "platform/MessageQueue.h"
#include "platform/Timer.h"

namespace cp = cuewell::platform;

namespace {
constexpr int32_t kMaxPendingTicks = 10;
}

// The hidden window of cmWindow mode (main thread).
class TMMHiTimer::Window : public cp::MessageTarget {
 public:
  explicit Window(TMMHiTimer* owner) : m_owner(owner) {}
  void HandleMessage(uint32_t msg, uintptr_t wParam, intptr_t) override {
    m_owner->HandleWindowMessage(msg, wParam);
  }

 private:
  TMMHiTimer* m_owner;
};

// ---------------------------------------------------------------------------

TMMTimerThread::TMMTimerThread(TMMHiTimer* timer, std::shared_ptr<cp::Event> tick,
                               std::shared_ptr<cp::Event> ready, TThreadPriority priority)
    : TMMThreadEx(true), m_timer(timer), m_tick(std::move(tick)), m_ready(std::move(ready)),
      m_startPriority(priority) {}

void TMMTimerThread::DropTimer() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_timer = nullptr;
}

TMMHiTimer* TMMTimerThread::Timer() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_timer;
}

// Worker thread. Fires one tick per signal of the tick event.
void TMMTimerThread::Execute() {
  SetPriority(m_startPriority);
  m_ready->Set();
  try {
    for (;;) {
      if (Terminated() || m_stop) break;
      m_tick->Wait(cp::Event::kInfinite);
      if (Terminated() || m_stop) break;
      TMMHiTimer* timer = Timer();
      if (!timer) break;
      timer->FireTick(this);
    }
  } catch (...) {
    cp::HandleException(std::current_exception());
  }
  m_ready->Set();
}

// ---------------------------------------------------------------------------

TMMHiTimer::TMMHiTimer(TMMComponent* owner) : TMMNonVisualComponent(owner) {}

TMMHiTimer::~TMMHiTimer() {
  StopAll();
  m_onTimer = nullptr;
  m_enabled = false;
}

void TMMHiTimer::SetInterval(int32_t value) {
  if (value == m_interval) return;
  StopAll();  // nothing may tick while a setting changes
  m_interval = value;
  Reconfigure();
}

void TMMHiTimer::SetEnabled(bool value) {
  if (value == m_enabled) return;
  StopAll();
  m_enabled = value;
  Reconfigure();
}

void TMMHiTimer::SetCallBackMode(TMMCBMode value) {
  if (value == m_callBackMode) return;
  if (value == cmCallback && !IsWin95()) {
    cp::ShowMessageBox("TMMHiTimer", "\"CallBacks\" are called at interrupt time !\n\r" +
                                         EngineMessage(msgOnlyWin95));
    return;
  }
  StopAll();
  m_callBackMode = value;
  Reconfigure();
}

void TMMHiTimer::SetPriority(TThreadPriority value) {
  if (value == m_priority) return;
  m_priority = value;
  if (m_worker) m_worker->SetPriority(value);
}

void TMMHiTimer::SetOnTimer(TMMTimerEvent handler) {
  StopAll();
  m_onTimer = std::move(handler);
  Reconfigure();
}

void TMMHiTimer::DoTimer() {
  if (m_onTimer && m_enabled) m_onTimer(this);
}

// Main thread. Stops the platform timer first, so that no callback touches
// the window or the events while they go away; then the worker.
void TMMHiTimer::StopAll() {
  if (m_timerId) {
    cp::TimeKillEvent(m_timerId);
    m_timerId = 0;
  }
  if (m_worker) {
    TMMTimerThread* worker = m_worker;
    m_worker = nullptr;
    worker->SetStop();
    worker->Resume();
    worker->Terminate();
    worker->DropTimer();
    m_tick->Set();
    // The worker has to be waited for: one that runs OnTimer without the
    // main thread could otherwise still be inside it when the component is
    // gone. Only where waiting would wait for ourselves (OnTimer running
    // through the synchronisation, or on the worker) it ends on its own.
    if (m_syncRunning || std::this_thread::get_id() == worker->ThreadId()) {
      worker->SetFreeOnTerminate(true);
    } else {
      worker->WaitFor();
      delete worker;
    }
    m_tick.reset();
    m_ready.reset();
  }
  if (m_window) {
    cp::RemoveMessages(m_window.get(), MM_HITIMER_TICK);
    m_window.reset();
    m_pending = 0;
    m_dropped = 0;
  }
  if (m_period) {
    cp::TimeEndPeriod(m_period);
    m_period = 0;
  }
}

void TMMHiTimer::Reconfigure() {
  StopAll();
  if (m_interval == 0 || !m_enabled || !m_onTimer) return;
  if (m_callBackMode == cmWindow) {
    m_window = std::make_unique<Window>(this);
  } else if (m_callBackMode == cmThread) {
    m_tick = std::make_shared<cp::Event>(false, false);
    m_ready = std::make_shared<cp::Event>(false, false);
    auto fail = [] { throw EMMHiTimerError("HiTimer:\n\r" + EngineMessage(msgCouldNotCreateThread)); };
    try {
      m_worker = new TMMTimerThread(this, m_tick, m_ready, m_priority);
    } catch (const std::exception&) {
      m_worker = nullptr;
      fail();
    }
    m_worker->Resume();
    if (!m_ready->Wait(5000)) fail();
  }
  cp::TIMECAPS caps{};
  if (cp::TimeGetDevCaps(&caps, sizeof(caps)) == cp::TIMERR_NOERROR &&
      cp::TimeBeginPeriod(caps.wPeriodMin) == cp::TIMERR_NOERROR) {
    m_period = caps.wPeriodMin;
  }
  m_timerId = cp::TimeSetEvent(static_cast<uint32_t>(m_interval), 0, &TMMHiTimer::TimerCallback,
                               reinterpret_cast<uintptr_t>(this), cp::TIME_PERIODIC);
  if (m_timerId == 0) throw EOutOfResources(EngineMessage(msgNotEnoughTimers));
}

// Platform timer thread.
void TMMHiTimer::TimerCallback(uint32_t id, uint32_t, uintptr_t user, uintptr_t, uintptr_t) {
  auto* self = reinterpret_cast<TMMHiTimer*>(user);
  if (!self) return;
  try {
    switch (self->m_callBackMode) {
      case cmWindow:
        if (self->m_pending.load() < kMaxPendingTicks) {
          ++self->m_pending;
          cp::PostMessage(self->m_window.get(), MM_HITIMER_TICK, id, 0);
        } else {
          ++self->m_dropped;
        }
        break;
      case cmCallback:
        self->FireTick(nullptr);
        break;
      case cmThread:
        self->m_tick->Set();
        break;
    }
  } catch (...) {
    cp::HandleException(std::current_exception());
  }
}

// Main thread.
void TMMHiTimer::HandleWindowMessage(uint32_t msg, uintptr_t wParam) {
  if (msg != MM_HITIMER_TICK) return;
  try {
    if (wParam == m_timerId) DoTimer();
  } catch (...) {
    cp::HandleException(std::current_exception());
  }
  if (m_pending.load() > 0) --m_pending;
}

// The thread the tick arrives on. With Synchronize the worker waits while
// OnTimer runs on the main thread; it touches nothing of the component after
// that, since the component may be gone by then.
void TMMHiTimer::FireTick(TMMTimerThread* worker) {
  if (worker && m_synchronize) {
    worker->Synchronize([worker] {
      // On the main thread: the component may have let go of the worker
      // while the request waited.
      TMMHiTimer* timer = worker->Timer();
      if (!timer) return;
      timer->m_syncRunning = true;
      try {
        timer->DoTimer();
      } catch (...) {
        timer->m_syncRunning = false;
        throw;
      }
      timer->m_syncRunning = false;
    });
  } else {
    DoTimer();
  }
}

// TMMWaveOut's routing: the callback thread of cmThread mode, the device
// notifications (counted down on the device thread and passed to the thread
// the callback mode selects), the hidden window's messages, and the callback
// thread's start, end and failure.
#include "engine/output/MMWavOut.h"

#include <thread>

#include "engine/core/MMMessages.h"
#include "engine/core/MMUtils.h"
#include "engine/output/MMWavOutImpl.h"
#include "platform/MessageQueue.h"
#include "platform/ThreadRole.h"

namespace cp = cuewell::platform;
using namespace wave_out_detail;

// ---------------------------------------------------------------------------
// TMMWaveOutThread

TMMWaveOutThread::TMMWaveOutThread(TMMWaveOut* owner) : TMMDSPThread(owner), m_waveOut(owner) {}

TMMWaveOutThread::~TMMWaveOutThread() {
  if (!Finished()) {
    SetTerminateEvent();
    Terminate();
    WaitFor();
  }
}

bool TMMWaveOutThread::PostMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_count == kCapacity) return false;
    m_ring[(m_head + m_count) % kCapacity] = {msg, wParam, lParam};
    wasEmpty = m_count++ == 0;
  }
  // The device hands back a period's buffers together: only the first of a
  // batch wakes the thread, which takes the rest before it waits again.
  if (wasEmpty) m_cv.notify_one();
  return true;
}

void TMMWaveOutThread::SetTerminateEvent() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_terminate = true;
  }
  m_cv.notify_all();
  // A failing handler may be waiting for the control lock held by the
  // caller that ends this thread.
  std::lock_guard<std::mutex> guard(m_waveOut->m_lock);
  m_waveOut->m_changed.notify_all();
}

void TMMWaveOutThread::Flush() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_flush = true;
  m_cv.notify_all();
  m_flushed.wait(lock, [this] { return !m_flush || !m_running; });
}

bool TMMWaveOutThread::TerminateEventSet() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_terminate;
}

void TMMWaveOutThread::Execute() {
  TMMWaveOut* w = m_waveOut;
  SetPriority(w->m_priority);
  w->m_ready.Set();
  std::exception_ptr failure;
  try {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      if (m_flush) {
        // Reset drops the returns that are already queued; it waits for
        // this.
        m_count = 0;
        m_flush = false;
        m_flushed.notify_all();
        continue;
      }
      if (m_count > 0) {
        Msg m = m_ring[m_head];
        m_head = (m_head + 1) % kCapacity;
        --m_count;
        lock.unlock();
        if (m.msg == cp::MM_WOM_DONE && w->Current(m.wParam)) w->ReturnHandler(reinterpret_cast<PWaveHdr>(m.lParam));
        lock.lock();
        continue;
      }
      if (m_terminate) {
        m_terminate = false;
        break;
      }
      m_cv.wait(lock, [this] { return m_count > 0 || m_terminate || m_flush; });
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Outside the handler: the error is handed on whole, and the main thread
  // alone holds it from then on.
  if (failure) w->ThreadFailed(std::move(failure));
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_running = false;
  }
  m_flushed.notify_all();
  w->m_ready.Set();
}


// --- device notifications ----------------------------------------------------------

// Device thread (for a fast device also the thread whose write it serves).
// Counts returns down; passes them on to the thread that the callback mode
// selects. Never waits for another thread.
void TMMWaveOut::DeviceCallback(cp::HWAVEOUT, uint32_t msg, uintptr_t instance, uintptr_t param1,
                                uintptr_t) {
  auto* self = reinterpret_cast<TMMWaveOut*>(instance);
  if (!self) return;
  switch (msg) {
    case cp::MM_WOM_OPEN:
      self->Set(&Session::device, uint8_t{dsOpened});
      break;
    case cp::MM_WOM_CLOSE:
      self->Set(&Session::device, uint8_t{dsClosed});
      break;
    case cp::MM_WOM_DONE: {
      uint64_t session;
      {
        std::lock_guard<std::mutex> guard(self->m_lock);
        const int32_t left = --self->m_s.deviceCount;
        if (self->m_s.resetting) {
          if (left <= 0) self->m_s.resetting = false;
          return;
        }
        if (self->m_s.stopping) return;
        session = self->m_s.id;
      }
      // cmCallback is refused by the setter on this platform (it runs only
      // where IsWin95 holds), so the return goes to the window or the thread.
      if (self->m_callBackMode == cmThread) {
        if (self->m_thread) {
          self->m_thread->PostMessage(cp::MM_WOM_DONE, static_cast<uintptr_t>(session),
                                      static_cast<intptr_t>(param1));
        }
      } else {
        cp::PostMessage(self->WindowTarget(), cp::MM_WOM_DONE, static_cast<uintptr_t>(session),
                        static_cast<intptr_t>(param1));
      }
      break;
    }
    default:
      break;
  }
}

// Main thread.
void TMMWaveOut::HandleWindowMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  if (wParam != Get(&Session::id)) return;
  try {
    if (msg == cp::MM_WOM_DONE) {
      if (Current(wParam)) ReturnHandler(reinterpret_cast<PWaveHdr>(lParam));
    } else if (msg == MM_WAVEOUT_END) {
      Stop();
    }
  } catch (...) {
    FireError();
    Close();
    cp::HandleException(std::current_exception());
  }
}

// --- the callback thread -------------------------------------------------------------

void TMMWaveOut::CreateThread() {
  Set(&Session::threadFailed, false);
  ReapThread();
  m_ready.Reset();
  Set(&Session::threadEnded, false);
  try {
    m_thread = new TMMWaveOutThread(this);
  } catch (...) {
    m_thread = nullptr;
    RaiseError(Prefixed("WaveOut", EngineMessage(msgCouldNotCreateThread)));
  }
  m_thread->Resume();
  if (!m_ready.Wait(5000)) RaiseError(Prefixed("WaveOut", EngineMessage(msgCouldNotCreateThread)));
}

// Control lock held. Asks the callback thread to end and waits for it; on the
// thread itself (its failure path) it only asks.
void TMMWaveOut::EndThread() {
  if (!m_thread) return;
  m_thread->SetTerminateEvent();
  if (std::this_thread::get_id() == m_thread->ThreadId()) return;
  if (!Get(&Session::threadEnded) && !Get(&Session::threadFailed)) Set(&Session::threadEnded, m_ready.Wait(5000));
  // Thread objects are listed by the main thread only.
  if (cp::IsMainThread()) ReapThread();
}

// Main thread, control lock held: frees an ended callback thread. One that
// did not answer within the wait is left to free itself.
void TMMWaveOut::ReapThread() {
  if (!m_thread) return;
  if (std::this_thread::get_id() == m_thread->ThreadId()) return;
  m_thread->SetTerminateEvent();
  if (Get(&Session::threadEnded) || Get(&Session::threadFailed) || m_thread->Finished()) {
    m_thread->WaitFor();
    delete m_thread;
  } else {
    m_thread->SetFreeOnTerminate(true);
  }
  m_thread = nullptr;
  Set(&Session::threadEnded, false);
}

// Callback thread: an error left the return handler. The error goes to the
// application's handler, and the device is stopped and closed here. A caller
// that is ending this thread holds the control lock; then the caller does
// the closing.
void TMMWaveOut::ThreadFailed(std::exception_ptr error) {
  // Posted before the device closes: whoever sees it closed finds the reason
  // already queued.
  cp::HandleException(std::move(error));
  bool locked = false;
  {
    // Takes the control operations unless their runner is ending this
    // thread (Close waits for it): then the runner does the closing.
    std::unique_lock<std::mutex> lock(m_lock);
    m_s.threadFailed = true;
    m_changed.wait(lock, [&] {
      if (m_s.controlDepth == 0) {
        m_s.controlOwner = std::this_thread::get_id();
        m_s.controlDepth = 1;
        locked = true;
        return true;
      }
      return m_thread->TerminateEventSet();
    });
  }
  if (locked) {
    if (IsOpen()) {
      Set(&Session::closing, true);
      try {
        Stop();
      } catch (...) {
      }
      if (IsOpen()) {
        cp::HWAVEOUT device;
        {
          std::lock_guard<std::mutex> guard(m_lock);
          device = m_s.handle;
          m_s.handle = nullptr;
        }
        if (device) cp::waveOutClose(device);
        {
          std::lock_guard<std::mutex> guard(m_lock);
          m_s.device = dsClosed;
          m_s.closing = false;
        }
        if (OnClose && !Destroying()) OnClose(this);
      }
      Set(&Session::closing, false);
    }
    ReleaseControl();
  }
}


// TMMWaveOut's routing: the callback thread of cmThread mode, the device
// notifications (counted down on the device thread and passed to the thread
// the callback mode selects), the hidden window's messages, and the callback
// thread's start, end and failure.
#include "engine/output/MMWavOut.h"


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
  End();
  WaitFor();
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

void TMMWaveOutThread::DropQueued() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_count = 0;
}

void TMMWaveOutThread::End() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_end = true;
  }
  m_cv.notify_all();
}

// Runs the return handler for each posted return. A handler that fails hands
// its error on and the thread goes on waiting (it takes no more returns of
// that session: the session has failed).
void TMMWaveOutThread::Execute() {
  TMMWaveOut* w = m_waveOut;
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_cv.wait(lock, [this] { return m_count > 0 || m_end; });
    if (m_count == 0) break;
    const Msg m = m_ring[m_head];
    m_head = (m_head + 1) % kCapacity;
    --m_count;
    lock.unlock();
    if (m.msg == cp::MM_WOM_DONE) {
      try {
        w->ReturnHandler(reinterpret_cast<PWaveHdr>(m.lParam), static_cast<uint64_t>(m.wParam));
      } catch (...) {
        w->SessionFailed(static_cast<uint64_t>(m.wParam), std::current_exception());
      }
    }
    lock.lock();
  }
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
    case cp::MM_WOM_OPEN: {
      std::lock_guard<std::mutex> guard(self->m_lock);
      if (self->m_s.state == S::Opening) self->MoveTo(S::Open);
      break;
    }
    case cp::MM_WOM_CLOSE: {
      std::lock_guard<std::mutex> guard(self->m_lock);
      if (self->m_s.state == S::Closing) self->MoveTo(S::Closed);
      break;
    }
    case cp::MM_WOM_DONE: {
      uint64_t generation;
      {
        std::lock_guard<std::mutex> guard(self->m_lock);
        --self->m_s.deviceCount;
        // Outside Playing and Paused the returns are only counted: the main
        // thread takes the ring back, or the session ends.
        if (!Refills(self->m_s.state)) return;
        generation = self->m_s.id;
      }
      // cmCallback is refused by the setter on this platform (it runs only
      // where IsWin95 holds), so the return goes to the window or the thread.
      const auto wParam = static_cast<uintptr_t>(generation);
      const auto lParam = static_cast<intptr_t>(param1);
      if (self->m_callBackMode != cmThread) {
        cp::PostMessage(self->WindowTarget(), cp::MM_WOM_DONE, wParam, lParam);
      } else if (!self->m_thread->PostMessage(cp::MM_WOM_DONE, wParam, lParam)) {
        // A lost return would leave its buffer out of the ring for good.
        self->SessionFailed(generation, std::make_exception_ptr(EMMWaveOutError(
                                            Prefixed("WaveOut", EngineMessage(msgReturnQueueFull)))));
      }
      break;
    }
    default:
      break;
  }
}

// Main thread: returns in cmWindow mode, the end and failure messages.
void TMMWaveOut::HandleWindowMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  const auto generation = static_cast<uint64_t>(wParam);
  if (generation != Get(&Session::id)) return;
  try {
    if (msg == cp::MM_WOM_DONE) {
      ReturnHandler(reinterpret_cast<PWaveHdr>(lParam), generation);
    } else if (msg == MM_WAVEOUT_END) {
      if (State() == S::Ending) Stop();
    } else if (msg == MM_WAVEOUT_FAILED) {
      Close();
    }
  } catch (...) {
    FireError();
    Close();
    cp::HandleException(std::current_exception());
  }
}

// Callback thread (a failed handler) or device thread (a lost return). The
// reason is queued for the application's handler before the failure message
// that closes the device on the main thread.
void TMMWaveOut::SessionFailed(uint64_t generation, std::exception_ptr error) {
  bool current;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    current = m_s.id == generation && (Refills(m_s.state) || m_s.state == S::Ending);
    if (current) MoveTo(S::Failed);
  }
  cp::HandleException(std::move(error));
  if (current) cp::PostMessage(WindowTarget(), MM_WAVEOUT_FAILED, static_cast<uintptr_t>(generation), 0);
}

// --- the callback thread -------------------------------------------------------------

// Main thread, Opening: the thread starts at the component's priority.
void TMMWaveOut::CreateThread() {
  EndThread();
  try {
    m_thread = new TMMWaveOutThread(this);
  } catch (...) {
    m_thread = nullptr;
    RaiseError(Prefixed("WaveOut", EngineMessage(msgCouldNotCreateThread)));
  }
  m_thread->SetPriority(m_priority);
  m_thread->Resume();
}

// Main thread, once no return can reach the thread any more (the device is
// closed, or never opened): it has nothing left to do and ends at once.
void TMMWaveOut::EndThread() {
  if (!m_thread) return;
  m_thread->End();
  m_thread->WaitFor();
  delete m_thread;
  m_thread = nullptr;
}

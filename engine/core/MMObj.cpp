#include "engine/core/MMObj.h"

#include <sys/resource.h>

#include "platform/MessageQueue.h"
#include "platform/Thread.h"
#include "platform/ThreadRole.h"

namespace cp = cuewell::platform;

// ---------------------------------------------------------------------------
// TMMCriticalSection

void TMMCriticalSection::Acquire() { m_mutex.lock(); }
void TMMCriticalSection::Release() { m_mutex.unlock(); }
bool TMMCriticalSection::TryAcquire() { return m_mutex.try_lock(); }

// ---------------------------------------------------------------------------
// Thread priorities

int PlatformThreadPriority(TThreadPriority priority) {
  switch (priority) {
    case tpIdle: return -15;
    case tpLowest: return -2;
    case tpLower: return -1;
    case tpNormal: return 0;
    case tpHigher: return 1;
    case tpHighest: return 2;
    case tpTimeCritical: return 15;
  }
  return 0;
}

namespace {

constexpr uint32_t kMsgSynchronize = 1;

}  // namespace

// ---------------------------------------------------------------------------
// TMMThreadEx

struct TMMThreadEx::SyncRequest {
  const std::function<void()>* fn = nullptr;
  std::exception_ptr error;
  bool done = false;
};

// Receives the posted Synchronize requests on the main thread.
class TMMThreadEx::SyncTarget : public cp::MessageTarget {
 public:
  explicit SyncTarget(TMMThreadEx* owner) : m_owner(owner) {}
  void HandleMessage(uint32_t msg, uintptr_t, intptr_t) override {
    if (msg == kMsgSynchronize) m_owner->RunPendingSync();
  }

 private:
  TMMThreadEx* m_owner;
};

TMMThreadEx::TMMThreadEx(bool createSuspended)
    : m_createSuspended(createSuspended), m_syncTarget(std::make_unique<SyncTarget>(this)) {
  m_thread = std::thread(&TMMThreadEx::ThreadMain, this);
  m_id = m_thread.get_id();
  // The creator does not wait for the thread to run (on a busy machine that
  // is a wait for a free core): a priority set before the thread published
  // its kernel id is applied by the thread itself before its body runs.
}

TMMThreadEx::~TMMThreadEx() {
  if (!m_thread.joinable()) return;  // freed itself; already detached
  if (std::this_thread::get_id() == m_id) {
    // Deleted from inside its own body: nobody can join it.
    m_thread.detach();
    return;
  }
  {
    std::lock_guard lk(m_mutex);
    if (!m_started) m_abandon = true;
    m_cond.notify_all();
  }
  Terminate();
  WaitFor();
}

// Every notify happens with the mutex held: a waiter that wakes may go on to
// destroy this object (a self-freeing thread, a Synchronize caller that then
// ends), so nothing may touch the condition variable after the unlock.
void TMMThreadEx::ThreadMain() {
  {
    std::lock_guard lk(m_mutex);
    m_tid.store(static_cast<int>(cp::CurrentThreadId()));
    m_cond.notify_all();
  }
  bool abandon;
  {
    std::unique_lock lk(m_mutex);
    m_cond.wait(lk, [this] { return m_started || m_abandon; });
    abandon = m_abandon && !m_started;
  }
  if (!abandon) {
    ApplyPriority();
    try {
      Execute();
    } catch (...) {
      std::lock_guard lk(m_mutex);
      m_fatal = std::current_exception();
    }
  }
  // Decided under the mutex, together with Finished: SetFreeOnTerminate on
  // another thread then either sees the thread still running (and leaves the
  // freeing to it) or finished without freeing itself (and frees it).
  bool freeSelf;
  std::exception_ptr fatal;
  {
    std::lock_guard lk(m_mutex);
    fatal = m_fatal;
    freeSelf = m_freeOnTerminate && !abandon;
    m_freesItself = freeSelf;
    m_finished.store(true, std::memory_order_release);
    m_cond.notify_all();
  }
  if (freeSelf) {
    if (fatal) cp::HandleException(fatal);
    m_thread.detach();
    delete this;
  }
}

void TMMThreadEx::Start() {
  {
    std::lock_guard lk(m_mutex);
    if (m_started || m_abandon) return;
    m_started = true;
    m_cond.notify_all();
  }
}

void TMMThreadEx::Resume() { Start(); }

void TMMThreadEx::AfterConstruction() {
  if (!m_createSuspended) Start();
}

void TMMThreadEx::Terminate() { m_terminated.store(true, std::memory_order_release); }

bool TMMThreadEx::Suspended() const {
  std::lock_guard lk(m_mutex);
  return !m_started && !m_abandon;
}

int TMMThreadEx::WaitFor() {
  if (std::this_thread::get_id() == m_id) return ReturnValue();  // cannot join itself
  {
    std::lock_guard lk(m_mutex);
    if (!m_started) m_abandon = true;  // never started: end without running the body
    m_cond.notify_all();
  }
  const bool onMain = cp::IsMainThread();
  {
    std::unique_lock lk(m_mutex);
    while (!m_finished.load(std::memory_order_acquire)) {
      if (onMain && m_pendingSync) {
        lk.unlock();
        RunPendingSync();
        lk.lock();
        continue;
      }
      m_cond.wait(lk);
    }
  }
  static std::mutex joinMutex;  // two waiters must not join the same thread twice
  {
    std::lock_guard lk(joinMutex);
    if (m_thread.joinable()) m_thread.join();
  }
  return ReturnValue();
}

void TMMThreadEx::SetFreeOnTerminate(bool value) {
  bool freeNow = false;
  std::exception_ptr fatal;
  {
    std::lock_guard lk(m_mutex);
    m_freeOnTerminate = value;
    // Already ended without freeing itself: nobody else will, so do it now.
    freeNow = value && m_finished.load() && !m_freesItself && std::this_thread::get_id() != m_id;
    fatal = m_fatal;
  }
  if (freeNow) {
    if (fatal) cp::HandleException(fatal);
    delete this;
  }
}

bool TMMThreadEx::FreeOnTerminate() const {
  std::lock_guard lk(m_mutex);
  return m_freeOnTerminate;
}

std::exception_ptr TMMThreadEx::FatalException() const {
  std::lock_guard lk(m_mutex);
  return m_fatal;
}

void TMMThreadEx::SetPriority(TThreadPriority priority) {
  m_priority.store(priority, std::memory_order_relaxed);
  if (!m_finished.load()) ApplyPriority();
}

void TMMThreadEx::ApplyPriority() {
  std::lock_guard lk(m_mutex);
  if (m_finished.load() || !m_thread.joinable()) return;
  const int level = PlatformThreadPriority(Priority());
  if (std::this_thread::get_id() == m_id) {
    cp::SetCurrentThreadPriority(level);
    return;
  }
  // From another thread the handle reaches the scheduling policy; the nice
  // value (the whole story below normal, the fallback above it) is set
  // through the kernel id this thread published at its start. Best effort.
  // Before it published the id (under this lock) the thread has not started
  // its body either, and applies the priority itself first (ThreadMain).
  const int tid = m_tid.load();
  if ((!cp::SetThreadPriority(m_thread.native_handle(), level) || level <= 0) && tid != 0) {
    setpriority(PRIO_PROCESS, static_cast<id_t>(tid), cp::ScheduleForPriority(level).nice);
  }
}

void TMMThreadEx::Synchronize(const std::function<void()>& fn) {
  if (!fn) return;
  if (cp::IsMainThread()) {
    fn();
    return;
  }
  CUEWELL_ASSERT_MAY_WAIT_FOR_MAIN("Synchronize");
  SyncRequest request;
  request.fn = &fn;
  {
    std::lock_guard lk(m_mutex);
    m_pendingSync = &request;
    m_cond.notify_all();  // a WaitFor on the main thread serves it too
  }
  cp::PostMessage(m_syncTarget.get(), kMsgSynchronize);
  {
    std::unique_lock lk(m_mutex);
    m_cond.wait(lk, [&request] { return request.done; });
  }
  if (request.error) std::rethrow_exception(request.error);
}

bool TMMThreadEx::RunPendingSync() {
  SyncRequest* request;
  {
    std::lock_guard lk(m_mutex);
    request = m_pendingSync;
    m_pendingSync = nullptr;
  }
  if (!request) return false;
  try {
    (*request->fn)();
  } catch (...) {
    request->error = std::current_exception();
  }
  {
    std::lock_guard lk(m_mutex);
    request->done = true;
    m_cond.notify_all();
  }
  return true;
}

// ---------------------------------------------------------------------------
// TMMObject

void TMMObject::BeginUpdate() {
  if (m_updateCount == 0) SetUpdateState(true);
  ++m_updateCount;
}

void TMMObject::EndUpdate() {
  if (m_updateCount <= 0) return;
  --m_updateCount;
  if (m_updateCount == 0) SetUpdateState(false);
}

void TMMObject::SetUpdateState(bool updating) {
  if (updating)
    Changing();
  else
    Changed();
}

void TMMObject::Changing() {
  if (m_updateCount == 0 && OnChanging) OnChanging(this);
}

void TMMObject::Changed() {
  if (m_updateCount == 0 && OnChange) OnChange(this);
}

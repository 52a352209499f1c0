#include "platform/MessageQueue.h"

#include "platform/LoopTimer.h"
#include "platform/ThreadRole.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

namespace cuewell::platform {

namespace {

enum class EntryKind : uint8_t { kMessage, kCall, kException };

// A RunOnMainThread request; lives on the waiting caller's stack.
struct MainThreadCall {
  const std::function<void()>* fn = nullptr;
  std::exception_ptr error;
  bool done = false;  // guarded by the queue's mutex
};

struct Entry {
  uint64_t seq;
  EntryKind kind;
  MessageTarget* target;
  uint32_t msg;
  uintptr_t wParam;
  intptr_t lParam;
  MainThreadCall* call;           // kCall
  std::exception_ptr* exception;  // kException, owned by the entry
};

// First-in first-out ring of entries that keeps its storage, so posting does
// not allocate once it has reached its working size.
class EntryRing {
 public:
  EntryRing() : m_buf(256) {}
  size_t Count() const { return m_count; }
  const Entry& Front() const { return m_buf[m_head]; }
  void Push(const Entry& e) {
    if (m_count == m_buf.size()) Grow();
    m_buf[(m_head + m_count) % m_buf.size()] = e;
    ++m_count;
  }
  Entry Pop() {
    Entry e = m_buf[m_head];
    m_head = (m_head + 1) % m_buf.size();
    --m_count;
    return e;
  }
  // Drops the entries `drop` accepts, keeping the order of the rest.
  template <class Pred>
  int RemoveIf(Pred drop) {
    size_t kept = 0;
    int removed = 0;
    for (size_t i = 0; i < m_count; ++i) {
      const Entry& e = m_buf[(m_head + i) % m_buf.size()];
      if (drop(e)) {
        ++removed;
      } else {
        m_buf[(m_head + kept) % m_buf.size()] = e;
        ++kept;
      }
    }
    m_count = kept;
    return removed;
  }

 private:
  void Grow() {
    std::vector<Entry> bigger(m_buf.size() * 2);
    for (size_t i = 0; i < m_count; ++i) bigger[i] = m_buf[(m_head + i) % m_buf.size()];
    m_buf.swap(bigger);
    m_head = 0;
  }
  std::vector<Entry> m_buf;
  size_t m_head = 0;
  size_t m_count = 0;
};

using Hook = std::shared_ptr<const std::function<void()>>;
using ExceptionHook = std::shared_ptr<const std::function<void(std::exception_ptr)>>;

class PlainTimerHandle;

struct QueueState {
  std::mutex mu;
  std::condition_variable callDoneCv;  // RunOnMainThread callers wait here
  EntryRing entries;
  uint64_t nextSeq = 0;
  std::unordered_set<const MessageTarget*> liveTargets;
  bool wakePending = false;
  bool quitRequested = false;
  // The plain loop's wait: poll on wakeFd (an eventfd, written once while
  // the main thread waits and an entry, a quit or the end comes) and on the
  // armed loop timers' timerfds.
  int wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  bool mainWaits = false;      // under mu
  bool wakeSignalled = false;  // under mu
  // Main thread only: the armed plain loop timers, and the poll set (wakeFd
  // first, then the timers' descriptors), rebuilt when a timer is armed or
  // disarmed, so that a wait allocates nothing.
  std::vector<PlainTimerHandle*> timers;
  std::vector<pollfd> pollSet;
  Hook wakeHook;
  Hook idleHook;
  ExceptionHook exceptionHook;
};

// Never destroyed: device and timer threads may still post while the process
// ends.
QueueState& Q() {
  static QueueState* state = new QueueState;
  return *state;
}

std::atomic<pid_t> g_mainTid{0};
std::atomic<bool> g_terminating{false};

pid_t ThisTid() {
  thread_local const pid_t tid = gettid();
  return tid;
}

void PrintException(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "Unknown exception\n");
  }
}

// Main thread.
void CallExceptionHook(const std::exception_ptr& error) {
  ExceptionHook hook;
  {
    std::lock_guard lk(Q().mu);
    hook = Q().exceptionHook;
  }
  if (!hook || !*hook) {
    PrintException(error);
    return;
  }
  try {
    (*hook)(error);
  } catch (...) {
    // A failing handler must not take the loop down; show both texts.
    PrintException(error);
    PrintException(std::current_exception());
  }
}

// Any thread, under the lock: true when the main thread waits in the plain
// loop and nobody has woken it yet; the caller then signals it, unlocked.
bool TakeWaitingMain(QueueState& q) {
  if (!q.mainWaits || q.wakeSignalled) return false;
  q.wakeSignalled = true;
  return true;
}

void SignalMain(QueueState& q) {
  const uint64_t one = 1;
  // A full counter (never in practice) is as good as a wake-up.
  [[maybe_unused]] const ssize_t n = write(q.wakeFd, &one, sizeof one);
}

// Any thread: wakes the plain loop's wait, if the main thread is in it.
void WakeMain() {
  QueueState& q = Q();
  bool signal;
  {
    std::lock_guard lk(q.mu);
    signal = TakeWaitingMain(q);
  }
  if (signal) SignalMain(q);
}

// Any thread. Queues an entry under the lock; wakes the main thread's plain
// loop and, once per batch, the wake hook.
void Enqueue(std::unique_lock<std::mutex>& lk, Entry e) {
  QueueState& q = Q();
  e.seq = q.nextSeq++;
  q.entries.Push(e);
  Hook wake;
  if (!q.wakePending) {
    q.wakePending = true;
    wake = q.wakeHook;
  }
  const bool signal = TakeWaitingMain(q);
  lk.unlock();
  if (signal) SignalMain(q);
  if (wake && *wake) (*wake)();
}

// Main thread, without the lock.
void Deliver(const Entry& e) {
  switch (e.kind) {
    case EntryKind::kMessage:
      try {
        e.target->HandleMessage(e.msg, e.wParam, e.lParam);
      } catch (...) {
        CallExceptionHook(std::current_exception());
      }
      break;
    case EntryKind::kCall: {
      try {
        (*e.call->fn)();
      } catch (...) {
        e.call->error = std::current_exception();
      }
      {
        std::lock_guard lk(Q().mu);
        e.call->done = true;
      }
      Q().callDoneCv.notify_all();
      break;
    }
    case EntryKind::kException: {
      std::unique_ptr<std::exception_ptr> error(e.exception);
      CallExceptionHook(*error);
      break;
    }
  }
}

// A loop timer of the plain loop: a timerfd the main thread's wait polls.
class PlainTimerHandle final : public LoopTimerHandle {
 public:
  explicit PlainTimerHandle(LoopTimer& timer) : m_timer(timer) {
    m_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_fd < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
  }
  ~PlainTimerHandle() override {
    Stop();
    close(m_fd);
  }
  void Start(std::chrono::nanoseconds period) override {
    const auto ns = std::max<int64_t>(period.count(), 1);
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const itimerspec spec{ts, ts};
    if (timerfd_settime(m_fd, 0, &spec, nullptr) != 0)
      throw std::system_error(errno, std::generic_category(), "timerfd_settime");
    if (!m_armed) {
      m_armed = true;
      Q().timers.push_back(this);
      RebuildPollSet();
    }
  }
  void Stop() override {
    if (!m_armed) return;
    m_armed = false;
    const itimerspec off{};
    timerfd_settime(m_fd, 0, &off, nullptr);
    auto& timers = Q().timers;
    timers.erase(std::find(timers.begin(), timers.end(), this));
    RebuildPollSet();
  }
  // Main thread: runs the tick when the timer expired since the last look.
  bool ServeIfDue() {
    uint64_t expiries = 0;
    if (read(m_fd, &expiries, sizeof expiries) != sizeof expiries || expiries == 0) return false;
    m_timer.Fire();  // may destroy this handle
    return true;
  }
  int Fd() const { return m_fd; }

 private:
  static void RebuildPollSet() {
    QueueState& q = Q();
    q.pollSet.clear();
    q.pollSet.push_back({q.wakeFd, POLLIN, 0});
    for (PlainTimerHandle* t : q.timers) q.pollSet.push_back({t->Fd(), POLLIN, 0});
  }

  LoopTimer& m_timer;
  int m_fd = -1;
  bool m_armed = false;
};

class PlainSource final : public LoopTimerSource {
 public:
  std::unique_ptr<LoopTimerHandle> Create(LoopTimer& timer) override {
    return std::make_unique<PlainTimerHandle>(timer);
  }
};

// Main thread: the tick of every armed plain timer that expired. By index:
// a tick may stop or destroy timers (one skipped here is served next time).
bool ServeTimers() {
  auto& timers = Q().timers;
  bool ticked = false;
  for (size_t i = 0; i < timers.size(); ++i) ticked = timers[i]->ServeIfDue() || ticked;
  return ticked;
}

// Main thread, lock held on entry and exit: waits until ready() holds, an
// armed loop timer expires or the deadline passes (none: no limit).
template <class Ready>
void WaitForWork(std::unique_lock<std::mutex>& lk, Ready ready,
                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  QueueState& q = Q();
  if (q.pollSet.empty()) q.pollSet.push_back({q.wakeFd, POLLIN, 0});
  while (!ready()) {
    int timeoutMs = -1;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return;
      timeoutMs = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    // Without an eventfd (descriptors exhausted) the wait looks again each
    // millisecond.
    if (q.wakeFd < 0) timeoutMs = timeoutMs < 0 ? 1 : std::min(timeoutMs, 1);
    q.mainWaits = true;
    lk.unlock();
    const int n = poll(q.pollSet.data(), q.pollSet.size(), timeoutMs);
    lk.lock();
    q.mainWaits = false;
    q.wakeSignalled = false;
    uint64_t count;
    if (q.wakeFd >= 0 && read(q.wakeFd, &count, sizeof count) < 0) {
      // Nothing was written yet (EAGAIN): a poster between its decision and
      // its write; the next poll returns at once and finds the entry.
    }
    if (n > 0) {
      for (size_t i = 1; i < q.pollSet.size(); ++i)
        if (q.pollSet[i].revents & POLLIN) return;  // a timer expired: the caller serves it
    }
  }
}

}  // namespace

LoopTimerSource& PlainLoopTimerSource() {
  static auto* source = new PlainSource;
  return *source;
}

MessageTarget::MessageTarget() {
  std::lock_guard lk(Q().mu);
  Q().liveTargets.insert(this);
}

MessageTarget::~MessageTarget() {
  QueueState& q = Q();
  std::lock_guard lk(q.mu);
  q.liveTargets.erase(this);
  q.entries.RemoveIf([this](const Entry& e) { return e.kind == EntryKind::kMessage && e.target == this; });
}

void SetMainThread() { g_mainTid.store(ThisTid()); }

bool IsMainThread() {
  const pid_t main = g_mainTid.load(std::memory_order_relaxed);
  return ThisTid() == (main != 0 ? main : getpid());
}

bool PostMessage(MessageTarget* target, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  if (!target) return false;
  std::unique_lock lk(Q().mu);
  if (!Q().liveTargets.contains(target)) return false;
  Enqueue(lk, Entry{0, EntryKind::kMessage, target, msg, wParam, lParam, nullptr, nullptr});
  return true;
}

int RemoveMessages(MessageTarget* target, uint32_t msg) {
  if (!target) return 0;
  std::lock_guard lk(Q().mu);
  return Q().entries.RemoveIf([&](const Entry& e) {
    return e.kind == EntryKind::kMessage && e.target == target && (msg == 0 || e.msg == msg);
  });
}

bool HasPendingMessages() {
  std::lock_guard lk(Q().mu);
  return Q().entries.Count() > 0;
}

bool ProcessMessages() {
  if (!IsMainThread()) return false;
  QueueState& q = Q();
  std::unique_lock lk(q.mu);
  q.wakePending = false;
  // Only what waits now: entries posted while handling get the next pass.
  const uint64_t limit = q.nextSeq;
  bool handled = false;
  // One entry at a time, so that a target destroyed by one handler has its
  // later messages removed before they could be taken out.
  while (q.entries.Count() > 0 && q.entries.Front().seq < limit) {
    const Entry e = q.entries.Pop();
    lk.unlock();
    Deliver(e);
    handled = true;
    lk.lock();
  }
  return handled;
}

bool WaitAndProcessMessages(int timeoutMs) {
  if (!IsMainThread()) {
    if (timeoutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return false;
  }
  QueueState& q = Q();
  {
    std::unique_lock lk(q.mu);
    auto ready = [&q] { return q.entries.Count() > 0 || g_terminating.load(); };
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (timeoutMs >= 0) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    WaitForWork(lk, ready, deadline);
  }
  const bool handled = ProcessMessages();
  return ServeTimers() || handled;
}

void RunLoop() {
  if (!IsMainThread()) return;
  QueueState& q = Q();
  for (;;) {
    {
      std::lock_guard lk(q.mu);
      if (q.quitRequested) {
        q.quitRequested = false;
        return;
      }
    }
    ProcessMessages();
    ServeTimers();
    std::unique_lock lk(q.mu);
    if (q.quitRequested) {
      q.quitRequested = false;
      return;
    }
    if (q.entries.Count() == 0) {
      Hook idle = q.idleHook;
      if (idle && *idle) {
        lk.unlock();
        try {
          (*idle)();
        } catch (...) {
          CallExceptionHook(std::current_exception());
        }
        lk.lock();
      }
    }
    WaitForWork(lk, [&q] { return q.entries.Count() > 0 || q.quitRequested; }, std::nullopt);
  }
}

bool HandleOneMessage() {
  if (!IsMainThread()) return false;
  QueueState& q = Q();
  std::unique_lock lk(q.mu);
  if (q.entries.Count() == 0) {
    Hook idle = q.idleHook;
    lk.unlock();
    if (idle && *idle) {
      try {
        (*idle)();
      } catch (...) {
        CallExceptionHook(std::current_exception());
      }
    }
    return false;
  }
  const Entry e = q.entries.Pop();
  if (q.entries.Count() == 0) q.wakePending = false;
  lk.unlock();
  Deliver(e);
  return true;
}

void QuitLoop() {
  {
    std::lock_guard lk(Q().mu);
    Q().quitRequested = true;
  }
  WakeMain();
}

void SetIdleHook(std::function<void()> hook) {
  auto h = std::make_shared<const std::function<void()>>(std::move(hook));
  std::lock_guard lk(Q().mu);
  Q().idleHook = std::move(h);
}

bool HasIdleHook() {
  std::lock_guard lk(Q().mu);
  return Q().idleHook && *Q().idleHook;
}

void SetExceptionHook(std::function<void(std::exception_ptr)> hook) {
  auto h = std::make_shared<const std::function<void(std::exception_ptr)>>(std::move(hook));
  std::lock_guard lk(Q().mu);
  Q().exceptionHook = std::move(h);
}

void HandleException(std::exception_ptr error) {
  if (!error) return;
  if (IsMainThread()) {
    CallExceptionHook(error);
    return;
  }
  auto* held = new std::exception_ptr(std::move(error));
  std::unique_lock lk(Q().mu);
  Enqueue(lk, Entry{0, EntryKind::kException, nullptr, 0, 0, 0, nullptr, held});
}

void SetWakeHook(std::function<void()> hook) {
  auto h = std::make_shared<const std::function<void()>>(std::move(hook));
  Hook announce;
  {
    std::lock_guard lk(Q().mu);
    Q().wakeHook = h;
    Q().wakePending = false;
    // Entries posted before the hook existed must still be announced.
    if (Q().entries.Count() > 0) {
      Q().wakePending = true;
      announce = h;
    }
  }
  if (announce && *announce) (*announce)();
}

void SetTerminating(bool terminating) {
  {
    std::lock_guard lk(Q().mu);
    g_terminating.store(terminating);
  }
  WakeMain();
}

bool Terminating() { return g_terminating.load(); }

void RunOnMainThread(const std::function<void()>& fn) {
  if (!fn) return;
  if (IsMainThread()) {
    fn();
    return;
  }
  CUEWELL_ASSERT_MAY_WAIT_FOR_MAIN("RunOnMainThread");
  MainThreadCall call;
  call.fn = &fn;
  QueueState& q = Q();
  std::unique_lock lk(q.mu);
  Enqueue(lk, Entry{0, EntryKind::kCall, nullptr, 0, 0, 0, &call, nullptr});
  lk.lock();
  q.callDoneCv.wait(lk, [&call] { return call.done; });
  lk.unlock();
  if (call.error) std::rethrow_exception(call.error);
}

}  // namespace cuewell::platform

#include "platform/MessageQueue.h"

#include "platform/ThreadRole.h"

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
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
  EntryRing() : buf_(256) {}
  size_t Count() const { return count_; }
  const Entry& Front() const { return buf_[head_]; }
  void Push(const Entry& e) {
    if (count_ == buf_.size()) Grow();
    buf_[(head_ + count_) % buf_.size()] = e;
    ++count_;
  }
  Entry Pop() {
    Entry e = buf_[head_];
    head_ = (head_ + 1) % buf_.size();
    --count_;
    return e;
  }
  // Drops the entries `drop` accepts, keeping the order of the rest.
  template <class Pred>
  int RemoveIf(Pred drop) {
    size_t kept = 0;
    int removed = 0;
    for (size_t i = 0; i < count_; ++i) {
      const Entry& e = buf_[(head_ + i) % buf_.size()];
      if (drop(e)) {
        ++removed;
      } else {
        buf_[(head_ + kept) % buf_.size()] = e;
        ++kept;
      }
    }
    count_ = kept;
    return removed;
  }

 private:
  void Grow() {
    std::vector<Entry> bigger(buf_.size() * 2);
    for (size_t i = 0; i < count_; ++i) bigger[i] = buf_[(head_ + i) % buf_.size()];
    buf_.swap(bigger);
    head_ = 0;
  }
  std::vector<Entry> buf_;
  size_t head_ = 0;
  size_t count_ = 0;
};

using Hook = std::shared_ptr<const std::function<void()>>;
using ExceptionHook = std::shared_ptr<const std::function<void(std::exception_ptr)>>;

struct QueueState {
  std::mutex mu;
  std::condition_variable messageCv;  // the main thread waits for entries or quit
  std::condition_variable callDoneCv;  // RunOnMainThread callers wait here
  EntryRing entries;
  uint64_t nextSeq = 0;
  std::unordered_set<const MessageTarget*> liveTargets;
  bool wakePending = false;
  bool quitRequested = false;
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
  lk.unlock();
  q.messageCv.notify_all();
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

}  // namespace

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
    if (timeoutMs < 0) {
      q.messageCv.wait(lk, ready);
    } else {
      q.messageCv.wait_for(lk, std::chrono::milliseconds(timeoutMs), ready);
    }
  }
  return ProcessMessages();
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
    q.messageCv.wait(lk, [&q] { return q.entries.Count() > 0 || q.quitRequested; });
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
  Q().messageCv.notify_all();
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
  Q().messageCv.notify_all();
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

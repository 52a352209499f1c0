#pragma once
// Engine base objects: the engine lock, the engine thread base and the
// change-announcing object with its update bracket.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// ---------------------------------------------------------------------------
// TMMCriticalSection: the engine's recursive lock. The thread that holds it may
// enter it again. Shared by the main thread and the device thread (the DSP
// plug-in host guards its pull path with it).
class TMMCriticalSection {
 public:
  TMMCriticalSection() = default;
  TMMCriticalSection(const TMMCriticalSection&) = delete;
  TMMCriticalSection& operator=(const TMMCriticalSection&) = delete;
  virtual ~TMMCriticalSection() = default;

  virtual void Acquire();
  virtual void Release();
  // Enter without waiting; true when the lock is now held.
  bool TryAcquire();

  // Aliases so std::lock_guard / std::unique_lock / std::scoped_lock work.
  void lock() { Acquire(); }
  void unlock() { Release(); }
  bool try_lock() { return TryAcquire(); }

 private:
  std::recursive_mutex m_mutex;
};

// Holds a TMMCriticalSection for the lifetime of the scope.
class TMMLock {
 public:
  explicit TMMLock(TMMCriticalSection& section) : m_section(section) { m_section.Acquire(); }
  ~TMMLock() { m_section.Release(); }
  TMMLock(const TMMLock&) = delete;
  TMMLock& operator=(const TMMLock&) = delete;

 private:
  TMMCriticalSection& m_section;
};

// ---------------------------------------------------------------------------
// Thread priorities of the engine threads.
enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// The platform priority level of a TThreadPriority: tpIdle -15, tpLowest -2,
// tpLower -1, tpNormal 0, tpHigher 1, tpHighest 2, tpTimeCritical 15.
int PlatformThreadPriority(TThreadPriority priority);

// TMMThreadEx: the engine's thread base. The OS thread exists from
// construction on (so ThreadId() and SetPriority work at once; a priority set
// before the thread first ran is applied by the thread itself) but the body
// runs only once the thread is started:
//  - created suspended: Resume() starts it;
//  - created running: the body cannot start from inside the base constructor
//    (the derived part does not exist yet), so the most-derived constructor,
//    or the creator right after construction, calls AfterConstruction().
// Terminate() only sets the Terminated() flag that Execute() polls. WaitFor()
// joins. An exception that leaves Execute() is kept in FatalException().
//
// Derived classes whose Execute() uses their own members must end the thread
// (Terminate + WaitFor) in their own destructor; the base destructor does it
// as a last resort only, when the derived part is already gone.
class TMMThreadEx {
 public:
  explicit TMMThreadEx(bool createSuspended);
  TMMThreadEx(const TMMThreadEx&) = delete;
  TMMThreadEx& operator=(const TMMThreadEx&) = delete;
  virtual ~TMMThreadEx();

  // Any thread. Starts the body of a thread created suspended; nothing when
  // it already runs or has finished.
  void Resume();
  // Starts a thread created running; nothing for one created suspended.
  void AfterConstruction();
  // Any thread. Asks the body to end.
  void Terminate();
  bool Terminated() const { return m_terminated.load(std::memory_order_acquire); }
  // Any thread but the thread itself. Waits until the body has ended and
  // returns ReturnValue(). A thread that was never started ends without
  // running its body (waiting for it could otherwise never end). On the main thread
  // it keeps serving this thread's Synchronize calls while waiting, so the
  // two cannot block each other.
  int WaitFor();

  bool Suspended() const;
  bool Finished() const { return m_finished.load(std::memory_order_acquire); }
  std::thread::id ThreadId() const { return m_id; }

  TThreadPriority Priority() const { return m_priority.load(std::memory_order_relaxed); }
  // Any thread. Applied to the OS thread at once, best effort (real-time
  // scheduling or a nice value where permitted; refused changes are ignored).
  void SetPriority(TThreadPriority priority);

  // With it set, the object deletes itself after the body has ended; nobody
  // may then call WaitFor or delete it. Set on a thread whose body has
  // already ended, it deletes the object at once (the thread is joined
  // first). Any error that ended the body goes to the application's
  // exception handler, since no one else can see it.
  void SetFreeOnTerminate(bool value);
  bool FreeOnTerminate() const;

  int ReturnValue() const { return m_returnValue.load(); }
  // The error that ended the body, if any. Read after WaitFor().
  std::exception_ptr FatalException() const;

  // Called from the body: runs fn on the main thread and waits for it. Runs
  // fn directly when called on the main thread. An exception from fn is
  // raised again here.
  void Synchronize(const std::function<void()>& fn);

 protected:
  // The thread body. Runs on this thread; should poll Terminated().
  virtual void Execute() = 0;
  void SetReturnValue(int value) { m_returnValue.store(value); }

 private:
  struct SyncRequest;
  class SyncTarget;

  void ThreadMain();
  void Start();
  bool RunPendingSync();  // main thread
  void ApplyPriority();

  std::thread m_thread;
  std::thread::id m_id;
  std::atomic<int> m_tid{0};  // kernel thread id, for per-thread nice values
  const bool m_createSuspended;

  mutable std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_started = false;     // the body was allowed to run
  bool m_abandon = false;     // end without running the body
  SyncRequest* m_pendingSync = nullptr;
  std::exception_ptr m_fatal;
  std::unique_ptr<SyncTarget> m_syncTarget;
  bool m_freeOnTerminate = false;
  bool m_freesItself = false;  // the body ended and the thread deletes the object

  std::atomic<bool> m_terminated{false};
  std::atomic<bool> m_finished{false};

  std::atomic<int> m_returnValue{0};
  std::atomic<TThreadPriority> m_priority{tpNormal};
};

// ---------------------------------------------------------------------------
// TMMObject: an object that announces changes, with a nestable update bracket
// that holds the change announcement back until the outermost EndUpdate.
// Not thread-safe: used on the thread that owns the object (the main thread).
class TMMObject {
 public:
  TMMObject() = default;
  TMMObject(const TMMObject&) = delete;
  TMMObject& operator=(const TMMObject&) = delete;
  virtual ~TMMObject() = default;

  void BeginUpdate();
  // An EndUpdate without a matching BeginUpdate is ignored, so an unbalanced
  // call cannot silence every later OnChange.
  void EndUpdate();
  int32_t UpdateCount() const { return m_updateCount; }

  std::function<void(TMMObject* sender)> OnChanging;
  std::function<void(TMMObject* sender)> OnChange;

  // true calls Changing, false calls Changed.
  virtual void SetUpdateState(bool updating);
  // Fire OnChanging / OnChange, but only outside an update bracket.
  virtual void Changing();
  virtual void Changed();

 private:
  int32_t m_updateCount = 0;
};

#pragma once
// Checks that operations bound to a thread run on it. They are compiled into
// the debug and sanitizer builds (CUEWELL_THREAD_CHECKS) and cost nothing
// elsewhere. A broken rule goes to the hook when one is set (tests of the
// checks themselves), else it is printed and the process aborts, so that no
// test passes over it.
//
// The pull marker: the thread that pulls the chain (the wave-out callback
// thread, or the main thread while it primes) is "inside the pull" for the
// time of one buffer load. Inside the pull no thread may wait for the main
// thread: the main thread can be waiting for the pull (a stop takes the
// mixer's lock), and the two would wait for each other.
#include <functional>

namespace cuewell::platform {

// Marks the calling thread as inside the pull for its scope (nests).
class PullScope {
 public:
  PullScope();
  ~PullScope();
  PullScope(const PullScope&) = delete;
  PullScope& operator=(const PullScope&) = delete;
};
bool InsidePull();
// Whether the calling thread is the main thread (declared with the message
// queue, platform/MessageQueue.h, which owns the main thread's identity).
bool IsMainThread();

// Reports a broken thread rule.
void ThreadRoleViolation(const char* what);
// Any thread. Receives violations instead of the abort; none restores it.
void SetThreadRoleHook(std::function<void(const char*)> hook);

}  // namespace cuewell::platform

#ifdef CUEWELL_THREAD_CHECKS
// The operation runs on the main thread only.
#define CUEWELL_ASSERT_MAIN_THREAD(what)                                                 \
  do {                                                                                  \
    if (!::cuewell::platform::IsMainThread())                                           \
      ::cuewell::platform::ThreadRoleViolation(what " called off the main thread");     \
  } while (0)
// A wait for the main thread: not from inside the pull on another thread.
#define CUEWELL_ASSERT_MAY_WAIT_FOR_MAIN(what)                                           \
  do {                                                                                  \
    if (::cuewell::platform::InsidePull() && !::cuewell::platform::IsMainThread())      \
      ::cuewell::platform::ThreadRoleViolation(what " waits for the main thread inside the pull"); \
  } while (0)
#else
#define CUEWELL_ASSERT_MAIN_THREAD(what) \
  do {                                   \
  } while (0)
#define CUEWELL_ASSERT_MAY_WAIT_FOR_MAIN(what) \
  do {                                         \
  } while (0)
#endif

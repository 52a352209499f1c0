#pragma once
// The main-thread message queue: the stand-in for hidden windows, posted
// messages, removing pending messages, processing messages from inside a
// handler, idle processing, the application's exception handler and running a
// callback on the main thread.
//
// Posting is allowed from any thread; everything else that handles messages
// runs on the main thread. Tools and tests drive the plain loop (RunLoop,
// ProcessMessages, WaitAndProcessMessages); the program drives it from the Qt
// event loop, woken by the wake hook.
//
// Posting never allocates once the queue has grown to its working size, so the
// device callback threads may post per buffer. The plain loop waits in poll
// on an eventfd (written only while the main thread waits) and on the loop
// timers' timerfds.
#include <cstdint>
#include <exception>
#include <functional>

namespace cuewell::platform {

// Something that receives posted messages: the stand-in of a hidden window.
// Create and destroy targets on the main thread. Its destructor removes every
// message still pending for it, so a destroyed target never gets a message.
class MessageTarget {
 public:
  MessageTarget();
  MessageTarget(const MessageTarget&) = delete;
  MessageTarget& operator=(const MessageTarget&) = delete;
  virtual ~MessageTarget();
  // Runs on the main thread.
  virtual void HandleMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) = 0;
};

// Marks the calling thread as the main thread. Without a call, the process's
// initial thread (the one that ran main) is the main thread.
void SetMainThread();
bool IsMainThread();

// Any thread. Messages are delivered in posting order. Returns false (and
// posts nothing) for a missing or destroyed target.
bool PostMessage(MessageTarget* target, uint32_t msg, uintptr_t wParam = 0, intptr_t lParam = 0);
// Any thread. Removes pending messages of `msg` for `target` (msg 0: all of
// the target's messages). Returns how many were removed.
int RemoveMessages(MessageTarget* target, uint32_t msg);
// Any thread. True while messages or main-thread calls are waiting.
bool HasPendingMessages();
// Main thread. Handles the messages waiting now (also from inside a handler);
// messages posted meanwhile wait for the next call, so a handler that posts
// again cannot keep it busy forever. Returns true when at least one message
// was handled. On another thread it handles nothing and returns false.
bool ProcessMessages();
// Main thread. Waits up to timeoutMs (negative: no limit) for a message or
// the expiry of a loop timer (LoopTimer.h), then handles everything waiting
// and the ticks due. Returns true when a message or a tick was handled. The
// wait ends early once the application is terminating. On another thread it
// only sleeps up to timeoutMs (not at all for no limit) and returns false.
bool WaitAndProcessMessages(int timeoutMs);
// Main thread. Handles messages and loop timer ticks until QuitLoop; runs
// the idle hook whenever the queue runs empty.
void RunLoop();
// Any thread. Ends the innermost RunLoop; when none runs, the next RunLoop
// returns at once.
void QuitLoop();

// The idle hook runs on the main thread when the queue runs empty.
void SetIdleHook(std::function<void()> hook);
// Any thread. True while an idle hook is set.
bool HasIdleHook();
// Main thread. Handles the oldest waiting message or call; when none waits,
// runs the idle hook instead. Never waits. Returns true when an entry was
// handled. On another thread it does nothing and returns false.
bool HandleOneMessage();
// The exception hook receives errors that end a message handler (or that a
// worker thread hands over). Without a hook the text goes to stderr.
void SetExceptionHook(std::function<void(std::exception_ptr)> hook);
// Any thread: hands an error to the exception hook on the main thread (posted
// when called from another thread).
void HandleException(std::exception_ptr error);
// Called from whatever thread posts; the Qt integration uses it to wake its
// loop and then calls ProcessMessages on the main thread. It is called once
// per batch: after a call it is not called again until ProcessMessages has
// started, so it must make sure ProcessMessages runs soon. It runs on the
// posting thread (possibly a device thread), outside the queue's lock.
void SetWakeHook(std::function<void()> hook);

// The application is being destroyed: waits that keep the interface alive end.
void SetTerminating(bool terminating);
bool Terminating();

// Runs fn on the main thread and waits for it; directly when already there.
// An exception thrown by fn is raised again in the caller. The call queues up
// behind the messages posted before it and is served by every way of handling
// messages (RunLoop, ProcessMessages, WaitAndProcessMessages).
void RunOnMainThread(const std::function<void()>& fn);

}  // namespace cuewell::platform

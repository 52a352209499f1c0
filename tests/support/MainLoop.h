#pragma once
// Waiting for an event in a test: on the main thread while handling its
// messages (a device's and a connector's notifications arrive that way), or
// on any thread without; and an exception hook that keeps the errors the
// message loop reports.
#include <chrono>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/MessageQueue.h"

namespace testsupport {

// Checks done() until it holds, calling between() after each miss; false
// once timeoutMs passed without it. The one polling loop of the tests: the
// waits below and the window tests' wait (which also runs the Qt loop) are
// made of it.
inline bool PollUntil(const std::function<bool()>& done, int timeoutMs, const std::function<void()>& between) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    between();
  }
  return true;
}

// Main thread: handles messages until done() holds; false once timeoutMs
// passed without it.
inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
  return PollUntil(done, timeoutMs, [] { cuewell::platform::WaitAndProcessMessages(5); });
}

// Any thread: checks done() every 2 ms without handling messages; false once
// timeoutMs passed without it.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
  return PollUntil(done, timeoutMs, [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
}

// An exception hook (cuewell::platform::SetExceptionHook) that appends the
// text of each error to `into`, under `mutex`.
inline std::function<void(std::exception_ptr)> CollectErrors(std::vector<std::string>& into, std::mutex& mutex) {
  return [&into, &mutex](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      std::lock_guard<std::mutex> guard(mutex);
      into.push_back(ex.what());
    }
  };
}

}  // namespace testsupport

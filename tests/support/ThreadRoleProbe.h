#pragma once
// Runs operations on a thread other than the main thread with the
// thread-role hook set, and returns the violations they reported, in order.
// Only meaningful where the checks are compiled in (CUEWELL_THREAD_CHECKS:
// the debug and sanitizer builds); elsewhere the hook never fires.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ThreadRole.h"

namespace testsupport {

inline std::vector<std::string> ViolationsOffTheMainThread(const std::vector<std::function<void()>>& operations) {
  std::vector<std::string> violations;
  cuewell::platform::SetThreadRoleHook([&](const char* what) { violations.emplace_back(what); });
  std::thread other([&] {
    for (const auto& operation : operations) operation();
  });
  other.join();
  cuewell::platform::SetThreadRoleHook(nullptr);
  return violations;
}

}  // namespace testsupport

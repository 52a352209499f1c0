/*
 * Counts each thread's open PullScopes so they nest, and keeps one violation hook under a mutex. A
 * violation goes to the hook when one is set, else it is printed and the process aborts.
 */
#include "platform/ThreadRole.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace cuewell::platform {

namespace {
thread_local int t_pullDepth = 0;
std::mutex g_hookMutex;
std::function<void(const char*)> g_hook;
}  // namespace

PullScope::PullScope() { ++t_pullDepth; }
PullScope::~PullScope() { --t_pullDepth; }
bool InsidePull() { return t_pullDepth > 0; }

void SetThreadRoleHook(std::function<void(const char*)> hook) {
  std::lock_guard<std::mutex> guard(g_hookMutex);
  g_hook = std::move(hook);
}

void ThreadRoleViolation(const char* what) {
  std::function<void(const char*)> hook;
  {
    std::lock_guard<std::mutex> guard(g_hookMutex);
    // The hook is called from a copy outside the lock, so it may itself call SetThreadRoleHook
    // without deadlock.
    hook = g_hook;
  }
  if (hook) {
    hook(what);
    return;
  }
  std::fprintf(stderr, "cuewell: thread rule broken: %s\n", what);
  std::abort();
}

}  // namespace cuewell::platform

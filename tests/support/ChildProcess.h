#pragma once
// Runs a piece of a test in a child process under limits the test process
// itself must not take: another user's rights, or a cap on address space.
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <vector>

namespace testsupport {

struct ChildLimits {
  // Root may write anything: the child becomes nobody, who may only read
  // what it does not own. Other users keep their identity.
  bool unprivileged = false;
  // Bytes the child's address space may grow by beyond what it has at the
  // fork; 0 for no limit.
  uint64_t addressSpaceBudget = 0;
};

// fn's result (0..199), or -1 when the child could not take the limits, died
// (an allocation the budget refused, for example) or returned more.
inline int InChild(const std::function<int()>& fn, ChildLimits limits = {}) {
  uint64_t limit = 0;
  if (limits.addressSpaceBudget) {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    limit = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + limits.addressSpaceBudget;
  }
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (limits.unprivileged && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(201);
    if (limit) {
      const rlimit rl{limit, limit};
      if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(202);
    }
    int rc = 203;
    try {
      rc = fn();
    } catch (...) {
      _exit(204);
    }
    _exit(rc < 0 || rc > 199 ? 205 : rc);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) > 199) return -1;
  return WEXITSTATUS(status);
}

// Runs fn(0) .. fn(count - 1) in as many child processes at once; true when
// every child's fn returned true.
inline bool InChildrenAtOnce(int count, const std::function<bool(int)>& fn) {
  std::fflush(nullptr);
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    const pid_t child = fork();
    if (child == 0) _exit(fn(i) ? 0 : 1);
    if (child > 0) children.push_back(child);
  }
  bool ok = static_cast<int>(children.size()) == count;
  for (pid_t child : children) {
    int status = 0;
    ok &= waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok;
}

}  // namespace testsupport

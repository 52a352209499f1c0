#pragma once
// Helpers of the benchmarks that run programs: where the programs are, and
// how long a command takes.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace benchutil {

// The folder of this program: cuewell-play is built beside it.
inline std::string ProgramFolder() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  return std::filesystem::path(buf).parent_path().string();
}

// Seconds the command took; ok turns false when it failed.
inline double TimeCommand(const std::string& cmd, bool& ok) {
  const auto t0 = std::chrono::steady_clock::now();
  const int status = std::system(cmd.c_str());
  const auto t1 = std::chrono::steady_clock::now();
  ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace benchutil

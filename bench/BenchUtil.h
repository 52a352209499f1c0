#pragma once
// What the benchmarks that run programs share: the folder of this program
// (the tools and plug-ins are built beside it), a folder and one 3-minute
// test file per run, and the wall time of a shell command.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace benchutil {

constexpr double kSeconds = 180.0;

inline std::string ProgramFolder() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  return std::filesystem::path(buf).parent_path().string();
}

// A folder of this run, removed at exit.
inline const std::filesystem::path& RunFolder() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("cuewell-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    std::atexit([] { std::filesystem::remove_all(RunFolder()); });
    return d;
  }();
  return dir;
}

// Made once per run: three minutes of two tones in 16-bit stereo; empty when
// sox failed.
inline const std::string& ThreeMinuteFile() {
  static const std::string path = [] {
    const std::string file = (RunFolder() / "three-minutes.wav").string();
    const std::string cmd = "sox -n -D -r 44100 -c 2 -b 16 -e signed-integer '" + file +
                            "' synth 180 sine 440 sine 660 vol 0.5 >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 ? file : std::string();
  }();
  return path;
}

// The 3-minute file encoded by ffmpeg with its arguments into name (its
// extension picks the container), made once per run; empty when ffmpeg failed.
inline std::string ThreeMinuteFileAs(const std::string& name, const std::string& ffmpegArgs) {
  const std::string file = (RunFolder() / name).string();
  if (std::filesystem::exists(file)) return file;
  if (ThreeMinuteFile().empty()) return {};
  const std::string cmd =
      "ffmpeg -v error -y -i '" + ThreeMinuteFile() + "' " + ffmpegArgs + " '" + file + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0 ? file : std::string();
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

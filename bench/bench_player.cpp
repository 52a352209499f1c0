// The whole cuewell-play chain (file source, sub-mixer, master mixer, volume
// stage, wave-out device on null:fast) against `sox FILE -n` on the same
// 3-minute 16-bit stereo 44100 Hz WAVE file, in one run. Both are reported as
// multiples of real time (x_realtime), with their ratio.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr double kSeconds = 180.0;

// The folder of this program: cuewell-play is built beside it.
std::string ProgramFolder() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  buf[n] = '\0';
  return std::filesystem::path(buf).parent_path().string();
}

// Made once per run: three minutes of two tones in 16-bit stereo.
const std::string& ThreeMinuteFile() {
  static const std::string path = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("cuewell-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "three-minutes.wav").string();
    const std::string cmd = "sox -n -D -r 44100 -c 2 -b 16 -e signed-integer '" + file +
                            "' synth 180 sine 440 sine 660 vol 0.5 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return std::string();
    std::atexit([] { std::filesystem::remove_all(std::filesystem::path(ThreeMinuteFile()).parent_path()); });
    return file;
  }();
  return path;
}

double TimeCommand(const std::string& cmd, bool& ok) {
  const auto t0 = std::chrono::steady_clock::now();
  const int status = std::system(cmd.c_str());
  const auto t1 = std::chrono::steady_clock::now();
  ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return std::chrono::duration<double>(t1 - t0).count();
}

void BM_CuewellPlayVsSox(benchmark::State& state) {
  const std::string& file = ThreeMinuteFile();
  const std::string player = ProgramFolder() + "/cuewell-play";
  if (file.empty() || !std::filesystem::exists(player)) {
    state.SkipWithError("needs sox and a built cuewell-play");
    return;
  }
  const std::string playCmd = "CUEWELL_WAVEOUT=null:fast '" + player + "' '" + file + "' >/dev/null 2>&1";
  const std::string soxCmd = "sox '" + file + "' -n >/dev/null 2>&1";
  double cuewell = 0, sox = 0;
  bool ok = true;
  for (auto _ : state) {
    cuewell += TimeCommand(playCmd, ok);
    sox += TimeCommand(soxCmd, ok);
  }
  if (!ok) {
    state.SkipWithError("a command failed");
    return;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cuewell_x_realtime"] = kSeconds / (cuewell / n);
  state.counters["sox_x_realtime"] = kSeconds / (sox / n);
  state.counters["cuewell_vs_sox"] = (kSeconds / (cuewell / n)) / (kSeconds / (sox / n));
}
BENCHMARK(BM_CuewellPlayVsSox)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

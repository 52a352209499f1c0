// MPEG playback and loading, made from the musical recording the tests use
// (sox's plucked strings with reverb), repeated:
//  - cuewell-play on null:fast against `mpg123 -w /dev/null` on the same
//    3-minute 44.1 kHz stereo 128k MP3, in one run, as multiples of real
//    time and their ratio;
//  - setting FileName of an audio file component to a 60-minute CBR MP3
//    (lame, with its Info header) and to a 60-minute VBR MP3 without a tag
//    (measured frame by frame): what a user waits for per slot at a bank
//    change;
//  - a seek to the end of each 60-minute file, right after loading;
//  - where `--position 60000` lands in the 3-minute VBR file, against
//    mpg123's decode (frames_off 0: the right audio).
// The files are made once per run in a temporary folder (about a minute of
// encoding).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/sources/MMAudio.h"

#include "bench/BenchUtil.h"

namespace {

using benchutil::ProgramFolder;
using benchutil::TimeCommand;

constexpr double kSeconds = 180.0;


bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

struct Files {
  std::string dir, mp3, vbr, cbr60, vbr60;
  bool ok = false;
};

const Files& MpegFiles() {
  static const Files files = [] {
    Files f;
    const auto dir = std::filesystem::temp_directory_path() / ("cuewell-bench-mpeg-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    f.dir = dir.string();
    const std::string d = f.dir + "/";
    f.mp3 = d + "three.mp3";
    f.vbr = d + "three-vbr.mp3";
    f.cbr60 = d + "sixty-cbr.mp3";
    f.vbr60 = d + "sixty-vbr-notag.mp3";
    f.ok = Sh("sox -n -D -r 44100 -c 2 -b 16 -e signed-integer " + d +
              "music.wav synth 3 pluck C3 pluck G3 tremolo 4 30 reverb 40 gain -n -3") &&
           Sh("sox " + d + "music.wav " + d + "three.wav repeat 59") &&
           Sh("lame --quiet -b 128 " + d + "three.wav " + f.mp3) && Sh("lame --quiet -V2 " + d + "three.wav " + f.vbr) &&
           Sh("lame --quiet -V2 -t " + d + "three.wav " + d + "three-notag.mp3") &&
           Sh("sox " + d + "three.wav " + d + "sixty.wav repeat 19") &&
           Sh("lame --quiet -b 128 " + d + "sixty.wav " + f.cbr60);
    // Twenty tagless streams one after another are one tagless stream.
    if (f.ok) {
      std::ofstream out(f.vbr60, std::ios::binary);
      std::ifstream in(d + "three-notag.mp3", std::ios::binary);
      const std::string part((std::istreambuf_iterator<char>(in)), {});
      for (int i = 0; i < 20; ++i) out.write(part.data(), static_cast<std::streamsize>(part.size()));
      f.ok = out.good();
    }
    std::filesystem::remove(d + "sixty.wav");
    std::atexit([] { std::filesystem::remove_all(MpegFiles().dir); });
    return f;
  }();
  return files;
}


void BM_MpegPlayVsMpg123(benchmark::State& state) {
  const Files& f = MpegFiles();
  const std::string player = ProgramFolder() + "/cuewell-play";
  if (!f.ok || !std::filesystem::exists(player)) {
    state.SkipWithError("needs sox, lame and a built cuewell-play");
    return;
  }
  const std::string playCmd = "CUEWELL_WAVEOUT=null:fast '" + player + "' '" + f.mp3 + "' >/dev/null 2>&1";
  const std::string peerCmd = "mpg123 -q -w /dev/null '" + f.mp3 + "' >/dev/null 2>&1";
  // The program's own start (loading its libraries) is part of every run;
  // it is measured on its own as well.
  const std::string startCmd = "'" + player + "' --help >/dev/null 2>&1";
  double cuewell = 0, peer = 0, start = 0;
  bool ok = true;
  for (auto _ : state) {
    cuewell += TimeCommand(playCmd, ok);
    peer += TimeCommand(peerCmd, ok);
    start += TimeCommand(startCmd, ok);
  }
  if (!ok) {
    state.SkipWithError("a command failed");
    return;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cuewell_x_realtime"] = kSeconds / (cuewell / n);
  state.counters["mpg123_x_realtime"] = kSeconds / (peer / n);
  state.counters["cuewell_vs_mpg123"] = peer / cuewell;
  state.counters["cuewell_start_ms"] = 1000 * start / n;
  state.counters["cuewell_x_realtime_after_start"] = kSeconds / std::max((cuewell - start) / n, 1e-3);
}
BENCHMARK(BM_MpegPlayVsMpg123)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Setting FileName to a 60-minute file (the component empty before).
void LoadSixty(benchmark::State& state, const std::string& file) {
  if (!MpegFiles().ok) {
    state.SkipWithError("needs sox and lame");
    return;
  }
  TMMAudioFile a;
  for (auto _ : state) {
    state.PauseTiming();
    a.SetFileName("");
    state.ResumeTiming();
    a.SetFileName(file);
  }
  state.counters["length_ms"] = a.Length();
}
void BM_MpegLoad60MinCbr(benchmark::State& state) { LoadSixty(state, MpegFiles().cbr60); }
void BM_MpegLoad60MinVbrNoTag(benchmark::State& state) { LoadSixty(state, MpegFiles().vbr60); }
BENCHMARK(BM_MpegLoad60MinCbr)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MpegLoad60MinVbrNoTag)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// A seek to a second before the end of a freshly loaded and started file.
void SeekSixty(benchmark::State& state, const std::string& file) {
  if (!MpegFiles().ok) {
    state.SkipWithError("needs sox and lame");
    return;
  }
  TMMAudioFile a;
  for (auto _ : state) {
    state.PauseTiming();
    a.SetFileName("");
    a.SetFileName(file);
    a.OpenChain(4096);
    a.StartChain();
    state.ResumeTiming();
    a.SetPosition(a.Length() - 1000);
    state.PauseTiming();
    a.CloseChain();
    state.ResumeTiming();
  }
}
void BM_MpegSeekToEnd60MinCbr(benchmark::State& state) { SeekSixty(state, MpegFiles().cbr60); }
void BM_MpegSeekToEnd60MinVbrNoTag(benchmark::State& state) { SeekSixty(state, MpegFiles().vbr60); }
BENCHMARK(BM_MpegSeekToEnd60MinCbr)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MpegSeekToEnd60MinVbrNoTag)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// --position 60000 on the 3-minute VBR file: the frame its audio starts at,
// found in mpg123's decode, minus frame 2297 (60000 ms / 26.122 ms).
void BM_MpegPosition60000Vbr(benchmark::State& state) {
  const Files& f = MpegFiles();
  const std::string ref = f.dir + "/three-vbr.ref.raw";
  if (!f.ok || !Sh("mpg123 -q -O '" + ref + "' '" + f.vbr + "'")) {
    state.SkipWithError("needs sox, lame and mpg123");
    return;
  }
  std::ifstream in(ref, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<int16_t> decode(bytes.size() / 2);
  std::memcpy(decode.data(), bytes.data(), decode.size() * 2);
  long framesOff = 1000;
  for (auto _ : state) {
    TMMAudioFile a;
    a.SetFileName(f.vbr);
    a.SetPosition(60000);
    a.OpenChain(4096);
    a.StartChain();
    std::vector<int16_t> got(2 * 4096);
    bool more = false;
    a.ReadBuffer(got.data(), static_cast<int32_t>(got.size() * 2), more);
    // Past the ramp, look for this piece within three frames either side.
    for (long off = -3 * 1152; off <= 3 * 1152; ++off) {
      const long at = (2297L * 1152 + off) * 2;
      if (at < 0 || static_cast<size_t>(at) + got.size() > decode.size()) continue;
      if (std::equal(got.begin() + 400, got.end(), decode.begin() + at + 400)) {
        framesOff = off / 1152;
        state.counters["samples_off"] = static_cast<double>(off);
        break;
      }
    }
  }
  state.counters["frames_off"] = static_cast<double>(framesOff);
}
BENCHMARK(BM_MpegPosition60000Vbr)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

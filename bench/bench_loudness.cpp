// Loudness measurement (EBU R128 integrated loudness and true peak, the whole
// file decoded through a slot's audio file component) on the 3-minute file in
// several formats, on this one thread: multiples of real time per core
// (x_realtime). The goal is 200x or more.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/sources/MMLoudness.h"

#include "bench/BenchUtil.h"

namespace {

using namespace benchutil;

void Measure(benchmark::State& state, const std::string& file) {
  if (file.empty()) {
    state.SkipWithError("needs sox and ffmpeg");
    return;
  }
  TLoudness l;
  std::string error;
  for (auto _ : state) {
    if (!MeasureLoudness(file, l, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.counters["x_realtime"] = benchmark::Counter(kSeconds * static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}

void BM_LoudnessWave(benchmark::State& state) { Measure(state, ThreeMinuteFile()); }
void BM_LoudnessFlac(benchmark::State& state) { Measure(state, ThreeMinuteFileAs("three-minutes.flac", "-c:a flac")); }
void BM_LoudnessMp3(benchmark::State& state) {
  Measure(state, ThreeMinuteFileAs("three-minutes.mp3", "-c:a libmp3lame -b:a 192k"));
}
void BM_LoudnessAac(benchmark::State& state) {
  Measure(state, ThreeMinuteFileAs("three-minutes.m4a", "-c:a aac -b:a 192k"));
}
BENCHMARK(BM_LoudnessWave)->Iterations(5)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_LoudnessFlac)->Iterations(5)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_LoudnessMp3)->Iterations(5)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_LoudnessAac)->Iterations(5)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

// The output device: start latency and the engine's cost per returned
// buffer, on the null devices (no sound card needed).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>

#include "engine/output/MMWavOut.h"
#include "platform/MessageQueue.h"
#include "platform/WaveOut.h"

namespace cp = cuewell::platform;

namespace {

// A source that fills nothing but the length: what is measured is the
// engine, not the source.
class TrivialSource : public TMMDSPComponent {
 public:
  bool HasLinkProperty(const std::string& name) const override { return name == "Output"; }
  void BufferLoad(PWaveHdr hdr, bool& more) override {
    hdr->dwBytesRecorded = hdr->dwBufferLength;
    more = true;
  }
};

using Clock = std::chrono::steady_clock;

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// 16-bit stereo at 44100 Hz from source into wo, buffers of bufferSize bytes.
void Chain(TMMWaveOut& wo, TMMDSPComponent& source, TMMCBMode mode, int32_t bufferSize) {
  wo.SetCallBackMode(mode);
  wo.SetBufferSize(bufferSize);
  wo.SetNumBuffers(10);
  WAVEFORMATEX f{};
  MakePCMFormat(f, 16, 2, 44100);
  wo.SetInput(&source);
  source.SetWaveFormat(&f);
}

// From Start (device closed, as in the player's Play button) to the first
// buffer handed to the device; 10 buffers of 4096 bytes.
void BM_WaveOutStartLatency(benchmark::State& state) {
  cp::SetMainThread();
  cp::SetWaveOutBackend("null");
  TMMWaveOut wo;
  TrivialSource src;
  Chain(wo, src, state.range(0) ? cmThread : cmWindow, 4096);
  Clock::time_point first{};
  bool seen = false;
  wo.OnBufferFilled = [&](TMMDSPComponent*, PWaveHdr) {
    if (!seen) {
      seen = true;
      first = Clock::now();
    }
  };
  double startedSum = 0;
  for (auto _ : state) {
    seen = false;
    auto t0 = Clock::now();
    wo.Start();
    auto t1 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(first - t0).count());
    startedSum += std::chrono::duration<double>(t1 - t0).count();
    wo.Close();
    cp::ProcessMessages();
  }
  state.counters["start_done_us"] = benchmark::Counter(startedSum * 1e6 / static_cast<double>(state.iterations()));
  state.SetLabel(state.range(0) ? "cmThread" : "cmWindow");
  cp::SetWaveOutBackend("");
}
BENCHMARK(BM_WaveOutStartLatency)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// cmThread on the fast null device: buffers return as fast as the callback
// thread refills them. Reported per returned buffer (hand-on, refill,
// write, and the device layer's share).
void BM_WaveOutReturnedBuffer(benchmark::State& state) {
  cp::SetMainThread();
  cp::SetWaveOutBackend("null:fast");
  TMMWaveOut wo;
  TrivialSource src;
  Chain(wo, src, cmThread, static_cast<int32_t>(state.range(0)));
  std::mutex mutex;
  std::condition_variable cv;
  int64_t returned = 0;
  wo.OnBufferReady = [&](TMMDSPComponent*, PWaveHdr) {
    std::lock_guard<std::mutex> guard(mutex);
    if (++returned % 1000 == 0) cv.notify_one();
  };
  wo.Start();
  const int64_t perIteration = 1000;
  auto cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(mutex);
    int64_t target = (returned / perIteration + 1) * perIteration;
    cv.wait(lock, [&] { return returned >= target; });
  }
  auto cpu1 = ProcessCpuSeconds();
  wo.Close();
  // CPU of every thread (device, callback, this one) per returned buffer.
  state.counters["cpu_per_buffer_us"] =
      benchmark::Counter((cpu1 - cpu0) * 1e6 / static_cast<double>(state.iterations() * perIteration));
  state.SetItemsProcessed(state.iterations() * perIteration);
  state.counters["per_buffer"] = benchmark::Counter(static_cast<double>(state.iterations() * perIteration),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  cp::SetWaveOutBackend("");
}
BENCHMARK(BM_WaveOutReturnedBuffer)->Arg(4096)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// A chain of a given play length through a null device, start to OnStop;
// the whole length in 16-bit stereo at 44100 Hz, 10 buffers of 4096 bytes.
// Real-time: the wall time is the play length; fast: a fraction of it.
class LengthSource : public TMMDSPComponent {
 public:
  explicit LengthSource(int64_t bytes) : left(bytes) {}
  bool HasLinkProperty(const std::string& name) const override { return name == "Output"; }
  void BufferLoad(PWaveHdr hdr, bool& more) override {
    uint32_t n = static_cast<uint32_t>(std::min<int64_t>(hdr->dwBufferLength, left));
    hdr->dwBytesRecorded = n;
    left -= n;
    more = left > 0;
  }
  int64_t left;
};

void PlayChain(benchmark::State& state, const char* device, int64_t seconds) {
  cp::SetMainThread();
  cp::SetWaveOutBackend(device);
  for (auto _ : state) {
    TMMWaveOut wo;
    LengthSource src(seconds * 44100 * 4);
    Chain(wo, src, cmThread, 4096);
    bool stopped = false;
    wo.OnStop = [&](TMMWaveOut*) { stopped = true; };
    wo.Start();
    while (!stopped) cp::WaitAndProcessMessages(50);
    wo.Close();
  }
  state.counters["played_s"] = benchmark::Counter(static_cast<double>(seconds));
  cp::SetWaveOutBackend("");
}

void BM_TenMinuteChainFast(benchmark::State& state) { PlayChain(state, "null:fast", 600); }
BENCHMARK(BM_TenMinuteChainFast)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_TwoSecondsRealTime(benchmark::State& state) { PlayChain(state, "null", 2); }
BENCHMARK(BM_TwoSecondsRealTime)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

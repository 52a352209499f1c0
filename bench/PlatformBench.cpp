// Cost of the platform stand-ins on the paths that run per buffer or per
// tick: posting and handling messages, the clocks, and event hand-over.
#include <benchmark/benchmark.h>

#include <thread>

#include "platform/Event.h"
#include "platform/MessageQueue.h"
#include "platform/Timer.h"

namespace cp = cuewell::platform;

namespace {

class Sink : public cp::MessageTarget {
 public:
  void HandleMessage(uint32_t, uintptr_t wParam, intptr_t) override { sum += wParam; }
  uintptr_t sum = 0;
};

// A batch of posts followed by one pass on the main thread.
void BM_PostAndProcess(benchmark::State& state) {
  Sink sink;
  const int batch = static_cast<int>(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) cp::PostMessage(&sink, 1, i);
    cp::ProcessMessages();
  }
  benchmark::DoNotOptimize(sink.sum);
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_PostAndProcess)->Arg(1)->Arg(64)->Arg(1024);

// Removing one kind of message from a queue of 64 pending ones.
void BM_RemoveMessages(benchmark::State& state) {
  Sink sink;
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) cp::PostMessage(&sink, 1 + i % 2, i);
    benchmark::DoNotOptimize(cp::RemoveMessages(&sink, 2));
    cp::ProcessMessages();
  }
}
BENCHMARK(BM_RemoveMessages);

void BM_QueryPerformanceCounter(benchmark::State& state) {
  int64_t counter = 0;
  for (auto _ : state) {
    cp::QueryPerformanceCounter(&counter);
    benchmark::DoNotOptimize(counter);
  }
}
BENCHMARK(BM_QueryPerformanceCounter);

void BM_TimeGetTime(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cp::TimeGetTime());
}
BENCHMARK(BM_TimeGetTime);

// Round trip of two auto-reset events between two threads: the hand-over
// that a timer worker or the wave-out thread does per tick or buffer.
void BM_EventPingPong(benchmark::State& state) {
  cp::Event ping(false), pong(false);
  bool stop = false;
  std::thread partner([&] {
    for (;;) {
      ping.Wait(-1);
      if (stop) return;
      pong.Set();
    }
  });
  for (auto _ : state) {
    ping.Set();
    pong.Wait(-1);
  }
  stop = true;
  ping.Set();
  partner.join();
}
BENCHMARK(BM_EventPingPong)->UseRealTime();

}  // namespace

// The displays' main-thread cost while playing: one second of 16-bit stereo
// at 44100 Hz cut into pieces as the player's connectors hand them out (the
// master meter fed by both connectors, the playing slot's meter, the two
// lights), each display drawing on a surface in memory. The time per
// iteration is the cost of one second of playing; divided by one second it
// is the share of one core.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "display/MMLevel.h"
#include "display/MMLight.h"
#include "display/MMMemSurface.h"

namespace {

constexpr int kRate = 44100;

// One second of a 440 Hz tone whose loudness wanders, so meters and lights
// change as they would with music.
std::vector<int16_t> OneSecond() {
  std::vector<int16_t> pcm(kRate * 2);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> step(-0.02, 0.02);
  double amp = 0.5;
  for (int i = 0; i < kRate; ++i) {
    if (i % 441 == 0) amp = std::clamp(amp + step(rng) * 10, 0.01, 1.0);
    const int16_t l = static_cast<int16_t>(amp * 30000 * std::sin(2 * M_PI * 440 * i / kRate));
    const int16_t r = static_cast<int16_t>(amp * 20000 * std::sin(2 * M_PI * 3000 * i / kRate));
    pcm[static_cast<size_t>(i) * 2] = l;
    pcm[static_cast<size_t>(i) * 2 + 1] = r;
  }
  return pcm;
}

void MeterSettings(TMMLevel& l, int w, int h, int sens, int decay) {
  l.SetBounds(0, 0, w, h);
  l.SetSensitivy(sens);
  l.SetPeakDelay(30);
  l.SetPeakSpeed(1);
  l.SetDecayMode(dmStepUp);
  l.SetDecay(decay);
  l.SetBitLength(b16Bit);
  l.SetMode(mStereo);
}

void LightSettings(TMMLight& l, TMMChannel channel) {
  l.SetBounds(0, 0, 345, 90);
  l.SetMode(mStereo);
  l.SetBitLength(b16Bit);
  l.SetSampleRate(kRate);
  l.SetDecayMode(dmStepUp);
  l.SetDecay(7);
  l.SetPeakMode(pmRMS);
  l.SetKind(lkSphere);
  l.SetChannel(channel);
}

// A surface that only counts, so the displays' own work is measured apart
// from copying pixels to a picture.
class CountingSurface : public TMMDrawSurface {
 public:
  void Present(int32_t, int32_t, const TMMSurfaceImage&, const TMMRect&) override { ++presents; }
  void DrawText(int32_t, int32_t, std::string_view, const TMMFont&, TColor) override {}
  TMMTextSize TextExtent(std::string_view text, const TMMFont&) override {
    return TMMTextSize{static_cast<int32_t>(text.size()) * 5, 8};
  }
  int64_t presents = 0;
};

// Hands every display its pieces of one second, in the connectors' order.
void Feed(const std::vector<int16_t>& pcm, std::initializer_list<TMMDisplayClient*> displays) {
  const char* bytes = reinterpret_cast<const char*>(pcm.data());
  const size_t total = pcm.size() * 2;
  for (TMMDisplayClient* d : displays) {
    const size_t piece = static_cast<size_t>(d->BytesPerUpdate());
    for (size_t at = 0; at + piece <= total; at += piece) d->ProcessData(bytes + at);
  }
}

// Argument 0: a counting surface; 1: the memory surface, which copies every
// frame's pixels into its picture as a window would.
void BM_PlayerDisplaysOneSecond(benchmark::State& state) {
  const auto pcm = OneSecond();
  TMMLevel master, slot;
  MeterSettings(master, 417, 16, -52, 10);
  master.SetPoints(1, 99);
  master.SetChannel(chRight);
  MeterSettings(slot, 145, 15, -70, 5);
  slot.SetPoints(0, 100);
  slot.SetPoints(1, 100);
  slot.SetChannel(chLeft);
  TMMLight right, left;
  LightSettings(right, chRight);
  LightSettings(left, chLeft);
  TMMMemorySurface sMaster(417, 16), sSlot(145, 15), sRight(345, 90), sLeft(345, 90);
  CountingSurface counting;
  const bool pictures = state.range(0) == 1;
  master.SetSurface(pictures ? static_cast<TMMDrawSurface*>(&sMaster) : &counting);
  slot.SetSurface(pictures ? static_cast<TMMDrawSurface*>(&sSlot) : &counting);
  right.SetSurface(pictures ? static_cast<TMMDrawSurface*>(&sRight) : &counting);
  left.SetSurface(pictures ? static_cast<TMMDrawSurface*>(&sLeft) : &counting);
  const int64_t before = counting.presents + sMaster.PresentCount() + sSlot.PresentCount() +
                         sRight.PresentCount() + sLeft.PresentCount();
  for (auto _ : state) {
    // Connector 1: master, slot, two lights; connector 2: master again.
    Feed(pcm, {&master, &slot, &right, &left, &master});
  }
  const int64_t after = counting.presents + sMaster.PresentCount() + sSlot.PresentCount() +
                        sRight.PresentCount() + sLeft.PresentCount();
  state.counters["frames"] = benchmark::Counter(static_cast<double>(after - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PlayerDisplaysOneSecond)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_LevelPiece(benchmark::State& state) {
  const auto pcm = OneSecond();
  TMMLevel level;
  MeterSettings(level, 417, 16, -52, 10);
  TMMMemorySurface surface(417, 16);
  level.SetSurface(&surface);
  size_t at = 0;
  for (auto _ : state) {
    level.ProcessData(&pcm[at]);
    at = (at + 100) % (pcm.size() - 100);
  }
}
BENCHMARK(BM_LevelPiece);

void BM_LightPiece(benchmark::State& state) {
  const auto pcm = OneSecond();
  TMMLight light;
  LightSettings(light, chRight);
  TMMMemorySurface surface(345, 90);
  light.SetSurface(&surface);
  size_t at = 0;
  for (auto _ : state) {
    light.ProcessData(&pcm[at]);
    at = (at + 256) % (pcm.size() - 256);
  }
}
BENCHMARK(BM_LightPiece);

}  // namespace

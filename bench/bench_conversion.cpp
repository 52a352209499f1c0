// Speed of the sample routines and decoders as a multiple of real time: the
// counter x_realtime is seconds of audio handled per second of wall time.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/core/MMWaveFormat.h"
#include "engine/processing/MMPCMSup.h"
#include "engine/sources/MMACM.h"
#include "engine/sources/MMACMSup.h"
#include "engine/sources/MMADPCM.h"

namespace {

constexpr uint32_t kCdBytesPerSecond = 44100 * 4;
// Buffers of the size the chain moves (about 46 ms of CD audio).
constexpr uint32_t kBufferBytes = 8192;

void SetRealTime(benchmark::State& state, double audioSecondsPerIteration) {
  state.counters["x_realtime"] =
      benchmark::Counter(double(state.iterations()) * audioSecondsPerIteration, benchmark::Counter::kIsRate);
}

std::vector<int16_t> Noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<int16_t> v(n);
  for (auto& s : v) s = int16_t(rng());
  return v;
}

// One second of 44.1 kHz stereo, mixed from four inputs in chain-sized buffers.
void BM_PcmMixStereo16_FourInputs(benchmark::State& state) {
  std::vector<std::vector<int16_t>> in;
  for (uint32_t k = 0; k < 4; ++k) in.push_back(Noise(kCdBytesPerSecond / 2, k));
  TMMMixList* list = CreateMixList(4);
  list->LeftGain = 12000;
  list->RightGain = 20000;
  std::vector<int32_t> accu(kBufferBytes / 2);
  std::vector<int16_t> out(kBufferBytes / 2);
  for (auto _ : state) {
    for (uint32_t pos = 0; pos + kBufferBytes <= kCdBytesPerSecond; pos += kBufferBytes) {
      for (int k = 0; k < 4; ++k) list->Buffers[k] = in[k].data() + pos / 2;
      benchmark::DoNotOptimize(PcmMixStereo16(kBufferBytes, 4, list, accu.data(), out.data()));
    }
    benchmark::ClobberMemory();
  }
  SetRealTime(state, double(kCdBytesPerSecond - kCdBytesPerSecond % kBufferBytes) / kCdBytesPerSecond);
  FreeMixList(list);
}
BENCHMARK(BM_PcmMixStereo16_FourInputs);

void BM_PcmApplyGain_CdStereo(benchmark::State& state) {
  auto data = Noise(kCdBytesPerSecond / 2, 9);
  WAVEFORMATEX f{};
  MakePCMFormat(f, 16, 2, 44100);
  for (auto _ : state) {
    benchmark::DoNotOptimize(PcmApplyGain(&f, data.data(), kCdBytesPerSecond, 16000, 16800));
    benchmark::ClobberMemory();
  }
  SetRealTime(state, 1.0);
}
BENCHMARK(BM_PcmApplyGain_CdStereo);

// One second of 44.1 kHz stereo Microsoft ADPCM (2048-byte blocks).
void BM_MSADPCMDecode_CdStereo(benchmark::State& state) {
  constexpr uint16_t ch = 2, ba = 2048;
  constexpr uint16_t spb = 2 + (ba - 7 * ch) * 2 / ch;
  const uint32_t blocks = (44100 + spb - 1) / spb;
  std::mt19937 rng(4);
  std::vector<uint8_t> src(size_t(blocks) * ba);
  for (auto& b : src) b = uint8_t(rng());
  for (uint32_t k = 0; k < blocks; ++k) {
    uint8_t* b = src.data() + size_t(k) * ba;
    b[0] = uint8_t(k % 7), b[1] = uint8_t((k + 3) % 7);
    for (int c = 0; c < ch; ++c) b[ch + 2 * c] = 64, b[ch + 2 * c + 1] = 0;  // delta 64
  }
  std::vector<uint8_t> out(size_t(blocks) * spb * ch * 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(MSADPCMDecode(src.data(), uint32_t(src.size()), out.data(), uint32_t(out.size()), ch,
                                           ba, spb, 16));
    benchmark::ClobberMemory();
  }
  SetRealTime(state, double(blocks) * spb / 44100.0);
}
BENCHMARK(BM_MSADPCMDecode_CdStereo);

// µ-law 8 kHz mono to 16-bit stereo 44.1 kHz: the decoding stage and the
// resampling stage, one second of source per iteration.
void BM_MulawToCdStereo_TwoStageStream(benchmark::State& state) {
  AcmInitialize();
  WAVEFORMATEX src{};
  src.wFormatTag = 7;
  src.nChannels = 1;
  src.nSamplesPerSec = 8000;
  src.nAvgBytesPerSec = 8000;
  src.nBlockAlign = 1;
  src.wBitsPerSample = 8;
  WAVEFORMATEX dst{};
  MakePCMFormat(dst, 16, 2, 44100);
  PMMConversionStream s = OpenConversionStream(&src, &dst, nullptr, true, 8192);
  if (s == nullptr || s->Stages.size() != 2) {
    state.SkipWithError("no two-stage route");
    CloseConversionStream(s);
    return;
  }
  std::mt19937 rng(2);
  std::vector<uint8_t> mulaw(8000);
  for (auto& b : mulaw) b = uint8_t(rng());
  for (auto _ : state) {
    std::memcpy(s->SourceBuffer, mulaw.data(), mulaw.size());
    benchmark::DoNotOptimize(ConvertChunk(s, int32_t(mulaw.size())));
  }
  SetRealTime(state, 1.0);
  CloseConversionStream(s);
}
BENCHMARK(BM_MulawToCdStereo_TwoStageStream);

}  // namespace

// The compressor / limiter / enhancer and its host:
//   BM_DspEnh/<material>   dsp_enh's cost per second of 44.1 kHz stereo, as a
//                          multiple of real time on this thread (x_realtime),
//                          with everything it does: the exciter's band
//                          filters, the K-weighted leveler and the 4x
//                          oversampled true-peak limiter; "silence" and
//                          "decay" (silence right after loud sound) show that
//                          denormals cost nothing.
//   BM_HostPull/<mode>     one 4096-byte pull through TMMDSPPlugin: bypassed
//                          (Enabled off) and with a pass-through module
//                          (dsp_test_v2.so, built with the tests); the
//                          difference is the host's own overhead per buffer.
//   BM_CuewellPlayDspVsPeers  `cuewell-play --dsp` against `cuewell-play`
//                          (null:fast) and against ffmpeg's
//                          `acompressor,alimiter` on the same 3-minute file,
//                          taken in turns in one run; medians of the runs.
//                          dsp_vs_ffmpeg is the time of --dsp over ffmpeg's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/BenchUtil.h"
#include "engine/processing/MMEnhancerSettings.h"
#include "engine/processing/MMPlugIn.h"
#include "platform/DynLib.h"
#include "plugins/abi/WinampDSP.h"

namespace cp = cuewell::platform;
using namespace benchutil;

namespace {

// Settings go to a registry of this run, never to the user's.
void UseRunRegistry() {
  static const bool done = [] {
    setenv("CUEWELL_REGISTRY", (RunFolder() / "registry.sqlite").c_str(), 1);
    WritePlayerEnhancerSettings();
    return true;
  }();
  (void)done;
}

// One second of 44.1 kHz stereo: loud music-like noise with a beat, or
// silence.
std::vector<int16_t> Material(bool loud) {
  std::vector<int16_t> s(44100 * 2, 0);
  if (!loud) return s;
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, 6000.0);
  double low = 0;
  for (int i = 0; i < 44100; ++i) {
    low += (noise(rng) - low) * 0.02;
    const double beat = (i % 11025) < 2000 ? 3.0 : 1.0;
    const double v = std::clamp(noise(rng) * 0.5 + low * 4.0 * beat, -32768.0, 32767.0);
    s[2 * i] = static_cast<int16_t>(v);
    s[2 * i + 1] = static_cast<int16_t>(v * 0.8);
  }
  return s;
}

struct DspEnhModule {
  DspEnhModule() {
    UseRunRegistry();
    lib = cp::LoadLibrary("dsp_enh.dll");
    if (!lib) return;
    if (auto entry = cp::GetProc<winampDSPGetHeaderType>(lib, WINAMP_DSP_ENTRY_V2)) {
      module = static_cast<winampDSPModule*>(entry()->getModule(0));
      if (module && module->Init(module) != 0) module = nullptr;
    }
  }
  ~DspEnhModule() {
    if (module) module->Quit(module);
    if (lib) cp::FreeLibrary(lib);
  }
  cp::LibHandle lib = nullptr;
  winampDSPModule* module = nullptr;
};

// Stereo frames of the next chunk: 1024, or what is left of samples.
int32_t Frames(size_t samplesLeft) { return static_cast<int32_t>(std::min<size_t>(1024, samplesLeft / 2)); }

// range(0): 0 music-like, 1 silence, 2 silence right after a second of loud
// sound (each iteration).
void BM_DspEnh(benchmark::State& state) {
  DspEnhModule m;
  if (!m.module) {
    state.SkipWithError("dsp_enh.so not found beside the program");
    return;
  }
  const int mode = static_cast<int>(state.range(0));
  const std::vector<int16_t> loud = Material(true), input = Material(mode == 0);
  std::vector<int16_t> work(input.size());
  for (auto _ : state) {
    if (mode == 2) {
      state.PauseTiming();
      work = loud;
      for (size_t at = 0; at < work.size(); at += 2048)
        m.module->ModifySamples(m.module, &work[at], Frames(work.size() - at), 16, 2, 44100);
      state.ResumeTiming();
    }
    for (size_t at = 0; at < input.size(); at += 2048) {
      const int32_t frames = Frames(input.size() - at);
      std::memcpy(&work[at], &input[at], static_cast<size_t>(frames) * 2 * sizeof(int16_t));
      m.module->ModifySamples(m.module, &work[at], frames, 16, 2, 44100);
    }
    benchmark::DoNotOptimize(work.data());
  }
  // One second of audio per iteration: the rate is seconds of audio per
  // second of time.
  state.counters["x_realtime"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DspEnh)->ArgName("music0_silence1_decay2")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// A source that fills every buffer at once with a constant pattern.
class FastSource : public TMMDSPComponent {
 public:
  bool HasLinkProperty(const std::string& name) const override { return name == "Output"; }
  void BufferLoad(PWaveHdr hdr, bool& more) override {
    hdr->dwBytesRecorded = hdr->dwBufferLength;
    more = true;
  }
};

// range(0): 0 bypassed (Enabled off), 1 pass-through module.
void BM_HostPull(benchmark::State& state) {
  WAVEFORMATEX format{};
  MakePCMFormat(format, 16, 2, 44100);
  FastSource source;
  TMMDSPPlugin host;
  host.SetInput(&source);
  source.SetWaveFormat(&format);
  host.SetBufferSize(4096);
  if (!host.LoadPlugIn("dsp_test_v2.dll")) {
    state.SkipWithError("dsp_test_v2.so (built with the tests) not found beside the program");
    return;
  }
  host.OpenPlugIn();
  host.SelectModule(0);
  host.InitModule();
  host.SetEnabled(state.range(0) == 1);
  host.ChainOpen();
  std::vector<uint64_t> mem((sizeof(TMMWaveHdr) + 4096) / 8 + 1);
  auto* hdr = reinterpret_cast<TMMWaveHdr*>(mem.data());
  hdr->wh.lpData = reinterpret_cast<char*>(hdr + 1);
  for (auto _ : state) {
    hdr->wh.dwBufferLength = 4096;
    bool more = false;
    host.BufferLoad(&hdr->wh, more);
    benchmark::DoNotOptimize(hdr->wh.dwBytesRecorded);
  }
  host.ChainClose();
}
BENCHMARK(BM_HostPull)->ArgName("bypass0_passthrough1")->Arg(0)->Arg(1);

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_CuewellPlayDspVsPeers(benchmark::State& state) {
  const std::string& file = ThreeMinuteFile();
  const std::string player = ProgramFolder() + "/cuewell-play";
  if (file.empty() || !std::filesystem::exists(player)) {
    state.SkipWithError("needs sox and a built cuewell-play");
    return;
  }
  const std::string env = "CUEWELL_WAVEOUT=null:fast CUEWELL_REGISTRY='" + (RunFolder() / "play.sqlite").string() + "' ";
  const std::array<std::string, 3> commands = {
      env + "'" + player + "' '" + file + "' >/dev/null 2>&1",
      env + "'" + player + "' --dsp '" + file + "' >/dev/null 2>&1",
      "ffmpeg -nostdin -v error -y -i '" + file + "' -af acompressor,alimiter -f wav /dev/null >/dev/null 2>&1"};
  std::array<std::vector<double>, 3> seconds;
  bool ok = true;
  for (auto _ : state)
    for (size_t k = 0; k < commands.size(); ++k) seconds[k].push_back(TimeCommand(commands[k], ok));
  if (!ok) {
    state.SkipWithError("a command failed (is ffmpeg installed?)");
    return;
  }
  const double plain = Median(seconds[0]), dsp = Median(seconds[1]), ffmpeg = Median(seconds[2]);
  state.counters["plain_x_realtime"] = kSeconds / plain;
  state.counters["dsp_x_realtime"] = kSeconds / dsp;
  state.counters["ffmpeg_x_realtime"] = kSeconds / ffmpeg;
  state.counters["dsp_vs_ffmpeg"] = dsp / ffmpeg;
}
BENCHMARK(BM_CuewellPlayDspVsPeers)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

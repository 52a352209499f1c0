// The whole cuewell-play chain (the player core's: sixteen slots, four
// sub-mixers, master mixer, volume stage, plug-in host, wave-out device on
// null:fast) against `sox FILE -n` on the same 3-minute 16-bit stereo 44100 Hz
// WAVE file, in one run. Both are reported as multiples of real time
// (x_realtime), with their ratio.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/output/MMWavOut.h"
#include "engine/processing/MMVolume.h"
#include "engine/processing/MMWMixer.h"
#include "engine/sources/MMAudio.h"
#include "platform/MessageQueue.h"
#include "platform/WaveOut.h"
#include "player/Player.h"

#include "bench/BenchUtil.h"

namespace {

using namespace benchutil;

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

// The player core's chain without the device and its threads: slot 1's file,
// the mixers (three sub-mixers idle) and the volume stage pulled in
// 4096-byte buffers on this thread.
void BM_ChainPullOnly(benchmark::State& state) {
  const std::string& file = ThreeMinuteFile();
  if (file.empty()) {
    state.SkipWithError("needs sox");
    return;
  }
  cuewell::player::TPlayer core(nullptr, cuewell::player::TPlayerSetup{.RegistryKey = ""});
  core.AudioFile(1)->SetFileName(file);
  core.AudioFile(1)->SetEnabled(true);
  TMMWaveMixer& sub = *core.Mixer(1);
  TMMWaveMixer& master = *core.Mixer(5);
  TMMVolume& volume = *core.Volume();
  volume.SetVolume(12000);
  std::vector<uint64_t> mem((sizeof(TMMWaveHdr) + 4096) / 8 + 1);
  auto* hdr = reinterpret_cast<TMMWaveHdr*>(mem.data());
  hdr->wh.lpData = reinterpret_cast<char*>(hdr + 1);
  double seconds = 0;
  for (auto _ : state) {
    for (TMMDSPComponent* c : {static_cast<TMMDSPComponent*>(&master), static_cast<TMMDSPComponent*>(&volume)}) {
      c->SetBufferSize(4096);
      c->ChainOpen();
      c->ChainStart();
    }
    const auto t0 = std::chrono::steady_clock::now();
    while (!sub.PortFinished(0)) {
      hdr->wh.dwBufferLength = 4096;
      hdr->wh.dwBytesRecorded = 0;
      bool more = false;
      volume.BufferLoad(&hdr->wh, more);
      benchmark::DoNotOptimize(hdr->wh.lpData[0]);
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (TMMDSPComponent* c : {static_cast<TMMDSPComponent*>(&master), static_cast<TMMDSPComponent*>(&volume)}) {
      c->ChainStop();
      c->ChainClose();
    }
  }
  state.counters["chain_x_realtime"] = kSeconds / (seconds / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ChainPullOnly)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The trigger latency of the player core on the real-time null device: from
// the decision to play (the output already closed, as by the last Stop) to
// the first bytes at the backend (the device's position leaves 0): every
// slot emptied, slot 1 loaded, the output started. The first play of the
// process is reported on its own (first_play_us): it also binds what a play
// needs the first time (for a FLAC cart: the decoder module and libavformat /
// libavcodec).
void TriggerLatency(benchmark::State& state, const std::string& file) {
  if (file.empty()) {
    state.SkipWithError("needs sox (and ffmpeg)");
    return;
  }
  cuewell::platform::SetMainThread();
  cuewell::platform::SetWaveOutBackend("null");
  cuewell::player::TPlayer core(nullptr, cuewell::player::TPlayerSetup{.RegistryKey = ""});
  TMMWaveOut& out = *core.WaveOut();
  out.SetTimeFormat(tfSample);
  bool firstPlayDone = false;
  double first = -1;
  for (auto _ : state) {
    // The close waits for a running pull; it is not the trigger's.
    core.CloseOutput();
    const auto t0 = std::chrono::steady_clock::now();
    core.PlayFile(1, file);
    while (out.GetPosition() == 0) {
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    if (!firstPlayDone) {
      firstPlayDone = true;
      first = s;
    }
  }
  core.CloseOutput();
  cuewell::platform::ProcessMessages();
  cuewell::platform::SetWaveOutBackend("");
  if (first >= 0) state.counters["first_play_us"] = first * 1e6;
}

void BM_TriggerLatency(benchmark::State& state) { TriggerLatency(state, ThreeMinuteFile()); }
BENCHMARK(BM_TriggerLatency)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same for a FLAC cart (FFmpeg file class, PCM converter).
void BM_TriggerLatencyFlac(benchmark::State& state) {
  TriggerLatency(state, ThreeMinuteFileAs("three-minutes.flac", "-c:a flac"));
}
BENCHMARK(BM_TriggerLatencyFlac)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

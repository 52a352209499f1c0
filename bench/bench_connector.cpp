// The displays' cost on the main thread while playing: the player's wiring
// (output device -> two connectors; the master meter fed by both, the playing
// slot's meter on the first, two light displays on the first) on the null
// device, which plays in real time. Reported as the main thread's CPU time
// per second of playing: "Time" is milliseconds of main-thread CPU for one
// second of sound, main_cpu_pct the same as a percentage of one core.
// Argument 1 wires the player's displays, 0 none (the pump alone). The
// reference BM_MainThreadSleepPace is what waking every millisecond alone
// costs; the pump ticks every 2 ms on the main loop's timer and hands out
// every piece due by then. BM_PieceLateness measures how late pieces come.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <vector>

#include "display/MMConect.h"
#include "display/MMLevel.h"
#include "display/MMLight.h"
#include "display/MMSurface.h"
#include "engine/output/MMWavOut.h"
#include "platform/MessageQueue.h"
#include "platform/WaveOut.h"
#include "tests/support/PlayerDisplaySettings.h"

namespace cp = cuewell::platform;

namespace {

// A 440 Hz tone at -6 dB on the left and 3 kHz on the right, endlessly.
class ToneSource : public TMMDSPComponent {
 public:
  ToneSource() : m_period(44100) {
    for (int i = 0; i < 44100; ++i) {
      m_period[i] = {static_cast<int16_t>(16384 * std::sin(2 * M_PI * 440 * i / 44100.0)),
                             static_cast<int16_t>(16384 * std::sin(2 * M_PI * 3000 * i / 44100.0))};
    }
  }
  bool HasLinkProperty(const std::string& name) const override { return name == "Output"; }
  void BufferLoad(PWaveHdr hdr, bool& more) override {
    auto* out = reinterpret_cast<Frame*>(hdr->lpData);
    const uint32_t frames = hdr->dwBufferLength / sizeof(Frame);
    for (uint32_t i = 0; i < frames; ++i) {
      out[i] = m_period[m_pos];
      if (++m_pos == m_period.size()) m_pos = 0;
    }
    hdr->dwBytesRecorded = frames * sizeof(Frame);
    more = true;
  }

 private:
  struct Frame {
    int16_t left, right;
  };
  std::vector<Frame> m_period;
  size_t m_pos = 0;
};

// Stands in for the window's surface: keeps a copy of every presented part
// and of the colour table, as an indexed image of the window does; the
// window system's own repaint (coalesced to the screen's refresh) is not
// counted.
class CopySurface : public TMMDrawSurface {
 public:
  CopySurface(int32_t width, int32_t height)
      : m_width(width), m_pixels(static_cast<size_t>(width) * static_cast<size_t>(height)) {}
  void Present(int32_t x, int32_t y, const TMMSurfaceImage& image, const TMMRect& source) override {
    if (image.BitsPerPixel != 8) return;
    for (int32_t row = source.Top; row < source.Bottom; ++row) {
      const int32_t dy = y + row - source.Top;
      std::memcpy(&m_pixels[static_cast<size_t>(dy) * static_cast<size_t>(m_width) + static_cast<size_t>(x)],
                  image.Bits + static_cast<size_t>(row) * static_cast<size_t>(image.Stride) + source.Left,
                  static_cast<size_t>(source.Width()));
    }
    if (image.ColorTable) std::memcpy(m_colors, image.ColorTable, sizeof(m_colors));
  }
  void DrawText(int32_t, int32_t, std::string_view, const TMMFont&, TColor) override {}
  TMMTextSize TextExtent(std::string_view text, const TMMFont&) override {
    return {static_cast<int32_t>(text.size()) * 5, 8};
  }

 private:
  int32_t m_width;
  std::vector<uint8_t> m_pixels;
  TMMRGBQuad m_colors[256];
};

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs the main thread's message loop for `seconds` of wall time.
void RunLoopFor(double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) cp::WaitAndProcessMessages(5);
}

void BM_PlayerDisplaysMainThread(benchmark::State& state) {
  cp::SetMainThread();
  cp::SetWaveOutBackend("null");
  TMMWaveOut wo;
  ToneSource source;
  TMMConnector c1, c2;
  wo.SetCallBackMode(cmThread);
  wo.SetPriority(tpHighest);
  wo.SetBufferSize(4096);
  wo.SetNumBuffers(10);
  wo.SetInput(&source);
  wo.SetOutput(&c1);
  c1.SetOutput(&c2);
  WAVEFORMATEX f{};
  MakePCMFormat(f, 16, 2, 44100);
  source.SetWaveFormat(&f);

  // Each display paints into a memory surface of its size, standing in for
  // the window's.
  TMMLevel master, slot;
  TMMLight light1, light2;
  playerdisplays::MasterMeterSettings(master);
  playerdisplays::SlotMeterSettings(slot);
  playerdisplays::LightSettings(light1, chRight);
  playerdisplays::LightSettings(light2, chLeft);
  CopySurface masterSurface(417, 16), slotSurface(145, 15), light1Surface(345, 90), light2Surface(345, 90);
  master.SetSurface(&masterSurface);
  slot.SetSurface(&slotSurface);
  light1.SetSurface(&light1Surface);
  light2.SetSurface(&light2Surface);
  if (state.range(0)) {
    c1.SetLevel1(&master);
    c1.SetLevel2(&slot);
    c1.SetLight1(&light1);
    c1.SetLight2(&light2);
    c2.SetLevel1(&master);
  }
  int64_t cycles = 0;
  c1.OnTrigger = [&](TMMConnector*) { ++cycles; };

  wo.Start();
  RunLoopFor(0.2);
  double cpuTotal = 0, wallTotal = 0;
  int64_t cyclesTotal = 0;
  for (auto _ : state) {
    const int64_t cycles0 = cycles;
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = ThreadCpuSeconds();
    RunLoopFor(1.0);
    const double cpu = ThreadCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    state.SetIterationTime(cpu / wall);  // main-thread CPU seconds per second played
    cpuTotal += cpu;
    wallTotal += wall;
    cyclesTotal += cycles - cycles0;
  }
  wo.Close();
  state.counters["main_cpu_pct"] = 100.0 * cpuTotal / wallTotal;
  state.counters["cycles_per_s"] = static_cast<double>(cyclesTotal) / wallTotal;
}
BENCHMARK(BM_PlayerDisplaysMainThread)->Arg(0)->Arg(1)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// How late pieces reach a display in real time: the player's device (null,
// 10 buffers of 4096 bytes, 16-bit stereo 44.1 kHz) behind one connector with
// a level meter (200-byte pieces) and a light (512-byte pieces). Lateness is
// the time a level piece arrives after its play time (its buffer's start
// stamp plus its offset); the pump ticks every 2 ms, so a quiet machine gives
// about 1 ms on average. Figures in microseconds over one second of playing.
class LatenessProbe : public TMMDisplayClient {
 public:
  LatenessProbe(TMMConnector& source, int32_t bytes) : m_source(source), m_bytes(bytes) { late.reserve(1 << 14); }
  int32_t BytesPerUpdate() override { return m_bytes; }
  void SetWaveFormat(const WAVEFORMATEX*) override {}
  void ProcessData(const void* data) override {
    const auto offset = static_cast<const uint8_t*>(data) - m_source.DisplayData();
    const int64_t playAt = m_source.ArrivalStamp() + offset * 1000000 / m_source.DisplayFormat()->nAvgBytesPerSec;
    late.push_back(m_source.TimeSource().NowMicroseconds() - playAt);
  }
  void ResetDisplay() override {}
  std::vector<int64_t> late;

 private:
  TMMConnector& m_source;
  int32_t m_bytes;
};

void BM_PieceLateness(benchmark::State& state) {
  cp::SetMainThread();
  cp::SetWaveOutBackend("null");
  std::vector<int64_t> all;
  for (auto _ : state) {
    TMMWaveOut wo;
    ToneSource source;
    TMMConnector c;
    wo.SetCallBackMode(cmThread);
    wo.SetPriority(tpHighest);
    wo.SetBufferSize(4096);
    wo.SetNumBuffers(10);
    wo.SetInput(&source);
    wo.SetOutput(&c);
    WAVEFORMATEX f{};
    MakePCMFormat(f, 16, 2, 44100);
    source.SetWaveFormat(&f);
    LatenessProbe level(c, 200), light(c, 512);
    c.SetLevel(0, &level);
    c.SetLight(0, &light);
    wo.Start();
    RunLoopFor(1.0);
    wo.Close();
    all.insert(all.end(), level.late.begin(), level.late.end());
    state.SetIterationTime(1.0);
  }
  std::sort(all.begin(), all.end());
  auto at = [&](double p) {
    return all.empty() ? 0.0
                       : static_cast<double>(
                             all[std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())))]);
  };
  state.counters["late_p50_us"] = at(0.5);
  state.counters["late_p95_us"] = at(0.95);
  state.counters["late_p99_us"] = at(0.99);
  state.counters["late_max_us"] = at(1.0);
  state.counters["late_min_us"] = at(0.0);
  const auto within = std::count_if(all.begin(), all.end(), [](int64_t us) { return us >= -3000 && us <= 3000; });
  state.counters["within_3ms_pct"] =
      all.empty() ? 0.0 : 100.0 * static_cast<double>(within) / static_cast<double>(all.size());
}
BENCHMARK(BM_PieceLateness)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The floor: one second of waking every millisecond and doing nothing else.
void BM_MainThreadSleepPace(benchmark::State& state) {
  for (auto _ : state) {
    const auto wall0 = std::chrono::steady_clock::now();
    const double cpu0 = ThreadCpuSeconds();
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int i = 0; i < 1000; ++i) {
      next.tv_nsec += 1000000;
      if (next.tv_nsec >= 1000000000) {
        next.tv_nsec -= 1000000000;
        ++next.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    state.SetIterationTime((ThreadCpuSeconds() - cpu0) / wall);
  }
}
BENCHMARK(BM_MainThreadSleepPace)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

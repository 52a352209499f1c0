// dsp_enh.so through its module record, with the settings the player
// writes, measured on synthetic material (Measure.h): true peaks of hot and
// clipped inputs, spurs of high tones, loud entries, recovery after bursts,
// pumping, cart starts, loudness across carts, noise in pauses, silence, the
// tail, the settings, and exact bypass.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/MMUtils.h"
#include "engine/processing/MMEnhancerSettings.h"
#include "engine/processing/MMPlugIn.h"
#include "platform/Clock.h"
#include "platform/DynLib.h"
#include "plugins/abi/WinampDSP.h"
#include "plugins/dsp_enh/Enhancer.h"
#include "plugins/dsp_enh/Measure.h"
#include "support/TempDir.h"

namespace cp = cuewell::platform;
using namespace measure;

namespace {

constexpr int32_t kCeiling = 31656;  // -0.3 dBFS
constexpr double kTargetLufs = -20.0;

// The module of dsp_enh.so, initialised. The settings are in place before.
class Module {
 public:
  Module() {
    lib = cp::LoadLibrary("dsp_enh.dll");
    EXPECT_NE(lib, nullptr) << cp::LastLibraryError();
    if (!lib) return;
    auto entry = cp::GetProc<winampDSPGetHeaderType>(lib, WINAMP_DSP_ENTRY_V2);
    EXPECT_NE(entry, nullptr);
    header = entry();
    module = static_cast<winampDSPModule*>(header->getModule(0));
    EXPECT_EQ(module->Init(module), 0);
  }
  ~Module() {
    if (module) module->Quit(module);
    if (lib) cp::FreeLibrary(lib);
  }
  // Runs interleaved samples through in chunks of 1024 frames.
  Samples Run(Samples s, int channels = 2, int rate = kRate) {
    const int32_t frames = static_cast<int32_t>(s.size()) / channels;
    for (int32_t at = 0; at < frames; at += 1024) {
      const int32_t n = std::min<int32_t>(1024, frames - at);
      EXPECT_EQ(module->ModifySamples(module, s.data() + static_cast<size_t>(at) * channels, n, 16, channels, rate), n);
    }
    return s;
  }
  Samples Run(const Wave& w) { return Run(Quantise(w)); }
  cp::LibHandle lib = nullptr;
  winampDSPHeader* header = nullptr;
  winampDSPModule* module = nullptr;
};

Samples RunEnhancer(dsp_enh::Enhancer& e, Samples s) {
  const int32_t frames = static_cast<int32_t>(s.size()) / 2;
  for (int32_t at = 0; at < frames; at += 1024) {
    const int32_t n = std::min<int32_t>(1024, frames - at);
    EXPECT_EQ(e.Process(s.data() + static_cast<size_t>(at) * 2, n, 2, kRate), n);
  }
  return s;
}

// The plug-in's delay (a few milliseconds); windows that compare what came
// out with what went in are shifted by it.
constexpr size_t kDelay = 219;

// The gain over frames [from, to) of the input: output over input level.
double GainDb(const Samples& in, const Samples& out, size_t from, size_t to) {
  return RmsDb(out, from + kDelay, to + kDelay) - RmsDb(in, from, to);
}

// Runs interleaved stereo through the enhancer in chunks of 1024 frames, as
// Module::Run does through the module.
Samples RunEnhancer(dsp_enh::Enhancer&& e, Samples s) { return RunEnhancer(e, std::move(s)); }

void SetSetting(const char* name, int32_t value) {
  WriteRegValue(HKEY_LOCAL_MACHINE, kEnhancerSettingsKey, name, TMMVariant(value));
}

class DspEnh : public ::testing::Test {
 protected:
  void SetUp() override {
    WritePlayerEnhancerSettings();
    // A slow machine may pause between two calls; the signal tests must not
    // see the plug-in start afresh then.
    SetSetting("Idle Reset", 0);
  }
  testsupport::ScopedRegistry registry;
};

TEST_F(DspEnh, OneModuleThatKeepsTheFrameCount) {
  Module m;
  ASSERT_NE(m.module, nullptr);
  EXPECT_GE(m.header->version, kWinampDSPMinVersion);
  EXPECT_STREQ(m.module->description, "Compressor / Limiter / Enhancer");
  EXPECT_EQ(m.header->getModule(1), nullptr);
  // Formats it does not process pass unchanged, with their frame count.
  std::vector<int16_t> s(4096, 1234);
  EXPECT_EQ(m.module->ModifySamples(m.module, s.data(), 1024, 8, 2, 44100), 1024);
  EXPECT_EQ(m.module->ModifySamples(m.module, s.data(), 1024, 16, 4, 44100), 1024);
  EXPECT_EQ(s, std::vector<int16_t>(4096, 1234));
  EXPECT_EQ(m.module->ModifySamples(m.module, s.data(), 0, 16, 2, 44100), 0);
}

// A source that hands out a hot clipped tone, buffer after buffer.
class ToneSource : public TMMDSPComponent {
 public:
  bool HasLinkProperty(const std::string& name) const override { return name == "Output"; }
  void BufferLoad(PWaveHdr hdr, bool& more) override {
    auto* s = reinterpret_cast<int16_t*>(hdr->lpData);
    for (size_t i = 0; i < hdr->dwBufferLength / 2; ++i, ++m_n)
      s[i] = static_cast<int16_t>(std::clamp(40000.0 * std::sin(static_cast<double>(m_n) * 0.05), -32768.0, 32767.0));
    hdr->dwBytesRecorded = hdr->dwBufferLength;
    more = true;
  }

 private:
  int64_t m_n = 0;
};

TEST_F(DspEnh, BypassedInTheHostTheSoundStaysExact) {
  WAVEFORMATEX format{};
  MakePCMFormat(format, 16, 2, 44100);
  ToneSource source, reference;
  TMMDSPPlugin host;
  host.SetInput(&source);
  source.SetWaveFormat(&format);
  host.SetBufferSize(4096);
  ASSERT_TRUE(host.LoadPlugIn("dsp_enh.dll"));
  host.OpenPlugIn();
  host.SelectModule(0);
  host.InitModule();
  host.ChainOpen();
  std::vector<uint64_t> mem((sizeof(TMMWaveHdr) + 4096) / 8 + 1), ref(mem.size());
  for (bool enabled : {true, false, true, false}) {
    SCOPED_TRACE(enabled);
    host.SetEnabled(enabled);
    auto* hdr = reinterpret_cast<TMMWaveHdr*>(mem.data());
    auto* expected = reinterpret_cast<TMMWaveHdr*>(ref.data());
    for (TMMWaveHdr* h : {hdr, expected}) {
      h->wh.lpData = reinterpret_cast<char*>(h + 1);
      h->wh.dwBufferLength = 4096;
    }
    bool more = false;
    host.BufferLoad(&hdr->wh, more);
    reference.BufferLoad(&expected->wh, more);
    ASSERT_EQ(hdr->wh.dwBytesRecorded, 4096u);
    EXPECT_EQ(std::memcmp(hdr->wh.lpData, expected->wh.lpData, 4096) == 0, !enabled);
  }
  host.ChainClose();
}

TEST_F(DspEnh, NoTruePeakPassesMinusOneDbtp) {
  // A sweep 20 Hz .. 20 kHz 6 dB over full scale and clipped; clipped pink
  // noise; a hot drum loop; a tone at a quarter of the rate whose samples
  // sit between its peaks (+3 dBTP); full-scale clicks; bursts of that tone.
  Wave sweep(2 * Frames(4));
  double phase = 0;
  for (size_t i = 0; i < sweep.size() / 2; ++i) {
    phase += 2 * kPi * 20 * std::pow(1000.0, static_cast<double>(i) / static_cast<double>(sweep.size() / 2)) / kRate;
    sweep[2 * i] = sweep[2 * i + 1] = 2.0 * std::sin(phase);
  }
  const Wave isp = Tone(kRate / 4.0, 3.0, 2, kPi / 4);
  Wave clicks = Pink(2, -40), bursts = Pink(2, -40);
  for (size_t i = 0; i < clicks.size() / 2; i += 4410) {
    clicks[2 * i] = clicks[2 * i + 3] = 1.0;
    clicks[2 * i + 1] = clicks[2 * i + 2] = -1.0;
    for (size_t k = 0; k < 40; ++k) bursts[2 * (i + k)] = bursts[2 * (i + k) + 1] = isp[2 * k];
  }
  const struct {
    const char* name;
    Wave in;
  } cases[] = {{"sweep", Clipped(sweep)},
               {"pink noise", Clipped(Pink(3, -3))},
               {"drums", Clipped(Scaled(Drums(3), 6))},
               {"inter-sample peaks", Clipped(isp)},
               {"clicks", clicks},
               {"inter-sample bursts", Clipped(bursts)}};
  // The player's settings, and the hottest: +12 dB in, 6 dB of make-up.
  for (bool hottest : {false, true}) {
    SetSetting("Volume", hottest ? 100 : 60);
    SetSetting("Boosted", hottest ? 1 : 0);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (hottest ? ", hottest settings" : ""));
      const Samples in = Quantise(c.in);
      ASSERT_GT(TruePeakDb(in), 0.0) << "the input is not hot";
      Module m;
      const Samples out = m.Run(in);
      EXPECT_LE(SamplePeak(out), kCeiling);
      EXPECT_LE(TruePeakDb(out), -1.0);
    }
  }
}

TEST_F(DspEnh, HighTonesMakeNoAliases) {
  // -1 dBFS tones: squared at the rate they come in, harmonics above half
  // the rate would fold back as inharmonic tones.
  for (int32_t amount : {29, 100}) {
    SetSetting("Harm Treble", amount);
    for (double hz : {5000.0, 8000.0, 11200.0, 13000.0, 15056.0, 18000.0, 20000.0}) {
      SCOPED_TRACE("Harm Treble " + std::to_string(amount) + ", " + std::to_string(hz) + " Hz");
      Module m;
      const Spur spur = WorstSpur(m.Run(Tone(hz, -1, 2.5)), 2, kRate, hz);
      EXPECT_LT(spur.db, -80.0) << "at " << spur.hz << " Hz";
    }
  }
}

TEST_F(DspEnh, QuietToneKeepsItsLevelWithoutDistortion) {
  // A steady -20 dBFS 1 kHz sine, at several formats through one instance
  // (the coefficients follow the rate).
  Module m;
  for (auto [rate, channels] : {std::pair{44100, 2}, std::pair{48000, 2}, std::pair{22050, 1}, std::pair{96000, 2}}) {
    SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels");
    const int frames = rate * 4;
    Samples in;
    for (int i = 0; i < frames; ++i)
      for (int c = 0; c < channels; ++c)
        in.push_back(static_cast<int16_t>(std::lround(Gain(-20) * 32767.0 * std::sin(2 * kPi * 1000.0 * i / rate))));
    const Samples out = m.Run(in, channels, rate);
    const size_t from = (out.size() - 32768 * static_cast<size_t>(channels)) / static_cast<size_t>(channels);
    auto level = [&](const Samples& s) {
      double sum = 0;
      for (size_t i = from * static_cast<size_t>(channels); i < s.size(); ++i) sum += static_cast<double>(s[i]) * s[i];
      return Db(std::sqrt(sum / static_cast<double>(s.size() - from * static_cast<size_t>(channels))));
    };
    EXPECT_NEAR(level(out), level(in), 1.0);
    // The exciter's harmonics included.
    const Spur spur = WorstSpur(out, channels, rate, 1000.0, true);
    EXPECT_LT(spur.db, -60.0) << "at " << spur.hz << " Hz";
  }
}

TEST_F(DspEnh, LoudEntriesSettleWithoutOvershoot) {
  // A 1 kHz tone steps up after 3 s. In the first 50 ms the level (5 ms
  // windows) stays within 3 dB of where it settles, and far enough under
  // the limiter's ceiling that the limiter took no part.
  const std::pair<double, double> steps[] = {{-30, -6}, {-30, -20}, {-40, 0}, {-60, -6}, {-20, -12}};
  for (auto [from, to] : steps) {
    SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to) + " dBFS");
    Module m;
    const Samples out = m.Run(Then(Tone(1000, from, 3), Tone(1000, to, 3)));
    const size_t step = Frames(3) + kDelay;
    const double settled = RmsDb(out, step + Frames(1.5), step + Frames(2.5));
    double first = -200;
    for (size_t t = step; t < step + Frames(0.05); t += 11) first = std::max(first, RmsDb(out, t, t + Frames(0.005)));
    EXPECT_LE(first - settled, 3.0);
    EXPECT_LT(Db(SamplePeak(out, step, step + Frames(0.05)) / 32768.0), -4.0);
  }
}

TEST_F(DspEnh, ShortPeaksLeaveNoHolesAndLoudProgramDoesNotPump) {
  for (double length : {0.02, 0.1}) {
    // A burst 20 dB over a steady tone: 300 ms after it the gain is within
    // 1 dB of what it was.
    SCOPED_TRACE(length);
    Module m;
    Wave in = Tone(1000, -26, 6);
    const size_t burst = Frames(3);
    for (size_t i = 2 * burst; i < 2 * (burst + Frames(length)); ++i) in[i] *= 10;
    const Samples q = Quantise(in), out = m.Run(q);
    const double before = GainDb(q, out, burst - Frames(0.5), burst - Frames(0.1));
    const size_t after = burst + Frames(length + 0.3);
    EXPECT_NEAR(GainDb(q, out, after, after + Frames(0.05)), before, 1.0);
  }
  {
    // Loud pink noise with 100 ms dips of 15 dB every 600 ms: the gain in
    // the dips stays where it is in the loud parts.
    Wave in = Pink(8, -8);
    for (size_t i = 0; i < in.size() / 2; ++i)
      if (std::fmod(static_cast<double>(i) / kRate, 0.6) >= 0.5) in[2 * i] *= Gain(-15), in[2 * i + 1] *= Gain(-15);
    Module m;
    const Samples q = Quantise(in), out = m.Run(q);
    double loud = 0, dips = 0;
    int n = 0;
    for (double t = 4.2; t < 7.5; t += 0.6, ++n) {
      loud += GainDb(q, out, Frames(t + 0.1), Frames(t + 0.45));
      dips += GainDb(q, out, Frames(t + 0.52), Frames(t + 0.58));
    }
    EXPECT_LT((dips - loud) / n, 1.0);
  }
  {
    // After 6 s of loud program a 10 dB quieter one: the gain comes back
    // slowly, not at once, and it does come back.
    Module m;
    const Samples q = Quantise(Then(Pink(6, -8), Pink(5, -18, 5))), out = m.Run(q);
    const double loud = GainDb(q, out, Frames(5.5), Frames(6));
    EXPECT_LT(GainDb(q, out, Frames(6.3), Frames(6.4)) - loud, 2.0);
    EXPECT_GT(GainDb(q, out, Frames(10.4), Frames(10.9)) - loud, 4.0);
  }
}

TEST_F(DspEnh, ACartAfterAStopStartsFromRest) {
  // A quiet cart that follows a loud one, after half a second of digital
  // silence or after a pause in the calls longer than "Idle Reset", starts
  // with the gain a fresh module gives it.
  const Wave loud = Pink(4, -8), quiet = Speech(3, 2, 1, -60, 7);
  Module fresh;
  const Samples q = Quantise(quiet), alone = fresh.Run(q);
  const double start = RmsDb(alone, kDelay, kDelay + Frames(0.2));
  {
    Module m;
    const Samples out = m.Run(Then(Then(loud, Silence(0.6)), quiet));
    const size_t at = Frames(4.6) + kDelay;
    EXPECT_NEAR(RmsDb(out, at, at + Frames(0.2)), start, 0.5);
  }
  // A pause in the calls, on the enhancer's clock: after more than "Idle
  // Reset" (500 ms) the quiet cart comes out exactly as from a fresh
  // enhancer; after a shorter one the gain the loud cart left holds it down.
  dsp_enh::Settings settings;  // the plug-in's own defaults, "Idle Reset" 500 ms among them
  const Samples freshOut = RunEnhancer(dsp_enh::Enhancer(settings), q);
  const double freshStart = RmsDb(freshOut, kDelay, kDelay + Frames(0.2));
  for (const int pauseMs : {499, 501}) {
    SCOPED_TRACE(pauseMs);
    cp::ManualClock clock;
    dsp_enh::Enhancer e(settings, clock);
    RunEnhancer(e, Quantise(loud));
    clock.Advance(std::chrono::milliseconds(pauseMs));
    const Samples out = RunEnhancer(e, q);
    if (pauseMs > settings.idleResetMs)
      EXPECT_EQ(out, freshOut) << "afresh";
    else
      EXPECT_LT(RmsDb(out, kDelay, kDelay + Frames(0.2)), freshStart - 6.0) << "held down from the loud cart";
  }
}

TEST_F(DspEnh, CartsComeOutEvenlyLoud) {
  {
    // Pink noise 22 dB apart comes out within 3 dB.
    double levels[2];
    int k = 0;
    for (double rms : {-30.0, -8.0}) {
      Module m;
      levels[k++] = RmsDb(m.Run(Pink(10, rms)), Frames(6), Frames(10));
    }
    EXPECT_LT(std::fabs(levels[1] - levels[0]), 3.0) << levels[0] << " and " << levels[1] << " dBFS";
  }
  // Speech, music-like noise with a beat, pink noise and drums from 10 LU
  // under to 7 LU over the target come out within 2 LU of it.
  Wave music = Pink(12, -20, 11);
  for (size_t i = 0; i < music.size() / 2; ++i) {
    const double beat = std::fmod(static_cast<double>(i) / kRate, 0.5);
    const double kick = 0.3 * std::exp(-beat * 30) * std::sin(2 * kPi * 55 * beat);
    music[2 * i] += kick, music[2 * i + 1] += kick;
  }
  const Wave kinds[] = {Speech(12, 2.3, 0.7, -65), music, Pink(12, -20, 12), Drums(12)};
  const double levels[] = {-30, -27, -23, -20, -16, -13};
  for (size_t k = 0; k < std::size(levels); ++k) {
    const Wave& kind = kinds[k % std::size(kinds)];
    const Wave in = Scaled(kind, levels[k] - Lufs(Quantise(kind)));
    SCOPED_TRACE(std::to_string(k % std::size(kinds)) + " at " + std::to_string(levels[k]) + " LUFS");
    Module m;
    EXPECT_NEAR(Lufs(m.Run(in)), kTargetLufs, 2.0);
  }
}

TEST_F(DspEnh, NoiseInPausesIsNotPulledUp) {
  // Phrases of 2 s and pauses of 2 s over noise at -60 dBFS: from half a
  // second into a pause, the noise is at most 6 dB louder than it came in,
  // for speech that needs little lift and for speech that needs much.
  for (double speechLufs : {-23.0, -33.0}) {
    SCOPED_TRACE(speechLufs);
    const Wave raw = Speech(17, 2, 2, -60);
    const Samples in = Quantise(Scaled(raw, speechLufs - Lufs(Quantise(raw))));
    Module m;
    const Samples out = m.Run(in);
    for (double pause = 6; pause < 16; pause += 4) EXPECT_LE(GainDb(in, out, Frames(pause + 0.5), Frames(pause + 2)), 6.0);
  }
}

TEST_F(DspEnh, SilenceStaysSilent) {
  Module m;
  const Samples silence(Frames(2) * 2, 0);
  EXPECT_EQ(m.Run(silence), silence);
  // After loud sound the state dies away to true silence.
  m.Run(Pink(2, -8));
  const Samples tail = m.Run(silence);
  EXPECT_EQ(Samples(tail.begin() + static_cast<ptrdiff_t>(Frames(1) * 2), tail.end()),
            Samples(silence.begin() + static_cast<ptrdiff_t>(Frames(1) * 2), silence.end()));
}

TEST_F(DspEnh, FedSilenceTheDelayedTailComesOut) {
  // What the look-ahead holds comes out within its few milliseconds when
  // silence follows; the filters have rung out 20 ms later.
  Module m;
  const Samples in = Quantise(Tone(440, -20, 1)), out = m.Run(Then(Tone(440, -20, 1), Silence(0.1)));
  const size_t end = Frames(1);
  EXPECT_NEAR(RmsDb(out, end, end + kDelay), RmsDb(in, end - kDelay, end), 1.0);
  EXPECT_LT(RmsDb(out, end + kDelay + Frames(0.02), end + Frames(0.1)), -80.0);
  EXPECT_LT(kDelay, Frames(0.006));
}

// The host pushes TMMDSPPlugin::kTailMs of silence through the plug-in at a
// cart's end, and takes what comes out as the cart's tail. The plug-in's
// delay and the ring of its filters fit in that, to exact silence, for the
// material that rings longest: short loud bass bursts, a DC step, a loud
// pulse at the very end, at the usual rate and the lowest.
TEST_F(DspEnh, TheWholeTailFitsTheHostsFlush) {
  struct Case {
    const char* name;
    int rate;
    std::function<int16_t(int64_t frame)> sample;
    int64_t frames;
  } cases[] = {
      {"30 ms of 75 Hz at full scale", kRate,
       [](int64_t k) { return static_cast<int16_t>(32767 * std::sin(2 * kPi * 75 * static_cast<double>(k) / kRate)); },
       kRate * 30 / 1000},
      {"30 ms of 65 Hz at full scale, 8 kHz", 8000,
       [](int64_t k) { return static_cast<int16_t>(32767 * std::cos(2 * kPi * 65 * static_cast<double>(k) / 8000)); },
       8000 * 30 / 1000},
      {"30 ms of DC at full scale", kRate, [](int64_t) { return int16_t{32767}; }, kRate * 30 / 1000},
      {"a 100-frame pulse at the end", kRate, [](int64_t k) { return k >= 1900 ? int16_t{32767} : int16_t{0}; }, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Module m;
    Samples in(static_cast<size_t>(2 * (c.frames + c.rate / 5)), 0);  // then 200 ms of silence
    for (int64_t k = 0; k < c.frames; ++k) in[2 * k] = in[2 * k + 1] = c.sample(k);
    const Samples out = m.Run(in, 2, c.rate);
    size_t last = out.size();
    while (last > 0 && out[last - 1] == 0) --last;
    const int64_t tailFrames = static_cast<int64_t>(last + 1) / 2 - c.frames;
    EXPECT_GT(tailFrames, c.rate / 100) << "a tail of more than 10 ms";
    EXPECT_LE(tailFrames, int64_t{c.rate} * TMMDSPPlugin::kTailMs / 1000)
        << "silent " << static_cast<double>(tailFrames) * 1000.0 / c.rate << " ms after the input's end";
  }
}

TEST_F(DspEnh, SettingsAreReadAtInit) {
  // No dry signal and no effect: nothing is left of a tone.
  for (const char* name : {"Dry Signal", "Harm Bass", "Harm Treble", "Drum Bass", "Ambience"}) SetSetting(name, 0);
  Module m;
  Samples in = Quantise(Tone(440, -12, 1));
  EXPECT_EQ(SamplePeak(m.Run(in)), 0);
  // Ambience widens: the side signal grows against the middle one.
  SetSetting("Dry Signal", 100);
  SetSetting("Ambience", 100);
  Module wide;
  for (size_t i = 0; i < in.size(); i += 2) in[i + 1] = static_cast<int16_t>(in[i + 1] / 2);
  const Samples out = wide.Run(in);
  auto width = [&](const Samples& v) {
    double side = 0, mid = 0;
    for (size_t i = v.size() / 2; i < v.size(); i += 2) {
      side += std::pow(v[i] - v[i + 1], 2.0);
      mid += std::pow(v[i] + v[i + 1], 2.0);
    }
    return Db(std::sqrt(side / mid));
  };
  EXPECT_GT(width(out) - width(in), 3.0);
}

TEST_F(DspEnh, AfterAPauseInTheCallsNothingOfTheLastSoundComesBack) {
  // The look-ahead holds the last milliseconds of a cart. They open the next
  // call after a pause up to "Idle Reset" (or any pause with it off); after a
  // longer one the plug-in starts afresh. The pause is on the enhancer's clock.
  const Samples tone = Quantise(Tone(440, -12, 1)), silence(2048, 0);
  struct Case {
    int32_t idleResetMs;
    int pauseMs;
    bool afresh;
  } cases[] = {{0, 60000, false}, {500, 500, false}, {500, 501, true}, {1, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.idleResetMs << " ms, pause " << c.pauseMs << " ms");
    dsp_enh::Settings settings;
    settings.idleResetMs = c.idleResetMs;
    cp::ManualClock clock;
    dsp_enh::Enhancer e(settings, clock);
    RunEnhancer(e, tone);
    clock.Advance(std::chrono::milliseconds(c.pauseMs));
    const Samples next = RunEnhancer(e, silence);
    if (c.afresh)
      EXPECT_EQ(next, silence);
    else
      EXPECT_GT(SamplePeak(next), 1000);
  }
}

}  // namespace

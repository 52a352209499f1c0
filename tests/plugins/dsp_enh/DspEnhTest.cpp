// dsp_enh.so through its module record, with the settings the player
// writes: the ceiling on a hot sweep, full-scale pink noise and a drum
// recording made by sox; silence; quiet and loud carts; a clean -20 dBFS
// tone measured with an FFT; sample-rate changes; the settings are read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/processing/MMEnhancerSettings.h"
#include "engine/processing/WinampDSP.h"
#include "engine/sources/WaveTestUtil.h"
#include "engine/core/MMUtils.h"
#include "platform/DynLib.h"
#include "support/TempDir.h"

namespace cp = cuewell::platform;
using wavetest::TempDir;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kCeiling = 31656;  // -0.3 dBFS

double Rms(const std::vector<int16_t>& s, size_t from = 0) {
  double sum = 0;
  for (size_t i = from; i < s.size(); ++i) sum += static_cast<double>(s[i]) * s[i];
  return std::sqrt(sum / static_cast<double>(s.size() - from)) / 32768.0;
}
double Db(double v) { return 20.0 * std::log10(std::max(v, 1e-12)); }
int32_t Peak(const std::vector<int16_t>& s) {
  int32_t p = 0;
  for (int16_t v : s) p = std::max(p, std::abs(static_cast<int32_t>(v)));
  return p;
}

// In-place radix-2 FFT.
void Fft(std::vector<std::complex<double>>& a) {
  const size_t n = a.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2 * kPi / static_cast<double>(len));
    for (size_t i = 0; i < n; i += len) {
      std::complex<double> wk = 1;
      for (size_t k = 0; k < len / 2; ++k, wk *= w) {
        const auto u = a[i + k], v = a[i + k + len / 2] * wk;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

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
  std::vector<int16_t> Run(std::vector<int16_t> s, int channels, int rate) {
    const int32_t frames = static_cast<int32_t>(s.size()) / channels;
    for (int32_t at = 0; at < frames; at += 1024) {
      const int32_t n = std::min<int32_t>(1024, frames - at);
      EXPECT_EQ(module->ModifySamples(module, s.data() + static_cast<size_t>(at) * channels, n, 16, channels, rate), n);
    }
    return s;
  }
  cp::LibHandle lib = nullptr;
  winampDSPHeader* header = nullptr;
  winampDSPModule* module = nullptr;
};

class DspEnh : public ::testing::Test {
 protected:
  void SetUp() override {
    WritePlayerEnhancerSettings();
    // A slow machine may pause between two calls; the signal tests must not
    // see the plug-in start afresh then.
    WriteRegValue(HKEY_LOCAL_MACHINE, kEnhancerSettingsKey, "Idle Reset", TMMVariant(int32_t{0}));
  }

  // A sox recording as interleaved 16-bit samples.
  std::vector<int16_t> Sox(const std::string& name, const std::string& args) {
    const std::string wav = dir.File(name);
    EXPECT_EQ(wavetest::Run("sox " + args), 0) << args;
    const std::string raw = wavetest::SoxRaw(wav, "-t raw -e signed-integer -b 16", dir.File(name + ".raw"));
    std::vector<int16_t> s(raw.size() / 2);
    std::memcpy(s.data(), raw.data(), s.size() * 2);
    return s;
  }
  // Pink noise, full scale (peak at 0 dBFS), stereo.
  std::vector<int16_t> Pink(double seconds) {
    return Sox("pink.wav", "-R -n -D -r 44100 -c 2 -b 16 -e signed-integer '" + dir.File("pink.wav") + "' synth " +
                               std::to_string(seconds) + " pinknoise norm 0");
  }
  // A drum-heavy loop: kick, snare and hats over a bass line, made hot.
  std::vector<int16_t> Drums(double seconds) {
    const std::string f = "-r 44100 -c 2 -b 16 -e signed-integer";
    auto path = [&](const char* n) { return "'" + dir.File(n) + "'"; };
    wavetest::Run("sox -n -D " + f + " " + path("kick.wav") + " synth 0.25 sine 150:45 fade q 0.002 0.25 0.2");
    wavetest::Run("sox -R -n -D " + f + " " + path("snare.wav") +
                  " synth 0.25 whitenoise lowpass 6000 fade q 0.001 0.25 0.22 gain -3");
    wavetest::Run("sox -R -n -D " + f + " " + path("hat.wav") +
                  " synth 0.25 whitenoise highpass 8000 fade q 0.001 0.25 0.24 gain -10");
    wavetest::Run("sox -D " + path("kick.wav") + " " + path("hat.wav") + " " + path("snare.wav") + " " +
                  path("hat.wav") + " " + path("bar.wav"));
    wavetest::Run("sox -n -D " + f + " " + path("bass.wav") + " synth 1 sine 55 sine 55 vol 0.4");
    const std::string reps = std::to_string(static_cast<int>(seconds) - 1);
    return Sox("drums.wav", "-D -m " + path("bar.wav") + " " + path("bass.wav") + " " + path("drums.wav") +
                                " repeat " + reps + " norm 0 gain 4");
  }
  TempDir dir;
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

TEST_F(DspEnh, NoSampleEverPassesTheCeiling) {
  // A 1 kHz sweep from -40 to +12 dB over full scale, clipped to 16 bits as
  // a hot file would be; full-scale pink noise; a hot drum recording.
  std::vector<int16_t> sweep;
  const int frames = 44100 * 6;
  for (int i = 0; i < frames; ++i) {
    const double db = -40.0 + 52.0 * i / frames;
    const double v = std::pow(10.0, db / 20.0) * 32767.0 * std::sin(2 * kPi * 1000.0 * i / 44100.0);
    const auto s = static_cast<int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
    sweep.push_back(s);
    sweep.push_back(s);
  }
  const struct {
    const char* name;
    std::vector<int16_t> in;
  } cases[] = {{"sweep", sweep}, {"pink noise", Pink(6)}, {"drums", Drums(6)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.in.size(), 44100u);
    EXPECT_GE(Peak(c.in), 32000) << "the input is not hot";
    Module m;
    const auto out = m.Run(c.in, 2, 44100);
    EXPECT_LE(Peak(out), kCeiling);
    // The chain evens the level out; it does not silence it.
    EXPECT_GT(Db(Rms(out)), -30.0);
  }
}

TEST_F(DspEnh, SilenceStaysSilent) {
  Module m;
  const std::vector<int16_t> silence(44100 * 2 * 2, 0);
  EXPECT_EQ(m.Run(silence, 2, 44100), silence);
  // After loud sound the state dies away to true silence.
  m.Run(Pink(2), 2, 44100);
  const auto tail = m.Run(silence, 2, 44100);
  EXPECT_EQ(std::vector<int16_t>(tail.begin() + 44100 * 2, tail.end()),
            std::vector<int16_t>(silence.begin() + 44100 * 2, silence.end()));
}

TEST_F(DspEnh, QuietAndLoudCartsEndUpClose) {
  // Material at -30 and at -8 dBFS RMS; compared after the gain settled.
  const struct {
    const char* name;
    std::vector<int16_t> in;
  } materials[] = {{"pink noise", Pink(14)}, {"drums", Drums(14)}};
  for (const auto& mat : materials) {
    SCOPED_TRACE(mat.name);
    double levels[2];
    int k = 0;
    for (double target : {-30.0, -8.0}) {
      const double scale = std::pow(10.0, (target - Db(Rms(mat.in))) / 20.0);
      std::vector<int16_t> in(mat.in.size());
      for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<int16_t>(std::clamp(std::lround(mat.in[i] * scale), -32768L, 32767L));
      Module m;
      const auto out = m.Run(in, 2, 44100);
      levels[k++] = Db(Rms(out, out.size() - 44100 * 2 * 4));
    }
    EXPECT_LT(std::fabs(levels[1] - levels[0]), 6.0) << "quiet " << levels[0] << " dB, loud " << levels[1] << " dB";
  }
}

TEST_F(DspEnh, QuietToneKeepsItsLevelWithoutDistortion) {
  // A steady -20 dBFS 1 kHz sine, at several formats through one instance
  // (the coefficients follow the rate).
  Module m;
  for (auto [rate, channels] : {std::pair{44100, 2}, std::pair{48000, 2}, std::pair{22050, 1}, std::pair{96000, 2}}) {
    SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels");
    const double amplitude = std::pow(10.0, -20.0 / 20.0) * 32767.0;
    const int frames = rate * 4;
    std::vector<int16_t> in;
    for (int i = 0; i < frames; ++i)
      for (int c = 0; c < channels; ++c)
        in.push_back(static_cast<int16_t>(std::lround(amplitude * std::sin(2 * kPi * 1000.0 * i / rate))));
    const auto out = m.Run(in, channels, rate);
    const size_t n = 32768;
    const size_t from = out.size() - n * static_cast<size_t>(channels);
    EXPECT_NEAR(Db(Rms(out, from)), Db(Rms(in, from)), 1.0);
    // Blackman-Harris window: sidelobes far below the -50 dB asked for.
    std::vector<std::complex<double>> spectrum(n);
    for (size_t i = 0; i < n; ++i) {
      const double x = 2 * kPi * static_cast<double>(i) / static_cast<double>(n - 1);
      const double w = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
      spectrum[i] = w * out[from + i * static_cast<size_t>(channels)];
    }
    Fft(spectrum);
    const double binHz = static_cast<double>(rate) / static_cast<double>(n);
    const size_t toneBin = static_cast<size_t>(std::lround(1000.0 / binHz));
    double tone = 0, worst = 0;
    size_t worstBin = 0;
    for (size_t b = 1; b < n / 2; ++b) {
      const double mag = std::abs(spectrum[b]);
      if (b + 6 >= toneBin && b <= toneBin + 6) {
        tone = std::max(tone, mag);
      } else if (mag > worst) {
        worst = mag;
        worstBin = b;
      }
    }
    EXPECT_LT(Db(worst / tone), -50.0) << "at " << static_cast<double>(worstBin) * binHz << " Hz";
  }
}

TEST_F(DspEnh, SettingsAreReadAtInit) {
  // No dry signal and no effect: nothing is left of a tone.
  for (const char* name : {"Dry Signal", "Harm Bass", "Harm Treble", "Drum Bass", "Ambience"})
    WriteRegValue(HKEY_LOCAL_MACHINE, kEnhancerSettingsKey, name, TMMVariant(int32_t{0}));
  Module m;
  std::vector<int16_t> in;
  for (int i = 0; i < 44100; ++i) {
    const auto v = static_cast<int16_t>(std::lround(8000 * std::sin(2 * kPi * 440.0 * i / 44100.0)));
    in.push_back(v);
    in.push_back(v);
  }
  EXPECT_EQ(Peak(m.Run(in, 2, 44100)), 0);
  // Ambience widens: the side signal grows against the middle one.
  WriteRegValue(HKEY_LOCAL_MACHINE, kEnhancerSettingsKey, "Dry Signal", TMMVariant(int32_t{100}));
  WriteRegValue(HKEY_LOCAL_MACHINE, kEnhancerSettingsKey, "Ambience", TMMVariant(int32_t{100}));
  Module wide;
  for (size_t i = 0; i < in.size(); i += 2) in[i + 1] = static_cast<int16_t>(in[i + 1] / 2);
  const auto out = wide.Run(in, 2, 44100);
  auto width = [&](const std::vector<int16_t>& v) {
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
  // The look-ahead holds the last 2.5 ms of a cart. With "Idle Reset" off
  // they open the next call; after a pause longer than the idle time (here
  // 1 ms; the sleep lasts at least 20 ms) the plug-in starts afresh.
  std::vector<int16_t> tone;
  for (int i = 0; i < 44100; ++i) {
    const auto v = static_cast<int16_t>(std::lround(8000 * std::sin(2 * kPi * 440.0 * i / 44100.0)));
    tone.push_back(v);
    tone.push_back(v);
  }
  const std::vector<int16_t> silence(2048, 0);
  for (int32_t idle : {0, 1}) {
    SCOPED_TRACE(idle);
    WriteRegValue(HKEY_LOCAL_MACHINE, kEnhancerSettingsKey, "Idle Reset", TMMVariant(idle));
    Module m;
    m.Run(tone, 2, 44100);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto next = m.Run(silence, 2, 44100);
    if (idle == 0)
      EXPECT_GT(Peak(next), 1000);
    else
      EXPECT_EQ(next, silence);
  }
}

}  // namespace

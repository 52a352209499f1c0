#pragma once
// Synthetic material and the meters the dsp_enh tests measure it with, at
// 44.1 kHz stereo (interleaved 16-bit; levels in dB of full scale). The
// meters are the test's own: a 4x oversampling true-peak meter with a long
// interpolator, an FFT spur meter, RMS windows, and libebur128's loudness.
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

namespace measure {

constexpr double kPi = 3.14159265358979323846;
constexpr int kRate = 44100;

using Samples = std::vector<int16_t>;  // interleaved stereo
using Wave = std::vector<double>;      // interleaved stereo, full scale 1.0

inline double Db(double v) { return 20.0 * std::log10(std::max(v, 1e-12)); }
inline double Gain(double db) { return std::pow(10.0, db / 20.0); }
inline size_t Frames(double seconds) { return static_cast<size_t>(std::lround(seconds * kRate)); }

inline Samples Quantise(const Wave& w) {
  Samples s(w.size());
  for (size_t i = 0; i < w.size(); ++i) s[i] = static_cast<int16_t>(std::clamp(std::lround(w[i] * 32768.0), -32768L, 32767L));
  return s;
}
inline Wave Then(Wave a, const Wave& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
inline Wave Silence(double seconds) { return Wave(2 * Frames(seconds), 0.0); }
inline Wave Scaled(Wave w, double db) {
  for (double& v : w) v *= Gain(db);
  return w;
}
inline Wave Clipped(Wave w) {
  for (double& v : w) v = std::clamp(v, -1.0, 1.0);
  return w;
}

// A sine in both channels, peak at db.
inline Wave Tone(double hz, double db, double seconds, double phase = 0) {
  const size_t n = Frames(seconds);
  Wave w(2 * n);
  for (size_t i = 0; i < n; ++i)
    w[2 * i] = w[2 * i + 1] = Gain(db) * std::sin(2 * kPi * hz * static_cast<double>(i) / kRate + phase);
  return w;
}

// Pink noise (Kellet's filter), independent in the two channels, at an RMS
// of rmsDb.
inline Wave Pink(double seconds, double rmsDb, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> white(0.0, 1.0);
  const size_t n = Frames(seconds);
  Wave w(2 * n);
  for (int c = 0; c < 2; ++c) {
    double b[7] = {};
    for (size_t i = 0; i < n; ++i) {
      const double x = white(rng);
      b[0] = 0.99886 * b[0] + x * 0.0555179;
      b[1] = 0.99332 * b[1] + x * 0.0750759;
      b[2] = 0.96900 * b[2] + x * 0.1538520;
      b[3] = 0.86650 * b[3] + x * 0.3104856;
      b[4] = 0.55000 * b[4] + x * 0.5329522;
      b[5] = -0.7616 * b[5] - x * 0.0168980;
      w[2 * i + c] = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + x * 0.5362;
      b[6] = x * 0.115926;
    }
  }
  double sum = 0;
  for (double v : w) sum += v * v;
  const double scale = Gain(rmsDb) / std::sqrt(sum / static_cast<double>(w.size()));
  for (double& v : w) v *= scale;
  return w;
}

// Speech-like: pink noise in syllables of 250 ms, phrases of `talk` seconds
// and pauses of `pause` seconds over a noise floor at floorDb RMS.
inline Wave Speech(double seconds, double talk, double pause, double floorDb, unsigned seed = 2) {
  const Wave voice = Pink(seconds, -20, seed), floor = Pink(seconds, floorDb, seed + 1);
  Wave w(voice.size());
  for (size_t i = 0; i < w.size() / 2; ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double syllable = std::sin(kPi * std::fmod(t, 0.25) / 0.25);
    const double on = std::fmod(t, talk + pause) < talk ? syllable * syllable : 0.0;
    for (int c = 0; c < 2; ++c) w[2 * i + c] = voice[2 * i + c] * on + floor[2 * i + c];
  }
  return w;
}

// A drum loop of four beats a second (kick, hats, snare, hats) over a
// 55 Hz bass line.
inline Wave Drums(double seconds, unsigned seed = 3) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> white(0.0, 1.0);
  const size_t n = Frames(seconds);
  Wave w(2 * n);
  double low = 0, high = 0, last = 0;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / kRate, beat = std::fmod(t, 0.25);
    const int step = static_cast<int>(t / 0.25) % 4;
    const double x = white(rng);
    low += 0.3 * (x - low);
    high = 0.9 * (high + x - last);
    last = x;
    double v = 0.4 * std::sin(2 * kPi * 55 * t);
    if (step == 0) v += std::sin(2 * kPi * (150 * beat - 210 * beat * beat)) * std::exp(-beat * 12);
    if (step == 2) v += 0.5 * low * std::exp(-beat * 15);
    if (step % 2 == 1) v += 0.15 * high * std::exp(-beat * 40);
    w[2 * i] = w[2 * i + 1] = v;
  }
  return w;
}

// RMS of frames [from, to) over both channels, in dB. A window past the
// end is a fault of the test: it reads as NaN, which no comparison passes.
inline double RmsDb(const Samples& s, size_t from, size_t to) {
  if (2 * to > s.size() || from >= to) return std::nan("");
  double sum = 0;
  for (size_t i = 2 * from; i < 2 * to; ++i) sum += static_cast<double>(s[i]) * s[i];
  return Db(std::sqrt(sum / static_cast<double>(2 * (to - from))) / 32768.0);
}
inline int32_t SamplePeak(const Samples& s, size_t from = 0, size_t to = SIZE_MAX) {
  int32_t peak = 0;
  for (size_t i = 2 * from; i < std::min(s.size(), 2 * to); ++i) peak = std::max(peak, std::abs(static_cast<int32_t>(s[i])));
  return peak;
}

// True peak in dBTP: every frame and three points between frames, each
// interpolated by a 64-tap Kaiser-windowed sinc. Exact above floorDb: points
// whose neighbourhood cannot reach it are skipped.
inline double TruePeakDb(const Samples& s, double floorDb = -12.0) {
  constexpr int kHalf = 32;
  static const std::vector<double> taps = [] {
    auto i0 = [](double x) {
      double sum = 1, term = 1;
      for (int k = 1; term > 1e-12 * sum; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
      }
      return sum;
    };
    std::vector<double> t;
    for (int phase = 1; phase < 4; ++phase)
      for (int j = -kHalf + 1; j <= kHalf; ++j) {
        const double x = j - phase / 4.0, r = x / kHalf;
        t.push_back(std::sin(kPi * x) / (kPi * x) * i0(6.0 * std::sqrt(1 - r * r)) / i0(6.0));
      }
    return t;
  }();
  const size_t n = s.size() / 2;
  // No point reaches 4 times the largest frame around it (the sum of the
  // taps' magnitudes is under 4).
  const double floor = Gain(floorDb) / 4.0 * 32768.0;
  std::vector<size_t> loud(n + 1, 0);
  for (size_t i = 0; i < n; ++i) loud[i + 1] = loud[i] + (std::max(std::abs(s[2 * i]), std::abs(s[2 * i + 1])) > floor);
  double best = SamplePeak(s) / 32768.0;
  // Points between the first and last kHalf frames (the material starts and
  // ends in its own ramp or silence).
  for (size_t i = kHalf; i + kHalf < n; ++i) {
    if (loud[i + kHalf + 1] == loud[i - kHalf + 1]) continue;
    for (size_t c = 0; c < 2; ++c) {
      const int16_t* window = &s[2 * (i - kHalf + 1) + c];
      for (size_t phase = 0; phase < 3; ++phase) {
        const double* t = &taps[phase * 2 * kHalf];
        double acc = 0;
        for (size_t j = 0; j < 2 * kHalf; ++j) acc += t[j] * window[2 * j];
        best = std::max(best, std::fabs(acc) / 32768.0);
      }
    }
  }
  return Db(best);
}

// Integrated loudness (ITU-R BS.1770, gated) in LUFS.
inline double Lufs(const Samples& s) {
  ebur128_state* st = ebur128_init(2, kRate, EBUR128_MODE_I);
  ebur128_add_frames_short(st, s.data(), s.size() / 2);
  double lufs = -HUGE_VAL;
  ebur128_loudness_global(st, &lufs);
  ebur128_destroy(&st);
  return lufs;
}

// In-place radix-2 FFT.
inline void Fft(std::vector<std::complex<double>>& a) {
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

struct Spur {
  double db;  // relative to the tone
  double hz;
};

// The strongest component of the last 32768 samples of channel `channel`
// (every `channels`-th sample) other than the tone at hz, relative to the
// tone; unless `harmonics`, the tone's harmonics under half the rate do not
// count. Blackman-Harris window: its sidelobes lie far below what is
// measured.
inline Spur WorstSpur(const Samples& s, int channels, int rate, double hz, bool harmonics = false, int channel = 0) {
  const size_t n = 32768, from = s.size() / static_cast<size_t>(channels) - n;
  std::vector<std::complex<double>> a(n);
  for (size_t i = 0; i < n; ++i) {
    const double x = 2 * kPi * static_cast<double>(i) / static_cast<double>(n - 1);
    const double w = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
    a[i] = w * s[(from + i) * static_cast<size_t>(channels) + static_cast<size_t>(channel)];
  }
  Fft(a);
  const double bin = static_cast<double>(rate) / static_cast<double>(n);
  double tone = 0, worst = 0, worstHz = 0;
  for (size_t b = 1; b < n / 2; ++b) {
    const double f = static_cast<double>(b) * bin, mag = std::abs(a[b]);
    bool harmonic = false;
    for (int k = 2; !harmonics && k * hz < rate / 2.0 + 8 * bin; ++k)
      harmonic = harmonic || std::fabs(f - k * hz) <= 8 * bin;
    if (std::fabs(f - hz) <= 8 * bin)
      tone = std::max(tone, mag);
    else if (!harmonic && mag > worst)
      worst = mag, worstHz = f;
  }
  return {Db(worst / tone), worstHz};
}

}  // namespace measure

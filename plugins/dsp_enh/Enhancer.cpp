#include "plugins/dsp_enh/Enhancer.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace dsp_enh {

namespace {

constexpr double kDrumFastAttack = 0.002;
constexpr double kDrumFastRelease = 0.060;
constexpr double kDrumSlow = 0.300;
// The exciter's band ends here (a fraction of the rate): squared, it stays
// under half the rate, and what is left above a quarter of the rate is at
// least 50 dB down, so nothing folds back.
constexpr double kTrebleTop = 0.15;
// Butterworth sections of the 8th-order low-pass.
constexpr double kTrebleQ[4] = {0.50979558, 0.60134489, 0.89997622, 2.56291545};
// The band's envelope: fast attack, slower release, then smoothed so that it
// has no ripple at the band's frequencies.
constexpr double kEnvelopeAttack = 0.002;
constexpr double kEnvelopeRelease = 0.030;
constexpr double kEnvelopeSmooth = 0.001;
constexpr double kFullTime = 0.005;
// A band this far (as a factor) under the whole signal is excited less, so
// that sound outside the band makes no harmonics worth hearing.
constexpr float kBandFloor = 0.1f;

// 0 .. 100 of a range setting, as a frequency that doubles every 25 steps.
double Corner(double base, int32_t range, double rate) {
  return std::min(base * std::exp2(range / 25.0), 0.45 * rate);
}

}  // namespace

Enhancer::Enhancer(const Settings& settings, const cuewell::platform::Clock& clock)
    : m_settings(settings), m_clock(&clock) {
  Configure(2, 44100);
}

void Enhancer::Configure(int32_t channels, int32_t rate) {
  m_channels = channels;
  m_rate = rate;
  const double fs = std::clamp<double>(rate, 1000.0, 768000.0);
  const Settings& s = m_settings;

  const double bass = Corner(50.0, s.harmBassRange, fs);
  m_bassLow.LowPass(fs, bass, 0.7071);
  m_bassHarm.BandPass(fs, std::min(2.5 * bass, 0.45 * fs), 0.7);
  m_bassMix = static_cast<float>(s.harmBass / 100.0 * 0.6);

  const double treble = Corner(1500.0, s.harmTrebleRange, fs);
  const double top = kTrebleTop * fs;
  Biquad design;
  design.HighPass(fs, treble, 0.7071);
  m_trebleHigh.Design(design);
  m_trebleHarm.Design(design);
  for (int k = 0; k < kTrebleSections; ++k) {
    design.LowPass(fs, top, kTrebleQ[k]);
    m_trebleLow[k].Design(design);
  }
  m_trebleMix = static_cast<float>(s.harmTreble / 100.0 * 0.3);
  // A corner at or above the band's top leaves no band to excite.
  m_excite = m_trebleMix > 0.0f && treble < 0.9 * top;
  const auto up = static_cast<float>(Follow(kEnvelopeAttack, fs));
  const auto down = static_cast<float>(Follow(kEnvelopeRelease, fs));
  m_envelopeUp = V4{up, up, up, up};
  m_envelopeDown = V4{down, down, down, down};
  m_envelopeSmooth = static_cast<float>(Follow(kEnvelopeSmooth, fs));
  m_fullK = static_cast<float>(Follow(kFullTime, fs));

  m_drumLow.LowPass(fs, Corner(40.0, s.drumBassRange, fs), 0.7071);
  m_drumMax = static_cast<float>(s.drumBass / 100.0 * (std::pow(10.0, 9.0 / 20.0) - 1.0));
  m_drumFastUp = static_cast<float>(Follow(kDrumFastAttack, fs));
  m_drumFastDown = static_cast<float>(Follow(kDrumFastRelease, fs));
  m_drumSlowK = static_cast<float>(Follow(kDrumSlow, fs));

  m_ambienceHigh.HighPass(fs, Corner(100.0, s.ambienceRange, fs), 0.7071);
  m_ambienceMix = static_cast<float>(s.ambience / 100.0);

  m_dry = static_cast<float>(s.drySignal / 100.0);
  m_volume = static_cast<float>(std::pow(10.0, (s.volume - 60) * 0.3 / 20.0));

  m_leveler.Configure(fs, channels, s.boosted ? 6.0 : 0.0);
  m_limiter.Configure(fs);
  Reset();
}

void Enhancer::Reset() {
  for (Biquad* b : {&m_bassLow, &m_bassHarm, &m_drumLow, &m_ambienceHigh}) b->Clear();
  m_trebleHigh.Clear();
  for (Biquad4& b : m_trebleLow) b.Clear();
  m_trebleHarm.Clear();
  m_bandEnvelope = m_bandSmooth = m_fullSquare = m_inverse = m_inverseStep = V4{0, 0, 0, 0};
  m_drumFast = m_drumSlow = 0;
  m_drumLift = m_drumLiftStep = 0;
  m_blockFill = 0;
  m_leveler.Reset();
  m_limiter.Reset();
}

void Enhancer::Control() {
  m_blockFill = 0;
  // The drum lift follows how far the low band's fast envelope stands above
  // its slow one: a kick lifts, a held bass note does not.
  const float onset = m_drumFast > 1e-6f ? std::clamp((m_drumFast - m_drumSlow) / m_drumFast, 0.0f, 1.0f) : 0.0f;
  m_drumLiftStep = (m_drumMax * onset - m_drumLift) / kBlock;
  m_leveler.Control();
  m_limiter.Control();

  for (Biquad* b : {&m_bassLow, &m_bassHarm, &m_drumLow, &m_ambienceHigh}) b->Flush();
  m_trebleHigh.Flush();
  for (Biquad4& b : m_trebleLow) b.Flush();
  m_trebleHarm.Flush();
  // The exciter's divisor for the next block: the band's smooth envelope,
  // but not under kBandFloor of the whole signal.
  for (int l = 0; l < 4; ++l) {
    m_bandEnvelope[l] = Flushed(m_bandEnvelope[l]);
    m_bandSmooth[l] = Flushed(m_bandSmooth[l]);
    m_fullSquare[l] = Flushed(m_fullSquare[l]);
    const float divisor = std::max({m_bandSmooth[l], kBandFloor * kBandFloor * m_fullSquare[l], 1e-12f});
    m_inverseStep[l] = (1.0f / std::sqrt(divisor) - m_inverse[l]) / kBlock;
  }
  m_drumFast = Flushed(m_drumFast);
  m_drumSlow = Flushed(m_drumSlow);
}

template <int Channels>
void Enhancer::Run(int16_t* samples, int32_t frames) {
  constexpr float kIn = 1.0f / 32768.0f;
  const bool ambience = Channels == 2 && m_ambienceMix > 0.0f;
  for (int32_t i = 0; i < frames; ++i) {
    int16_t* frame = samples + static_cast<ptrdiff_t>(i) * Channels;
    float x[Channels];
    bool silent = true;
    for (int c = 0; c < Channels; ++c) {
      x[c] = frame[c] * kIn;
      silent = silent && frame[c] == 0;
    }
    const float mid = Channels == 2 ? 0.5f * (x[0] + x[Channels - 1]) : x[0];

    // Enhancer: harmonics of the low band, the drum lift, the exciter.
    const float low = m_bassLow.Run(mid);
    const float bass = m_bassHarm.Run(std::fabs(low)) * m_bassMix;
    const float drumLow = m_drumLow.Run(mid);
    const float a = std::fabs(drumLow);
    m_drumFast += (a - m_drumFast) * (a > m_drumFast ? m_drumFastUp : m_drumFastDown);
    m_drumSlow += (a - m_drumSlow) * m_drumSlowK;
    const float common = bass + drumLow * m_drumLift;
    m_drumLift += m_drumLiftStep;
    float side = 0.0f;
    if (ambience) side = m_ambienceHigh.Run(0.5f * (x[0] - x[Channels - 1])) * m_ambienceMix;

    V4 excite = {0, 0, 0, 0};
    if (m_excite) {
      // The band squared makes its second harmonics and nothing else; the
      // band stays under a quarter of the rate, so they never fold back.
      // Divided by the band's smooth envelope the harmonics follow the
      // band's level linearly; while the envelope catches up with an onset,
      // they are bounded by twice the band.
      V4 band = {x[0], x[Channels - 1], 0, 0};
      band = m_trebleHigh.Run(band);
      for (Biquad4& b : m_trebleLow) band = b.Run(band);
      const V4 square = band * band;
      const V4 in = {x[0], x[Channels - 1], 0, 0};
      m_bandEnvelope += (square - m_bandEnvelope) * (square > m_bandEnvelope ? m_envelopeUp : m_envelopeDown);
      m_bandSmooth += (m_bandEnvelope - m_bandSmooth) * m_envelopeSmooth;
      m_fullSquare += (in * in - m_fullSquare) * m_fullK;
      const V4 scaled = square * m_inverse, bound = 2.0f * (band < 0 ? -band : band);
      excite = m_trebleHarm.Run(scaled < bound ? scaled : bound) * m_trebleMix;
      m_inverse += m_inverseStep;
    }
    float y[Channels];
    for (int c = 0; c < Channels; ++c) {
      const float wide = c == 0 ? side : -side;
      y[c] = (m_dry * x[c] + common + excite[c] + wide) * m_volume;
    }

    float levelled[Channels], out[Channels];
    m_leveler.Push<Channels>(y, levelled, silent);
    m_limiter.Push<Channels>(levelled, out);
    for (int c = 0; c < Channels; ++c) {
      // Never wraps: the limiter keeps every sample far under the ceiling;
      // this only guards against rounding.
      const float v = std::clamp(out[c] * 32768.0f, -static_cast<float>(kCeiling), static_cast<float>(kCeiling));
      frame[c] = static_cast<int16_t>(std::lrint(v));
    }
    if (++m_blockFill == kBlock) Control();
  }
}

int32_t Enhancer::Process(int16_t* samples, int32_t frames, int32_t channels, int32_t rate) {
  if (!samples || frames <= 0 || (channels != 1 && channels != 2) || rate <= 0) return std::max(frames, 0);
  const bool fresh = channels != m_channels || rate != m_rate;
  if (fresh) Configure(channels, rate);
  if (m_settings.idleResetMs > 0) {
    const auto now = m_clock->Now();
    if (!fresh && m_lastCall != std::chrono::steady_clock::time_point{} &&
        now - m_lastCall > std::chrono::milliseconds(m_settings.idleResetMs))
      Reset();
    m_lastCall = now;
  }
#if defined(__SSE__)
  // Denormals flush to zero while the module runs; the caller's state comes
  // back afterwards.
  const unsigned int csr = _mm_getcsr();
  _mm_setcsr(csr | 0x8040u);
#endif
  if (channels == 2)
    Run<2>(samples, frames);
  else
    Run<1>(samples, frames);
#if defined(__SSE__)
  _mm_setcsr(csr);
#endif
  return frames;
}

}  // namespace dsp_enh

#include "plugins/dsp_enh/Enhancer.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace dsp_enh {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Compressor curve (RMS levels in dBFS, a full-scale square wave at 0).
constexpr double kThreshold = -22.0;   // centre of the soft knee
constexpr double kKnee = 6.0;
constexpr double kRatio = 10.0;
constexpr double kUpwardSlope = 0.6;   // dB of lift per dB below the threshold
constexpr double kMaxLift = 6.0;
constexpr double kGateTop = -40.0;     // the lift fades out from here ...
constexpr double kGateBottom = -50.0;  // ... to nothing here (noise stays down)
// Time constants in seconds.
constexpr double kRmsTime = 0.120;
constexpr double kAttackTime = 0.050;
constexpr double kFastReleaseTime = 0.300;
constexpr double kSlowTime = 2.0;
constexpr double kLimiterRelease = 0.060;
constexpr double kDrumFastAttack = 0.002;
constexpr double kDrumFastRelease = 0.060;
constexpr double kDrumSlow = 0.300;
// The limiter aims this far under the ceiling, so rounding never reaches it.
constexpr float kLimiterTarget = 31600.0f / 32768.0f;

// Per-step coefficient of a one-pole follower with time constant seconds at
// steps per second.
double Follow(double seconds, double steps) { return 1.0 - std::exp(-1.0 / (seconds * steps)); }

// 0 .. 100 of a range setting, as a frequency that doubles every 25 steps.
double Corner(double base, int32_t range, double rate) {
  return std::min(base * std::exp2(range / 25.0), 0.45 * rate);
}

// Gain in dB the compressor asks for at an RMS level of level dBFS.
double CurveGain(double level) {
  double gain = 0.0;
  const double over = level - kThreshold;
  if (over >= kKnee / 2) {
    gain = -over * (1.0 - 1.0 / kRatio);
  } else if (over > -kKnee / 2) {
    const double x = over + kKnee / 2;
    gain = -(1.0 - 1.0 / kRatio) * x * x / (2.0 * kKnee);
  }
  if (over < 0) {
    double lift = std::min(kMaxLift, -over * kUpwardSlope);
    if (level < kGateTop) lift *= std::max(0.0, (level - kGateBottom) / (kGateTop - kGateBottom));
    gain += lift;
  }
  return gain;
}

inline float Flushed(float v) { return std::fabs(v) < 1e-20f ? 0.0f : v; }

}  // namespace

void Biquad::Flush() {
  z1 = Flushed(z1);
  z2 = Flushed(z2);
}

namespace {
void SetSection(Biquad& s, double b0, double b1, double b2, double a0, double a1, double a2) {
  s.b0 = static_cast<float>(b0 / a0);
  s.b1 = static_cast<float>(b1 / a0);
  s.b2 = static_cast<float>(b2 / a0);
  s.a1 = static_cast<float>(a1 / a0);
  s.a2 = static_cast<float>(a2 / a0);
}
}  // namespace

void Biquad::LowPass(double fs, double f, double q) {
  const double w = 2 * kPi * f / fs, c = std::cos(w), alpha = std::sin(w) / (2 * q);
  SetSection(*this, (1 - c) / 2, 1 - c, (1 - c) / 2, 1 + alpha, -2 * c, 1 - alpha);
}

void Biquad::HighPass(double fs, double f, double q) {
  const double w = 2 * kPi * f / fs, c = std::cos(w), alpha = std::sin(w) / (2 * q);
  SetSection(*this, (1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + alpha, -2 * c, 1 - alpha);
}

void Biquad::BandPass(double fs, double f, double q) {
  const double w = 2 * kPi * f / fs, c = std::cos(w), alpha = std::sin(w) / (2 * q);
  SetSection(*this, alpha, 0, -alpha, 1 + alpha, -2 * c, 1 - alpha);
}

Enhancer::Enhancer(const Settings& settings) : m_settings(settings) { Configure(2, 44100); }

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
  for (int c = 0; c < 2; ++c) {
    m_trebleHigh[c].HighPass(fs, treble, 0.7071);
    m_trebleHarm[c].HighPass(fs, treble, 0.7071);
  }
  m_trebleMix = static_cast<float>(s.harmTreble / 100.0 * 0.3);

  m_drumLow.LowPass(fs, Corner(40.0, s.drumBassRange, fs), 0.7071);
  m_drumMax = static_cast<float>(s.drumBass / 100.0 * (std::pow(10.0, 9.0 / 20.0) - 1.0));
  m_drumFastUp = static_cast<float>(Follow(kDrumFastAttack, fs));
  m_drumFastDown = static_cast<float>(Follow(kDrumFastRelease, fs));
  m_drumSlowK = static_cast<float>(Follow(kDrumSlow, fs));

  m_ambienceHigh.HighPass(fs, Corner(100.0, s.ambienceRange, fs), 0.7071);
  m_ambienceMix = static_cast<float>(s.ambience / 100.0);

  m_dry = static_cast<float>(s.drySignal / 100.0);
  m_volume = static_cast<float>(std::pow(10.0, (s.volume - 60) * 0.3 / 20.0));

  const double blocks = fs / kBlock;
  m_rmsK = Follow(kRmsTime, blocks);
  m_attackK = Follow(kAttackTime, blocks);
  m_fastReleaseK = Follow(kFastReleaseTime, blocks);
  m_slowK = Follow(kSlowTime, blocks);
  m_makeup = s.boosted ? 6.0 : 0.0;

  m_ceiling = kLimiterTarget;
  m_releaseK = static_cast<float>(Follow(kLimiterRelease, fs));
  m_delay = std::clamp(static_cast<int32_t>(std::lround(kLookAheadSeconds * fs)), 1, kMaxDelay - 1);
  m_window = m_delay + 1;
  Reset();
}

void Enhancer::Reset() {
  for (Biquad* b : {&m_bassLow, &m_bassHarm, &m_drumLow, &m_ambienceHigh, &m_trebleHigh[0], &m_trebleHigh[1],
                    &m_trebleHarm[0], &m_trebleHarm[1]})
    b->Clear();
  m_drumFast = m_drumSlow = 0;
  m_drumLift = m_drumLiftStep = 0;
  m_sumSquares = 0;
  m_blockFill = 0;
  m_meanSquare = 0;
  m_fastGain = m_slowGain = 0;
  m_gain = static_cast<float>(std::pow(10.0, m_makeup / 20.0));
  m_gainStep = 0;
  m_time = 0;
  m_smooth = 1;
  std::fill(std::begin(m_average), std::end(m_average), 1.0f);
  m_sum = m_window;
  for (auto& line : m_delayLine) std::fill(std::begin(line), std::end(line), 0.0f);
  m_minHead = m_minCount = 0;
}

void Enhancer::FlushState() {
  for (Biquad* b : {&m_bassLow, &m_bassHarm, &m_drumLow, &m_ambienceHigh, &m_trebleHigh[0], &m_trebleHigh[1],
                    &m_trebleHarm[0], &m_trebleHarm[1]})
    b->Flush();
  m_drumFast = Flushed(m_drumFast);
  m_drumSlow = Flushed(m_drumSlow);
  if (m_meanSquare < 1e-30) m_meanSquare = 0;
}

void Enhancer::Control() {
  const double blockSquare = m_sumSquares / (kBlock * m_channels);
  m_sumSquares = 0;
  m_blockFill = 0;
  m_meanSquare += (blockSquare - m_meanSquare) * m_rmsK;
  const double level = 10.0 * std::log10(m_meanSquare + 1e-12);
  const double want = CurveGain(level);
  m_fastGain += (want - m_fastGain) * (want < m_fastGain ? m_attackK : m_fastReleaseK);
  m_slowGain += (want - m_slowGain) * m_slowK;
  // The slow follower holds the gain through short dips of a sustained
  // level; after a short peak the fast one recovers on its own.
  const double gain = std::min(m_fastGain, m_slowGain) + m_makeup;
  const float target = static_cast<float>(std::pow(10.0, gain / 20.0));
  m_gainStep = (target - m_gain) / kBlock;

  // The drum lift follows how far the low band's fast envelope stands above
  // its slow one: a kick lifts, a held bass note does not.
  const float onset = m_drumFast > 1e-6f ? std::clamp((m_drumFast - m_drumSlow) / m_drumFast, 0.0f, 1.0f) : 0.0f;
  m_drumLiftStep = (m_drumMax * onset - m_drumLift) / kBlock;

  // The averaging window's running sum is recomputed now and then, so
  // rounding cannot pile up over hours.
  if ((m_time & 0xFFFF) < kBlock) {
    double sum = 0;
    for (int32_t k = 0; k < m_window; ++k) sum += m_average[(m_time - 1 - k) & kRingMask];
    m_sum = sum;
  }
  FlushState();
}

template <int Channels>
void Enhancer::Run(int16_t* samples, int32_t frames) {
  constexpr float kIn = 1.0f / 32768.0f;
  const float ceiling = m_ceiling;
  const bool ambience = Channels == 2 && m_ambienceMix > 0.0f;
  const float window = static_cast<float>(m_window);
  for (int32_t i = 0; i < frames; ++i) {
    int16_t* frame = samples + static_cast<ptrdiff_t>(i) * Channels;
    float x[Channels];
    for (int c = 0; c < Channels; ++c) x[c] = frame[c] * kIn;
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

    float y[Channels];
    float square = 0.0f;
    for (int c = 0; c < Channels; ++c) {
      const float high = m_trebleHigh[c].Run(x[c]);
      const float excite = m_trebleHarm[c].Run(std::fabs(high)) * m_trebleMix;
      const float wide = c == 0 ? side : -side;
      y[c] = (m_dry * x[c] + common + excite + wide) * m_volume;
      square += y[c] * y[c];
    }

    // Compressor: detection on the enhanced signal, gain ramped per block.
    m_sumSquares += square;
    float peak = 0.0f;
    for (int c = 0; c < Channels; ++c) {
      y[c] *= m_gain;
      peak = std::max(peak, std::fabs(y[c]));
    }
    m_gain += m_gainStep;

    // Limiter: the gain each sample needs, held over the look-ahead by a
    // sliding minimum, released, then averaged over the same window, so the
    // gain has reached it when the sample leaves the delay line.
    const float need = peak > ceiling ? ceiling / peak : 1.0f;
    while (m_minCount > 0 && m_minValue[(m_minHead + m_minCount - 1) & kRingMask] >= need) --m_minCount;
    const int32_t back = (m_minHead + m_minCount) & kRingMask;
    m_minValue[back] = need;
    m_minTime[back] = m_time;
    ++m_minCount;
    while (m_minTime[m_minHead] <= m_time - m_window) {
      m_minHead = (m_minHead + 1) & kRingMask;
      --m_minCount;
    }
    const float held = m_minValue[m_minHead];
    m_smooth = held < m_smooth ? held : m_smooth + (held - m_smooth) * m_releaseK;
    const int32_t now = static_cast<int32_t>(m_time & kRingMask);
    m_sum += static_cast<double>(m_smooth) - m_average[(m_time - m_window) & kRingMask];
    m_average[now] = m_smooth;
    const float gain = static_cast<float>(m_sum) / window;
    const int32_t out = static_cast<int32_t>((m_time - m_delay) & kRingMask);
    for (int c = 0; c < Channels; ++c) {
      const float v = m_delayLine[c][out] * gain * 32768.0f;
      m_delayLine[c][now] = y[c];
      // Never wraps: the limiter keeps v under the ceiling; this only
      // guards against rounding.
      const float clamped = std::clamp(v, -static_cast<float>(kCeiling), static_cast<float>(kCeiling));
      frame[c] = static_cast<int16_t>(std::lrint(clamped));
    }
    ++m_time;
    if (++m_blockFill == kBlock) Control();
  }
}

int32_t Enhancer::Process(int16_t* samples, int32_t frames, int32_t channels, int32_t rate) {
  if (!samples || frames <= 0 || (channels != 1 && channels != 2) || rate <= 0) return std::max(frames, 0);
  const bool fresh = channels != m_channels || rate != m_rate;
  if (fresh) Configure(channels, rate);
  if (m_settings.idleResetMs > 0) {
    const auto now = std::chrono::steady_clock::now();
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

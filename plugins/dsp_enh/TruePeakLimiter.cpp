#include "plugins/dsp_enh/TruePeakLimiter.h"

#include <algorithm>
#include <iterator>

#include "plugins/dsp_enh/Filters.h"

namespace dsp_enh {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kAttackSeconds = 0.002;
constexpr double kReleaseSeconds = 0.050;
constexpr double kKaiserBeta = 4.0;

// Modified Bessel function of the first kind, order 0 (Kaiser window).
double BesselI0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; term > 1e-12 * sum; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}

}  // namespace

TruePeakLimiter::TruePeakLimiter() {
  // Kaiser-windowed sinc fractional delays. Tap j sits j - (kHalfTaps - 1)
  // frames after the point's frame; lane 0 is that frame itself.
  double l1 = 0;
  for (int lane = 0; lane < 4; ++lane) {
    const double fraction = lane / 4.0;
    double sum = 0;
    for (int32_t j = 0; j < kTaps; ++j) {
      const double x = j - (kHalfTaps - 1) - fraction;
      const double sinc = x == 0 ? 1.0 : std::sin(kPi * x) / (kPi * x);
      const double r = x / kHalfTaps;
      const double window = BesselI0(kKaiserBeta * std::sqrt(std::max(0.0, 1 - r * r))) / BesselI0(kKaiserBeta);
      const double c = lane == 0 ? (j == kHalfTaps - 1 ? 1.0 : 0.0) : sinc * window;
      m_coef[j][lane] = static_cast<float>(c);
      sum += std::fabs(c);
    }
    l1 = std::max(l1, sum);
  }
  m_target = static_cast<float>(std::pow(10.0, kCeilingDb / 20.0));
  // No point of the window can exceed the largest frame in it times the
  // largest sum of absolute taps; a little slack covers float rounding.
  m_quiet = static_cast<float>(m_target / (l1 * 1.01));
  Configure(44100);
}

void TruePeakLimiter::Configure(double fs) {
  m_releaseK = static_cast<float>(Follow(kReleaseSeconds, fs));
  m_attack = std::clamp(static_cast<int32_t>(std::lround(kAttackSeconds * fs)), 1, kRing / 2);
  // The output frame s takes the average of the released gains of points
  // s + m_delay - m_attack + 1 .. s + m_delay; each of those holds the least
  // need of the m_hold points before it. So that every point within
  // kSupport of s is among them all: m_delay >= m_attack + kSupport - 1 and
  // m_hold >= m_delay + kSupport + 1.
  m_delay = m_attack + kSupport - 1;
  m_hold = m_delay + kSupport + 1;
  Reset();
}

void TruePeakLimiter::Reset() {
  for (auto& h : m_history) std::fill(std::begin(h), std::end(h), 0.0f);
  for (auto& line : m_line) std::fill(std::begin(line), std::end(line), 0.0f);
  m_pos = 0;
  m_hot = 0;
  m_time = 0;
  m_smooth = 1;
  std::fill(std::begin(m_average), std::end(m_average), 1.0f);
  m_sum = m_attack;
  m_minHead = m_minCount = 0;
}

void TruePeakLimiter::Control() {
  // The running sum of the average is recomputed now and then, so rounding
  // cannot pile up over hours.
  if ((m_time & 0xFFFF) < 32) {
    double sum = 0;
    for (int32_t k = 0; k < m_attack; ++k) sum += m_average[(m_time - 1 - k) & kMask];
    m_sum = sum;
  }
}

}  // namespace dsp_enh

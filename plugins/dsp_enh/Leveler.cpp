#include "plugins/dsp_enh/Leveler.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace dsp_enh {

namespace {

// Curve (levels in LUFS, gains in dB).
constexpr double kKnee = 6.0;       // soft knee around the target
constexpr double kRatio = 8.0;      // above the target
constexpr double kLiftSlope = 0.95; // dB of lift per dB below the target
constexpr double kMaxLift = 15.0;
// The peak gain keeps the fast level at most this far over where the curve
// would settle it.
constexpr double kPeakRoomDb = 2.0;
// The trim gives back, up to kTrimRange, the loudness the peak gain takes
// from a program: the slow average of its reduction below the platform,
// weighted by the power it acted on (as loudness weighs it).
constexpr double kTrimRange = 4.0;
// Below this the sound is a pause, whatever came before.
constexpr double kGateAbsolute = -50.0;
// This far under the platform's level the sound is a pause between words,
// for kQuietSeconds; quiet for longer, it is a quieter program (long enough
// that the room noise of a pause is not taken for one).
constexpr double kGateRelative = 20.0;
constexpr double kQuietSeconds = 3.0;
// This far over the platform's level for kSustainedSeconds, the sound is a
// loud entry; shorter, a burst.
constexpr double kOverDb = 3.0;
constexpr double kSustainedSeconds = 0.5;
// A level over the platform's counts at most this much higher, so that a
// burst moves the platform by a fraction of a decibel.
constexpr double kAverageStep = 3.0;
const double kStepFactor = std::pow(10.0, kAverageStep / 10.0);
// In a pause longer than kHoldSeconds, lift beyond kPauseLift is taken back.
constexpr double kPauseLift = 5.0;
constexpr double kHoldSeconds = 0.1;

// Time constants in seconds.
constexpr double kLookAhead = 0.0025;
constexpr double kShortTime = 0.0015;   // short mean square the fast detector follows
constexpr double kFastAttack = 0.0005;  // detector and peak gain
constexpr double kFastRelease = 0.010;  // detector
constexpr double kPeakRelease = 0.040;  // peak gain
constexpr double kMeanTime = 0.050;     // the platform's detector
constexpr double kRise = 2.0;           // platform level rising: more reduction
constexpr double kFall = 2.5;           // platform level falling: the gain comes back
constexpr double kAcquire = 0.3;        // both ways while a new program is acquired ...
constexpr double kAcquireSeconds = 1.5;  // ... for this long after a rest
constexpr double kFollow = 0.1;         // after a loud entry, until caught up
// (a quieter program is caught up with kAcquire)
constexpr double kCaughtUpDb = 1.0;
constexpr double kTrim = 2.0;
constexpr double kPark = 0.1;
constexpr double kUnpark = 0.03;
// Exact digital silence this long means no cart plays: the state rests.
constexpr double kRestSeconds = 0.5;

double Lufs(double meanSquare) { return -0.691 + 10.0 * std::log10(meanSquare + 1e-20); }
double MeanSquare(double lufs) { return std::pow(10.0, (lufs + 0.691) / 10.0); }

}  // namespace

double Leveler::CurveGain(double level) {
  const double over = level - kTargetLufs;
  double gain = 0.0;
  if (over >= kKnee / 2) {
    gain = -over * (1.0 - 1.0 / kRatio);
  } else if (over > -kKnee / 2) {
    const double x = over + kKnee / 2;
    gain = -(1.0 - 1.0 / kRatio) * x * x / (2.0 * kKnee);
  }
  if (over < 0) gain += std::min(kMaxLift, -over * kLiftSlope);
  return gain;
}

void Leveler::Configure(double fs, int32_t channels, double makeupDb) {
  m_channels = channels;
  m_makeup = makeupDb;
  Biquad design;
  design.LoudnessShelf(fs);
  m_shelf.Design(design);
  design.LoudnessHighPass(fs);
  m_highPass.Design(design);
  m_delay = std::clamp(static_cast<int32_t>(std::lround(kLookAhead * fs)), 1, kRing - 1);
  const double blocks = fs / kBlock;
  m_shortK = Follow(kShortTime, blocks);
  m_fastUpK = Follow(kFastAttack, blocks);
  m_fastDownK = Follow(kFastRelease, blocks);
  m_meanK = Follow(kMeanTime, blocks);
  m_attackK = Follow(kFastAttack, blocks);
  m_releaseK = Follow(kPeakRelease, blocks);
  m_riseK = Follow(kRise, blocks);
  m_fallK = Follow(kFall, blocks);
  m_acquireK = Follow(kAcquire, blocks);
  m_followK = Follow(kFollow, blocks);
  m_trimK = Follow(kTrim, blocks);
  m_parkK = Follow(kPark, blocks);
  m_unparkK = Follow(kUnpark, blocks);
  m_acquireBlocks = std::llround(kAcquireSeconds * blocks);
  m_sustainedBlocks = std::llround(kSustainedSeconds * blocks);
  m_quietBlocks = std::llround(kQuietSeconds * blocks);
  m_holdBlocks = std::llround(kHoldSeconds * blocks);
  m_restFrames = std::llround(kRestSeconds * fs);
  Reset();
}

void Leveler::Rest() {
  m_platformPower = MeanSquare(kTargetLufs);
  m_platformLevel = kTargetLufs;
  m_peakGain = 0;
  m_park = 0;
  // As if a program at the target had played without reduction, so that
  // the first blocks of a program weigh no more than they should.
  m_trimWeighted = 0;
  m_trimPower = MeanSquare(kTargetLufs);
  m_acquired = 0;
  m_overCount = m_underCount = m_pauseCount = 0;
  m_following = false;
}

void Leveler::Reset() {
  m_shelf.Clear();
  m_highPass.Clear();
  for (auto& line : m_line) std::fill(std::begin(line), std::end(line), 0.0f);
  m_time = 0;
  m_blockPower = 0;
  m_silentFrames = 0;
  m_shortPower = m_fastPower = m_meanPower = 0;
  Rest();
  m_gain = static_cast<float>(std::pow(10.0, (CurveGain(kTargetLufs) + m_makeup) / 20.0));
  m_gainStep = 0;
}

double Leveler::Trim() const { return std::min(kTrimRange, m_trimWeighted / m_trimPower); }

void Leveler::Pause() {
  // The platform holds. In a long pause, lift beyond kPauseLift goes, so
  // that the noise of the pause is not pulled up.
  m_overCount = 0;
  if (++m_pauseCount > m_holdBlocks) {
    const double lift = std::max(0.0, CurveGain(m_platformLevel) + Trim());
    m_park += (std::min(0.0, kPauseLift - lift) - m_park) * m_parkK;
  }
}

void Leveler::Program(double power) {
  // The platform follows the program's mean square (as a loudness meter
  // integrates), a new program quickly. A level over the platform counts at
  // most kAverageStep higher, unless it has proved a loud entry.
  m_pauseCount = 0;
  m_park -= m_park * m_unparkK;
  const bool acquiring = m_acquired < m_acquireBlocks;
  if (acquiring) ++m_acquired;
  const double level = m_following ? power : std::min(power, m_platformPower * kStepFactor);
  const double k = m_following ? (power > m_platformPower ? m_followK : m_acquireK)
                   : acquiring  ? m_acquireK
                   : level > m_platformPower ? m_riseK
                                             : m_fallK;
  m_platformPower += (level - m_platformPower) * k;
}

void Leveler::Control() {
  // A mono signal is heard on both speakers: it counts twice.
  const double power = m_blockPower / kBlock * (m_channels == 1 ? 2.0 : 1.0);
  m_blockPower = 0;
  m_shortPower += (power - m_shortPower) * m_shortK;
  m_fastPower += (m_shortPower - m_fastPower) * (m_shortPower > m_fastPower ? m_fastUpK : m_fastDownK);
  m_meanPower += (power - m_meanPower) * m_meanK;
  if (m_shortPower < 1e-30) m_shortPower = 0;
  if (m_fastPower < 1e-30) m_fastPower = 0;
  if (m_meanPower < 1e-30) m_meanPower = 0;
  const double fast = Lufs(m_fastPower), mean = Lufs(m_meanPower);

  if (m_silentFrames >= m_restFrames) {
    Rest();
  } else if (mean < kGateAbsolute) {
    m_underCount = 0;
    Pause();
  } else {
    // How far the level stands from the platform's, and for how long.
    const double away = mean - m_platformLevel;
    m_overCount = away > kOverDb ? m_overCount + 1 : 0;
    m_underCount = away < -kGateRelative ? m_underCount + 1 : 0;
    if (m_overCount > m_sustainedBlocks || m_underCount > m_quietBlocks) m_following = true;
    if (std::fabs(away) < kCaughtUpDb) m_following = false;
    if (m_underCount > 0 && !m_following)
      Pause();
    else
      Program(m_meanPower);
  }
  m_platformLevel = Lufs(m_platformPower);
  const double platform = CurveGain(m_platformLevel) + m_park;

  const double peakTarget = CurveGain(fast) + kPeakRoomDb;
  m_peakGain += (peakTarget - m_peakGain) * (peakTarget < m_peakGain ? m_attackK : m_releaseK);
  // Above the platform the peak gain has no say; kept just over it, it
  // needs no time to come down when it is needed.
  m_peakGain = std::min(m_peakGain, platform + 1.0);

  const double reduction = platform - std::min(m_peakGain, platform);
  if (m_pauseCount == 0 && m_overCount == 0 && !m_following) {
    // Weighted by the power as it comes out of the platform.
    const double weight = power * std::pow(10.0, platform / 10.0);
    m_trimWeighted += (weight * reduction - m_trimWeighted) * m_trimK;
    m_trimPower += (weight - m_trimPower) * m_trimK;
  }
  const double gain = platform - reduction + Trim() + m_makeup;
  const float target = static_cast<float>(std::pow(10.0, gain / 20.0));
  m_gainStep = (target - m_gain) / kBlock;

  m_shelf.Flush();
  m_highPass.Flush();
}

}  // namespace dsp_enh

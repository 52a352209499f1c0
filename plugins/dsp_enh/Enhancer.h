#pragma once
// The sound of dsp_enh: enhancer -> leveler / compressor -> true-peak
// limiter, on interleaved 16-bit mono or stereo. README.md beside this file
// says how every setting maps to the sound and what was measured.
//
// Threads: the constructor runs where the module is initialised (the host's
// main thread); Process runs on the fill thread, and so does the set-up for a
// new format it may trigger. The host never calls both at once. Process
// allocates nothing, takes no lock, logs nothing and does no I/O; every
// buffer it needs is a member.
#include <chrono>
#include <cstdint>

#include "platform/Clock.h"
#include "plugins/dsp_enh/Filters.h"
#include "plugins/dsp_enh/Leveler.h"
#include "plugins/dsp_enh/TruePeakLimiter.h"

namespace dsp_enh {

// The registry values, as read at Init. Amounts and ranges are 0 .. 100.
struct Settings {
  int32_t ambience = 0;
  int32_t ambienceRange = 30;
  int32_t boosted = 0;
  int32_t drumBass = 33;
  int32_t drumBassRange = 20;
  int32_t drySignal = 100;
  int32_t harmBass = 33;
  int32_t harmBassRange = 18;
  int32_t harmTreble = 29;
  int32_t harmTrebleRange = 38;
  int32_t volume = 60;
  // Milliseconds without a call after which the state starts afresh (a new
  // play-out); 0 never.
  int32_t idleResetMs = 500;
};

// The highest an output sample can reach: -0.3 dBFS. The true-peak limiter
// keeps every sample and every point between samples well under it.
constexpr int32_t kCeiling = 31656;

class Enhancer {
 public:
  // clock times the idle reset (the module's is the steady clock; a test
  // moves its own); it must outlive the enhancer.
  explicit Enhancer(const Settings& settings,
                    const cuewell::platform::Clock& clock = cuewell::platform::SteadyClock());

  // Processes frames in place and returns frames. Channels other than 1 or
  // 2 pass unchanged. A change of rate or channel count sets the chain up
  // for the new format and starts it afresh.
  int32_t Process(int16_t* samples, int32_t frames, int32_t channels, int32_t rate);

  // The plug-in's delay in frames at the current rate.
  int32_t Latency() const { return m_leveler.Latency() + m_limiter.Latency(); }

 private:
  static constexpr int32_t kBlock = Leveler::kBlock;
  static constexpr int kTrebleSections = 4;  // 8th-order low-pass of the exciter's band

  void Configure(int32_t channels, int32_t rate);
  void Reset();
  template <int Channels>
  void Run(int16_t* samples, int32_t frames);
  // Once per block: the gains for the next block, denormal guards.
  void Control();

  Settings m_settings;
  const cuewell::platform::Clock* m_clock;
  int32_t m_channels = 0;
  int32_t m_rate = 0;
  std::chrono::steady_clock::time_point m_lastCall{};
  int32_t m_blockFill = 0;

  // Enhancer.
  float m_dry = 1, m_bassMix = 0, m_trebleMix = 0, m_ambienceMix = 0, m_drumMax = 0, m_volume = 1;
  Biquad m_bassLow, m_bassHarm, m_drumLow, m_ambienceHigh;
  float m_drumFast = 0, m_drumSlow = 0;
  float m_drumFastUp = 0, m_drumFastDown = 0, m_drumSlowK = 0;
  float m_drumLift = 0, m_drumLiftStep = 0;
  // Exciter, a lane per channel: the band (high-pass at the corner,
  // low-pass under a quarter of the rate), its envelope, the whole signal's
  // mean square, the divisor that makes the harmonics level-linear (set per
  // block, ramped), and the high-pass that keeps only the harmonics.
  bool m_excite = false;
  Biquad4 m_trebleHigh, m_trebleLow[kTrebleSections], m_trebleHarm;
  V4 m_bandEnvelope = {0, 0, 0, 0}, m_bandSmooth = {0, 0, 0, 0}, m_fullSquare = {0, 0, 0, 0};
  V4 m_inverse = {0, 0, 0, 0}, m_inverseStep = {0, 0, 0, 0};
  V4 m_envelopeUp = {}, m_envelopeDown = {};
  float m_envelopeSmooth = 0, m_fullK = 0;

  Leveler m_leveler;
  TruePeakLimiter m_limiter;
};

}  // namespace dsp_enh

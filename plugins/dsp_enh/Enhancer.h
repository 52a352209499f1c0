#pragma once
// The sound of dsp_enh: enhancer -> RMS compressor -> look-ahead peak
// limiter, on interleaved 16-bit mono or stereo. README.md beside this file
// says how every setting maps to the sound.
//
// Threads: Configure and the constructor run where the module is
// initialised (the host's main thread); Process runs on the fill thread. The
// host never calls both at once. Process allocates nothing, takes no lock,
// logs nothing and does no I/O; every buffer it needs is a member.
#include <chrono>
#include <cstdint>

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

// The highest ceiling an output sample reaches: -0.3 dBFS.
constexpr int32_t kCeiling = 31656;
// The limiter's look-ahead, which is also the plug-in's whole delay.
constexpr double kLookAheadSeconds = 0.0025;

// Second-order section, transposed direct form II.
struct Biquad {
  float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  float z1 = 0, z2 = 0;
  float Run(float x) {
    const float y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
  void Clear() { z1 = z2 = 0; }
  // Denormal guard, once per block.
  void Flush();
  void LowPass(double fs, double f, double q);
  void HighPass(double fs, double f, double q);
  void BandPass(double fs, double f, double q);
};

class Enhancer {
 public:
  explicit Enhancer(const Settings& settings);

  // Processes frames in place and returns frames. Channels other than 1 or
  // 2 pass unchanged. A change of rate or channel count sets the chain up
  // for the new format and starts it afresh.
  int32_t Process(int16_t* samples, int32_t frames, int32_t channels, int32_t rate);

  // The plug-in's delay in frames at the current rate.
  int32_t Latency() const { return m_delay; }

 private:
  static constexpr int32_t kBlock = 32;       // control-rate block in frames
  static constexpr int32_t kMaxDelay = 1024;  // ring size: look-ahead up to 1023 frames
  static constexpr int32_t kRingMask = kMaxDelay - 1;

  void Configure(int32_t channels, int32_t rate);
  void Reset();
  template <int Channels>
  void Run(int16_t* samples, int32_t frames);
  // Once per block: compressor gain and drum lift for the next block.
  void Control();
  void FlushState();

  Settings m_settings;
  int32_t m_channels = 0;
  int32_t m_rate = 0;
  std::chrono::steady_clock::time_point m_lastCall{};

  // Enhancer.
  float m_dry = 1, m_bassMix = 0, m_trebleMix = 0, m_ambienceMix = 0, m_drumMax = 0, m_volume = 1;
  Biquad m_bassLow, m_bassHarm, m_drumLow, m_ambienceHigh;
  Biquad m_trebleHigh[2], m_trebleHarm[2];
  float m_drumFast = 0, m_drumSlow = 0;
  float m_drumFastUp = 0, m_drumFastDown = 0, m_drumSlowK = 0;
  float m_drumLift = 0, m_drumLiftStep = 0;

  // Compressor (levels and gains in dB).
  double m_sumSquares = 0;
  int32_t m_blockFill = 0;
  double m_meanSquare = 0;
  double m_rmsK = 0, m_attackK = 0, m_fastReleaseK = 0, m_slowK = 0;
  double m_fastGain = 0, m_slowGain = 0;
  double m_makeup = 0;
  float m_gain = 1, m_gainStep = 0;

  // Limiter.
  float m_ceiling = 0;
  float m_releaseK = 0;
  int32_t m_delay = 1;       // look-ahead D in frames
  int32_t m_window = 2;      // hold and average length D + 1
  int64_t m_time = 0;        // frames through the limiter
  float m_smooth = 1;        // released gain before averaging
  double m_sum = 0;          // running sum of the averaging window
  float m_delayLine[2][kMaxDelay] = {};
  float m_average[kMaxDelay] = {};
  // Monotonic queue of (required gain, time) for the sliding minimum.
  float m_minValue[kMaxDelay] = {};
  int64_t m_minTime[kMaxDelay] = {};
  int32_t m_minHead = 0, m_minCount = 0;
};

}  // namespace dsp_enh

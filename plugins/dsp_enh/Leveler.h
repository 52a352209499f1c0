#pragma once
// The middle stage of dsp_enh: a look-ahead leveler and compressor on the
// loudness (K-weighted) of both channels together. Its gain is the lower of
//  - the platform: a slow, gated average of the program's level mapped
//    through a curve that pulls every program towards kTargetLufs (10:1
//    above it, 0.9 dB of lift per dB below it); it settles within seconds
//    and holds through pauses, so carts come out even and nothing pumps;
//  - the peak gain: a fast detector that keeps the short-term level at most
//    kPeakRoomDb over the target, with a quick release; it catches loud
//    entries and bursts and lets go of them at once.
// The gain is computed once per control block and ramped over it; the sound
// is delayed by the look-ahead, so the gain has arrived when a loud entry
// leaves the delay.
//
// Threads: Configure and Reset run where the chain is set up; Push and
// Control on the fill thread. Push allocates nothing.
#include <cstdint>

#include "plugins/dsp_enh/Filters.h"

namespace dsp_enh {

class Leveler {
 public:
  static constexpr int32_t kBlock = 16;  // frames per control block
  // Where the leveler puts program, in LUFS of the K-weighted sum of both
  // channels (a 1 kHz sine at -20 dBFS in both channels reads -20).
  static constexpr double kTargetLufs = -20.0;

  // Sample rate, channel count and make-up gain in dB; starts afresh.
  void Configure(double fs, int32_t channels, double makeupDb);
  // Resting state: the gain a program at the target needs, no peak gain,
  // the average acquired anew.
  void Reset();
  int32_t Latency() const { return m_delay; }

  // One frame in (full scale 1.0), the frame Latency() frames earlier out
  // with its gain. silent: the module's input frame was exact zero.
  template <int Channels>
  void Push(const float* in, float* out, bool silent);
  // Once every kBlock frames: the gain for the next block.
  void Control();

  // The gain curve of the platform in dB at a program level in LUFS.
  static double CurveGain(double level);

 private:
  static constexpr int32_t kRing = 1024;
  static constexpr int32_t kMask = kRing - 1;

  void Rest();
  // Per block: a pause (the platform holds) or program of a mean square.
  void Pause();
  void Program(double meanSquare);
  double Trim() const;

  int32_t m_channels = 2;
  double m_makeup = 0;
  Biquad4 m_shelf, m_highPass;  // K weighting, a lane per channel
  int32_t m_delay = 1;
  int64_t m_time = 0;
  float m_line[2][kRing] = {};
  float m_gain = 1, m_gainStep = 0;
  float m_blockPower = 0;
  int64_t m_silentFrames = 0;

  // Per-block coefficients and counts.
  double m_shortK = 0, m_fastUpK = 0, m_fastDownK = 0, m_meanK = 0;
  double m_attackK = 0, m_releaseK = 0;
  double m_riseK = 0, m_fallK = 0, m_acquireK = 0, m_followK = 0;
  double m_trimK = 0, m_parkK = 0, m_unparkK = 0;
  int64_t m_acquireBlocks = 0, m_sustainedBlocks = 0, m_quietBlocks = 0, m_holdBlocks = 0, m_restFrames = 0;

  // Detectors (mean squares of the weighted sum) and the gain state.
  double m_shortPower = 0, m_fastPower = 0, m_meanPower = 0;
  double m_platformPower = 0;  // the program's level as the platform sees it ...
  double m_platformLevel = 0;  // ... in LUFS
  double m_peakGain = 0;       // dB
  double m_park = 0;           // dB of lift taken back in a long pause
  double m_trimWeighted = 0, m_trimPower = 0;  // the trim's averages
  int64_t m_acquired = 0, m_overCount = 0, m_underCount = 0, m_pauseCount = 0;
  bool m_following = false;  // a loud entry or a quieter program, followed until caught up
};

template <int Channels>
inline void Leveler::Push(const float* in, float* out, bool silent) {
  const V4 weighted = m_highPass.Run(m_shelf.Run(V4{in[0], in[Channels - 1], 0, 0}));
  const V4 square = weighted * weighted;
  m_blockPower += Channels == 2 ? square[0] + square[1] : square[0];
  const int32_t now = static_cast<int32_t>(m_time & kMask);
  const int32_t from = static_cast<int32_t>((m_time - m_delay) & kMask);
  for (int c = 0; c < Channels; ++c) {
    out[c] = m_line[c][from] * m_gain;
    m_line[c][now] = in[c];
  }
  m_silentFrames = silent ? m_silentFrames + 1 : 0;
  m_gain += m_gainStep;
  ++m_time;
}

}  // namespace dsp_enh

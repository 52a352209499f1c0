#pragma once
// The last stage of dsp_enh: a look-ahead limiter on the true peak. Every
// frame it interpolates the signal four times (a 32-tap fractional delay per
// phase, flat to 20 kHz at 44.1 kHz), takes the highest of the four points
// over both channels, and works out the gain that point needs to stay under
// the ceiling. That gain is held by a sliding minimum, released, and averaged
// over the attack window, with the windows placed so that every output
// sample within kSupport frames of a loud point carries the loud point's gain
// (the interpolation between output samples then stays under the ceiling too).
//
// Threads: Configure and Reset run where the chain is set up; Push and
// Control on the fill thread. Push allocates nothing.
#include <cmath>
#include <cstdint>

#include "plugins/dsp_enh/Filters.h"

namespace dsp_enh {

class TruePeakLimiter {
 public:
  // The true-peak ceiling the limiter holds, in dBTP, and as a factor of
  // full scale.
  static constexpr double kCeilingDb = -1.2;

  TruePeakLimiter();
  // Windows for sample rate fs; starts afresh.
  void Configure(double fs);
  void Reset();
  // Frames from a frame going in to the same frame coming out.
  int32_t Latency() const { return kHalfTaps + m_delay; }

  // One frame in (full scale 1.0), the frame Latency() frames earlier out.
  template <int Channels>
  void Push(const float* in, float* out);
  // Once per control block: bounds the rounding of the running sum.
  void Control();

 private:
  static constexpr int32_t kTaps = 32;  // per phase
  static constexpr int32_t kHalfTaps = kTaps / 2;
  static constexpr int32_t kSupport = 6;  // frames around a peak that share its gain
  static constexpr int32_t kRing = 1024;
  static constexpr int32_t kMask = kRing - 1;

  // Lanes: the sample itself and the points 1/4, 2/4 and 3/4 of a frame
  // later; taps run from the oldest frame of the window to the newest.
  V4 m_coef[kTaps];
  float m_quiet = 0;  // below this in every frame of the window, no point can pass the ceiling
  float m_target = 0;
  float m_releaseK = 0;
  int32_t m_delay = 1;   // frames from a point's gain to its output
  int32_t m_hold = 2;    // frames of the sliding minimum
  int32_t m_attack = 1;  // frames of the average
  // Per channel, the last kTaps frames twice over, so that the window is
  // one run of memory wherever it starts.
  alignas(16) float m_history[2][2 * kTaps] = {};
  int32_t m_pos = 0;
  int32_t m_hot = 0;  // frames left in which the window holds a loud frame
  int64_t m_time = 0;
  float m_smooth = 1;
  double m_sum = 0;
  float m_line[2][kRing] = {};
  float m_average[kRing] = {};
  float m_minValue[kRing] = {};
  int64_t m_minTime[kRing] = {};
  int32_t m_minHead = 0, m_minCount = 0;
};

template <int Channels>
inline void TruePeakLimiter::Push(const float* in, float* out) {
  bool loud = false;
  for (int c = 0; c < Channels; ++c) {
    m_history[c][m_pos] = m_history[c][m_pos + kTaps] = in[c];
    loud = loud || std::fabs(in[c]) > m_quiet;
  }
  m_pos = (m_pos + 1) & (kTaps - 1);
  if (loud) m_hot = kTaps;
  // The gain the point kHalfTaps frames back needs.
  float need = 1.0f;
  if (m_hot > 0) {
    --m_hot;
    float peak = 0.0f;
    for (int c = 0; c < Channels; ++c) {
      const float* w = &m_history[c][m_pos];
      V4 acc = {0, 0, 0, 0};
      for (int32_t j = 0; j < kTaps; ++j) acc += m_coef[j] * w[j];
      for (int l = 0; l < 4; ++l) peak = std::fmax(peak, std::fabs(acc[l]));
    }
    if (peak > m_target) need = m_target / peak;
  }
  // Sliding minimum of the need over the hold window.
  while (m_minCount > 0 && m_minValue[(m_minHead + m_minCount - 1) & kMask] >= need) --m_minCount;
  const int32_t back = (m_minHead + m_minCount) & kMask;
  m_minValue[back] = need;
  m_minTime[back] = m_time;
  ++m_minCount;
  while (m_minTime[m_minHead] <= m_time - m_hold) {
    m_minHead = (m_minHead + 1) & kMask;
    --m_minCount;
  }
  const float held = m_minValue[m_minHead];
  m_smooth = held < m_smooth ? held : m_smooth + (held - m_smooth) * m_releaseK;
  const int32_t now = static_cast<int32_t>(m_time & kMask);
  m_sum += static_cast<double>(m_smooth) - m_average[(m_time - m_attack) & kMask];
  m_average[now] = m_smooth;
  const float gain = static_cast<float>(m_sum) / static_cast<float>(m_attack);
  const int32_t from = static_cast<int32_t>((m_time - Latency()) & kMask);
  for (int c = 0; c < Channels; ++c) {
    out[c] = m_line[c][from] * gain;
    m_line[c][now] = in[c];
  }
  ++m_time;
}

}  // namespace dsp_enh

#pragma once
// Small building blocks of dsp_enh's sound: second-order sections with their
// designs, one-pole coefficients and the denormal guard. Everything here runs
// on whichever thread calls it and keeps no shared state.
#include <cmath>

namespace dsp_enh {

// A state below this is taken as zero, so that silence in gives exact silence
// out and no denormal ever forms.
inline float Flushed(float v) { return std::fabs(v) < 1e-20f ? 0.0f : v; }

// Per-step coefficient of a one-pole follower with a time constant of
// seconds, updated steps times a second.
inline double Follow(double seconds, double steps) { return 1.0 - std::exp(-1.0 / (seconds * steps)); }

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
  void Flush() {
    z1 = Flushed(z1);
    z2 = Flushed(z2);
  }
  void Set(double nb0, double nb1, double nb2, double a0, double na1, double na2);
  // Designs at sample rate fs for corner f with quality q.
  void LowPass(double fs, double f, double q);
  void HighPass(double fs, double f, double q);
  void BandPass(double fs, double f, double q);
  // The two stages of the K weighting of loudness meters (ITU-R BS.1770):
  // the +4 dB shelf above about 1.7 kHz and the high-pass at 38 Hz, for any
  // sample rate.
  void LoudnessShelf(double fs);
  void LoudnessHighPass(double fs);
};

// Four lanes of float, one per channel (lanes past the channel count idle).
using V4 = float __attribute__((vector_size(16)));

// The same section on every lane, with a state per lane.
struct Biquad4 {
  float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  V4 z1 = {0, 0, 0, 0}, z2 = {0, 0, 0, 0};
  V4 Run(V4 x) {
    const V4 y = b0 * x + z1;
    z1 = b1 * x - a1 * y + z2;
    z2 = b2 * x - a2 * y;
    return y;
  }
  void Design(const Biquad& d) {
    b0 = d.b0, b1 = d.b1, b2 = d.b2, a1 = d.a1, a2 = d.a2;
  }
  void Clear() { z1 = z2 = V4{0, 0, 0, 0}; }
  void Flush() {
    for (int l = 0; l < 4; ++l) {
      z1[l] = Flushed(z1[l]);
      z2[l] = Flushed(z2[l]);
    }
  }
};

}  // namespace dsp_enh

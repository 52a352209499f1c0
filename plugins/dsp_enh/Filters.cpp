/*
 * Computes the coefficients of the second-order sections. Each design forms the raw numerator and
 * denominator terms in double and passes them to Set.
 */
#include "plugins/dsp_enh/Filters.h"

namespace dsp_enh {

namespace {
constexpr double kPi = 3.14159265358979323846;
}  // namespace

// Dividing by a0 in double, before narrowing to float, lets Run treat the leading denominator term
// as 1.
void Biquad::Set(double nb0, double nb1, double nb2, double a0, double na1, double na2) {
  b0 = static_cast<float>(nb0 / a0);
  b1 = static_cast<float>(nb1 / a0);
  b2 = static_cast<float>(nb2 / a0);
  a1 = static_cast<float>(na1 / a0);
  a2 = static_cast<float>(na2 / a0);
}

void Biquad::LowPass(double fs, double f, double q) {
  // Example: at f = fs/4 and q = 0.7071, w = pi/2, c = 0 and alpha = 1/(2q), which is about 0.707.
  const double w = 2 * kPi * f / fs, c = std::cos(w), alpha = std::sin(w) / (2 * q);
  Set((1 - c) / 2, 1 - c, (1 - c) / 2, 1 + alpha, -2 * c, 1 - alpha);
}

void Biquad::HighPass(double fs, double f, double q) {
  const double w = 2 * kPi * f / fs, c = std::cos(w), alpha = std::sin(w) / (2 * q);
  Set((1 + c) / 2, -(1 + c), (1 + c) / 2, 1 + alpha, -2 * c, 1 - alpha);
}

void Biquad::BandPass(double fs, double f, double q) {
  const double w = 2 * kPi * f / fs, c = std::cos(w), alpha = std::sin(w) / (2 * q);
  Set(alpha, 0, -alpha, 1 + alpha, -2 * c, 1 - alpha);
}

void Biquad::LoudnessShelf(double fs) {
  const double f0 = 1681.974450955533, gainDb = 3.999843853973347, q = 0.7071752369554196;
  // k = tan(pi f0 / fs) pre-warps the corner, so the bilinear design keeps f0 at any sample rate.
  const double k = std::tan(kPi * f0 / fs);
  const double vh = std::pow(10.0, gainDb / 20.0), vb = std::pow(vh, 0.4996667741545416);
  Set(vh + vb * k / q + k * k, 2 * (k * k - vh), vh - vb * k / q + k * k, 1 + k / q + k * k, 2 * (k * k - 1),
      1 - k / q + k * k);
}

void Biquad::LoudnessHighPass(double fs) {
  const double f0 = 38.13547087602444, q = 0.5003270373238773;
  const double k = std::tan(kPi * f0 / fs);
  // The numerator 1, -2, 1 puts a double zero at DC, so a constant input settles to zero output.
  Set(1, -2, 1, 1 + k / q + k * k, 2 * (k * k - 1), 1 - k / q + k * k);
}

}  // namespace dsp_enh

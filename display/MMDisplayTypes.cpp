/*
 * Derives the smoothing factor and ring length for one decay strength.
 */
#include "display/MMDisplayTypes.h"

#include <algorithm>
#include <cmath>

TMMDecayParams DecayParamsFor(int32_t decay) {
  decay = std::clamp(decay, 1, 16);
  double f = 0.0001;
  for (int32_t i = 0; i < decay; ++i) f = std::sqrt(f);
  TMMDecayParams p;
  p.Factor = static_cast<float>(f);
  // Decay 1 gives 0, which is raised to a one-entry ring.
  p.RingLength = std::clamp(2 * decay - 2, 1, kDecayRingMax);
  return p;
}

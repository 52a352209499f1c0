#pragma once
// Types shared by the displays: the sample layout of the pieces they take,
// and the decay (smoothing) that the level meter applies to its level and the
// light display to each spectrum bin.
#include <array>
#include <cmath>
#include <cstdint>

// TMMBits and TMMMode are the engine's own (the sample widths of its PCM
// producers, the data layout of its wave objects); the displays share them.
#include "engine/processing/MMPCMSup.h"
#include "engine/sources/MMWave.h"

enum TMMChannel { chBoth, chLeft, chRight };
// The data layout (TMMMode); a display format of 4 channels is kept as the value 3.
enum TMMDecayMode { dmNone, dmStepUp, dmExponential, dmUniform };
enum TMMLevelKind { lkHorizontal, lkVertical };
enum TMMLevelDirection { dirNormal, dirReversed, dirSymetric };

// Factor and ring length of a Decay strength: the factor is 0.0001
// square-rooted Decay times (0.01 for 1, 0.7499 for 5, 0.99105 for 10), the
// ring holds clamp(2 x Decay - 2, 1, 32) values. A new display starts with
// factor 0.0001 and ring length 1.
struct TMMDecayParams {
  float Factor = 0.0001f;
  int32_t RingLength = 1;
};
constexpr int32_t kDecayRingMax = 32;
// decay is clamped to 1..16.
TMMDecayParams DecayParamsFor(int32_t decay);

// The shared ring position, advanced once per piece: position + 1 (0 at the
// ring length), count + 1 up to the ring length.
struct TMMDecayRing {
  int32_t Position = 0;
  int32_t Count = 0;
  void Advance(int32_t ringLength) {
    if (++Position >= ringLength) Position = 0;
    if (Count < ringLength) ++Count;
  }
};

// One smoothed value v under mode. s is the value's float state (step-up and
// exponential); slot is its entry in the uniform ring at the current position
// and sum the sum of its ring entries.
inline int32_t DecayValue(TMMDecayMode mode, const TMMDecayParams& params, const TMMDecayRing& ring, int32_t v,
                          float& s, int32_t& slot, int32_t& sum) {
  switch (mode) {
    case dmStepUp:
      s = s * params.Factor;
      if (static_cast<float>(v) >= s) {
        s = static_cast<float>(v);
        return v;
      }
      return static_cast<int32_t>(s);
    case dmExponential:
      s = s * params.Factor + (1.0f - params.Factor) * static_cast<float>(v);
      return static_cast<int32_t>(std::floor(s));
    case dmUniform:
      sum = sum + v - slot;
      slot = v;
      return ring.Count > 0 ? sum / ring.Count : v;
    case dmNone:
      break;
  }
  return v;
}

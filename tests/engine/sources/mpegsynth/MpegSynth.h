#pragma once
// What the synthetic decoder library (MpegSynth.cpp) delivers: four hours of
// 44.1 kHz stereo whose sample frame k holds SynthSample(k) on both
// channels. Shared by the library and the tests that check its sound.
#include <cstdint>

constexpr uint64_t kSynthFrames = uint64_t{4} * 3600 * 44100;

// A ramp over 1000 frames, never 0 for long: a muted stretch shows.
inline int16_t SynthSample(uint64_t k) { return static_cast<int16_t>(static_cast<int64_t>(k % 1000) * 20 - 10000); }

#pragma once
// The player's settings of its slot meters, master meter and light displays,
// for the tests and benchmarks that build the player's display set without
// the player window. Header only, no test framework.
#include "display/MMLevel.h"
#include "display/MMLight.h"

namespace playerdisplays {

// A slot meter (145 x 15).
inline void SlotMeterSettings(TMMCustomLevel& l) {
  l.SetBounds(0, 0, 145, 15);
  l.SetSensitivy(-70);
  l.SetPeakDelay(30);
  l.SetPeakSpeed(1);
  l.SetDecayMode(dmStepUp);
  l.SetDecay(5);
  l.SetPoints(0, 100);
  l.SetPoints(1, 100);
  for (int i = 3; i <= 5; ++i) l.SetColors(i, clBlack);
  l.SetBitLength(b16Bit);
  l.SetChannel(chLeft);
  l.SetMode(mStereo);
}

// The master meter (417 x 16).
inline void MasterMeterSettings(TMMCustomLevel& l) {
  l.SetBounds(0, 0, 417, 16);
  l.SetSensitivy(-52);
  l.SetPeakDelay(30);
  l.SetPeakSpeed(1);
  l.SetDecayMode(dmStepUp);
  l.SetDecay(10);
  l.SetPoints(1, 99);
  l.SetBitLength(b16Bit);
  l.SetChannel(chRight);
  l.SetMode(mStereo);
}

// A light display (345 x 90): 16-bit stereo at 44100 Hz, step-up decay 7,
// RMS bands, spheres; the first light shows the right channel, the second
// the left.
inline void LightSettings(TMMLight& l, TMMChannel channel) {
  l.SetBounds(0, 0, 345, 90);
  l.SetMode(mStereo);
  l.SetBitLength(b16Bit);
  l.SetSampleRate(44100);
  l.SetDecayMode(dmStepUp);
  l.SetDecay(7);
  l.SetPeakMode(pmRMS);
  l.SetKind(lkSphere);
  l.SetChannel(channel);
}

}  // namespace playerdisplays

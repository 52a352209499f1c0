#pragma once
// The call counts every test DSP plug-in keeps (TestDSPPlugin.cpp); a test
// reads them through the exported dsp_test_counters().
#include <cstdint>

#include "plugins/abi/WinampDSP.h"

struct DspTestCounters {
  int32_t init[128];
  int32_t quit[128];
  int32_t restart[128];
  int32_t modify[128];
  int64_t framesIn;
  int32_t lastRate, lastChannels, lastBits, lastSamplesPerBuffer;
  void* lastParent;
  void* lastInstance;
};

extern "C" {
typedef DspTestCounters* (*DspTestCountersFn)(void);
// Module 9's delay in frames, taken at its next Init.
typedef void (*DspTestSetDelayFn)(int32_t frames);
}

// DSP plug-in libraries for the host tests, one source built as several
// libraries (DSP_TEST_VARIANT picks which):
//   v2     version-2 entry point; modules, by index:
//            0 pass-through            1 returns 1.5 x the frames
//            2 returns 0 frames        3 raises in ModifySamples
//            4 returns garbage (-7, then 10 x the frames, alternating)
//            5 Init fails              6 Init raises
//            7 Quit raises             8 adds 1 to every sample
//            9 delays the sound by the frames dsp_test_set_delay() set
//              (a look-ahead; Init starts it with silence)
//   old    older layout under "winampDSPGetHeader"; modules:
//            0 adds 1 to samplesPerBuffer x channels samples
//            1 Restart fails           2 Restart raises   3 no Restart
//   mm     older layout under "MMPlugInDSPGetHeader" (module 0 as in old)
//   both   exports the older and the version-2 entry point (old modules)
//   many   version 2 with 120 pass-through modules
//   v15    version 2, but the header says version 15
// Every library counts its calls in one record a test reads through
// dsp_test_counters() (the test keeps its own handle, so the counts outlive
// the host's unload).
#include "engine/processing/plugins/TestDSPPlugin.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

DspTestCounters g_counters;

// Module 9's delay line: the last g_delayFrames frames it was given.
int32_t g_delayFrames = 0;
std::vector<int16_t> g_delayLine;
size_t g_delayAt = 0;

void Delay(int16_t* samples, int32_t frames, int32_t nch) {
  const size_t size = static_cast<size_t>(g_delayFrames) * static_cast<size_t>(nch);
  if (size == 0) return;
  if (g_delayLine.size() != size) {
    g_delayLine.assign(size, 0);
    g_delayAt = 0;
  }
  for (int32_t k = 0; k < frames * nch; ++k) {
    std::swap(samples[k], g_delayLine[g_delayAt]);
    g_delayAt = (g_delayAt + 1) % size;
  }
}

int32_t ModuleIndexOf(const char* description) { return description[1] - 'A'; }

// --- version 2 --------------------------------------------------------------
int32_t Init2(winampDSPModule* m) {
  const int32_t i = static_cast<int32_t>(reinterpret_cast<intptr_t>(m->userData));
  ++g_counters.init[i];
  g_counters.lastParent = m->hwndParent;
  g_counters.lastInstance = m->hDllInstance;
  if (i == 5) return 1;
  if (i == 6) throw std::runtime_error("init raises");
  if (i == 9) g_delayLine.clear();
  return 0;
}

int32_t Modify2(winampDSPModule* m, int16_t* samples, int32_t frames, int32_t bps, int32_t nch, int32_t srate) {
  const int32_t i = static_cast<int32_t>(reinterpret_cast<intptr_t>(m->userData));
  ++g_counters.modify[i];
  g_counters.framesIn += frames;
  g_counters.lastRate = srate;
  g_counters.lastChannels = nch;
  g_counters.lastBits = bps;
  switch (i) {
    case 1: {
      // Appends the second half of the chunk again: 1.5 x the frames, and
      // the extra frames stay recognisable.
      const int32_t half = frames / 2;
      std::memcpy(samples + frames * nch, samples + half * nch, static_cast<size_t>((frames - half) * nch) * 2);
      return frames + (frames - half);
    }
    case 2:
      return 0;
    case 3:
      throw std::runtime_error("modify raises");
    case 4:
      return (g_counters.modify[i] & 1) ? -7 : frames * 10;
    case 8:
      for (int32_t k = 0; k < frames * nch; ++k) samples[k] = static_cast<int16_t>(samples[k] + 1);
      return frames;
    case 9:
      Delay(samples, frames, nch);
      return frames;
    default:
      return frames;
  }
}

void Quit2(winampDSPModule* m) {
  const int32_t i = static_cast<int32_t>(reinterpret_cast<intptr_t>(m->userData));
  ++g_counters.quit[i];
  if (i == 7) throw std::runtime_error("quit raises");
}

char g_names2[128][8];
winampDSPModule g_modules2[128];

void* GetModule2(int32_t index) {
#if defined(DSP_TEST_MANY)
  const int32_t count = 120;
#else
  const int32_t count = 10;
#endif
  if (index < 0 || index >= count) return nullptr;
  winampDSPModule& m = g_modules2[index];
  std::snprintf(g_names2[index], sizeof(g_names2[index]), "M%c", 'A' + index);
  m.description = g_names2[index];
  m.Init = Init2;
  m.ModifySamples = Modify2;
  m.Quit = Quit2;
  m.userData = reinterpret_cast<void*>(static_cast<intptr_t>(index));
  return &m;
}

// --- older layout -----------------------------------------------------------
// Counts the call and keeps what the host told the module.
int32_t CountOld(winampDSPModuleOld* m, int32_t* counts) {
  const int32_t i = ModuleIndexOf(m->description);
  ++counts[i];
  g_counters.lastRate = m->sampleRate;
  g_counters.lastChannels = m->channels;
  g_counters.lastSamplesPerBuffer = m->samplesPerBuffer;
  return i;
}

int32_t InitOld(winampDSPModuleOld* m) {
  CountOld(m, g_counters.init);
  return 0;
}

int32_t RestartOld(winampDSPModuleOld* m) {
  const int32_t i = CountOld(m, g_counters.restart);
  if (i == 1) return 1;
  if (i == 2) throw std::runtime_error("restart raises");
  return 0;
}

int32_t ModifyOld(winampDSPModuleOld* m, int16_t* samples) {
  const int32_t i = ModuleIndexOf(m->description);
  ++g_counters.modify[i];
  for (int32_t k = 0; k < m->samplesPerBuffer * m->channels; ++k) samples[k] = static_cast<int16_t>(samples[k] + 1);
  return 0;
}

void QuitOld(winampDSPModuleOld* m) { ++g_counters.quit[ModuleIndexOf(m->description)]; }

winampDSPModuleOld g_modulesOld[4];

void* GetModuleOld(int32_t index) {
  static const char* names[] = {"MA", "MB", "MC", "MD"};
  if (index < 0 || index >= 4) return nullptr;
  winampDSPModuleOld& m = g_modulesOld[index];
  m.description = names[index];
  m.Init = InitOld;
  m.Restart = index == 3 ? nullptr : RestartOld;
  m.ModifySamples = ModifyOld;
  m.Quit = QuitOld;
  return &m;
}

#if defined(DSP_TEST_V15)
[[maybe_unused]] winampDSPHeader g_header2 = {15, "Test DSP v15", GetModule2};
#else
[[maybe_unused]] winampDSPHeader g_header2 = {kWinampDSPVersion, "Test DSP v2", GetModule2};
#endif
[[maybe_unused]] winampDSPHeader g_headerOld = {kWinampDSPVersion, "Test DSP old", GetModuleOld};

}  // namespace

EXPORT DspTestCounters* dsp_test_counters() { return &g_counters; }
EXPORT void dsp_test_set_delay(int32_t frames) { g_delayFrames = frames; }

#if defined(DSP_TEST_V2) || defined(DSP_TEST_MANY) || defined(DSP_TEST_V15) || defined(DSP_TEST_BOTH)
EXPORT winampDSPHeader* winampDSPGetHeader2() { return &g_header2; }
#endif
#if defined(DSP_TEST_OLD) || defined(DSP_TEST_BOTH)
EXPORT winampDSPHeader* winampDSPGetHeader() { return &g_headerOld; }
#endif
#if defined(DSP_TEST_MM)
EXPORT winampDSPHeader* MMPlugInDSPGetHeader() { return &g_headerOld; }
#endif

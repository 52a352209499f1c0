// dsp_enh: Cuewell's compressor / limiter / enhancer as a DSP plug-in
// library with one version-2 module. The host loads it by the name
// "dsp_enh.dll" (dsp_enh.so here) and calls the module through the records
// of plugins/abi/WinampDSP.h.
//
// Init (host's main thread) reads the settings from the registry and builds
// the processing state; ModifySamples (fill thread) only processes; Quit
// frees the state. Nothing raises across the interface.
#include <algorithm>
#include <cstring>
#include <new>

#include "platform/Registry.h"
#include "plugins/abi/EnhancerSettings.h"
#include "plugins/abi/WinampDSP.h"
#include "plugins/dsp_enh/Enhancer.h"

namespace cp = cuewell::platform;

namespace {

// A 32-bit number of the settings key, clamped to lo .. hi; fallback when
// missing or of another type.
int32_t ReadSetting(const char* name, int32_t fallback, int32_t lo, int32_t hi) {
  cp::RegValue value;
  if (!cp::RegReadValue(cp::HKEY_LOCAL_MACHINE, kEnhancerSettingsKey, name, value) || value.Type != cp::REG_DWORD ||
      value.Data.size() != 4)
    return fallback;
  uint32_t raw = 0;
  for (int i = 3; i >= 0; --i) raw = (raw << 8) | value.Data[static_cast<size_t>(i)];
  return std::clamp(static_cast<int32_t>(raw), lo, hi);
}

dsp_enh::Settings ReadSettings() {
  dsp_enh::Settings s;
  auto amount = [](const char* name, int32_t fallback) { return ReadSetting(name, fallback, 0, 100); };
  s.ambience = amount("Ambience", s.ambience);
  s.ambienceRange = amount("Ambience Range", s.ambienceRange);
  s.boosted = ReadSetting("Boosted", s.boosted, 0, 1);
  s.drumBass = amount("Drum Bass", s.drumBass);
  s.drumBassRange = amount("Drum Bass range", s.drumBassRange);
  s.drySignal = amount("Dry Signal", s.drySignal);
  s.harmBass = amount("Harm Bass", s.harmBass);
  s.harmBassRange = amount("Harm Bass range", s.harmBassRange);
  s.harmTreble = amount("Harm Treble", s.harmTreble);
  s.harmTrebleRange = amount("Harm Treble Range", s.harmTrebleRange);
  s.volume = amount("Volume", s.volume);
  s.idleResetMs = ReadSetting("Idle Reset", s.idleResetMs, 0, 60000);
  // "Window State", "Window X" and "Window Y" place the configuration
  // window, which this plug-in does not have.
  return s;
}

int32_t Init(winampDSPModule* self) {
  try {
    delete static_cast<dsp_enh::Enhancer*>(self->userData);
    self->userData = nullptr;
    self->userData = new dsp_enh::Enhancer(ReadSettings());
    return 0;
  } catch (...) {
    return 1;
  }
}

int32_t ModifySamples(winampDSPModule* self, int16_t* samples, int32_t frames, int32_t bps, int32_t nch,
                      int32_t srate) {
  auto* enhancer = static_cast<dsp_enh::Enhancer*>(self->userData);
  if (!enhancer || bps != 16) return std::max(frames, 0);
  return enhancer->Process(samples, frames, nch, srate);
}

void Quit(winampDSPModule* self) {
  delete static_cast<dsp_enh::Enhancer*>(self->userData);
  self->userData = nullptr;
}

winampDSPModule g_module = {
    "Compressor / Limiter / Enhancer", nullptr, nullptr, nullptr, Init, ModifySamples, Quit, nullptr,
};

void* GetModule(int32_t index) { return index == 0 ? &g_module : nullptr; }

winampDSPHeader g_header = {kWinampDSPVersion, "Cuewell Enhancer", GetModule};

}  // namespace

extern "C" __attribute__((visibility("default"))) winampDSPHeader* winampDSPGetHeader2() { return &g_header; }

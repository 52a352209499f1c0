#pragma once
// The settings the player hands its compressor / limiter / enhancer plug-in
// ("dsp_enh.dll"): fixed values written into the plug-in's own registry key
// under HKEY_LOCAL_MACHINE at every start, replacing what the plug-in stored,
// before the plug-in's module is initialised. The plug-in reads them at Init.
// Shared by the player (engine/processing/MMEnhancerSettings.h writes them)
// and the plug-in: headers only, no dependency.
#include <cstdint>

inline constexpr const char* kEnhancerSettingsKey = "Software\\Roduredar\\Enhancer\\Version 017";

struct TEnhancerSetting {
  const char* Name;
  int32_t Value;
};
// The fourteen values in the order they are written.
inline constexpr TEnhancerSetting kPlayerEnhancerSettings[14] = {
    {"Ambience", 0},         {"Ambience Range", 30},    {"Boosted", 0},    {"Drum Bass", 33},
    {"Drum Bass range", 20}, {"Dry Signal", 100},       {"Harm Bass", 33}, {"Harm Bass range", 18},
    {"Harm Treble", 29},     {"Harm Treble Range", 38}, {"Volume", 60},    {"Window State", 0},
    {"Window X", 149},       {"Window Y", 146},
};

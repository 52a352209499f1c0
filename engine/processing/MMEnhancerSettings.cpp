/*
 * Turns each entry of the plug-in's settings table into a named value, in table order, and writes
 * the whole list under the enhancer key of the local-machine store.
 */
#include "engine/processing/MMEnhancerSettings.h"

#include "engine/core/MMUtils.h"

std::vector<cuewell::platform::RegNamedValue> PlayerEnhancerSettingValues() {
  std::vector<cuewell::platform::RegNamedValue> values;
  for (const auto& s : kPlayerEnhancerSettings) values.push_back({s.Name, RegValueOf(TMMVariant(s.Value))});
  return values;
}

void WritePlayerEnhancerSettings() {
  cuewell::platform::RegWriteValues(cuewell::platform::RegistryPath(), HKEY_LOCAL_MACHINE, kEnhancerSettingsKey,
                                    PlayerEnhancerSettingValues());
}

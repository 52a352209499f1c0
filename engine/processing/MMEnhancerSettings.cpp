#include "engine/processing/MMEnhancerSettings.h"

#include "engine/core/MMUtils.h"

void WritePlayerEnhancerSettings() {
  for (const auto& s : kPlayerEnhancerSettings)
    WriteRegValue(HKEY_LOCAL_MACHINE, kEnhancerSettingsKey, s.Name, TMMVariant(s.Value));
}

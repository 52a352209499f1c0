#pragma once
// Writing the plug-in's settings table (plugins/abi/EnhancerSettings.h) into
// the settings store, before the plug-in's module is initialised.
#include <vector>

#include "platform/Registry.h"
#include "plugins/abi/EnhancerSettings.h"

// The values as the store keeps them: 32-bit numbers, in the table's order.
std::vector<cuewell::platform::RegNamedValue> PlayerEnhancerSettingValues();
// Writes every value, all in one transaction (the key is created when
// missing). Registry failures are silent, as everywhere in the store.
void WritePlayerEnhancerSettings();

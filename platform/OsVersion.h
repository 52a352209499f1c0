#pragma once
// The operating system version record that the engine classifies at start-up.
// Linux presents itself as an NT-family system, version 5.1.
#include <cstdint>

namespace cuewell::platform {

struct OsVersionInfo {
  uint32_t PlatformId;  // 1 = 9x family, 2 = NT family
  uint32_t MajorVersion;
  uint32_t MinorVersion;
};

OsVersionInfo GetOsVersion();

}  // namespace cuewell::platform

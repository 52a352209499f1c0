/*
 * Keeps the codec manager's binding as process-wide atomic state. It starts unbound, AcmBind marks
 * it usable or unusable from the reported version, and AcmUsable binds the platform manager on
 * first use.
 */
#include "engine/sources/MMACM.h"

#include <atomic>

#include "platform/Acm.h"

namespace {

enum : int { kUnbound = 0, kUsable = 1, kUnusable = 2 };
std::atomic<int> gState{kUnbound};
std::atomic<uint32_t> gVersion{0};

}  // namespace

bool AcmBind(uint32_t (*GetVersion)()) {
  if (GetVersion == nullptr) {
    gVersion = 0;
    gState = kUnusable;
    return false;
  }
  const uint32_t version = GetVersion();
  gVersion = version;
  // The major and minor version sit in the high 16 bits. For example, 0x03320000 shifts to 0x0332,
  // which is at least 0x0200, so it is usable.
  gState = (version >> 16) >= 0x0200 ? kUsable : kUnusable;
  return gState == kUsable;
}

bool AcmInitialize() { return AcmBind(&acmGetVersion); }

void AcmShutdown() {
  gVersion = 0;
  gState = kUnusable;
}

bool AcmUsable() {
  if (gState.load() == kUnbound) AcmInitialize();
  return gState.load() == kUsable;
}

uint32_t AcmVersion() { return gVersion; }

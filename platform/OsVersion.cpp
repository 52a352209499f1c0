/*
 * Reports a fixed version record, whatever system the program runs on.
 */
#include "platform/OsVersion.h"

namespace cuewell::platform {

// Each call builds the same record; nothing is queried.
OsVersionInfo GetOsVersion() { return OsVersionInfo{2, 5, 1}; }

}  // namespace cuewell::platform

// A stand-in for the MPEG decoder library that reports interface version 24,
// one too old: the engine must refuse it.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t mpeg_Version() { return 24; }

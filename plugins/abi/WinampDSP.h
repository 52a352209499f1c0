#pragma once
// The binary interface between the DSP plug-in host and a plug-in library
// (the Winamp DSP plug-in interface and its older module layout). The host
// (engine/processing/MMPlgDSP.cpp) and every plug-in built here
// (plugins/dsp_enh, the test plug-ins) include this one header, so both sides
// agree on the records byte for byte.
//
// The records keep the field order of the 32-bit originals; every field that
// holds an address (texts, window and library handles, functions) is
// pointer-sized, so on 64-bit Linux the offsets differ from the 32-bit ones.
// The static_asserts below pin them. All functions use the C calling
// convention; a library exports one of the entry points by its C name.
//
// Plain C types only: this header is also compiled into plug-ins that know
// nothing else of the engine.
#include <cstddef>
#include <cstdint>

extern "C" {

// The entry point names, in the order the host looks for them.
#define WINAMP_DSP_ENTRY_OLD "winampDSPGetHeader"
#define WINAMP_DSP_ENTRY_MM "MMPlugInDSPGetHeader"
#define WINAMP_DSP_ENTRY_V2 "winampDSPGetHeader2"

// A library is accepted only with a header version of at least this.
constexpr int32_t kWinampDSPMinVersion = 16;
// The version a library of ours reports.
constexpr int32_t kWinampDSPVersion = 0x20;

// Version-2 module record.
struct winampDSPModule {
  const char* description;
  void* hwndParent;                        // set by the host
  void* hDllInstance;                      // set by the host (the library handle)
  void (*Config)(winampDSPModule* self);   // never called by the host
  int32_t (*Init)(winampDSPModule* self);  // 0 = success
  // Processes frames (interleaved 16-bit samples) in place; returns the
  // number of frames it leaves in samples (at most twice numFrames).
  int32_t (*ModifySamples)(winampDSPModule* self, int16_t* samples, int32_t numFrames, int32_t bps, int32_t nch,
                           int32_t srate);
  void (*Quit)(winampDSPModule* self);
  void* userData;  // the module's own; never touched by the host
};

// Older module record. The host sets sampleRate, channels and
// samplesPerBuffer before Init and Restart; ModifySamples then processes
// samplesPerBuffer frames in place.
struct winampDSPModuleOld {
  const char* description;
  void* hwndParent;    // set by the host
  void* hDllInstance;  // set by the host
  int32_t sampleRate;
  int32_t channels;
  int32_t samplesPerBuffer;
  void* reserved1;                               // never used by the host
  int32_t (*Init)(winampDSPModuleOld* self);     // 0 = success
  int32_t (*Restart)(winampDSPModuleOld* self);  // optional; 0 = success
  int32_t (*ModifySamples)(winampDSPModuleOld* self, int16_t* samples);
  void* reserved2;  // never used by the host
  void* reserved3;  // never used by the host
  void (*Quit)(winampDSPModuleOld* self);
  void* userData;  // the module's own; never touched by the host
};

// Returned by the entry point; getModule(i) gives the module record of index
// i (either layout, as void*), or null after the last one.
struct winampDSPHeader {
  int32_t version;
  const char* description;
  void* (*getModule)(int32_t index);
};

typedef winampDSPHeader* (*winampDSPGetHeaderType)(void);

}  // extern "C"

static_assert(offsetof(winampDSPHeader, version) == 0);
static_assert(offsetof(winampDSPHeader, description) == sizeof(void*));
static_assert(offsetof(winampDSPHeader, getModule) == 2 * sizeof(void*));

static_assert(offsetof(winampDSPModule, description) == 0);
static_assert(offsetof(winampDSPModule, hwndParent) == 1 * sizeof(void*));
static_assert(offsetof(winampDSPModule, hDllInstance) == 2 * sizeof(void*));
static_assert(offsetof(winampDSPModule, Config) == 3 * sizeof(void*));
static_assert(offsetof(winampDSPModule, Init) == 4 * sizeof(void*));
static_assert(offsetof(winampDSPModule, ModifySamples) == 5 * sizeof(void*));
static_assert(offsetof(winampDSPModule, Quit) == 6 * sizeof(void*));
static_assert(offsetof(winampDSPModule, userData) == 7 * sizeof(void*));

static_assert(offsetof(winampDSPModuleOld, description) == 0);
static_assert(offsetof(winampDSPModuleOld, hwndParent) == 1 * sizeof(void*));
static_assert(offsetof(winampDSPModuleOld, hDllInstance) == 2 * sizeof(void*));
static_assert(offsetof(winampDSPModuleOld, sampleRate) == 3 * sizeof(void*));
static_assert(offsetof(winampDSPModuleOld, channels) == 3 * sizeof(void*) + 4);
static_assert(offsetof(winampDSPModuleOld, samplesPerBuffer) == 3 * sizeof(void*) + 8);
static_assert(offsetof(winampDSPModuleOld, reserved1) == 3 * sizeof(void*) + 16);
static_assert(offsetof(winampDSPModuleOld, Init) == 3 * sizeof(void*) + 16 + 1 * sizeof(void*));
static_assert(offsetof(winampDSPModuleOld, Restart) == 3 * sizeof(void*) + 16 + 2 * sizeof(void*));
static_assert(offsetof(winampDSPModuleOld, ModifySamples) == 3 * sizeof(void*) + 16 + 3 * sizeof(void*));
static_assert(offsetof(winampDSPModuleOld, Quit) == 3 * sizeof(void*) + 16 + 6 * sizeof(void*));

/*
 * Loads DSP plug-in libraries and drives their modules. QueryPlugIn loads a library only long
 * enough to copy its description and module descriptions, then frees it. OpenPlugInModules loads
 * it again, keeps the handle, and binds each module record to the parent window and library
 * handle. After that, module calls go through whichever record layout the entry point selected,
 * and ClosePlugIn quits every module before freeing the library. Exceptions from plug-in code
 * become failure results, and each call sequence ends by resetting the floating-point environment.
 */
#include "engine/processing/MMPlgDSP.h"

#include <cfenv>
#include <cstring>

namespace cp = cuewell::platform;

namespace {

// The entry point found in a library, and whether it marks the version-2 record layout; a null Fn
// means no entry point was found.
struct TEntry {
  winampDSPGetHeaderType Fn = nullptr;
  bool Version2 = false;
};

// The host accepts the first entry point it finds in this order; only the
// last one marks version-2 modules, so a library that exports both an older
// and the version-2 entry point is treated as the older layout.
TEntry FindEntry(cp::LibHandle lib) {
  for (const char* name : {WINAMP_DSP_ENTRY_OLD, WINAMP_DSP_ENTRY_MM}) {
    if (auto fn = cp::GetProc<winampDSPGetHeaderType>(lib, name)) return {fn, false};
  }
  return {cp::GetProc<winampDSPGetHeaderType>(lib, WINAMP_DSP_ENTRY_V2), true};
}

// Calls the entry point; none when it raises or reports a version below 16.
winampDSPHeader* CallEntry(const TEntry& entry) {
  if (!entry.Fn) return nullptr;
  try {
    winampDSPHeader* header = entry.Fn();
    if (header && header->version >= kWinampDSPMinVersion) return header;
  } catch (...) {
  }
  return nullptr;
}

// The record of module index, or none after the last one or when the
// library raises.
void* GetModule(const winampDSPHeader* header, int32_t index) {
  if (!header->getModule) return nullptr;
  try {
    return header->getModule(index);
  } catch (...) {
    return nullptr;
  }
}

// Both layouts begin with the description text.
std::string ModuleDescription(void* record) {
  // The record's first field is read as a char pointer; a null pointer gives an empty description.
  const char* text = *static_cast<const char* const*>(record);
  return text ? std::string(text) : std::string();
}

std::string UpperCase(std::string text) {
  for (auto& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The sample rate and channel count an older-layout module is told.
void SetOldModuleFormat(winampDSPModuleOld& m, const WAVEFORMATEX* format, int32_t bytes) {
  // Without a format the module is told 22050 Hz mono. samplesPerBuffer counts frames of 16-bit
  // samples: for example, 4096 bytes of stereo give 4096 / (2 * 2) = 1024.
  m.sampleRate = format ? static_cast<int32_t>(format->nSamplesPerSec) : 22050;
  m.channels = format ? format->nChannels : 1;
  m.samplesPerBuffer = m.channels > 0 ? bytes / (m.channels * 2) : 0;
}

}  // namespace

// Resets rounding and exception masks to the default environment, so a change made inside plug-in
// code does not carry over into the host.
void RestoreDefaultFPState() { std::fesetenv(FE_DFL_ENV); }

std::unique_ptr<TPlugInDSP> QueryPlugIn(const std::string& fileName) {
  // The library is loaded only for this query and freed before returning, so the result holds no
  // handle and no module record, only copied text.
  cp::LibHandle lib = cp::LoadLibrary(fileName);
  if (!lib) return nullptr;
  std::unique_ptr<TPlugInDSP> plugIn;
  try {
    if (winampDSPHeader* header = CallEntry(FindEntry(lib))) {
      plugIn = std::make_unique<TPlugInDSP>();
      // FileName is upper-cased (ASCII letters only), while LoadName keeps the spelling that
      // OpenPlugInModules loads again.
      plugIn->FileName = UpperCase(fileName);
      plugIn->LoadName = fileName;
      plugIn->Description = header->description ? header->description : "";
      int32_t n = 0;
      // At most kMaxDSPModules records are read, and the first null record ends the list.
      while (n < kMaxDSPModules) {
        void* record = GetModule(header, n);
        if (!record) break;
        TDSPModule& m = plugIn->Modules[static_cast<size_t>(n)];
        m.Description = ModuleDescription(record);
        m.Initialised = false;
        m.OldModule = nullptr;
        m.Module2 = nullptr;
        ++n;
      }
      plugIn->Count = n;
    }
  } catch (...) {
    // An exception while filling the result discards the partial plug-in, so the caller gets null.
    plugIn.reset();
  }
  RestoreDefaultFPState();
  cp::FreeLibrary(lib);
  return plugIn;
}

bool OpenPlugInModules(TPlugInDSP& plugIn, void* parentWindow) {
  // A plug-in that is already loaded keeps its handle and modules, so a second open does nothing.
  if (plugIn.Loaded) return true;
  plugIn.Handle = cp::LoadLibrary(plugIn.LoadName);
  if (!plugIn.Handle) return false;
  const TEntry entry = FindEntry(plugIn.Handle);
  if (winampDSPHeader* header = CallEntry(entry)) {
    plugIn.Header = header;
    // Count is rebuilt from zero, because the module records must come from this loaded instance
    // of the library.
    plugIn.Count = 0;
    while (plugIn.Count < kMaxDSPModules) {
      void* record = GetModule(header, plugIn.Count);
      if (!record) break;
      TDSPModule& m = plugIn.Modules[static_cast<size_t>(plugIn.Count)];
      m.Initialised = false;
      // The layout follows the entry point, not the record: a version-2 entry gets the newer
      // record type and any other entry the older one.
      if (entry.Version2) {
        m.Module2 = static_cast<winampDSPModule*>(record);
        m.Module2->hwndParent = parentWindow;
        m.Module2->hDllInstance = plugIn.Handle;
        m.OldModule = nullptr;
      } else {
        m.OldModule = static_cast<winampDSPModuleOld*>(record);
        m.OldModule->hwndParent = parentWindow;
        m.OldModule->hDllInstance = plugIn.Handle;
        m.Module2 = nullptr;
      }
      ++plugIn.Count;
    }
    plugIn.Loaded = true;
  }
  RestoreDefaultFPState();
  // When there is no usable header, Loaded stays false and the library is freed again, so a later
  // open starts over.
  if (!plugIn.Loaded) {
    plugIn.Header = nullptr;
    cp::FreeLibrary(plugIn.Handle);
    plugIn.Handle = nullptr;
  }
  return plugIn.Loaded;
}

bool InitDSPModule(TDSPModule& module, const WAVEFORMATEX* format, int32_t bytes) {
  // An initialised module returns true without a second Init; a non-positive byte count returns
  // the current flag unchanged.
  if (module.Initialised || bytes <= 0) return module.Initialised;
  try {
    if (winampDSPModuleOld* m = module.OldModule) {
      SetOldModuleFormat(*m, format, bytes);
      // Init succeeds only when it exists and returns 0; a missing Init leaves the module
      // uninitialised.
      module.Initialised = m->Init && m->Init(m) == 0;
    } else if (winampDSPModule* m2 = module.Module2) {
      module.Initialised = m2->Init && m2->Init(m2) == 0;
    }
  } catch (...) {
    module.Initialised = false;
  }
  RestoreDefaultFPState();
  return module.Initialised;
}

bool RestartDSPModule(TDSPModule& module, const WAVEFORMATEX* format, int32_t bytes) {
  if (!module.Initialised || bytes <= 0) return false;
  bool ok = false;
  try {
    if (winampDSPModuleOld* m = module.OldModule) {
      SetOldModuleFormat(*m, format, bytes);
      // A missing Restart counts as success. Version-2 modules get no restart call and succeed
      // whenever their record is present.
      ok = !m->Restart || m->Restart(m) == 0;
    } else {
      ok = module.Module2 != nullptr;
    }
  } catch (...) {
    ok = false;
  }
  RestoreDefaultFPState();
  return ok;
}

int32_t ModifyDSPSamples(TDSPModule& module, char* data, int32_t bytes, const WAVEFORMATEX* format,
                         uint32_t capacity) {
  if (!module.Initialised || !format || bytes <= 0) return 0;
  // Bytes per frame: 16-bit stereo gives 2 * 2 = 4. A format with fewer than 8 bits per sample
  // gives 0, and nothing is processed.
  const int32_t frameSize = (format->wBitsPerSample / 8) * format->nChannels;
  if (frameSize <= 0) return 0;
  int64_t produced = 0;
  try {
    if (winampDSPModuleOld* m = module.OldModule) {
      if (!m->ModifySamples) return 0;
      // The older layout works in place on the buffer size it was told at init and reports no
      // length, so the byte count is taken as unchanged.
      m->ModifySamples(m, reinterpret_cast<int16_t*>(data));
      produced = bytes;
    } else if (winampDSPModule* m2 = module.Module2) {
      if (!m2->ModifySamples) return 0;
      // Version-2 modules take and return a frame count: 4096 bytes of 16-bit stereo go in as 1024
      // frames, and a return of 1100 frames means 4400 bytes.
      const int32_t frames = m2->ModifySamples(m2, reinterpret_cast<int16_t*>(data), bytes / frameSize,
                                               format->wBitsPerSample, format->nChannels,
                                               static_cast<int32_t>(format->nSamplesPerSec));
      produced = static_cast<int64_t>(frames) * frameSize;
    }
  } catch (...) {
    produced = 0;
  }
  RestoreDefaultFPState();
  // A negative result, or one larger than capacity, is reported as 0 bytes, so no length beyond
  // the buffer reaches the caller.
  if (produced < 0 || produced > static_cast<int64_t>(capacity)) return 0;
  return static_cast<int32_t>(produced);
}

void QuitDSPModule(TDSPModule& module) {
  if (!module.Initialised) return;
  try {
    if (winampDSPModuleOld* m = module.OldModule) {
      if (m->Quit) m->Quit(m);
    } else if (winampDSPModule* m2 = module.Module2) {
      if (m2->Quit) m2->Quit(m2);
    }
    // Initialised is cleared only when Quit returns normally; if Quit raises, the flag stays set.
    module.Initialised = false;
  } catch (...) {
  }
  RestoreDefaultFPState();
}

void ClosePlugIn(TPlugInDSP& plugIn) {
  if (!plugIn.Loaded) return;
  // Each module is quit before its record pointers are dropped, and the library is freed last,
  // since Quit runs code inside it.
  for (int32_t i = 0; i < plugIn.Count; ++i) {
    TDSPModule& m = plugIn.Modules[static_cast<size_t>(i)];
    QuitDSPModule(m);
    m.OldModule = nullptr;
    m.Module2 = nullptr;
  }
  plugIn.Header = nullptr;
  plugIn.Loaded = false;
  cp::FreeLibrary(plugIn.Handle);
  plugIn.Handle = nullptr;
}

void FreePlugIn(std::unique_ptr<TPlugInDSP>& plugIn) {
  if (!plugIn) return;
  // ClosePlugIn does nothing for a plug-in that was only queried, so such a result is simply
  // released.
  ClosePlugIn(*plugIn);
  plugIn.reset();
}

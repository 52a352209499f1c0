#pragma once
// The DSP plug-in library loader: finds a plug-in library's entry point,
// lists and binds its modules, and calls them. Every call into a library is
// guarded: whatever a module raises is swallowed here and becomes the
// failure result the function documents, so a broken plug-in never takes the
// caller down.
//
// Threads: the caller serialises every call on one record (TMMDSPPlugin does
// it with its lock). Nothing here allocates except QueryPlugIn and
// OpenPlugInModules; ModifyDSPSamples looks nothing up.
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/DynLib.h"
#include "platform/WaveFormat.h"
#include "plugins/abi/WinampDSP.h"

constexpr int32_t kMaxDSPModules = 100;

struct TDSPModule {
  std::string Description;
  bool Initialised = false;
  // The module record, in the slot of its layout; at most one is set.
  winampDSPModuleOld* OldModule = nullptr;
  winampDSPModule* Module2 = nullptr;
};

struct TPlugInDSP {
  std::string FileName;  // upper-cased, as shown to the user
  // The name as given: Linux file names are case-sensitive, so the library is
  // loaded again by this one.
  std::string LoadName;
  cuewell::platform::LibHandle Handle = nullptr;
  std::string Description;
  std::array<TDSPModule, kMaxDSPModules> Modules;
  int32_t Count = 0;
  bool Loaded = false;
  winampDSPHeader* Header = nullptr;
};

// Loads the library, lists its module descriptions (at most 100) and unloads
// it again. None when it cannot be loaded, has no entry point or reports a
// version below 16.
std::unique_ptr<TPlugInDSP> QueryPlugIn(const std::string& fileName);
// Loads the library for use and binds its module records (all uninitialised).
// On failure the library is unloaded again. Returns Loaded.
bool OpenPlugInModules(TPlugInDSP& plugIn, void* parentWindow);
// Initialises a module for the format (none: 22050 Hz mono for the older
// layout) and buffers of bytes bytes. Already initialised, or bytes <= 0:
// returns the flag unchanged.
bool InitDSPModule(TDSPModule& module, const WAVEFORMATEX* format, int32_t bytes);
// False when not initialised or bytes <= 0, or when the module's Restart
// fails or raises.
bool RestartDSPModule(TDSPModule& module, const WAVEFORMATEX* format, int32_t bytes);
// Runs the module over bytes bytes of data in place and returns the bytes it
// produced. capacity is the room at data: a count that is negative or does
// not fit it is garbage and, like an error raised inside the module, gives 0.
// Also 0 for a module that is not initialised or has no sample function.
// Restores the default floating-point state after the call.
int32_t ModifyDSPSamples(TDSPModule& module, char* data, int32_t bytes, const WAVEFORMATEX* format,
                         uint32_t capacity);
// Calls Quit when initialised; then not initialised (a raising Quit leaves
// the flag set).
void QuitDSPModule(TDSPModule& module);
// Quits every module, forgets the records and the header and unloads the
// library. Errors are swallowed.
void ClosePlugIn(TPlugInDSP& plugIn);
// ClosePlugIn, then releases the record.
void FreePlugIn(std::unique_ptr<TPlugInDSP>& plugIn);

// The floating-point control state every thread starts with; the host puts it
// back after a module ran, since a module may have changed it.
void RestoreDefaultFPState();

#pragma once
// Dynamic libraries by their Windows names, on dlopen / dlsym / dlclose.
//
// A Windows library name maps to Linux file names: the base name (after the
// last "\", "/" or ":") in lower case, its extension replaced by ".so" (".so"
// added when there is none), tried without and with a "lib" prefix:
// "dsp_enh.dll" -> "dsp_enh.so", "libdsp_enh.so"; "MMMPEG32.DLL" ->
// "mmmpeg32.so", "libmmmpeg32.so". A name that already is a Linux library name
// ("libm.so.6", "x.so") is used as it is. A name with a "/" is a path: only
// its folder is searched, with the same file names.
//
// The files are looked for beside the program, then in the installed plug-in
// folder, then on the dynamic linker's path. Any thread.
#include <string>
#include <string_view>
#include <vector>

namespace cuewell::platform {

using LibHandle = void*;

// The file names to try for a library name, in order.
std::vector<std::string> LibraryFileNames(std::string_view name);
// The folders searched before the dynamic linker's path, in order.
std::vector<std::string> LibrarySearchFolders();

// The loaded library, or null; LastLibraryError then says why. Each load
// counts: free every handle once.
LibHandle LoadLibrary(std::string_view name);
// The address of an exported symbol, or null.
void* GetProcAddress(LibHandle library, const char* symbol);
// False for a null handle or when the system refuses.
bool FreeLibrary(LibHandle library);
// The reason the calling thread's last failed load or look-up failed.
std::string LastLibraryError();

template <class Fn>
Fn GetProc(LibHandle library, const char* symbol) {
  return reinterpret_cast<Fn>(GetProcAddress(library, symbol));
}

}  // namespace cuewell::platform

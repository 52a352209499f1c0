#include "platform/LazyLib.h"

#include <dlfcn.h>

namespace cuewell::platform {

LazyLib::LazyLib(const char* soname) : m_soname(soname) {
  // RTLD_NOW: a library that lacks what it needs fails here, with a reason.
  // The handle is never closed (the library stays for the process).
  m_handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!m_handle) {
    const char* why = dlerror();
    m_error = m_soname + " cannot be loaded: " + (why ? why : "unknown error");
  }
}

void* LazyLib::Symbol(const char* symbol) {
  if (!m_handle) return nullptr;
  dlerror();
  void* address = dlsym(m_handle, symbol);
  if (!address && m_error.empty()) m_error = m_soname + " has no " + symbol;
  return address;
}

}  // namespace cuewell::platform

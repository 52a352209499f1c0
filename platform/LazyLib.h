#pragma once
// A system library opened at its first use instead of linked, so that a
// program that never needs it does not load it (and what it pulls in) at
// every start: libsqlite3 for the settings store, libjack (with libdb) for
// the JACK device, libebur128 for the loudness measurement. cuewell-play
// playing a file on a file, null or ALSA device loads none of them.
//
// The library is looked for on the dynamic linker's path only (its soname,
// as the linker would have looked for it; LD_LIBRARY_PATH, and so pw-jack,
// still apply), never beside the program. It stays loaded for the rest of
// the process: threads it started may outlive every user.
//
//   struct JackApi {
//     decltype(&jack_activate) activate = nullptr;
//     std::string error;  // set to what was missing, empty when all is there
//     void Bind(LazyLib& lib) { lib.Bind(activate, "jack_activate"); }
//   };
//   const JackApi& Jack() { return LazyApi<JackApi>("libjack.so.0"); }
//
// Any thread (the static's initialisation runs once).
#include <string>

namespace cuewell::platform {

class LazyLib {
 public:
  explicit LazyLib(const char* soname);
  LazyLib(const LazyLib&) = delete;
  LazyLib& operator=(const LazyLib&) = delete;

  // Binds fn to the library's exported symbol; false (fn null) when the
  // library or the symbol is missing.
  template <class Fn>
  bool Bind(Fn*& fn, const char* symbol) {
    fn = reinterpret_cast<Fn*>(Symbol(symbol));
    return fn != nullptr;
  }
  // Empty while the library and every symbol asked for were found; else
  // what was missing first, naming the library ("libjack.so.0 cannot be
  // loaded: ..." or "libjack.so.0 has no jack_activate").
  const std::string& Error() const { return m_error; }

 private:
  void* Symbol(const char* symbol);

  std::string m_soname;
  void* m_handle = nullptr;
  std::string m_error;
};

// The function table Api of the library soname, bound at the first call
// (which opens the library) and kept: Api has a member per function, an
// `error` string and a `void Bind(LazyLib&)` that binds each member.
template <class Api>
const Api& LazyApi(const char* soname) {
  static const Api api = [soname] {
    Api a;
    LazyLib lib(soname);
    a.Bind(lib);
    a.error = lib.Error();
    return a;
  }();
  return api;
}

}  // namespace cuewell::platform

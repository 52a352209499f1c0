// libFuzzer target: arbitrary bytes as the registry database file. Reads,
// enumeration and writes must neither crash nor hang. The store writes only
// to a new (empty) file or to a database that carries Cuewell's mark, so any
// other input must stay byte-identical through everything, and a write the
// store reports as failed must leave even a marked file as it was.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/core/MMUtils.h"

namespace {

const std::string& FuzzFile() {
  static const std::string name = [] {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/cuewell-fuzz-registry-" + std::to_string(getpid()) + ".sqlite";
  }();
  return name;
}

std::vector<char> Bytes(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void RemoveAll(const std::string& name) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::remove((name + suffix).c_str());
}

}  // namespace

// Cuewell's mark: the application id in the database header.
bool Marked(const std::vector<char>& bytes) {
  static const unsigned char kMark[4] = {0x43, 0x75, 0x57, 0x6C};
  return bytes.size() >= 100 && std::memcmp(bytes.data(), "SQLite format 3", 16) == 0 &&
         std::memcmp(bytes.data() + 68, kMark, 4) == 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& name = FuzzFile();
  RemoveAll(name);
  {
    std::ofstream out(name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  setenv("CUEWELL_REGISTRY", name.c_str(), 1);
  const std::vector<char> input(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + size);
  const bool mayChange = input.empty() || Marked(input);
  // Short sizes double as key names, so path handling is fuzzed too.
  const std::string key(reinterpret_cast<const char*>(data), size < 24 ? size : 24);

  ReadRegValue(HKEY_CURRENT_USER, "Quillworks\\Cartola", "Volume", TMMVariant(int32_t{0}));
  ReadRegValue(HKEY_LOCAL_MACHINE, key, key, TMMVariant("x"));
  cuewell::platform::RegEnumKeys(HKEY_CURRENT_USER, "");
  cuewell::platform::RegEnumValues(HKEY_CURRENT_USER, key);
  if (Bytes(name) != input) std::abort();  // reads never change the file

  const std::vector<char> before = Bytes(name);
  const uint32_t v = 1;
  const bool wrote = cuewell::platform::RegWriteValue(HKEY_CURRENT_USER, key, "v", cuewell::platform::REG_DWORD, &v, 4);
  if (!wrote && Bytes(name) != before) std::abort();
  WriteRegValue(HKEY_CURRENT_USER, "Quillworks\\Cartola", "Skin", TMMVariant("Night"));
  cuewell::platform::RegDeleteKey(HKEY_CURRENT_USER, key);
  if (!mayChange && Bytes(name) != input) std::abort();  // someone else's file was written
  RemoveAll(name);
  return 0;
}

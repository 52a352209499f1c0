// libFuzzer target: arbitrary bytes as the registry database file. Reads,
// enumeration and a write must neither crash nor hang, and a write that the
// store reports as failed must leave the file exactly as it was.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& name = FuzzFile();
  RemoveAll(name);
  {
    std::ofstream out(name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  setenv("CUEWELL_REGISTRY", name.c_str(), 1);
  // Short sizes double as key names, so path handling is fuzzed too.
  const std::string key(reinterpret_cast<const char*>(data), size < 24 ? size : 24);

  ReadRegValue(HKEY_CURRENT_USER, "Quillworks\\Cartola", "Volume", TMMVariant(int32_t{0}));
  ReadRegValue(HKEY_LOCAL_MACHINE, key, key, TMMVariant("x"));
  cuewell::platform::RegEnumKeys(HKEY_CURRENT_USER, "");
  cuewell::platform::RegEnumValues(HKEY_CURRENT_USER, key);

  const std::vector<char> before = Bytes(name);
  const uint32_t v = 1;
  if (!cuewell::platform::RegWriteValue(HKEY_CURRENT_USER, key, "v", cuewell::platform::REG_DWORD, &v, 4) &&
      Bytes(name) != before)
    std::abort();
  RemoveAll(name);
  return 0;
}

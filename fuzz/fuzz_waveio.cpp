// libFuzzer target: a file of arbitrary bytes opened as a WAVE file, then
// read through, sought in and read at the end, as a source does when it plays
// and loops.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/sources/MMWaveIO.h"

namespace {
const std::string& FuzzFile() {
  static const std::string name = [] {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/cuewell-fuzz-waveio-" + std::to_string(getpid()) + ".wav";
  }();
  return name;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& name = FuzzFile();
  FILE* f = std::fopen(name.c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);

  PWaveIOBlock block = nullptr;
  if (WaveIOOpen(name, block) == WIOERR_NOERROR) {
    if (WaveIOReopen(block) == WIOERR_NOERROR) {
      WaveIOSetBuffer(block, 4096);
      std::vector<char> buf(777);
      size_t total = 0;
      for (;;) {
        const int32_t n = WaveIORead(block, buf.data(), static_cast<int32_t>(buf.size()));
        if (n <= 0) break;
        total += static_cast<size_t>(n);
        if (total > size) std::abort();  // read more than the file holds
      }
      WaveIOSeek(block, static_cast<int32_t>(block->SampleCount / 3));
      WaveIORead(block, buf.data(), static_cast<int32_t>(buf.size()));
      WaveIOSeek(block, INT32_MAX);
      WaveIORead(block, buf.data(), static_cast<int32_t>(buf.size()));
    }
    WaveIOFinish(block);
    WaveIOFree(block);
  }
  std::remove(name.c_str());
  return 0;
}

// libFuzzer target: a file of arbitrary bytes opened as a WAVE file, then
// read, sought in and read at the end, as a source does when it plays and
// loops. When the RIFF header claims more bytes than the input holds, the
// file is extended to that size as a sparse file (a hole of zeros that costs
// nothing on disk), so size fields of gigabytes are real there: opening such
// a file must still fit the target's memory limit (fuzz_waveio.options).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
  const int fd = ::open(name.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  bool written = size == 0 || ::write(fd, data, size) == static_cast<ssize_t>(size);
  uint64_t fileSize = size;
  if (size >= 8 && std::memcmp(data, "RIFF", 4) == 0) {
    const uint64_t claimed = 8 + (uint64_t{data[4]} | (uint64_t{data[5]} << 8) | (uint64_t{data[6]} << 16) |
                                  (uint64_t{data[7]} << 24));
    if (claimed > fileSize && ::ftruncate(fd, static_cast<off_t>(claimed)) == 0) fileSize = claimed;
  }
  ::close(fd);
  if (!written) return 0;

  PWaveIOBlock block = nullptr;
  if (WaveIOOpen(name, block) == WIOERR_NOERROR) {
    if (WaveIOReopen(block) == WIOERR_NOERROR) {
      WaveIOSetBuffer(block, 4096);
      std::vector<char> buf(777);
      uint64_t total = 0;
      // Reading a sparse gigabyte would only cost time; the first 256 KB
      // show whether reads stay inside the file.
      while (total < (256u << 10)) {
        const int32_t n = WaveIORead(block, buf.data(), static_cast<int32_t>(buf.size()));
        if (n <= 0) break;
        total += static_cast<uint64_t>(n);
        if (total > fileSize) std::abort();  // read more than the file holds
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

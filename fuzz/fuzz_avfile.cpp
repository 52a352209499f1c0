// libFuzzer target: arbitrary bytes as a file for the FFmpeg file decoder,
// named with one of the extensions its class takes (the first byte picks it,
// and libavformat weighs the name when it probes). The file is read whole,
// sought in and read again, as a cart that plays, is cued and loops. It must
// never crash, hang or deliver other than the length it gave.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/sources/AVDecoder.h"

extern "C" cuewell::av::Decoder* CuewellAVOpen(const char* path, char* error, size_t errorSize);

namespace {
const char* const kExtensions[] = {".flac", ".ogg", ".opus", ".m4a", ".aac", ".aiff", ".wv", ".mka", ".caf", ".ape"};

std::string FuzzFile(uint8_t pick) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/cuewell-fuzz-avfile-" + std::to_string(getpid()) +
         kExtensions[pick % (sizeof kExtensions / sizeof *kExtensions)];
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string name = FuzzFile(data[0]);
  FILE* f = std::fopen(name.c_str(), "wb");
  if (!f) return 0;
  const bool written = std::fwrite(data + 1, 1, size - 1, f) == size - 1;
  std::fclose(f);
  if (written) {
    char error[256];
    std::unique_ptr<cuewell::av::Decoder> d(CuewellAVOpen(name.c_str(), error, sizeof error));
    if (d) {
      const int64_t frames = d->Info().Frames;
      std::vector<int16_t> buffer(4096 * 2);
      int64_t total = 0;
      for (int64_t n; (n = d->Read(buffer.data(), 4096)) > 0;) total += n;
      if (total != frames && d->ErrorText()[0] == '\0') std::abort();
      if (d->Seek(frames / 2)) d->Read(buffer.data(), 4096);
      if (d->Seek(0)) d->Read(buffer.data(), 4096);
    }
  }
  ::unlink(name.c_str());
  return 0;
}

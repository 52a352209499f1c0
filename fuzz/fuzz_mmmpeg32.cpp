// libFuzzer target: arbitrary bytes given to the MPEG decoder library as a
// file, selected, read through, sought in (front, middle, past the end),
// read again and reset, as the MPEG file source does when it plays, seeks
// and loops. The first byte picks the channel mode, the exact scan, the read
// size and (its top bit) a selection without a callback, which the library
// measures only when asked (as a probe is).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "plugins/abi/MpegApi.h"

namespace {
const std::string& FuzzFile() {
  static const std::string name = [] {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/cuewell-fuzz-mpeg-" + std::to_string(getpid()) + ".mp3";
  }();
  return name;
}

void ReadSome(MpegHandle h, std::vector<char>& buf, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    const int32_t n = mpeg_ReadDataBytes(h, buf.data(), static_cast<int32_t>(buf.size()));
    if (n <= 0 || mpeg_GetDone(h)) break;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string& name = FuzzFile();
  FILE* f = std::fopen(name.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);

  int32_t status = 0;
  const MpegCallback callback = (data[0] & 0x80) ? nullptr : [](int32_t, void*) {};
  MpegHandle h = mpeg_Init(&status, callback, nullptr);
  if (!h) return 0;
  mpeg_SetChannelMode(h, data[0] & 3);
  mpeg_SetExactPosition(h, (data[0] >> 2) & 1);
  if (mpeg_SetFileName(h, name.c_str()) == MPEG_OK && mpeg_OpenFile(h) == MPEG_OK) {
    MpegFileInfo info{};
    mpeg_GetFileInfo(h, &info);
    MpegID3Tag tag{};
    mpeg_ReadID3Tag(h, &tag);
    std::vector<char> buf(4608 + ((data[0] >> 3) & 0x0F));
    ReadSome(h, buf, 64);
    const int32_t frames = static_cast<int32_t>(info.Frames);
    for (int32_t frame : {frames / 2, 0, frames - 1, frames + 7}) {
      if (mpeg_SetPosition(h, frame) == MPEG_OK) ReadSome(h, buf, 4);
    }
    mpeg_ResetFile(h);
    ReadSome(h, buf, 2);
    mpeg_ScanFile(h, 0, 0, 0);
    mpeg_CloseFile(h);
  }
  mpeg_Done(&h);
  return 0;
}

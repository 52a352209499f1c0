// Fuzzes the codec manager through the conversion stream: a source format
// (canned or made of fuzz bytes), a destination, a chunk size, and data fed
// in pieces, then flushed. Damaged data must convert without a crash, a read
// outside a buffer or a hang; refused formats must be refused when the stream
// is opened.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/core/MMWaveFormat.h"
#include "engine/sources/MMACM.h"
#include "engine/sources/MMACMSup.h"

namespace {

WAVEFORMATEX Fmt(uint16_t tag, uint16_t ch, uint32_t rate, uint16_t ba, uint16_t bits, uint32_t avg) {
  WAVEFORMATEX f{};
  f.wFormatTag = tag;
  f.nChannels = ch;
  f.nSamplesPerSec = rate;
  f.nBlockAlign = ba;
  f.wBitsPerSample = bits;
  f.nAvgBytesPerSec = avg;
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool bound = AcmInitialize();
  if (!bound || size < 4) return 0;
  const uint8_t mode = data[0], dstSel = data[1];
  const uint32_t chunk = 1 + uint32_t(data[2]) * 37;
  data += 3;
  size -= 3;

  std::vector<uint8_t> fmt(18 + 64, 0);
  WAVEFORMATEX* f = reinterpret_cast<WAVEFORMATEX*>(fmt.data());
  if (mode % 4 == 0 && size >= 18) {
    // A header made of fuzz bytes, with up to 64 extra bytes.
    std::memcpy(fmt.data(), data, 18);
    f->cbSize = uint16_t(f->cbSize % 65);
    const size_t extra = std::min<size_t>(f->cbSize, size - 18);
    std::memcpy(fmt.data() + 18, data + 18, extra);
    data += 18 + extra;
    size -= 18 + extra;
  } else {
    const WAVEFORMATEX canned[] = {
        Fmt(7, 1, 8000, 1, 8, 8000),            // µ-law
        Fmt(6, 2, 8000, 2, 8, 16000),           // A-law
        Fmt(0x11, 2, 22050, 1024, 4, 22311),    // IMA ADPCM
        Fmt(0x31, 1, 8000, 65, 0, 1625),        // GSM 6.10
        Fmt(0x55, 2, 44100, 1, 0, 16000),       // MPEG layer 3
        Fmt(0x50, 2, 44100, 1, 0, 16000),       // MPEG layers 1/2
        Fmt(1, 1, 22050, 1, 8, 22050),          // 8-bit PCM
        Fmt(1, 2, 44100, 4, 16, 176400),        // CD PCM
    };
    *f = canned[(mode / 4) % (sizeof canned / sizeof canned[0])];
    if (f->wFormatTag == 0x11) {
      f->cbSize = 2;
      fmt[18] = 0xF9, fmt[19] = 0x03;  // 1017 samples per block
    }
  }
  WAVEFORMATEX dst{};
  const uint32_t rates[] = {8000, 11025, 22050, 44100, 48000, 96000};
  MakePCMFormat(dst, dstSel & 1 ? 8 : 16, uint16_t(1 + ((dstSel >> 1) & 1)), rates[(dstSel >> 2) % 6]);

  PMMConversionStream s = OpenConversionStream(f, &dst, nullptr, (dstSel & 0x80) == 0, chunk);
  if (s == nullptr) return 0;
  for (size_t pos = 0; pos < size;) {
    const size_t n = std::min<size_t>(s->Chunk, size - pos);
    std::memcpy(s->SourceBuffer, data + pos, n);
    pos += n;
    const int32_t got = ConvertChunk(s, int32_t(n));
    if (got > int32_t(s->OutputSize)) __builtin_trap();
  }
  for (int i = 0; i < 1000; ++i) {
    const int32_t got = FlushConversionStream(s, 0);
    if (got > int32_t(s->OutputSize)) __builtin_trap();
    if (got <= 0) break;
  }
  ResetConversionStream(s);
  CloseConversionStream(s);
  return 0;
}

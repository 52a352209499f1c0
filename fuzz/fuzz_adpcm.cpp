// Fuzzes the ADPCM block decoders with arbitrary data and parameters, and the
// ADPCM converter component fed by a source that delivers the data in
// arbitrary pieces. Any read or write outside a buffer, or a hang, is a bug.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/sources/MMADCvt.h"
#include "engine/sources/MMADPCM.h"

namespace {

class FuzzSource : public TMMDSPComponent {
 public:
  const uint8_t* data = nullptr;
  size_t size = 0, pos = 0;
  uint32_t piece = 1;
  void BufferLoad(PWaveHdr h, bool& more) override {
    size_t n = std::min<size_t>({h->dwBufferLength, size - pos, piece});
    std::memcpy(h->lpData, data + pos, n);
    pos += n;
    h->dwBytesRecorded = uint32_t(n);
    more = pos < size;
  }
};

uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const uint16_t channels = uint16_t(1 + data[0] % 5);
  const uint16_t blockAlign = U16(data + 1);
  const uint16_t spb = U16(data + 3);
  const int32_t bits = data[5] & 1 ? 8 : 16;
  const uint32_t cap = U16(data + 6) * 4u;
  data += 8;
  size -= 8;

  std::vector<uint8_t> out(cap);
  MSADPCMDecode(data, uint32_t(size), out.data(), cap, channels, blockAlign, spb, bits);
  TMMIMAState st{};
  IMADecodeTableA(data, uint32_t(size), out.data(), cap, channels, st);
  IMADecodeTableB(data, uint32_t(size), out.data(), cap, channels, st);

  // The component: a Microsoft ADPCM format with the standard table, or an
  // IMA-style one, played in pieces of arbitrary size.
  std::vector<uint8_t> fmt(18 + 32, 0);
  WAVEFORMATEX* f = reinterpret_cast<WAVEFORMATEX*>(fmt.data());
  const uint16_t tags[] = {WAVE_FORMAT_ADPCM, WAVE_FORMAT_MEDIAVISION_ADPCM, WAVE_FORMAT_ANTEX_ADPCME,
                           WAVE_FORMAT_ANTEX_DVI_OKI_ADPCME};
  f->wFormatTag = tags[spb % 4];
  f->nChannels = channels;
  f->nSamplesPerSec = 22050;
  f->nBlockAlign = blockAlign;
  f->nAvgBytesPerSec = 11025;
  f->wBitsPerSample = 4;
  f->cbSize = 32;
  uint8_t* extra = fmt.data() + 18;
  extra[0] = uint8_t(spb), extra[1] = uint8_t(spb >> 8);
  extra[2] = 7;
  for (int k = 0; k < 7; ++k) {
    std::memcpy(extra + 4 + 4 * k, &MSADPCMStandardCoefs[k].Coef1, 2);
    std::memcpy(extra + 6 + 4 * k, &MSADPCMStandardCoefs[k].Coef2, 2);
  }
  FuzzSource src;
  src.data = data;
  src.size = size;
  src.piece = 1 + blockAlign % 5000;
  TMMADPCMConverter cvt;
  cvt.SetBitLength(bits == 8 ? b8Bit : b16Bit);
  cvt.SetInput(&src);
  src.SetWaveFormat(f);
  if (!cvt.Usable()) cvt.SetEnabled(false);
  cvt.ChainOpen();
  cvt.ChainStart();
  std::vector<char> buf(1 + cap % 9000);
  bool more = true;
  // Every fill takes input or ends it, so the data bounds the loop.
  for (size_t fills = 0; more && fills <= size + 2; ++fills) {
    TMMWaveHdr h{};
    h.wh.lpData = buf.data();
    h.wh.dwBufferLength = uint32_t(buf.size());
    more = false;
    cvt.BufferLoad(&h.wh, more);
    if (h.wh.dwBytesRecorded > buf.size()) __builtin_trap();
  }
  return 0;
}

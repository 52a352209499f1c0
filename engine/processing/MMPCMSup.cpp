#include "engine/processing/MMPCMSup.h"

#include <cmath>
#include <cstring>

#include "engine/core/MMMulDiv.h"
#include "engine/core/MMUtils.h"

namespace {

// 16-bit samples are read and written bytewise-safe: buffers reach us at any
// address (data behind a header, offsets inside a file buffer).
inline int32_t Load16(const uint8_t* p) {
  int16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline void Store16(uint8_t* p, int32_t v) {
  const int16_t s = static_cast<int16_t>(v);
  std::memcpy(p, &s, 2);
}

// (s * g) >> 14 with a 64-bit product; >> on a negative value is arithmetic
// (C++20), so the result rounds toward minus infinity.
inline int64_t Scale(int64_t s, int32_t g) { return (s * g) >> 14; }

inline int32_t Clamp16(int64_t v, bool& clipped) {
  if (v > 32767) {
    clipped = true;
    return 32767;
  }
  if (v < -32768) {
    clipped = true;
    return -32768;
  }
  return static_cast<int32_t>(v);
}

inline uint8_t Clamp8(int64_t v, bool& clipped) {
  if (v > 127) {
    clipped = true;
    v = 127;
  } else if (v < -128) {
    clipped = true;
    v = -128;
  }
  return static_cast<uint8_t>(v + 128);
}

}  // namespace

void VolumeToGains(int32_t Volume, int32_t Panning, int32_t& LeftGain, int32_t& RightGain) {
  if (Panning > 0) {
    LeftGain = MulDivRound(PcmUnityGain - Panning, Volume, PcmUnityGain);
    RightGain = Volume;
  } else {
    LeftGain = Volume;
    RightGain = MulDivRound(PcmUnityGain + Panning, Volume, PcmUnityGain);
  }
}

bool PcmApplyGain(const WAVEFORMATEX* Format, void* Data, uint32_t Bytes, int32_t LeftGain,
                  int32_t RightGain) {
  if (Format == nullptr || Format->wFormatTag != WAVE_FORMAT_PCM || Data == nullptr) return false;
  uint8_t* p = static_cast<uint8_t*>(Data);
  const bool eight = Format->wBitsPerSample == 8;
  const bool mono = Format->nChannels == 1;
  bool clipped = false;
  if (mono) {
    if (LeftGain == PcmUnityGain) return false;
    if (eight) {
      for (uint32_t i = 0; i < Bytes; ++i) p[i] = Clamp8(Scale(int32_t(p[i]) - 128, LeftGain), clipped);
    } else {
      const uint32_t n = Bytes / 2;
      for (uint32_t i = 0; i < n; ++i, p += 2) Store16(p, Clamp16(Scale(Load16(p), LeftGain), clipped));
    }
    return clipped;
  }
  if (LeftGain == PcmUnityGain && RightGain == PcmUnityGain) return false;
  if (eight) {
    const uint32_t n = Bytes / 2;
    for (uint32_t i = 0; i < n; ++i, p += 2) {
      p[0] = Clamp8(Scale(int32_t(p[0]) - 128, LeftGain), clipped);
      p[1] = Clamp8(Scale(int32_t(p[1]) - 128, RightGain), clipped);
    }
  } else {
    const uint32_t n = Bytes / 4;
    for (uint32_t i = 0; i < n; ++i, p += 4) {
      Store16(p, Clamp16(Scale(Load16(p), LeftGain), clipped));
      Store16(p + 2, Clamp16(Scale(Load16(p + 2), RightGain), clipped));
    }
  }
  return clipped;
}

TMMMixList* CreateMixList(int32_t n) {
  if (n < 0) n = 0;
  const int64_t size = int64_t(sizeof(TMMMixList)) + int64_t(n) * int64_t(sizeof(const int16_t*));
  return static_cast<TMMMixList*>(AllocZeroed(size));
}

void FreeMixList(TMMMixList*& List) { FreeBlock(List); }

bool PcmMixStereo16(uint32_t Bytes, int32_t Count, const TMMMixList* List, int32_t* Accumulator,
                    int16_t* Output) {
  if (Bytes == 0) return false;
  const uint32_t frames = Bytes / 4;
  if (Count <= 0 || List == nullptr) {
    std::memset(Output, 0, size_t(frames) * 4);
    return false;
  }
  const uint32_t values = frames * 2;
  const int32_t lg = List->LeftGain;
  const int32_t rg = List->RightGain;
  // One input at unity gain is the input itself: 16-bit data cannot clip.
  // (The sub-mixer of a playing slot and the master mixer both have this
  // case for every buffer.)
  if (Count == 1 && lg == PcmUnityGain && rg == PcmUnityGain) {
    std::memcpy(Output, List->Buffers[0], size_t(values) * 2);
    return false;
  }
  // Four 16-bit inputs sum to at most 17 bits: the accumulator cannot overflow.
  int32_t* __restrict acc = Accumulator;
  int16_t* __restrict out = Output;
  const int16_t* last = List->Buffers[Count - 1];
  for (uint32_t i = 0; i < values; ++i) acc[i] = last[i];
  for (int32_t k = Count - 2; k >= 0; --k) {
    const int16_t* __restrict in = List->Buffers[k];
    for (uint32_t i = 0; i < values; ++i) acc[i] += in[i];
  }
  // Clipping is noted without a branch per sample, so the loops vectorise.
  int64_t over = 0;
  if (lg == PcmUnityGain && rg == PcmUnityGain) {
    for (uint32_t i = 0; i < values; ++i) {
      const int32_t v = acc[i];
      const int32_t c = v < -32768 ? -32768 : v > 32767 ? 32767 : v;
      over |= v ^ c;
      out[i] = static_cast<int16_t>(c);
    }
  } else {
    // The gain step is the one place where a 32-bit product could overflow
    // (sum of four full-scale inputs times a gain above unity): 64 bits here.
    for (uint32_t i = 0; i < values; i += 2) {
      const int64_t l = Scale(acc[i], lg), r = Scale(acc[i + 1], rg);
      const int64_t cl = l < -32768 ? -32768 : l > 32767 ? 32767 : l;
      const int64_t cr = r < -32768 ? -32768 : r > 32767 ? 32767 : r;
      over |= (l ^ cl) | (r ^ cr);
      out[i] = static_cast<int16_t>(cl);
      out[i + 1] = static_cast<int16_t>(cr);
    }
  }
  return over != 0;
}

uint32_t PcmConvertBits(int32_t DstBits, void* Dst, int32_t SrcBits, const void* Src,
                        uint32_t SrcBytes) {
  if (DstBits == SrcBits) {
    if (Dst != Src && SrcBytes > 0) std::memmove(Dst, Src, SrcBytes);
    return SrcBytes;
  }
  const int32_t srcSampleBytes = SrcBits / 8;
  if (srcSampleBytes <= 0) return 0;
  const uint32_t n = SrcBytes / uint32_t(srcSampleBytes);
  const uint8_t* s = static_cast<const uint8_t*>(Src);
  uint8_t* d = static_cast<uint8_t*>(Dst);
  if (SrcBits > DstBits) {
    // Forward: output byte i never lies beyond input word i, so in place works.
    for (uint32_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(Load16(s + 2 * i) / 256 + 128);
    return n;
  }
  // Backward, so that widening in place does not overwrite unread bytes.
  for (uint32_t i = n; i-- > 0;) Store16(d + 2 * i, (int32_t(s[i]) - 128) * 256);
  return 2 * n;
}

int32_t PcmFindCrossing(const WAVEFORMATEX* Format, const void* Data, uint32_t Bytes,
                        int32_t Channel, int32_t Mode, int32_t Level) {
  if (Format == nullptr || Data == nullptr) return -1;
  if (Mode == PcmCrossNone || Bytes == 0) return -1;
  if (Mode != PcmCrossRising && Mode != PcmCrossFalling) return -1;
  if (Mode == PcmCrossFalling) Level = -Level;
  const bool rising = Mode == PcmCrossRising;
  const bool eight = Format->wBitsPerSample == 8;
  const bool mono = Format->nChannels == 1;
  const uint8_t* p = static_cast<const uint8_t*>(Data);
  const int64_t T = eight ? int64_t(std::trunc(double(Level) * 127.0 / 100.0)) + 128
                          : int64_t(Level) * 327;
  auto crosses = [&](int64_t a, int64_t b) { return rising ? (a < T && T <= b) : (a > T && T >= b); };
  auto sample = [&](int64_t at) -> int64_t { return eight ? int64_t(p[at]) : int64_t(Load16(p + at)); };

  const int64_t sampleBytes = eight ? 1 : 2;
  const int64_t frame = mono ? sampleBytes : 2 * sampleBytes;
  const int64_t L = int64_t(Bytes) - int64_t(Bytes % uint32_t(frame));
  const bool testLeft = mono || Channel == 0 || Channel == 1;
  const bool testRight = !mono && (Channel == 0 || Channel == 2);
  if (!testLeft && !testRight) return -1;
  for (int64_t i = 0; L - i > 2 * frame; i += frame) {
    if (testLeft && crosses(sample(i), sample(i + frame))) return int32_t(i + frame);
    if (testRight && crosses(sample(i + sampleBytes), sample(i + sampleBytes + frame)))
      return int32_t(i + sampleBytes + frame);
  }
  return -1;
}

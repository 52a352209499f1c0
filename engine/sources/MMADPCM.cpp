/*
 * Decodes Microsoft ADPCM blocks and two IMA-style nibble streams into PCM in caller buffers.
 * MSADPCMDecode walks the source in BlockAlign-sized blocks and reads each channel's 7-byte
 * header. It writes the two header samples, then predicts each later sample from the two before it
 * with a standard coefficient pair and an adapting step. The IMA decoders share DecodeIma, which
 * turns each source byte into two 16-bit samples through a step function. That function looks up a
 * difference table by step index and 3-bit magnitude, then moves the index by kIndexStep. Tables A
 * and B are built on first use, and the caller's TMMIMAState carries sample and index from one
 * call to the next.
 */
#include "engine/sources/MMADPCM.h"

#include <array>
#include <cmath>
#include <algorithm>
#include <cstring>

const TMMADPCMCoef MSADPCMStandardCoefs[7] = {{256, 0},  {512, -256}, {0, 0},     {192, 64},
                                              {240, 0}, {460, -208}, {392, -232}};

// Step sizes indexed 0..88 by the IMA step index; row i of each difference table is derived from
// entry i.
const int16_t IMAStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

namespace {

// After each code n (the raw nibble 0..15, so negative codes use entries 8..15) the MS ADPCM step
// is scaled by kAdaptation[n] / 256.
constexpr int32_t kAdaptation[16] = {230, 230, 230, 230, 307, 409, 512, 614,
                                     768, 614, 512, 409, 307, 230, 230, 230};
// Index steps by the whole 4-bit code: the eight values, twice.
constexpr int32_t kIndexStep[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

constexpr int32_t kMaxDelta = 1 << 22;

// Little-endian signed read: bytes 0xFF, 0xFF give -1.
inline int16_t Read16(const uint8_t* p) { return int16_t(uint16_t(p[0] | (p[1] << 8))); }
inline int32_t Clamp16(int32_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

// Writes one 16-bit value as 16-bit or 8-bit PCM; false when out of room.
inline bool Put(uint8_t*& d, uint8_t* end, int32_t v, int32_t bits) {
  // 8-bit output is unsigned: the value divided by 256 (truncating toward zero) plus 128, so 0
  // becomes 128, -32768 becomes 0 and 32767 becomes 255.
  if (bits == 8) {
    if (d >= end) return false;
    *d++ = uint8_t(v / 256 + 128);
    return true;
  }
  if (end - d < 2) return false;
  const int16_t s = int16_t(v);
  // memcpy stores the sample in host byte order without needing an aligned 16-bit store.
  std::memcpy(d, &s, 2);
  d += 2;
  return true;
}

using Table = std::array<std::array<int16_t, 8>, 89>;

Table MakeTableB() {
  Table t{};
  for (int i = 0; i < 89; ++i)
    for (int k = 0; k < 8; ++k) {
      // Integer division truncates: step index 2 (step 9) with k = 7 gives 135 / 8 = 16.
      const int32_t v = (2 * k + 1) * IMAStepTable[i] / 8;
      t[i][k] = int16_t(v > 32767 ? 32767 : v);
    }
  return t;
}

// Table A: the same shape, (2k + 1) * step / 8 to the nearest integer, kept as
// wrapped 16-bit values. Four rows come from the format's own table and do
// not follow the formula exactly; they are taken as they are.
Table MakeTableA() {
  Table t{};
  for (int i = 0; i < 89; ++i)
    for (int k = 0; k < 8; ++k) {
      // lround rounds the same entry to 16.875 -> 17, one more than table B gives.
      const long v = std::lround((2 * k + 1) * double(IMAStepTable[i]) / 8.0);
      // Values above 32767 wrap through the 16-bit cast instead of saturating.
      t[i][k] = int16_t(uint16_t(uint32_t(v) & 0xFFFF));
    }
  t[0] = {0, 2, 4, 6, 8, 10, 12, 13};
  t[1] = {1, 3, 5, 7, 9, 11, 13, 15};
  t[40] = {42, 126, 211, 295, 380, 464, 548, 633};
  t[88] = {4096, 12288, 20479, 28671, -28673, -20481, -12290, -4098};
  return t;
}

const Table& TableA() {
  // Built on the first call; a function-local static is initialised once even when callers race.
  static const Table t = MakeTableA();
  return t;
}
const Table& TableB() {
  static const Table t = MakeTableB();
  return t;
}

// Keeps a step index within the 89 table rows.
inline int32_t Clip88(int32_t i) { return i < 0 ? 0 : (i > 88 ? 88 : i); }

// One code of table A: wrapping 16-bit arithmetic.
inline int32_t StepA(TMMIMAState& st, int ch, int code) {
  // The stored index is clipped before use, so any value in the state selects a real row.
  const int32_t i = Clip88(st.Index[ch]);
  const int32_t d = TableA()[i][code & 7];
  // Bit 3 of the code is the sign; bits 0..2 pick the entry in the row.
  const int32_t s = code & 8 ? st.Sample[ch] - d : st.Sample[ch] + d;
  // Wraps: 32000 + 3000 = 35000 is stored as -30536.
  st.Sample[ch] = int16_t(uint16_t(uint32_t(s) & 0xFFFF));
  // The index moves after the sample, from the clipped index: index 10 with code 5 goes to 14,
  // with code 2 to 9.
  st.Index[ch] = Clip88(i + kIndexStep[code & 15]);
  return st.Sample[ch];
}

// One code of table B: saturating arithmetic.
inline int32_t StepB(TMMIMAState& st, int ch, int code) {
  const int32_t i = Clip88(st.Index[ch]);
  const int32_t d = TableB()[i][code & 7];
  // Saturates instead: 32000 + 3000 gives 32767.
  st.Sample[ch] = Clamp16(code & 8 ? st.Sample[ch] - d : st.Sample[ch] + d);
  st.Index[ch] = Clip88(i + kIndexStep[code & 15]);
  return st.Sample[ch];
}

}  // namespace

int32_t IMATableA(int32_t Index, int32_t Code) { return TableA()[Clip88(Index)][Code & 7]; }
int32_t IMATableB(int32_t Index, int32_t Code) { return TableB()[Clip88(Index)][Code & 7]; }

// The extra bytes follow the WAVEFORMATEX struct. Their first little-endian word is samples per
// block, read only when cbSize reports at least two extra bytes.
uint16_t MSADPCMSamplesPerBlock(const WAVEFORMATEX* Format) {
  if (Format == nullptr || Format->cbSize < 2) return 0;
  const uint8_t* extra = reinterpret_cast<const uint8_t*>(Format) + sizeof(WAVEFORMATEX);
  return uint16_t(extra[0] | (extra[1] << 8));
}

bool IsDecodableMSADPCM(const WAVEFORMATEX* Format) {
  if (Format == nullptr || Format->wFormatTag != WAVE_FORMAT_ADPCM) return false;
  if (Format->wBitsPerSample != 4 || Format->nChannels < 1 || Format->nChannels > 4) return false;
  // Every block must hold a 7-byte header per channel, so 2 channels need a BlockAlign of at least
  // 14.
  if (Format->nBlockAlign < 7u * Format->nChannels || MSADPCMSamplesPerBlock(Format) < 1) return false;
  // 32 extra bytes: samples per block, the coefficient count, and seven 4-byte coefficient pairs.
  if (Format->cbSize < 4 + 4 * 7) return false;
  const uint8_t* extra = reinterpret_cast<const uint8_t*>(Format) + sizeof(WAVEFORMATEX);
  if ((extra[2] | (extra[3] << 8)) != 7) return false;
  // Pair k sits at extra byte 4 + 4k, Coef1 first. Each pair must equal the built-in one because
  // decoding uses only MSADPCMStandardCoefs.
  for (int k = 0; k < 7; ++k) {
    if (Read16(extra + 4 + 4 * k) != MSADPCMStandardCoefs[k].Coef1 ||
        Read16(extra + 6 + 4 * k) != MSADPCMStandardCoefs[k].Coef2)
      return false;
  }
  return true;
}

uint32_t MSADPCMDecode(const uint8_t* Src, uint32_t SrcBytes, uint8_t* Dst, uint32_t DstCapacity,
                       uint16_t Channels, uint16_t BlockAlign, uint16_t SamplesPerBlock, int32_t Bits) {
  // The same channel and block checks as IsDecodableMSADPCM, here on raw parameters; any failure
  // writes nothing.
  if (Src == nullptr || Dst == nullptr || Channels < 1 || Channels > 4 || SamplesPerBlock < 1) return 0;
  const uint32_t header = 7u * Channels;
  if (BlockAlign < header) return 0;
  uint8_t* d = Dst;
  uint8_t* const end = Dst + DstCapacity;
  // A block is decoded only when its whole header is present, so a trailing fragment shorter than
  // 7 * Channels bytes is dropped.
  for (uint32_t start = 0; start + header <= SrcBytes; start += BlockAlign) {
    const uint8_t* b = Src + start;
    const uint32_t blockBytes = SrcBytes - start < BlockAlign ? SrcBytes - start : BlockAlign;
    // Frames this block's bytes hold: the two header samples, then one code
    // per channel per frame.
    const uint32_t codeFrames = (blockBytes - header) * 2 / Channels;
    // Example: Channels 2 and BlockAlign 512 give header 14 and codeFrames (512 - 14) * 2 / 2 =
    // 498, so up to 500 frames, fewer when SamplesPerBlock is smaller.
    const uint32_t frames = std::min<uint32_t>(SamplesPerBlock, 2 + codeFrames);
    int32_t pred[4], delta[4], s1[4], s2[4];
    bool bad = false;
    // Header fields are arrays over channels: predictor bytes at 0, step words at Channels, then
    // sample words at 3 * Channels (s1) and 5 * Channels (s2).
    for (int c = 0; c < Channels; ++c) {
      pred[c] = b[c];
      // Only indexes 0..6 have a coefficient pair.
      if (pred[c] >= 7) bad = true;
      delta[c] = Read16(b + Channels + 2 * c);
      s1[c] = Read16(b + 3 * Channels + 2 * c);
      s2[c] = Read16(b + 5 * Channels + 2 * c);
    }
    if (bad) {
      // A damaged block: its length in silence, the next block decodes again.
      for (uint32_t f = 0; f < frames; ++f)
        for (int c = 0; c < Channels; ++c)
          if (!Put(d, end, 0, Bits)) return uint32_t(d - Dst);
      continue;
    }
    // The older sample s2 is written first, then s1, each for all channels; the produced < frames
    // guard stops after one frame when the block allows only one.
    uint32_t produced = 0;
    for (int c = 0; c < Channels && produced < frames; ++c)
      if (!Put(d, end, s2[c], Bits)) return uint32_t(d - Dst);
    if (frames >= 1) ++produced;
    for (int c = 0; c < Channels && produced < frames; ++c)
      if (!Put(d, end, s1[c], Bits)) return uint32_t(d - Dst);
    if (frames >= 2) ++produced;
    const uint8_t* code = b + header;
    uint32_t nibble = 0;  // index of the next nibble in the block's codes
    // Nibbles run across channels within a frame, high nibble first: with 2 channels, byte 0's
    // high nibble is channel 0 and its low nibble channel 1.
    for (; produced < frames; ++produced) {
      for (int c = 0; c < Channels; ++c, ++nibble) {
        const uint8_t byte = code[nibble / 2];
        const int32_t n = nibble % 2 == 0 ? byte >> 4 : byte & 0x0F;
        // Sign extension of the 4-bit code: 0xF becomes -1, 0x8 becomes -8.
        const int32_t sn = n >= 8 ? n - 16 : n;
        const int32_t coef1 = MSADPCMStandardCoefs[pred[c]].Coef1;
        const int32_t coef2 = MSADPCMStandardCoefs[pred[c]].Coef2;
        // Coefficients are in 1/256 units: pair (256, 0) gives s1 + sn * delta, pair (512, -256)
        // gives 2 * s1 - s2 + sn * delta.
        const int32_t p = ((s1[c] * coef1 + s2[c] * coef2) >> 8) + sn * delta[c];
        const int32_t v = Clamp16(p);
        // History shifts after clamping, so the next prediction uses the clamped value.
        s2[c] = s1[c];
        s1[c] = v;
        // Damaged data can make the step grow without end; valid streams
        // never come near the cap, which only keeps the arithmetic defined.
        const int64_t next = (int64_t(kAdaptation[n]) * delta[c]) >> 8;
        // Example: delta 100 with n 7 gives 614 * 100 >> 8 = 239, with n 0 gives 89; any result
        // under 16 becomes 16.
        delta[c] = next < 16 ? 16 : (next > kMaxDelta ? kMaxDelta : int32_t(next));
        if (!Put(d, end, v, Bits)) return uint32_t(d - Dst);
      }
    }
  }
  // Bytes written, including a block cut short when the output filled.
  return uint32_t(d - Dst);
}

namespace {

// The shared IMA loop: step is StepA or StepB, and antexOrder selects the table-B stereo byte
// order.
template <typename Step>
uint32_t DecodeIma(const uint8_t* Src, uint32_t SrcBytes, uint8_t* Dst, uint32_t DstCapacity, uint16_t Channels,
                   TMMIMAState& State, bool antexOrder, Step step) {
  // Only mono and stereo; any other count writes nothing and leaves State as it is.
  if (Src == nullptr || Dst == nullptr || (Channels != 1 && Channels != 2)) return 0;
  uint8_t* d = Dst;
  uint8_t* const end = Dst + DstCapacity;
  for (uint32_t i = 0; i < SrcBytes; ++i) {
    int first, second, ch0, ch1;
    if (Channels == 1) {
      const uint8_t byte = Src[i];
      // Mono: both nibbles go to channel 0, high nibble first.
      first = byte >> 4, second = byte & 15, ch0 = 0, ch1 = 0;
    } else if (antexOrder) {
      // Bytes in the order 1, 0, 3, 2, ...; a lone last byte is taken as it is.
      const uint32_t j = (i % 2 == 0) ? (i + 1 < SrcBytes ? i + 1 : i) : i - 1;
      // With 3 stereo bytes: i = 0 reads byte 1, i = 1 reads byte 0, i = 2 reads byte 2.
      const uint8_t byte = Src[j];
      first = byte >> 4, second = byte & 15, ch0 = 0, ch1 = 1;
    } else {
      const uint8_t byte = Src[i];
      // Table-A stereo: low nibble to channel 0, high nibble to channel 1.
      first = byte & 15, second = byte >> 4, ch0 = 0, ch1 = 1;
    }
    // Each byte yields 4 output bytes; decoding stops when the buffer runs out, so the result can
    // be under 4 * SrcBytes.
    if (!Put(d, end, step(State, ch0, first), 16)) break;
    if (!Put(d, end, step(State, ch1, second), 16)) break;
  }
  return uint32_t(d - Dst);
}

}  // namespace

uint32_t IMADecodeTableA(const uint8_t* Src, uint32_t SrcBytes, uint8_t* Dst, uint32_t DstCapacity,
                         uint16_t Channels, TMMIMAState& State) {
  return DecodeIma(Src, SrcBytes, Dst, DstCapacity, Channels, State, false, StepA);
}

uint32_t IMADecodeTableB(const uint8_t* Src, uint32_t SrcBytes, uint8_t* Dst, uint32_t DstCapacity,
                         uint16_t Channels, TMMIMAState& State) {
  return DecodeIma(Src, SrcBytes, Dst, DstCapacity, Channels, State, true, StepB);
}

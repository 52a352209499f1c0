#pragma once
// The ADPCM block decoders of the ADPCM converter, as pure functions over
// buffers: Microsoft ADPCM (tag 0x0002) and the headerless IMA-style formats
// (0x0003 with table A, 0x0033 and 0x0206 with table B). They never read past
// SrcBytes nor write past DstCapacity. They run on the fill thread; the only
// state is the caller's TMMIMAState.
#include <cstdint>

#include "platform/WaveFormat.h"

constexpr uint16_t WAVE_FORMAT_ADPCM = 0x0002;
constexpr uint16_t WAVE_FORMAT_MEDIAVISION_ADPCM = 0x0003;
constexpr uint16_t WAVE_FORMAT_ANTEX_ADPCME = 0x0033;
constexpr uint16_t WAVE_FORMAT_ANTEX_DVI_OKI_ADPCME = 0x0206;

struct TMMADPCMCoef {
  int16_t Coef1;
  int16_t Coef2;
};
// The seven standard predictor coefficient pairs.
extern const TMMADPCMCoef MSADPCMStandardCoefs[7];

// Valid Microsoft ADPCM as this decoder takes it: 4 bits, 1 to 4 channels, a
// block that holds the per-channel header, samples per block of at least 1,
// and exactly the seven standard coefficient pairs in the extra bytes.
bool IsDecodableMSADPCM(const WAVEFORMATEX* Format);
// The samples-per-block field (the 16-bit value at byte 18); 0 without one.
uint16_t MSADPCMSamplesPerBlock(const WAVEFORMATEX* Format);

// Decodes whole blocks of BlockAlign bytes one after the other; the last one
// may be cut short (it then gives what its bytes hold). Each block yields at
// most SamplesPerBlock frames of Bits (8 or 16) bit PCM. A block whose
// predictor index is 7 or more decodes as silence of the block's length, so a
// damaged block costs that block only. Returns the bytes written.
uint32_t MSADPCMDecode(const uint8_t* Src, uint32_t SrcBytes, uint8_t* Dst, uint32_t DstCapacity,
                       uint16_t Channels, uint16_t BlockAlign, uint16_t SamplesPerBlock, int32_t Bits);

// Running state of the IMA-style decoders: sample and step index per channel.
struct TMMIMAState {
  int32_t Sample[2];
  int32_t Index[2];
};

// IMA-style decoding to 16-bit PCM (1 or 2 channels; other counts give 0).
// Every byte gives two samples. Returns the bytes written.
// Tag 0x0003: table A, wrapping arithmetic; stereo bytes are low nibble left,
// high nibble right.
uint32_t IMADecodeTableA(const uint8_t* Src, uint32_t SrcBytes, uint8_t* Dst, uint32_t DstCapacity,
                         uint16_t Channels, TMMIMAState& State);
// Tags 0x0033 / 0x0206: table B, saturating; stereo bytes are taken in the
// order 1, 0, 3, 2, ... with high nibble left, low nibble right.
uint32_t IMADecodeTableB(const uint8_t* Src, uint32_t SrcBytes, uint8_t* Dst, uint32_t DstCapacity,
                         uint16_t Channels, TMMIMAState& State);

// The standard IMA step table (89 entries) and the two difference tables.
extern const int16_t IMAStepTable[89];
int32_t IMATableA(int32_t Index, int32_t Code);  // 16-bit value as stored (wrapped)
int32_t IMATableB(int32_t Index, int32_t Code);

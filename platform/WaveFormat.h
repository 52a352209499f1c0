#pragma once
// The wave format record and the platform buffer header, shared by the
// device layer, the codec manager and the engine. Layouts follow the WAVE file
// format and the wave-out buffer protocol; address fields are pointer-sized.
#include <cstdint>
#include <cstddef>

#pragma pack(push, 1)
struct WAVEFORMATEX {
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint16_t cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX is 18 packed bytes");

using PWaveFormatEx = WAVEFORMATEX*;

constexpr uint16_t WAVE_FORMAT_PCM = 1;

// Fills a caller-owned record with a PCM format. The block align is
// (channels * bits) >> 3 in 16-bit arithmetic, as in every WAVE header.
inline void MakePCMFormat(WAVEFORMATEX& f, uint16_t bits, uint16_t channels, uint32_t rate) {
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = static_cast<uint16_t>(static_cast<uint16_t>(channels * bits) >> 3);
  f.nAvgBytesPerSec = static_cast<uint32_t>(f.nBlockAlign) * rate;
  f.cbSize = 0;
}

// Flags of WAVEHDR::dwFlags.
constexpr uint32_t WHDR_DONE = 0x00000001;
constexpr uint32_t WHDR_PREPARED = 0x00000002;

struct WAVEHDR {
  char* lpData;              // data area
  uint32_t dwBufferLength;   // capacity before a fill, valid bytes after it
  uint32_t dwBytesRecorded;  // valid bytes written by the providers
  uintptr_t dwUser;          // not interpreted by the chain
  uint32_t dwFlags;          // WHDR_DONE, WHDR_PREPARED
  uint32_t dwLoops;
  WAVEHDR* lpNext;           // device layer field
  uintptr_t reserved;        // device layer field
};

using PWaveHdr = WAVEHDR*;

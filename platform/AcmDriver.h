#pragma once
// Internal interface between the codec manager (Acm.cpp) and its drivers.
// Not for use outside platform/.
#include <cstdint>
#include <memory>

#include "platform/Acm.h"

namespace cuewell::acm {

constexpr uint16_t kTagExtensible = 0xFFFE;

// WAVEFORMATEXTENSIBLE behind the record: valid bits, channel mask and the
// sub-format GUID, whose first two bytes are the format tag.
struct Extensible {
  uint16_t validBits;
  uint32_t mask;
  uint16_t subTag;
};

inline bool ReadExtensible(const WAVEFORMATEX& f, Extensible& e) {
  if (f.wFormatTag != kTagExtensible || f.cbSize < 22) return false;
  const uint8_t* x = reinterpret_cast<const uint8_t*>(&f) + sizeof(WAVEFORMATEX);
  e.validBits = uint16_t(x[0] | (x[1] << 8));
  e.mask = uint32_t(x[2]) | (uint32_t(x[3]) << 8) | (uint32_t(x[4]) << 16) | (uint32_t(x[5]) << 24);
  e.subTag = uint16_t(x[6] | (x[7] << 8));
  return true;
}

// One open conversion of a driver. Runs on whichever thread converts.
class DriverStream {
 public:
  virtual ~DriverStream() = default;
  // Destination bytes needed for SrcBytes of source (and the reverse).
  virtual uint32_t DestSizeFor(uint32_t SrcBytes) const = 0;
  virtual uint32_t SourceSizeFor(uint32_t DstBytes) const = 0;
  // See acmStreamConvert.
  virtual MMRESULT Convert(const uint8_t* Src, uint32_t SrcLength, uint32_t& SrcUsed, uint8_t* Dst,
                           uint32_t DstLength, uint32_t& DstUsed, uint32_t Flags) = 0;
  // Drops held data and clears the codec state.
  virtual void Reset() = 0;
};

// PCM to PCM: 8 or 16 bits, 4000 .. 100000 Hz; sources of 1 to 8 channels
// (also WAVE_FORMAT_EXTENSIBLE with a channel mask), destinations of 1, 2 or 4.
bool PcmDriverHandles(const WAVEFORMATEX& Format);
MMRESULT PcmDriverSuggest(const WAVEFORMATEX& Src, WAVEFORMATEX& Dst, uint32_t Flags);
MMRESULT PcmDriverOpen(const WAVEFORMATEX& Src, const WAVEFORMATEX& Dst, bool RealTime, bool Query,
                       std::unique_ptr<DriverStream>& Stream);

// Every WAVE tag libavcodec decodes, to 16-bit PCM of the source's channels
// and rate. Lives in the module libcuewell_acmcodec.so (codec/); the codec
// manager reaches it through CodecModuleSuggest / CodecModuleOpen, which load
// the module on first use.
MMRESULT CodecDriverSuggest(const WAVEFORMATEX& Src, WAVEFORMATEX& Dst, uint32_t Flags);
MMRESULT CodecDriverOpen(const WAVEFORMATEX& Src, const WAVEFORMATEX& Dst, bool RealTime, bool Query,
                         std::unique_ptr<DriverStream>& Stream);

// The codec driver through its module; ACMERR_NOTPOSSIBLE when the module
// cannot be loaded. Any thread.
MMRESULT CodecModuleSuggest(const WAVEFORMATEX& Src, WAVEFORMATEX& Dst, uint32_t Flags);
MMRESULT CodecModuleOpen(const WAVEFORMATEX& Src, const WAVEFORMATEX& Dst, bool RealTime, bool Query,
                         std::unique_ptr<DriverStream>& Stream);
// Whether the module has been loaded in this process.
bool CodecModuleLoaded();

}  // namespace cuewell::acm

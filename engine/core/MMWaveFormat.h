#pragma once
// Wave format records, the chain's buffer header and the position units.
// Every component keeps its own copy of a format (TMMFormat); "none" is null.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform/WaveFormat.h"

struct TMMFormatFree {
  void operator()(WAVEFORMATEX* p) const noexcept { std::free(p); }
};
// An owned copy of a wave format record, or none.
using TMMFormat = std::unique_ptr<WAVEFORMATEX, TMMFormatFree>;

// 0 for none; 18 for PCM (cbSize ignored); otherwise 18 + cbSize.
uint32_t FormatSize(const WAVEFORMATEX* format);
// Owned zero-filled copy of FormatSize bytes; a PCM copy gets cbSize 0.
// Throws std::bad_alloc when memory runs out.
TMMFormat CopyFormat(const WAVEFORMATEX* format);
// PCM, 8 or 16 bits, 1, 2 or 4 channels, 4000..100000 Hz.
bool IsProcessablePCM(const WAVEFORMATEX* format);
// True when both are none, or both present with the same FormatSize bytes.
bool SameFormat(const WAVEFORMATEX* a, const WAVEFORMATEX* b);

// 32-bit boolean of the buffer header: all bits set is true.
constexpr uint32_t MMTrue = 0xFFFFFFFFu;

// The engine's buffer header: the platform header, then the engine's fields,
// then (in the same allocation) the data area.
struct TMMWaveHdr {
  WAVEHDR wh;
  uint32_t Reserved;        // not interpreted
  uint32_t SavedLength;     // dwBytesRecorded when written to the device
  TMMWaveHdr* NextBuffer;   // buffer now playing, set just before BufferReady
  uint32_t Looping;         // sink asks sources to wrap at their end
  int32_t LoopCount;        // repetitions after the first pass; 0 = endless
  int32_t LoopsLeft;        // repetition counter, written and read by the sink
  uint32_t Looped;          // set by a source that wrapped during this fill
};
using PMMWaveHdr = TMMWaveHdr*;

inline TMMWaveHdr* AsMMWaveHdr(PWaveHdr hdr) { return reinterpret_cast<TMMWaveHdr*>(hdr); }
inline char* WaveHdrData(TMMWaveHdr* hdr) { return reinterpret_cast<char*>(hdr + 1); }

// The loop rule every source applies at the end of its data. Returns true when
// the source shall wrap to its start; then MoreBuffers and Looped are set.
bool SourceTakesLoop(TMMWaveHdr& hdr, bool& MoreBuffers);

enum TMMTimeFormats { tfMillisecond = 0, tfByte = 1, tfSample = 2 };

// Conversions between bytes, sample frames and milliseconds. Each throws
// EMMFormatError for none or for a zero rate, byte rate or block align.
int32_t BytesToSamples(const WAVEFORMATEX* format, int32_t bytes);
int32_t BytesToMs(const WAVEFORMATEX* format, int32_t bytes);
int32_t SamplesToBytes(const WAVEFORMATEX* format, int32_t samples);
int32_t SampleBytes(const WAVEFORMATEX* format);
int32_t SamplesToMs(const WAVEFORMATEX* format, int32_t samples);
int32_t MsToSamples(const WAVEFORMATEX* format, int32_t ms);
int32_t MsToBytes(const WAVEFORMATEX* format, int32_t ms);
int64_t BytesToSamples64(const WAVEFORMATEX* format, int64_t bytes);
int64_t SamplesToBytes64(const WAVEFORMATEX* format, int64_t samples);
int64_t SamplesToMs64(const WAVEFORMATEX* format, int64_t samples);
int64_t MsToSamples64(const WAVEFORMATEX* format, int64_t ms);
// The rounding of BytesToMs and MsToBytes, for positions beyond 32 bits.
int64_t BytesToMs64(const WAVEFORMATEX* format, int64_t bytes);
int64_t MsToBytes64(const WAVEFORMATEX* format, int64_t ms);
int64_t SamplesToTime(const WAVEFORMATEX* format, int64_t samples, TMMTimeFormats timeFormat);
int64_t TimeToSamples(const WAVEFORMATEX* format, int64_t value, TMMTimeFormats timeFormat);

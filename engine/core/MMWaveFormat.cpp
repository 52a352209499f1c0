/*
 * Converts between byte counts, sample counts and milliseconds for a WAVEFORMATEX, and copies,
 * compares and checks those format records. Every conversion first passes the format through
 * Usable, which throws EMMFormatError for a null format or a zero rate or block size, so no
 * divisor is zero. Results in bytes are rounded up to whole blocks. The 32-bit conversions use
 * MulDivRound and the 64-bit ones MulDiv64, and SamplesToTime and TimeToSamples dispatch to the
 * 64-bit forms by time format. SourceTakesLoop decides whether a looping header plays again and
 * updates its counters.
 */
#include "engine/core/MMWaveFormat.h"

#include <cstring>
#include <new>
#include <type_traits>

#include "engine/core/MMError.h"
#include "engine/core/MMMessages.h"
#include "engine/core/MMMulDiv.h"

uint32_t FormatSize(const WAVEFORMATEX* format) {
  if (!format) return 0;
  // PCM counts only the fixed header; any other tag adds cbSize bytes of extra data.
  if (format->wFormatTag == WAVE_FORMAT_PCM) return sizeof(WAVEFORMATEX);
  return sizeof(WAVEFORMATEX) + format->cbSize;
}

TMMFormat CopyFormat(const WAVEFORMATEX* format) {
  if (!format) return nullptr;
  const uint32_t size = FormatSize(format);
  auto* copy = static_cast<WAVEFORMATEX*>(std::calloc(1, size));
  if (!copy) throw std::bad_alloc();
  std::memcpy(copy, format, size);
  // A PCM copy gets cbSize 0, so two copies of the same PCM format compare equal in SameFormat
  // whatever cbSize their sources held.
  if (copy->wFormatTag == WAVE_FORMAT_PCM) copy->cbSize = 0;
  return TMMFormat(copy);
}

bool IsProcessablePCM(const WAVEFORMATEX* f) {
  // Accepts only 8- or 16-bit PCM with 1, 2 or 4 channels at 4000 to 100000 samples per second.
  return f && f->wFormatTag == WAVE_FORMAT_PCM && (f->wBitsPerSample == 8 || f->wBitsPerSample == 16) &&
         (f->nChannels == 1 || f->nChannels == 2 || f->nChannels == 4) && f->nSamplesPerSec >= 4000 &&
         f->nSamplesPerSec <= 100000;
}

bool SameFormat(const WAVEFORMATEX* a, const WAVEFORMATEX* b) {
  // Two nulls are equal; a null and a format are not.
  if (!a || !b) return a == b;
  const uint32_t size = FormatSize(a);
  // The sizes are compared first, so memcmp never reads past the shorter record.
  return size == FormatSize(b) && std::memcmp(a, b, size) == 0;
}

bool SourceTakesLoop(TMMWaveHdr& hdr, bool& MoreBuffers) {
  if (!hdr.Looping) return false;
  // LoopCount 0 loops without end; otherwise LoopsLeft counts down, so LoopsLeft 2 allows two more
  // loops (at 1, then 0) and the third call fails at -1.
  if (hdr.LoopCount > 0) --hdr.LoopsLeft;
  if (hdr.LoopCount == 0 || hdr.LoopsLeft >= 0) {
    MoreBuffers = true;
    hdr.Looped = MMTrue;
    return true;
  }
  return false;
}

namespace {
const WAVEFORMATEX& Usable(const WAVEFORMATEX* f) {
  if (!f || f->nSamplesPerSec == 0 || f->nAvgBytesPerSec == 0 || f->nBlockAlign == 0)
    throw EMMFormatError(EngineMessage(msgFormatUnusable));
  return *f;
}

template <typename T>
T RoundUpToBlock(T bytes, uint32_t blockAlign) {
  // Unsigned division, as the byte counts are never meant to be negative.
  using U = std::make_unsigned_t<T>;
  const U b = static_cast<U>(bytes);
  // Example: 1001 bytes with block align 4 gives 1004; exact multiples stay unchanged.
  return static_cast<T>((b + blockAlign - 1) / blockAlign * blockAlign);
}
}  // namespace

int32_t BytesToSamples(const WAVEFORMATEX* format, int32_t bytes) {
  const auto& f = Usable(format);
  // Example: 44100 Hz 16-bit stereo has nAvgBytesPerSec 176400, so 176400 bytes give 44100
  // samples.
  return MulDivRound(bytes, static_cast<int32_t>(f.nSamplesPerSec), static_cast<int32_t>(f.nAvgBytesPerSec));
}

int32_t BytesToMs(const WAVEFORMATEX* format, int32_t bytes) {
  const auto& f = Usable(format);
  return MulDivRound(bytes, 1000, static_cast<int32_t>(f.nAvgBytesPerSec));
}

int32_t SamplesToBytes(const WAVEFORMATEX* format, int32_t samples) {
  const auto& f = Usable(format);
  const int32_t b =
      MulDivRound(samples, static_cast<int32_t>(f.nAvgBytesPerSec), static_cast<int32_t>(f.nSamplesPerSec));
  // Rounding up keeps the count on a block boundary: with that format, one sample gives 4 bytes.
  return RoundUpToBlock(b, f.nBlockAlign);
}

int32_t SampleBytes(const WAVEFORMATEX* format) { return SamplesToBytes(format, 1); }

int32_t SamplesToMs(const WAVEFORMATEX* format, int32_t samples) {
  const auto& f = Usable(format);
  return MulDivRound(samples, 1000, static_cast<int32_t>(f.nSamplesPerSec));
}

int32_t MsToSamples(const WAVEFORMATEX* format, int32_t ms) {
  const auto& f = Usable(format);
  return MulDivRound(ms, static_cast<int32_t>(f.nSamplesPerSec), 1000);
}

int32_t MsToBytes(const WAVEFORMATEX* format, int32_t ms) {
  const auto& f = Usable(format);
  const int32_t b = MulDivRound(ms, static_cast<int32_t>(f.nAvgBytesPerSec), 1000);
  // Example: 10 ms at 176400 bytes per second gives 1764 bytes, already a multiple of 4.
  return RoundUpToBlock(b, f.nBlockAlign);
}

int64_t BytesToSamples64(const WAVEFORMATEX* format, int64_t bytes) {
  const auto& f = Usable(format);
  return MulDiv64(bytes, f.nSamplesPerSec, f.nAvgBytesPerSec);
}

int64_t SamplesToBytes64(const WAVEFORMATEX* format, int64_t samples) {
  const auto& f = Usable(format);
  return RoundUpToBlock(MulDiv64(samples, f.nAvgBytesPerSec, f.nSamplesPerSec), f.nBlockAlign);
}

int64_t SamplesToMs64(const WAVEFORMATEX* format, int64_t samples) {
  const auto& f = Usable(format);
  return MulDiv64(samples, 1000, f.nSamplesPerSec);
}

int64_t MsToSamples64(const WAVEFORMATEX* format, int64_t ms) {
  const auto& f = Usable(format);
  return MulDiv64(ms, f.nSamplesPerSec, 1000);
}

namespace {
// a*b/c rounded half up, for a, b, c >= 0.
int64_t MulDivRound64(int64_t a, int64_t b, int64_t c) { return (MulDiv64(a, 2 * b, c) + 1) / 2; }
}  // namespace

int64_t BytesToMs64(const WAVEFORMATEX* format, int64_t bytes) {
  const auto& f = Usable(format);
  // Example: 88200 bytes at 176400 per second give 500 ms.
  return MulDivRound64(bytes, 1000, f.nAvgBytesPerSec);
}

int64_t MsToBytes64(const WAVEFORMATEX* format, int64_t ms) {
  const auto& f = Usable(format);
  return RoundUpToBlock(MulDivRound64(ms, f.nAvgBytesPerSec, 1000), f.nBlockAlign);
}

int64_t SamplesToTime(const WAVEFORMATEX* format, int64_t samples, TMMTimeFormats timeFormat) {
  switch (timeFormat) {
    case tfMillisecond: return SamplesToMs64(format, samples);
    case tfByte: return SamplesToBytes64(format, samples);
    // tfSample needs no format, so the format is not checked on this path and a null one is
    // accepted.
    case tfSample: break;
  }
  return samples;
}

int64_t TimeToSamples(const WAVEFORMATEX* format, int64_t value, TMMTimeFormats timeFormat) {
  switch (timeFormat) {
    case tfMillisecond: return MsToSamples64(format, value);
    case tfByte: return BytesToSamples64(format, value);
    case tfSample: break;
  }
  return value;
}

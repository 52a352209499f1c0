// The codec manager's entry points: argument checks, driver choice and the
// stream header bookkeeping. The drivers do the work (AcmPcmDriver.cpp, and
// codec/AcmCodecDriver.cpp in its module, opened on the first non-PCM use).
#include "platform/Acm.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "platform/AcmDriver.h"
#include "platform/DynLib.h"

// The object behind an HACMSTREAM. It owns the driver stream, which is destroyed with it in
// acmStreamClose, and counts the prepared headers so that close can refuse while any remain.
struct AcmStream {
  std::unique_ptr<cuewell::acm::DriverStream> driver;
  uint32_t prepared = 0;  // headers prepared and not yet unprepared
};

namespace {

constexpr uint32_t kVersion = 0x02000000u | 0x0001u;  // 2.00, build 1

// Only the plain PCM tag counts here. acmStreamOpen applies this test to the destination, so an
// extensible PCM destination is refused.
bool IsPcm(const WAVEFORMATEX* f) { return f->wFormatTag == WAVE_FORMAT_PCM; }
// Plain PCM and the 8- and 16-bit PCM of extensible headers go to the PCM
// driver, which reads their channel masks; everything else is decoded.
bool ForPcmDriver(const WAVEFORMATEX* f) { return IsPcm(f) || cuewell::acm::PcmDriverHandles(*f); }

}  // namespace

namespace cuewell::acm {

namespace {

using SuggestFn = MMRESULT (*)(const WAVEFORMATEX*, WAVEFORMATEX*, uint32_t);
using OpenFn = MMRESULT (*)(const WAVEFORMATEX*, const WAVEFORMATEX*, int, int, DriverStream**);

// Either both entries are set or both are null. A null pointer means the codec module is
// unavailable, and callers then answer ACMERR_NOTPOSSIBLE.
struct CodecModule {
  SuggestFn suggest = nullptr;
  OpenFn open = nullptr;
};

// Set only once the library itself has been opened, even if its two entries were missing. It is
// never set if the load failed.
std::atomic<bool> g_codecLoaded{false};

// Loaded once, on first use, and kept: its streams' code lives in it.
const CodecModule& Module() {
  // A function-local static, so the load is tried once even with concurrent first calls. The
  // handle is never closed.
  static const CodecModule module = [] {
    CodecModule m;
    cuewell::platform::LibHandle lib = cuewell::platform::LoadLibrary("libcuewell_acmcodec.so");
    if (!lib) return m;
    m.suggest = cuewell::platform::GetProc<SuggestFn>(lib, "CuewellCodecDriverSuggest");
    m.open = cuewell::platform::GetProc<OpenFn>(lib, "CuewellCodecDriverOpen");
    // A module with only one of the two entries is treated as absent.
    if (!m.suggest || !m.open) m = CodecModule{};
    g_codecLoaded = true;
    return m;
  }();
  return module;
}

}  // namespace

MMRESULT CodecModuleSuggest(const WAVEFORMATEX& Src, WAVEFORMATEX& Dst, uint32_t Flags) {
  const CodecModule& m = Module();
  return m.suggest ? m.suggest(&Src, &Dst, Flags) : ACMERR_NOTPOSSIBLE;
}

MMRESULT CodecModuleOpen(const WAVEFORMATEX& Src, const WAVEFORMATEX& Dst, bool RealTime, bool Query,
                         std::unique_ptr<DriverStream>& Stream) {
  const CodecModule& m = Module();
  if (!m.open) return ACMERR_NOTPOSSIBLE;
  DriverStream* stream = nullptr;
  // The query and real-time flags go across as 0 or 1. Whatever stream the module returns is owned
  // by the caller's pointer, whatever the result. A null leaves it empty.
  const MMRESULT rc = m.open(&Src, &Dst, RealTime ? 1 : 0, Query ? 1 : 0, &stream);
  Stream.reset(stream);
  return rc;
}

bool CodecModuleLoaded() { return g_codecLoaded.load(); }

}  // namespace cuewell::acm

uint32_t acmGetVersion() { return kVersion; }

MMRESULT acmFormatSuggest(HACMDRIVER had, const WAVEFORMATEX* Src, WAVEFORMATEX* Dst, uint32_t cbDst,
                          uint32_t fdwSuggest) {
  // Only these four field-fixing flags are accepted; any other bit is refused.
  constexpr uint32_t known = ACM_FORMATSUGGESTF_WFORMATTAG | ACM_FORMATSUGGESTF_NCHANNELS |
                             ACM_FORMATSUGGESTF_NSAMPLESPERSEC | ACM_FORMATSUGGESTF_WBITSPERSAMPLE;
  if (had != nullptr) return MMSYSERR_INVALHANDLE;
  if (fdwSuggest & ~known) return MMSYSERR_INVALFLAG;
  // 16 bytes is the smallest record accepted, a PCMWAVEFORMAT without cbSize.
  if (Src == nullptr || Dst == nullptr || cbDst < 16) return MMSYSERR_INVALPARAM;
  WAVEFORMATEX want{};
  // The caller's record may be a 16-byte PCMWAVEFORMAT: read only what it has.
  std::memcpy(&want, Dst, cbDst < sizeof(WAVEFORMATEX) ? cbDst : sizeof(WAVEFORMATEX));
  // The choice of driver depends only on the source format.
  const MMRESULT rc = ForPcmDriver(Src) ? cuewell::acm::PcmDriverSuggest(*Src, want, fdwSuggest)
                                        : cuewell::acm::CodecModuleSuggest(*Src, want, fdwSuggest);
  if (rc != MMSYSERR_NOERROR) return rc;
  // The write-back matches the size read: a cbDst of 16 or 17 gets 16 bytes, and anything from 18
  // upwards gets 18. Bytes after cbSize are never written.
  std::memcpy(Dst, &want, cbDst < sizeof(WAVEFORMATEX) ? 16 : sizeof(WAVEFORMATEX));
  return MMSYSERR_NOERROR;
}

MMRESULT acmStreamOpen(HACMSTREAM* phas, HACMDRIVER had, const WAVEFORMATEX* Src, const WAVEFORMATEX* Dst,
                       const void* Filter, uintptr_t Callback, uintptr_t Instance, uint32_t fdwOpen) {
  constexpr uint32_t known = ACM_STREAMOPENF_QUERY | ACM_STREAMOPENF_ASYNC | ACM_STREAMOPENF_NONREALTIME;
  const bool query = (fdwOpen & ACM_STREAMOPENF_QUERY) != 0;
  // Cleared first, so every failure below leaves the caller's handle null.
  if (phas != nullptr) *phas = nullptr;
  if (had != nullptr) return MMSYSERR_INVALHANDLE;
  // ASYNC is counted as known only so that it gets the flag error rather than passing silently.
  if ((fdwOpen & ~known) || (fdwOpen & ACM_STREAMOPENF_ASYNC)) return MMSYSERR_INVALFLAG;
  if (Src == nullptr || Dst == nullptr || (!query && phas == nullptr)) return MMSYSERR_INVALPARAM;
  if (Filter != nullptr || Callback != 0 || Instance != 0) return MMSYSERR_INVALPARAM;
  const bool realTime = (fdwOpen & ACM_STREAMOPENF_NONREALTIME) == 0;
  // Checked before any driver is asked, so a non-PCM destination fails even as a query.
  if (!IsPcm(Dst)) return ACMERR_NOTPOSSIBLE;  // the manager has no encoders
  std::unique_ptr<cuewell::acm::DriverStream> driver;
  const MMRESULT rc = ForPcmDriver(Src) ? cuewell::acm::PcmDriverOpen(*Src, *Dst, realTime, query, driver)
                                        : cuewell::acm::CodecModuleOpen(*Src, *Dst, realTime, query, driver);
  // A query, or a failure, ends here. The driver stream that was opened is destroyed when it goes
  // out of scope, and no handle is made.
  if (rc != MMSYSERR_NOERROR || query) return rc;
  auto* stream = new (std::nothrow) AcmStream;
  if (stream == nullptr) return MMSYSERR_NOMEM;
  stream->driver = std::move(driver);
  *phas = stream;
  return MMSYSERR_NOERROR;
}

MMRESULT acmStreamSize(HACMSTREAM has, uint32_t cbInput, uint32_t* pdwOutputBytes, uint32_t fdwSize) {
  if (has == nullptr) return MMSYSERR_INVALHANDLE;
  if (pdwOutputBytes == nullptr) return MMSYSERR_INVALPARAM;
  // ACM_STREAMSIZEF_SOURCE is 0, so an fdwSize of 0 asks for the destination size. Any other value
  // except DESTINATION is refused.
  if (fdwSize == ACM_STREAMSIZEF_SOURCE) {
    *pdwOutputBytes = has->driver->DestSizeFor(cbInput);
  } else if (fdwSize == ACM_STREAMSIZEF_DESTINATION) {
    *pdwOutputBytes = has->driver->SourceSizeFor(cbInput);
  } else {
    return MMSYSERR_INVALFLAG;
  }
  // A driver answer of 0 bytes is reported as not possible, but the 0 is still written out.
  return *pdwOutputBytes == 0 ? ACMERR_NOTPOSSIBLE : MMSYSERR_NOERROR;
}

MMRESULT acmStreamPrepareHeader(HACMSTREAM has, ACMSTREAMHEADER* pash, uint32_t fdwPrepare) {
  if (has == nullptr) return MMSYSERR_INVALHANDLE;
  if (pash == nullptr || pash->cbStruct < sizeof(ACMSTREAMHEADER) || pash->pbSrc == nullptr ||
      pash->pbDst == nullptr)
    return MMSYSERR_INVALPARAM;
  if (fdwPrepare != 0) return MMSYSERR_INVALFLAG;
  // Preparing twice is a no-op. It neither re-records the sizes nor raises the count, so one
  // unprepare balances it.
  if (pash->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED) return MMSYSERR_NOERROR;
  // The sizes at preparation are the limits for every later conversion.
  pash->dwReservedDriver[0] = pash->cbSrcLength;
  pash->dwReservedDriver[1] = pash->cbDstLength;
  pash->fdwStatus = ACMSTREAMHEADER_STATUSF_PREPARED;
  ++has->prepared;
  return MMSYSERR_NOERROR;
}

MMRESULT acmStreamUnprepareHeader(HACMSTREAM has, ACMSTREAMHEADER* pash, uint32_t fdwUnprepare) {
  if (has == nullptr) return MMSYSERR_INVALHANDLE;
  if (pash == nullptr || pash->cbStruct < sizeof(ACMSTREAMHEADER)) return MMSYSERR_INVALPARAM;
  if (fdwUnprepare != 0) return MMSYSERR_INVALFLAG;
  if (!(pash->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED)) return ACMERR_UNPREPARED;
  // Unpreparing requires the lengths to be exactly those recorded. A header whose lengths were
  // shrunk for a conversion must have them restored first.
  if (pash->cbSrcLength != pash->dwReservedDriver[0] || pash->cbDstLength != pash->dwReservedDriver[1])
    return MMSYSERR_INVALPARAM;
  // Clearing the prepared status here keeps the count balanced: a second unprepare of the same
  // header fails with ACMERR_UNPREPARED instead of decrementing again.
  pash->fdwStatus &= ~(ACMSTREAMHEADER_STATUSF_PREPARED | ACMSTREAMHEADER_STATUSF_DONE);
  --has->prepared;
  return MMSYSERR_NOERROR;
}

MMRESULT acmStreamConvert(HACMSTREAM has, ACMSTREAMHEADER* pash, uint32_t fdwConvert) {
  constexpr uint32_t known = ACM_STREAMCONVERTF_BLOCKALIGN | ACM_STREAMCONVERTF_START | ACM_STREAMCONVERTF_END;
  if (has == nullptr) return MMSYSERR_INVALHANDLE;
  if (pash == nullptr || pash->cbStruct < sizeof(ACMSTREAMHEADER)) return MMSYSERR_INVALPARAM;
  if (fdwConvert & ~known) return MMSYSERR_INVALFLAG;
  if (!(pash->fdwStatus & ACMSTREAMHEADER_STATUSF_PREPARED)) return ACMERR_UNPREPARED;
  // Lengths may shrink after preparation but never grow past the buffers.
  if (pash->cbSrcLength > pash->dwReservedDriver[0] || pash->cbDstLength > pash->dwReservedDriver[1])
    return MMSYSERR_INVALPARAM;
  // DONE is cleared before the driver runs and set afterwards even when the driver returns an
  // error, so it marks a finished call, not success.
  pash->fdwStatus &= ~ACMSTREAMHEADER_STATUSF_DONE;
  uint32_t used = 0, made = 0;
  // The flags go to the driver unchanged. Used and made are taken from the driver whatever the
  // result.
  const MMRESULT rc = has->driver->Convert(pash->pbSrc, pash->cbSrcLength, used, pash->pbDst, pash->cbDstLength,
                                           made, fdwConvert);
  pash->cbSrcLengthUsed = used;
  pash->cbDstLengthUsed = made;
  pash->fdwStatus |= ACMSTREAMHEADER_STATUSF_DONE;
  return rc;
}

MMRESULT acmStreamReset(HACMSTREAM has, uint32_t fdwReset) {
  if (has == nullptr) return MMSYSERR_INVALHANDLE;
  if (fdwReset != 0) return MMSYSERR_INVALFLAG;
  // Only the driver's state is dropped; prepared headers and their count stay as they are.
  has->driver->Reset();
  return MMSYSERR_NOERROR;
}

MMRESULT acmStreamClose(HACMSTREAM has, uint32_t fdwClose) {
  if (has == nullptr) return MMSYSERR_INVALHANDLE;
  if (fdwClose != 0) return MMSYSERR_INVALFLAG;
  // Every prepared header must be unprepared before the stream can be closed. Until then the
  // handle stays valid.
  if (has->prepared != 0) return ACMERR_BUSY;
  delete has;
  return MMSYSERR_NOERROR;
}

#pragma once
// The codec manager: the stand-in for the platform's Audio Compression Manager.
// It offers the calls the engine makes (version, format suggestion, stream
// open / size / prepare / convert / unprepare / close) with their contract.
// Two drivers sit behind it: PCM to PCM (bits, channels, rate) on
// libswresample, and every WAVE format tag that FFmpeg decodes on libavcodec,
// decoding to 16-bit PCM of the stream's own channels and rate.
//
// Streams are synchronous: acmStreamConvert has finished (and set the done
// status) when it returns. A stream keeps its codec state across calls, so a
// stream converted in pieces gives the same result as one converted whole.
// One stream must not be used by two threads at once; different streams are
// independent.
#include <cstdint>

#include "platform/WaveFormat.h"

using MMRESULT = uint32_t;

constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_NOMEM = 7;
constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
constexpr MMRESULT ACMERR_NOTPOSSIBLE = 512;
constexpr MMRESULT ACMERR_BUSY = 513;
constexpr MMRESULT ACMERR_UNPREPARED = 514;

// acmFormatSuggest: which fields of the destination the caller fixes.
constexpr uint32_t ACM_FORMATSUGGESTF_WFORMATTAG = 0x00010000;
constexpr uint32_t ACM_FORMATSUGGESTF_NCHANNELS = 0x00020000;
constexpr uint32_t ACM_FORMATSUGGESTF_NSAMPLESPERSEC = 0x00040000;
constexpr uint32_t ACM_FORMATSUGGESTF_WBITSPERSAMPLE = 0x00080000;

// acmStreamOpen.
constexpr uint32_t ACM_STREAMOPENF_QUERY = 0x00000001;
constexpr uint32_t ACM_STREAMOPENF_ASYNC = 0x00000002;
constexpr uint32_t ACM_STREAMOPENF_NONREALTIME = 0x00000004;

// acmStreamSize.
constexpr uint32_t ACM_STREAMSIZEF_SOURCE = 0x00000000;
constexpr uint32_t ACM_STREAMSIZEF_DESTINATION = 0x00000001;

// acmStreamConvert.
constexpr uint32_t ACM_STREAMCONVERTF_BLOCKALIGN = 0x00000004;
constexpr uint32_t ACM_STREAMCONVERTF_START = 0x00000010;
constexpr uint32_t ACM_STREAMCONVERTF_END = 0x00000020;

// ACMSTREAMHEADER::fdwStatus.
constexpr uint32_t ACMSTREAMHEADER_STATUSF_DONE = 0x00010000;
constexpr uint32_t ACMSTREAMHEADER_STATUSF_PREPARED = 0x00020000;
constexpr uint32_t ACMSTREAMHEADER_STATUSF_INQUEUE = 0x00100000;

struct AcmStream;
using HACMSTREAM = AcmStream*;
using HACMDRIVER = void*;  // drivers are chosen by the manager; always null

// The stream header. Field order as on the platform; address and user fields
// are pointer-sized, so cbStruct is sizeof(ACMSTREAMHEADER) (84 on 32 bits).
struct ACMSTREAMHEADER {
  uint32_t cbStruct;
  uint32_t fdwStatus;
  uintptr_t dwUser;
  uint8_t* pbSrc;
  uint32_t cbSrcLength;
  uint32_t cbSrcLengthUsed;
  uintptr_t dwSrcUser;
  uint8_t* pbDst;
  uint32_t cbDstLength;
  uint32_t cbDstLengthUsed;
  uintptr_t dwDstUser;
  uintptr_t dwReservedDriver[10];
};

// High 16 bits: major and minor version (0x0200 is 2.00); low 16: build.
uint32_t acmGetVersion();

// Fills Dst (cbDst bytes, at least 16) with a format Src can be converted to.
// Fields named by the flags are taken from Dst as given; the others are chosen
// by the driver. ACMERR_NOTPOSSIBLE when no driver can do it.
MMRESULT acmFormatSuggest(HACMDRIVER had, const WAVEFORMATEX* Src, WAVEFORMATEX* Dst, uint32_t cbDst,
                          uint32_t fdwSuggest);

// Opens a conversion stream (or, with ACM_STREAMOPENF_QUERY, only checks that
// one can be opened; phas may then be null). Filter, callback and instance are
// not supported and must be 0; ACM_STREAMOPENF_ASYNC is refused.
MMRESULT acmStreamOpen(HACMSTREAM* phas, HACMDRIVER had, const WAVEFORMATEX* Src, const WAVEFORMATEX* Dst,
                       const void* Filter, uintptr_t Callback, uintptr_t Instance, uint32_t fdwOpen);

// Bytes needed on the other side for cbInput bytes: with ACM_STREAMSIZEF_SOURCE
// the destination size for a source of cbInput bytes, and the reverse.
MMRESULT acmStreamSize(HACMSTREAM has, uint32_t cbInput, uint32_t* pdwOutputBytes, uint32_t fdwSize);

MMRESULT acmStreamPrepareHeader(HACMSTREAM has, ACMSTREAMHEADER* pash, uint32_t fdwPrepare);
MMRESULT acmStreamUnprepareHeader(HACMSTREAM has, ACMSTREAMHEADER* pash, uint32_t fdwUnprepare);

// Converts cbSrcLength bytes at pbSrc into at most cbDstLength bytes at pbDst.
// Reports the source bytes used (the rest is the caller's carry) and the
// destination bytes made. With BLOCKALIGN only whole source blocks are used;
// START clears the codec state first; END also drains what the codec holds.
// Output that does not fit is kept and delivered by the next calls.
MMRESULT acmStreamConvert(HACMSTREAM has, ACMSTREAMHEADER* pash, uint32_t fdwConvert);

// Drops everything the stream holds and clears its codec state.
MMRESULT acmStreamReset(HACMSTREAM has, uint32_t fdwReset);
MMRESULT acmStreamClose(HACMSTREAM has, uint32_t fdwClose);

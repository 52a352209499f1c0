#pragma once
// The C interface of the MPEG decoder library (libmmmpeg32.so, loaded by the
// engine as "MMMPEG32.DLL"). Both sides include this header: the library
// implements the functions, the engine looks them up by name and calls them
// through the pointer types below.
//
// Conventions: every function is extern "C". Functions marked "code" return
// 0 (MPEG_OK) or one of the error codes below, which mpeg_GetErrorText turns
// into a text. A handle is used by one thread at a time, except
// mpeg_AbortReadData, which may be called from any thread while a read runs.
// The notification callback runs on the thread that called into the library.
#include <cstddef>
#include <cstdint>

// The interface version mpeg_Version reports.
constexpr int32_t kMpegLibraryVersion = 25;

// Error codes.
enum : int32_t {
  MPEG_OK = 0,
  MPEG_ERR_HANDLE = 1,      // no decoder handle
  MPEG_ERR_NOMEM = 2,       // out of memory
  MPEG_ERR_OPEN = 3,        // the file cannot be opened
  MPEG_ERR_NOSTREAM = 4,    // the file holds no MPEG audio stream
  MPEG_ERR_NOFILE = 5,      // no stream selected
  MPEG_ERR_NOTOPEN = 6,     // the stream is not opened for decoding
  MPEG_ERR_READ = 7,        // the file cannot be read
  MPEG_ERR_SEEK = 8,        // the position cannot be reached
  MPEG_ERR_DECODE = 9,      // the decoder failed
  MPEG_ERR_PARAM = 10,      // an argument is out of range
  MPEG_ERR_NODECRYPT = 11,  // decryption is not supported
  MPEG_ERR_NOENCRYPT = 12,  // encryption is not supported
  MPEG_ERR_ABORTED = 13,    // the read was aborted
  MPEG_ERR_BUFFER = 14,     // the caller's buffer is too small
  MPEG_ERR_LAST = 14
};

enum : uint8_t { MPEG_VERSION_2LSF = 0, MPEG_VERSION_1 = 1 };
enum : uint8_t { MPEG_MODE_STEREO = 0, MPEG_MODE_JOINT = 1, MPEG_MODE_DUAL = 2, MPEG_MODE_SINGLE = 3 };
enum : uint8_t { MPEG_CHANNELS_LEFT = 0, MPEG_CHANNELS_RIGHT = 1, MPEG_CHANNELS_BOTH = 2, MPEG_CHANNELS_DOWNMIX = 3 };

#pragma pack(push, 1)
// The stream's properties (166 bytes, little-endian, packed). The caller
// passes a zero-filled area; the engine reads the fields up to FrameDuration.
struct MpegFileInfo {
  uint8_t Version;       // 0: MPEG 2 / 2.5 (low sampling frequencies), 1: MPEG 1
  uint32_t Layer;        // 1, 2 or 3
  uint32_t Channels;     // channels of the stream (1 or 2)
  uint32_t SampleRate;   // Hz
  uint32_t BitRate;      // kbit/s; the average for a variable bit rate
  uint8_t Mode;          // MPEG_MODE_*
  uint32_t Frames;       // audio frames of the stream
  uint32_t Length;       // milliseconds of decoded audio (encoder delay and padding removed)
  double FrameDuration;  // milliseconds per frame
  // Beyond what the engine reads:
  uint64_t Samples;  // decoded sample frames (at SampleRate: later parts at another rate are resampled)
  uint32_t SamplesPerFrame;
  uint32_t EncoderDelay;    // samples removed at the start (LAME/Info tag)
  uint32_t EncoderPadding;  // samples removed at the end
  uint64_t StreamOffset;    // file offset of the first frame
  uint64_t StreamBytes;     // bytes of the stream
  uint8_t LengthSource;     // MPEG_LENGTH_*
  uint8_t Lsf25;            // 1 for MPEG 2.5
  uint8_t Vbr;              // 1 when the bit rate varies (as counted, or as the header says)
  uint8_t Reserved[93];
};
#pragma pack(pop)

// MPEG_LENGTH_ESTIMATE: the frames are being counted in the background
// (mpeg_SetMeasuredCallback); Frames, Length, Samples and BitRate are an
// estimate until the count is there.
enum : uint8_t { MPEG_LENGTH_XING = 1, MPEG_LENGTH_VBRI = 2, MPEG_LENGTH_SCAN = 3, MPEG_LENGTH_ESTIMATE = 4 };

// Takes into an estimate what the count changes; the rest (rates, channels,
// frame duration, stream place) the estimate has right already, and a thread
// that reads it meanwhile sees it unchanged.
inline void TakeCountedFields(MpegFileInfo& to, const MpegFileInfo& count) {
  to.Frames = count.Frames;
  to.Length = count.Length;
  to.Samples = count.Samples;
  to.BitRate = count.BitRate;
  to.Vbr = count.Vbr;
  to.LengthSource = count.LengthSource;
}

static_assert(sizeof(MpegFileInfo) == 166, "MpegFileInfo is 166 packed bytes");
static_assert(offsetof(MpegFileInfo, Version) == 0);
static_assert(offsetof(MpegFileInfo, Layer) == 1);
static_assert(offsetof(MpegFileInfo, Channels) == 5);
static_assert(offsetof(MpegFileInfo, SampleRate) == 9);
static_assert(offsetof(MpegFileInfo, BitRate) == 13);
static_assert(offsetof(MpegFileInfo, Mode) == 17);
static_assert(offsetof(MpegFileInfo, Frames) == 18);
static_assert(offsetof(MpegFileInfo, Length) == 22);
static_assert(offsetof(MpegFileInfo, FrameDuration) == 26);

#pragma pack(push, 1)
// An ID3 version 1 tag as stored in the last 128 bytes of a file.
struct MpegID3Tag {
  char Tag[3];  // "TAG"
  char Title[30];
  char Artist[30];
  char Album[30];
  char Year[4];
  char Comment[30];
  uint8_t Genre;
};
#pragma pack(pop)
static_assert(sizeof(MpegID3Tag) == 128, "an ID3v1 tag is 128 bytes");

using MpegHandle = void*;
// Tells the caller that the stream's properties changed: the first argument
// is 0, the second the user data given to mpeg_Init.
using MpegCallback = void (*)(int32_t reserved, void* userData);
// A decrypt hook; the library refuses to install one (MPEG_ERR_NODECRYPT).
using MpegDecryptCallback = int32_t (*)(void* data, void* buffer, int32_t count, void* userData);

extern "C" {
int32_t mpeg_Version();
// A new decoder, or null with *status set to an error code.
MpegHandle mpeg_Init(int32_t* status, MpegCallback callback, void* userData);
// Releases the decoder and sets *handle to null.
void mpeg_Done(MpegHandle* handle);
// code: null callback is accepted (no decryption); anything else is refused.
int32_t mpeg_SetDecryptCallback(MpegHandle h, MpegDecryptCallback callback, void* data);
// code: mode 0 is accepted; any other mode is refused.
int32_t mpeg_SetDecryptMode(MpegHandle h, uint8_t mode);
// code: forgets the file.
int32_t mpeg_Clear(MpegHandle h);
// code: bytes at the end of the stream that are not audio (a trailer some
// recorders append); applies from the next mpeg_SetFileName on.
int32_t mpeg_SetTrailingHeader(MpegHandle h, int32_t value);
// code: bytes at the start of the file to pass over before looking for the
// stream; applies from the next mpeg_SetFileName on.
int32_t mpeg_SetFileOffset(MpegHandle h, int32_t value);
// code: with true, mpeg_SetFileName always measures the stream frame by
// frame instead of trusting a Xing/Info/VBRI header.
int32_t mpeg_SetExactPosition(MpegHandle h, int32_t value);
// code: a callback for the news that a background count is there; applies
// from the next mpeg_SetFileName on (null: none, every count is made before
// mpeg_SetFileName returns). With it, a long stream without a Xing / Info /
// VBRI header is selected with an estimated length (MPEG_LENGTH_ESTIMATE)
// and its frames are counted on a thread of the library's; once the count
// is there, mpeg_GetFileInfo gives it and the callback runs on that thread:
// it must only pass the news on (post a message), never call the library.
// Optional: a library without it counts before mpeg_SetFileName returns.
int32_t mpeg_SetMeasuredCallback(MpegHandle h, MpegCallback callback, void* userData);
// code: selects the file; calls the callback before it returns. A handle
// without a callback (a probe) has only the stream's start found here; the
// stream is measured when its properties, a position or the decoding are
// first asked for (and may then turn out to hold nothing: MPEG_ERR_NOSTREAM).
int32_t mpeg_SetFileName(MpegHandle h, const char* fileName);
// code: the current name, zero-terminated and cut to size bytes.
int32_t mpeg_GetFileName(MpegHandle h, char* buffer, int32_t size);
// True (non-zero) while no playable stream is selected.
int32_t mpeg_GetEmpty(MpegHandle h);
int32_t mpeg_GetFileInfo(MpegHandle h, MpegFileInfo* info);
int32_t mpeg_SetChannelMode(MpegHandle h, uint8_t mode);
void mpeg_GetChannelMode(MpegHandle h, uint8_t* mode);
// code: the next read starts at that frame (frame f starts at decoded sample
// f x samples per frame); beyond the end means at the end.
int32_t mpeg_SetPosition(MpegHandle h, int32_t frame);
// The frame the next read starts in; -1 without a stream.
int32_t mpeg_GetPosition(MpegHandle h);
int32_t mpeg_OpenFile(MpegHandle h);
int32_t mpeg_CloseFile(MpegHandle h);
int32_t mpeg_ResetFile(MpegHandle h);
// Decodes up to count bytes of 16-bit PCM (channels after the channel mode)
// into buffer: the bytes delivered (0 at the end), or minus an error code.
int32_t mpeg_ReadDataBytes(MpegHandle h, void* buffer, int32_t count);
// As mpeg_ReadDataBytes, and stores the frame the next read starts in.
int32_t mpeg_ReadDataBytesEx(MpegHandle h, void* buffer, int32_t count, int32_t* frame);
// Any thread: makes a running read return promptly with what it has.
void mpeg_AbortReadData(MpegHandle h);
// True (non-zero) once the end of the stream has been decoded.
int32_t mpeg_GetDone(MpegHandle h);
// code: measures the stream frame by frame (exact frames and length); the
// arguments are reserved and must be 0. Calls the callback afterwards.
int32_t mpeg_ScanFile(MpegHandle h, int32_t a, int32_t b, int32_t c);
int32_t mpeg_ScanFileEx(MpegHandle h, int32_t a, int32_t b);
// code: always MPEG_ERR_NOENCRYPT.
int32_t mpeg_EncryptFile(MpegHandle h, const char* fileName, int32_t a, int32_t b, int32_t c);
// True (non-zero) when the stream's file ends with an ID3v1 tag, copied to *tag.
int32_t mpeg_ReadID3Tag(MpegHandle h, MpegID3Tag* tag);
// 0 and the text of code (zero-terminated, cut to size bytes), or
// MPEG_ERR_PARAM for an unknown code (the buffer then holds "").
int32_t mpeg_GetErrorText(int32_t code, char* buffer, int32_t size);
}

// Pointer types for the engine's look-up.
using MpegVersionProc = decltype(&mpeg_Version);
using MpegInitProc = decltype(&mpeg_Init);
using MpegDoneProc = decltype(&mpeg_Done);
using MpegSetDecryptCallbackProc = decltype(&mpeg_SetDecryptCallback);
using MpegSetDecryptModeProc = decltype(&mpeg_SetDecryptMode);
using MpegClearProc = decltype(&mpeg_Clear);
using MpegSetTrailingHeaderProc = decltype(&mpeg_SetTrailingHeader);
using MpegSetFileOffsetProc = decltype(&mpeg_SetFileOffset);
using MpegSetExactPositionProc = decltype(&mpeg_SetExactPosition);
using MpegSetMeasuredCallbackProc = decltype(&mpeg_SetMeasuredCallback);
using MpegSetFileNameProc = decltype(&mpeg_SetFileName);
using MpegGetFileNameProc = decltype(&mpeg_GetFileName);
using MpegGetEmptyProc = decltype(&mpeg_GetEmpty);
using MpegGetFileInfoProc = decltype(&mpeg_GetFileInfo);
using MpegSetChannelModeProc = decltype(&mpeg_SetChannelMode);
using MpegGetChannelModeProc = decltype(&mpeg_GetChannelMode);
using MpegSetPositionProc = decltype(&mpeg_SetPosition);
using MpegGetPositionProc = decltype(&mpeg_GetPosition);
using MpegOpenFileProc = decltype(&mpeg_OpenFile);
using MpegCloseFileProc = decltype(&mpeg_CloseFile);
using MpegResetFileProc = decltype(&mpeg_ResetFile);
using MpegReadDataBytesProc = decltype(&mpeg_ReadDataBytes);
using MpegReadDataBytesExProc = decltype(&mpeg_ReadDataBytesEx);
using MpegAbortReadDataProc = decltype(&mpeg_AbortReadData);
using MpegGetDoneProc = decltype(&mpeg_GetDone);
using MpegScanFileProc = decltype(&mpeg_ScanFile);
using MpegScanFileExProc = decltype(&mpeg_ScanFileEx);
using MpegEncryptFileProc = decltype(&mpeg_EncryptFile);
using MpegReadID3TagProc = decltype(&mpeg_ReadID3Tag);
using MpegGetErrorTextProc = decltype(&mpeg_GetErrorText);

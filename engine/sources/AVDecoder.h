#pragma once
// The interface of the FFmpeg file decoder module (libcuewell_avfile.so,
// built from engine/sources/avdecoder/). The module is opened by name at the
// first file that needs it (MMAVFile.cpp), so a program that plays only WAVE
// and MPEG files never loads libavformat / libavcodec and what they pull in.
//
// A decoder plays one file's best audio stream as interleaved 16-bit PCM of
// the stream's channels (1 or 2; wider layouts are mixed down to stereo as
// `ffmpeg -ac 2` does, never clipping) and rate (halved while above 96 kHz).
// Its length is exact: the decoder delivers exactly Frames sample frames,
// the encoder's delay and padding cut where the file says so (Opus pre-skip,
// edit lists and gapless info of MP4, LAME info).
//
// Threads: opening, Seek and destruction run on whichever thread owns the
// decoder while no Read runs (the audio file component's lock); Read runs on
// the fill thread; Abort on any thread. A decoder has no lock of its own.
#include <cstddef>
#include <cstdint>

namespace cuewell::av {

struct StreamInfo {
  uint32_t SampleRate = 0;  // of the PCM delivered
  uint16_t Channels = 0;    // 1 or 2
  int64_t Frames = 0;       // exact length in sample frames
  int32_t FrameSamples = 0; // samples of one codec frame at the delivered rate (0: unknown)
  int32_t BitRate = 0;      // bits per second of the coded stream (0: unknown)
  char Codec[32] = {};      // libavcodec's name ("flac", "opus", ...)
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  virtual const StreamInfo& Info() const = 0;
  // Fill thread. Up to frames sample frames into out: the count written, 0
  // at the end (Position() == Info().Frames), -1 on a read error or an abort
  // (ErrorText says which). Damaged packets are skipped; what is missing at
  // the end is delivered as silence, so the count always adds up to Frames.
  virtual int64_t Read(int16_t* out, int64_t frames) = 0;
  // Sample-exact where the container can seek: the next Read starts with
  // frame (clamped to 0 .. Frames). False (ErrorText) when the file cannot
  // be positioned.
  virtual bool Seek(int64_t frame) = 0;
  virtual int64_t Position() const = 0;
  // Any thread: the running and every later Read returns -1 until Seek.
  virtual void Abort() = 0;
  virtual const char* ErrorText() const = 0;
};

}  // namespace cuewell::av

// The module's entry points (looked up by name). Open returns null and a
// reason in error ("no audio stream", "unknown format", ...) when the file
// cannot be played.
extern "C" {
using CuewellAVOpenProc = cuewell::av::Decoder* (*)(const char* path, char* error, size_t errorSize);
}

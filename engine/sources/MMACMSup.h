#pragma once
// Format conversion through the codec manager: format comparison, the PCM
// suggestion, the route search, and the conversion stream.
//
// A conversion stream is a chain of codec-manager stages that takes one format
// to another, through intermediate PCM formats where no single stage exists
// (for example µ-law 8 kHz -> 16-bit PCM 8 kHz -> 16-bit stereo 44.1 kHz).
//
// Using a stream (all on one thread at a time; the audio file converters use
// it on the fill thread, opening and closing it on the main thread):
//
//   TMMConversionStream* s = OpenConversionStream(&src, &dst, nullptr, true, 8192);
//   if (!s) ...                                   // no route
//   // put up to s->Chunk bytes of source at s->SourceBuffer, then
//   int32_t got = ConvertChunk(s, n);             // -1: codec failure
//   // converted bytes: s->OutputBuffer[s->ReadPosition .. s->OutputLength)
//   // advance s->ReadPosition as they are taken.
//   ...                                           // at the end of the source:
//   while (FlushConversionStream(s, 0) > 0) take the output;
//   ResetConversionStream(s);                     // seek: drop state and output
//   CloseConversionStream(s);
//
// Stages keep their codec state and any unconverted source bytes (the carry)
// across calls, so a source converted in small chunks gives the same output as
// one converted in large chunks. Every buffer is allocated when the stream is
// opened; converting allocates nothing of its own.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Acm.h"
#include "platform/WaveFormat.h"

// True when both formats are present and differ in tag, bits, channels or rate.
bool FormatsDiffer(const WAVEFORMATEX* a, const WAVEFORMATEX* b);

// The PCM format the source can be decoded to; a PCM source is returned as it
// is. wFormatTag 0 means none (no usable codec manager or no decoder).
WAVEFORMATEX SuggestPCMFormat(const WAVEFORMATEX* source);

// Whether source can be converted to destination, directly or through
// intermediate formats. realTime false allows slower, better conversions.
bool CanConvert(const WAVEFORMATEX* source, const WAVEFORMATEX* destination, bool realTime);

// One codec-manager stage of a conversion stream.
struct TMMConversionStage {
  HACMSTREAM Stream = nullptr;
  ACMSTREAMHEADER Header{};
  bool Prepared = false;
  uint8_t* SourceBuffer = nullptr;  // the previous stage's destination, or the first stage's own
  uint32_t SourceSize = 0;          // bytes offered per conversion
  uint32_t SourceCapacity = 0;      // physical size; the carry is kept at its end
  std::unique_ptr<uint8_t[]> OwnSource;
  std::unique_ptr<uint8_t[]> Destination;
  uint32_t DestinationSize = 0;      // from acmStreamSize of SourceSize
  uint32_t DestinationCapacity = 0;  // physical size (room for the next stage's carry)
  uint32_t Carry = 0;                // unconverted source bytes kept from the last call
};

struct TMMConversionStream {
  std::vector<std::unique_ptr<TMMConversionStage>> Stages;  // first reads the source
  uint8_t* SourceBuffer = nullptr;  // where the user puts source data
  bool OwnsSource = false;          // the stream allocated SourceBuffer
  uint32_t Chunk = 0;               // largest source amount per conversion
  uint8_t* OutputBuffer = nullptr;  // the last stage's destination buffer
  uint32_t OutputSize = 0;
  int32_t OutputLength = 0;   // valid converted bytes in OutputBuffer
  int32_t ReadPosition = 0;   // how many of them the user has taken
  bool LeftoverPending = false;  // a stage kept unconverted bytes in the last conversion
  bool Starved = false;          // the last conversion used source but produced nothing
};
using PMMConversionStream = TMMConversionStream*;

// Builds a stream from source to destination, or returns null when the
// formats do not differ, there is no route, or a stage cannot be set up.
// sourceBuffer (optional) is where the user will put source data; it must hold
// Chunk bytes. Without one, the stream allocates its own. The chunk is
// chunkSize rounded down to whole source blocks (at least one block).
PMMConversionStream OpenConversionStream(const WAVEFORMATEX* source, const WAVEFORMATEX* destination,
                                         uint8_t* sourceBuffer, bool realTime, uint32_t chunkSize);
// Converts n source bytes (at most Chunk) from SourceBuffer. Returns the bytes
// now in OutputBuffer (OutputLength; ReadPosition restarts at 0), or -1 when a
// stage fails.
int32_t ConvertChunk(PMMConversionStream stream, int32_t n);
// As ConvertChunk, but ends the source: stages convert what they carry and
// give out what their codecs hold. Call it until it returns 0.
int32_t FlushConversionStream(PMMConversionStream stream, int32_t n);
// Drops pending output, carries and codec state (after a seek).
void ResetConversionStream(PMMConversionStream stream);
// Releases everything; null is accepted.
void CloseConversionStream(PMMConversionStream stream);

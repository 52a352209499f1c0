#pragma once
// MPEG audio frame headers (layers 1 to 3; MPEG 1, 2 and 2.5): the fields of
// a 4-byte header and the size of its frame. Header-only, so that the decoder
// library and the engine's WAVE reader read frames the same way. Any thread.
#include <cstdint>

struct MpegFrameHeader {
  int Version = 0;         // 1: MPEG 1, 2: MPEG 2, 25: MPEG 2.5
  int Layer = 0;           // 1, 2, 3
  int BitRate = 0;         // kbit/s
  int SampleRate = 0;      // Hz
  int Mode = 0;            // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
  int Channels = 0;
  int SamplesPerFrame = 0;
  int Bytes = 0;           // the whole frame, header included
  bool Protected = false;  // a 16-bit CRC follows the header
};

// False for anything that is not a usable header (no sync, reserved values,
// free-format bit rate, or a frame shorter than its header).
inline bool ParseMpegFrameHeader(const uint8_t* p, MpegFrameHeader& h) {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
  const int versionBits = (p[1] >> 3) & 3;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
  const int layerBits = (p[1] >> 1) & 3;    // 1: layer 3, 2: layer 2, 3: layer 1
  const int rateIndex = p[2] >> 4;
  const int freqIndex = (p[2] >> 2) & 3;
  if (versionBits == 1 || layerBits == 0 || rateIndex == 0 || rateIndex == 15 || freqIndex == 3) return false;
  static const int kRates[2][3][15] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  static const int kFreqs[3] = {44100, 48000, 32000};
  h.Version = versionBits == 3 ? 1 : versionBits == 2 ? 2 : 25;
  h.Layer = 4 - layerBits;
  const bool lsf = h.Version != 1;
  h.BitRate = kRates[lsf ? 1 : 0][h.Layer - 1][rateIndex];
  h.SampleRate = kFreqs[freqIndex] / (h.Version == 1 ? 1 : h.Version == 2 ? 2 : 4);
  h.Mode = p[3] >> 6;
  h.Channels = h.Mode == 3 ? 1 : 2;
  h.Protected = (p[1] & 1) == 0;
  const int padding = (p[2] >> 1) & 1;
  if (h.Layer == 1) {
    h.SamplesPerFrame = 384;
    h.Bytes = (12 * h.BitRate * 1000 / h.SampleRate + padding) * 4;
  } else if (h.Layer == 2 || !lsf) {
    h.SamplesPerFrame = 1152;
    h.Bytes = 144 * h.BitRate * 1000 / h.SampleRate + padding;
  } else {
    h.SamplesPerFrame = 576;
    h.Bytes = 72 * h.BitRate * 1000 / h.SampleRate + padding;
  }
  return h.Bytes > 4;
}

// Two headers of one stream agree on version, layer and sample rate.
inline bool SameMpegStream(const MpegFrameHeader& a, const MpegFrameHeader& b) {
  return a.Version == b.Version && a.Layer == b.Layer && a.SampleRate == b.SampleRate;
}

// Walks the frames of a stream held in memory from offset 0 and returns the
// decoded sample frames it holds (whole frames only); frames counts them.
// Stops at the first byte that is not a frame of the same stream.
inline uint64_t WalkMpegFrames(const uint8_t* data, uint64_t size, uint64_t& frames, MpegFrameHeader& first) {
  frames = 0;
  uint64_t samples = 0, at = 0;
  MpegFrameHeader h;
  while (at + 4 <= size && ParseMpegFrameHeader(data + at, h)) {
    if (frames == 0) first = h;
    else if (!SameMpegStream(first, h)) break;
    if (at + static_cast<uint64_t>(h.Bytes) > size) break;
    at += static_cast<uint64_t>(h.Bytes);
    samples += static_cast<uint64_t>(h.SamplesPerFrame);
    ++frames;
  }
  return samples;
}

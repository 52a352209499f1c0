#pragma once
// Finding the MPEG audio stream inside a file: the part of the file that the
// decoder is given. Any thread; works on a file descriptor with pread.
//
// The stream starts at the first valid frame (one followed by two more
// frames of the same stream, or by the end of the file) behind
//   - a RIFF WAVE header whose format tag is MPEG (0x0050, 0x0055): the
//     search runs inside the data chunk;
//   - any number of ID3v2 tags, however large (skipped by their sizes);
//   - leading junk, such as the header of an Antex .atx file (searched
//     through, up to kMpegJunkLimit bytes).
// It ends before an ID3v1 tag and an APEv2 tag at the end of the file.
// A first frame holding a VBRI header is not audio: the stream starts behind
// it and the header's frame count is kept.
#include <cstdint>

#include "plugins/mmmpeg32/MpegApi.h"
#include "plugins/mmmpeg32/MpegFrame.h"

constexpr uint64_t kMpegJunkLimit = 1u << 20;

struct MpegStreamWindow {
  uint64_t Offset = 0;  // file offset of the first frame
  uint64_t Bytes = 0;   // bytes of the stream from there
  MpegFrameHeader First;
  bool RiffWave = false;
  bool HasId3v1 = false;
  MpegID3Tag Id3v1{};
  bool Vbri = false;
  uint32_t VbriFrames = 0;
  bool Xing = false;          // a Xing ("Xing", variable) or Info ("Info", constant) frame leads the stream
  bool XingVbr = false;       // the tag says "Xing"
  uint32_t XingFrames = 0;    // 0 when the tag does not give it
  uint32_t XingBytes = 0;     // 0 when the tag does not give it
};

// MPEG_OK, MPEG_ERR_READ or MPEG_ERR_NOSTREAM. skip bytes at the start and
// trailing bytes at the end (before the tags) are not looked at.
int32_t LocateMpegStream(int fd, uint64_t fileSize, uint64_t skip, uint64_t trailing, MpegStreamWindow& w);

#pragma once
// Finding the MPEG audio stream inside a file: the part of the file that the
// decoder is given, and what a header frame at its start says about it. Any
// thread; works on a file descriptor with pread, reading only the start and
// the end of the file.
//
// The stream starts at the first valid frame (one followed by two more
// frames of the same stream, or by the end of the file) behind
//   - a RIFF WAVE header whose format tag is MPEG (0x0050, 0x0055): the
//     search runs inside the data chunk;
//   - any number of ID3v2 tags, however large (skipped by their sizes);
//   - leading junk, such as the header of an Antex .atx file (searched
//     through, up to kMpegJunkLimit bytes).
// It ends before an ID3v1 tag and an APEv2 tag at the end of the file; a tag
// that does not fit the file is not a tag, and its bytes stay in the stream.
// A first frame holding a Xing, Info or VBRI header is not audio; what the
// header says is kept for the caller to weigh.
#include <cstdint>

#include "plugins/abi/MpegApi.h"
#include "plugins/abi/MpegFrame.h"

constexpr uint64_t kMpegJunkLimit = 1u << 20;

struct MpegStreamWindow {
  uint64_t Offset = 0;  // file offset of the first frame (a header frame included)
  uint64_t Bytes = 0;   // bytes of the stream from there
  MpegFrameHeader First;
  uint32_t FirstBytes = 0;  // size of the first frame
  bool RiffWave = false;
  bool HasId3v1 = false;
  MpegID3Tag Id3v1{};
  // A header frame leads the stream (its frame is not audio).
  bool Xing = false;         // "Xing" (variable) or "Info" (constant)
  bool XingVbr = false;      // the tag says "Xing"
  bool Vbri = false;         // a VBRI header (Fraunhofer)
  bool HasFrames = false;    // the header gives the frame count
  uint32_t HeaderFrames = 0;
  bool HasBytes = false;     // the header gives the stream's byte count
  uint32_t HeaderBytes = 0;
  bool HasLame = false;      // encoder delay and padding follow the Xing fields
  uint32_t LameDelay = 0;    // samples the encoder added at the start
  uint32_t LamePadding = 0;  // samples it added at the end
  bool HeaderFrame() const { return Xing || Vbri; }
};

// MPEG_OK, MPEG_ERR_READ or MPEG_ERR_NOSTREAM. skip bytes at the start and
// trailing bytes at the end (before the tags) are not looked at.
int32_t LocateMpegStream(int fd, uint64_t fileSize, uint64_t skip, uint64_t trailing, MpegStreamWindow& w);

#include "plugins/mmmpeg32/MpegStream.h"

#include <algorithm>
#include <cstring>

namespace {

uint32_t LE32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint32_t BE32(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

// A RIFF file has at most this many chunks before its data; beyond it the
// "chunks" are damage.
constexpr int kMaxRiffChunks = 16384;

// The data chunk of a RIFF WAVE file with MPEG data. 1: found, 0: not RIFF
// WAVE, -1: RIFF WAVE without MPEG data.
int RiffMpegData(MpegFileReader& r, uint64_t begin, uint64_t end, uint64_t& dataOffset, uint64_t& dataBytes) {
  const uint8_t* head = end - begin >= 12 ? r.At(begin, 12) : nullptr;
  if (!head || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return 0;
  int tag = -1;
  uint64_t at = begin + 12;
  for (int n = 0; n < kMaxRiffChunks && at + 8 <= end; ++n) {
    const uint8_t* ck = r.At(at, 8);
    if (!ck) return -1;
    const uint64_t size = LE32(ck + 4);
    if (std::memcmp(ck, "fmt ", 4) == 0 && size >= 2 && at + 10 <= end) {
      const uint8_t* t = r.At(at + 8, 2);
      if (!t) return -1;
      tag = t[0] | (t[1] << 8);
    } else if (std::memcmp(ck, "data", 4) == 0) {
      if (tag != 0x0050 && tag != 0x0055) return -1;
      dataOffset = at + 8;
      // A data chunk sized 0 or beyond the file runs to the end of the file.
      dataBytes = (size == 0 || dataOffset + size > end) ? end - dataOffset : size;
      return 1;
    }
    at += 8 + size + (size & 1);
  }
  return -1;
}

// An APEv2 footer at the end of [begin, end): the bytes of the whole tag, or
// 0 when there is none or it does not fit (then it is no tag).
uint64_t ApeTagBytes(MpegFileReader& r, uint64_t begin, uint64_t end) {
  if (end - begin < 32) return 0;
  const uint8_t* f = r.At(end - 32, 32);
  if (!f || std::memcmp(f, "APETAGEX", 8) != 0) return 0;
  const uint32_t version = LE32(f + 8);
  const uint64_t size = LE32(f + 12);  // items and footer, without a header
  const bool header = (LE32(f + 20) & 0x80000000u) != 0;
  if ((version != 1000 && version != 2000) || size < 32) return 0;
  const uint64_t total = size + (header ? 32 : 0);
  return total <= end - begin ? total : 0;
}

// What a Xing / Info or VBRI header in the first frame says.
void ReadHeaderFrame(MpegFileReader& r, const MpegScannedFrame& f, MpegStreamWindow& w) {
  const MpegFrameHeader& h = f.Header;
  const uint8_t* frame = r.At(f.Offset, f.Bytes);
  if (!frame) return;
  const size_t n = f.Bytes;
  if (n >= 36 + 18 && std::memcmp(frame + 36, "VBRI", 4) == 0) {
    // VBRI: version 2, delay 2, quality 2, bytes 4, frames 4 (big-endian).
    w.Vbri = true;
    w.HeaderBytes = BE32(frame + 36 + 10);
    w.HasBytes = w.HeaderBytes != 0;
    w.HasFrames = true;
    w.HeaderFrames = BE32(frame + 36 + 14);
    return;
  }
  const size_t x = MpegXingOffset(h);
  if (x + 8 > n || (std::memcmp(frame + x, "Xing", 4) != 0 && std::memcmp(frame + x, "Info", 4) != 0)) return;
  w.Xing = true;
  w.XingVbr = frame[x] == 'X';
  const uint32_t flags = BE32(frame + x + 4);
  size_t at = x + 8;
  if (flags & 1) {
    if (at + 4 > n) return;
    w.HasFrames = true;
    w.HeaderFrames = BE32(frame + at);
    at += 4;
  }
  if (flags & 2) {
    if (at + 4 > n) return;
    w.HasBytes = true;
    w.HeaderBytes = BE32(frame + at);
    at += 4;
  }
  if (flags & 4) at += 100;  // the seek table
  if (flags & 8) at += 4;    // a quality indicator
  // The LAME extension: a 9-byte encoder name ("LAME3.100", "Lavc59.37"),
  // then 12 bytes, then the encoder delay and padding in 12 bits each.
  // Without a name there are no figures (a header whose flags do not match
  // its fields would otherwise give any).
  auto named = [&](const uint8_t* p) {
    if (!((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) return false;
    return std::all_of(p, p + 9, [](uint8_t c) { return c >= 0x20 && c <= 0x7E; });
  };
  if (at + 24 <= n && named(frame + at)) {
    const uint8_t* d = frame + at + 21;
    w.HasLame = true;
    w.LameDelay = (uint32_t{d[0]} << 4) | (d[1] >> 4);
    w.LamePadding = ((uint32_t{d[1]} & 0x0F) << 8) | d[2];
  }
}

}  // namespace

int32_t LocateMpegStream(int fd, uint64_t fileSize, uint64_t skip, uint64_t trailing, MpegStreamWindow& w) {
  w = MpegStreamWindow{};
  MpegFileReader r(fd, fileSize);
  uint64_t begin = std::min(skip, fileSize), end = fileSize;
  // Tags at the end belong to the file, not to the stream.
  if (end - begin >= 128) {
    const uint8_t* t = r.At(end - 128, 128);
    if (!t) return MPEG_ERR_READ;
    if (std::memcmp(t, "TAG", 3) == 0) {
      w.HasId3v1 = true;
      std::memcpy(&w.Id3v1, t, 128);
      end -= 128;
    }
  }
  end -= ApeTagBytes(r, begin, end);
  end = trailing < end - begin ? end - trailing : begin;

  uint64_t dataOffset = 0, dataBytes = 0;
  const int riff = RiffMpegData(r, begin, end, dataOffset, dataBytes);
  if (riff < 0) return r.Failed() ? MPEG_ERR_READ : MPEG_ERR_NOSTREAM;
  if (riff > 0) {
    w.RiffWave = true;
    begin = dataOffset;
    end = std::min(end, dataOffset + dataBytes);
  }
  MpegFrameScanner scan(r, begin, end);
  // Chained ID3v2 tags are walked through the reader's window: each costs a
  // look at ten bytes already read, however many there are.
  for (uint64_t tag; begin < end && (tag = scan.Id3v2TagBytes(begin)) > 0;) begin = std::min(begin + tag, end);
  if (begin >= end) return r.Failed() ? MPEG_ERR_READ : MPEG_ERR_NOSTREAM;

  uint64_t first = 0;
  if (!scan.Resync(begin, begin + kMpegJunkLimit, first)) return r.Failed() ? MPEG_ERR_READ : MPEG_ERR_NOSTREAM;
  MpegFrameScanner from(r, first, end);
  MpegScannedFrame f;
  if (!from.Next(f)) return r.Failed() ? MPEG_ERR_READ : MPEG_ERR_NOSTREAM;
  w.Offset = f.Offset;
  w.Bytes = end - f.Offset;
  w.First = f.Header;
  w.FirstBytes = f.Bytes;
  if (f.InfoFrame) {
    ReadHeaderFrame(r, f, w);
    // A header frame alone is no stream.
    if (w.HeaderFrame() && w.Bytes <= f.Bytes) return MPEG_ERR_NOSTREAM;
  }
  return r.Failed() ? MPEG_ERR_READ : MPEG_OK;
}

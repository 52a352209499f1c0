#include "plugins/mmmpeg32/MpegStream.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

bool ReadAt(int fd, uint64_t offset, void* buffer, size_t bytes) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (bytes > 0) {
    const ssize_t n = pread(fd, p, bytes, static_cast<off_t>(offset));
    if (n <= 0) return false;
    p += n;
    offset += static_cast<uint64_t>(n);
    bytes -= static_cast<size_t>(n);
  }
  return true;
}

uint32_t LE32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint32_t BE32(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

// The data chunk of a RIFF WAVE file with MPEG data. 1: found, 0: not RIFF
// WAVE, -1: RIFF WAVE without MPEG data.
int RiffMpegData(int fd, uint64_t begin, uint64_t end, uint64_t& dataOffset, uint64_t& dataBytes) {
  uint8_t head[12];
  if (end - begin < 12 || !ReadAt(fd, begin, head, 12)) return 0;
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return 0;
  int tag = -1;
  for (uint64_t at = begin + 12; at + 8 <= end;) {
    uint8_t ck[8];
    if (!ReadAt(fd, at, ck, 8)) return -1;
    const uint64_t size = LE32(ck + 4);
    if (std::memcmp(ck, "fmt ", 4) == 0 && size >= 2 && at + 10 <= end) {
      uint8_t t[2];
      if (!ReadAt(fd, at + 8, t, 2)) return -1;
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

// Bytes of the ID3v2 tags at begin (0 when there is none).
uint64_t Id3v2Bytes(int fd, uint64_t begin, uint64_t end) {
  uint64_t at = begin;
  for (;;) {
    uint8_t h[10];
    if (end - at < 10 || !ReadAt(fd, at, h, 10)) break;
    if (std::memcmp(h, "ID3", 3) != 0 || h[3] == 0xFF || h[4] == 0xFF || ((h[6] | h[7] | h[8] | h[9]) & 0x80)) break;
    const uint64_t size = (uint64_t{h[6]} << 21) | (uint64_t{h[7]} << 14) | (uint64_t{h[8]} << 7) | h[9];
    at += 10 + size + ((h[5] & 0x10) ? 10 : 0);
    if (at >= end) return end - begin;
  }
  return at - begin;
}

// A frame of the same stream starts at at (or the data ends there).
bool FollowedBy(const uint8_t* buf, size_t have, size_t at, bool endsAt, const MpegFrameHeader& first) {
  if (endsAt) return true;
  MpegFrameHeader h;
  return at + 4 <= have && ParseMpegFrameHeader(buf + at, h) && SameMpegStream(first, h);
}

// Offset of the side information's end inside a layer-3 frame, where a Xing
// or Info header begins.
size_t XingOffset(const MpegFrameHeader& h) {
  const size_t side = h.Version == 1 ? (h.Channels == 1 ? 17 : 32) : (h.Channels == 1 ? 9 : 17);
  return 4 + (h.Protected ? 2 : 0) + side;
}

}  // namespace

int32_t LocateMpegStream(int fd, uint64_t fileSize, uint64_t skip, uint64_t trailing, MpegStreamWindow& w) {
  w = MpegStreamWindow{};
  uint64_t begin = std::min(skip, fileSize), end = fileSize;
  // Tags at the end belong to the file, not to the stream.
  if (end - begin >= 128) {
    uint8_t t[128];
    if (!ReadAt(fd, end - 128, t, 128)) return MPEG_ERR_READ;
    if (std::memcmp(t, "TAG", 3) == 0) {
      w.HasId3v1 = true;
      std::memcpy(&w.Id3v1, t, 128);
      end -= 128;
    }
  }
  if (end - begin >= 32) {
    uint8_t f[32];
    if (!ReadAt(fd, end - 32, f, 32)) return MPEG_ERR_READ;
    if (std::memcmp(f, "APETAGEX", 8) == 0) {
      const uint64_t size = LE32(f + 12) + ((LE32(f + 20) & 0x80000000u) ? 32 : 0);
      end = size < end - begin ? end - size : begin;
    }
  }
  end = trailing < end - begin ? end - trailing : begin;

  uint64_t dataOffset = 0, dataBytes = 0;
  const int riff = RiffMpegData(fd, begin, end, dataOffset, dataBytes);
  if (riff < 0) return MPEG_ERR_NOSTREAM;
  if (riff > 0) {
    w.RiffWave = true;
    begin = dataOffset;
    end = std::min(end, dataOffset + dataBytes);
  }
  begin += Id3v2Bytes(fd, begin, end);
  if (begin >= end) return MPEG_ERR_NOSTREAM;

  // Look for the first frame that two more frames of the same stream follow.
  // Three frames at most are 3 x 2881 bytes.
  const size_t window = static_cast<size_t>(std::min<uint64_t>(end - begin, kMpegJunkLimit + 16384));
  std::vector<uint8_t> buf(window);
  if (!ReadAt(fd, begin, buf.data(), window)) return MPEG_ERR_READ;
  const size_t searchEnd = window >= 4 ? std::min<size_t>(window - 3, kMpegJunkLimit) : 0;
  for (size_t i = 0; i < searchEnd; ++i) {
    if (buf[i] != 0xFF) continue;
    MpegFrameHeader h;
    if (!ParseMpegFrameHeader(buf.data() + i, h)) continue;
    const uint64_t first = begin + i;
    const uint64_t second = first + static_cast<uint64_t>(h.Bytes);
    if (second > end) continue;
    if (!FollowedBy(buf.data(), window, i + static_cast<size_t>(h.Bytes), second == end, h)) continue;
    if (second < end) {
      MpegFrameHeader h2;
      ParseMpegFrameHeader(buf.data() + i + static_cast<size_t>(h.Bytes), h2);
      const uint64_t third = second + static_cast<uint64_t>(h2.Bytes);
      if (third > end) continue;
      if (!FollowedBy(buf.data(), window, i + static_cast<size_t>(h.Bytes + h2.Bytes), third == end, h)) continue;
    }
    w.Offset = first;
    w.Bytes = end - first;
    w.First = h;
    // A VBRI or Xing/Info header lives in the first frame.
    const size_t frameEnd = std::min(window, i + static_cast<size_t>(h.Bytes));
    if (h.Layer == 3 && i + 36 + 18 <= frameEnd && std::memcmp(buf.data() + i + 36, "VBRI", 4) == 0) {
      w.Vbri = true;
      w.VbriFrames = BE32(buf.data() + i + 36 + 14);
      w.Offset += static_cast<uint64_t>(h.Bytes);
      w.Bytes -= static_cast<uint64_t>(h.Bytes);
      if (w.Bytes == 0) return MPEG_ERR_NOSTREAM;
    } else if (h.Layer == 3) {
      const size_t x = i + XingOffset(h);
      if (x + 16 <= frameEnd && (std::memcmp(buf.data() + x, "Xing", 4) == 0 || std::memcmp(buf.data() + x, "Info", 4) == 0)) {
        w.Xing = true;
        w.XingVbr = buf[x] == 'X';
        const uint32_t flags = BE32(buf.data() + x + 4);
        size_t at = x + 8;
        if (flags & 1) {
          w.XingFrames = BE32(buf.data() + at);
          at += 4;
        }
        if ((flags & 2) && at + 4 <= frameEnd) w.XingBytes = BE32(buf.data() + at);
      }
    }
    return MPEG_OK;
  }
  return MPEG_ERR_NOSTREAM;
}

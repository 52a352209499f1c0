#pragma once
// MPEG audio frames (layers 1 to 3; MPEG 1, 2 and 2.5): the fields of a
// 4-byte header, the size of its frame, and a scanner that walks the frames
// of a file, passing over damage. Header-only, so that the decoder library
// and the engine's WAVE reader read frames the same way. Any thread; a
// scanner and its reader are used by one thread at a time.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

struct MpegFrameHeader {
  int Version = 0;     // 1: MPEG 1, 2: MPEG 2, 25: MPEG 2.5
  int Layer = 0;       // 1, 2, 3
  int BitRate = 0;     // kbit/s; 0 for a free-format frame
  int SampleRate = 0;  // Hz
  int Mode = 0;        // 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel
  int Channels = 0;
  int SamplesPerFrame = 0;
  int Bytes = 0;            // the whole frame, header included; 0 for a free-format frame
  int Padding = 0;          // bytes of the padding slot in Bytes (0, 1, or 4 for layer 1)
  bool Protected = false;   // a 16-bit CRC follows the header
  bool FreeFormat = false;  // bit-rate index 0: the size follows from the next header
};

// False for anything that is not a usable header (no sync, reserved values,
// a frame shorter than its header). A free-format header parses with Bytes 0.
inline bool ParseMpegFrameHeader(const uint8_t* p, MpegFrameHeader& h) {
  if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return false;
  const int versionBits = (p[1] >> 3) & 3;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
  const int layerBits = (p[1] >> 1) & 3;    // 1: layer 3, 2: layer 2, 3: layer 1
  const int rateIndex = p[2] >> 4;
  const int freqIndex = (p[2] >> 2) & 3;
  if (versionBits == 1 || layerBits == 0 || rateIndex == 15 || freqIndex == 3) return false;
  static const int kRates[2][3][15] = {{{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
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
  h.FreeFormat = rateIndex == 0;
  h.SampleRate = kFreqs[freqIndex] / (h.Version == 1 ? 1 : h.Version == 2 ? 2 : 4);
  h.Mode = p[3] >> 6;
  h.Channels = h.Mode == 3 ? 1 : 2;
  h.Protected = (p[1] & 1) == 0;
  const int padding = (p[2] >> 1) & 1;
  int slots;  // bytes per frame for 1 kbit/s, times 1000
  if (h.Layer == 1) {
    h.SamplesPerFrame = 384;
    h.Padding = padding * 4;
    slots = 48;
  } else if (h.Layer == 2 || !lsf) {
    h.SamplesPerFrame = 1152;
    h.Padding = padding;
    slots = 144;
  } else {
    h.SamplesPerFrame = 576;
    h.Padding = padding;
    slots = 72;
  }
  if (h.FreeFormat) {
    h.Bytes = 0;
    return true;
  }
  h.Bytes = h.Layer == 1 ? (slots / 4 * h.BitRate * 1000 / h.SampleRate) * 4 + h.Padding
                         : slots * h.BitRate * 1000 / h.SampleRate + h.Padding;
  return h.Bytes > 4;
}

// Two headers of one stream agree on version, layer, sample rate and on
// whether the bit rate is free.
inline bool SameMpegStream(const MpegFrameHeader& a, const MpegFrameHeader& b) {
  return a.Version == b.Version && a.Layer == b.Layer && a.SampleRate == b.SampleRate && a.FreeFormat == b.FreeFormat;
}

// Offset of the side information's end inside a layer-3 frame, where a Xing
// or Info header begins.
inline size_t MpegXingOffset(const MpegFrameHeader& h) {
  const size_t side = h.Version == 1 ? (h.Channels == 1 ? 17 : 32) : (h.Channels == 1 ? 9 : 17);
  return 4 + (h.Protected ? 2 : 0) + side;
}

// Reads a file through a window of its own with pread: every byte is read
// once while the callers move forward. The first read takes kFirstRead bytes
// and each next one twice the last, up to the window: finding the stream at
// the head of a file reads (and touches the memory of) a few kilobytes, not
// a whole window, while a walk over the file soon reads whole windows.
class MpegFileReader {
 public:
  static constexpr size_t kWindow = 256 * 1024;
  static constexpr size_t kFirstRead = 32 * 1024;
  MpegFileReader(int fd, uint64_t fileSize) : m_fd(fd), m_size(fileSize) {}
  // The bytes [offset, offset + n), n <= kWindow, or null when they are not
  // all in the file (or a read failed: Failed()). A read for them reads on
  // up to until at most: a caller that looks at a small part of a large
  // file reads no more than that part.
  const uint8_t* At(uint64_t offset, size_t n, uint64_t until = UINT64_MAX) {
    if (n > kWindow || offset > m_size || m_size - offset < n) return nullptr;
    if (offset >= m_start && offset + n <= m_start + m_fill) return m_buf.get() + (offset - m_start);
    if (!m_buf) {
      m_buf.reset(new (std::nothrow) uint8_t[kWindow]);
      if (!m_buf) {
        m_failed = true;
        return nullptr;
      }
    }
    m_start = offset;
    m_fill = 0;
    const uint64_t ahead = until > offset ? until - offset : 0;
    const size_t want =
        static_cast<size_t>(std::max<uint64_t>(std::min<uint64_t>({m_nextRead, m_size - offset, ahead}), n));
    m_nextRead = std::min(2 * m_nextRead, kWindow);
    while (m_fill < want) {
      const ssize_t r = pread(m_fd, m_buf.get() + m_fill, want - m_fill, static_cast<off_t>(offset + m_fill));
      if (r <= 0) break;
      m_fill += static_cast<size_t>(r);
    }
    if (m_fill < n) {
      // The file shrank or cannot be read: what is missing is not there.
      if (m_fill < want) m_failed = true;
      return nullptr;
    }
    return m_buf.get();
  }
  bool Failed() const { return m_failed; }
  uint64_t Size() const { return m_size; }

 private:
  int m_fd;
  uint64_t m_size;
  std::unique_ptr<uint8_t[]> m_buf;
  uint64_t m_start = 0;
  size_t m_fill = 0;
  size_t m_nextRead = kFirstRead;
  bool m_failed = false;
};

struct MpegScannedFrame {
  uint64_t Offset = 0;
  uint32_t Bytes = 0;
  MpegFrameHeader Header;
  bool InfoFrame = false;  // a Xing / Info / VBRI header frame, not audio
};

// Walks the frames of [begin, end) of a file. A frame follows the one before
// it directly; where bytes that are no frame of the stream come instead
// (damage, an inserted tag, another stream joined on), the walk passes over
// them to the next frame that two more frames of one stream follow (or that
// ends the data exactly), as a decoder resynchronises. A frame that does not
// fit before the end ends the walk: a cut last frame is not audio.
class MpegFrameScanner {
 public:
  // Longest free-format frame looked for (640 kbit/s at 32 kHz is 2880).
  static constexpr uint32_t kMaxFreeFrame = 4608;

  MpegFrameScanner(MpegFileReader& reader, uint64_t begin, uint64_t end)
      : m_r(reader), m_pos(begin), m_end(std::min(end, reader.Size())) {}

  // The next frame; false at the end of the data or when a read fails.
  bool Next(MpegScannedFrame& f) {
    for (;;) {
      if (m_inSync) {
        MpegFrameHeader h;
        uint32_t bytes = 0;
        if (HeaderAt(m_pos, h) && SameMpegStream(m_stream, h) && SizeOf(h, bytes)) {
          if (m_pos + bytes > m_end) return false;  // a cut last frame
          Emit(f, h, bytes);
          return true;
        }
        m_inSync = false;
      }
      uint64_t at = 0;
      if (!Resync(m_pos, m_end, at)) return false;
      m_skipped += at - m_pos;
      m_pos = at;
      HeaderAt(m_pos, m_stream);
      m_freeBase = m_candidateFreeBase;
      m_inSync = true;
    }
  }

  // The first frame at or after from and before limit that two more frames
  // of one stream follow (or that ends the data exactly). ID3v2 tags met on
  // the way are passed over whole.
  bool Resync(uint64_t from, uint64_t limit, uint64_t& found) {
    limit = std::min(limit, m_end);
    for (uint64_t c = from; c + 4 <= limit;) {
      const uint8_t* p = At(c, 4);
      if (!p) return false;
      if (p[0] == 'I' && p[1] == 'D' && p[2] == '3') {
        const uint64_t tag = Id3v2TagBytes(c);
        if (tag > 0) {
          c += tag;
          continue;
        }
      }
      if (p[0] == 0xFF && Confirmed(c)) {
        found = c;
        return true;
      }
      ++c;
    }
    return false;
  }

  // Bytes of an ID3v2 tag that starts at at (0: none there).
  uint64_t Id3v2TagBytes(uint64_t at) {
    const uint8_t* h = At(at, 10);
    if (!h || std::memcmp(h, "ID3", 3) != 0 || h[3] == 0xFF || h[4] == 0xFF || ((h[6] | h[7] | h[8] | h[9]) & 0x80))
      return 0;
    const uint64_t size = (uint64_t{h[6]} << 21) | (uint64_t{h[7]} << 14) | (uint64_t{h[8]} << 7) | h[9];
    return 10 + size + ((h[5] & 0x10) ? 10 : 0);
  }

  uint64_t Position() const { return m_pos; }
  uint64_t SkippedBytes() const { return m_skipped; }
  bool Failed() const { return m_r.Failed(); }

 private:
  // Reads go no further than the data (and a header's length beyond it).
  const uint8_t* At(uint64_t at, size_t n) { return m_r.At(at, n, m_end + 4); }

  bool HeaderAt(uint64_t at, MpegFrameHeader& h) {
    const uint8_t* p = At(at, 4);
    return p && ParseMpegFrameHeader(p, h);
  }

  // The size of a frame of the stream in sync. A free-format frame takes the
  // stream's measured size (base plus its padding).
  bool SizeOf(const MpegFrameHeader& h, uint32_t& bytes) {
    if (!h.FreeFormat) {
      bytes = static_cast<uint32_t>(h.Bytes);
      return true;
    }
    if (m_freeBase == 0) return false;
    bytes = m_freeBase + static_cast<uint32_t>(h.Padding);
    return true;
  }

  // The size of a free-format frame: the distance to the next header of the
  // same stream, less this frame's padding.
  uint32_t MeasureFree(uint64_t at, const MpegFrameHeader& h) {
    const uint32_t least = static_cast<uint32_t>(MpegXingOffset(h)) + 1;
    for (uint32_t d = least; d <= kMaxFreeFrame && at + d + 4 <= m_end; ++d) {
      const uint8_t* p = At(at + d, 4);
      if (!p) break;
      MpegFrameHeader n;
      if (p[0] == 0xFF && ParseMpegFrameHeader(p, n) && SameMpegStream(h, n) && n.Mode == h.Mode) {
        return d - static_cast<uint32_t>(h.Padding);
      }
    }
    return 0;
  }

  // A frame starts at c: its header parses, the frame fits, and two more
  // frames of its stream follow (or the data ends after it or the next).
  bool Confirmed(uint64_t c) {
    MpegFrameHeader h;
    if (!HeaderAt(c, h)) return false;
    uint32_t base = 0;
    if (h.FreeFormat) {
      base = MeasureFree(c, h);
      if (base == 0) return false;
    }
    auto size = [&](const MpegFrameHeader& x) {
      return x.FreeFormat ? base + static_cast<uint32_t>(x.Padding) : static_cast<uint32_t>(x.Bytes);
    };
    const uint64_t second = c + size(h);
    if (second > m_end) return false;
    if (second < m_end) {
      MpegFrameHeader h2, h3;
      if (!HeaderAt(second, h2) || !SameMpegStream(h, h2)) return false;
      const uint64_t third = second + size(h2);
      if (third > m_end) return false;
      if (third < m_end && (!HeaderAt(third, h3) || !SameMpegStream(h, h3))) return false;
    }
    m_candidateFreeBase = base;
    return true;
  }

  void Emit(MpegScannedFrame& f, const MpegFrameHeader& h, uint32_t bytes) {
    f.Offset = m_pos;
    f.Bytes = bytes;
    f.Header = h;
    f.InfoFrame = false;
    if (h.Layer == 3) {
      const size_t x = MpegXingOffset(h);
      const uint8_t* p = x + 4 <= bytes ? At(m_pos + x, 4) : nullptr;
      if (p && (std::memcmp(p, "Xing", 4) == 0 || std::memcmp(p, "Info", 4) == 0)) f.InfoFrame = true;
      p = 40 <= bytes ? At(m_pos + 36, 4) : nullptr;
      if (p && std::memcmp(p, "VBRI", 4) == 0) f.InfoFrame = true;
    }
    m_pos += bytes;
  }

  MpegFileReader& m_r;
  uint64_t m_pos;
  uint64_t m_end;
  bool m_inSync = false;
  MpegFrameHeader m_stream;
  uint32_t m_freeBase = 0;
  uint32_t m_candidateFreeBase = 0;
  uint64_t m_skipped = 0;
};

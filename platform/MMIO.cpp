/*
 * Carries out the mmio calls on a plain file descriptor: a handle owns one window buffer, and each
 * read, write and seek goes through it, keeping a logical position of its own and using
 * pread/pwrite at explicit offsets. The chunk calls sit on top of that buffered Read and Write:
 * mmioCreateChunk writes a header and marks the record dirty, and mmioAscend later rewrites the
 * size field from how far the position moved. Descend and ascend only move the logical position,
 * so they can be mixed freely with plain reads and writes on the same handle.
 */
#include "platform/MMIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace cuewell::platform {

// One open file with a single window buffer. The window [bufStart, bufStart +
// bufLen) mirrors the file (plus bytes written and not yet flushed); it is
// always coherent with the file, so reads and writes can share it.
class MMIOFile {
 public:
  int fd = -1;
  bool writable = false;
  // Logical position of the next read or write; the descriptor's own offset is never used, since
  // every transfer names its offset.
  int64_t pos = 0;
  std::vector<char> buf;  // capacity = buf.size(); empty: unbuffered
  int64_t bufStart = 0;
  // Valid bytes in the window, never more than buf.size(); bytes past it are stale.
  size_t bufLen = 0;
  // True when the window holds bytes the file does not have yet.
  bool dirty = false;

  ~MMIOFile() {
    if (fd >= 0) ::close(fd);
  }

  bool Flush() {
    if (!dirty) return true;
    size_t done = 0;
    while (done < bufLen) {
      const ssize_t n = ::pwrite(fd, buf.data() + done, bufLen - done, bufStart + static_cast<int64_t>(done));
      if (n < 0 && errno == EINTR) continue;
      // A write of zero bytes counts as failure so the loop cannot spin; dirty stays set and a
      // later Flush retries the whole window.
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    dirty = false;
    return true;
  }

  // Reads up to count bytes at offset straight from the file.
  ssize_t PRead(char* dst, size_t count, int64_t offset) {
    size_t done = 0;
    while (done < count) {
      const ssize_t n = ::pread(fd, dst + done, count - done, offset + static_cast<int64_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      // End of file: the count returned is short, which callers take as the end.
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
  }

  // Makes the window start at offset, filled from the file.
  bool Load(int64_t offset) {
    // The old window is written out first, so moving it never loses pending bytes; if that fails
    // the window is left as it was.
    if (!Flush()) return false;
    bufStart = offset;
    bufLen = 0;
    const ssize_t n = PRead(buf.data(), buf.size(), offset);
    if (n < 0) return false;
    bufLen = static_cast<size_t>(n);
    return true;
  }

  int64_t Size() {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    int64_t size = st.st_size;
    // The file on disk may be shorter than what was written: a dirty window reaching past st_size
    // extends the size seen by SEEK_END.
    if (dirty) size = std::max<int64_t>(size, bufStart + static_cast<int64_t>(bufLen));
    return size;
  }

  int32_t Read(char* dst, int32_t count) {
    if (count < 0) return -1;
    int32_t got = 0;
    while (got < count) {
      const size_t want = static_cast<size_t>(count - got);
      // Window hit. Example with a 8192-byte window loaded at 0: a read of 100 bytes at pos 0 is
      // served here, and pos becomes 100.
      if (!buf.empty() && pos >= bufStart && pos < bufStart + static_cast<int64_t>(bufLen)) {
        const size_t off = static_cast<size_t>(pos - bufStart);
        const size_t n = std::min(want, bufLen - off);
        std::memcpy(dst + got, buf.data() + off, n);
        got += static_cast<int32_t>(n);
        pos += static_cast<int64_t>(n);
        continue;
      }
      if (buf.empty() || want >= buf.size()) {
        // Large reads bypass the window; it is written out first so the file
        // holds everything.
        if (!Flush()) return -1;
        const ssize_t n = PRead(dst + got, want, pos);
        if (n < 0) return -1;
        got += static_cast<int32_t>(n);
        pos += n;
        // One direct pread is final: a short count means the end of the file, so there is nothing
        // more to loop for.
        break;
      }
      if (!Load(pos)) return -1;
      // Otherwise the window now starts at pos and the next pass copies from it.
      if (bufLen == 0) break;  // end of file
    }
    return got;
  }

  int32_t Write(const char* src, int32_t count) {
    if (!writable || count < 0) return -1;
    int32_t put = 0;
    while (put < count) {
      const size_t want = static_cast<size_t>(count - put);
      // Writing may extend the valid bytes only contiguously: pos may sit at the window's end but
      // not beyond it, so no gap of stale bytes is ever counted in bufLen.
      if (!buf.empty() && pos >= bufStart && pos <= bufStart + static_cast<int64_t>(bufLen) &&
          pos < bufStart + static_cast<int64_t>(buf.size())) {
        const size_t off = static_cast<size_t>(pos - bufStart);
        const size_t n = std::min(want, buf.size() - off);
        std::memcpy(buf.data() + off, src + put, n);
        // Example: window at 0 with 10 valid bytes, 4 bytes written at pos 8 gives bufLen 12.
        bufLen = std::max(bufLen, off + n);
        dirty = true;
        put += static_cast<int32_t>(n);
        pos += static_cast<int64_t>(n);
        continue;
      }
      if (buf.empty() || want >= buf.size()) {
        if (!Flush()) return -1;
        // The window may overlap the range written directly; drop it.
        bufLen = 0;
        size_t done = 0;
        while (done < want) {
          const ssize_t n = ::pwrite(fd, src + put + done, want - done, pos + static_cast<int64_t>(done));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return -1;
          done += static_cast<size_t>(n);
        }
        put += static_cast<int32_t>(want);
        pos += static_cast<int64_t>(want);
        break;
      }
      // Reloads the window at pos, so the next pass writes into it with pos equal to bufStart.
      if (!Load(pos)) return -1;
    }
    return put;
  }
};

FOURCC mmioStringToFOURCC(const char* text, uint32_t flags) {
  char c[4] = {' ', ' ', ' ', ' '};
  if (text) {
    for (int i = 0; i < 4 && text[i]; ++i) {
      // The cast to unsigned char keeps toupper defined for bytes above 127.
      c[i] = (flags & MMIO_TOUPPER) ? static_cast<char>(std::toupper(static_cast<unsigned char>(text[i]))) : text[i];
    }
  }
  // The first character lands in the low byte, so "RIFF" compares equal to the header word as LE32
  // reads it from the file.
  return MakeFourCC(c[0], c[1], c[2], c[3]);
}

std::string FOURCCToString(FOURCC code) {
  std::string s(4, ' ');
  // Inverse of MakeFourCC: byte i of the code, counting from the low byte, is character i.
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((code >> (8 * i)) & 0xFF);
  return s;
}

bool mmioFileWritable(const std::string& name) { return ::access(name.c_str(), W_OK) == 0; }

HMMIO mmioOpen(const std::string& name, uint32_t flags) {
  if (name.empty()) return nullptr;
  // MMIO_WRITE without MMIO_CREATE opens only an existing file; open fails when it is missing.
  const bool write = (flags & (MMIO_WRITE | MMIO_READWRITE | MMIO_CREATE)) != 0;
  int oflags = write ? O_RDWR : O_RDONLY;
  if (flags & MMIO_CREATE) oflags |= O_CREAT | O_TRUNC;
  // Non-blocking, so that a named pipe at the path cannot hold the caller in
  // open() waiting for a writer; only a regular file is kept.
  oflags |= O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  const int fd = ::open(name.c_str(), oflags, 0666);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  auto* h = new (std::nothrow) MMIOFile;
  if (!h) {
    ::close(fd);
    return nullptr;
  }
  h->fd = fd;
  h->writable = write;
  if (flags & MMIO_ALLOCBUF) {
    try {
      h->buf.resize(MMIO_DEFAULTBUFFER);
    } catch (const std::bad_alloc&) {
      delete h;
      return nullptr;
    }
  }
  return h;
}

int mmioClose(HMMIO h) {
  if (!h) return MMIOERR_INVALHANDLE;
  const bool flushed = h->Flush();
  const int rc = ::close(h->fd);
  h->fd = -1;
  delete h;
  // A failed close reports the same error as a failed flush; the handle is freed either way.
  return (flushed && rc == 0) ? MMIO_NOERROR : MMIOERR_CANNOTWRITE;
}

int32_t mmioRead(HMMIO h, void* buffer, int32_t count) {
  if (!h || (!buffer && count > 0)) return -1;
  return h->Read(static_cast<char*>(buffer), count);
}

int32_t mmioWrite(HMMIO h, const void* buffer, int32_t count) {
  if (!h || (!buffer && count > 0)) return -1;
  return h->Write(static_cast<const char*>(buffer), count);
}

int64_t mmioSeek(HMMIO h, int64_t offset, int origin) {
  if (!h) return -1;
  int64_t base = 0;
  switch (origin) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = h->pos; break;
    case SEEK_END:
      base = h->Size();
      if (base < 0) return -1;
      break;
    default: return -1;
  }
  const int64_t target = base + offset;
  // Only negative targets are refused; a target past the end is kept, and a later Write at it
  // extends the file.
  if (target < 0) return -1;
  h->pos = target;
  return target;
}

namespace {
// Goes straight to the handle's Read; a short read, as at the end of the file, counts as failure.
bool ReadExact(HMMIO h, void* dst, int32_t n) { return h->Read(static_cast<char*>(dst), n) == n; }

uint32_t LE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void PutLE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
}  // namespace

int mmioDescend(HMMIO h, MMCKINFO* ck, const MMCKINFO* parent, uint32_t flags) {
  if (!h) return MMIOERR_INVALHANDLE;
  if (!ck) return MMIOERR_INVALPARAM;
  const FOURCC wantId = ck->ckid;
  const FOURCC wantType = ck->fccType;
  const int64_t parentEnd =
      parent ? static_cast<int64_t>(parent->dwDataOffset) + static_cast<int64_t>(parent->cksize) : INT64_MAX;
  for (;;) {
    const int64_t start = h->pos;
    // A header needs 8 bytes inside the parent's data, which ends at dwDataOffset + cksize of the
    // parent.
    if (start + 8 > parentEnd) return MMIOERR_CHUNKNOTFOUND;
    uint8_t head[8];
    if (!ReadExact(h, head, 8)) return MMIOERR_CHUNKNOTFOUND;
    MMCKINFO found;
    found.ckid = LE32(head);
    found.cksize = LE32(head + 4);
    if (start + 8 > UINT32_MAX) return MMIOERR_CHUNKNOTFOUND;  // RIFF offsets are 32 bits
    found.dwDataOffset = static_cast<uint32_t>(start + 8);
    found.fccType = 0;
    found.dwFlags = 0;
    if (found.ckid == FOURCC_RIFF || found.ckid == FOURCC_LIST) {
      uint8_t type[4];
      if (!ReadExact(h, type, 4)) return MMIOERR_CHUNKNOTFOUND;
      found.fccType = LE32(type);
    }
    bool match = true;
    if (flags & MMIO_FINDCHUNK) match = found.ckid == wantId;
    // The FIND flags are tested in order and the last one set decides; with none set, the first
    // chunk read matches.
    if (flags & MMIO_FINDRIFF) match = found.ckid == FOURCC_RIFF && found.fccType == wantType;
    if (flags & MMIO_FINDLIST) match = found.ckid == FOURCC_LIST && found.fccType == wantType;
    if (match) {
      *ck = found;
      return MMIO_NOERROR;
    }
    // Skips data plus the pad byte of an odd size. Example: "fmt " at 12 with size 16 has data at
    // 20 and the next chunk at 36; size 3 at data 20 gives 24. For RIFF and LIST cksize counts the
    // form type, so data offset plus size is still the end.
    const int64_t next = static_cast<int64_t>(found.dwDataOffset) + found.cksize + (found.cksize & 1);
    h->pos = next;
  }
}

int mmioAscend(HMMIO h, MMCKINFO* ck, uint32_t) {
  if (!h) return MMIOERR_INVALHANDLE;
  if (!ck) return MMIOERR_INVALPARAM;
  if (ck->dwFlags & MMIO_DIRTY) {
    const int64_t end = h->pos;
    const int64_t actual = end - static_cast<int64_t>(ck->dwDataOffset);
    if (actual < 0 || actual > UINT32_MAX) return MMIOERR_CANNOTSEEK;
    if (static_cast<uint32_t>(actual) != ck->cksize) {
      ck->cksize = static_cast<uint32_t>(actual);
      uint8_t size[4];
      PutLE32(size, ck->cksize);
      // The size field sits in the 4 bytes just before dwDataOffset. Example: chunk created at 100
      // has data at 108; after 5 bytes pos is 113, so 5 is written at 104 and a pad byte at 113,
      // leaving pos 114.
      h->pos = static_cast<int64_t>(ck->dwDataOffset) - 4;
      if (h->pos < 0 || h->Write(reinterpret_cast<const char*>(size), 4) != 4) return MMIOERR_CANNOTWRITE;
    }
    h->pos = end;
    if (ck->cksize & 1) {
      const char pad = 0;
      if (h->Write(&pad, 1) != 1) return MMIOERR_CANNOTWRITE;
    }
    return MMIO_NOERROR;
  }
  // A clean chunk is left unchanged and the position goes behind its data and pad byte.
  h->pos = static_cast<int64_t>(ck->dwDataOffset) + ck->cksize + (ck->cksize & 1);
  return MMIO_NOERROR;
}

int mmioCreateChunk(HMMIO h, MMCKINFO* ck, uint32_t flags) {
  if (!h) return MMIOERR_INVALHANDLE;
  if (!ck) return MMIOERR_INVALPARAM;
  if (flags & MMIO_CREATERIFF) ck->ckid = FOURCC_RIFF;
  // With both create flags the LIST id wins, as it is assigned last.
  if (flags & MMIO_CREATELIST) ck->ckid = FOURCC_LIST;
  const bool typed = (flags & (MMIO_CREATERIFF | MMIO_CREATELIST)) != 0;
  const int64_t start = h->pos;
  if (start + 8 > UINT32_MAX) return MMIOERR_CANNOTWRITE;
  uint8_t head[12];
  PutLE32(head, ck->ckid);
  // cksize is written as the caller gave it, usually 0; mmioAscend rewrites it once the data is
  // written.
  PutLE32(head + 4, ck->cksize);
  PutLE32(head + 8, ck->fccType);
  const int32_t n = typed ? 12 : 8;
  if (h->Write(reinterpret_cast<const char*>(head), n) != n) return MMIOERR_CANNOTWRITE;
  // Even for a typed chunk the data offset is right behind the size field, so the form type is the
  // first data word and counts in the size.
  ck->dwDataOffset = static_cast<uint32_t>(start + 8);
  ck->dwFlags = MMIO_DIRTY;
  return MMIO_NOERROR;
}

int mmioSetBuffer(HMMIO h, char* buffer, int32_t size, uint32_t) {
  if (!h) return MMIOERR_INVALHANDLE;
  if (buffer || size < 0) return MMIOERR_INVALPARAM;  // caller-owned buffers are not offered
  if (!h->Flush()) return MMIOERR_CANNOTWRITE;
  h->bufLen = 0;
  h->bufStart = 0;
  try {
    // The swap frees the old buffer. On bad_alloc the old buffer stays, but its window is already
    // emptied, so nothing stale is read.
    std::vector<char>(static_cast<size_t>(size)).swap(h->buf);
  } catch (const std::bad_alloc&) {
    return MMIOERR_OUTOFMEMORY;
  }
  return MMIO_NOERROR;
}

int mmioFlush(HMMIO h, uint32_t) {
  if (!h) return MMIOERR_INVALHANDLE;
  return h->Flush() ? MMIO_NOERROR : MMIOERR_CANNOTWRITE;
}

int mmioTruncate(HMMIO h) {
  if (!h) return MMIOERR_INVALHANDLE;
  if (!h->writable || !h->Flush()) return MMIOERR_CANNOTWRITE;
  // The window is clipped to the new end so bytes past the cut are not served from it later; Flush
  // has already made it clean.
  if (h->bufStart + static_cast<int64_t>(h->bufLen) > h->pos)
    h->bufLen = h->pos > h->bufStart ? static_cast<size_t>(h->pos - h->bufStart) : 0;
  return ::ftruncate(h->fd, h->pos) == 0 ? MMIO_NOERROR : MMIOERR_CANNOTWRITE;
}

}  // namespace cuewell::platform

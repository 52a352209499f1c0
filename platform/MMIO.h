#pragma once
// Buffered RIFF file I/O: the stand-in for the multimedia file functions the
// WAVE layer is written against. A file is opened for reading, or for reading
// and writing, through an I/O buffer of selectable size; chunks are entered
// (descend), left (ascend) and created. Ascending from a chunk that was written
// to (MMIO_DIRTY) rewrites its size field from the actual length and adds the
// pad byte behind a chunk of odd size.
//
// A handle is used by one thread at a time; the layer keeps no shared state.
#include <cstdint>
#include <string>

namespace cuewell::platform {

using FOURCC = uint32_t;

constexpr FOURCC MakeFourCC(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

constexpr FOURCC FOURCC_RIFF = MakeFourCC('R', 'I', 'F', 'F');
constexpr FOURCC FOURCC_LIST = MakeFourCC('L', 'I', 'S', 'T');

// The first four characters of text, padded with blanks; upper-cased with
// MMIO_TOUPPER.
FOURCC mmioStringToFOURCC(const char* text, uint32_t flags = 0);
// The four characters of a code as text (for messages and tests).
std::string FOURCCToString(FOURCC code);

// A chunk record. dwDataOffset is the file offset just behind the size field
// (for "RIFF" and "LIST" the form type is the first data word).
struct MMCKINFO {
  FOURCC ckid = 0;
  uint32_t cksize = 0;
  FOURCC fccType = 0;
  uint32_t dwDataOffset = 0;
  uint32_t dwFlags = 0;
};
using PMMCKInfo = MMCKINFO*;

// Open flags.
constexpr uint32_t MMIO_READ = 0x00000000;
constexpr uint32_t MMIO_WRITE = 0x00000001;
constexpr uint32_t MMIO_READWRITE = 0x00000002;
constexpr uint32_t MMIO_CREATE = 0x00001000;
constexpr uint32_t MMIO_ALLOCBUF = 0x00010000;
// mmioStringToFOURCC flag.
constexpr uint32_t MMIO_TOUPPER = 0x00000010;
// Descend flags.
constexpr uint32_t MMIO_FINDCHUNK = 0x00000010;
constexpr uint32_t MMIO_FINDRIFF = 0x00000020;
constexpr uint32_t MMIO_FINDLIST = 0x00000040;
// Create flags.
constexpr uint32_t MMIO_CREATERIFF = 0x00000020;
constexpr uint32_t MMIO_CREATELIST = 0x00000040;
// Chunk flag: the chunk was written to; ascending fixes its size.
constexpr uint32_t MMIO_DIRTY = 0x10000000;

// Size of the buffer MMIO_ALLOCBUF gives a new handle.
constexpr int32_t MMIO_DEFAULTBUFFER = 8192;

// Results.
constexpr int MMIO_NOERROR = 0;
constexpr int MMIOERR_INVALHANDLE = 5;
constexpr int MMIOERR_INVALPARAM = 11;
constexpr int MMIOERR_FILENOTFOUND = 257;
constexpr int MMIOERR_OUTOFMEMORY = 258;
constexpr int MMIOERR_CANNOTOPEN = 259;
constexpr int MMIOERR_CANNOTCLOSE = 260;
constexpr int MMIOERR_CANNOTREAD = 261;
constexpr int MMIOERR_CANNOTWRITE = 262;
constexpr int MMIOERR_CANNOTSEEK = 263;
constexpr int MMIOERR_CANNOTEXPAND = 264;
constexpr int MMIOERR_CHUNKNOTFOUND = 265;
constexpr int MMIOERR_UNBUFFERED = 266;

class MMIOFile;
using HMMIO = MMIOFile*;

// Opens name; nullptr on failure. MMIO_READ opens read-only; MMIO_READWRITE
// (or MMIO_WRITE) an existing file for writing too; with MMIO_CREATE the file
// is created or truncated. MMIO_ALLOCBUF gives the handle an I/O buffer of
// MMIO_DEFAULTBUFFER bytes, otherwise it starts unbuffered.
HMMIO mmioOpen(const std::string& name, uint32_t flags);
// Writes what the buffer holds and closes the file. The handle is gone even
// when the final write fails (the result says so).
int mmioClose(HMMIO h);
// Bytes read (0 at the end of the file), or -1 on an error.
int32_t mmioRead(HMMIO h, void* buffer, int32_t count);
// Bytes written, or -1 on an error (also for a read-only handle).
int32_t mmioWrite(HMMIO h, const void* buffer, int32_t count);
// origin SEEK_SET, SEEK_CUR or SEEK_END; the new offset, or -1. Positions past
// the end are allowed (a later write extends the file).
int64_t mmioSeek(HMMIO h, int64_t offset, int origin);
// Reads the chunk header at the current position into ck and leaves the file
// at the chunk's data (behind the form type for "RIFF" and "LIST"). With a
// FIND flag, chunks that do not match ck's ckid (or fccType) are skipped.
// With a parent, chunks must start inside the parent's data.
int mmioDescend(HMMIO h, MMCKINFO* ck, const MMCKINFO* parent, uint32_t flags);
// Leaves ck: a dirty chunk gets its size rewritten from the current position
// and a pad byte when odd; the file is then positioned behind the chunk.
int mmioAscend(HMMIO h, MMCKINFO* ck, uint32_t flags = 0);
// Writes a chunk header (and the form type for MMIO_CREATERIFF/LIST) at the
// current position; ck becomes dirty.
int mmioCreateChunk(HMMIO h, MMCKINFO* ck, uint32_t flags);
// Gives the handle an I/O buffer of size bytes that the layer allocates
// itself (buffer must be null); size 0 makes it unbuffered.
int mmioSetBuffer(HMMIO h, char* buffer, int32_t size, uint32_t flags = 0);
// Writes the buffer's pending bytes to the file.
int mmioFlush(HMMIO h, uint32_t flags = 0);
// Cuts the file at the current position (what follows is dropped).
int mmioTruncate(HMMIO h);

// True when the file can be opened for writing (not read-only for us).
bool mmioFileWritable(const std::string& name);

}  // namespace cuewell::platform

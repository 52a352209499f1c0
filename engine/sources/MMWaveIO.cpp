#include "engine/sources/MMWaveIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "plugins/abi/MpegFrame.h"

using namespace cuewell::platform;

namespace {

constexpr FOURCC kWAVE = MakeFourCC('W', 'A', 'V', 'E');
constexpr FOURCC kFmt = MakeFourCC('f', 'm', 't', ' ');
constexpr FOURCC kData = MakeFourCC('d', 'a', 't', 'a');
constexpr FOURCC kFact = MakeFourCC('f', 'a', 'c', 't');
constexpr FOURCC kInfo = MakeFourCC('I', 'N', 'F', 'O');
constexpr FOURCC kDisp = MakeFourCC('D', 'I', 'S', 'P');

// Data lengths stay below this so that every 32-bit byte / sample conversion
// of the block, including its rounding up to whole frames, fits.
constexpr uint32_t kMaxDataBytes = INT32_MAX - 0x10000;

// What an open keeps of a file's metadata. Size fields come from the file and
// may be damaged or hostile (a sparse file can claim gigabytes that cost
// nothing on disk), so nothing is read into memory on their word alone: what
// exceeds these limits is skipped with a seek. A format needs at most the
// record and its 16-bit count of extra bytes; a larger "fmt " chunk is damage.
constexpr uint32_t kMaxFormatChunk = sizeof(WAVEFORMATEX) + UINT16_MAX;
constexpr uint32_t kMaxInfoText = 16384;         // bytes kept of one INFO text
constexpr uint32_t kMaxDispChunk = 1u << 20;     // one DISP chunk kept at most
constexpr uint32_t kMaxDispTotal = 4u << 20;     // all DISP chunks kept together
// Walking a hole of zeros chunk header by chunk header would take minutes;
// no real file has this many chunks, or this many entries in one INFO list.
constexpr int kMaxChunks = 16384;
constexpr int kMaxInfoEntries = 1024;

uint32_t LE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// A chunk id is four printable characters; anything else is sample data or
// garbage that a damaged size field made us land in.
bool PlausibleChunkId(FOURCC id) {
  for (int i = 0; i < 4; ++i) {
    const unsigned c = (id >> (8 * i)) & 0xFF;
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// The conversions of the engine need a rate, a byte rate and a block align;
// rates beyond 31 bits would turn negative in them.
bool UsableFormat(const WAVEFORMATEX* f) {
  return f && f->nSamplesPerSec != 0 && f->nAvgBytesPerSec != 0 && f->nBlockAlign != 0 &&
         f->nSamplesPerSec <= INT32_MAX && f->nAvgBytesPerSec <= INT32_MAX;
}

const WAVEFORMATEX* Fmt(const TMMWaveIOBlock* b) { return b->Format.get(); }

// Opens a file and enters its "RIFF" chunk, which must be of form type
// "WAVE". Reading never asks for write access: a cart library may sit on a
// read-only share, and a player must not hold its files open for writing.
// Only appending opens for writing too.
HMMIO OpenRiffWave(const std::string& name, MMCKINFO& riff, bool forWriting) {
  HMMIO h = mmioOpen(name, (forWriting ? MMIO_READWRITE : MMIO_READ) | MMIO_ALLOCBUF);
  if (!h) return nullptr;
  riff = MMCKINFO{};
  if (mmioDescend(h, &riff, nullptr, 0) != MMIO_NOERROR || riff.ckid != FOURCC_RIFF || riff.fccType != kWAVE) {
    mmioClose(h);
    return nullptr;
  }
  return h;
}

// Reads exactly n bytes, or reports failure.
bool ReadAll(HMMIO h, void* dst, uint32_t n) {
  if (n > INT32_MAX) return false;
  return mmioRead(h, dst, static_cast<int32_t>(n)) == static_cast<int32_t>(n);
}

bool WriteAll(HMMIO h, const void* src, uint32_t n) {
  if (n > INT32_MAX) return false;
  return mmioWrite(h, src, static_cast<int32_t>(n)) == static_cast<int32_t>(n);
}

// The INFO list whose chunk record is list: sub-chunks of id, size and
// zero-terminated text. Known ids keep at most kMaxInfoText bytes of their
// text; everything else is stepped over. A sub-chunk whose header does not
// fit the list, or whose id is not printable, ends the walk.
int ReadInfoList(HMMIO h, const MMCKINFO& list, TMMInfoList& info) {
  const int64_t end = static_cast<int64_t>(list.dwDataOffset) + list.cksize;
  int64_t at = static_cast<int64_t>(list.dwDataOffset) + 4;
  for (int n = 0; n < kMaxInfoEntries && at + 8 <= end; ++n) {
    uint8_t head[8];
    if (mmioSeek(h, at, SEEK_SET) != at || !ReadAll(h, head, 8)) return WIOERR_READ;
    const FOURCC id = LE32(head);
    const uint32_t size = LE32(head + 4);
    if (!PlausibleChunkId(id)) break;
    const int64_t textStart = at + 8;
    const int idx = InfoIdIndex(id);
    if (idx >= 0) {
      const auto keep = static_cast<uint32_t>(std::min<int64_t>({size, end - textStart, kMaxInfoText}));
      std::string text(keep, '\0');
      if (!ReadAll(h, text.data(), keep)) return WIOERR_READ;
      text.resize(strnlen(text.data(), keep));
      info[static_cast<size_t>(idx)].Text = std::move(text);
    }
    at = textStart + size + (size & 1);
  }
  return WIOERR_NOERROR;
}

// The average byte rate of the MPEG frames in [offset, offset + bytes) of a
// file: a walk of the frame headers through a read window (no decoding),
// passing over damage. 0 when there are no frames. With probe, only the
// first frame's bit rate: enough to know the data is usable.
uint32_t MpegStreamByteRate(const std::string& fileName, int64_t offset, int64_t bytes, bool probe) {
  const int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  uint64_t samples = 0, frameBytes = 0;
  int rate = 0;
  if (fstat(fd, &st) == 0) {
    MpegFileReader reader(fd, static_cast<uint64_t>(st.st_size));
    MpegFrameScanner scan(reader, static_cast<uint64_t>(offset), static_cast<uint64_t>(offset + bytes));
    MpegScannedFrame f;
    while (scan.Next(f)) {
      if (f.InfoFrame) continue;
      if (rate != 0 && f.Header.SampleRate != rate) break;
      rate = f.Header.SampleRate;
      samples += static_cast<uint64_t>(f.Header.SamplesPerFrame);
      frameBytes += f.Bytes;
      if (probe) break;
    }
  }
  close(fd);
  if (samples == 0) return 0;
  const uint64_t avg = frameBytes * static_cast<uint64_t>(rate) / samples;
  return static_cast<uint32_t>(std::clamp<uint64_t>(avg, 1, INT32_MAX));
}

}  // namespace

namespace {

int OpenBlock(const std::string& fileName, PWaveIOBlock& block, bool probe) {
  block = nullptr;
  if (fileName.empty()) return WIOERR_BADPARAMS;
  MMCKINFO riff;
  HMMIO h = OpenRiffWave(fileName, riff, false);
  if (!h) return WIOERR_FILEERROR;

  int rc = WIOERR_NOERROR;
  TMMFormat format;
  uint32_t formatArea = 0;
  TMMInfoList info = NewInfoList();
  TMMDispList disp;
  MMCKINFO dataChunk;
  bool haveData = false, haveFact = false, prevWasData = false;
  int64_t dataEnd = 0;
  int64_t fileSize = 0;
  uint32_t dispKept = 0;

  try {
    fileSize = mmioSeek(h, 0, SEEK_END);
    if (fileSize < 0 || mmioSeek(h, static_cast<int64_t>(riff.dwDataOffset) + 4, SEEK_SET) < 0) {
      mmioClose(h);
      return WIOERR_FILEERROR;
    }
    fileSize = std::min<int64_t>(fileSize, UINT32_MAX);
    if (static_cast<int64_t>(riff.dwDataOffset) + riff.cksize > fileSize)
      riff.cksize = static_cast<uint32_t>(fileSize - riff.dwDataOffset);
    const int64_t riffEnd = static_cast<int64_t>(riff.dwDataOffset) + riff.cksize;

    for (int chunks = 0; chunks < kMaxChunks; ++chunks) {
      MMCKINFO ck;
      if (mmioDescend(h, &ck, nullptr, 0) != MMIO_NOERROR) break;
      // Sample bytes behind a data chunk whose size field is 0 or too small
      // are no chunk: the data then runs to the end of the file.
      if (prevWasData && !PlausibleChunkId(ck.ckid)) break;
      const int64_t ckEnd = static_cast<int64_t>(ck.dwDataOffset) + ck.cksize;
      if (ckEnd > riffEnd) {
        if (format && haveData) break;
        if (ckEnd > fileSize)
          ck.cksize = static_cast<uint32_t>(std::max<int64_t>(fileSize - ck.dwDataOffset, 0));
      }
      if (prevWasData) {
        dataEnd = static_cast<int64_t>(ck.dwDataOffset) - 8;
        prevWasData = false;
      }

      if (ck.ckid == FOURCC_LIST && ck.fccType == kInfo) {
        if (ck.cksize >= 5) {
          try {
            rc = ReadInfoList(h, ck, info);
          } catch (const std::bad_alloc&) {
            rc = WIOERR_NOMEM;
          }
          if (rc != WIOERR_NOERROR) break;
        }
      } else if (ck.ckid == kDisp) {
        // Larger DISP chunks than the limits allow are not kept.
        const uint32_t bytes = ck.cksize >= 5 ? ck.cksize - 4 : 0;
        if (bytes > 0 && bytes <= kMaxDispChunk && dispKept + bytes <= kMaxDispTotal) {
          TMMDispChunk d;
          uint8_t type[4];
          try {
            d.Data.resize(bytes);
          } catch (const std::bad_alloc&) {
            rc = WIOERR_NOMEM;
            break;
          }
          if (!ReadAll(h, type, 4) || !ReadAll(h, d.Data.data(), bytes)) {
            rc = WIOERR_READ;
            break;
          }
          d.Type = LE32(type);
          disp.push_back(std::move(d));
          dispKept += bytes;
        }
      } else if (ck.ckid == kFmt) {
        if (format) break;
        if (ck.cksize > kMaxFormatChunk) {
          rc = WIOERR_FILEERROR;
          break;
        }
        formatArea = std::max<uint32_t>(ck.cksize, sizeof(WAVEFORMATEX));
        auto* area = static_cast<WAVEFORMATEX*>(std::calloc(1, formatArea));
        if (!area) throw std::bad_alloc();
        format.reset(area);
        if (!ReadAll(h, area, ck.cksize)) {
          rc = WIOERR_FILEERROR;
          break;
        }
      } else if (ck.ckid == kData) {
        if (haveData) break;
        haveData = true;
        dataChunk = ck;
        dataEnd = fileSize;
        prevWasData = true;
      } else if (ck.ckid == kFact) {
        if (haveFact) break;
        haveFact = true;
        uint8_t count[4];
        // The sample count is measured from the data; a short fact chunk is
        // of no consequence.
        if (ck.cksize >= 4) (void)ReadAll(h, count, 4);
      }

      if (mmioAscend(h, &ck, 0) != MMIO_NOERROR) {
        if (!haveData) rc = WIOERR_FILEERROR;
        break;
      }
    }
  } catch (...) {
    mmioClose(h);
    throw;
  }
  mmioClose(h);
  if (rc != WIOERR_NOERROR) return rc;

  WAVEFORMATEX* f = format.get();
  if (!f) return WIOERR_BADFORMAT;
  // A file without a data chunk would be played from its header on.
  if (!haveData) return WIOERR_FILEERROR;
  // Variable-rate MPEG data (ffmpeg writes it so) comes with a byte rate of 0:
  // the stream's own average stands in for it.
  if ((f->wFormatTag == 0x0050 || f->wFormatTag == 0x0055) && f->nAvgBytesPerSec == 0 &&
      dataEnd > static_cast<int64_t>(dataChunk.dwDataOffset))
    f->nAvgBytesPerSec = MpegStreamByteRate(fileName, dataChunk.dwDataOffset, dataEnd - dataChunk.dwDataOffset, probe);
  if (!UsableFormat(f)) return WIOERR_BADFORMAT;
  // Extra bytes that the chunk does not hold are not part of the format.
  if (f->wFormatTag != WAVE_FORMAT_PCM && sizeof(WAVEFORMATEX) + f->cbSize > formatArea)
    f->cbSize = static_cast<uint16_t>(formatArea - sizeof(WAVEFORMATEX));

  uint32_t dataBytes = 0;
  if (dataEnd > static_cast<int64_t>(dataChunk.dwDataOffset)) {
    const uint64_t span = static_cast<uint64_t>(dataEnd - dataChunk.dwDataOffset);
    dataBytes = static_cast<uint32_t>(std::min<uint64_t>(span, kMaxDataBytes));
  }
  // PCM is whole sample frames. Compressed data keeps every byte the file
  // has: a last block or frame that is cut short is the decoder's to end
  // on (rounding down would cut the last MPEG frame and make it noise).
  if (f->wFormatTag == WAVE_FORMAT_PCM) dataBytes -= dataBytes % f->nBlockAlign;

  if (f->wFormatTag == WAVE_FORMAT_PCM) {
    const uint32_t align = static_cast<uint32_t>(f->nChannels) * f->wBitsPerSample / 8;
    const uint64_t avg = static_cast<uint64_t>(align) * f->nSamplesPerSec;
    if (align == 0 || align > UINT16_MAX || avg > INT32_MAX) return WIOERR_BADFORMAT;
    f->nBlockAlign = static_cast<uint16_t>(align);
    f->nAvgBytesPerSec = static_cast<uint32_t>(avg);
  }
  // Sample counts beyond 31 bits cannot be positioned in.
  if (BytesToSamples64(f, dataBytes) > INT32_MAX / 2) return WIOERR_BADFORMAT;

  auto* b = new TMMWaveIOBlock;
  b->BlockSize = static_cast<uint32_t>(sizeof(TMMWaveIOBlock)) + formatArea;
  b->RiffChunk = riff;
  b->DataChunk = dataChunk;
  b->DataChunk.dwFlags = 0;
  b->FileSize = static_cast<uint32_t>(fileSize);
  b->DataBytes = dataBytes;
  b->DataOffset = dataChunk.dwDataOffset;
  b->SampleCount = static_cast<uint32_t>(BytesToSamples(f, static_cast<int32_t>(dataBytes)));
  b->FileName = fileName;
  b->InfoList = std::move(info);
  b->DispList = std::move(disp);
  b->Format = std::move(format);
  b->FormatAreaSize = formatArea;
  block = b;
  return WIOERR_NOERROR;
}

}  // namespace

int WaveIOOpen(const std::string& fileName, PWaveIOBlock& block) { return OpenBlock(fileName, block, false); }

int WaveIOOpenHeader(const std::string& fileName, PWaveIOBlock& block) { return OpenBlock(fileName, block, true); }

bool IsValidWaveFile(const std::string& fileName) {
  PWaveIOBlock block = nullptr;
  try {
    if (WaveIOOpenHeader(fileName, block) != WIOERR_NOERROR) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  WaveIOFree(block);
  return true;
}

int WaveIOReopen(PWaveIOBlock block, bool forWriting) {
  if (!block) return WIOERR_BADPARAMS;
  if (block->Handle && forWriting && !block->HandleWritable) {
    mmioClose(block->Handle);
    block->Handle = nullptr;
  }
  if (!block->Handle) {
    MMCKINFO riff;
    block->Handle = OpenRiffWave(block->FileName, riff, forWriting);
    if (!block->Handle) return WIOERR_FILEERROR;
    block->HandleWritable = forWriting;
    block->RiffChunk = riff;
  }
  if (WaveIOSeek(block, static_cast<int32_t>(block->Position)) != WIOERR_NOERROR) return WIOERR_FILEERROR;
  return WIOERR_NOERROR;
}

int WaveIOSetBuffer(PWaveIOBlock block, int32_t size) {
  if (!block) return WIOERR_BADPARAMS;
  if (!block->Handle || size < 0) return WIOERR_BADFORMAT;
  return mmioSetBuffer(block->Handle, nullptr, size, 0);
}

namespace {
// Positions the open file at data byte b (a whole frame), entering the data
// chunk again from its header.
bool SeekDataByte(PWaveIOBlock block, uint32_t b) {
  const int64_t header = static_cast<int64_t>(block->DataOffset) - 8;
  if (header < 0 || mmioSeek(block->Handle, header, SEEK_SET) != header) return false;
  MMCKINFO ck;
  if (mmioDescend(block->Handle, &ck, nullptr, 0) != MMIO_NOERROR) return false;
  return mmioSeek(block->Handle, b, SEEK_CUR) >= 0;
}
}  // namespace

int WaveIOSeek(PWaveIOBlock block, int32_t sample) {
  if (!block) return WIOERR_BADPARAMS;
  if (sample < 0) return WIOERR_FILEERROR;
  const WAVEFORMATEX* f = Fmt(block);
  const int32_t s =
      static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(sample, static_cast<int64_t>(block->SampleCount) - 1), 0));
  if (!block->Handle) {
    block->Position = static_cast<uint32_t>(BytesToSamples(f, SamplesToBytes(f, s)));
    return WIOERR_NOERROR;
  }
  uint32_t b = std::min<uint32_t>(static_cast<uint32_t>(SamplesToBytes(f, s)), block->DataBytes);
  b -= b % f->nBlockAlign;
  if (!SeekDataByte(block, b)) return WIOERR_FILEERROR;
  // Never beyond the data: compressed data need not end on a whole block.
  const int64_t total = std::min<int64_t>(SamplesToBytes(f, static_cast<int32_t>(block->SampleCount)), block->DataBytes);
  block->BytesLeft = static_cast<uint32_t>(std::max<int64_t>(total - b, 0));
  block->Position = static_cast<uint32_t>(BytesToSamples(f, static_cast<int32_t>(b)));
  return WIOERR_NOERROR;
}

int32_t WaveIORead(PWaveIOBlock block, void* buffer, int32_t length) {
  if (!block || !block->Handle || !buffer || length < 0) return -1;
  if (block->BytesLeft == 0) return -1;
  const int32_t n = static_cast<int32_t>(std::min<uint32_t>(static_cast<uint32_t>(length), block->BytesLeft));
  const int32_t got = mmioRead(block->Handle, buffer, n);
  if (got < 0) return -1;
  if (got < length) block->BytesLeft = 0;
  if (got > 0) {
    block->BytesLeft = block->BytesLeft > static_cast<uint32_t>(got) ? block->BytesLeft - static_cast<uint32_t>(got) : 0;
    const WAVEFORMATEX* f = Fmt(block);
    block->Position = block->SampleCount - static_cast<uint32_t>(BytesToSamples(f, static_cast<int32_t>(block->BytesLeft)));
  }
  return got;
}

int WaveIONewBlock(const WAVEFORMATEX* format, PWaveIOBlock& block) {
  block = nullptr;
  if (!format) return WIOERR_BADPARAMS;
  if (!UsableFormat(format)) return WIOERR_BADFORMAT;
  auto* b = new TMMWaveIOBlock;
  const uint32_t area = format->wFormatTag == WAVE_FORMAT_PCM ? sizeof(WAVEFORMATEX)
                                                              : static_cast<uint32_t>(sizeof(WAVEFORMATEX)) + format->cbSize;
  auto* copy = static_cast<WAVEFORMATEX*>(std::calloc(1, area));
  if (!copy) {
    delete b;
    throw std::bad_alloc();
  }
  std::memcpy(copy, format, area);
  if (copy->wFormatTag == WAVE_FORMAT_PCM) copy->cbSize = 0;
  b->Format.reset(copy);
  b->FormatAreaSize = area;
  b->BlockSize = static_cast<uint32_t>(sizeof(TMMWaveIOBlock)) + area;
  b->InfoList = NewInfoList();
  block = b;
  return WIOERR_NOERROR;
}

int WaveIOCreateFile(PWaveIOBlock block, const std::string& fileName) {
  if (!block || fileName.empty()) return WIOERR_BADPARAMS;
  if (block->Handle) return WIOERR_FILEERROR;
  HMMIO h = mmioOpen(fileName, MMIO_CREATE | MMIO_READWRITE | MMIO_ALLOCBUF);
  if (!h) return WIOERR_FILEERROR;
  const WAVEFORMATEX* f = Fmt(block);
  MMCKINFO riff, fmt, data;
  riff.fccType = kWAVE;
  fmt.ckid = kFmt;
  data.ckid = kData;
  const uint32_t fmtBytes = f->wFormatTag == WAVE_FORMAT_PCM ? 16 : FormatSize(f);
  const bool ok = mmioCreateChunk(h, &riff, MMIO_CREATERIFF) == MMIO_NOERROR &&
                  mmioCreateChunk(h, &fmt, 0) == MMIO_NOERROR && WriteAll(h, f, fmtBytes) &&
                  mmioAscend(h, &fmt, 0) == MMIO_NOERROR && mmioCreateChunk(h, &data, 0) == MMIO_NOERROR;
  if (!ok) {
    mmioClose(h);
    ::unlink(fileName.c_str());
    return WIOERR_FILEERROR;
  }
  block->Handle = h;
  block->HandleWritable = true;
  block->RiffChunk = riff;
  block->DataChunk = data;  // created dirty: its size is fixed when completed
  block->DataOffset = data.dwDataOffset;
  block->FileName = fileName;
  block->SampleCount = static_cast<uint32_t>(BytesToSamples(f, static_cast<int32_t>(block->DataBytes)));
  block->Position = 0;
  block->BytesLeft = 0;
  block->CreatedFile = true;
  return WIOERR_NOERROR;
}

int32_t WaveIOWrite(PWaveIOBlock block, const void* data, int32_t length) {
  if (!block || !block->Handle || !data || length <= 0) return -1;
  const int32_t put = mmioWrite(block->Handle, data, length);
  if (put <= 0) return 0;
  block->DataChunk.dwFlags |= MMIO_DIRTY;
  const WAVEFORMATEX* f = Fmt(block);
  const int64_t cur = mmioSeek(block->Handle, 0, SEEK_CUR);
  const int64_t span = std::clamp<int64_t>(cur - block->DataOffset, 0, kMaxDataBytes);
  const uint32_t b = static_cast<uint32_t>(span);
  block->Position = static_cast<uint32_t>(BytesToSamples(f, static_cast<int32_t>(b)));
  block->DataBytes = std::max(block->DataBytes, b);
  block->SampleCount = std::max(block->SampleCount, block->Position);
  block->BytesLeft =
      static_cast<uint32_t>(SamplesToBytes(f, static_cast<int32_t>(block->SampleCount - block->Position)));
  return put;
}

int WaveIOSeekToEnd(PWaveIOBlock block) {
  if (!block) return WIOERR_BADPARAMS;
  if (!block->Handle || !SeekDataByte(block, block->DataBytes)) return WIOERR_FILEERROR;
  block->BytesLeft = 0;
  block->Position = block->SampleCount;
  return WIOERR_NOERROR;
}

namespace {
bool WriteChunk(HMMIO h, FOURCC id, const void* a, uint32_t na, const void* b, uint32_t nb) {
  MMCKINFO ck;
  ck.ckid = id;
  return mmioCreateChunk(h, &ck, 0) == MMIO_NOERROR && (na == 0 || WriteAll(h, a, na)) &&
         (nb == 0 || WriteAll(h, b, nb)) && mmioAscend(h, &ck, 0) == MMIO_NOERROR;
}

// Everything after the sample data: sizes, fact, DISP and INFO.
bool CompleteFile(PWaveIOBlock block) {
  HMMIO h = block->Handle;
  const WAVEFORMATEX* f = Fmt(block);
  if (mmioFlush(h, 0) != MMIO_NOERROR) return false;
  if (!block->CreatedFile) {
    // An appended file: both sizes are measured again from what is there.
    block->DataChunk.cksize = 0;
    block->DataChunk.dwFlags |= MMIO_DIRTY;
    block->RiffChunk.cksize = 0;
    block->RiffChunk.dwFlags |= MMIO_DIRTY;
  }
  const int64_t dataEnd = static_cast<int64_t>(block->DataOffset) + block->DataBytes;
  if (mmioSeek(h, dataEnd, SEEK_SET) != dataEnd) return false;
  if (mmioAscend(h, &block->DataChunk, 0) != MMIO_NOERROR) return false;
  if (f->wFormatTag != WAVE_FORMAT_PCM) {
    const uint32_t count = block->SampleCount;
    uint8_t le[4] = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count >> 16),
                     static_cast<uint8_t>(count >> 24)};
    if (!WriteChunk(h, kFact, le, 4, nullptr, 0)) return false;
  }
  for (const auto& d : block->DispList) {
    if (d.Type != CF_TEXT && d.Type != CF_DIB) continue;
    uint8_t le[4] = {static_cast<uint8_t>(d.Type), static_cast<uint8_t>(d.Type >> 8),
                     static_cast<uint8_t>(d.Type >> 16), static_cast<uint8_t>(d.Type >> 24)};
    if (!WriteChunk(h, kDisp, le, 4, d.Data.data(), static_cast<uint32_t>(d.Data.size()))) return false;
  }
  MMCKINFO list;
  bool listOpen = false;
  for (const auto& e : block->InfoList) {
    if (e.Text.empty()) continue;
    if (!listOpen) {
      list.fccType = kInfo;
      if (mmioCreateChunk(h, &list, MMIO_CREATELIST) != MMIO_NOERROR) return false;
      listOpen = true;
    }
    if (!WriteChunk(h, e.Id, e.Text.c_str(), static_cast<uint32_t>(e.Text.size() + 1), nullptr, 0)) return false;
  }
  if (listOpen && mmioAscend(h, &list, 0) != MMIO_NOERROR) return false;
  if (mmioAscend(h, &block->RiffChunk, 0) != MMIO_NOERROR) return false;
  // An appended file may have held more behind its data than is written back.
  if (mmioTruncate(h) != MMIO_NOERROR) return false;
  const int64_t end = mmioSeek(h, 0, SEEK_END);
  if (end < 0) return false;
  block->FileSize = static_cast<uint32_t>(std::min<int64_t>(end, UINT32_MAX));
  return true;
}
}  // namespace

int WaveIOFinish(PWaveIOBlock block) {
  if (!block) return WIOERR_BADPARAMS;
  int rc = WIOERR_NOERROR;
  if (block->Handle && (block->DataChunk.dwFlags & MMIO_DIRTY)) {
    if (!CompleteFile(block)) rc = WIOERR_FILEERROR;
    block->DataChunk.dwFlags &= ~MMIO_DIRTY;
    block->RiffChunk.dwFlags &= ~MMIO_DIRTY;
    block->CreatedFile = false;  // from now on it is an existing file
  }
  if (block->Handle) {
    if (mmioClose(block->Handle) != MMIO_NOERROR) rc = WIOERR_FILEERROR;
    block->Handle = nullptr;
    block->HandleWritable = false;
  }
  block->BytesLeft = 0;
  block->Position = 0;
  return rc;
}

int WaveIOFree(PWaveIOBlock& block) {
  if (!block) return WIOERR_BADPARAMS;
  if (block->Handle) mmioClose(block->Handle);
  delete block;
  block = nullptr;
  return WIOERR_NOERROR;
}

bool WaveFileExists(const std::string& fileName) {
  struct stat st {};
  return !fileName.empty() && ::stat(fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool WaveFileNameValid(const std::string& fileName) {
  if (fileName.empty() || fileName.size() >= PATH_MAX || fileName.find('\0') != std::string::npos) return false;
  if (fileName.back() == '/') return false;
  size_t start = 0;
  while (start <= fileName.size()) {
    size_t end = fileName.find('/', start);
    if (end == std::string::npos) end = fileName.size();
    if (end - start > NAME_MAX) return false;
    start = end + 1;
  }
  return true;
}

bool WaveFileDelete(const std::string& fileName) { return !fileName.empty() && ::unlink(fileName.c_str()) == 0; }

// The buffered RIFF file layer: buffers of every size, chunk navigation, the
// pad byte and the size fix-up on ascend.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/MMIO.h"
#include "support/ChildProcess.h"
#include "support/WaveTestUtil.h"

using namespace cuewell::platform;
using namespace wavetest;

namespace {
// Writes RIFF "TEST" { "abc " odd chunk, LIST "sub " { "x   " chunk } } with
// the sizes left at 0 for the ascend to fix.
void WriteNested(HMMIO h) {
  // Each chunk is created with its size unknown, and its ascend writes the real size back into its
  // header.
  MMCKINFO riff, odd, list, x;
  riff.fccType = mmioStringToFOURCC("TEST");
  ASSERT_EQ(mmioCreateChunk(h, &riff, MMIO_CREATERIFF), 0);
  // The three-letter id is padded with spaces to "abc ", as kNested shows.
  odd.ckid = mmioStringToFOURCC("abc");
  ASSERT_EQ(mmioCreateChunk(h, &odd, 0), 0);
  ASSERT_EQ(mmioWrite(h, "12345", 5), 5);
  // The chunk holds five bytes, so the ascend writes its size as 5 and adds a pad byte, so the
  // LIST starts on an even offset; cksize reports 5, not the padded 6.
  ASSERT_EQ(mmioAscend(h, &odd, 0), 0);
  EXPECT_EQ(odd.cksize, 5u);
  list.fccType = mmioStringToFOURCC("sub ");
  ASSERT_EQ(mmioCreateChunk(h, &list, MMIO_CREATELIST), 0);
  x.ckid = mmioStringToFOURCC("x");
  ASSERT_EQ(mmioCreateChunk(h, &x, 0), 0);
  const std::string big(10000, 'z');
  ASSERT_EQ(mmioWrite(h, big.data(), 10000), 10000);
  // Ascends run innermost first, mirroring the creates; the RIFF size is written last, after
  // everything inside it.
  ASSERT_EQ(mmioAscend(h, &x, 0), 0);
  ASSERT_EQ(mmioAscend(h, &list, 0), 0);
  ASSERT_EQ(mmioAscend(h, &riff, 0), 0);
}

// RIFF size = 4 ("TEST") + 14 (abc header 8 + 5 data + 1 pad) + 12 (LIST header 8 + "sub " 4) +
// 10008 (x header 8 + 10000 data). The x chunk is even, so it gets no pad.
const std::string kNested =
    "RIFF" + LE32(4 + 14 + 12 + 10008) + "TEST" + "abc " + LE32(5) + "12345" + std::string(1, '\0') + "LIST" +
    LE32(4 + 10008) + "sub " + "x   " + LE32(10000) + std::string(10000, 'z');
}  // namespace

TEST(RiffFile, CreateAscendFixesSizesAndPadsForEveryBufferSize) {
  TempDir dir;
  // -1 skips mmioSetBuffer and keeps the buffer MMIO_ALLOCBUF gave. 1 and 7 are smaller than a
  // chunk header, so headers straddle buffer refills. 8192 is smaller than the 10046-byte file;
  // 65536 holds all of it.
  for (int32_t bufferSize : {-1, 0, 1, 7, 8192, 65536}) {
    SCOPED_TRACE(bufferSize);
    const std::string file = dir.File("nested.riff");
    HMMIO h = mmioOpen(file, MMIO_CREATE | MMIO_READWRITE | MMIO_ALLOCBUF);
    ASSERT_NE(h, nullptr);
    if (bufferSize >= 0) {
      ASSERT_EQ(mmioSetBuffer(h, nullptr, bufferSize, 0), 0);
    }
    WriteNested(h);
    ASSERT_EQ(mmioClose(h), 0);
    EXPECT_EQ(ReadFile(file), kNested);

    // Read it back: descend by search, ascend past the pad byte.
    h = mmioOpen(file, MMIO_READ | MMIO_ALLOCBUF);
    ASSERT_NE(h, nullptr);
    if (bufferSize >= 0) {
      ASSERT_EQ(mmioSetBuffer(h, nullptr, bufferSize, 0), 0);
    }
    MMCKINFO riff, ck;
    riff.fccType = mmioStringToFOURCC("TEST");
    // dwDataOffset 8 lies just past "RIFF" and its size, and the file position is left past the
    // form type "TEST".
    ASSERT_EQ(mmioDescend(h, &riff, nullptr, MMIO_FINDRIFF), 0);
    EXPECT_EQ(riff.dwDataOffset, 8u);
    EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), 12);
    ck.fccType = mmioStringToFOURCC("sub ");
    ASSERT_EQ(mmioDescend(h, &ck, &riff, MMIO_FINDLIST), 0) << "skips the odd chunk and its pad";
    // 34 = 12 + 14 for the padded abc chunk + 8 for the LIST header; a search that ignored the pad
    // would land one byte short.
    EXPECT_EQ(ck.dwDataOffset, 34u);
    MMCKINFO x;
    x.ckid = mmioStringToFOURCC("x");
    ASSERT_EQ(mmioDescend(h, &x, &ck, MMIO_FINDCHUNK), 0);
    std::string got(10000, '\0');
    EXPECT_EQ(mmioRead(h, got.data(), 10000), 10000);
    EXPECT_EQ(got, std::string(10000, 'z'));
    EXPECT_EQ(mmioRead(h, got.data(), 10), 0) << "end of file";
    EXPECT_EQ(mmioWrite(h, "no", 2), -1) << "read-only handle";
    ASSERT_EQ(mmioAscend(h, &x, 0), 0);
    MMCKINFO none;
    none.ckid = mmioStringToFOURCC("none");
    // Back at the first child, the search walks every chunk to the end of the RIFF parent without
    // a match.
    ASSERT_EQ(mmioSeek(h, 12, SEEK_SET), 12);
    EXPECT_EQ(mmioDescend(h, &none, &riff, MMIO_FINDCHUNK), MMIOERR_CHUNKNOTFOUND);
    ASSERT_EQ(mmioClose(h), 0);
  }
}

// The 16-byte buffer is smaller than the 33-byte second write, so writes span flushes and overlap
// data still in the buffer.
TEST(RiffFile, MixedReadWriteSeekStaysCoherent) {
  TempDir dir;
  const std::string file = dir.File("mixed.bin");
  HMMIO h = mmioOpen(file, MMIO_CREATE | MMIO_READWRITE);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(mmioSetBuffer(h, nullptr, 16, 0), 0);
  std::string model;
  // Writes at scattered places, with a hole, read back through the buffer.
  auto put = [&](int64_t at, const std::string& s) {
    ASSERT_EQ(mmioSeek(h, at, SEEK_SET), at);
    ASSERT_EQ(mmioWrite(h, s.data(), static_cast<int32_t>(s.size())), static_cast<int32_t>(s.size()));
    // model mirrors the expected file: a write past its end grows it with zero bytes, as the hole
    // from 39 to 100 reads back.
    if (model.size() < at + s.size()) model.resize(static_cast<size_t>(at) + s.size(), '\0');
    model.replace(static_cast<size_t>(at), s.size(), s);
  };
  put(0, "hello world");
  put(6, "WORLD and more than sixteen bytes");
  put(100, "far");
  put(3, "LO");
  EXPECT_EQ(mmioSeek(h, 0, SEEK_END), static_cast<int64_t>(model.size()));
  ASSERT_EQ(mmioSeek(h, 0, SEEK_SET), 0);
  std::string back(model.size(), '?');
  EXPECT_EQ(mmioRead(h, back.data(), static_cast<int32_t>(back.size())), static_cast<int32_t>(model.size()));
  EXPECT_EQ(back, model);
  EXPECT_EQ(mmioSeek(h, -1, SEEK_SET), -1);
  EXPECT_EQ(mmioSeek(h, 50, SEEK_SET), 50);
  // Truncation cuts the file at the current position, 50.
  EXPECT_EQ(mmioTruncate(h), 0);
  ASSERT_EQ(mmioClose(h), 0);
  EXPECT_EQ(ReadFile(file), model.substr(0, 50));

  EXPECT_EQ(mmioOpen(dir.File("missing"), MMIO_READ), nullptr);
  EXPECT_EQ(mmioOpen(dir.Path().string(), MMIO_READ), nullptr) << "folders are not files";
  EXPECT_EQ(mmioStringToFOURCC("ab"), MakeFourCC('a', 'b', ' ', ' '));
  EXPECT_EQ(mmioStringToFOURCC("wave", MMIO_TOUPPER), MakeFourCC('W', 'A', 'V', 'E'));
  EXPECT_EQ(FOURCCToString(FOURCC_RIFF), "RIFF");
}

// The directory stays searchable so the child can reach the file; the child runs unprivileged,
// because a privileged process could open the 0444 file for writing anyway.
TEST(RiffFile, ReadOnlyFilesOpenForReading) {
  TempDir dir;
  const std::string file = dir.File("ro.bin");
  WriteFile(file, "data");
  chmod(dir.Path().c_str(), 0755);
  chmod(file.c_str(), 0444);
  const int result = testsupport::InChild([&] {
    int bits = 0;
    if (!mmioFileWritable(file)) bits |= 1;
    if (mmioOpen(file, MMIO_READWRITE) == nullptr) bits |= 2;
    if (HMMIO h = mmioOpen(file, MMIO_READ)) {
      bits |= 4;
      mmioClose(h);
    }
    return bits;
  }, {.unprivileged = true});
  EXPECT_EQ(result, 7) << "1 not writable, 2 no write open, 4 read open";
}

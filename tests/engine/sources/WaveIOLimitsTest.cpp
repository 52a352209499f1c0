// Hostile size fields: a sparse file can claim gigabytes of metadata that cost
// nothing on disk. Opening it must cost no more memory than its header needs,
// and a format chunk no real format can fill is a damaged file.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "engine/sources/MMWaveIO.h"
#include "platform/MMIO.h"
#include "support/ChildProcess.h"
#include "support/WaveTestUtil.h"

using namespace wavetest;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizers = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizers = true;
#else
constexpr bool kSanitizers = false;
#endif
#else
constexpr bool kSanitizers = false;
#endif

// Writes pieces of bytes at their offsets; what lies between stays a hole.
void WriteSparse(const std::string& file, const std::vector<std::pair<uint64_t, std::string>>& pieces) {
  const int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  for (const auto& [at, bytes] : pieces)
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// WaveIOOpen in a child process whose address space may grow by at most
// `budget` bytes: the result code, or -1 when the child died (an allocation
// the budget refused). The sanitizers reserve vast address ranges, so there
// the open runs unlimited.
int OpenWithin(const std::string& file, uint64_t budget) {
  auto open = [&] {
    PWaveIOBlock b = nullptr;
    const int rc = WaveIOOpen(file, b);
    if (b) WaveIOFree(b);
    return rc;
  };
  if (kSanitizers) return open();
  return testsupport::InChild(open, {.addressSpaceBudget = budget});
}

constexpr uint64_t kBudget = 32u << 20;

std::string Header(const std::string& id, uint32_t size) { return id + LE32(size); }

}  // namespace

TEST(WaveIOLimits, HugeMetadataChunksInSparseFilesCostNoMemory) {
  struct Case {
    const char* name;
    std::string head;   // chunk header and the first body bytes
    uint32_t size;      // the chunk's size field
    bool hasFormat;     // the "fmt " chunk comes before it
    int result;
  };
  const std::string fmt = PcmFmt(2, 44100, 16);
  const std::string body = FmtBody(1, 2, 44100, 176400, 4, 16);
  const std::vector<Case> cases = {
      {"INFO list of 2 GB", Header("LIST", 0x7FFFFFF8u) + "INFO", 0x7FFFFFF8u, true, WIOERR_NOERROR},
      {"DISP picture of 2 GB", Header("DISP", 0x7FFFFFF8u) + LE32(8), 0x7FFFFFF8u, true, WIOERR_NOERROR},
      {"unknown chunk of 2 GB", Header("junk", 0x7FFFFFF8u), 0x7FFFFFF8u, true, WIOERR_NOERROR},
      {"format of 1.5 GB", Header("fmt ", 0x60000000u) + body, 0x60000000u, false, WIOERR_FILEERROR},
      {"format just above any real one", Header("fmt ", 18 + 65536) + body, 18 + 65536, false, WIOERR_FILEERROR},
  };
  TempDir dir;
  const std::string d100 = Ramp16(100, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.File("sparse.wav");
    const uint64_t chunkAt = c.hasFormat ? 12 + fmt.size() : 12;
    const uint64_t dataAt = chunkAt + 8 + c.size;
    const uint64_t end = dataAt + 8 + d100.size();
    WriteSparse(file, {{0, "RIFF" + LE32(static_cast<uint32_t>(end - 8)) + "WAVE" + (c.hasFormat ? fmt : "")},
                       {chunkAt, c.head},
                       {dataAt, Chunk("data", d100)}});
    EXPECT_EQ(OpenWithin(file, kBudget), c.result);
    if (c.result != WIOERR_NOERROR) continue;
    PWaveIOBlock b = nullptr;
    ASSERT_EQ(WaveIOOpen(file, b), WIOERR_NOERROR);
    EXPECT_EQ(b->DataBytes, d100.size());
    EXPECT_TRUE(b->DispList.empty());
    for (const auto& e : b->InfoList) EXPECT_EQ(e.Text, "");
    ASSERT_EQ(WaveIOReopen(b), WIOERR_NOERROR);
    std::vector<char> buf(1000);
    EXPECT_EQ(WaveIORead(b, buf.data(), 1000), static_cast<int32_t>(d100.size()));
    EXPECT_EQ(std::string(buf.data(), d100.size()), d100);
    WaveIOFree(b);
  }
}

TEST(WaveIOLimits, LongInfoTextsAreCutAndLargeFormatsStillRead) {
  TempDir dir;
  const std::string file = dir.File("long.wav");
  // A comment of 1 MB (real bytes) and a format with the largest extra area
  // a format can have.
  const std::string comment(1 << 20, 'c');
  const std::string extra(65535, 'x');
  const std::string fmt = Chunk("fmt ", FmtBody(0x0011, 1, 8000, 4055, 256, 4, 18, 65535) + extra);
  WriteFile(file, Riff("WAVE", fmt + Chunk("LIST", "INFO" + Chunk("ICMT", comment + '\0') +
                                                      Chunk("INAM", std::string("Title\0", 6))) +
                                   Chunk("data", std::string(512, '\0'))));
  EXPECT_EQ(OpenWithin(file, kBudget), WIOERR_NOERROR);
  PWaveIOBlock b = nullptr;
  ASSERT_EQ(WaveIOOpen(file, b), WIOERR_NOERROR);
  const std::string& icmt = b->InfoList[static_cast<size_t>(InfoIdIndex(cuewell::platform::mmioStringToFOURCC("ICMT")))].Text;
  EXPECT_EQ(icmt.size(), 16384u);
  EXPECT_EQ(icmt, comment.substr(0, icmt.size()));
  EXPECT_EQ(b->InfoList[static_cast<size_t>(InfoIdIndex(cuewell::platform::mmioStringToFOURCC("INAM")))].Text, "Title")
      << "entries behind a long one are still found";
  EXPECT_EQ(b->Format->cbSize, 65535);
  EXPECT_EQ(b->DataBytes, 512u);
  WaveIOFree(b);
}

TEST(WaveIOLimits, AHoleOfZerosInsteadOfChunksEndsTheWalk) {
  // 64 MB of zeros read as empty chunks with a zero id: the walk gives up
  // long before, and without a data chunk the file is refused.
  TempDir dir;
  const std::string file = dir.File("hole.wav");
  const std::string fmt = PcmFmt(1, 8000, 8);
  const uint64_t dataAt = 12 + fmt.size() + (64u << 20);
  WriteSparse(file, {{0, "RIFF" + LE32(static_cast<uint32_t>(dataAt + 12 - 8)) + "WAVE" + fmt},
                     {dataAt, Chunk("data", "abcd")}});
  EXPECT_EQ(OpenWithin(file, kBudget), WIOERR_FILEERROR);
}

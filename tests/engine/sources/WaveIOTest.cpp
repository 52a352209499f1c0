// Reading, seeking, writing and appending RIFF WAVE files.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/sources/MMWaveIO.h"
#include "support/WaveTestUtil.h"

using namespace wavetest;

namespace {

// Frees the block when the test scope ends, so an ASSERT that returns early does not leak it.
// WaveIOFree resets the pointer to null, so a block freed by hand and then reopened into the same
// guard is still freed exactly once.
struct BlockGuard {
  PWaveIOBlock b = nullptr;
  ~BlockGuard() {
    if (b) WaveIOFree(b);
  }
};

// Reads from the current position in pieces of `step` bytes until WaveIORead returns 0 or -1 (-1
// is what it gives at the end of the data). `step` must be positive, since it also sizes the
// buffer.
std::string ReadAllData(PWaveIOBlock b, int32_t step) {
  std::string out;
  std::vector<char> buf(static_cast<size_t>(step));
  for (;;) {
    const int32_t n = WaveIORead(b, buf.data(), step);
    if (n <= 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

TEST(WaveIO, RealFileFromSoxReadsItsSamplesExactly) {
  TempDir dir;
  const std::string wav = dir.File("sine.wav");
  // 0.5 s at 44100 Hz is 22050 frames; stereo 16-bit makes 4 bytes a frame, so 88200 bytes, which
  // the raw decode below must match.
  ASSERT_TRUE(Sox(wav, "-r 44100 -c 2 -b 16 -e signed-integer", 0.5));
  const std::string raw = SoxRaw(wav, "-r 44100 -c 2 -b 16 -e signed-integer", dir.File("sine.raw"));
  ASSERT_EQ(raw.size(), 22050u * 4);

  BlockGuard g;
  ASSERT_EQ(WaveIOOpen(wav, g.b), WIOERR_NOERROR);
  const WAVEFORMATEX* f = g.b->Format.get();
  EXPECT_EQ(f->wFormatTag, 1);
  EXPECT_EQ(f->nChannels, 2);
  EXPECT_EQ(f->nSamplesPerSec, 44100u);
  EXPECT_EQ(f->nBlockAlign, 4);
  EXPECT_EQ(g.b->SampleCount, 22050u);
  EXPECT_EQ(g.b->DataBytes, raw.size());
  EXPECT_EQ(g.b->FileSize, std::filesystem::file_size(wav));
  // WaveIOOpen only parses the file; every read needs WaveIOReopen first.
  EXPECT_EQ(g.b->Handle, nullptr) << "the file is closed after parsing";
  EXPECT_EQ(FormatTagName(f), "PCM");

  // Different read sizes cross the I/O buffer in different places.
  for (int32_t step : {1, 3, 4096, 100000}) {
    // Each pass ends with WaveIOFinish, which closes the file, so it must be reopened and rewound
    // here.
    ASSERT_EQ(WaveIOReopen(g.b), WIOERR_NOERROR);
    ASSERT_EQ(WaveIOSetBuffer(g.b, step == 3 ? 0 : 8192), 0);
    ASSERT_EQ(WaveIOSeek(g.b, 0), WIOERR_NOERROR);
    EXPECT_EQ(ReadAllData(g.b, step), raw) << "step " << step;
    // Position counts frames, not bytes: 88200 bytes / 4 = 22050 after a full read.
    EXPECT_EQ(g.b->Position, 22050u);
    ASSERT_EQ(WaveIOFinish(g.b), WIOERR_NOERROR);
  }
  // Reading must leave the file unchanged and still valid.
  EXPECT_TRUE(IsValidWaveFile(wav));
}

// `result` 0 means success. `sampleCount` and `dataBytes` are only checked then, so failing rows
// carry zeros.
struct OpenCase {
  const char* name;
  std::string bytes;
  int result;
  uint32_t sampleCount;
  uint32_t dataBytes;
};

TEST(WaveIO, OpenCasesOfTheChunkWalk) {
  const std::string fmt16 = PcmFmt(2, 44100, 16);
  const std::string d100 = Ramp16(100, 2);  // 400 bytes
  const std::string info = Chunk("LIST", "INFO" + Chunk("INAM", std::string("Title\0", 6)));
  // Every successful row expects 400 bytes and 100 frames. The data length comes from the file's
  // layout, not from a size field that is 0, too small, too large or 0xFFFFFFFF. A trailing "xy"
  // is dropped as a partial 4-byte frame.
  const std::vector<OpenCase> cases = {
      {"plain", Riff("WAVE", fmt16 + Chunk("data", d100)), 0, 100, 400},
      // Size field 0 on a last data chunk: read to the end of the file.
      {"data size 0 at the end", Riff("WAVE", fmt16 + Chunk("data", d100, 0u)), 0, 100, 400},
      {"data size too small at the end", Riff("WAVE", fmt16 + Chunk("data", d100, 40u)), 0, 100, 400},
      // Data measured to the next chunk, not from the size field.
      {"data then INFO", Riff("WAVE", fmt16 + Chunk("data", d100) + info), 0, 100, 400},
      {"two data chunks use the first",
       Riff("WAVE", fmt16 + Chunk("data", d100) + Chunk("data", Ramp16(50, 2))), 0, 100, 400},
      {"fact that disagrees", Riff("WAVE", fmt16 + Chunk("fact", LE32(7)) + Chunk("data", d100)), 0, 100, 400},
      {"trailing partial frame is dropped", Riff("WAVE", fmt16 + Chunk("data", d100 + "xy")), 0, 100, 400},
      {"data claims more than the file", Riff("WAVE", fmt16 + Chunk("data", d100, 0xFFFFFFFFu)), 0, 100, 400},
      {"RIFF size 0", Riff("WAVE", fmt16 + Chunk("data", d100), 0u), 0, 100, 400},
      {"RIFF size 0xFFFFFFFF", Riff("WAVE", fmt16 + Chunk("data", d100), 0xFFFFFFFFu), 0, 100, 400},
      {"format after data", Riff("WAVE", Chunk("data", d100) + fmt16), 0, 100, 400},
      {"AVI form type", Riff("AVI ", fmt16 + Chunk("data", d100)), WIOERR_FILEERROR, 0, 0},
      {"not RIFF", "RIFX" + LE32(100) + "WAVE" + fmt16, WIOERR_FILEERROR, 0, 0},
      {"empty file", "", WIOERR_FILEERROR, 0, 0},
      {"no fmt", Riff("WAVE", Chunk("data", d100)), WIOERR_BADFORMAT, 0, 0},
      {"no data", Riff("WAVE", fmt16), WIOERR_FILEERROR, 0, 0},
      {"zero rate", Riff("WAVE", Chunk("fmt ", FmtBody(1, 2, 0, 176400, 4, 16)) + Chunk("data", d100)),
       WIOERR_BADFORMAT, 0, 0},
      {"zero byte rate", Riff("WAVE", Chunk("fmt ", FmtBody(1, 2, 44100, 0, 4, 16)) + Chunk("data", d100)),
       WIOERR_BADFORMAT, 0, 0},
      {"zero block align", Riff("WAVE", Chunk("fmt ", FmtBody(1, 2, 44100, 176400, 0, 16)) + Chunk("data", d100)),
       WIOERR_BADFORMAT, 0, 0},
      {"PCM with zero channels", Riff("WAVE", Chunk("fmt ", FmtBody(1, 0, 44100, 176400, 4, 16)) + Chunk("data", d100)),
       WIOERR_BADFORMAT, 0, 0},
      {"fmt claims more than the file", Riff("WAVE", Chunk("fmt ", FmtBody(1, 2, 44100, 176400, 4, 16), 5000u)),
       WIOERR_FILEERROR, 0, 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.File("case.wav");
    WriteFile(file, c.bytes);
    BlockGuard g;
    // ASSERT here ends the whole test on the first wrong code. SCOPED_TRACE names the row.
    ASSERT_EQ(WaveIOOpen(file, g.b), c.result);
    // IsValidWaveFile must agree with WaveIOOpen on every row.
    EXPECT_EQ(IsValidWaveFile(file), c.result == 0);
    if (c.result != 0) {
      // A failed open never hands back a block.
      EXPECT_EQ(g.b, nullptr);
      continue;
    }
    EXPECT_EQ(g.b->SampleCount, c.sampleCount);
    EXPECT_EQ(g.b->DataBytes, c.dataBytes);
    ASSERT_EQ(WaveIOReopen(g.b), 0);
    // For "two data chunks" this proves the first chunk's 400 bytes are read, not the second's
    // 200.
    EXPECT_EQ(ReadAllData(g.b, 64), d100.substr(0, c.dataBytes));
  }
}

TEST(WaveIO, PcmFormatIsRepairedAfterTheDataLengthIsMeasured) {
  TempDir dir;
  const std::string file = dir.File("bad-align.wav");
  // nBlockAlign 2, nAvgBytesPerSec 88200 for 16-bit stereo; 402 data bytes.
  WriteFile(file, Riff("WAVE", Chunk("fmt ", FmtBody(1, 2, 44100, 88200, 2, 16)) + Chunk("data", Ramp16(100, 2) + "ab")));
  BlockGuard g;
  // The file's nBlockAlign 2 is wrong for 2 channels × 16 bits. The repair sets it to 2 × 16 / 8 =
  // 4 and nAvgBytesPerSec to 44100 × 4 = 176400.
  ASSERT_EQ(WaveIOOpen(file, g.b), 0);
  EXPECT_EQ(g.b->Format->nBlockAlign, 4);
  EXPECT_EQ(g.b->Format->nAvgBytesPerSec, 176400u);
  // The data length is measured before the repair, so 402 is rounded with align 2 and stays 402.
  // Measured with the repaired 4, it would have become 400.
  EXPECT_EQ(g.b->DataBytes, 402u) << "rounded with the block align found in the file";
  // 402 / 4 = 100.5 frames, counted as 101.
  EXPECT_EQ(g.b->SampleCount, 101u);  // 100.5 rounded away from zero

  // A 16-byte format chunk gives cbSize 0 (the bytes behind it are not read).
  WriteFile(file, Riff("WAVE", Chunk("fmt ", FmtBody(1, 1, 8000, 8000, 1, 8, 16)) + Chunk("data", "abcd")));
  BlockGuard g2;
  ASSERT_EQ(WaveIOOpen(file, g2.b), 0);
  // FormatAreaSize 18 is the full WAVEFORMATEX, even though only 16 bytes came from the chunk.
  EXPECT_EQ(g2.b->Format->cbSize, 0);
  EXPECT_EQ(g2.b->FormatAreaSize, 18u);
  // A 14-byte chunk lacks the bits: they read as 0, and a PCM format with 0
  // bits has no block align to repair.
  WriteFile(file, Riff("WAVE", Chunk("fmt ", FmtBody(1, 1, 8000, 8000, 1, 8, 14)) + Chunk("data", "abcd")));
  BlockGuard g3;
  // EXPECT rather than ASSERT: on an unexpected success the guard still frees the block.
  EXPECT_EQ(WaveIOOpen(file, g3.b), WIOERR_BADFORMAT);
}

TEST(WaveIO, NonPcmFormatKeepsItsExtraBytesWithinTheChunk) {
  TempDir dir;
  const std::string file = dir.File("ima.wav");
  // IMA ADPCM: cbSize 2 with the samples-per-block word; a second format
  // claims 40 extra bytes that the chunk does not hold.
  WriteFile(file, Riff("WAVE", Chunk("fmt ", FmtBody(0x11, 1, 22050, 11100, 512, 4, 20, 2) + "") +
                                   Chunk("data", std::string(1024, 'x'))));
  BlockGuard g;
  // 18 + cbSize 2 gives a format size of 20, the whole chunk.
  ASSERT_EQ(WaveIOOpen(file, g.b), 0);
  EXPECT_EQ(FormatSize(g.b->Format.get()), 20u);
  EXPECT_EQ(FormatTagName(g.b->Format.get()), "IMA ADPCM");
  EXPECT_EQ(g.b->DataBytes, 1024u);

  WriteFile(file, Riff("WAVE", Chunk("fmt ", FmtBody(0x11, 1, 22050, 11100, 512, 4, 20, 40)) +
                                   Chunk("data", std::string(1024, 'x'))));
  BlockGuard g2;
  ASSERT_EQ(WaveIOOpen(file, g2.b), 0);
  // The claimed 40 extra bytes shrink to the 2 that the 20-byte chunk actually holds.
  EXPECT_EQ(g2.b->Format->cbSize, 2) << "cut to what the chunk holds";
  EXPECT_LE(FormatSize(g2.b->Format.get()), g2.b->FormatAreaSize);
  // Safe only because of the check above: the copy reads FormatSize bytes from a buffer of
  // FormatAreaSize bytes.
  TMMFormat copy = CopyFormat(g2.b->Format.get());  // reads FormatSize bytes
  EXPECT_EQ(copy->wFormatTag, 0x11);
}

TEST(WaveIO, InfoAndDispChunksAreKept) {
  TempDir dir;
  const std::string file = dir.File("meta.wav");
  const std::string infoBody = "INFO" + Chunk("INAM", std::string("First\0", 6)) + Chunk("IART", std::string("Band\0", 5)) +
                               Chunk("XYZW", std::string("dropped\0", 8)) + Chunk("INAM", std::string("Second\0", 7));
  // An INFO text without a terminating zero, and a sub-chunk that overruns
  // the list: neither may read outside the list.
  const std::string overrun = "INFO" + Chunk("ICMT", "abc") + "ICOP" + LE32(0x7FFFFFF0) + "xy";
  // The first DISP is type 1 plus "Hello\0". The second is only 2 bytes and must be skipped. The
  // LIST with the unterminated ICMT and the oversized ICOP follows the regular INFO list.
  WriteFile(file, Riff("WAVE", PcmFmt(1, 8000, 8) + Chunk("DISP", LE32(1) + std::string("Hello\0", 6)) +
                                   Chunk("DISP", "ab") + Chunk("LIST", infoBody) + Chunk("LIST", overrun) +
                                   Chunk("data", "abcd")));
  BlockGuard g;
  ASSERT_EQ(WaveIOOpen(file, g.b), 0);
  // INAM occurs twice in the list; the later text replaces the earlier one. XYZW is no known INFO
  // id and leaves no entry.
  EXPECT_EQ(g.b->InfoList[static_cast<size_t>(InfoIdIndex(cuewell::platform::mmioStringToFOURCC("INAM")))].Text,
            "Second");
  EXPECT_EQ(g.b->InfoList[static_cast<size_t>(InfoIdIndex(cuewell::platform::mmioStringToFOURCC("IART")))].Text, "Band");
  EXPECT_EQ(g.b->InfoList[static_cast<size_t>(InfoIdIndex(cuewell::platform::mmioStringToFOURCC("ICMT")))].Text, "abc");
  // The ICOP size claims about 2 GB; the text is cut to the 2 bytes left in its list.
  EXPECT_EQ(g.b->InfoList[static_cast<size_t>(InfoIdIndex(cuewell::platform::mmioStringToFOURCC("ICOP")))].Text, "xy")
      << "cut at the end of the list";
  ASSERT_EQ(g.b->DispList.size(), 1u) << "a DISP chunk under 5 bytes is ignored";
  EXPECT_EQ(g.b->DispList[0].Type, 1u);
  EXPECT_EQ(std::string(g.b->DispList[0].Data.begin(), g.b->DispList[0].Data.end()), std::string("Hello\0", 6));
  EXPECT_EQ(g.b->DataBytes, 4u);
}

TEST(WaveIO, SeekAndReadAtTheEnds) {
  TempDir dir;
  const std::string file = dir.File("seek.wav");
  // 1000 frames × 4 bytes (stereo 16-bit) gives 4000 bytes.
  const std::string data = Ramp16(1000, 2);  // 4000 bytes
  WriteFile(file, Riff("WAVE", PcmFmt(2, 44100, 16) + Chunk("data", data)));
  BlockGuard g;
  ASSERT_EQ(WaveIOOpen(file, g.b), 0);
  // Without an open file only the position is recorded, for the next reopen.
  ASSERT_EQ(WaveIOSeek(g.b, 250), 0);
  EXPECT_EQ(g.b->Position, 250u);
  ASSERT_EQ(WaveIOReopen(g.b), 0);
  // Seeking to frame 250 before reopening leaves (1000 − 250) × 4 = 3000 bytes to read.
  EXPECT_EQ(g.b->BytesLeft, 3000u);
  std::vector<char> buf(10000);
  EXPECT_EQ(WaveIORead(g.b, buf.data(), 10000), 3000);
  EXPECT_EQ(std::string(buf.data(), 3000), data.substr(1000));
  EXPECT_EQ(g.b->BytesLeft, 0u);
  EXPECT_EQ(g.b->Position, 1000u);
  // Once BytesLeft is 0, a read returns -1 rather than 0.
  EXPECT_EQ(WaveIORead(g.b, buf.data(), 10000), -1);

  EXPECT_EQ(WaveIOSeek(g.b, 5000), 0) << "past the end: the last sample";
  // A seek beyond the last frame is clamped to frame 999, so exactly one 4-byte frame remains
  // (bytes 3996..3999).
  EXPECT_EQ(g.b->Position, 999u);
  EXPECT_EQ(WaveIORead(g.b, buf.data(), 100), 4);
  EXPECT_EQ(std::string(buf.data(), 4), data.substr(3996));
  EXPECT_EQ(WaveIOSeek(g.b, -1), WIOERR_FILEERROR);
  // Position is 1000 from the read before; the failed seek to -1 leaves it there.
  EXPECT_EQ(g.b->Position, 1000u) << "a failed seek changes nothing";

  EXPECT_EQ(WaveIOSetBuffer(g.b, -1), WIOERR_BADFORMAT);
  EXPECT_EQ(WaveIOSetBuffer(nullptr, 100), WIOERR_BADPARAMS);
  ASSERT_EQ(WaveIOFinish(g.b), 0);
  // After WaveIOFinish the block remains valid but has no file, so buffer changes are refused and
  // reads return -1.
  EXPECT_EQ(WaveIOSetBuffer(g.b, 100), WIOERR_BADFORMAT) << "no open file";
  EXPECT_EQ(WaveIORead(g.b, buf.data(), 100), -1);
  EXPECT_EQ(ReadFile(file), Riff("WAVE", PcmFmt(2, 44100, 16) + Chunk("data", data))) << "reading writes nothing";
}

TEST(WaveIO, WrittenPcmFileHasShortFormatAndNoFact) {
  TempDir dir;
  const std::string file = dir.File("out8.wav");
  WAVEFORMATEX f{};
  // Arguments are bits, channels, rate: 8-bit mono at 22050 Hz, so one byte per frame.
  MakePCMFormat(f, 8, 1, 22050);
  BlockGuard g;
  ASSERT_EQ(WaveIONewBlock(&f, g.b), 0);
  ASSERT_EQ(WaveIOCreateFile(g.b, file), 0);
  // 1001 data bytes make the data chunk odd, so a pad byte follows it in the file.
  const std::string data(1001, '\x90');  // odd: a pad byte follows
  EXPECT_EQ(WaveIOWrite(g.b, data.data(), 1000), 1000);
  EXPECT_EQ(WaveIOWrite(g.b, data.data(), 1), 1);
  // A zero-length write is an error (-1), not a no-op.
  EXPECT_EQ(WaveIOWrite(g.b, data.data(), 0), -1);
  EXPECT_EQ(g.b->SampleCount, 1001u);
  ASSERT_EQ(WaveIOFinish(g.b), 0);
  EXPECT_EQ(g.b->Handle, nullptr);

  const std::string bytes = ReadFile(file);
  // For PCM the written file matches what PcmFmt builds plus the padded data chunk, with no fact
  // chunk.
  EXPECT_EQ(bytes, Riff("WAVE", PcmFmt(1, 22050, 8) + Chunk("data", data)));
  // FileSize is updated by WaveIOFinish to the bytes actually on disk.
  EXPECT_EQ(g.b->FileSize, bytes.size());
  // sox reads it as 1001 samples.
  EXPECT_EQ(SoxRaw(file, "-t raw", dir.File("x.raw")), data);
}

TEST(WaveIO, WrittenNonPcmFileHasFactDispAndInfo) {
  TempDir dir;
  const std::string file = dir.File("ulaw.wav");
  // Fields in WAVEFORMATEX order: mu-law tag 7, mono, 8000 Hz, 8000 bytes/s, align 1, 8 bits,
  // cbSize 0.
  WAVEFORMATEX f{7, 1, 8000, 8000, 1, 8, 0};
  BlockGuard g;
  ASSERT_EQ(WaveIONewBlock(&f, g.b), 0);
  g.b->InfoList[static_cast<size_t>(InfoIdIndex(cuewell::platform::mmioStringToFOURCC("INAM")))].Text = "Jingle";
  g.b->DispList.push_back({1, {'h', 'i', 0}});
  g.b->DispList.push_back({3, {'x', 'x', 'x'}});  // a type that is not written back
  ASSERT_EQ(WaveIOCreateFile(g.b, file), 0);
  const std::string data(800, '\xff');
  EXPECT_EQ(WaveIOWrite(g.b, data.data(), 800), 800);
  ASSERT_EQ(WaveIOFinish(g.b), 0);
  // For this non-PCM format the fmt chunk is 18 bytes. The data is followed by fact (800 samples),
  // the type-1 DISP only, and an INFO list whose text gains a terminating zero.
  const std::string expected =
      Riff("WAVE", Chunk("fmt ", FmtBody(7, 1, 8000, 8000, 1, 8, 18)) + Chunk("data", data) + Chunk("fact", LE32(800)) +
                       Chunk("DISP", LE32(1) + std::string("hi\0", 3)) +
                       Chunk("LIST", "INFO" + Chunk("INAM", std::string("Jingle\0", 7))));
  EXPECT_EQ(ReadFile(file), expected);
  // sox decodes the 800 mu-law bytes to 800 16-bit samples, 1600 bytes.
  EXPECT_EQ(SoxRaw(file, "-t raw -e signed-integer -b 16", dir.File("x.raw")).size(), 1600u);

  // Without INFO text there is no LIST chunk at all.
  BlockGuard g2;
  ASSERT_EQ(WaveIONewBlock(&f, g2.b), 0);
  ASSERT_EQ(WaveIOCreateFile(g2.b, file), 0);
  EXPECT_EQ(WaveIOWrite(g2.b, data.data(), 8), 8);
  ASSERT_EQ(WaveIOFinish(g2.b), 0);
  EXPECT_EQ(ReadFile(file).find("LIST"), std::string::npos);
}

TEST(WaveIO, AppendingRewritesBothSizesAndDropsUnknownInfo) {
  TempDir dir;
  const std::string file = dir.File("append.wav");
  const std::string first = Ramp16(300, 2);
  const std::string info = Chunk("LIST", "INFO" + Chunk("INAM", std::string("Take\0", 5)) +
                                             Chunk("ZZZZ", std::string("odd id\0", 7)) +
                                             Chunk("ICMT", std::string(2000, 'c')));
  WriteFile(file, Riff("WAVE", PcmFmt(2, 44100, 16) + Chunk("data", first) + info));

  BlockGuard g;
  ASSERT_EQ(WaveIOOpen(file, g.b), 0);
  ASSERT_EQ(WaveIOReopen(g.b), 0);
  ASSERT_EQ(WaveIOSeekToEnd(g.b), 0);
  // A reopen without the write flag opens read-only: a write returns 0 and changes nothing.
  EXPECT_EQ(WaveIOWrite(g.b, "abcd", 4), 0) << "opened for reading only";
  // Reopening with `true` allows writing. WaveIOSeekToEnd then places new data after the existing
  // 300 frames.
  ASSERT_EQ(WaveIOReopen(g.b, true), 0);
  ASSERT_EQ(WaveIOSeekToEnd(g.b), 0);
  const std::string second = Ramp16(50, 2);
  ASSERT_EQ(WaveIOWrite(g.b, second.data(), static_cast<int32_t>(second.size())), static_cast<int32_t>(second.size()));
  // 300 old frames plus 50 new.
  EXPECT_EQ(g.b->SampleCount, 350u);
  ASSERT_EQ(WaveIOFinish(g.b), 0);

  const std::string expected =
      Riff("WAVE", PcmFmt(2, 44100, 16) + Chunk("data", first + second) +
                       Chunk("LIST", "INFO" + Chunk("ICMT", std::string(2000, 'c') + std::string(1, '\0')) +
                                         Chunk("INAM", std::string("Take\0", 5))));
  // The new data covers the old LIST position, and the rebuilt INFO follows it. The list drops
  // ZZZZ, puts ICMT before INAM, and adds a zero to the 2000-byte comment, making it 2001 bytes
  // plus a pad. The file ends right after it.
  EXPECT_EQ(ReadFile(file), expected) << "old data, new data, INFO written back, nothing left behind";
  // Freeing nulls g.b, so the reopen below goes into the same guard, which frees it at the end.
  WaveIOFree(g.b);
  ASSERT_EQ(WaveIOOpen(file, g.b), 0);
  // Reopening shows the rewritten sizes parse back to 350 frames.
  EXPECT_EQ(g.b->SampleCount, 350u);
}

TEST(WaveIO, CreateFailureLeavesNoFileAndArgumentsAreChecked) {
  TempDir dir;
  WAVEFORMATEX f{};
  MakePCMFormat(f, 16, 2, 44100);
  PWaveIOBlock b = nullptr;
  EXPECT_EQ(WaveIONewBlock(nullptr, b), WIOERR_BADPARAMS);
  WAVEFORMATEX zero = f;
  zero.nSamplesPerSec = 0;
  // A zero sample rate is rejected as a bad format, before any block is made.
  EXPECT_EQ(WaveIONewBlock(&zero, b), WIOERR_BADFORMAT);
  ASSERT_EQ(WaveIONewBlock(&f, b), 0);
  EXPECT_EQ(WaveIOCreateFile(b, ""), WIOERR_BADPARAMS);
  // The directory does not exist, so creation fails, and WaveFileExists below shows no x.wav was
  // left behind.
  EXPECT_EQ(WaveIOCreateFile(b, dir.File("missing-dir/x.wav")), WIOERR_FILEERROR);
  EXPECT_EQ(WaveIOCreateFile(nullptr, dir.File("x.wav")), WIOERR_BADPARAMS);
  EXPECT_EQ(WaveIOWrite(b, "abcd", 4), -1) << "no file yet";
  EXPECT_EQ(WaveIOFree(b), 0);
  // WaveIOFree resets the caller's pointer. A second free of the now-null pointer reports bad
  // parameters.
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(WaveIOFree(b), WIOERR_BADPARAMS);
  EXPECT_EQ(WaveIOOpen("", b), WIOERR_BADPARAMS);
  EXPECT_EQ(WaveIOOpen(dir.File("nope.wav"), b), WIOERR_FILEERROR);
  EXPECT_EQ(WaveIOOpen(dir.Path().string(), b), WIOERR_FILEERROR) << "a folder";

  EXPECT_FALSE(WaveFileExists(dir.File("x.wav")));
  // A directory does not count as an existing wave file.
  EXPECT_FALSE(WaveFileExists(dir.Path().string()));
  EXPECT_TRUE(WaveFileNameValid(dir.File("x.wav")));
  EXPECT_FALSE(WaveFileNameValid(""));
  // A 300-character name component makes the name invalid.
  EXPECT_FALSE(WaveFileNameValid(dir.File(std::string(300, 'a'))));
  WriteFile(dir.File("x.wav"), "x");
  EXPECT_TRUE(WaveFileExists(dir.File("x.wav")));
  EXPECT_TRUE(WaveFileDelete(dir.File("x.wav")));
  // Deleting a file that is already gone returns false.
  EXPECT_FALSE(WaveFileDelete(dir.File("x.wav")));
}

TEST(WaveIO, FormatTagNames) {
  const std::vector<std::pair<uint16_t, std::string>> rows = {
      {0x0000, "Unknown"}, {0x0001, "PCM"},           {0x0002, "Microsoft ADPCM"},
      {0x0007, "CCITT mu-Law"}, {0x0011, "IMA ADPCM"}, {0x0209, "Dolby AC2"},
      {0x0055, "MPEG Layer-3"}, {0xFFFF, "*DEVELOPMENT ONLY TAG*"}, {0x1234, "Unknown"},
  };
  for (const auto& [tag, name] : rows) {
    WAVEFORMATEX f{};
    f.wFormatTag = tag;
    EXPECT_EQ(FormatTagName(&f), name) << tag;
  }
  // A null format is accepted and named "Unknown".
  EXPECT_EQ(FormatTagName(nullptr), "Unknown");
}

TEST(WaveIO, ZeroPaddingBeforeTheFormatIsWalkedThrough) {
  TempDir dir;
  const std::string file = dir.File("padded.wav");
  // Empty chunks with a zero id (as some editors pad) before "fmt ".
  WriteFile(file, Riff("WAVE", std::string(16, '\0') + PcmFmt(1, 8000, 8) + Chunk("data", "abcdef")));
  PWaveIOBlock b = nullptr;
  ASSERT_EQ(WaveIOOpen(file, b), 0);
  EXPECT_EQ(b->DataBytes, 6u);
  WaveIOFree(b);
}

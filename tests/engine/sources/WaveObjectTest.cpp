// The wave object: loading, positions in the three time formats, the play
// list, reading and recording.
#include <gtest/gtest.h>

#include <vector>

#include "engine/core/MMError.h"
#include "engine/sources/MMWave.h"
#include "support/WaveTestUtil.h"

using namespace wavetest;

namespace {
// Builds a whole PCM wave file in memory: a RIFF "WAVE" container holding a fmt chunk for the
// given channels, rate and bit depth, followed by a data chunk with the raw bytes.
std::string WaveBytes(uint16_t channels, uint32_t rate, uint16_t bits, const std::string& data) {
  return Riff("WAVE", PcmFmt(channels, rate, bits) + Chunk("data", data));
}

// Runs f and returns the message of the EMMWaveError it throws, or "no error" when f returns
// normally; any other exception type passes through to the test.
template <typename F>
std::string ErrorText(F&& f) {
  try {
    f();
  } catch (const EMMWaveError& e) {
    return e.what();
  }
  return "no error";
}
}  // namespace

TEST(WaveObject, LoaderAcceptsRefusesAndSkipsUnchangedFiles) {
  TempDir dir;
  const std::string good = dir.File("good.wav");
  WriteFile(good, WaveBytes(2, 44100, 16, Ramp16(100, 2)));
  WriteFile(dir.File("text.wav"), "this is no wave file at all");

  TMMWave wave;
  // Counts OnChange calls, so the test can check that failed loads and unchanged reloads fire no
  // change.
  int changes = 0;
  wave.OnChange = [&](TMMObject*) { ++changes; };
  EXPECT_EQ(wave.SampleRate(), 11025) << "without a format";
  EXPECT_EQ(wave.FormatString(), "Unknown");
  EXPECT_EQ(wave.Position(), -1);

  // A missing file and a file with no RIFF structure give distinct messages, and neither fires
  // OnChange.
  EXPECT_EQ(ErrorText([&] { wave.SetFileName(dir.File("missing.wav")); }), "Error reading wave file");
  EXPECT_EQ(ErrorText([&] { wave.SetFileName(dir.File("text.wav")); }), "Invalid wave file...");
  EXPECT_EQ(changes, 0);

  wave.SetFileName(good);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(wave.FileName(), good);
  EXPECT_EQ(wave.BitLength(), 16);
  EXPECT_EQ(wave.Mode(), mStereo);
  EXPECT_EQ(wave.FormatTag(), 1);
  EXPECT_EQ(wave.FormatString(), "PCM");
  EXPECT_EQ(wave.SampleRate(), 44100);
  // Ramp16(100, 2) gives 100 stereo 16-bit frames. DataSize is counted in frames here, since the
  // time format is left as it is. The one play list item covers 100 frames, or 100 × 2 channels ×
  // 2 bytes = 400 bytes.
  EXPECT_EQ(wave.DataSize(), 100);
  EXPECT_EQ(wave.FileSize(), static_cast<int32_t>(std::filesystem::file_size(good)));
  ASSERT_EQ(wave.PlayList().Count(), 1);
  EXPECT_EQ(wave.PlayList().Items(0).Length, 100u);
  EXPECT_EQ(wave.PlayList().Items(0).LengthBytes, 400u);

  // A failed load keeps what the wave held.
  EXPECT_EQ(ErrorText([&] { wave.SetFileName(dir.File("text.wav")); }), "Invalid wave file...");
  EXPECT_EQ(wave.FileName(), good);

  // The same name at the same size on disk is skipped. Rewriting the file with 200 frames changes
  // its size, so the next SetFileName loads again.
  wave.SetFileName(good);
  EXPECT_EQ(changes, 1) << "same name, same size: nothing happens";
  WriteFile(good, WaveBytes(2, 44100, 16, Ramp16(200, 2)));
  wave.SetFileName(good);
  EXPECT_EQ(changes, 2) << "the file grew on disk";
  EXPECT_EQ(wave.DataSize(), 200);

  // With FileMustExist off, a name with no file on disk is taken without a format. That change and
  // the one to "" each fire OnChange, taking the count from 2 to 4.
  wave.SetFileMustExist(false);
  wave.SetFileName(dir.File("later.wav"));
  EXPECT_EQ(wave.FileName(), dir.File("later.wav"));
  EXPECT_EQ(wave.WaveFormat(), nullptr);
  wave.SetFileName("");
  EXPECT_EQ(wave.FileName(), "");
  EXPECT_EQ(changes, 4);
}

TEST(WaveObject, PositionsInEveryTimeFormat) {
  TempDir dir;
  const std::string file = dir.File("two-seconds.wav");
  // 88200 bytes of mono 16-bit audio at 22050 Hz make 44100 frames, or two seconds: each
  // millisecond is 22.05 frames and 44.1 bytes.
  WriteFile(file, WaveBytes(1, 22050, 16, std::string(44100 * 2, '\x01')));
  TMMWave wave;
  wave.SetFileName(file);
  wave.OpenFile();

  wave.SetTimeFormat(tfMillisecond);
  EXPECT_EQ(wave.DataSize(), 2000);
  // 1000 ms lands on frame 22050, which is byte 44100, so half of the 88200 data bytes remain.
  wave.SetPosition(1000);
  EXPECT_EQ(wave.Position(), 1000);
  EXPECT_EQ(wave.Block()->Position, 22050u) << "the file follows";
  EXPECT_EQ(wave.BytesLeft(), 44100);

  wave.SetTimeFormat(tfByte);
  EXPECT_EQ(wave.Position(), 44100);
  // In tfByte, 1000 bytes at 2 bytes a frame put the file at frame 500.
  wave.SetPosition(1000);
  EXPECT_EQ(wave.Block()->Position, 500u);
  wave.SetTimeFormat(tfSample);
  EXPECT_EQ(wave.Position(), 500);

  // Milliseconds and bytes go to the nearest frame, halves away from zero:
  // 10 ms are 220.5 frames, 3 bytes 1.5 frames.
  wave.SetTimeFormat(tfMillisecond);
  wave.SetPosition(10);
  EXPECT_EQ(wave.Block()->Position, 221u);
  // 221 frames × 2 bytes = 442 bytes already passed.
  EXPECT_EQ(wave.BytesLeft(), 44100 * 2 - 442);
  wave.SetTimeFormat(tfByte);
  wave.SetPosition(3);
  EXPECT_EQ(wave.Block()->Position, 2u);
  wave.SetTimeFormat(tfSample);

  // Reading moves the position along the play list.
  wave.SetPosition(0);
  std::vector<char> buf(44100);
  // 44100 bytes are 22050 frames, exactly 1000 ms. When the data is used up, the next read returns
  // -1 rather than 0.
  EXPECT_EQ(wave.ReadPlayData(buf.data(), 44100), 44100);
  wave.SetTimeFormat(tfMillisecond);
  EXPECT_EQ(wave.Position(), 1000);
  EXPECT_EQ(wave.ReadPlayData(buf.data(), 44100), 44100);
  EXPECT_EQ(wave.ReadPlayData(buf.data(), 44100), -1);
  EXPECT_EQ(wave.Position(), 2000);

  // Past the end: at the end, nothing left to read.
  wave.SetPosition(5000);
  EXPECT_EQ(wave.BytesLeft(), 0);
  EXPECT_EQ(wave.ReadPlayData(buf.data(), 100), -1);

  wave.CloseFile();
  EXPECT_FALSE(wave.Opened());
  // After CloseFile, Position reads 0, unlike the -1 of a wave with no format.
  EXPECT_EQ(wave.Position(), 0);
}

TEST(WaveObject, FileCutWhileOpenEndsWithFourZeroBytes) {
  TempDir dir;
  const std::string file = dir.File("cut.wav");
  WriteFile(file, WaveBytes(2, 44100, 16, Ramp16(100000, 2)));
  TMMWave wave;
  wave.SetFileName(file);
  // A size of 0 is not taken; the buffer size reads back as 8192.
  wave.SetIOBufferSize(0);
  EXPECT_EQ(wave.IOBufferSize(), 8192);
  wave.OpenFile();
  std::filesystem::resize_file(file, 44);  // only the header is left
  // What the I/O buffer already holds still comes; then the end.
  std::vector<char> buf(4096, 'x');
  std::vector<int32_t> results;
  std::string last;
  // Stops at the first negative result, and after 100 reads if -1 never comes. The buffer is
  // refilled with 'x' before each read, so any zeros seen come from the read itself.
  for (int32_t n = 0; n >= 0 && results.size() < 100;) {
    std::fill(buf.begin(), buf.end(), 'x');
    n = wave.ReadPlayData(buf.data(), 4096);
    results.push_back(n);
    if (n > 0) last = std::string(buf.data(), static_cast<size_t>(n));
  }
  ASSERT_GE(results.size(), 2u);
  EXPECT_LE(results.size(), 5u);
  EXPECT_EQ(results.back(), -1);
  EXPECT_EQ(results[results.size() - 2], 4);
  EXPECT_EQ(last, std::string(4, '\0'));
  EXPECT_EQ(wave.BytesLeft(), 0);
  // Position still reaches the 100000 frames the header declares, although the data was cut.
  EXPECT_EQ(wave.Position(), 100000);
  EXPECT_EQ(wave.ReadPlayData(buf.data(), 4096), -1);
}

TEST(WaveObject, RecordingCreatesAPlayableFile) {
  TempDir dir;
  const std::string file = dir.File("rec.wav");
  WriteFile(file, "an old file of that name is replaced");
  WAVEFORMATEX f{};
  // 16-bit stereo at 48000 Hz takes 4 bytes a frame, so the 4800 frames written next are 19200
  // bytes in one call.
  MakePCMFormat(f, 16, 2, 48000);
  TMMWave wave;
  int changes = 0;
  wave.OnChange = [&](TMMObject*) { ++changes; };
  wave.CreateFile(file, &f);
  EXPECT_EQ(changes, 1);
  const std::string data = Ramp16(4800, 2);
  EXPECT_EQ(wave.WriteData(data.data(), static_cast<int32_t>(data.size())), static_cast<int32_t>(data.size()));
  EXPECT_EQ(wave.DataSize(), 4800);
  EXPECT_EQ(wave.PlayList().Items(0).Length, 4800u) << "the range follows the recording";
  wave.CloseFile();

  // sox must read the closed file back as exactly the bytes written.
  EXPECT_EQ(SoxRaw(file, "-t raw", dir.File("x.raw")), data);
  TMMWave copy;
  copy.Assign(wave);
  EXPECT_EQ(copy.DataSize(), 4800);
  EXPECT_EQ(copy.FileName(), file);

  // After a failed CreateFile, WriteData on the wave returns -1.
  EXPECT_EQ(ErrorText([&] { wave.CreateFile(dir.File("no/such/dir/x.wav"), &f); }), "Unable to create wave file");
  EXPECT_EQ(wave.WriteData(data.data(), 4), -1) << "its old file is closed";
}

TEST(WaveObject, CutListKeepsSegmentsSortedAndRefusesOverlaps) {
  TMMCutList list;
  // Segments go in out of order and the list keeps them sorted by Start. {100, 0, 50} covers
  // 100..149, so a segment starting at 149 overlaps and is refused, while one starting at 150 only
  // touches it and is taken.
  EXPECT_TRUE(list.Add({100, 0, 50, 0, 0}));
  EXPECT_TRUE(list.Add({0, 0, 10, 0, 0}));
  EXPECT_TRUE(list.Add({300, 0, 1, 0, 0}));
  EXPECT_FALSE(list.Add({149, 0, 5, 0, 0})) << "inside 100..149";
  EXPECT_TRUE(list.Add({150, 0, 5, 0, 0}));
  ASSERT_EQ(list.Count(), 4);
  EXPECT_EQ(list.Items(0).Start, 0u);
  EXPECT_EQ(list.Items(1).Start, 100u);
  EXPECT_EQ(list.Items(2).Start, 150u);
  EXPECT_EQ(list.Items(3).Start, 300u);
  // Index checks throw std::out_of_range on both sides of 0..Count()-1.
  EXPECT_THROW(list.Items(4), std::out_of_range);
  EXPECT_THROW(list.Items(-1), std::out_of_range);
  list.Delete(0);
  EXPECT_EQ(list.Items(0).Start, 100u);
}

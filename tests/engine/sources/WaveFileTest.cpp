// The WAVE file source in the chain: playing, looping, silence while disabled,
// the file-type test, and recording with and without appending.
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "engine/sources/MMWave.h"
#include "platform/MessageQueue.h"
#include "support/SourceDoubles.h"
#include "support/WaveTestUtil.h"

using namespace wavetest;
using testsupport::Buffer;
using testsupport::FakeSource;
using testsupport::Pcm;
using testsupport::Ramp16;

// 2 s × 44100 frames × 2 channels × 2 bytes = 352800.
TEST(WaveFile, PlaysARealFileToTheEndThenNothing) {
  TempDir dir;
  const std::string file = dir.File("two.wav");
  ASSERT_TRUE(Sox(file, "-r 44100 -c 2 -b 16 -e signed-integer", 2));
  const std::string raw = SoxRaw(file, "-t raw", dir.File("two.raw"));
  ASSERT_EQ(raw.size(), 352800u);

  TMMWaveFile src;
  int opened = 0, closed = 0;
  src.OnOpen = [&](TMMDSPComponent*) { ++opened; };
  src.OnClose = [&](TMMDSPComponent*) { ++closed; };
  src.SetFileName(file);
  ASSERT_NE(src.WaveFormat(), nullptr);
  EXPECT_EQ(src.WaveFormat()->nSamplesPerSec, 44100u);
  EXPECT_EQ(src.Time(), 2000);
  // One frame is 2 channels × 2 bytes; 16-bit silence is zero.
  EXPECT_EQ(src.BlockBytes(), 4);
  EXPECT_FALSE(src.IsEmpty());
  EXPECT_EQ(src.SilenceByte(), 0);
  src.ChainOpen();
  src.ChainStart();
  EXPECT_EQ(opened, 1);

  Buffer b(4096);
  std::string played;
  bool more = true;
  int fills = 0;
  // 352800 bytes need 87 fills of 4096; the 200 cap stops a source that never clears more.
  while (more && fills < 200) {
    b.Fill(src, more);
    played += b.Data();
    ++fills;
  }
  EXPECT_EQ(played, raw);
  EXPECT_FALSE(more) << "the buffer that took the last bytes ends the stream";
  EXPECT_EQ(src.Position(), 2000);
  // Past the end, a further fill delivers nothing and more stays false.
  EXPECT_EQ(b.Fill(src, more), 0u);
  EXPECT_FALSE(more);

  src.ChainStop();
  src.ChainClose();
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(src.Wave().Opened());
}

TEST(WaveFile, LoopCountOnePlaysTwiceAndStartsFromTheSavedPosition) {
  TempDir dir;
  const std::string file = dir.File("short.wav");
  const std::string data = Ramp16(1000, 2);  // 4000 bytes
  WriteFile(file, Riff("WAVE", PcmFmt(2, 44100, 16) + Chunk("data", data)));
  TMMWaveFile src;
  int loops = 0;
  src.OnLooping = [&](TMMDSPComponent*) { ++loops; };
  src.SetFileName(file);
  src.SetPosition(0);
  src.ChainOpen();
  src.ChainStart();

  // 3000 is not a multiple of the 4000-byte file, so the loop seam falls inside a buffer: fills of
  // 3000, 3000 and 2000 make the 8000 bytes of two passes, and only the wrapping fill has Looped
  // set.
  Buffer b(3000);
  b.hdr()->Looping = MMTrue;
  b.hdr()->LoopCount = 1;
  b.hdr()->LoopsLeft = 1;
  std::string played;
  bool more = true;
  int looped = 0;
  for (int i = 0; more && i < 20; ++i) {
    b.Fill(src, more);
    played += b.Data();
    if (b.hdr()->Looped) ++looped;
  }
  EXPECT_EQ(played, data + data);
  EXPECT_EQ(loops, 1);
  EXPECT_EQ(looped, 1);
  EXPECT_FALSE(more);
  src.ChainClose();

  // Endless looping wraps at every end for as long as the sink asks.
  src.ChainOpen();
  src.ChainStart();
  // LoopCount 0 loops endlessly: eight fills give 24000 bytes, six passes, of which the first
  // three are compared.
  b.hdr()->LoopCount = 0;
  played.clear();
  for (int i = 0; i < 8; ++i) {
    b.Fill(src, more);
    EXPECT_TRUE(more);
    played += b.Data();
  }
  EXPECT_EQ(played.substr(0, 12000), data + data + data);
  src.ChainClose();
}

TEST(WaveFile, DisabledOrNotStartedSourcesDeliverSilence) {
  TempDir dir;
  for (uint16_t bits : {uint16_t{8}, uint16_t{16}}) {
    SCOPED_TRACE(bits);
    const std::string file = dir.File("s.wav");
    WriteFile(file, Riff("WAVE", PcmFmt(1, 22050, bits) + Chunk("data", std::string(1000, '\x55'))));
    TMMWaveFile src;
    src.SetFileName(file);
    // 8-bit PCM is unsigned, so its silence is 0x80; 0x55 in the data tells real samples from
    // silence.
    const char silence = bits == 8 ? '\x80' : '\0';
    EXPECT_EQ(src.SilenceByte(), static_cast<uint8_t>(silence));
    Buffer b(512);
    bool more = false;
    // Before ChainOpen the source still fills the whole buffer with silence and asks for more.
    EXPECT_EQ(b.Fill(src, more), 512u) << "not opened";
    EXPECT_EQ(b.Data(), std::string(512, silence));
    EXPECT_TRUE(more);
    src.ChainOpen();
    src.ChainStart();
    // Disabling while started gives silence; enabling again resumes with real data.
    src.SetEnabled(false);
    EXPECT_EQ(b.Fill(src, more), 512u);
    EXPECT_EQ(b.Data(), std::string(512, silence));
    EXPECT_TRUE(more);
    src.SetEnabled(true);
    EXPECT_EQ(b.Fill(src, more), 512u);
    EXPECT_EQ(b.Data(), std::string(512, '\x55'));
    src.ChainClose();
  }
  // Without a file: no data and no more buffers.
  TMMWaveFile empty;
  Buffer b(64);
  bool more = false;
  EXPECT_EQ(b.Fill(empty, more), 0u);
  EXPECT_FALSE(more);
}

TEST(WaveFile, TimeIsRoundedToTheNearestMillisecond) {
  struct Case {
    uint32_t rate;
    int frames;
    int32_t ms;
  };
  // 33 frames at 44100 Hz last 0.748 ms, 22 frames 0.499 ms.
  const Case cases[] = {{44100, 33, 1}, {44100, 22, 0}, {44100, 3300, 75}, {22050, 44100, 2000}};
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    const std::string file = dir.File("t.wav");
    // Mono 16-bit: two bytes a frame. 3300 frames at 44100 Hz last 74.83 ms and round to 75; 44100
    // at 22050 Hz are exactly 2000 ms.
    WriteFile(file, Riff("WAVE", PcmFmt(1, c.rate, 16) + Chunk("data", std::string(2 * c.frames, '\x01'))));
    TMMWaveFile src;
    src.SetFileName(file);
    EXPECT_EQ(src.Time(), c.ms);
  }
}

TEST(WaveFile, CanOpenLooksAtTheExtensionFirst) {
  TempDir dir;
  const std::string wave = Riff("WAVE", PcmFmt(1, 8000, 8) + Chunk("data", "abcd"));
  // real.mp3 is valid WAVE but refused by its extension; noext is judged by its content; the
  // extension test ignores case; text.wav has the right name but no RIFF content.
  WriteFile(dir.File("real.mp3"), wave);
  WriteFile(dir.File("noext"), wave);
  WriteFile(dir.File("upper.WAV"), wave);
  WriteFile(dir.File("text.wav"), "hello");
  EXPECT_FALSE(TMMCustomWaveFile::ClassCanOpen(dir.File("real.mp3"))) << "refused by its name";
  EXPECT_TRUE(TMMCustomWaveFile::ClassCanOpen(dir.File("noext")));
  EXPECT_TRUE(TMMCustomWaveFile::ClassCanOpen(dir.File("upper.WAV")));
  EXPECT_FALSE(TMMCustomWaveFile::ClassCanOpen(dir.File("text.wav")));
  TMMWaveFile src;
  EXPECT_EQ(src.FileType(), ftWave);
  EXPECT_EQ(src.FilterString(), "Wave Files(*.wav)|*.wav");
  EXPECT_TRUE(src.CanOpen(dir.File("noext")));
}

TEST(WaveFile, RecordsItsInputAndAppendsWhenAsked) {
  TempDir dir;
  const std::string file = dir.File("rec.wav");
  FakeSource ramp(Pcm(16, 2, 44100), Ramp16());
  TMMWaveFile rec;
  // The file need not exist before recording.
  rec.Wave().SetFileMustExist(false);
  rec.SetFileName(file);
  rec.SetInput(&ramp);
  ASSERT_EQ(rec.Input(), &ramp);

  // 4000 bytes are 1000 stereo 16-bit frames, so three fills record 3000 frames, 12000 bytes.
  Buffer b(4000);
  bool more = false;
  rec.ChainOpen();
  rec.ChainStart();
  for (int i = 0; i < 3; ++i) b.Fill(rec, more);
  rec.ChainClose();
  EXPECT_EQ(rec.Wave().SampleCount(), 3000u);
  const std::string first = SoxRaw(file, "-t raw", dir.File("a.raw"));
  ASSERT_EQ(first.size(), 12000u);

  // Appending: the old and the new data are both in the completed file.
  rec.SetOverwriteExisting(false);
  rec.SetFileName(file);
  rec.ChainOpen();
  rec.ChainStart();
  b.Fill(rec, more);
  rec.ChainClose();
  const std::string both = SoxRaw(file, "-t raw", dir.File("b.raw"));
  ASSERT_EQ(both.size(), 16000u);
  EXPECT_EQ(both.substr(0, 12000), first);
  EXPECT_EQ(reinterpret_cast<const int16_t*>(both.data())[6000], 6000) << "the ramp goes on where it stopped";

  // A recording that writes nothing still gets a non-empty data chunk.
  rec.SetOverwriteExisting(true);
  rec.ChainOpen();
  rec.ChainStart();
  rec.ChainClose();
  // A 44-byte PCM header (RIFF 12 + fmt 24 + data header 8) plus 4 data bytes.
  EXPECT_EQ(std::filesystem::file_size(file), 44u + 4u);
}

namespace {
// Counts how often the file was closed after an open for writing and after
// an open for reading only, through inotify (which sees it even as root).
// Identical events that were not read yet are merged, so each step collects.
class OpenWatch {
 public:
  // Non-blocking, so Collect's read loop ends once no events remain; if the watch cannot be made,
  // ok() is false and nothing is counted.
  explicit OpenWatch(const std::string& file) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (m_fd >= 0) inotify_add_watch(m_fd, file.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
  }
  ~OpenWatch() {
    if (m_fd >= 0) close(m_fd);
  }
  bool ok() const { return m_fd >= 0; }
  void Collect() {
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = read(m_fd, buf, sizeof buf)) > 0;) {
      // Events vary in length: each header is followed by len name bytes, which the step skips.
      for (char* p = buf; p < buf + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len) {
        const auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->mask & IN_CLOSE_WRITE) ++forWriting;
        if (e->mask & IN_CLOSE_NOWRITE) ++forReading;
      }
    }
  }
  int forWriting = 0;
  int forReading = 0;

 private:
  int m_fd;
};
}  // namespace

TEST(WaveFile, PlayingOpensTheFileForReadingOnlyAppendingForWriting) {
  TempDir dir;
  const std::string file = dir.File("cart.wav");
  ASSERT_TRUE(Sox(file, "-r 44100 -c 2 -b 16 -e signed-integer", 0.2));
  OpenWatch watch(file);
  ASSERT_TRUE(watch.ok());
  {
    TMMWaveFile src;
    src.SetFileName(file);
    // Parsing in SetFileName opened the file once, read-only.
    watch.Collect();
    EXPECT_EQ(watch.forReading, 1) << "parsed";
    src.ChainOpen();
    src.ChainStart();
    Buffer b(4096);
    bool more = false;
    EXPECT_EQ(b.Fill(src, more), 4096u);
    src.ChainClose();
  }
  watch.Collect();
  EXPECT_EQ(watch.forWriting, 0) << "a cart is never opened for writing";
  EXPECT_EQ(watch.forReading, 2) << "then opened to play";

  FakeSource ramp(Pcm(16, 2, 44100), Ramp16());
  TMMWaveFile rec;
  rec.SetOverwriteExisting(false);
  rec.SetFileName(file);
  rec.SetInput(&ramp);
  // Collecting here keeps the events of the earlier steps apart from the append's, since unread
  // identical events are merged.
  watch.Collect();
  rec.ChainOpen();
  rec.ChainStart();
  Buffer b(4000);
  bool more = false;
  b.Fill(rec, more);
  rec.ChainClose();
  watch.Collect();
  EXPECT_EQ(watch.forWriting, 1) << "appending writes";
}

namespace {
// A device thread that opens and closes a source, as a mixer port does when
// the device's callback thread pulls it.
class OpeningThread : public TMMDSPThread {
 public:
  // The thread holds a reference, so the source must outlive it; the destructor terminates and
  // waits so it never runs past the test.
  OpeningThread(TMMDSPComponent* owner, TMMWaveFile& src) : TMMDSPThread(owner), m_src(src) {}
  ~OpeningThread() override {
    Terminate();
    WaitFor();
  }

 protected:
  // Both calls run on this thread, raising OnOpen and OnClose away from the main thread.
  void Execute() override {
    m_src.ChainOpen();
    m_src.ChainClose();
  }

 private:
  TMMWaveFile& m_src;
};
}  // namespace

TEST(WaveFile, OpenAndCloseEventsRunOnTheMainThread) {
  TempDir dir;
  const std::string file = dir.File("e.wav");
  WriteFile(file, Riff("WAVE", PcmFmt(1, 8000, 8) + Chunk("data", "abcd")));
  // This test's thread becomes the main thread, the one posted events wait for.
  cuewell::platform::SetMainThread();
  TMMWaveFile src;
  src.SetFileName(file);
  const auto main = std::this_thread::get_id();
  std::vector<std::thread::id> seen;
  src.OnOpen = [&](TMMDSPComponent*) { seen.push_back(std::this_thread::get_id()); };
  src.OnClose = [&](TMMDSPComponent*) { seen.push_back(std::this_thread::get_id()); };
  TMMWaveFile owner;  // the device component the thread belongs to
  OpeningThread t(&owner, src);
  // Resume starts Execute; WaitFor returns once it has finished.
  t.Resume();
  t.WaitFor();
  // Raised off the main thread, the events were posted: the thread did not
  // wait for the main thread. They run when it handles its messages.
  EXPECT_TRUE(seen.empty());
  // The two posted events run here, in order, on the main thread.
  cuewell::platform::ProcessMessages();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], main);
  EXPECT_EQ(seen[1], main);
}

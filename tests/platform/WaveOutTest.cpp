// The wave-out device layer on the null and file backends: notifications,
// order, pause / restart / reset, position, failure and the WAVE file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/WaveOut.h"
#include "platform/WaveOutBackend.h"
#include "support/TempDir.h"

using namespace cuewell::platform;

namespace {

WAVEFORMATEX Pcm(uint16_t bits, uint16_t channels, uint32_t rate) {
  WAVEFORMATEX f{};
  MakePCMFormat(f, bits, channels, rate);
  return f;
}

// Records the notifications of one device.
struct Recorder {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<uint32_t> messages;
  std::vector<WAVEHDR*> done;
  std::vector<uint32_t> positionAtDone;  // bytes heard when each came back
  std::vector<uint32_t> endOfBuffer;     // bytes written up to each buffer
  HWAVEOUT device = nullptr;
  bool askPosition = false;
  std::function<void(WAVEHDR*)> onDone;

  static void Proc(HWAVEOUT dev, uint32_t msg, uintptr_t instance, uintptr_t p1, uintptr_t) {
    auto* self = reinterpret_cast<Recorder*>(instance);
    uint32_t pos = 0;
    if (msg == MM_WOM_DONE && self->askPosition) {
      MMTIME t{TIME_BYTES, {0}};
      waveOutGetPosition(dev, &t);
      pos = t.u.cb;
    }
    {
      std::lock_guard<std::mutex> guard(self->mutex);
      self->messages.push_back(msg);
      if (msg == MM_WOM_DONE) {
        self->done.push_back(reinterpret_cast<WAVEHDR*>(p1));
        self->positionAtDone.push_back(pos);
      }
      // Under the lock: the waiter may destroy the recorder once it sees this.
      self->cv.notify_all();
    }
    if (msg == MM_WOM_DONE && self->onDone) self->onDone(reinterpret_cast<WAVEHDR*>(p1));
  }

  bool WaitDone(size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done.size() >= n; });
  }
  size_t DoneCount() {
    std::lock_guard<std::mutex> guard(mutex);
    return done.size();
  }
};

struct Buffer {
  WAVEHDR hdr{};
  std::vector<char> data;
  explicit Buffer(size_t n, uint8_t seed) : data(n) {
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(seed + i * 7);
    data.reserve(1);  // an empty buffer still has an address
    hdr.lpData = data.data();
    hdr.dwBufferLength = static_cast<uint32_t>(n);
  }
};

using testsupport::ReadFile;
uint32_t Get32(const std::string& v, size_t at) {
  uint32_t x;
  std::memcpy(&x, v.data() + at, 4);
  return x;
}

class WaveOutLayer : public ::testing::Test {
 protected:
  void TearDown() override {
    SetWaveOutBackend("");
    SetWaveOutFailAfter(-1);
    SetWaveOutStallAfter(-1);
    SetWaveOutStallClock(nullptr);
  }
  ManualClock stallClock;  // outlives TearDown
  // A fresh folder per test: the file device continues a file it wrote
  // before in this process, so no two tests (or repeats) may share a path.
  std::string TempPath(const char* name) { return tempDir.File(name); }
  testsupport::TempDir tempDir{"cuewell-waveout"};
  HWAVEOUT Open(Recorder& rec, const WAVEFORMATEX& f) {
    HWAVEOUT dev = nullptr;
    EXPECT_EQ(MMSYSERR_NOERROR, waveOutOpen(&dev, WAVE_MAPPER, &f, &Recorder::Proc,
                                            reinterpret_cast<uintptr_t>(&rec), CALLBACK_FUNCTION));
    rec.device = dev;
    return dev;
  }
  // Waits until the device has played at least `bytes` (5 s at most).
  bool WaitPosition(HWAVEOUT dev, uint32_t bytes) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      MMTIME t{TIME_BYTES, {0}};
      if (waveOutGetPosition(dev, &t) != MMSYSERR_NOERROR) return false;
      if (t.u.cb >= bytes) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void Write(HWAVEOUT dev, Buffer& b) {
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutPrepareHeader(dev, &b.hdr));
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutWrite(dev, &b.hdr));
  }
};

TEST_F(WaveOutLayer, BackendSelections) {
  struct Case {
    const char* selection;
    WaveOutSelection::Kind kind;
    const char* path;
    bool fast;
  } cases[] = {
      {"", WaveOutSelection::Alsa, "", false},
      {"alsa", WaveOutSelection::Alsa, "", false},
      {"alsa:hw:1,0", WaveOutSelection::Alsa, "hw:1,0", false},
      {"null", WaveOutSelection::Null, "", false},
      {"null:fast", WaveOutSelection::Null, "", true},
      {"file:/tmp/a.wav", WaveOutSelection::File, "/tmp/a.wav", false},
      {"file:/tmp/x:y.wav:fast", WaveOutSelection::File, "/tmp/x:y.wav", true},
      {"file:", WaveOutSelection::Unknown, "", false},
      {"oss", WaveOutSelection::Unknown, "", false},
  };
  for (const auto& c : cases) {
    WaveOutSelection s = ParseWaveOutSelection(c.selection);
    EXPECT_EQ(c.kind, s.kind) << c.selection;
    EXPECT_EQ(c.path, s.path) << c.selection;
    EXPECT_EQ(c.fast, s.fast) << c.selection;
  }
}

TEST_F(WaveOutLayer, DevicesNamesAndFormatQuery) {
  SetWaveOutBackend("null");
  EXPECT_EQ(1u, waveOutGetNumDevs());
  WAVEOUTCAPS caps;
  EXPECT_EQ(MMSYSERR_NOERROR, waveOutGetDevCaps(WAVE_MAPPER, &caps));
  EXPECT_STREQ("Null output", caps.szPname);
  EXPECT_EQ(MMSYSERR_NOERROR, waveOutGetDevCaps(0, &caps));
  EXPECT_EQ(MMSYSERR_BADDEVICEID, waveOutGetDevCaps(1, &caps));
  EXPECT_EQ(MMSYSERR_BADDEVICEID, waveOutGetDevCaps(-2, &caps));

  struct Case {
    WAVEFORMATEX f;
    bool ok;
  } cases[] = {
      {Pcm(16, 2, 44100), true},  {Pcm(8, 1, 4000), true},     {Pcm(16, 4, 100000), true},
      {Pcm(24, 2, 44100), false}, {Pcm(16, 3, 44100), false},  {Pcm(16, 2, 3999), false},
      {Pcm(16, 2, 100001), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ok ? MMSYSERR_NOERROR : WAVERR_BADFORMAT,
              waveOutOpen(nullptr, 0, &c.f, nullptr, 0, WAVE_FORMAT_QUERY))
        << c.f.wBitsPerSample << " bits " << c.f.nChannels << " ch " << c.f.nSamplesPerSec;
  }
  WAVEFORMATEX alaw = Pcm(16, 2, 44100);
  alaw.wFormatTag = 6;
  EXPECT_EQ(WAVERR_BADFORMAT, waveOutOpen(nullptr, 0, &alaw, nullptr, 0, WAVE_FORMAT_QUERY));

  SetWaveOutBackend("file:/tmp/some.wav:fast");
  EXPECT_EQ(1u, waveOutGetNumDevs());
  EXPECT_EQ(MMSYSERR_NOERROR, waveOutGetDevCaps(0, &caps));
  EXPECT_STREQ("WAVE file /tmp/some.wav", caps.szPname);

  SetWaveOutBackend("nonsense");
  EXPECT_EQ(0u, waveOutGetNumDevs());
  HWAVEOUT dev = nullptr;
  WAVEFORMATEX f = Pcm(16, 2, 44100);
  EXPECT_NE(MMSYSERR_NOERROR, waveOutOpen(&dev, WAVE_MAPPER, &f, nullptr, 0, CALLBACK_FUNCTION));
}

TEST_F(WaveOutLayer, ErrorTexts) {
  char text[256];
  EXPECT_EQ(MMSYSERR_NOERROR, waveOutGetErrorText(MMSYSERR_NODRIVER, text, sizeof(text)));
  EXPECT_NE(0u, std::strlen(text));
  EXPECT_EQ(MMSYSERR_NOERROR, waveOutGetErrorText(WAVERR_BADFORMAT, text, 8));
  EXPECT_EQ(7u, std::strlen(text));
  EXPECT_EQ(MMSYSERR_BADERRNUM, waveOutGetErrorText(12345, text, sizeof(text)));
}

// Buffers of odd and even sizes through the fast file device: every buffer
// comes back once, in write order, and the file holds exactly the data.
TEST_F(WaveOutLayer, FileDeviceHoldsEverythingInOrder) {
  for (bool fast : {true, false}) {
    std::string path = TempPath(fast ? "fast.wav" : "paced.wav");
    SetWaveOutBackend("file:" + path + (fast ? ":fast" : ""));
    Recorder rec;
    rec.askPosition = true;
    WAVEFORMATEX f = Pcm(8, 1, 8000);  // 8 bytes per ms
    HWAVEOUT dev = Open(rec, f);
    ASSERT_NE(nullptr, dev);
    std::vector<std::unique_ptr<Buffer>> bufs;
    std::vector<char> expected;
    size_t sizes[] = {101, 64, 0, 33, 160};
    uint32_t end = 0;
    for (size_t i = 0; i < std::size(sizes); ++i) {
      bufs.push_back(std::make_unique<Buffer>(sizes[i], static_cast<uint8_t>(i * 40)));
      expected.insert(expected.end(), bufs.back()->data.begin(), bufs.back()->data.end());
      end += static_cast<uint32_t>(sizes[i]);
      rec.endOfBuffer.push_back(end);
      Write(dev, *bufs.back());
    }
    ASSERT_TRUE(rec.WaitDone(bufs.size()));
    for (size_t i = 0; i < bufs.size(); ++i) {
      EXPECT_EQ(&bufs[i]->hdr, rec.done[i]) << i;
      EXPECT_TRUE(bufs[i]->hdr.dwFlags & WHDR_DONE);
      EXPECT_FALSE(bufs[i]->hdr.dwFlags & WHDR_INQUEUE);
      // Done means heard: the position has reached the buffer's end.
      EXPECT_GE(rec.positionAtDone[i], rec.endOfBuffer[i]) << i;
      EXPECT_EQ(MMSYSERR_NOERROR, waveOutUnprepareHeader(dev, &bufs[i]->hdr));
    }
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
    ASSERT_EQ(2u + bufs.size(), rec.messages.size());
    EXPECT_EQ(MM_WOM_OPEN, rec.messages.front());
    EXPECT_EQ(MM_WOM_CLOSE, rec.messages.back());

    auto file = ReadFile(path);
    uint32_t n = static_cast<uint32_t>(expected.size());  // 358, even
    ASSERT_EQ(44u + n + (n & 1), file.size());
    EXPECT_EQ(0, std::memcmp(file.data(), "RIFF", 4));
    EXPECT_EQ(36u + n + (n & 1), Get32(file, 4));
    EXPECT_EQ(0, std::memcmp(file.data() + 8, "WAVEfmt ", 8));
    EXPECT_EQ(8000u, Get32(file, 24));
    EXPECT_EQ(0, std::memcmp(file.data() + 36, "data", 4));
    EXPECT_EQ(n, Get32(file, 40));
    EXPECT_EQ(0, std::memcmp(file.data() + 44, expected.data(), n));
  }
}

TEST_F(WaveOutLayer, OddDataIsPaddedButNotCounted) {
  std::string path = TempPath("odd.wav");
  SetWaveOutBackend("file:" + path + ":fast");
  Recorder rec;
  WAVEFORMATEX f = Pcm(8, 1, 8000);
  HWAVEOUT dev = Open(rec, f);
  Buffer b(77, 3);
  Write(dev, b);
  ASSERT_TRUE(rec.WaitDone(1));
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
  auto file = ReadFile(path);
  ASSERT_EQ(44u + 78u, file.size());
  EXPECT_EQ(77u, Get32(file, 40));
  EXPECT_EQ(36u + 78u, Get32(file, 4));
}

// The player reopens the device for every slot: within one process the file
// device carries on with the file it wrote (odd pad included), and starts it
// again only for another format.
TEST_F(WaveOutLayer, ReopeningContinuesTheSessionFile) {
  std::string path = TempPath("session.wav");
  SetWaveOutBackend("file:" + path + ":fast");
  WAVEFORMATEX f = Pcm(8, 1, 8000);
  std::vector<char> expected;
  for (size_t size : {77u, 40u}) {
    Recorder rec;
    HWAVEOUT dev = Open(rec, f);
    ASSERT_NE(nullptr, dev);
    Buffer b(size, static_cast<uint8_t>(size));
    expected.insert(expected.end(), b.data.begin(), b.data.end());
    Write(dev, b);
    ASSERT_TRUE(rec.WaitDone(1));
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
  }
  auto file = ReadFile(path);
  ASSERT_EQ(44u + 118u, file.size());
  EXPECT_EQ(117u, Get32(file, 40));
  EXPECT_EQ(36u + 118u, Get32(file, 4));
  EXPECT_EQ(0, std::memcmp(file.data() + 44, expected.data(), expected.size()));

  Recorder rec;
  WAVEFORMATEX other = Pcm(16, 2, 8000);
  HWAVEOUT dev = Open(rec, other);
  ASSERT_NE(nullptr, dev);
  Buffer b(64, 9);
  Write(dev, b);
  ASSERT_TRUE(rec.WaitDone(1));
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
  file = ReadFile(path);
  ASSERT_EQ(44u + 64u, file.size());
  EXPECT_EQ(2u, Get32(file, 22) & 0xFFFFu);
}

// A paused device plays nothing; restart plays on from where it stopped; a
// pause in the middle of a buffer loses and repeats nothing in the file.
TEST_F(WaveOutLayer, PauseRestartKeepsTheStreamExact) {
  std::string path = TempPath("pause.wav");
  SetWaveOutBackend("file:" + path);
  Recorder rec;
  WAVEFORMATEX f = Pcm(16, 2, 8000);  // 32 bytes per ms
  HWAVEOUT dev = Open(rec, f);
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutPause(dev));
  std::vector<std::unique_ptr<Buffer>> bufs;
  std::vector<char> expected;
  for (int i = 0; i < 4; ++i) {
    // 0.15 s each: a loaded machine that wakes the test late still pauses
    // before the end.
    bufs.push_back(std::make_unique<Buffer>(32 * 150, static_cast<uint8_t>(i * 9 + 1)));
    expected.insert(expected.end(), bufs.back()->data.begin(), bufs.back()->data.end());
    Write(dev, *bufs.back());
  }
  // The pause was carried out before the writes: nothing reaches the card.
  EXPECT_EQ(0u, rec.DoneCount());
  MMTIME t{TIME_SAMPLES, {0}};
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetPosition(dev, &t));
  EXPECT_EQ(TIME_SAMPLES, t.wType);
  EXPECT_EQ(0u, t.u.sample);
  uint32_t at = 0;
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutRestart(dev));
    // Pause once some of this round was heard, in the middle of a buffer
    // as often as not.
    ASSERT_TRUE(WaitPosition(dev, at + 32 * 7));
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutPause(dev));
    MMTIME a{TIME_BYTES, {0}}, b{TIME_BYTES, {0}};
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetPosition(dev, &a));
    // A paused device's position is what it dropped at; it stays there.
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutPause(dev));
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetPosition(dev, &b));
    EXPECT_EQ(a.u.cb, b.u.cb) << "a paused device does not advance";
    EXPECT_LT(a.u.cb, expected.size());
    at = a.u.cb;
  }
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutRestart(dev));
  ASSERT_TRUE(rec.WaitDone(bufs.size()));
  for (size_t i = 0; i < bufs.size(); ++i) EXPECT_EQ(&bufs[i]->hdr, rec.done[i]);
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetPosition(dev, &t));
  EXPECT_EQ(expected.size() / 4, t.u.sample);
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
  auto file = ReadFile(path);
  ASSERT_EQ(44u + expected.size(), file.size());
  EXPECT_EQ(0, std::memcmp(file.data() + 44, expected.data(), expected.size()));
}

// Reset hands back every queued buffer in order before it returns, keeps the
// paused state and starts the position at 0; a close with queued buffers is
// refused.
TEST_F(WaveOutLayer, ResetReturnsEveryBuffer) {
  SetWaveOutBackend("null");
  Recorder rec;
  WAVEFORMATEX f = Pcm(16, 2, 44100);
  HWAVEOUT dev = Open(rec, f);
  std::vector<std::unique_ptr<Buffer>> bufs;
  for (int i = 0; i < 8; ++i) {
    bufs.push_back(std::make_unique<Buffer>(4096, static_cast<uint8_t>(i)));
    Write(dev, *bufs.back());
  }
  EXPECT_EQ(WAVERR_STILLPLAYING, waveOutClose(dev));
  EXPECT_EQ(WAVERR_STILLPLAYING, waveOutUnprepareHeader(dev, &bufs.back()->hdr));
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutPause(dev));
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutReset(dev));
  ASSERT_EQ(bufs.size(), rec.DoneCount());
  for (size_t i = 0; i < bufs.size(); ++i) EXPECT_EQ(&bufs[i]->hdr, rec.done[i]);
  MMTIME t{TIME_SAMPLES, {0}};
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetPosition(dev, &t));
  EXPECT_EQ(0u, t.u.sample);
  // Still paused after the reset: the new buffer waits for the restart.
  Write(dev, *bufs[0]);
  EXPECT_EQ(bufs.size(), rec.DoneCount());
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetPosition(dev, &t));
  EXPECT_EQ(0u, t.u.sample);
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutRestart(dev));
  ASSERT_TRUE(rec.WaitDone(bufs.size() + 1));
  EXPECT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
}

// Writes, resets and closes from inside the done notification (the device's
// own thread) are carried out without deadlock.
TEST_F(WaveOutLayer, CallsFromInsideTheNotification) {
  SetWaveOutBackend("null:fast");
  Recorder rec;
  WAVEFORMATEX f = Pcm(16, 2, 44100);
  HWAVEOUT dev = Open(rec, f);
  Buffer a(1024, 1), b(1024, 2);
  std::atomic<int> rewrites{0};
  std::atomic<bool> closed{false};
  rec.onDone = [&](WAVEHDR* hdr) {
    if (closed) return;
    int n = ++rewrites;
    if (n < 50) {
      waveOutWrite(dev, hdr);
    } else if (n == 50) {
      waveOutReset(dev);  // hands back the other buffer from in here
    } else if (n == 51) {
      closed = true;
      EXPECT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
    }
  };
  Write(dev, a);
  Write(dev, b);
  std::unique_lock<std::mutex> lock(rec.mutex);
  ASSERT_TRUE(rec.cv.wait_for(lock, std::chrono::seconds(5), [&] {
    return !rec.messages.empty() && rec.messages.back() == MM_WOM_CLOSE;
  }));
}

// A device that fails while playing hands every queued buffer back, and the
// next write and position query report the failure.
TEST_F(WaveOutLayer, FailingDeviceReturnsBuffersAndReports) {
  for (const char* selection : {"null:fast", "null"}) {
    SetWaveOutBackend(selection);
    SetWaveOutFailAfter(4096 * 2);
    Recorder rec;
    WAVEFORMATEX f = Pcm(16, 2, 44100);
    HWAVEOUT dev = Open(rec, f);
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutPause(dev));  // queue everything first
    std::vector<std::unique_ptr<Buffer>> bufs;
    for (int i = 0; i < 6; ++i) {
      bufs.push_back(std::make_unique<Buffer>(4096, static_cast<uint8_t>(i)));
      Write(dev, *bufs.back());
    }
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutRestart(dev));
    ASSERT_TRUE(rec.WaitDone(bufs.size())) << selection;
    for (size_t i = 0; i < bufs.size(); ++i) EXPECT_EQ(&bufs[i]->hdr, rec.done[i]);
    EXPECT_EQ(MMSYSERR_NODRIVER, waveOutWrite(dev, &bufs[0]->hdr));
    MMTIME t{TIME_SAMPLES, {0}};
    EXPECT_EQ(MMSYSERR_NODRIVER, waveOutGetPosition(dev, &t));
    EXPECT_EQ(MMSYSERR_NOERROR, waveOutReset(dev));
    EXPECT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
    SetWaveOutFailAfter(-1);
  }
}

TEST_F(WaveOutLayer, FileThatCannotBeCreatedFailsTheOpen) {
  SetWaveOutBackend("file:/nonexistent-dir/x.wav");
  HWAVEOUT dev = nullptr;
  WAVEFORMATEX f = Pcm(16, 2, 44100);
  EXPECT_NE(MMSYSERR_NOERROR, waveOutOpen(&dev, 0, &f, nullptr, 0, CALLBACK_FUNCTION));
  EXPECT_EQ(nullptr, dev);
  // The failure names the file and the system's reason.
  EXPECT_EQ("file:/nonexistent-dir/x.wav: No such file or directory", waveOutGetFailureText(nullptr));
}

// A device that stops taking data (a card that stalled, a pipe nobody
// reads) fails once it made no progress for 2 s, by the stall limit's clock
// (the test's): every buffer comes back, the next calls report it with the
// reason, and the close returns.
TEST_F(WaveOutLayer, StalledDeviceFailsAndHandsEverythingBack) {
  std::string fifo = TempPath("pipe");
  ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
  SetWaveOutStallClock(&stallClock);
  struct Case {
    std::string selection;
    int64_t stallAfter;
    const char* reason;
  } cases[] = {
      {"null", 4096 * 2, "null: the device took no data for 2 s (stalled)"},
      {"file:" + fifo + ":fast", -1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selection);
    SetWaveOutBackend(c.selection);
    SetWaveOutStallAfter(c.stallAfter);
    Recorder rec;
    WAVEFORMATEX f = Pcm(16, 2, 44100);
    HWAVEOUT dev = Open(rec, f);
    ASSERT_NE(nullptr, dev);
    // More than a pipe holds.
    std::vector<std::unique_ptr<Buffer>> bufs;
    for (int i = 0; i < 40; ++i) {
      bufs.push_back(std::make_unique<Buffer>(4096, static_cast<uint8_t>(i)));
      Write(dev, *bufs.back());
    }
    // The stall clock moves a second at a time until the device gives up.
    // 2 s of it that follow progress count from that progress (the device
    // may still take or play data as the clock moves), so the failure comes
    // at the second step at the earliest, and never before 2 s.
    int steps = 0;
    bool failed = false;
    while (!failed && steps < 60) {
      stallClock.Advance(std::chrono::seconds(1));
      ++steps;
      failed = rec.WaitDone(bufs.size(), 200);
    }
    ASSERT_TRUE(failed);
    EXPECT_GE(steps, 2) << "failed before 2 s";
    for (size_t i = 0; i < bufs.size(); ++i) EXPECT_EQ(&bufs[i]->hdr, rec.done[i]);
    EXPECT_EQ(MMSYSERR_NODRIVER, waveOutWrite(dev, &bufs[0]->hdr));
    MMTIME t{TIME_SAMPLES, {0}};
    EXPECT_EQ(MMSYSERR_NODRIVER, waveOutGetPosition(dev, &t));
    if (c.reason) {
      EXPECT_EQ(c.reason, waveOutGetFailureText(dev));
    } else {
      EXPECT_EQ("file:" + fifo + ": the device took no data for 2 s (stalled)", waveOutGetFailureText(dev));
    }
    EXPECT_EQ(MMSYSERR_NOERROR, waveOutReset(dev));
    EXPECT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
    SetWaveOutStallAfter(-1);
  }
}

// A backend call that never comes back (a driver that hangs): after the stall
// limit the caller's side fails the device, a reset hands every buffer back
// from the caller's thread, the close returns at once, and the device thread
// finishes that close quietly once the call comes back.
TEST_F(WaveOutLayer, BlockedBackendFailsFromTheCallersSide) {
  SetWaveOutBackend("null");
  SetWaveOutBlockAfter(4096 * 2);
  struct Release {
    ~Release() { SetWaveOutBlockAfter(-1); }
  } release;
  auto rec = std::make_unique<Recorder>();
  WAVEFORMATEX f = Pcm(16, 2, 44100);
  HWAVEOUT dev = Open(*rec, f);
  ASSERT_NE(nullptr, dev);
  std::vector<std::unique_ptr<Buffer>> bufs;
  for (int i = 0; i < 8; ++i) {
    bufs.push_back(std::make_unique<Buffer>(4096, static_cast<uint8_t>(i)));
    Write(dev, *bufs.back());
  }
  // The position is what the main thread polls: it is where the hang shows.
  MMTIME t{TIME_BYTES, {0}};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waveOutGetPosition(dev, &t) == MMSYSERR_NOERROR && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(MMSYSERR_NODRIVER, waveOutGetPosition(dev, &t));
  EXPECT_EQ("null: the device did not come back from a call for 2 s (blocked)", waveOutGetFailureText(dev));
  Buffer late(4096, 99);
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutPrepareHeader(dev, &late.hdr));
  EXPECT_EQ(MMSYSERR_NODRIVER, waveOutWrite(dev, &late.hdr));
  EXPECT_EQ(MMSYSERR_NOERROR, waveOutReset(dev));
  ASSERT_TRUE(rec->WaitDone(bufs.size(), 0));
  for (const auto& b : bufs) EXPECT_TRUE(b->hdr.dwFlags & WHDR_DONE);
  EXPECT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
  {
    std::lock_guard<std::mutex> guard(rec->mutex);
    EXPECT_EQ(MM_WOM_CLOSE, rec->messages.back());
  }
  // Nothing of the device reaches its owner after the close, nor touches
  // the buffers the owner has taken back.
  const auto count = [&] {
    std::lock_guard<std::mutex> guard(rec->mutex);
    return rec->messages.size();
  };
  const size_t seen = count();
  bufs.clear();
  SetWaveOutBlockAfter(-1);
  for (int i = 0; i < 20 && count() == seen; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(seen, count());
  rec.reset();
}

// The card runs dry only when data comes late: a stream written in time has
// no underrun, a buffer written after the card emptied counts one.
TEST_F(WaveOutLayer, UnderrunsAreCounted) {
  SetWaveOutBackend("null");
  Recorder rec;
  WAVEFORMATEX f = Pcm(16, 2, 44100);
  HWAVEOUT dev = Open(rec, f);
  const uint64_t before = WaveOutUnderruns();
  std::vector<std::unique_ptr<Buffer>> bufs;
  for (int i = 0; i < 6; ++i) {
    bufs.push_back(std::make_unique<Buffer>(4096, static_cast<uint8_t>(i)));
    Write(dev, *bufs.back());
  }
  ASSERT_TRUE(rec.WaitDone(bufs.size()));
  // In time, unless this machine held the device thread back for longer than
  // the card lasts (a sanitizer build under load can): at most that once.
  const uint64_t heard = WaveOutUnderruns();
  EXPECT_LE(heard - before, 1u);
  // Everything was heard: the card is dry when the next buffer comes.
  Write(dev, *bufs[0]);
  ASSERT_TRUE(rec.WaitDone(bufs.size() + 1));
  EXPECT_EQ(heard + 1, WaveOutUnderruns());
  EXPECT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
}

// A reset in the middle of a tone: the file holds the tone exactly up to
// where the card was, then at most 5 ms of it fading out, then what is
// written next. No step (the end of the fade counts as silence after it) is
// larger than the tone's own largest step. A buffer written after the fade
// has played out is no underrun.
TEST_F(WaveOutLayer, ResetFadesTheSoundOutInsteadOfCuttingIt) {
  struct Case {
    const char* name;
    uint16_t bits, channels;
    uint32_t rate;
  } cases[] = {{"cd", 16, 2, 44100}, {"mono8", 8, 1, 8000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WAVEFORMATEX f = Pcm(c.bits, c.channels, c.rate);
    // 220 Hz: a cut anywhere but near a zero crossing is a step many times
    // the tone's own.
    const double amplitude = c.bits == 8 ? 100 : 8000;
    auto tone = [&](size_t frame) {
      const double v = amplitude * std::sin(2 * M_PI * 220 * double(frame) / c.rate);
      return c.bits == 8 ? int(std::lround(v)) : int(static_cast<int16_t>(v));
    };
    const size_t frameBytes = f.nBlockAlign;
    const size_t bufferFrames = 4096 / frameBytes;
    std::vector<std::unique_ptr<Buffer>> bufs;
    for (size_t i = 0; i < 12; ++i) {
      auto b = std::make_unique<Buffer>(bufferFrames * frameBytes, 0);
      for (size_t k = 0; k < bufferFrames; ++k) {
        const int v = tone(i * bufferFrames + k);
        for (size_t ch = 0; ch < c.channels; ++ch) {
          char* p = b->data.data() + k * frameBytes + ch * (c.bits / 8);
          if (c.bits == 8) {
            *p = static_cast<char>(v + 128);
          } else {
            const auto s = static_cast<int16_t>(v);
            std::memcpy(p, &s, 2);
          }
        }
      }
      bufs.push_back(std::move(b));
    }
    const size_t lastFrames = c.rate / 50;
    Buffer last(lastFrames * frameBytes, 0);
    // A loaded machine may hold the device thread back until the card has
    // run dry: a reset then has nothing sounding to fade (the underrun cut
    // the sound already). Such a run is tried again.
    std::vector<int> heard;
    size_t exact = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const std::string path = TempPath(c.name) + std::to_string(attempt) + ".wav";
      SetWaveOutBackend("file:" + path);
      Recorder rec;
      HWAVEOUT dev = Open(rec, f);
      for (auto& b : bufs) Write(dev, *b);
      ASSERT_TRUE(WaitPosition(dev, static_cast<uint32_t>(2 * bufferFrames * frameBytes + 7 * frameBytes)));
      const uint64_t underruns = WaveOutUnderruns();
      ASSERT_EQ(MMSYSERR_NOERROR, waveOutReset(dev));
      ASSERT_EQ(bufs.size(), rec.DoneCount());
      // Long enough for the fade to have played out on a machine that keeps
      // up; on one that does not, the buffer merely follows the fade. It is
      // shorter than the card, so that no late refill can run it dry.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      Write(dev, last);
      ASSERT_TRUE(rec.WaitDone(bufs.size() + 1));
      EXPECT_EQ(underruns, WaveOutUnderruns()) << "the fade's end is no underrun";
      ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));

      const std::string file = ReadFile(path);
      ASSERT_GT(file.size(), 44u);
      // Without the buffer written last (and the pad byte of an odd size).
      const size_t frames = Get32(file, 40) / frameBytes - lastFrames;
      heard.assign(frames, 0);
      for (size_t k = 0; k < frames; ++k) {
        const char* p = file.data() + 44 + k * frameBytes;
        int16_t s = 0;
        if (c.bits == 16) std::memcpy(&s, p, 2);
        heard[k] = c.bits == 8 ? static_cast<uint8_t>(*p) - 128 : s;
      }
      exact = 0;
      while (exact < frames && heard[exact] == tone(exact)) ++exact;
      if (exact < frames) break;
    }
    const size_t frames = heard.size();
    ASSERT_LT(exact, frames) << "a fade in one of five tries";
    // (The position runs on by the clock between rounds: it may be a little
    // ahead of what the card has played.)
    EXPECT_GE(exact, bufferFrames) << "the tone as it was heard";
    const size_t fadeFrames = c.rate * 5 / 1000;
    EXPECT_LE(frames - exact, fadeFrames) << "then at most the fade";
    int toneStep = 0, step = 0;
    for (size_t k = 1; k < 4 * bufferFrames; ++k) toneStep = std::max(toneStep, std::abs(tone(k) - tone(k - 1)));
    for (size_t k = 1; k <= frames; ++k) step = std::max(step, std::abs((k < frames ? heard[k] : 0) - heard[k - 1]));
    // One LSB more at most: the fade's rounding.
    EXPECT_LE(step, toneStep + 1) << "fade from frame " << exact << " to " << frames;
    for (size_t k = exact; k < frames; ++k) EXPECT_LE(std::abs(heard[k]), std::abs(tone(k)) + 1) << k;
  }
}

// A card that ran dry with buffers still queued (it stopped taking data) is
// not sounding: its reset fades nothing in, and the file ends where the card
// stopped.
TEST_F(WaveOutLayer, ResetOfACardThatRanDryAddsNothing) {
  const std::string path = TempPath("dry.wav");
  SetWaveOutBackend("file:" + path);
  SetWaveOutStallAfter(4096);
  Recorder rec;
  const WAVEFORMATEX f = Pcm(16, 2, 44100);
  HWAVEOUT dev = Open(rec, f);
  std::vector<std::unique_ptr<Buffer>> bufs;
  for (int i = 0; i < 4; ++i) {
    bufs.push_back(std::make_unique<Buffer>(4096, static_cast<uint8_t>(i * 50 + 1)));
    Write(dev, *bufs.back());
  }
  ASSERT_TRUE(rec.WaitDone(1));  // the first buffer was heard: the card is dry
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutReset(dev));
  ASSERT_EQ(bufs.size(), rec.DoneCount());
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
  const std::string file = ReadFile(path);
  EXPECT_EQ(4096u, Get32(file, 40));
  ASSERT_EQ(44u + 4096u, file.size());
  EXPECT_EQ(0, std::memcmp(file.data() + 44, bufs[0]->data.data(), 4096));
}

// A missing ALSA device is missing, not a device that cannot play the format.
TEST_F(WaveOutLayer, MissingAlsaDeviceSaysSo) {
  SetWaveOutBackend("alsa:nosuchdev");
  WAVEFORMATEX f = Pcm(16, 2, 44100);
  EXPECT_EQ(MMSYSERR_NODRIVER, waveOutOpen(nullptr, 0, &f, nullptr, 0, WAVE_FORMAT_QUERY));
  const std::string why = waveOutGetFailureText(nullptr);
  EXPECT_EQ(0u, why.find("ALSA device nosuchdev: ")) << why;
}

// The ALSA backend itself, on ALSA's null device (present without sound
// cards): queue order, pause, reset, position and close.
TEST_F(WaveOutLayer, AlsaBackendOnAlsasNullDevice) {
  SetWaveOutBackend("alsa:null");
  ASSERT_EQ(1u, waveOutGetNumDevs());
  WAVEOUTCAPS caps;
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetDevCaps(0, &caps));
  EXPECT_STREQ("ALSA null", caps.szPname);
  Recorder rec;
  WAVEFORMATEX f = Pcm(16, 2, 44100);
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutOpen(nullptr, 0, &f, nullptr, 0, WAVE_FORMAT_QUERY));
  HWAVEOUT dev = Open(rec, f);
  ASSERT_NE(nullptr, dev);
  std::vector<std::unique_ptr<Buffer>> bufs;
  for (int i = 0; i < 6; ++i) bufs.push_back(std::make_unique<Buffer>(4096, static_cast<uint8_t>(i)));
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutPause(dev));
  for (auto& b : bufs) Write(dev, *b);
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutReset(dev));
  ASSERT_EQ(bufs.size(), rec.DoneCount());
  for (auto& b : bufs) Write(dev, *b);
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutRestart(dev));
  ASSERT_TRUE(rec.WaitDone(2 * bufs.size()));
  for (size_t i = 0; i < 2 * bufs.size(); ++i) EXPECT_EQ(&bufs[i % bufs.size()]->hdr, rec.done[i]);
  MMTIME t{TIME_BYTES, {0}};
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetPosition(dev, &t));
  EXPECT_EQ(4096u * bufs.size(), t.u.cb);
  // A reset while it plays takes the card's queue back for the fade-out;
  // everything comes back, and the close waits for the fade at most briefly.
  for (auto& b : bufs) Write(dev, *b);
  ASSERT_TRUE(WaitPosition(dev, 4096 + 1000));
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutReset(dev));
  ASSERT_EQ(3 * bufs.size(), rec.DoneCount());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  EXPECT_EQ(MM_WOM_CLOSE, rec.messages.back());
}

// ALSA's numbered devices: whatever this machine has (none on a headless
// one), the numbers beyond the count are refused and the others have names.
TEST_F(WaveOutLayer, AlsaWithoutDevicesHasNoNumberedDevices) {
  SetWaveOutBackend("alsa");
  uint32_t n = waveOutGetNumDevs();
  WAVEOUTCAPS caps;
  EXPECT_EQ(MMSYSERR_BADDEVICEID, waveOutGetDevCaps(static_cast<int>(n), &caps));
  if (n > 0) {
    EXPECT_EQ(MMSYSERR_NOERROR, waveOutGetDevCaps(0, &caps));
    EXPECT_NE(0u, std::strlen(caps.szPname));
  }
}

}  // namespace

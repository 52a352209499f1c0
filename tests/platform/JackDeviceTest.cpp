// The JACK device on a dummy JACK server of the test's own: what a capture
// client records equals what was played, sample for sample; the ports are
// connected to the system's playback ports unless the selection says
// noconnect; a stop is at once and fades; a server that goes away fails the
// device through the error path; a running server is offered in the device
// list. And the ring between the device thread and the process callback
// never plays a frame it gave back.
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/WaveOut.h"
#include "platform/WaveOutBackend.h"
#include "support/AlsaTestDevices.h"
#include "support/DeviceDone.h"
#include "support/JackRecorder.h"
#include "support/MainLoop.h"

using namespace cuewell::platform;
using testsupport::Buffers;
using testsupport::Done;
using testsupport::JackRecorder;
using testsupport::Pcm;
using testsupport::Tenth;

namespace {

constexpr int kPeriod = 256;

class JackDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::InstallAlsaTestDevices();
    const std::string missing = testsupport::JackMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    ASSERT_TRUE(m_server.Start(kPeriod)) << "the JACK server did not come up";
  }
  void TearDown() override {
    // The kept client leaves before its server.
    JackReleaseKept();
    m_server.Stop();
    SetWaveOutBackend("");
  }
  HWAVEOUT Open(const std::string& selection, const WAVEFORMATEX& f, Done& done) {
    SetWaveOutBackend(selection);
    HWAVEOUT dev = nullptr;
    EXPECT_EQ(MMSYSERR_NOERROR, waveOutOpen(&dev, WAVE_MAPPER, &f, &Done::Proc, reinterpret_cast<uintptr_t>(&done),
                                            CALLBACK_FUNCTION))
        << selection << ": " << waveOutGetFailureText(nullptr);
    return dev;
  }
  testsupport::JackTestServer m_server;
};

// Noise of 16-bit samples (8-bit ones in the high byte's range), the first
// frame never silent, so the recording's start is found.
void FillNoise(Buffers& b, const WAVEFORMATEX& f, uint32_t seed) {
  std::mt19937 rng(seed);
  for (auto& data : b.data) {
    for (char& c : data) c = static_cast<char>(rng());
  }
  b.data[0][0] = b.data[0][f.nBlockAlign - 1] = 0x55;
}

// The float each channel of the sound is to be heard as.
std::vector<float> Expected(const Buffers& b, const WAVEFORMATEX& f, int side) {
  std::vector<float> out;
  for (const auto& data : b.data) {
    for (size_t at = 0; at + f.nBlockAlign <= data.size(); at += f.nBlockAlign) {
      const size_t sample = at + (f.nChannels == 2 ? static_cast<size_t>(side) * f.wBitsPerSample / 8 : 0);
      if (f.wBitsPerSample == 8) {
        out.push_back(static_cast<float>(static_cast<uint8_t>(data[sample]) - 128) / 128.0f);
      } else {
        const int16_t v = static_cast<int16_t>(static_cast<uint8_t>(data[sample]) | (static_cast<uint8_t>(data[sample + 1]) << 8));
        out.push_back(static_cast<float>(v) / 32768.0f);
      }
    }
  }
  return out;
}

TEST_F(JackDevice, ACaptureClientHearsExactlyWhatWasPlayed) {
  for (const WAVEFORMATEX f : {Pcm(16, 2, 44100), Pcm(8, 1, 44100)}) {
    SCOPED_TRACE(std::to_string(f.wBitsPerSample) + " bits, " + std::to_string(f.nChannels) + " channels");
    Buffers b(50, Tenth(f));  // half a second
    FillNoise(b, f, f.wBitsPerSample);
    const std::vector<float> left = Expected(b, f, 0), right = Expected(b, f, 1);
    const bool undisturbed = testsupport::RecordUndisturbed([&] {
      JackRecorder rec;
      EXPECT_TRUE(rec.Open());
      Done done;
      HWAVEOUT dev = Open("jack:cwplay:noconnect", f, done);
      if (!dev || !rec.ConnectFrom("cwplay:out_")) {
        ADD_FAILURE() << "no device or no connection";
        return true;
      }
      testsupport::WriteAll(dev, b);
      EXPECT_TRUE(done.Wait(b.hdrs.size()));
      for (size_t i = 0; i < b.hdrs.size(); ++i) EXPECT_EQ(&b.hdrs[i], done.done[i]);
      MMTIME t{TIME_BYTES, {0}};
      EXPECT_EQ(MMSYSERR_NOERROR, waveOutGetPosition(dev, &t));
      EXPECT_EQ(50 * Tenth(f), t.u.cb);
      // Everything was taken by a cycle; the next cycles have reached the
      // recorder.
      const uint64_t cycles = rec.cycles.load();
      EXPECT_TRUE(testsupport::WaitUntil([&] { return rec.cycles.load() > cycles + 2; }));
      EXPECT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
      if (!rec.Undisturbed()) return false;
      const uint64_t n = rec.recorded.load(std::memory_order_acquire);
      uint64_t start = 0;
      while (start < n && rec.left[start] == 0.0f) ++start;
      EXPECT_GE(n, start + left.size());
      if (n < start + left.size()) return true;
      size_t wrong = 0;
      for (size_t i = 0; i < left.size(); ++i) {
        wrong += rec.left[start + i] != left[i] || rec.right[start + i] != right[i];
      }
      EXPECT_EQ(0u, wrong) << "of " << left.size() << " frames";
      for (uint64_t i = start + left.size(); i < n; ++i) {
        if (rec.left[i] != 0.0f) {
          ADD_FAILURE() << "sound at frame " << i << ", after the end";
          break;
        }
      }
      return true;
    });
    if (!undisturbed) GTEST_SKIP() << testsupport::kTooLoaded;
  }
}

TEST_F(JackDevice, ConnectsToTheSystemPlaybackPortsUnlessToldNot) {
  struct Case {
    const char* selection;
    const char* port;
    bool connected;
  };
  for (const Case& c : {Case{"jack", "cuewell:out_", true}, Case{"jack:cwalone:noconnect", "cwalone:out_", false}}) {
    SCOPED_TRACE(c.selection);
    JackRecorder rec;  // a client to look at the graph with
    ASSERT_TRUE(rec.Open());
    const WAVEFORMATEX f = Pcm(16, 2, 44100);
    Done done;
    HWAVEOUT dev = Open(c.selection, f, done);
    ASSERT_NE(nullptr, dev);
    for (int i = 1; i <= 2; ++i) {
      jack_port_t* port = jack_port_by_name(rec.client, (c.port + std::to_string(i)).c_str());
      ASSERT_NE(nullptr, port) << "port " << i;
      const char** to = jack_port_get_connections(port);
      EXPECT_EQ(c.connected, to != nullptr && to[0] == "system:playback_" + std::to_string(i) && !to[1]);
      jack_free(to);
    }
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
  }
}

// A stop (reset) mid-tone is at once: the ring gives back what no cycle has
// taken, and the 5 ms fade follows the cycle under way, with no step larger
// than the tone's own; after it and after the close the ports are silent.
TEST_F(JackDevice, AStopIsAtOnceAndFadesOut) {
  const WAVEFORMATEX f = Pcm(16, 2, 44100);
  Buffers b(200, Tenth(f));  // two seconds of a 441 Hz tone at half scale
  testsupport::FillTone(b, 44100);
  const bool undisturbed = testsupport::RecordUndisturbed([&] {
    JackRecorder rec;
    EXPECT_TRUE(rec.Open());
    Done done;
    HWAVEOUT dev = Open("jack:cwstop:noconnect", f, done);
    if (!dev || !rec.ConnectFrom("cwstop:out_")) {
      ADD_FAILURE() << "no device or no connection";
      return true;
    }
    testsupport::WriteAll(dev, b);
    testsupport::StopHeard h;
    EXPECT_TRUE(testsupport::StopMidTone(rec, dev, kPeriod, h));
    if (!rec.Undisturbed()) return false;
    EXPECT_LE(h.last, h.reset + 2 * kPeriod + 44100 * 5 / 1000 + 1)
        << "sound " << (static_cast<double>(h.last) - static_cast<double>(h.reset)) / 44.1 << " ms after the reset";
    const float tone = testsupport::ToneStep(44100);
    EXPECT_LE(rec.MaxStep(h.start + 1, h.before - kPeriod), tone * 1.001f) << "the tone plays whole";
    EXPECT_LE(rec.MaxStep(h.before - kPeriod, h.end), tone * 1.15f) << "a step at the reset";
    return true;
  });
  if (!undisturbed) GTEST_SKIP() << testsupport::kTooLoaded;
}

// A server that goes away while a device plays: every buffer comes back, the
// device reports the failure naming the client, and the close returns.
TEST_F(JackDevice, AServerThatGoesAwayFailsTheDevice) {
  const WAVEFORMATEX f = Pcm(16, 2, 44100);
  Done done;
  HWAVEOUT dev = Open("jack:cwgone", f, done);
  ASSERT_NE(nullptr, dev);
  Buffers b(300, Tenth(f));  // three seconds
  ASSERT_NO_FATAL_FAILURE(testsupport::WriteAll(dev, b));
  ASSERT_TRUE(done.Wait(5));
  m_server.Stop();
  ASSERT_TRUE(done.Wait(b.hdrs.size()));
  MMTIME t{TIME_BYTES, {0}};
  EXPECT_EQ(MMSYSERR_NODRIVER, waveOutGetPosition(dev, &t));
  EXPECT_EQ("JACK client cwgone: the JACK server went away", waveOutGetFailureText(dev).substr(0, 45))
      << waveOutGetFailureText(dev);
  EXPECT_EQ(MMSYSERR_NODRIVER, waveOutWrite(dev, &b.hdrs[0]));
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
  // Without a server, an open says so.
  HWAVEOUT again = nullptr;
  EXPECT_EQ(MMSYSERR_NODRIVER, waveOutOpen(&again, WAVE_MAPPER, &f, nullptr, 0, CALLBACK_NULL));
  EXPECT_EQ("JACK client cwgone: no JACK server is running (or it cannot be reached)", waveOutGetFailureText(nullptr));
}

// A server that runs is offered after ALSA's devices (at once when it was
// just started), as the client "cuewell" on the system's ports; the sound servers' PCMs are listed also
// without a hint (the test configuration defines "pipewire" so).
TEST_F(JackDevice, ARunningServerIsListedAfterTheAlsaDevices) {
  SetWaveOutBackend("alsa");
  auto list = [] {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < waveOutGetNumDevs(); ++i) {
      WAVEOUTCAPS caps{};
      EXPECT_EQ(MMSYSERR_NOERROR, waveOutGetDevCaps(static_cast<int>(i), &caps));
      names.push_back(caps.szPname);
    }
    return names;
  };
  // Without a server, no JACK client; a server just started is offered at
  // once (the list of a moment ago does not stand for it).
  m_server.Stop();
  const std::vector<std::string> without = list();
  ASSERT_TRUE(m_server.Start(kPeriod)) << "the JACK server did not come up";
  SetWaveOutBackend("alsa");  // the server's start looked through alsa:cwjack
  const std::vector<std::string> names = list();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(without.end(), std::find(without.begin(), without.end(), "JACK client cuewell (system playback)"));
  EXPECT_EQ("JACK client cuewell (system playback)", names.back());
  const uint32_t count = static_cast<uint32_t>(names.size());
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "PipeWire Sound Server")) << testing::PrintToString(names);
  const WAVEFORMATEX f = Pcm(16, 2, 44100);
  Done done;
  HWAVEOUT dev = nullptr;
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutOpen(&dev, static_cast<int>(count - 1), &f, &Done::Proc,
                                          reinterpret_cast<uintptr_t>(&done), CALLBACK_FUNCTION))
      << waveOutGetFailureText(nullptr);
  Buffers b(5, Tenth(f));
  ASSERT_NO_FATAL_FAILURE(testsupport::WriteAll(dev, b));
  ASSERT_TRUE(done.Wait(b.hdrs.size()));
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
}

// The writer puts numbered frames (left: the position, right: how many
// take-backs came before) and takes back at random while a reader pulls
// cycles; every frame played is the one last written at its position, in
// order, none lost. (The window between a cycle's claim and its copy is too
// short to be met reliably here; TSan checks the accesses.)
TEST(JackRing, AFrameTakenBackIsNeverPlayed) {
  const WAVEFORMATEX f = Pcm(16, 2, 44100);
  constexpr uint64_t kFrames = 300000;
  JackRing ring;
  std::vector<int16_t> last(kFrames + 1024);
  std::atomic<bool> writing{true};
  std::vector<std::pair<int, int>> played;
  played.reserve(kFrames);
  std::thread reader([&] {
    float l[64], r[64];
    for (;;) {
      const bool more = writing.load();
      ring.Pull(l, r, 64);
      for (int i = 0; i < 64; ++i) {
        if (r[i] != 0.0f) played.emplace_back(std::lround(l[i] * 32768), std::lround(r[i] * 32768));
      }
      if (!more && ring.Pending() == 0) break;
      std::this_thread::yield();
    }
  });
  std::mt19937 rng(7);
  uint64_t pos = 0;
  int16_t generation = 1;
  std::vector<int16_t> chunk(2 * 512);
  while (pos < kFrames) {
    const size_t n = 1 + rng() % 512;
    for (size_t i = 0; i < n; ++i) {
      chunk[2 * i] = static_cast<int16_t>((pos + i) & 0x7fff);
      chunk[2 * i + 1] = generation;
    }
    const size_t put = ring.Put(f, reinterpret_cast<const char*>(chunk.data()), n, 1024);
    for (size_t i = 0; i < put; ++i) last[pos + i] = generation;
    pos += put;
    if (rng() % 4 == 0) {
      // Often everything unplayed: into the cycle under way.
      pos -= ring.TakeBack(rng() % 2048);
      generation = static_cast<int16_t>(generation % 32000 + 1);
    }
    if (put < n) std::this_thread::yield();
  }
  writing = false;
  reader.join();
  ASSERT_EQ(pos, played.size());
  size_t wrong = 0;
  for (size_t i = 0; i < played.size(); ++i) {
    wrong += played[i].first != static_cast<int>(i & 0x7fff) || played[i].second != last[i];
  }
  EXPECT_EQ(0u, wrong);
}

TEST(JackRing, ConvertsEveryFormatToFloatStereo) {
  struct Case {
    WAVEFORMATEX format;
    std::vector<uint8_t> bytes;  // one frame
    float left, right;
  };
  const Case cases[] = {
      {Pcm(16, 2, 44100), {0x00, 0x80, 0x00, 0x40}, -1.0f, 0.5f},
      {Pcm(16, 1, 44100), {0xff, 0x7f}, 32767.0f / 32768, 32767.0f / 32768},
      {Pcm(8, 2, 44100), {0, 255}, -1.0f, 127.0f / 128},
      {Pcm(8, 1, 44100), {128}, 0.0f, 0.0f},
      // Quad: front and back averaged.
      {Pcm(16, 4, 44100), {0x00, 0x40, 0x00, 0xc0, 0x00, 0x20, 0x00, 0x00}, 0.375f, -0.25f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.format.wBitsPerSample) + " bits, " + std::to_string(c.format.nChannels) + " channels");
    float out[2] = {9, 9};
    PcmToStereoFloat(c.format, reinterpret_cast<const char*>(c.bytes.data()), 1, out);
    EXPECT_EQ(c.left, out[0]);
    EXPECT_EQ(c.right, out[1]);
  }
}

}  // namespace

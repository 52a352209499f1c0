// The ALSA backend on devices with their own constraints: the buffer and
// period negotiation (periods in steps of 64, 256, 441 and 1024 frames, as
// the JACK plug-in offers them), the handle kept between a close and the next
// open, the cached format queries and the warm-up. The devices are the test
// plug-in and a JACK server of the test's own (tests/support/AlsaTestDevices.h).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/WaveOut.h"
#include "platform/Clock.h"
#include "platform/WaveOutBackend.h"
#include "support/AlsaTestDevices.h"
#include "support/DeviceDone.h"
#ifdef CUEWELL_HAVE_JACK
#include "support/JackRecorder.h"
#endif
#include "support/MainLoop.h"

using namespace cuewell::platform;

namespace {

class AlsaDevicesEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { testsupport::InstallAlsaTestDevices(); }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new AlsaDevicesEnvironment);

using testsupport::Buffers;
using testsupport::Done;
using testsupport::Pcm;
using testsupport::Tenth;
using testsupport::WriteAll;

// Streams of the test plug-in that still have sound to play (its own count).
int PacedSounding() {
  const std::string path = std::string(CUEWELL_BIN_DIR) + "/libasound_module_pcm_cwpaced.so";
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return 0;
  auto fn = reinterpret_cast<int (*)()>(dlsym(lib, "cwpaced_sounding"));
  const int n = fn ? fn() : -1;
  dlclose(lib);
  return n;
}

class AlsaDevice : public ::testing::Test {
 protected:
  void SetUp() override { AlsaForgetHandles(); }
  void TearDown() override {
    SetAlsaKeeperClock(nullptr);
    AlsaForgetHandles();
    SetWaveOutBackend("");
  }
  ManualClock keeperClock;  // outlives TearDown
  HWAVEOUT Open(const std::string& device, const WAVEFORMATEX& f, Done& done, MMRESULT expect = MMSYSERR_NOERROR) {
    SetWaveOutBackend("alsa:" + device);
    HWAVEOUT dev = nullptr;
    EXPECT_EQ(expect, waveOutOpen(&dev, WAVE_MAPPER, &f, &Done::Proc, reinterpret_cast<uintptr_t>(&done),
                                  CALLBACK_FUNCTION))
        << device << ": " << waveOutGetFailureText(nullptr);
    return dev;
  }
  // Plays count buffers of 10 ms through the device and waits for them all.
  void Play(HWAVEOUT dev, const WAVEFORMATEX& f, Done& done, int count) {
    Buffers b(count, Tenth(f));
    const size_t before = done.done.size();
    ASSERT_NO_FATAL_FAILURE(WriteAll(dev, b));
    ASSERT_TRUE(done.Wait(before + static_cast<size_t>(count)));
    for (int i = 0; i < count; ++i) EXPECT_EQ(&b.hdrs[static_cast<size_t>(i)], done.done[before + static_cast<size_t>(i)]);
    MMTIME t{TIME_BYTES, {0}};
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutGetPosition(dev, &t));
    EXPECT_EQ(static_cast<uint32_t>(count) * Tenth(f), t.u.cb);
  }
};

// A device that takes periods only in steps of its own size opens for every
// format the player uses, and plays in order (the old fixed 100 ms buffer
// could not be cut into periods of 256 or 1024 frames).
TEST_F(AlsaDevice, NegotiatesThePeriodsTheDeviceOffers) {
  for (const char* device : {"paced64", "paced256", "paced441", "paced1024"}) {
    for (const WAVEFORMATEX& f : {Pcm(16, 2, 44100), Pcm(8, 1, 22050), Pcm(16, 2, 48000)}) {
      SCOPED_TRACE(std::string(device) + " at " + std::to_string(f.nSamplesPerSec) + " Hz");
      Done done;
      HWAVEOUT dev = Open(device, f, done);
      ASSERT_NE(nullptr, dev);
      Play(dev, f, done, 5);
      EXPECT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
      AlsaForgetHandles();
    }
  }
}

// A refusal names what the device does not take, not just "the format".
TEST_F(AlsaDevice, ARefusalNamesTheParameter) {
  Done done;
  WAVEFORMATEX f = Pcm(16, 2, 44100);
  SetWaveOutBackend("alsa:paced48k");
  EXPECT_EQ(WAVERR_BADFORMAT, waveOutOpen(nullptr, WAVE_MAPPER, &f, nullptr, 0, WAVE_FORMAT_QUERY));
  EXPECT_EQ(nullptr, Open("paced48k", f, done, WAVERR_BADFORMAT));
  EXPECT_EQ("ALSA device paced48k: it does not take the rate 44100 Hz", waveOutGetFailureText(nullptr));
}

// The handle kept between a close and the next open: reused by the same
// device and format; released by another format, another device, a failed
// device and idleness.
TEST_F(AlsaDevice, KeepsTheHandleForTheSameDeviceAndFormat) {
  const WAVEFORMATEX f = Pcm(16, 2, 44100);
  Done done;
  HWAVEOUT dev = Open("paced256", f, done);
  ASSERT_NE(nullptr, dev);
  Play(dev, f, done, 2);
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
  EXPECT_EQ("paced256", AlsaKeptDevice());
  const AlsaHandleCounts before = AlsaHandleStats();
  dev = Open("paced256", f, done);
  ASSERT_NE(nullptr, dev);
  EXPECT_EQ(before.opens, AlsaHandleStats().opens);
  EXPECT_EQ(before.reuses + 1, AlsaHandleStats().reuses);
  EXPECT_EQ("", AlsaKeptDevice()) << "in use, not kept";
  Play(dev, f, done, 2);  // the reused handle plays
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
}

TEST_F(AlsaDevice, AnotherFormatOrDeviceReleasesTheHandle) {
  struct Case {
    const char* device;
    WAVEFORMATEX format;
  } cases[] = {{"paced256", Pcm(16, 2, 22050)}, {"paced441", Pcm(16, 2, 44100)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    AlsaForgetHandles();
    Done done;
    HWAVEOUT dev = Open("paced256", Pcm(16, 2, 44100), done);
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
    const AlsaHandleCounts before = AlsaHandleStats();
    dev = Open(c.device, c.format, done);
    ASSERT_NE(nullptr, dev);
    EXPECT_EQ(before.releases + 1, AlsaHandleStats().releases);
    EXPECT_EQ(before.opens + 1, AlsaHandleStats().opens);
    EXPECT_EQ(before.reuses, AlsaHandleStats().reuses);
    Play(dev, c.format, done, 1);
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
    EXPECT_EQ(c.device, AlsaKeptDevice());
  }
}

TEST_F(AlsaDevice, AFailedDeviceIsNotKept) {
  const WAVEFORMATEX f = Pcm(16, 2, 44100);
  Done done;
  HWAVEOUT dev = Open("broken8820", f, done);
  ASSERT_NE(nullptr, dev);
  Buffers b(40, Tenth(f));  // 400 ms; the device fails at 200 ms
  ASSERT_NO_FATAL_FAILURE(WriteAll(dev, b));
  ASSERT_TRUE(done.Wait(b.hdrs.size()));  // a failed device hands everything back
  MMTIME t{TIME_BYTES, {0}};
  EXPECT_EQ(MMSYSERR_NODRIVER, waveOutGetPosition(dev, &t));
  EXPECT_NE(std::string::npos, waveOutGetFailureText(dev).find("ALSA device broken8820: "));
  const AlsaHandleCounts before = AlsaHandleStats();
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
  EXPECT_EQ("", AlsaKeptDevice());
  EXPECT_EQ(before.releases + 1, AlsaHandleStats().releases);
}

TEST_F(AlsaDevice, AnIdleHandleIsReleasedAfterAFewSeconds) {
  ManualClock& clock = keeperClock;
  SetAlsaKeeperClock(&clock);
  Done done;
  HWAVEOUT dev = Open("paced256", Pcm(16, 2, 44100), done);
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
  clock.Advance(std::chrono::milliseconds(4000));
  AlsaReleaseIdleHandle();
  EXPECT_EQ("paced256", AlsaKeptDevice());
  clock.Advance(std::chrono::milliseconds(1000));
  AlsaReleaseIdleHandle();
  EXPECT_EQ("", AlsaKeptDevice());
}

// A stop and a close silence the device at once, kept handle or not. The
// test PCM takes its data in its transfer callback, as PulseAudio's plug-in
// does: a rewind cannot take back what it holds, so a stop drops it at once
// (a fade written behind its queue would follow all of it, ~100 ms late).
TEST_F(AlsaDevice, StopAndCloseSilenceAtOnce) {
  const WAVEFORMATEX f = Pcm(16, 2, 44100);
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset, then close" : "close after the last buffer");
    Done done;
    HWAVEOUT dev = Open("paced256", f, done);
    ASSERT_NE(nullptr, dev);
    Buffers b(50, Tenth(f));  // half a second
    ASSERT_NO_FATAL_FAILURE(WriteAll(dev, b));
    ASSERT_TRUE(testsupport::WaitUntil([] { return PacedSounding() > 0; }));
    if (reset) {
      ASSERT_EQ(MMSYSERR_NOERROR, waveOutReset(dev));
      EXPECT_EQ(0, PacedSounding());
    } else {
      ASSERT_TRUE(done.Wait(b.hdrs.size()));
    }
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
    EXPECT_EQ(0, PacedSounding());
    EXPECT_EQ("paced256", AlsaKeptDevice());
    // The handle kept runs silence, not the last sound: the next open plays.
    const AlsaHandleCounts before = AlsaHandleStats();
    dev = Open("paced256", f, done);
    ASSERT_NE(nullptr, dev);
    EXPECT_EQ(before.reuses + 1, AlsaHandleStats().reuses);
    Play(dev, f, done, 2);
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
    AlsaForgetHandles();
  }
}

// Format queries open a device once: the answer is kept, and the handle the
// query opened serves the open that follows.
TEST_F(AlsaDevice, QueriesAreAnsweredOnceAndLeaveTheHandleToTheOpen) {
  SetWaveOutBackend("alsa:paced441");
  const WAVEFORMATEX f = Pcm(16, 2, 44100);
  const AlsaHandleCounts before = AlsaHandleStats();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(MMSYSERR_NOERROR, waveOutOpen(nullptr, WAVE_MAPPER, &f, nullptr, 0, WAVE_FORMAT_QUERY));
  const WAVEFORMATEX other = Pcm(8, 1, 11025);
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutOpen(nullptr, WAVE_MAPPER, &other, nullptr, 0, WAVE_FORMAT_QUERY));
  EXPECT_EQ(before.opens + 1, AlsaHandleStats().opens);
  EXPECT_EQ(before.answered + 2, AlsaHandleStats().answered);
  EXPECT_EQ("paced441 (not set up)", AlsaKeptDevice());
  Done done;
  HWAVEOUT dev = Open("paced441", f, done);
  ASSERT_NE(nullptr, dev);
  EXPECT_EQ(before.opens + 1, AlsaHandleStats().opens);
  EXPECT_EQ(before.reuses + 1, AlsaHandleStats().reuses);
  Play(dev, f, done, 2);
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
  // While the device is open, a query of it opens nothing either.
  dev = Open("paced441", f, done);
  const WAVEFORMATEX third = Pcm(16, 1, 8000);
  EXPECT_EQ(MMSYSERR_NOERROR, waveOutOpen(nullptr, WAVE_MAPPER, &third, nullptr, 0, WAVE_FORMAT_QUERY));
  EXPECT_EQ(before.opens + 1, AlsaHandleStats().opens);
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
}

// A warm-up opens and sets up the device in the background; the first open
// finds it ready.
TEST_F(AlsaDevice, AWarmUpReadiesTheFirstOpen) {
  SetWaveOutBackend("alsa:paced1024");
  const WAVEFORMATEX f = Pcm(16, 2, 44100);
  waveOutWarmUp(WAVE_MAPPER, &f);
  ASSERT_TRUE(testsupport::WaitUntil([] { return AlsaKeptDevice() == "paced1024"; }));
  const AlsaHandleCounts before = AlsaHandleStats();
  waveOutWarmUp(WAVE_MAPPER, &f);  // ready already: nothing happens
  Done done;
  HWAVEOUT dev = Open("paced1024", f, done);
  ASSERT_NE(nullptr, dev);
  EXPECT_EQ(before.opens, AlsaHandleStats().opens);
  EXPECT_EQ(before.reuses + 1, AlsaHandleStats().reuses);
  Play(dev, f, done, 2);
  ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
}

// The JACK plug-in on a dummy server at the usual periods and an odd one:
// opens, plays in order, and is reused. (aplay played on these all along.)
TEST_F(AlsaDevice, JackPlugInAtEveryPeriod) {
  const std::string missing = testsupport::JackMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  testsupport::JackTestServer server;
  const WAVEFORMATEX f = Pcm(16, 2, 44100);
  for (int period : {64, 256, 441, 1024}) {
    SCOPED_TRACE("JACK period " + std::to_string(period));
    ASSERT_TRUE(server.Start(period)) << "the JACK server did not come up";
    Done done;
    HWAVEOUT dev = Open("cwjack", f, done);
    ASSERT_NE(nullptr, dev);
    Play(dev, f, done, 10);
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
    const AlsaHandleCounts before = AlsaHandleStats();
    dev = Open("cwjack", f, done);
    ASSERT_NE(nullptr, dev);
    EXPECT_EQ(before.reuses + 1, AlsaHandleStats().reuses);
    Play(dev, f, done, 3);
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
  }
}

#ifdef CUEWELL_HAVE_JACK
using testsupport::JackRecorder;

// After a stop (reset) and a close the JACK ports carry silence at once,
// while the handle waits for the next open: the plug-in repeats its ports'
// last period until it runs again, so a stopped handle must leave silence
// there, not the sound.
TEST_F(AlsaDevice, JackPlugInIsSilentWhileTheHandleWaits) {
  const std::string missing = testsupport::JackMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  testsupport::JackTestServer server;
  ASSERT_TRUE(server.Start(256)) << "the JACK server did not come up";
  JackRecorder rec;
  ASSERT_TRUE(rec.Open());
  const WAVEFORMATEX f = Pcm(16, 2, 44100);
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset, then close" : "pause, then close");
    Done done;
    HWAVEOUT dev = Open("cwjackrec", f, done);
    ASSERT_NE(nullptr, dev);
    Buffers b(100, Tenth(f));  // one second of a loud constant
    ASSERT_NO_FATAL_FAILURE(WriteAll(dev, b));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return rec.lastSound.load() != 0; }));
    ASSERT_EQ(MMSYSERR_NOERROR, reset ? waveOutReset(dev) : waveOutPause(dev));
    if (!reset) {
      ASSERT_EQ(MMSYSERR_NOERROR, waveOutReset(dev));
    }
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutClose(dev));
    const uint64_t closed = rec.cycles.load();
    // Whatever the cycles under way hold, the ones after are silent; twenty
    // more show that it stays so.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return rec.cycles.load() > closed + 20; }));
    EXPECT_LE(rec.lastSound.load(), closed + 2)
        << "sound " << (static_cast<int64_t>(rec.lastSound.load()) - static_cast<int64_t>(closed)) << " cycles after the close";
    EXPECT_EQ("cwjackrec", AlsaKeptDevice());
    rec.lastSound = 0;
  }
}
// A stop (reset) mid-tone on the JACK plug-in is at once: the sound ends
// within the JACK cycle under way, the next one and what follows in it. At
// the device's own rate the plug-in lets the layer take back what it holds,
// and what follows is the 5 ms fade (after the up to 64 frames the device
// may be fetching), with no step larger than the tone's own (a cut steps by
// up to the tone's amplitude). At 22050 Hz the plug puts ALSA's rate
// converter in front of it, which takes nothing back: the device drops (a
// cut, as before the fade existed) rather than fading out behind its whole
// queue. Either way the ports stay silent behind it, while the device stays
// open and after its close.
TEST_F(AlsaDevice, JackPlugInStopsAtOnceAndFadesWhereItCanTakeBack) {
  const std::string missing = testsupport::JackMissing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  constexpr uint64_t kJackPeriod = 256;
  testsupport::JackTestServer server;
  ASSERT_TRUE(server.Start(static_cast<int>(kJackPeriod))) << "the JACK server did not come up";
  for (const uint32_t rate : {44100u, 22050u}) {
    const bool fades = rate == 44100;
    SCOPED_TRACE(std::to_string(rate) + " Hz");
    JackRecorder rec;
    ASSERT_TRUE(rec.Open());
    const WAVEFORMATEX f = Pcm(16, 2, rate);
    Done done;
    HWAVEOUT dev = Open("cwjackrec", f, done);
    ASSERT_NE(nullptr, dev);
    // Two seconds of a 441 Hz tone at half scale.
    Buffers b(200, Tenth(f));
    testsupport::FillTone(b, rate);
    // Queued while paused, as the wave-out component primes a device: the
    // stream starts with the whole queue, not with the first buffer alone.
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutPause(dev));
    ASSERT_NO_FATAL_FAILURE(WriteAll(dev, b));
    ASSERT_EQ(MMSYSERR_NOERROR, waveOutRestart(dev));
    testsupport::StopHeard h;
    ASSERT_TRUE(testsupport::StopMidTone(rec, dev, kJackPeriod, h));
    const uint64_t fade = fades ? 64 + 44100 * 5 / 1000 + 1 : 0;
    EXPECT_LE(h.last, h.reset + 2 * kJackPeriod + fade)
        << "sound " << (static_cast<double>(h.last) - static_cast<double>(h.reset)) / 44.1 << " ms after the reset";
    if (!fades) continue;
    // The tone's largest step, and the fade's gain falls by at most 0.7 %
    // a frame: 1.12 times the tone's step at most.
    const float tone = testsupport::ToneStep(44100);
    EXPECT_LE(rec.MaxStep(h.start + 1, h.before - kJackPeriod), tone * 1.001f) << "the tone plays whole";
    EXPECT_LE(rec.MaxStep(h.before - kJackPeriod, h.end), tone * 1.15f) << "a step at the reset";
  }
}
#endif

}  // namespace

// The wave mixer: ports and their connect tests, opening and closing input
// chains from the pull, summing with saturation, gains, looping, conversion
// of inputs in other formats, and two levels of mixers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/core/MMError.h"
#include "engine/processing/MMPlugIn.h"
#include "engine/processing/MMVolume.h"
#include "engine/processing/MMWMixer.h"
#include "engine/sources/MMWave.h"
#include "support/SourceDoubles.h"
#include "support/ThreadRoleProbe.h"
#include "support/WaveTestUtil.h"

using namespace testsupport;

namespace {
// Opens and starts a mixer the way the output device's walk does.
void OpenAndStart(TMMWaveMixer& m, int32_t bufferSize = 4096) {
  // The buffer size is set before ChainOpen, so it is in place when the chain opens; the port test
  // below checks that an input is later opened with this same size.
  m.SetBufferSize(bufferSize);
  m.ChainOpen();
  m.ChainStart();
}
}  // namespace

// With no input connected the mixer still reports 44100 Hz, 16-bit stereo. It fills the whole
// offered buffer with zeros and keeps MoreBuffers true, so a player pulling from it never sees an
// end.
TEST(Mixer, WithoutInputsDeliversSilenceAndAlwaysMore) {
  TMMWaveMixer m;
  EXPECT_EQ(m.WaveFormat()->nSamplesPerSec, 44100u);
  EXPECT_EQ(m.WaveFormat()->nChannels, 2);
  EXPECT_EQ(m.WaveFormat()->wBitsPerSample, 16);
  OpenAndStart(m);
  Buffer b(4096);
  // 1024 frames times 2 channels is 2048 samples, or 4096 bytes. The value 77 makes a buffer left
  // unwritten show up as a failure instead of passing as silence.
  for (int i = 0; i < 1024 * 2; ++i) b.samples()[i] = 77;
  bool more = false;
  EXPECT_EQ(b.Fill(m, more), 4096u);
  EXPECT_TRUE(more);
  for (int i = 0; i < 2048; ++i) ASSERT_EQ(b.samples()[i], 0) << i;
  // 4096 bytes at 4 bytes a frame is 1024 frames, and 1024 / 44100 s is 23.2 ms, which truncates
  // to 23.
  EXPECT_EQ(m.Position(), 23) << "1024 frames in ms";
}

TEST(Mixer, ShortDeliveryIsPaddedAndAnEndedInputClosesItsPort) {
  TMMWaveMixer m;
  // 5000 bytes in all, at most 1000 a call. One call gives 1000 bytes, which is 500 samples or 250
  // frames, so the first 4096-byte buffer is only partly covered.
  FakeSource src(Pcm(16, 2, 44100), Constant(16, 1000), 5000, /*perCall=*/1000);
  m.SetInput1(&src);
  EXPECT_EQ(src.Output(), &m);
  EXPECT_EQ(src.OutputLinkName(), "Input1");
  std::vector<int> opened, closed;
  m.OnOpenPort = [&](TMMDSPComponent*, int32_t p) { opened.push_back(p); };
  m.OnClosePort = [&](TMMDSPComponent*, int32_t p) { closed.push_back(p); };
  OpenAndStart(m);
  // ChainOpen and ChainStart on the mixer leave its inputs closed; only the first pull that needs
  // data opens and starts them.
  EXPECT_FALSE(src.Opened()) << "inputs open at the first buffer that needs them";

  Buffer b(4096);
  bool more = false;
  b.Fill(m, more);
  EXPECT_TRUE(src.Opened());
  EXPECT_TRUE(src.Started());
  EXPECT_EQ(src.BufferSize(), 4096) << "the mixer's buffer size";
  // The 500 samples the source delivered come first; the mixer pads the remaining 1548 samples
  // with zeros instead of asking the source again within the same buffer.
  for (int i = 0; i < 500; ++i) ASSERT_EQ(b.samples()[i], 1000) << i;
  for (int i = 500; i < 2048; ++i) ASSERT_EQ(b.samples()[i], 0) << i;
  EXPECT_EQ(opened, std::vector<int>{0});
  EXPECT_EQ(src.loads, 1) << "asked once per buffer";

  // Four more pulls take the remaining 4000 bytes. 5000 bytes / 4 is the 1250 frames that
  // PortConsumed reports.
  for (int i = 0; i < 4; ++i) b.Fill(m, more);  // 5000 bytes in five pulls
  EXPECT_TRUE(m.PortFinished(0));
  EXPECT_EQ(m.PortConsumed(0), 1250);
  EXPECT_FALSE(src.Opened()) << "closed as soon as it is exhausted";
  EXPECT_EQ(closed, std::vector<int>{0});
  b.Fill(m, more);
  EXPECT_TRUE(more);
  // The sixth pull leaves loads at 5, since a finished port is skipped; the buffer is silent and
  // the mixer still reports more.
  EXPECT_EQ(src.loads, 5) << "a finished port asks nothing";
  for (int i = 0; i < 2048; ++i) ASSERT_EQ(b.samples()[i], 0);

  // A restart opens every input afresh.
  m.ChainStop();
  // Stop followed by Start clears the finished flag, so the port will pull its input again.
  m.ChainStart();
  EXPECT_FALSE(m.PortFinished(0));
}

// 16384 is unity volume. 1000 + 2000 gives 3000, and 32767 + 32767 saturates at 32767. At 8192 the
// 20000 sum halves to 10000. A panning of +16384 zeroes the left gain, and -16384 zeroes the
// right.
TEST(Mixer, SumsSaturateAndGainsScale) {
  struct Case {
    const char* name;
    int16_t a, b;
    int32_t volume, panning;
    int16_t left, right;
  };
  const std::vector<Case> cases = {
      {"sum", 1000, 2000, 16384, 0, 3000, 3000},
      {"full scale clips high", 32767, 32767, 16384, 0, 32767, 32767},
      {"full scale clips low", -32768, -32768, 16384, 0, -32768, -32768},
      {"half volume", 10000, 10000, 8192, 0, 10000, 10000},
      {"pan right silences left", 1000, 0, 16384, 16384, 0, 1000},
      {"pan left silences right", 1000, 0, 16384, -16384, 1000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMMWaveMixer m;
    // 1 << 20 bytes is far more than one 4096-byte buffer, so neither source ends during the pull.
    // Ports 1 and 3 are used, leaving ports 2 and 4 empty.
    FakeSource a(Pcm(16, 2, 44100), Constant(16, c.a), 1 << 20), b(Pcm(16, 2, 44100), Constant(16, c.b), 1 << 20);
    m.SetInput1(&a);
    m.SetInput3(&b);
    m.SetVolume(c.volume);
    m.SetPanning(c.panning);
    OpenAndStart(m);
    Buffer buf(4096);
    bool more = false;
    buf.Fill(m, more);
    // Samples 100 and 101 are the left and right halves of frame 50, well inside the delivered
    // data.
    EXPECT_EQ(buf.samples()[100], c.left);
    EXPECT_EQ(buf.samples()[101], c.right);
  }
}

// A port refuses a source that is already on another port of the same mixer, a stage downstream of
// the mixer, and the mixer itself; each refused call leaves the earlier link in place.
TEST(Mixer, PortConnectTestsAndLinkChanges) {
  TMMWaveMixer m;
  TMMVolume down;
  FakeSource a(Pcm(16, 2, 44100), Constant(16, 1), 100), b(Pcm(16, 2, 44100), Constant(16, 1), 100);
  down.SetInput(&m);
  ASSERT_EQ(m.Output(), &down);
  m.SetInput1(&a);
  m.SetInput2(&a);
  EXPECT_EQ(m.Input2(), nullptr) << "already Input1";
  // down takes its input from m, so accepting it as an input of m would close a loop; Input1 keeps
  // a.
  m.SetInput1(&down);
  EXPECT_EQ(m.Input1(), &a) << "downstream of the mixer";
  m.SetInput1(&m);
  EXPECT_EQ(m.Input1(), &a);
  EXPECT_EQ(m.LinkProperty("Input1"), &a);
  EXPECT_TRUE(m.HasLinkProperty("Input4"));
  EXPECT_FALSE(m.HasLinkProperty("Input"));

  // Moving the source to another stage clears the port through the broadcast.
  TMMVolume other;
  a.SetOutput(nullptr);
  other.SetInput(&a);
  EXPECT_EQ(m.Input1(), nullptr);
  EXPECT_EQ(a.Output(), &other);
  EXPECT_EQ(a.OutputLinkName(), "Input");

  // A port input that moves to another port of another mixer leaves this one.
  TMMWaveMixer m2;
  // b first sits on port 2 of m. Connecting it to port 4 of m2 removes it from m, so each source
  // feeds only one port at a time.
  m.SetInput2(&b);
  m2.SetInput4(&b);
  EXPECT_EQ(m.Input2(), nullptr);
  EXPECT_EQ(b.OutputLinkName(), "Input4");
  // Clearing the port on m2 also clears b's output link, so b is left connected to nothing.
  m2.SetInput4(nullptr);
  EXPECT_EQ(b.Output(), nullptr);

  // Loop properties read as off while the port is empty.
  m.SetLoop(0, true);
  m.SetLoopCount(0, 3);
  EXPECT_FALSE(m.Loop(0));
  EXPECT_EQ(m.LoopCount(0), 0);
}

TEST(Mixer, SampleRateIsClampedAndAnnounced) {
  TMMWaveMixer m;
  TMMVolume v;
  v.SetInput(&m);
  // Rates are clamped to the range 8000 to 100000. The downstream volume stage sees the new rate
  // at once, with no open in between.
  m.SetSampleRate(200000);
  EXPECT_EQ(m.SampleRate(), 100000);
  EXPECT_EQ(v.WaveFormat()->nSamplesPerSec, 100000u);
  m.SetSampleRate(5000);
  EXPECT_EQ(m.SampleRate(), 8000);
  // 8000 Hz × 2 channels × 2 bytes is 32000 bytes a second, because the output stays 16-bit
  // stereo.
  EXPECT_EQ(v.WaveFormat()->nAvgBytesPerSec, 32000u);

  WAVEFORMATEX mono8{};
  MakePCMFormat(mono8, 8, 1, 22050);
  // Only the sample rate is taken from the given format. A 24-bit format throws EMMWaveMixerError
  // and leaves the rate at 22050.
  m.SetWaveFormat(&mono8);
  EXPECT_EQ(m.SampleRate(), 22050);
  EXPECT_EQ(m.WaveFormat()->wBitsPerSample, 16) << "the mixer always delivers 16-bit stereo";
  WAVEFORMATEX f24{};
  MakePCMFormat(f24, 24, 2, 44100);
  EXPECT_THROW(m.SetWaveFormat(&f24), EMMWaveMixerError);
  EXPECT_EQ(m.SampleRate(), 22050);
  m.SetTimeFormat(tfByte);
  // In byte time format, 10 frames of 16-bit stereo is 10 × 4 = 40 bytes, and the conversion back
  // gives 10.
  EXPECT_EQ(m.SamplesToTimeValue(10), 40);
  EXPECT_EQ(m.TimeToSamplesValue(40), 10);
}

TEST(Mixer, LoopCountTwoPlaysThreeTimes) {
  wavetest::TempDir dir;
  const std::string file = dir.File("loop.wav");
  const std::string data = wavetest::Ramp16(1000, 2);
  wavetest::WriteFile(file, wavetest::Riff("WAVE", wavetest::PcmFmt(2, 44100, 16) + wavetest::Chunk("data", data)));
  TMMWaveFile src;
  src.SetFileName(file);
  TMMWaveMixer m;
  m.SetInput1(&src);
  m.SetLoop(0, true);
  m.SetLoopCount(0, 2);
  // The whole open, play, stop and close cycle runs twice. This checks that a second open starts
  // the loop passes afresh instead of treating them as already used.
  for (int play = 0; play < 2; ++play) {
    SCOPED_TRACE(play);
    OpenAndStart(m, 4096);
    Buffer b(4096);
    bool more = false;
    std::string out;
    for (int i = 0; i < 10; ++i) {
      b.Fill(m, more);
      // Ten pulls of 4096 bytes are recorded raw. Three passes of the file must come first, and
      // only zeros may follow them.
      out.append(b.hdr()->wh.lpData, 4096);
    }
    // The passes follow each other without a gap.
    const std::string expected = data + data + data;
    EXPECT_EQ(out.substr(0, expected.size()), expected);
    EXPECT_EQ(out.substr(expected.size()), std::string(out.size() - expected.size(), '\0'));
    EXPECT_TRUE(m.PortFinished(0));
    m.ChainStop();
    m.ChainClose();
  }
}

struct ConvertCase {
  const char* name;
  std::string soxFormat;
  double seconds;
};

TEST(Mixer, InputsInOtherFormatsAreConverted) {
  const std::vector<ConvertCase> cases = {
      {"8-bit mono 22050", "-r 22050 -c 1 -b 8 -e unsigned-integer", 1.0},
      {"16-bit stereo 48000", "-r 48000 -c 2 -b 16 -e signed-integer", 1.0},
      {"mu-law 8000", "-r 8000 -c 1 -e mu-law", 1.0},
  };
  wavetest::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.File("in.wav");
    ASSERT_TRUE(wavetest::Sox(file, c.soxFormat, c.seconds, "sine 1000 vol 0.5"));
    TMMWaveFile src;
    src.SetFileName(file);
    TMMWaveMixer m;
    m.SetInput1(&src);
    OpenAndStart(m, 4096);
    Buffer b(4096);
    bool more = false;
    std::vector<int16_t> out;
    // The loop stops as soon as the port finishes, with a cap of 200 buffers. Each buffer adds
    // 2048 interleaved samples.
    for (int i = 0; i < 200 && !m.PortFinished(0); ++i) {
      b.Fill(m, more);
      out.insert(out.end(), b.samples(), b.samples() + 2048);
    }
    ASSERT_TRUE(m.PortFinished(0));
    // Duration: 44100 frames for a second, give or take the resampler's edge.
    const int64_t frames = m.PortConsumed(0);
    EXPECT_NEAR(static_cast<double>(frames), 44100, 64);
    // Channels: a mono source reaches both sides alike.
    int differ = 0, crossings = 0, peak = 0;
    // Only the frames the port consumed are scanned. out holds left and right interleaved, so
    // frame i is at indices 2i and 2i+1.
    for (int64_t i = 0; i < frames; ++i) {
      const int16_t l = out[static_cast<size_t>(2 * i)], r = out[static_cast<size_t>(2 * i + 1)];
      if (std::abs(l - r) > 2) ++differ;
      peak = std::max(peak, std::abs(static_cast<int>(l)));
      // A rising crossing is counted on the left channel, when the previous left sample is
      // negative and the current one is zero or above.
      if (i > 0 && out[static_cast<size_t>(2 * (i - 1))] < 0 && l >= 0) ++crossings;
    }
    EXPECT_EQ(differ, 0);
    // No drift: 1000 Hz gives 1000 rising crossings in the second.
    EXPECT_NEAR(crossings, 1000, 2);
    // A volume of 0.5 on the source should peak near half of 32768.
    EXPECT_NEAR(peak, 16384, 1200) << "half of full scale";
  }
}

TEST(Mixer, AnInputThatCannotBeConvertedIsSilent) {
  wavetest::TempDir dir;
  const std::string file = dir.File("odd.wav");
  // A format tag no codec knows.
  wavetest::WriteFile(file, wavetest::Riff("WAVE", wavetest::Chunk("fmt ", wavetest::FmtBody(0x7777, 1, 8000, 8000, 1, 8)) +
                                                      wavetest::Chunk("data", std::string(8000, 'x'))));
  TMMWaveFile src;
  src.SetFileName(file);
  ASSERT_EQ(src.WaveFormat()->wFormatTag, 0x7777);
  TMMWaveMixer m;
  m.SetInput1(&src);
  OpenAndStart(m);
  Buffer b(4096);
  bool more = false;
  // An unconvertible input is finished and closed at its first pull. The mixer still delivers a
  // full silent buffer and keeps reporting more.
  b.Fill(m, more);
  EXPECT_TRUE(more);
  EXPECT_TRUE(m.PortFinished(0));
  EXPECT_FALSE(src.Opened());
  for (int i = 0; i < 2048; ++i) ASSERT_EQ(b.samples()[i], 0);
}

// 100 from a reaches the master through sub1. The 20 from b is halved to 10 by sub2's volume of
// 8192, so the master delivers 110 in every sample, from the first (0) to the last (2047).
TEST(Mixer, SubMixersFeedAMasterMixer) {
  TMMWaveMixer master, sub1, sub2;
  FakeSource a(Pcm(16, 2, 44100), Constant(16, 100), 1 << 20), b(Pcm(16, 2, 44100), Constant(16, 20), 1 << 20);
  sub1.SetInput2(&a);
  sub2.SetInput4(&b);
  master.SetInput1(&sub1);
  master.SetInput2(&sub2);
  EXPECT_EQ(sub1.Output(), &master);
  sub2.SetVolume(8192);
  OpenAndStart(master);
  Buffer buf(4096);
  bool more = false;
  buf.Fill(master, more);
  EXPECT_TRUE(sub1.Opened());
  EXPECT_TRUE(a.Opened());
  EXPECT_EQ(buf.samples()[0], 110);
  EXPECT_EQ(buf.samples()[2047], 110);
  // Stopping the master closes sub1 and, through it, a, which were opened on demand by the first
  // pull.
  master.ChainStop();
  EXPECT_FALSE(sub1.Opened()) << "stopping the master closes the chains it opened";
  EXPECT_FALSE(a.Opened());
  master.ChainClose();
}

// A sub-mixer with nothing to deliver (no inputs, or every input ended) is
// neither pulled nor mixed by the master: its silence would add nothing, and
// three of them beside the playing one cost as much as the decoding. What is
// heard stays the playing input's to the bit, the idle mixer's position runs
// on, and an input connected to it again is heard at once.
TEST(Mixer, AnIdleSubMixerIsNeitherPulledNorMixed) {
  // playing has an endless ramp. ended has 1000 bytes of 300, less than one 4096-byte buffer, so
  // its Input3 (port index 2) finishes during the first pull. empty has no inputs at all.
  TMMWaveMixer master, playing, ended, empty;
  FakeSource a(Pcm(16, 2, 44100), Ramp16()), b(Pcm(16, 2, 44100), Constant(16, 300), 1000);
  playing.SetInput1(&a);
  ended.SetInput3(&b);
  master.SetInput1(&playing);
  master.SetInput2(&ended);
  master.SetInput3(&empty);
  master.SetVolume(12000);  // not unity: the gain step sums what it is given
  int endedLoads = 0, emptyLoads = 0;
  ended.OnBufferLoad = [&](TMMDSPComponent*, PWaveHdr, bool&) { ++endedLoads; };
  empty.OnBufferLoad = [&](TMMDSPComponent*, PWaveHdr, bool&) { ++emptyLoads; };
  OpenAndStart(master);
  Buffer buf(4096);
  bool more = false;
  buf.Fill(master, more);
  EXPECT_EQ(endedLoads, 1) << "pulled while its input delivers";
  EXPECT_TRUE(ended.PortFinished(2));
  EXPECT_TRUE(ended.Idle());
  EXPECT_TRUE(empty.Idle());
  EXPECT_FALSE(playing.Idle());
  // alone gets the same ramp at the same volume and serves as the reference. Its first buffer is
  // filled apart, before the loop, because the master's first buffer still contained ended's 300s.
  TMMWaveMixer alone;
  FakeSource reference(Pcm(16, 2, 44100), Ramp16());
  alone.SetInput1(&reference);
  alone.SetVolume(12000);
  OpenAndStart(alone);
  Buffer expected(4096);
  expected.Fill(alone, more);
  for (int i = 0; i < 9; ++i) {
    buf.Fill(master, more);
    expected.Fill(alone, more);
    // From the second buffer on, the master's output must equal the lone mixer's output bit for
    // bit.
    ASSERT_EQ(buf.RecordedSamples(), expected.RecordedSamples()) << "buffer " << i + 1;
  }
  EXPECT_EQ(endedLoads, 1);
  EXPECT_EQ(emptyLoads, 0);
  // The idle sub-mixers are never pulled, yet their positions keep pace with the master's.
  EXPECT_EQ(ended.Position(), master.Position()) << "an idle mixer's frames still count";
  EXPECT_EQ(empty.Position(), master.Position());
  // A new input on the idle mixer wakes it.
  FakeSource c(Pcm(16, 2, 44100), Constant(16, 5));
  // Connecting c to the idle mixer makes it busy again. The next pull loads it (endedLoads becomes
  // 2), and its 5s change the master's output.
  ended.SetInput1(&c);
  EXPECT_FALSE(ended.Idle());
  buf.Fill(master, more);
  expected.Fill(alone, more);
  EXPECT_EQ(endedLoads, 2);
  EXPECT_NE(buf.RecordedSamples(), expected.RecordedSamples());
  master.ChainStop();
  master.ChainClose();
  alone.ChainStop();
  alone.ChainClose();
}

TEST(Mixer, TwoRealFilesAreSummedAndSaturate) {
  wavetest::TempDir dir;
  const std::string a = dir.File("a.wav"), b = dir.File("b.wav");
  const char* cd = "-r 44100 -c 2 -b 16 -e signed-integer";
  // Two tones, and two full-scale square waves in phase.
  ASSERT_TRUE(wavetest::Sox(a, cd, 0.1, "sine 440 vol 0.4"));
  ASSERT_TRUE(wavetest::Sox(b, cd, 0.1, "sine 660 vol 0.4"));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round == 1) {
      ASSERT_TRUE(wavetest::Sox(a, cd, 0.1, "square 100"));
      ASSERT_TRUE(wavetest::Sox(b, cd, 0.1, "square 100"));
    }
    // SoxRaw gives the file's samples as raw bytes, which serve as the reference for an exact sum.
    const std::string ra = wavetest::SoxRaw(a, "-t raw", dir.File("a.raw"));
    const std::string rb = wavetest::SoxRaw(b, "-t raw", dir.File("b.raw"));
    TMMWaveFile sa, sb;
    sa.SetFileName(a);
    sb.SetFileName(b);
    TMMWaveMixer m;
    m.SetInput1(&sa);
    m.SetInput2(&sb);
    OpenAndStart(m);
    Buffer buf(4096);
    bool more = false;
    std::vector<int16_t> out;
    // Pulls continue until both ports finish, with a cap of 100000 samples against a mixer that
    // never ends.
    while (!(m.PortFinished(0) && m.PortFinished(1)) && out.size() < 100000) {
      buf.Fill(m, more);
      out.insert(out.end(), buf.samples(), buf.samples() + 2048);
    }
    const auto* sa16 = reinterpret_cast<const int16_t*>(ra.data());
    const auto* sb16 = reinterpret_cast<const int16_t*>(rb.data());
    // out.size() * 2 is its size in bytes, which must cover the whole reference.
    ASSERT_GE(out.size() * 2, ra.size());
    int wrong = 0, clipped = 0;
    for (size_t i = 0; i < ra.size() / 2; ++i) {
      // The expected sample is the plain sum clamped to 16 bits, so every output sample must match
      // it exactly.
      const int sum = std::clamp(sa16[i] + sb16[i], -32768, 32767);
      if (out[i] != sum) ++wrong;
      // clipped counts the samples where clamping changed the sum; in-phase full-scale squares
      // must produce some.
      if (sum != sa16[i] + sb16[i]) ++clipped;
    }
    EXPECT_EQ(wrong, 0);
    if (round == 1) {
      EXPECT_GT(clipped, 0) << "full-scale squares saturate";
    }
  }
}

// The mixer's and the plug-in host's main-thread operations report a call
// from another thread (debug and sanitizer builds).
TEST(ProcessingThreads, MainThreadOperationsReportACallFromAnotherThread) {
#ifndef CUEWELL_THREAD_CHECKS
  // Without CUEWELL_THREAD_CHECKS there is nothing to observe, so the test is skipped.
  GTEST_SKIP() << "thread-role checks are compiled into debug and sanitizer builds";
#else
  TMMWaveMixer m;
  TMMDSPPlugin host;
  const std::vector<std::string> violations = testsupport::ViolationsOffTheMainThread({
      [&] { m.SetVolume(1000); },
      [&] { m.SetLoopCount(0, 2); },
      [&] { m.SetPanning(-100); },
      [&] { host.UnloadPlugIn(); },
      [&] { host.RestartModule(); },
  });
  // One message is expected for each listed call, in the order the calls were made, each naming
  // the class and the method.
  const std::vector<std::string> expected = {
      "TMMWaveMixer::SetVolume called off the main thread",     "TMMWaveMixer::SetLoopCount called off the main thread",
      "TMMWaveMixer::SetPanning called off the main thread",    "TMMDSPPlugin::UnloadPlugIn called off the main thread",
      "TMMDSPPlugin::RestartModule called off the main thread",
  };
  EXPECT_EQ(expected, violations);
#endif
}

// TMMConnector driven directly, as the output device drives it: the pieces of
// a buffer, the buffer chosen, pass-through, the slots, Enabled, RealTime,
// triggers from other threads, pause, the message-driven pump and the
// conversion of a non-PCM format.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "display/ConnectorDoubles.h"
#include "display/MMLevel.h"
#include "display/MMLight.h"
#include "engine/core/MMMessages.h"
#include "engine/sources/AcmTestFiles.h"
#include "platform/Timer.h"
#include "support/ThreadRoleProbe.h"

using namespace conntest;

namespace {

class Connector : public ConnectorFixture {};

// A connector triggered by hand with every piece due at once.
void ManualNoSync(TMMConnector& c) {
  c.SetAutoTrigger(false);
  c.SetSynchronize(false);
}

struct PieceCase {
  uint32_t bufferBytes;
  int32_t bytesPerUpdate;
  int expectedPieces;
};

class ConnectorPieces : public ConnectorFixture, public ::testing::WithParamInterface<PieceCase> {};

// A buffer is handed out in pieces of the group's largest BytesPerUpdate; a
// piece that would end beyond the data ends the group's turn and nothing of
// it is handed out.
TEST_P(ConnectorPieces, PiecesPerBuffer) {
  const PieceCase pc = GetParam();
  TMMConnector c;
  ManualNoSync(c);
  RecordingDisplay level(pc.bytesPerUpdate);
  RecordingDisplay smaller(pc.bytesPerUpdate / 2);
  level.source = &c;
  level.keepData = true;
  c.SetLevel(0, &smaller);
  c.SetLevel(1, &level);
  int triggers = 0;
  c.OnTrigger = [&](TMMConnector* sender) {
    EXPECT_EQ(sender, &c);
    ++triggers;
  };
  const WAVEFORMATEX f = Stereo16();
  StartDirect(c, f);
  ASSERT_TRUE(c.Triggering());

  Buffer h(pc.bufferBytes);
  h.Write(Pattern(), pc.bufferBytes, 1000);
  c.BufferReady(h.wh());
  const int cycles = pc.expectedPieces + 5;
  for (int i = 0; i < cycles; ++i) c.Trigger();

  EXPECT_EQ(level.pieces, pc.expectedPieces);
  EXPECT_EQ(smaller.pieces, pc.expectedPieces) << "both slots get every piece";
  EXPECT_EQ(c.PiecesHandedOut(dgLevel), pc.expectedPieces);
  EXPECT_FALSE(c.GroupPending(dgLevel));
  EXPECT_EQ(triggers, cycles) << "OnTrigger follows every cycle, with or without a piece";
  for (int k = 0; k < level.pieces; ++k) EXPECT_EQ(level.offsets[k], k * pc.bytesPerUpdate);
  std::vector<uint8_t> expected;
  for (int64_t i = 0; i < int64_t(pc.expectedPieces) * pc.bytesPerUpdate; ++i) expected.push_back(PatternByte(1000 + i));
  EXPECT_EQ(level.Data(), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectorPieces,
                         ::testing::Values(PieceCase{4096, 200, 20},  // the level meter at the default settings
                                           PieceCase{4096, 512, 8},   // the light display: the last piece ends at 4096
                                           PieceCase{4096, 4096, 1},
                                           PieceCase{100, 200, 0}));  // shorter than one piece

// With Synchronize the copy is the buffer that starts to play now (the
// finished header's next buffer); without it, or when the finished header is
// empty, the finished one. Either way the finished header goes on unchanged.
TEST_F(Connector, CopiesTheBufferNowPlayingAndPassesTheFinishedOneOn) {
  struct Case {
    bool synchronize;
    uint32_t finishedBytes;
    int64_t expectedFrom;  // pattern position of the copied data, -1: nothing
  };
  const Case cases[] = {{true, 4096, 50000}, {false, 4096, 0}, {true, 0, -1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "synchronize " << k.synchronize << " finished " << k.finishedBytes);
    TMMConnector c;
    RecordingSink sink;
    c.SetOutput(&sink);
    ManualNoSync(c);
    c.SetSynchronize(k.synchronize);
    RecordingDisplay level(200);
    level.keepData = true;
    c.SetLevel(0, &level);
    const WAVEFORMATEX f = Stereo16();
    StartDirect(c, f);

    Buffer finished(4096), next(4096);
    finished.Write(Pattern(), k.finishedBytes, 0);
    next.Write(Pattern(), 4096, 50000);
    finished.hdr()->NextBuffer = next.hdr();
    const std::vector<char> before(finished.wh()->lpData, finished.wh()->lpData + 4096);
    c.BufferReady(finished.wh());
    c.Trigger();

    ASSERT_EQ(sink.headers.size(), 1u);
    EXPECT_EQ(sink.headers[0], finished.wh());
    EXPECT_EQ(sink.headers[0]->dwBytesRecorded, k.finishedBytes);
    EXPECT_EQ(std::vector<char>(finished.wh()->lpData, finished.wh()->lpData + 4096), before);
    if (k.expectedFrom < 0) {
      EXPECT_EQ(level.pieces, 0);
    } else {
      ASSERT_EQ(level.pieces, 1);
      for (int i = 0; i < 200; ++i) ASSERT_EQ(level.Data()[i], PatternByte(k.expectedFrom + i)) << i;
    }
  }
}

// Something pulling through the connector gets its input's data, and the
// displays get a copy of it.
TEST_F(Connector, PulledBuffersAreCopiedToo) {
  TMMConnector c;
  PatternSource src;
  c.SetInput(&src);
  ManualNoSync(c);
  RecordingDisplay level(200);
  level.keepData = true;
  c.SetLevel(0, &level);
  const WAVEFORMATEX f = Stereo16();
  src.SetWaveFormat(&f);
  c.SetBufferSize(4096);
  c.ChainOpen();
  c.ChainStart();
  cp::ProcessMessages();
  Buffer h(4096);
  bool more = false;
  c.BufferLoad(h.wh(), more);
  EXPECT_TRUE(more);
  EXPECT_EQ(h.wh()->dwBytesRecorded, 4096u);
  c.Trigger();
  ASSERT_EQ(level.pieces, 1);
  EXPECT_EQ(level.Data()[199], PatternByte(199));
}

TEST_F(Connector, NoDisplayStillCopiesAndTriggers) {
  TMMConnector c;
  ManualNoSync(c);
  int triggers = 0;
  c.OnTrigger = [&](TMMConnector*) { ++triggers; };
  const WAVEFORMATEX f = Stereo16();
  StartDirect(c, f);
  Buffer h(4096);
  h.Write(Pattern(), 4096, 7);
  c.BufferReady(h.wh());
  c.Trigger();
  c.Trigger();
  EXPECT_EQ(triggers, 2);
  EXPECT_EQ(c.DisplayLength(), 4096);
  EXPECT_EQ(c.DisplayData()[0], PatternByte(7));
  for (int g = 0; g < kDisplayGroupCount; ++g) EXPECT_FALSE(c.GroupPending(static_cast<TMMDisplayGroup>(g)));
}

// Enabled off: the displays are reset, buffers are ignored and cycles do
// nothing; on again, the next start message brings the cycles back.
TEST_F(Connector, EnabledOffResetsTheDisplaysAndIgnoresBuffers) {
  TMMConnector c;
  ManualNoSync(c);
  RecordingDisplay level(200), light(512);
  c.SetLevel(0, &level);
  c.SetLight(0, &light);
  int triggers = 0;
  c.OnTrigger = [&](TMMConnector*) { ++triggers; };
  const WAVEFORMATEX f = Stereo16();
  StartDirect(c, f);
  Buffer h(4096);
  h.Write(Pattern(), 4096, 0);
  c.BufferReady(h.wh());
  c.Trigger();
  ASSERT_EQ(level.pieces, 1);
  ASSERT_EQ(light.pieces, 1);

  c.SetEnabled(false);
  EXPECT_EQ(level.resets, 1);
  EXPECT_EQ(light.resets, 1);
  EXPECT_FALSE(c.Triggering());
  h.Write(Pattern(), 4096, 90000);
  c.BufferReady(h.wh());
  c.Trigger();
  EXPECT_EQ(level.pieces, 1);
  EXPECT_EQ(triggers, 1);

  c.SetEnabled(true);
  cp::ProcessMessages();
  EXPECT_TRUE(c.Triggering());
  c.Trigger();
  EXPECT_EQ(level.pieces, 2) << "the rest of the buffer before Enabled went off";
  c.BufferReady(h.wh());
  c.Trigger();
  EXPECT_EQ(level.pieces, 3);
  EXPECT_EQ(c.DisplayData()[0], PatternByte(90000));
}

TEST_F(Connector, StopResetsTheDisplaysWhenAsked) {
  for (bool refresh : {true, false}) {
    TMMConnector c;
    ManualNoSync(c);
    c.SetRefreshOnStop(refresh);
    RecordingDisplay level(200);
    c.SetLevel(0, &level);
    const WAVEFORMATEX f = Stereo16();
    StartDirect(c, f);
    c.ChainStop();
    EXPECT_FALSE(c.Running());
    EXPECT_EQ(level.resets, refresh ? 1 : 0);
    EXPECT_EQ(c.DisplayData(), nullptr);
  }
}

// The slot rules: the same display is not taken into both slots of a group;
// the spectrum group checks only the slot itself; an assignment prepares the
// display with the known format; a display that goes away leaves its slots,
// whether or not it shares the connector's owner.
TEST_F(Connector, SlotRules) {
  TMMComponent owner;
  auto* c = new TMMConnector(&owner);
  auto* shared = new RecordingDisplay(200, &owner);
  const WAVEFORMATEX f = Stereo16(22050);
  c->SetWaveFormat(&f);
  c->SetLevel(0, shared);
  c->SetLevel(1, shared);
  EXPECT_EQ(c->Level(0), shared);
  EXPECT_EQ(c->Level(1), nullptr);
  ASSERT_EQ(shared->formats.size(), 1u);
  const uint32_t rate = shared->formats[0].nSamplesPerSec;
  EXPECT_EQ(rate, 22050u);

  c->SetSpectrum(0, shared);
  c->SetSpectrum(3, shared);
  EXPECT_EQ(c->Spectrum(0), shared);
  EXPECT_EQ(c->Spectrum(3), shared);
  c->SetMeter(2, shared);  // no third meter slot
  EXPECT_EQ(c->Meter(0), nullptr);

  RecordingDisplay unowned(512);
  auto* other = new RecordingDisplay(512);
  c->SetLight(0, other);
  c->SetLight(1, &unowned);
  delete shared;  // the owner's removal notice
  EXPECT_EQ(c->Level(0), nullptr);
  EXPECT_EQ(c->Spectrum(0), nullptr);
  EXPECT_EQ(c->Spectrum(3), nullptr);
  delete other;  // not of the owner: the display's own farewell
  EXPECT_EQ(c->Light(0), nullptr);
  EXPECT_EQ(c->Light(1), &unowned);
  c->SetLight(1, nullptr);
  EXPECT_EQ(c->Light(1), nullptr);
}

// A display that rejects the format makes the preparing operation fail.
TEST_F(Connector, RejectedFormatReachesTheCaller) {
  TMMConnector c;
  RecordingDisplay picky(200);
  picky.rejectFormats = true;
  const WAVEFORMATEX f = Stereo16();
  c.SetWaveFormat(&f);
  EXPECT_THROW(c.SetLevel(0, &picky), EMMError);
}

TEST_F(Connector, RealTimeCannotChangeWhileOpen) {
  TMMConnector c;
  const WAVEFORMATEX f = Stereo16();
  c.SetWaveFormat(&f);
  c.ChainOpen();
  try {
    c.SetRealTime(false);
    FAIL() << "no error";
  } catch (const EMMConnectorError& e) {
    EXPECT_STREQ(e.what(), "Change to property while device was open");
  }
  EXPECT_TRUE(c.RealTime());
  c.ChainClose();
  c.SetRealTime(false);
  EXPECT_FALSE(c.RealTime());
}

// RealTime off: no pump, no start message; exactly one cycle per received
// buffer, which hands out the first piece of each group only. A buffer from
// another thread gets its cycle on the main thread.
TEST_F(Connector, WithoutRealTimeOneCyclePerBuffer) {
  TMMConnector c;
  c.SetRealTime(false);
  RecordingDisplay level(200);
  level.source = &c;
  c.SetLevel(0, &level);
  std::vector<bool> onMain;
  c.OnTrigger = [&](TMMConnector*) { onMain.push_back(cp::IsMainThread()); };
  const WAVEFORMATEX f = Stereo16();
  StartDirect(c, f);
  EXPECT_FALSE(c.Triggering());
  EXPECT_EQ(TMMConnector::MessageDrivenCount(), 0);

  Buffer h(4096);
  h.Write(Pattern(), 4096, 0);
  c.BufferReady(h.wh());
  c.BufferReady(h.wh());
  EXPECT_EQ(onMain.size(), 2u);
  EXPECT_EQ(level.pieces, 2);
  EXPECT_EQ(level.offsets, (std::vector<int32_t>{0, 0}));

  std::thread([&] { c.BufferReady(h.wh()); }).join();
  ASSERT_TRUE(Pump([&] { return onMain.size() == 3; }));
  EXPECT_TRUE(onMain[2]);
  EXPECT_EQ(level.pieces, 3);
}

// Trigger from a worker thread posts one request, however often it is called
// before the request is handled; the cycle runs on the main thread.
TEST_F(Connector, TriggerFromAnotherThreadPostsOneRequest) {
  TMMConnector c;
  ManualNoSync(c);
  int triggers = 0;
  bool allOnMain = true;
  c.OnTrigger = [&](TMMConnector*) {
    ++triggers;
    allOnMain = allOnMain && cp::IsMainThread();
  };
  const WAVEFORMATEX f = Stereo16();
  StartDirect(c, f);
  std::thread([&] {
    c.Trigger();
    c.Trigger();
  }).join();
  cp::ProcessMessages();
  EXPECT_EQ(triggers, 1);
  EXPECT_TRUE(allOnMain);
  std::thread([&] { c.Trigger(); }).join();
  cp::ProcessMessages();
  EXPECT_EQ(triggers, 2) << "a new request once the last one was handled";
}

// Non-PCM input without AutoConvert: the connector never starts, buffers only
// pass on, OnTrigger is never called.
TEST_F(Connector, NonPcmWithoutAutoConvertNeverStarts) {
  TMMConnector c;
  RecordingSink sink;
  c.SetOutput(&sink);
  c.SetAutoConvert(false);
  int triggers = 0;
  c.OnTrigger = [&](TMMConnector*) { ++triggers; };
  WAVEFORMATEX mulaw{};
  mulaw.wFormatTag = 7;  // µ-law
  mulaw.nChannels = 1;
  mulaw.nSamplesPerSec = 8000;
  mulaw.nAvgBytesPerSec = 8000;
  mulaw.nBlockAlign = 1;
  mulaw.wBitsPerSample = 8;
  StartDirect(c, mulaw);
  EXPECT_FALSE(c.Running());
  EXPECT_TRUE(c.Started()) << "still passes buffers on";
  Buffer h(4096);
  h.Write(Pattern(), 4096, 0);
  c.BufferReady(h.wh());
  c.Trigger();
  Pump([] { return false; }, 30);
  EXPECT_EQ(triggers, 0);
  EXPECT_EQ(sink.headers.size(), 1u);
}

// A µ-law file made by sox: the displays are given 16-bit PCM, and the pieces
// equal sox's own decode of the same samples.
TEST_F(Connector, NonPcmIsConvertedForTheDisplays) {
  const std::string dir = acmtest::TempDir();
  const std::string ulaw = dir + "/conn-ulaw.wav", ref = dir + "/conn-ulaw.raw";
  ASSERT_TRUE(acmtest::Run("sox -n -r 8000 -c 1 -e u-law -b 8 " + ulaw + " synth 1 sine 440 vol 0.7"));
  ASSERT_TRUE(acmtest::Run("sox " + ulaw + " -t raw -e signed -b 16 -L " + ref));
  acmtest::WaveFile file;
  ASSERT_TRUE(acmtest::ReadWave(ulaw, file));
  const std::vector<uint8_t> expected = acmtest::ReadFile(ref);
  ASSERT_GE(file.data.size(), 4096u);
  ASSERT_GE(expected.size(), 8192u);

  TMMConnector c;
  ManualNoSync(c);
  RecordingDisplay level(100);  // 50 frames of 16-bit mono
  level.keepData = true;
  c.SetLevel(0, &level);
  StartDirect(c, *file.Format());
  ASSERT_TRUE(c.Converting());
  ASSERT_FALSE(level.formats.empty());
  for (const WAVEFORMATEX& given : level.formats) {  // at the format change and at the start
    // Packed fields: read by value.
    const uint32_t tag = given.wFormatTag, bits = given.wBitsPerSample, channels = given.nChannels,
                   rate = given.nSamplesPerSec;
    EXPECT_EQ(tag, WAVE_FORMAT_PCM);
    EXPECT_EQ(bits, 16u);
    EXPECT_EQ(channels, 1u);
    EXPECT_EQ(rate, 8000u);
  }

  Buffer h(4096);
  std::memcpy(h.wh()->lpData, file.data.data(), 4096);
  h.wh()->dwBytesRecorded = 4096;
  c.BufferReady(h.wh());
  for (int i = 0; i < 90; ++i) c.Trigger();
  EXPECT_EQ(c.DisplayLength(), 8192);
  ASSERT_EQ(level.pieces, 81);
  ASSERT_EQ(level.Data().size(), 8100u);
  int worst = 0;
  for (size_t i = 0; i < 8100; i += 2) {
    const int16_t got = static_cast<int16_t>(level.Data()[i] | (level.Data()[i + 1] << 8));
    const int16_t want = static_cast<int16_t>(expected[i] | (expected[i + 1] << 8));
    worst = std::max(worst, std::abs(got - want));
  }
  EXPECT_LE(worst, 1) << "µ-law decodes exactly (allowing one step of rounding)";

  c.ChainStop();
  EXPECT_FALSE(c.Converting());
  EXPECT_EQ(level.resets, 1);
}

// While paused the displays keep receiving the silenced buffer at every pause
// tick, so they fall back; resuming clears every pending group until the next
// buffer comes.
TEST_F(Connector, PauseHandsOutSilenceUntilRestart) {
  TMMConnector c;
  c.SetAutoTrigger(false);
  RecordingDisplay level(200);
  level.keepData = true;
  c.SetLevel(0, &level);
  const WAVEFORMATEX f = Stereo16();
  StartDirect(c, f);
  Buffer h(4096);
  h.Write(Pattern(), 4096, 3);
  c.BufferReady(h.wh());
  c.Trigger();
  ASSERT_EQ(level.pieces, 1);
  ASSERT_NE(level.Data()[1], 0);

  c.ChainPause();
  EXPECT_TRUE(c.Paused());
  h.Write(Pattern(), 4096, 77777);
  c.BufferReady(h.wh());  // ignored while paused
  // Trigger by hand until two pause ticks have re-armed the silent buffer.
  const int before = level.pieces;
  ASSERT_TRUE(Pump(
      [&] {
        c.Trigger();
        return level.pieces >= before + 25;
      },
      3000));
  const auto& d = level.Data();
  EXPECT_TRUE(std::all_of(d.begin() + 200 * before, d.end(), [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(c.DisplayData()[0], 0);

  c.ChainRestart();
  EXPECT_FALSE(c.GroupPending(dgLevel));
  const int paused = level.pieces;
  c.Trigger();
  EXPECT_EQ(level.pieces, paused);
  h.Write(Pattern(), 4096, 5);
  c.BufferReady(h.wh());
  c.Trigger();
  EXPECT_EQ(level.pieces, paused + 1);
  EXPECT_EQ(level.Data()[200 * paused + 1], PatternByte(6));
}

// Two message-driven connectors: the count is 2 and cycles come from the
// pump; stopping one leaves the pump running for the other; stopping both
// ends it.
TEST_F(Connector, TwoMessageDrivenConnectorsShareThePump) {
  TMMConnector a, b;
  int cyclesA = 0, cyclesB = 0;
  a.OnTrigger = [&](TMMConnector*) { ++cyclesA; };
  b.OnTrigger = [&](TMMConnector*) { ++cyclesB; };
  const WAVEFORMATEX f = Stereo16();
  StartDirect(a, f);
  StartDirect(b, f);
  EXPECT_EQ(TMMConnector::MessageDrivenCount(), 2);
  ASSERT_TRUE(Pump([&] { return cyclesA > 20 && cyclesB > 20; }));

  a.ChainStop();
  EXPECT_EQ(TMMConnector::MessageDrivenCount(), 1);
  const int stoppedAt = cyclesA, bAt = cyclesB;
  ASSERT_TRUE(Pump([&] { return cyclesB > bAt + 20; }));
  EXPECT_EQ(cyclesA, stoppedAt);

  b.ChainStop();
  EXPECT_EQ(TMMConnector::MessageDrivenCount(), 0);
  const int endA = cyclesA, endB = cyclesB;
  Pump([] { return false; }, 50);
  EXPECT_EQ(cyclesA, endA);
  EXPECT_EQ(cyclesB, endB);
}

// A pump cycle that comes late hands out every piece due by then, each only
// once its play time has come; a cycle asked for by Trigger hands out one.
TEST_F(Connector, LatePumpCycleCatchesUpWithTheDuePieces) {
  for (const bool pumped : {true, false}) {
    SCOPED_TRACE(pumped ? "pump" : "Trigger");
    cp::ManualClock clock;
    TMMConnector c;
    c.SetClock(&clock);
    if (!pumped) c.SetAutoTrigger(false);
    RecordingDisplay level(200);
    level.source = &c;
    // The first piece holds the main thread for 10 ms, and every cycle takes
    // 2 ms: the next cycle comes 12 ms into the buffer, when pieces 1 to 10
    // (one every 1.134 ms) are due.
    level.onPiece = [&] {
      if (level.pieces == 1) clock.Advance(std::chrono::milliseconds(10));
    };
    c.SetLevel(0, &level);
    std::vector<int> perCycle;
    int before = 0;
    c.OnTrigger = [&](TMMConnector*) {
      perCycle.push_back(level.pieces - before);
      before = level.pieces;
      clock.Advance(std::chrono::milliseconds(2));
    };
    const WAVEFORMATEX f = Stereo16();
    StartDirect(c, f);
    Buffer h(4096);
    h.Write(Pattern(), 4096, 0);
    c.BufferReady(h.wh());
    if (pumped) {
      ASSERT_TRUE(Pump([&] { return level.pieces > 0 && !c.GroupPending(dgLevel); }));  // armed, then run out
      EXPECT_EQ(level.pieces, 20);
      // Then two pieces per 2 ms, or one where the next is due just after.
      const std::vector<int> expected{1, 10, 2, 2, 1, 2, 2};
      ASSERT_GE(perCycle.size(), expected.size());
      EXPECT_EQ(std::vector<int>(perCycle.begin(), perCycle.begin() + 7), expected) << "the late cycle catches up";
    } else {
      c.Trigger();
      c.Trigger();
      EXPECT_EQ(perCycle, (std::vector<int>{1, 1}));
    }
    EXPECT_GE(*std::min_element(level.lateness.begin(), level.lateness.end()), 0) << "never before its play time";
    c.ChainStop();
  }
}

// Stopping and starting again before the start message was handled counts
// the connector once; the pump ends when it stops.
TEST_F(Connector, RepeatedStartMessageCountsOnce) {
  TMMConnector c;
  const WAVEFORMATEX f = Stereo16();
  c.SetWaveFormat(&f);
  c.ChainOpen();
  c.ChainStart();
  c.ChainStop();
  c.ChainStart();
  cp::ProcessMessages();
  EXPECT_EQ(TMMConnector::MessageDrivenCount(), 1);
  c.ChainStop();
  EXPECT_EQ(TMMConnector::MessageDrivenCount(), 0);
}

// The idle handler is installed with EnterIdle for message triggering, only
// when no idle hook exists, and removed when the last message-driven
// connector stops.
TEST_F(Connector, IdleHandlerFollowsTheMessageDrivenConnectors) {
  TMMConnector c;
  c.SetEnterIdle(true);
  int cycles = 0;
  c.OnTrigger = [&](TMMConnector*) { ++cycles; };
  const WAVEFORMATEX f = Stereo16();
  StartDirect(c, f);
  EXPECT_TRUE(TMMConnector::IdleHandlerInstalled());
  EXPECT_TRUE(cp::HasIdleHook());
  ASSERT_TRUE(Pump([&] { return cycles > 10; }));
  c.ChainStop();
  EXPECT_FALSE(TMMConnector::IdleHandlerInstalled());
  EXPECT_FALSE(cp::HasIdleHook());
  c.SetEnterIdle(false);

  cp::SetIdleHook([] {});
  TMMConnector d;
  d.SetEnterIdle(true);
  StartDirect(d, f);
  EXPECT_FALSE(TMMConnector::IdleHandlerInstalled()) << "the application's own idle hook stays";
  d.ChainStop();
  EXPECT_TRUE(cp::HasIdleHook());
  cp::SetIdleHook(nullptr);
  d.SetEnterIdle(false);
}

// Timer triggering: the owned 20 ms timer runs the cycles on the main thread,
// and runs only while the connector plays.
TEST_F(Connector, TimerTriggerRunsCycles) {
  const int timers = cuewell::platform::ActiveTimerCount();
  TMMConnector c;
  c.SetTriggerMethod(tmTimer);
  EXPECT_EQ(timers, cuewell::platform::ActiveTimerCount()) << "a timer without a consumer";
  int cycles = 0;
  c.OnTrigger = [&](TMMConnector*) {
    EXPECT_TRUE(cp::IsMainThread());
    ++cycles;
  };
  const WAVEFORMATEX f = Stereo16();
  StartDirect(c, f);
  EXPECT_EQ(TMMConnector::MessageDrivenCount(), 0);
  ASSERT_TRUE(Pump([&] { return cycles >= 3; }));
  EXPECT_EQ(timers + 1, cuewell::platform::ActiveTimerCount());
  c.ChainStop();
  const int at = cycles;
  Pump([] { return false; }, 60);
  EXPECT_EQ(cycles, at);
  EXPECT_EQ(timers, cuewell::platform::ActiveTimerCount());
}

// The groups kept for later display kinds follow their own rules: the
// oscilloscope group starts its piece at the trigger crossing, the
// spectrogram slots advance each by their own piece size.
TEST_F(Connector, OscilloscopeAndSpectrogramGroupRules) {
  TMMConnector c;
  ManualNoSync(c);
  c.SetTriggerMode(tmUpFlank);
  c.SetTriggerLevel(0);
  RecordingDisplay scope(40), small(100), large(300);
  for (RecordingDisplay* d : {&scope, &small, &large}) d->source = &c;
  c.SetOscope(0, &scope);
  c.SetSpectrogram(0, &small);
  c.SetSpectrogram(1, &large);
  WAVEFORMATEX mono{};
  MakePCMFormat(mono, 16, 1, 44100);
  StartDirect(c, mono, 2000);
  Buffer h(2000);
  auto* s = reinterpret_cast<int16_t*>(h.wh()->lpData);
  for (int i = 0; i < 1000; ++i) s[i] = (i / 100) % 2 ? 1000 : -1000;  // rises at samples 100, 300, ...
  h.wh()->dwBytesRecorded = 2000;
  c.BufferReady(h.wh());
  for (int i = 0; i < 3; ++i) c.Trigger();
  ASSERT_EQ(scope.pieces, 3);
  EXPECT_EQ(scope.offsets, (std::vector<int32_t>{200, 600, 1000})) << "each piece starts at the next rise";
  EXPECT_EQ(small.offsets, (std::vector<int32_t>{0, 100, 200}));
  EXPECT_EQ(large.offsets, (std::vector<int32_t>{0, 300, 600}));
  for (int i = 0; i < 30; ++i) c.Trigger();
  EXPECT_EQ(large.pieces, 6);
  EXPECT_EQ(small.pieces, 20);
  EXPECT_FALSE(c.GroupPending(dgSpectrogram)) << "ends when neither slot fits";
}

TEST_F(Connector, SpeedIsClampedAndTheLargestIsShared) {
  TMMConnector a;
  a.SetSpeed(0);
  EXPECT_EQ(a.Speed(), 1);
  a.SetSpeed(9000);
  EXPECT_EQ(a.Speed(), 5000);
  a.SetSpeed(10);
  EXPECT_EQ(TMMConnector::LargestSpeed(), 10);
  {
    TMMConnector b;
    EXPECT_EQ(TMMConnector::LargestSpeed(), 5000);
  }
  EXPECT_EQ(TMMConnector::ConnectorCount(), 1);
}

// The connector's, meters' and lights' main-thread operations report a call
// from another thread (debug and sanitizer builds).
TEST(DisplayThreads, MainThreadOperationsReportACallFromAnotherThread) {
#ifndef CUEWELL_THREAD_CHECKS
  GTEST_SKIP() << "thread-role checks are compiled into debug and sanitizer builds";
#else
  TMMConnector c;
  TMMLevel level;
  TMMLight light;
  const std::vector<std::string> violations = testsupport::ViolationsOffTheMainThread({
      [&] { c.SetSpeed(100); },
      [&] { c.SetDisplay(dgLevel, 0, nullptr); },
      [&] { c.ChainStop(); },
      [&] { level.SetGain(4); },
      [&] { level.SetSamples(10); },
      [&] { light.SetDecay(3); },
  });
  const std::vector<std::string> expected = {
      "TMMConnector::SetSpeed called off the main thread",     "TMMConnector::SetDisplay called off the main thread",
      "TMMConnector::ChainStop called off the main thread",    "TMMCustomLevel::SetGain called off the main thread",
      "TMMCustomLevel::SetSamples called off the main thread", "TMMLight::SetDecay called off the main thread",
  };
  EXPECT_EQ(expected, violations);
#endif
}

}  // namespace

// TMMConnector playing: pieces reach their displays at their play time (on
// the test's clock, then behind a real output device on the null backend,
// which plays in real time), OnTrigger follows every cycle, buffers reach
// the output unchanged, and displays or the device may go away while pieces
// are being handed out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "display/ConnectorDoubles.h"
#include "engine/output/MMWavOut.h"

using namespace conntest;

namespace {

class ConnectorPlay : public ConnectorFixture {
 protected:
  void SetUp() override {
    ConnectorFixture::SetUp();
    cp::SetWaveOutBackend("null");
  }
  // source -> wo -> c, 16-bit stereo 44.1 kHz in buffers of 4096 bytes, as
  // the player sets its output device.
  void Wire(TMMWaveOut& wo, PatternSource& src, TMMConnector& c) {
    wo.SetCallBackMode(cmThread);
    wo.SetPriority(tpHighest);
    wo.SetBufferSize(4096);
    wo.SetNumBuffers(10);
    wo.SetInput(&src);
    wo.SetOutput(&c);
    const WAVEFORMATEX f = Stereo16();
    src.SetWaveFormat(&f);
  }
};

int64_t Percentile(std::vector<int64_t> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Each piece reaches its display at the first pump tick at or after its play
// time (its buffer's start stamp plus its offset), so at most one pump period
// (2 ms) late and never early; every buffer is handed out whole, and
// OnTrigger follows every cycle. The connector runs on the test's clock: the
// device's part (a buffer of 4096 bytes every 23.22 ms, delivered as it
// starts to play) and the pump's ticks (every 2 ms of it) come at exact
// times, so the figures are the same on a loaded machine as on a quiet one.
TEST_F(ConnectorPlay, PiecesArriveAtTheirPlayTime) {
  using namespace std::chrono;
  cp::ManualClock clock;
  TMMConnector c;
  c.SetClock(&clock);
  RecordingDisplay level(200), light(512);
  level.source = &c;
  light.source = &c;
  c.SetLevel(0, &level);
  c.SetLight(0, &light);
  // 'P' piece of the level meter, 'L' of the light, 'T' the trigger.
  std::string events;
  level.onPiece = [&] { events += 'P'; };
  light.onPiece = [&] { events += 'L'; };
  int cycles = 0;
  c.OnTrigger = [&](TMMConnector*) {
    events += 'T';
    ++cycles;
  };
  const WAVEFORMATEX f = Stereo16();
  StartDirect(c, f);
  std::vector<char> buffer(4096);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>(PatternByte(static_cast<int64_t>(i)));

  constexpr int kBuffers = 13;
  const nanoseconds bufferPeriod(int64_t{4096} * 1000000000 / 176400);
  const nanoseconds tick = kConnectorPumpPeriod;
  nanoseconds now{0}, nextTick = tick;
  int delivered = 0, ticks = 0;
  std::vector<int64_t> deliveredAt;
  // Until the last buffer's last piece is due, and one tick more.
  while (now < bufferPeriod * kBuffers + tick) {
    const nanoseconds nextBuffer = bufferPeriod * delivered;
    if (delivered < kBuffers && nextBuffer <= nextTick) {
      clock.Advance(nextBuffer - now);
      now = nextBuffer;
      c.ReceiveBuffer(buffer.data(), static_cast<int32_t>(buffer.size()));
      deliveredAt.push_back(clock.NowMicroseconds());
      ++delivered;
    } else {
      clock.Advance(nextTick - now);
      now = nextTick;
      nextTick += tick;
      const int at = cycles;
      ASSERT_TRUE(Pump([&] { return cycles > at; })) << "tick " << ticks;
      ++ticks;
    }
  }
  c.ChainStop();

  EXPECT_EQ(cycles, ticks) << "one cycle per tick";
  EXPECT_EQ(events.back(), 'T');
  ASSERT_EQ(level.pieces, 20 * kBuffers);
  ASSERT_EQ(light.pieces, 8 * kBuffers);
  // Every buffer whole, under its own start stamp.
  std::vector<int64_t> levelStamps, lightStamps;
  for (int b = 0; b < kBuffers; ++b) {
    levelStamps.insert(levelStamps.end(), 20, deliveredAt[static_cast<size_t>(b)]);
    lightStamps.insert(lightStamps.end(), 8, deliveredAt[static_cast<size_t>(b)]);
  }
  EXPECT_EQ(level.stamps, levelStamps);
  EXPECT_EQ(light.stamps, lightStamps);
  for (const auto* late : {&level.lateness, &light.lateness}) {
    EXPECT_GE(Percentile(*late, 0.0), 0) << "never before its play time";
    EXPECT_LE(Percentile(*late, 1.0), duration_cast<microseconds>(tick).count()) << "at the first tick after it";
  }
}

// The same on the null device in real time, whatever the machine's load:
// never a piece before its play time, and OnTrigger after every cycle. (How
// late pieces come in real time is measured by the connector benchmark.)
TEST_F(ConnectorPlay, PiecesFollowTheDevice) {
  PatternSource src;  // outlives a close that meets the callback thread inside a pull
  TMMWaveOut wo;
  TMMConnector c;
  Wire(wo, src, c);
  RecordingDisplay level(200), light(512);
  level.source = &c;
  light.source = &c;
  c.SetLevel(0, &level);
  c.SetLight(0, &light);
  std::string events;
  events.reserve(1 << 16);
  level.onPiece = [&] { events += 'P'; };
  light.onPiece = [&] { events += 'L'; };
  c.OnTrigger = [&](TMMConnector*) { events += 'T'; };

  wo.Start();
  ASSERT_TRUE(Pump([&] { return level.pieces >= 400; }, 15000)) << level.pieces;  // about half a second
  wo.Close();
  ASSERT_TRUE(Pump([&] { return !c.Running(); }));  // a close during a buffer's hand-over ends with it
  EXPECT_EQ(events.back(), 'T');
  EXPECT_GE(Percentile(level.lateness, 0.0), 0) << "never before its play time";
  EXPECT_GE(Percentile(light.lateness, 0.0), 0) << "never before its play time";
}

// The player's wiring: the finished buffers reach the second connector and
// the end of the chain unchanged, in play order, while a meter fed by both
// connectors gets every piece twice.
TEST_F(ConnectorPlay, BuffersPassUnchangedThroughTwoConnectors) {
  PatternSource src;  // outlives a close that meets the callback thread inside a pull
  TMMWaveOut wo;
  TMMConnector c1, c2;
  RecordingSink sink;
  Wire(wo, src, c1);
  c1.SetOutput(&c2);
  c2.SetOutput(&sink);
  RecordingDisplay master(200), slot(200);
  c1.SetLevel(0, &master);
  c1.SetLevel(1, &slot);
  c2.SetLevel(0, &master);
  wo.Start();
  ASSERT_TRUE(Pump([&] {
    std::lock_guard<std::mutex> guard(sink.mutex);
    return sink.data.size() >= 12 && slot.pieces >= 100;
  }));
  wo.Close();
  std::lock_guard<std::mutex> guard(sink.mutex);
  int64_t pos = 0;
  for (const auto& d : sink.data) {
    ASSERT_EQ(d.size(), 4096u);
    for (size_t i = 0; i < d.size(); ++i) ASSERT_EQ(static_cast<uint8_t>(d[i]), PatternByte(pos + int64_t(i))) << pos;
    pos += 4096;
  }
  EXPECT_GT(master.pieces, slot.pieces);
  EXPECT_EQ(TMMConnector::MessageDrivenCount(), 0);
}

// Displays destroyed while the connector feeds them: from the main loop,
// from inside another display's piece and from inside OnTrigger. The
// connector carries on with the others.
TEST_F(ConnectorPlay, DisplaysMayGoAwayWhileFed) {
  TMMComponent owner;
  PatternSource src;  // outlives a close that meets the callback thread inside a pull
  TMMWaveOut wo;
  auto* c = new TMMConnector(&owner);
  Wire(wo, src, *c);
  auto* first = new RecordingDisplay(200, &owner);
  auto* second = new RecordingDisplay(200);  // of no owner
  auto* light1 = new RecordingDisplay(512, &owner);
  auto* light2 = new RecordingDisplay(512);
  RecordingDisplay survivor(256);
  c->SetLevel(0, first);
  c->SetLevel(1, second);
  c->SetLight(0, light1);
  c->SetLight(1, light2);
  c->SetSpectrum(2, &survivor);
  // The light in slot 1 ends the one in slot 2 during the same hand-out.
  light1->onPiece = [&] {
    if (light1->pieces == 30 && light2) {
      delete light2;
      light2 = nullptr;
    }
  };
  int triggers = 0;
  c->OnTrigger = [&](TMMConnector*) {
    ++triggers;
    if (second && second->pieces >= 60) {
      delete second;
      second = nullptr;
    }
  };
  wo.Start();
  ASSERT_TRUE(Pump([&] { return first->pieces >= 20; }));
  delete first;  // from the main loop, between cycles
  ASSERT_TRUE(Pump([&] { return !second && !light2 && survivor.pieces >= 150; }));
  EXPECT_EQ(c->Level(0), nullptr);
  EXPECT_EQ(c->Level(1), nullptr);
  EXPECT_EQ(c->Light(1), nullptr);
  EXPECT_EQ(c->Light(0), light1);
  delete light1;
  const int at = survivor.pieces;
  ASSERT_TRUE(Pump([&] { return survivor.pieces >= at + 40; }));
  wo.Close();
  EXPECT_GT(triggers, 0);
}

// The device closes while a piece is pending: from the main loop, from
// inside OnTrigger and from inside a display's piece. The connector stops at
// once, resets its displays and hands out nothing more.
TEST_F(ConnectorPlay, ClosingTheDeviceWhilePiecesArePending) {
  enum Where { kLoop, kTrigger, kPiece };
  for (Where where : {kLoop, kTrigger, kPiece}) {
    SCOPED_TRACE(static_cast<int>(where));
    PatternSource src;  // outlives a close that meets the callback thread inside a pull
    TMMWaveOut wo;
    TMMConnector c;
    Wire(wo, src, c);
    RecordingDisplay level(200), light(512);
    c.SetLevel(0, &level);
    c.SetLight(0, &light);
    bool closed = false;
    auto closeNow = [&] {
      if (!closed && level.pieces >= 50 && c.GroupPending(dgLevel)) {
        closed = true;
        wo.Close();
      }
    };
    if (where == kTrigger) c.OnTrigger = [&](TMMConnector*) { closeNow(); };
    if (where == kPiece) level.onPiece = closeNow;
    wo.Start();
    ASSERT_TRUE(Pump([&] {
      if (where == kLoop) closeNow();
      return closed;
    }));
    ASSERT_TRUE(Pump([&] { return !c.Running(); }));
    EXPECT_FALSE(c.GroupPending(dgLevel));
    EXPECT_EQ(level.resets, 1);
    const int pieces = level.pieces + light.pieces;
    Pump([] { return false; }, 40);
    EXPECT_EQ(level.pieces + light.pieces, pieces);
    EXPECT_EQ(TMMConnector::MessageDrivenCount(), 0);
  }
}

// Pausing the device: the displays fall back on silence at the pause ticks;
// after the restart the sound comes back.
TEST_F(ConnectorPlay, PauseAndRestart) {
  PatternSource src;  // outlives a close that meets the callback thread inside a pull
  TMMWaveOut wo;
  TMMConnector c;
  Wire(wo, src, c);
  RecordingDisplay level(200);
  level.keepData = true;
  c.SetLevel(0, &level);
  wo.Start();
  ASSERT_TRUE(Pump([&] { return level.pieces >= 40; }));
  wo.Pause();
  const int at = level.pieces;
  ASSERT_TRUE(Pump([&] { return level.pieces >= at + 60; }));  // more than one buffer: the ticks re-arm
  const auto& d = level.Data();
  // Some pieces of the playing buffer may come before the silence; the last
  // ones are silent.
  EXPECT_TRUE(std::all_of(d.end() - 200 * 20, d.end(), [](uint8_t b) { return b == 0; }));
  wo.Restart();
  const int resumed = level.pieces;
  ASSERT_TRUE(Pump([&] { return level.pieces >= resumed + 40; }));
  EXPECT_FALSE(std::all_of(level.Data().end() - 200, level.Data().end(), [](uint8_t b) { return b == 0; }));
  wo.Close();
}

}  // namespace

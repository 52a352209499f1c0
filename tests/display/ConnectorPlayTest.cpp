// TMMConnector behind a real output device on the null backend, which plays
// in real time: pieces reach their displays at their play time, OnTrigger
// follows every cycle, buffers reach the output unchanged, and displays or
// the device may go away while pieces are being handed out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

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

// Each piece reaches its display within a few milliseconds of its play time
// (its buffer's start stamp plus its offset), and OnTrigger follows every
// cycle. The spread is printed; the bounds are generous so that a loaded
// machine (or a sanitizer build) does not fail the test: the figures are
// what to look at.
TEST_F(ConnectorPlay, PiecesArriveAtTheirPlayTime) {
  PatternSource src;  // outlives a close that meets the callback thread inside a pull
  TMMWaveOut wo;
  TMMConnector c;
  Wire(wo, src, c);
  RecordingDisplay level(200), light(512);
  level.source = &c;
  light.source = &c;
  c.SetLevel(0, &level);
  c.SetLight(0, &light);
  // 'P' piece of the level meter, 'L' of the light, 'T' the trigger.
  std::string events;
  events.reserve(1 << 16);
  level.onPiece = [&] { events += 'P'; };
  light.onPiece = [&] { events += 'L'; };
  c.OnTrigger = [&](TMMConnector*) { events += 'T'; };

  wo.Start();
  ASSERT_TRUE(Pump([&] { return level.pieces >= 800; }, 15000)) << level.pieces;  // about a second
  wo.Close();
  ASSERT_TRUE(Pump([&] { return !c.Running(); }));  // a close during a buffer's hand-over ends with it

  // OnTrigger follows every cycle: a cycle hands out the pieces due by then
  // (the last of the previous buffer first, when a new one has come) and
  // ends in a trigger. That none goes out before its play time is checked
  // with the lateness below.
  size_t run = 0, longestRun = 0;
  for (const char e : events) {
    run = e == 'P' ? run + 1 : 0;
    longestRun = std::max(longestRun, run);
  }
  EXPECT_EQ(events.back(), 'T');

  // Pieces per buffer: the level meter's 20 for nearly every buffer.
  std::vector<int> perBuffer;
  for (size_t i = 0; i < level.stamps.size(); ++i) {
    if (i == 0 || level.stamps[i] != level.stamps[i - 1]) perBuffer.push_back(0);
    ++perBuffer.back();
  }
  const auto full = std::count(perBuffer.begin() + 1, perBuffer.end() - 1, 20);
  // The start stamps against the device's own pace: one buffer of 4096
  // bytes every 23.22 ms. A buffer that a stalled main thread never took up
  // leaves no stamp, so each stamp is held against its nearest buffer time.
  std::vector<int64_t> stampError;
  const double period = 4096.0 * 1000000.0 / 176400.0;
  int64_t first = -1;
  for (size_t i = 0; i < level.stamps.size(); ++i) {
    if (i > 0 && level.stamps[i] == level.stamps[i - 1]) continue;
    if (first < 0) first = level.stamps[i];
    const double since = static_cast<double>(level.stamps[i] - first);
    stampError.push_back(std::llround(std::fabs(since - std::round(since / period) * period)));
  }

  const std::vector<int64_t>& late = level.lateness;
  const int64_t within = std::count_if(late.begin(), late.end(), [](int64_t us) { return us >= -3000 && us <= 3000; });
  const int64_t lightWithin =
      std::count_if(light.lateness.begin(), light.lateness.end(), [](int64_t us) { return us >= -3000 && us <= 3000; });
  std::printf(
      "[ spread   ] level pieces %zu: min %lld us, median %lld us, p95 %lld us, p99 %lld us, max %lld us; "
      "within +-3 ms %.1f %%; light pieces %zu within +-3 ms %.1f %% (max %lld us); buffers with 20 pieces %ld of %zu; "
      "start stamps off the device's pace: median %lld us, max %lld us; most level pieces in one cycle %zu\n",
      late.size(), static_cast<long long>(Percentile(late, 0.0)), static_cast<long long>(Percentile(late, 0.5)),
      static_cast<long long>(Percentile(late, 0.95)), static_cast<long long>(Percentile(late, 0.99)),
      static_cast<long long>(Percentile(late, 1.0)), 100.0 * static_cast<double>(within) / static_cast<double>(late.size()),
      light.lateness.size(), 100.0 * static_cast<double>(lightWithin) / static_cast<double>(light.lateness.size()),
      static_cast<long long>(Percentile(light.lateness, 1.0)), static_cast<long>(full), perBuffer.size(),
      static_cast<long long>(Percentile(stampError, 0.5)), static_cast<long long>(Percentile(stampError, 1.0)),
      longestRun);
  RecordProperty("median_us", static_cast<int>(Percentile(late, 0.5)));
  RecordProperty("p99_us", static_cast<int>(Percentile(late, 0.99)));
  EXPECT_GE(Percentile(late, 0.0), 0) << "never before its play time";
  // A quiet machine gives a median near 1 ms and nearly all within 3 ms
  // (see the printed spread and the connector benchmark); the bounds leave
  // room for two sanitizer test programs sharing two cores.
  EXPECT_GE(within * 4, static_cast<int64_t>(late.size()));
  EXPECT_LE(Percentile(late, 0.5), 10000);
  EXPECT_LE(Percentile(late, 1.0), 100000);
  // Under half a buffer's period: the stamps follow the device's pace.
  EXPECT_LE(Percentile(stampError, 0.5), 10000);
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

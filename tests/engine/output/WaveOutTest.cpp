// TMMWaveOut on the null and file devices: properties, the data path in each
// callback mode this platform allows, the end of data, a close that waits for
// the running handler, errors, position, looping, start / close races and the
// threads the control operations belong to.
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/MMMessages.h"
#include "engine/output/MMWavOut.h"
#include "platform/MessageBox.h"
#include "platform/MessageQueue.h"
#include "platform/ThreadRole.h"
#include "platform/WaveOut.h"
#include "support/MainLoop.h"
#include "support/SourceDoubles.h"
#include "support/TempDir.h"

namespace cp = cuewell::platform;

namespace {

// The pattern stream the device's output is checked against; it loops by the
// loop rule and stalls or fails a pull on request.
using testsupport::PatternByte;
using testsupport::PatternSource;

// A device that lies upstream of the one under test; it passes its input on.
class UpstreamDevice : public TMMCustomSoundComponent {
 public:
  void SetNumBuffers(int32_t) override {}
  int32_t NumBuffers() const override { return 2; }
  void SetDeviceID(TMMDeviceId) override {}
  TMMDeviceId DeviceID() const override { return 0; }
  void SetProductName(const std::string&) override {}
  std::string ProductName() const override { return ""; }
  void SetCallBackMode(TMMCBMode) override {}
  TMMCBMode CallBackMode() const override { return cmWindow; }
};

WAVEFORMATEX Stereo16(uint32_t rate) {
  WAVEFORMATEX f{};
  MakePCMFormat(f, 16, 2, rate);
  return f;
}

using testsupport::ReadFile;

// Records the callbacks of one component, in order.
struct Events {
  std::mutex mutex;
  std::vector<std::string> log;
  void Add(const std::string& s) {
    std::lock_guard<std::mutex> guard(mutex);
    log.push_back(s);
  }
  int Count(const std::string& s) {
    std::lock_guard<std::mutex> guard(mutex);
    return static_cast<int>(std::count(log.begin(), log.end(), s));
  }
  std::vector<std::string> Snapshot() {
    std::lock_guard<std::mutex> guard(mutex);
    return log;
  }
};

void Watch(TMMWaveOut& wo, Events& ev) {
  wo.OnOpen = [&](TMMWaveOut*) { ev.Add("open"); };
  wo.OnStart = [&](TMMWaveOut*) { ev.Add("start"); };
  wo.OnStop = [&](TMMWaveOut*) { ev.Add(cp::IsMainThread() ? "stop" : "stop-off-main"); };
  wo.OnClose = [&](TMMWaveOut*) { ev.Add("close"); };
  wo.OnPause = [&](TMMWaveOut*) { ev.Add("pause"); };
  wo.OnRestart = [&](TMMWaveOut*) { ev.Add("restart"); };
  wo.OnError = [&](TMMWaveOut*) { ev.Add("error"); };
}

// One component on a pattern source of `bytes` at CD rate, its events
// recorded. The source comes first, so it outlives a close that met the
// callback thread inside a pull.
struct Rig {
  Rig(TMMCBMode mode, int32_t bufferSize, int64_t bytes) : src(bytes) {
    wo.SetCallBackMode(mode);
    wo.SetBufferSize(bufferSize);
    wo.SetInput(&src);
    src.SetWaveFormat(&format);
    Watch(wo, ev);
  }
  PatternSource src;
  WAVEFORMATEX format = Stereo16(44100);
  Events ev;
  TMMWaveOut wo;
};

class WaveOutComponent : public ::testing::Test {
 protected:
  void SetUp() override {
    cp::SetMainThread();
    cp::SetExceptionHook(testsupport::CollectErrors(hooked, hookMutex));
    // CUEWELL_TEST_WAVEOUT runs these tests on another device (a real one:
    // alsa:NAME); the tests of injected faults keep the null device.
    const char* device = std::getenv("CUEWELL_TEST_WAVEOUT");
    cp::SetWaveOutBackend(device && *device ? device : "null:fast");
    cp::SetWaveOutFailAfter(-1);
  }
  void TearDown() override {
    cp::ProcessMessages();
    cp::SetExceptionHook(nullptr);
    cp::SetWaveOutBackend("");
    cp::SetWaveOutFailAfter(-1);
  }
  // Main thread: handles messages until done() or 5 s passed.
  bool Pump(const std::function<bool()>& done) { return testsupport::PumpUntil(done); }
  std::vector<std::string> Hooked() {
    std::lock_guard<std::mutex> guard(hookMutex);
    return hooked;
  }
  // A fresh folder per test: the file device continues a file it wrote
  // before in this process, so no two tests (or repeats) may share a path.
  std::string TempFile(const std::string& name) { return tempDir.File(name); }
  void Link(TMMWaveOut& wo, PatternSource& src, const WAVEFORMATEX& f) {
    wo.SetInput(&src);
    src.SetWaveFormat(&f);
  }

  std::mutex hookMutex;
  std::vector<std::string> hooked;
  testsupport::TempDir tempDir{"cuewell-wo"};
};

std::string Pre(const char* call, const std::string& text) { return std::string(call) + ":\n\r" + text; }

TEST_F(WaveOutComponent, PropertyRules) {
  cp::SetWaveOutBackend("null:fast");  // names the null device
  TMMWaveOut wo;
  EXPECT_EQ(2048, wo.BufferSize());
  EXPECT_EQ(10, wo.NumBuffers());
  EXPECT_EQ(0, wo.DeviceID());
  EXPECT_EQ(cmWindow, wo.CallBackMode());
  EXPECT_EQ(tfByte, wo.TimeFormat());
  EXPECT_EQ(tpHigher, wo.Priority());
  EXPECT_TRUE(wo.ShowHourGlass());
  EXPECT_EQ(1, wo.NumDevs());
  EXPECT_EQ("Null output (fast)", wo.ProductName());

  wo.SetBufferSize(10);
  EXPECT_EQ(32, wo.BufferSize());
  wo.SetNumBuffers(1);
  EXPECT_EQ(10, wo.NumBuffers());
  wo.SetNumBuffers(1000);
  EXPECT_EQ(500, wo.NumBuffers());
  wo.SetDeviceID(7);
  EXPECT_EQ(InvalidId, wo.DeviceID());
  wo.SetDeviceID(MapperId);
  EXPECT_EQ(MapperId, wo.DeviceID());
  EXPECT_EQ(TMMWaveOut::WaveOutDeviceName(MapperId), wo.ProductName());
  EXPECT_EQ("", TMMWaveOut::WaveOutDeviceName(1));
  EXPECT_EQ("", TMMWaveOut::WaveOutDeviceName(-2));
  EXPECT_EQ(EngineMessage(msgUnknownError), TMMWaveOut::GetErrorText(4711));

  WAVEFORMATEX f = Stereo16(44100);
  EXPECT_TRUE(wo.QueryFormat(0, &f));
  EXPECT_FALSE(wo.QueryFormat(1, &f));
  EXPECT_FALSE(wo.QueryFormat(0, nullptr));

  std::vector<std::string> boxes;
  cp::SetMessageBoxHook([&](const std::string& caption, const std::string& text) { boxes.push_back(caption + "|" + text); });
  wo.SetCallBackMode(cmCallback);
  cp::SetMessageBoxHook(nullptr);
  EXPECT_EQ(cmWindow, wo.CallBackMode());
  ASSERT_EQ(1u, boxes.size());
  EXPECT_EQ("TMMWaveOut|\"CallBacks\" are called at interrupt time !\n\rThis is currently only supported under Windows 95",
            boxes[0]);
  wo.SetCallBackMode(cmThread);
  EXPECT_EQ(cmThread, wo.CallBackMode());

  wo.SetLoopCount(3);
  wo.SetLooping(true);
  EXPECT_TRUE(wo.Looping());
  EXPECT_EQ(3, wo.LoopCount());
}

TEST_F(WaveOutComponent, PropertiesRefuseChangesWhileOpen) {
  TMMWaveOut wo;
  PatternSource src(1 << 20);
  WAVEFORMATEX f = Stereo16(44100);
  Link(wo, src, f);
  wo.Open();
  ASSERT_TRUE(wo.IsOpen());
  const std::string msg = EngineMessage(msgPropertyWhileOpen);
  std::function<void()> setters[] = {
      [&] { wo.SetBufferSize(4096); }, [&] { wo.SetNumBuffers(4); },
      [&] { wo.SetDeviceID(MapperId); }, [&] { wo.SetCallBackMode(cmThread); }};
  for (auto& set : setters) {
    try {
      set();
      ADD_FAILURE() << "no error";
    } catch (const EMMWaveOutError& e) {
      EXPECT_EQ(msg, e.what());
    }
  }
  EXPECT_EQ(10, wo.NumBuffers());
  wo.Close();
  EXPECT_FALSE(wo.IsOpen());
}

TEST_F(WaveOutComponent, OpenErrors) {
  WAVEFORMATEX f = Stereo16(44100);
  {
    // No device at all (a headless machine's ALSA): the count is 0.
    cp::SetWaveOutBackend("no-such-backend");
    TMMWaveOut wo;
    PatternSource src(4096);
    Link(wo, src, f);
    EXPECT_EQ(0, wo.NumDevs());
    EXPECT_EQ(InvalidId, wo.DeviceID());
    EXPECT_EQ(EngineMessage(msgNoWaveOutDevice), wo.ProductName());
    try {
      wo.Start();
      ADD_FAILURE();
    } catch (const EMMWaveOutError& e) {
      EXPECT_STREQ("No wave audio playing device found", e.what());
    }
    EXPECT_FALSE(wo.IsOpen());
  }
  // The default backend on a machine without sound cards behaves the same.
  cp::SetWaveOutBackend("alsa");
  if (cp::waveOutGetNumDevs() == 0) {
    TMMWaveOut wo;
    PatternSource src(4096);
    Link(wo, src, f);
    EXPECT_EQ(0, wo.NumDevs());
    EXPECT_THROW(wo.Start(), EMMWaveOutError);
    EXPECT_FALSE(wo.IsOpen());
  }
  cp::SetWaveOutBackend("null:fast");
  struct Case {
    std::function<void(TMMWaveOut&, PatternSource&)> setup;
    std::string message;
  } cases[] = {
      {[](TMMWaveOut& wo, PatternSource&) { wo.SetDeviceID(7); }, EngineMessage(msgInvalidDeviceID)},
      {[](TMMWaveOut&, PatternSource& src) { src.SetWaveFormat(nullptr); },
       Pre("WaveOutOpen", EngineMessage(msgInvalidWaveFormatLower))},
      {[](TMMWaveOut&, PatternSource& src) {
         WAVEFORMATEX odd = Stereo16(44100);
         MakePCMFormat(odd, 16, 3, 44100);
         src.SetWaveFormat(&odd);
       },
       Pre("WaveOutOpen", EngineMessage(msgCantPlayFormat))},
      {[](TMMWaveOut&, PatternSource& src) { src.total = 0; },
       Pre("WaveOutStart", EngineMessage(msgUnableToStart))},
  };
  for (auto& c : cases) {
    TMMWaveOut wo;
    PatternSource src(4096);
    Link(wo, src, f);
    Events ev;
    Watch(wo, ev);
    c.setup(wo, src);
    try {
      wo.Start();
      ADD_FAILURE() << c.message;
    } catch (const EMMWaveOutError& e) {
      EXPECT_EQ(c.message, e.what());
    }
    EXPECT_FALSE(wo.IsOpen()) << c.message;
    EXPECT_GE(ev.Count("error"), 1) << c.message;
    EXPECT_EQ(0, ev.Count("start"));
  }
}

// The device's file holds exactly the pulled data, in order; the end of data
// pauses the device, Stop runs on the main thread, OnStop comes once, and
// the device stays open until Close.
TEST_F(WaveOutComponent, FileHoldsThePulledDataInEveryMode) {
  struct Case {
    TMMCBMode mode;
    bool fast;
    int64_t bytes;
  } cases[] = {
      {cmWindow, true, 4096 * 37 + 1000}, {cmThread, true, 4096 * 37 + 1000},
      {cmWindow, false, 4096 * 5 + 12},   {cmThread, false, 4096 * 5 + 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode == cmThread ? "cmThread" : "cmWindow") + (c.fast ? " fast" : ""));
    std::string path = TempFile(std::string("mode") + std::to_string(c.mode) + (c.fast ? "f" : "") + ".wav");
    cp::SetWaveOutBackend("file:" + path + (c.fast ? ":fast" : ""));
    Rig r(c.mode, 4096, c.bytes);
    TMMWaveOut& wo = r.wo;
    Events& ev = r.ev;
    std::atomic<int> ready{0};
    wo.OnBufferReady = [&](TMMDSPComponent*, PWaveHdr hdr) {
      // The buffer passed on is the one that has played; its successor is
      // the one playing now.
      EXPECT_NE(nullptr, AsMMWaveHdr(hdr)->NextBuffer);
      ++ready;
    };
    wo.Start();
    EXPECT_EQ((std::vector<std::string>{"open", "start"}), ev.Snapshot());
    ASSERT_TRUE(Pump([&] { return ev.Count("stop") + ev.Count("stop-off-main") > 0; }));
    // Give a second end a chance to show up.
    cp::WaitAndProcessMessages(20);
    EXPECT_EQ(1, ev.Count("stop"));
    EXPECT_EQ(0, ev.Count("stop-off-main"));
    EXPECT_TRUE(wo.IsOpen());
    EXPECT_FALSE(wo.DeviceState() & TMMWaveOut::dsPlaying);
    EXPECT_GT(ready.load(), 0);
    wo.Close();
    EXPECT_EQ(1, ev.Count("close"));
    EXPECT_EQ(0, ev.Count("error"));

    auto file = ReadFile(path);
    ASSERT_EQ(static_cast<size_t>(44 + c.bytes), file.size());
    uint32_t dataSize;
    std::memcpy(&dataSize, file.data() + 40, 4);
    EXPECT_EQ(static_cast<uint32_t>(c.bytes), dataSize);
    int64_t bad = -1;
    for (int64_t k = 0; k < c.bytes && bad < 0; ++k) {
      if (static_cast<uint8_t>(file[static_cast<size_t>(44 + k)]) != PatternByte(k)) bad = k;
    }
    EXPECT_EQ(-1, bad);
  }
}

// The same through the ALSA backend, on ALSA's null device.
TEST_F(WaveOutComponent, PlaysThroughAlsa) {
  cp::SetWaveOutBackend("alsa:null");
  for (TMMCBMode mode : {cmThread, cmWindow}) {
    Rig r(mode, 4096, 4096 * 25 + 100);
    TMMWaveOut& wo = r.wo;
    Events& ev = r.ev;
    ASSERT_EQ(1, wo.NumDevs());
    wo.Start();
    ASSERT_TRUE(Pump([&] { return ev.Count("stop") > 0; }));
    wo.Close();
    EXPECT_EQ((std::vector<std::string>{"open", "start", "stop", "close"}), ev.Snapshot());
  }
}

TEST_F(WaveOutComponent, PositionInEveryTimeFormat) {
  const int64_t frames = 4096 / 4 * 12;
  Rig r(cmThread, 4096, frames * 4);
  TMMWaveOut& wo = r.wo;
  Events& ev = r.ev;
  EXPECT_EQ(0, wo.GetPosition());
  wo.Start();
  // Everything plays, the device pauses and the end message waits for the
  // main thread; until then the position stays at the end.
  wo.SetTimeFormat(tfSample);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (wo.GetPosition() != frames && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(frames, wo.GetPosition());
  wo.SetTimeFormat(tfByte);
  EXPECT_EQ(frames * 4, wo.GetPosition());
  wo.SetTimeFormat(tfMillisecond);
  EXPECT_EQ(frames * 1000 / 44100, wo.GetPosition());
  ASSERT_TRUE(Pump([&] { return ev.Count("stop") > 0; }));
  wo.Close();
  EXPECT_EQ(0, wo.GetPosition());
}

TEST_F(WaveOutComponent, DeviceCounterWrap) {
  struct Case {
    uint32_t last, now, wrapValue;
    int32_t wraps;
  } cases[] = {
      {0x00FFFF00u, 0x100u, 0x00FFFFFFu, 1},
      {0xFFFFFF00u, 0x10u, 0xFFFFFFFFu, 1},
      {70000u, 5000u, 0, 0},  // a fall of 65000: not a wrap
      {100u, 200u, 0, 0},
  };
  for (const auto& c : cases) {
    uint32_t last = c.last, wrapValue = 0;
    int32_t wraps = 0;
    TMMWaveOut::AccountDevicePosition(c.now, last, wrapValue, wraps);
    EXPECT_EQ(c.now, last);
    EXPECT_EQ(c.wrapValue, wrapValue) << std::hex << c.last;
    EXPECT_EQ(c.wraps, wraps) << std::hex << c.last;
  }
}

// A load that yields nothing while more was announced is an error, not an
// end: the device closes and the error reaches the application's handler.
TEST_F(WaveOutComponent, FillErrorClosesAndReachesTheHandler) {
  for (TMMCBMode mode : {cmThread, cmWindow}) {
    SCOPED_TRACE(mode == cmThread ? "cmThread" : "cmWindow");
    hooked.clear();
    Rig r(mode, 1024, 1 << 22);
    TMMWaveOut& wo = r.wo;
    PatternSource& src = r.src;
    src.failAt = 15;  // after priming
    Events& ev = r.ev;
    wo.Start();
    ASSERT_TRUE(Pump([&] { return !Hooked().empty() && !wo.IsOpen(); }));
    EXPECT_EQ(std::vector<std::string>{EngineMessage(msgErrorFillingBuffer)}, Hooked());
    EXPECT_EQ(1, ev.Count("close"));
    EXPECT_GE(ev.Count("error"), 1);
    wo.Close();  // nothing more happens
    EXPECT_EQ(1, ev.Count("close"));
    // The component can play again afterwards.
    src.failAt = -1;
    src.total = 8192;
    src.pos = 0;
    wo.Start();
    ASSERT_TRUE(Pump([&] { return ev.Count("stop") + ev.Count("stop-off-main") >= 1 && !(wo.DeviceState() & TMMWaveOut::dsPlaying); }));
    wo.Close();
  }
}

// A device that disappears while playing becomes an error on the error
// path; nothing hangs.
TEST_F(WaveOutComponent, FailingDeviceBecomesAnError) {
  cp::SetWaveOutBackend("null:fast");  // an injected fault
  for (TMMCBMode mode : {cmThread, cmWindow}) {
    SCOPED_TRACE(mode == cmThread ? "cmThread" : "cmWindow");
    hooked.clear();
    cp::SetWaveOutFailAfter(4096 * 20);
    Rig r(mode, 4096, 1 << 24);
    TMMWaveOut& wo = r.wo;
    Events& ev = r.ev;
    wo.Start();
    ASSERT_TRUE(Pump([&] { return !Hooked().empty() && !wo.IsOpen(); }));
    ASSERT_EQ(1u, Hooked().size());
    EXPECT_EQ(0u, Hooked()[0].find("WaveOut"));
    EXPECT_EQ(1, ev.Count("close"));
    cp::SetWaveOutFailAfter(-1);
  }
}

// Close while the callback thread is inside the return handler waits for the
// handler (one pull) and returns with the device closed; the stop and the
// close come in that order, on the main thread.
TEST_F(WaveOutComponent, CloseWaitsForTheHandler) {
  Rig r(cmThread, 1024, 1 << 22);
  TMMWaveOut& wo = r.wo;
  PatternSource& src = r.src;
  src.stallAt = 14;  // a load on the callback thread
  Events& ev = r.ev;
  wo.Start();
  src.WaitStalled();
  // Released once the close waits for the handler.
  std::thread releaser([&] {
    while (wo.HandlerWaits() == 0) std::this_thread::yield();
    src.Release();
  });
  wo.Close();
  releaser.join();
  EXPECT_FALSE(wo.IsOpen());
  EXPECT_EQ(TWaveOutState::Closed, wo.State());
  EXPECT_EQ((std::vector<std::string>{"open", "start", "stop", "close"}), ev.Snapshot());
  // Nothing of that session is left to come.
  cp::ProcessMessages();
  EXPECT_EQ(4u, ev.Snapshot().size());
  EXPECT_TRUE(Hooked().empty());
}

// Destroying the component while a handler runs: its close waits for it.
TEST_F(WaveOutComponent, DestroyWhileTheHandlerRuns) {
  PatternSource src(1 << 22);
  src.stallAt = 14;
  auto wo = std::make_unique<TMMWaveOut>();
  wo->SetCallBackMode(cmThread);
  wo->SetBufferSize(1024);
  WAVEFORMATEX f = Stereo16(44100);
  Link(*wo, src, f);
  wo->Start();
  src.WaitStalled();
  // Released once the destructor waits for the handler. The component is
  // still whole while its destructor waits.
  TMMWaveOut* raw = wo.get();
  std::thread releaser([&] {
    while (raw->HandlerWaits() == 0) std::this_thread::yield();
    src.Release();
  });
  wo.reset();
  releaser.join();
  cp::ProcessMessages();
  EXPECT_TRUE(Hooked().empty());
}

// Set before the start, or on the main thread while the callback thread is
// inside a pull that reads the settings: the change holds from the next pull
// on (the pull under way does not write its old count back), and the sound
// plays 1 + LoopCount times.
TEST_F(WaveOutComponent, LoopingPlaysTheSoundAgain) {
  struct Case {
    const char* name;
    uint16_t count;
    int stallAt;  // -1: set before the start
  } cases[] = {{"before the start", 2, -1}, {"during a pull", 1, 14}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = TempFile(std::string("loop") + std::to_string(c.count) + ".wav");
    cp::SetWaveOutBackend("file:" + path + ":fast");
    // Long enough that the wraps return while more data follows, and that
    // the stalled pull (on the callback thread) comes long before the end.
    const int64_t bytes = 1024 * 30 + 400;
    Rig r(cmThread, 1024, bytes);
    TMMWaveOut& wo = r.wo;
    std::atomic<int> loops{0};
    wo.OnLooping = [&](TMMWaveOut*) { ++loops; };
    r.src.stallAt = c.stallAt;
    if (c.stallAt < 0) {
      wo.SetLooping(true);
      wo.SetLoopCount(c.count);
    }
    wo.Start();
    if (c.stallAt >= 0) {
      r.src.WaitStalled();
      wo.SetLoopCount(c.count);
      wo.SetLooping(true);
      r.src.Release();
    }
    ASSERT_TRUE(Pump([&] { return r.ev.Count("stop") > 0; }));
    wo.Close();
    EXPECT_EQ(c.count, loops.load());
    const int64_t heard = (1 + c.count) * bytes;
    auto file = ReadFile(path);
    ASSERT_EQ(static_cast<size_t>(44 + heard), file.size());
    for (int64_t k = 0; k < heard; ++k) {
      if (static_cast<uint8_t>(file[static_cast<size_t>(44 + k)]) != PatternByte(k % bytes)) {
        FAIL() << "byte " << k;
      }
    }
  }
}

// The player's three ways of ending a cart on air, on the real-time file
// device: Stop (the device's stop, then the close), Escape (the close
// alone), and another cart replacing it (the close, a new input, a start).
// Each stops at once but fades the tone out over 5 ms: the file holds tone A
// exactly up to where the card was, then at most the fade (then, for the
// replacement, tone B from its start), and no step in it is larger than the
// tones' own largest.
TEST_F(WaveOutComponent, StopEscapeAndReplacementFadeInsteadOfCutting) {
  const WAVEFORMATEX f = Stereo16(44100);
  // Low tones: a cut anywhere but near a zero crossing is a step many times
  // their own.
  auto toneA = [](int64_t frame) {
    return static_cast<int16_t>(8000 * std::sin(2 * M_PI * 220 * static_cast<double>(frame) / 44100.0));
  };
  auto toneB = [](int64_t frame) {
    return static_cast<int16_t>(6000 * std::sin(2 * M_PI * 330 * static_cast<double>(frame) / 44100.0));
  };
  int toneStep = 0;
  for (int64_t k = 1; k < 44100; ++k) {
    toneStep = std::max({toneStep, std::abs(toneA(k) - toneA(k - 1)), std::abs(toneB(k) - toneB(k - 1))});
  }
  enum Ending { kStop, kEscape, kReplace };
  for (Ending ending : {kStop, kEscape, kReplace}) {
    const char* name = ending == kStop ? "stop" : ending == kEscape ? "escape" : "replace";
    SCOPED_TRACE(name);
    const std::string path = TempFile(std::string(name) + ".wav");
    cp::SetWaveOutBackend("file:" + path);
    testsupport::FakeSource a(f, testsupport::Samples16([&](int64_t k) { return toneA(k / 2); }));
    testsupport::FakeSource b(f, testsupport::Samples16([&](int64_t k) { return toneB(k / 2); }));
    TMMWaveOut wo;
    wo.SetCallBackMode(cmThread);
    wo.SetBufferSize(4096);
    wo.SetNumBuffers(10);
    wo.SetTimeFormat(tfSample);
    wo.SetInput(&a);
    wo.Start();
    // Mid-way through a buffer, past the first few.
    ASSERT_TRUE(Pump([&] { return wo.GetPosition() > 3 * 1024 + 333; }));
    if (ending == kStop) wo.Stop();
    wo.Close();
    int64_t bFrames = 0;
    if (ending == kReplace) {
      wo.SetInput(&b);
      wo.Start();
      ASSERT_TRUE(Pump([&] { return wo.GetPosition() > 2 * 1024 + 777; }));
      wo.Close();
      bFrames = b.pos / 4;
    }
    EXPECT_TRUE(Hooked().empty());

    const std::string file = ReadFile(path);
    ASSERT_GT(file.size(), 44u);
    uint32_t dataBytes;
    std::memcpy(&dataBytes, file.data() + 40, 4);
    std::vector<int16_t> heard(dataBytes / 4);  // the left channel; the right is the same
    for (size_t k = 0; k < heard.size(); ++k) std::memcpy(&heard[k], file.data() + 44 + 4 * k, 2);
    size_t exact = 0;
    while (exact < heard.size() && heard[exact] == toneA(static_cast<int64_t>(exact))) ++exact;
    EXPECT_GT(exact, 2u * 1024) << "tone A as it was heard";
    size_t fadeEnd = heard.size();
    if (ending == kReplace) {
      // Tone B follows the fade from its own start; its end faded as well.
      size_t at = exact;
      while (at < heard.size() && !(heard[at] == toneB(0) && at + 1 < heard.size() && heard[at + 1] == toneB(1) &&
                                    at + 2 < heard.size() && heard[at + 2] == toneB(2)))
        ++at;
      ASSERT_LT(at, heard.size()) << "tone B";
      fadeEnd = at;
      size_t bExact = 0;
      while (at + bExact < heard.size() && heard[at + bExact] == toneB(static_cast<int64_t>(bExact))) ++bExact;
      EXPECT_GT(bExact, 1024u) << "tone B as it was heard";
      EXPECT_LE(heard.size() - (at + bExact), 220u) << "then its fade";
      EXPECT_LE(static_cast<int64_t>(bExact), bFrames);
    }
    EXPECT_LE(fadeEnd - exact, 220u) << "at once: the fade, not the queue";
    int step = 0;
    for (size_t k = 1; k <= heard.size(); ++k) {
      step = std::max(step, std::abs((k < heard.size() ? heard[k] : 0) - heard[k - 1]));
    }
    // One LSB more at most: the fade's rounding.
    EXPECT_LE(step, toneStep + 1);
  }
}

// Reset drops the queue and primes again from the rewound chain.
TEST_F(WaveOutComponent, ResetPrimesFromTheStart) {
  cp::SetWaveOutBackend("null");
  Rig r(cmThread, 4096, 1 << 24);
  TMMWaveOut& wo = r.wo;
  PatternSource& src = r.src;
  Events& ev = r.ev;
  wo.Start();
  wo.Pause();
  EXPECT_TRUE(wo.DeviceState() & TMMWaveOut::dsPaused);
  wo.Reset();
  EXPECT_EQ(4096 * 10, src.pos);  // rewound, then ten buffers primed
  wo.SetTimeFormat(tfSample);
  EXPECT_EQ(0, wo.GetPosition());
  wo.Restart();
  EXPECT_FALSE(wo.DeviceState() & TMMWaveOut::dsPaused);
  wo.Close();
  EXPECT_EQ(1, ev.Count("pause"));
  EXPECT_EQ(1, ev.Count("restart"));
  EXPECT_EQ(1, ev.Count("stop"));
  EXPECT_EQ(1, ev.Count("close"));
}

// With another device upstream a pause asks for the position. When that
// fails, OnError may close the device at once: no lock of the pause is held.
TEST_F(WaveOutComponent, PauseErrorLetsOnErrorClose) {
  cp::SetWaveOutBackend("null:fast");  // an injected fault
  cp::SetWaveOutFailAfter(1024);
  TMMWaveOut wo;  // cmWindow: the returns wait for this thread
  wo.SetBufferSize(1024);
  PatternSource src(1 << 20);
  UpstreamDevice upstream;
  upstream.SetInput(&src);
  wo.SetInput(&upstream);
  WAVEFORMATEX f = Stereo16(44100);
  src.SetWaveFormat(&f);
  Events ev;
  Watch(wo, ev);
  wo.Start();
  ASSERT_TRUE(wo.SoundUpstream());
  // The device fails after its first buffer; from then on its position does.
  bool failed = false;
  for (int i = 0; i < 5000 && !failed; ++i) {
    try {
      wo.GetPosition();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } catch (const EMMWaveOutError&) {
      failed = true;
    }
  }
  ASSERT_TRUE(failed);
  wo.OnError = [&](TMMWaveOut*) {
    ev.Add("error");
    wo.Close();
  };
  try {
    wo.Pause();
    ADD_FAILURE() << "no error";
  } catch (const EMMWaveOutError& e) {
    EXPECT_EQ(0u, std::string(e.what()).find("WaveOutGetPosition:\n\r"));
  }
  EXPECT_FALSE(wo.IsOpen());
  EXPECT_EQ(1, ev.Count("stop"));
  EXPECT_EQ(1, ev.Count("close"));
  EXPECT_EQ(0, ev.Count("pause"));
}

// Close never raises and raises no OnError of its own: an error of the stop
// inside it is reported by the stop's handler alone. A later Close closes.
TEST_F(WaveOutComponent, CloseSwallowsItsErrors) {
  Rig r(cmWindow, 1024, 1 << 20);
  TMMWaveOut& wo = r.wo;
  PatternSource& src = r.src;
  Events& ev = r.ev;
  wo.Start();
  src.failStop = true;
  EXPECT_NO_THROW(wo.Close());
  EXPECT_EQ(1, ev.Count("error"));
  src.failStop = false;
  wo.Close();
  EXPECT_FALSE(wo.IsOpen());
  EXPECT_EQ(1, ev.Count("close"));
  EXPECT_EQ(1, ev.Count("error"));
}

// Rapid start / close cycles, with sources short enough that the callback
// thread's end races with the closes, and a second thread reading the state
// all along.
TEST_F(WaveOutComponent, RapidStartCloseCycles) {
  for (TMMCBMode mode : {cmThread, cmWindow}) {
    Rig r(mode, 512, 512 * 12);
    TMMWaveOut& wo = r.wo;
    PatternSource& src = r.src;
    std::atomic<int> stops{0}, closes{0}, starts{0};
    wo.OnStart = [&](TMMWaveOut*) { ++starts; };
    wo.OnStop = [&](TMMWaveOut*) { ++stops; };
    wo.OnClose = [&](TMMWaveOut*) { ++closes; };
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      while (!done) {
        // Any state may show, but never a playing device without a device.
        const uint8_t state = wo.DeviceState();
        if ((state & TMMWaveOut::dsClosed) && (state & (TMMWaveOut::dsPlaying | TMMWaveOut::dsPaused))) {
          ADD_FAILURE() << "playing and closed";
        }
        std::this_thread::yield();
      }
    });
    const int cycles = mode == cmThread ? 1000 : 300;
    for (int i = 0; i < cycles; ++i) {
      src.pos = 0;
      try {
        wo.Start();
      } catch (const EMMWaveOutError& e) {
        ADD_FAILURE() << e.what();
      }
      // Some cycles let the end message come before the close.
      if (i % 2) cp::ProcessMessages();
      wo.Close();
      ASSERT_FALSE(wo.IsOpen());
    }
    done = true;
    watcher.join();
    cp::ProcessMessages();
    EXPECT_TRUE(Hooked().empty());
    // Every start is followed by exactly one stop and one close.
    EXPECT_EQ(cycles, starts.load());
    EXPECT_EQ(starts.load(), stops.load());
    EXPECT_EQ(starts.load(), closes.load());
  }
}

// A device whose driver call hangs: the main thread's position query raises
// the device's reason within a few seconds, and Close returns.
TEST_F(WaveOutComponent, HangingDeviceFailsOnTheMainThreadAndCloses) {
  cp::SetWaveOutBackend("null:fast");  // an injected fault
  cp::SetWaveOutBackend("null");
  cp::SetWaveOutBlockAfter(4096 * 3);
  struct Release {
    ~Release() { cp::SetWaveOutBlockAfter(-1); }
  } release;
  Rig r(cmThread, 4096, 1 << 24);
  TMMWaveOut& wo = r.wo;
  Events& ev = r.ev;
  wo.Start();
  std::string error;
  ASSERT_TRUE(Pump([&] {
    try {
      wo.GetPosition();
    } catch (const EMMWaveOutError& e) {
      error = e.what();
    }
    return !error.empty();
  }));
  EXPECT_EQ(Pre("WaveOutGetPosition", TMMWaveOut::GetErrorText(cp::MMSYSERR_NODRIVER)) +
                " (null: the device did not come back from a call for 2 s (blocked))",
            error);
  wo.Close();
  EXPECT_FALSE(wo.IsOpen());
  EXPECT_EQ(1, ev.Count("close"));
  EXPECT_GE(ev.Count("error"), 1);
}

// A callback of the priming pulls closes the device: the start ends quietly.
TEST_F(WaveOutComponent, CloseWhilePriming) {
  for (TMMCBMode mode : {cmThread, cmWindow}) {
    Rig r(mode, 1024, 1 << 20);
    TMMWaveOut& wo = r.wo;
    Events& ev = r.ev;
    int filled = 0;
    wo.OnBufferFilled = [&](TMMDSPComponent*, PWaveHdr) {
      if (++filled == 3) wo.Close();
    };
    wo.Start();
    EXPECT_FALSE(wo.IsOpen());
    EXPECT_EQ((std::vector<std::string>{"open", "stop", "close"}), ev.Snapshot());
    cp::ProcessMessages();
    EXPECT_TRUE(Hooked().empty());
    wo.OnBufferFilled = nullptr;
    wo.Start();
    EXPECT_TRUE(wo.DeviceState() & TMMWaveOut::dsPlaying);
    wo.Close();
    EXPECT_FALSE(wo.IsOpen());
  }
}

// Playing again reuses the pool's blocks; a new buffer size empties it.
TEST_F(WaveOutComponent, StartsReuseThePool) {
  Rig r(cmThread, 2048, 1 << 20);
  TMMWaveOut& wo = r.wo;
  for (int i = 0; i < 20; ++i) {
    // The fast device drains the source as long as a cycle lasts.
    r.src.pos = 0;
    wo.Start();
    wo.Close();
    ASSERT_FALSE(wo.IsOpen());
    EXPECT_EQ(10, wo.Allocator().Count());
  }
  wo.SetBufferSize(4096);
  EXPECT_EQ(0, wo.Allocator().Count());
}

// The control operations belong to the main thread: debug and sanitizer
// builds report a call from another one.
TEST_F(WaveOutComponent, ControlOperationsBelongToTheMainThread) {
#ifndef CUEWELL_THREAD_CHECKS
  GTEST_SKIP() << "thread-role checks are compiled into debug and sanitizer builds";
#else
  TMMWaveOut wo;  // closed: each call returns at once after the check
  std::vector<std::string> violations;
  cp::SetThreadRoleHook([&](const char* what) { violations.push_back(what); });
  std::thread other([&] {
    wo.Close();
    wo.Stop();
    wo.Restart();
    wo.Reset();
    wo.GetPosition();
  });
  other.join();
  cp::SetThreadRoleHook(nullptr);
  EXPECT_EQ((std::vector<std::string>{"TMMWaveOut::Close called off the main thread",
                                      "TMMWaveOut::Stop called off the main thread",
                                      "TMMWaveOut::Restart called off the main thread",
                                      "TMMWaveOut::Reset called off the main thread",
                                      "TMMWaveOut::GetPosition called off the main and callback threads"}),
            violations);
#endif
}

TEST_F(WaveOutComponent, PoolReusesBlocks) {
  TMMAllocator pool;
  void* a = pool.AllocBuffer(GHND_ZEROFIXED, 100);
  void* b = pool.AllocBuffer(GHND_ZEROFIXED, 200);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(0, static_cast<uint8_t*>(b)[199]);
  void* ra = a;
  void* rb = b;
  pool.ReleaseBuffer(rb);
  EXPECT_EQ(nullptr, rb);
  pool.ReleaseBuffer(ra);
  // Exact size first, then the first large enough one.
  EXPECT_EQ(b, pool.AllocBuffer(0, 200));
  EXPECT_EQ(a, pool.AllocBuffer(0, 50));
  EXPECT_EQ(2, pool.Count());
  int local = 0;
  void* unknown = &local;
  pool.ReleaseBuffer(unknown);
  EXPECT_EQ(&local, unknown);
  pool.FreeAllBuffers();
  EXPECT_EQ(0, pool.Count());
}

}  // namespace

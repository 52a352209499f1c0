// TMMDSPPlugin with the test plug-in libraries (plugins/TestDSPPlugin.cpp):
// bypass, re-buffering of modules that return more, fewer or no frames,
// modules that raise or return garbage, both layouts and entry points, the
// module limit, every error text and the push path.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <atomic>
#include <chrono>

#include "engine/core/MMError.h"
#include "engine/core/MMUtils.h"
#include "engine/output/MMWavOut.h"
#include "engine/processing/MMEnhancerSettings.h"
#include "engine/processing/MMPlugIn.h"
#include "engine/processing/plugins/TestDSPPlugin.h"
#include "platform/DynLib.h"
#include "platform/MessageQueue.h"
#include "platform/WaveOut.h"
#include "support/MainLoop.h"
#include "support/SourceDoubles.h"
#include "support/TempDir.h"

namespace cp = cuewell::platform;

namespace {

using testsupport::Pcm;

// 16-bit sample k of the source's stream.
int16_t SampleAt(int64_t k) { return static_cast<int16_t>((k * 37) % 30011 - 15000); }

// Delivers `samples` samples of the known stream (its total and position
// count bytes) in fills of at most the header's capacity, or of the PerCall
// set; at its end it wraps by the loop rule. Runs on the pulling thread.
class StreamSource : public testsupport::FakeSource {
 public:
  explicit StreamSource(int64_t samples)
      : FakeSource(testsupport::Samples16(SampleAt), 2 * samples, testsupport::SourceRules{.loops = true}) {}
};

// A caller's buffer: the engine header with its data behind it.
using CallerBuffer = testsupport::Buffer;

class DSPHost : public ::testing::Test {
 protected:
  void SetUp() override {
    format = Pcm(16, 2, 44100);
    host.SetInput(&source);
    source.SetWaveFormat(&format);
    host.SetBufferSize(4096);
  }
  void TearDown() override {
    for (auto lib : libs) cp::FreeLibrary(lib);
  }
  // The call counts of a test library; the test's own handle keeps it loaded.
  DspTestCounters& Counters(const std::string& name) {
    cp::LibHandle lib = cp::LoadLibrary(name);
    EXPECT_NE(lib, nullptr) << cp::LastLibraryError();
    libs.push_back(lib);
    auto fn = cp::GetProc<DspTestCountersFn>(lib, "dsp_test_counters");
    DspTestCounters& c = *fn();
    std::memset(&c, 0, sizeof(c));
    return c;
  }
  // LoadPlugIn, OpenPlugIn, SelectModule, InitModule as the player does.
  void Use(const std::string& library, int32_t module) {
    ASSERT_TRUE(host.LoadPlugIn(library)) << library;
    host.OpenPlugIn();
    host.SelectModule(module);
    host.InitModule();
  }
  // Pulls until the host says no more follows (at most `limit` buffers).
  std::vector<std::vector<int16_t>> PullAll(uint32_t capacity = 4096, int limit = 1000) {
    std::vector<std::vector<int16_t>> out;
    CallerBuffer buf(capacity);
    for (int i = 0; i < limit; ++i) {
      bool more = false;
      host.BufferLoad(&buf.hdr()->wh, more);
      out.push_back(buf.RecordedSamples());
      lastMore.push_back(more);
      if (!more) break;
    }
    return out;
  }
  static std::vector<int16_t> Join(const std::vector<std::vector<int16_t>>& parts) {
    std::vector<int16_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  }
  // The pieces of silence the host pushes through a module that gives no
  // silence back (pieces of half the pull buffer, 1024 frames here).
  static int32_t AllowancePieces() {
    const int32_t bytes = 4 * 44100 * TMMDSPPlugin::kTailMs / 1000;
    return (bytes + 4095) / 4096;
  }
  static std::vector<int16_t> Stream(int64_t from, int64_t count) {
    std::vector<int16_t> s;
    for (int64_t k = from; k < from + count; ++k) s.push_back(SampleAt(k));
    return s;
  }

  WAVEFORMATEX format;
  StreamSource source{44100};
  TMMDSPPlugin host;
  std::vector<bool> lastMore;
  std::vector<cp::LibHandle> libs;
};

TEST_F(DSPHost, BypassIsBitExact) {
  // No plug-in; a plug-in whose module is not initialised; Enabled off; a
  // format that is not 16-bit PCM (none). Each passes the stream unchanged.
  struct Case {
    const char* name;
    bool load, init, enabled, noFormat;
  } cases[] = {
      {"no plug-in", false, false, true, false},
      {"not initialised", true, false, true, false},
      {"Enabled off", true, true, false, false},
      {"no format", true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TMMDSPPlugin h;
    StreamSource src(10000);
    h.SetInput(&src);
    src.SetWaveFormat(c.noFormat ? nullptr : &format);
    h.SetBufferSize(4096);
    if (c.load) {
      ASSERT_TRUE(h.LoadPlugIn("dsp_test_v2.dll"));
      h.OpenPlugIn();
      h.SelectModule(8);  // adds 1 to every sample when it runs
      if (c.init) h.InitModule();
    }
    h.SetEnabled(c.enabled);
    h.ChainOpen();
    std::vector<int16_t> all;
    CallerBuffer buf(4096);
    bool more = true;
    while (more) {
      more = false;
      h.BufferLoad(&buf.hdr()->wh, more);
      const auto s = buf.RecordedSamples();
      all.insert(all.end(), s.begin(), s.end());
    }
    EXPECT_EQ(all, Stream(0, 10000));
    h.ChainClose();
  }
  // A format other than 16-bit PCM is refused and the held one stays.
  const WAVEFORMATEX eight = Pcm(8, 2, 44100);
  try {
    host.SetWaveFormat(&eight);
    FAIL() << "8-bit format taken";
  } catch (const EMMPlugInError& e) {
    EXPECT_STREQ(e.what(), "Invalid WaveFormat");
  }
  EXPECT_EQ(host.WaveFormat()->wBitsPerSample, 16);
}

TEST_F(DSPHost, PassThroughModuleKeepsTheStreamWhateverTheCallerSize) {
  Counters("dsp_test_v2.dll");
  Use("dsp_test_v2.dll", 0);
  host.ChainOpen();
  // Caller buffers of another size than the host's are still filled whole.
  const auto parts = PullAll(3000);
  EXPECT_EQ(Join(parts), Stream(0, 44100));
  for (size_t i = 0; i + 1 < parts.size(); ++i) EXPECT_EQ(parts[i].size(), 1500u) << i;
  EXPECT_FALSE(lastMore.back());
}

TEST_F(DSPHost, MoreFramesThanGivenAreDeliveredInTheNextBuffers) {
  DspTestCounters& c = Counters("dsp_test_v2.dll");
  Use("dsp_test_v2.dll", 1);
  source.total = 2 * (3 * 2048);  // bytes: three full chunks of 1024 stereo frames
  host.ChainOpen();
  const auto parts = PullAll();
  // Each chunk of 1024 frames comes back as 1536: the chunk, then its second
  // half again.
  std::vector<int16_t> expected;
  for (int k = 0; k < 3; ++k) {
    const auto chunk = Stream(k * 2048, 2048);
    expected.insert(expected.end(), chunk.begin(), chunk.end());
    expected.insert(expected.end(), chunk.begin() + 1024, chunk.end());
  }
  EXPECT_EQ(Join(parts), expected);
  // 9216 samples in caller buffers of 2048: four full ones and a half one.
  ASSERT_EQ(parts.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(parts[i].size(), 2048u) << i;
  EXPECT_EQ(parts[4].size(), 1024u);
  // The input ended during the fourth buffer (three fills in all), but the
  // surplus kept MoreBuffers true until it was delivered.
  EXPECT_EQ(source.loads, 3);
  EXPECT_EQ(lastMore, (std::vector<bool>{true, true, true, true, false}));
  // Three chunks, then the silence that lets the module's tail out (it
  // holds none: silence comes back, and is no sound).
  EXPECT_EQ(c.modify[1], 4);
  EXPECT_EQ(c.lastRate, 44100);
  EXPECT_EQ(c.lastChannels, 2);
  EXPECT_EQ(c.lastBits, 16);
}

TEST_F(DSPHost, ModulesThatDeliverNothingRaiseOrReturnGarbage) {
  // 0 frames, a raise and garbage counts: the host pulls its input to the
  // end and delivers nothing, and stays usable.
  for (int32_t module : {2, 3, 4}) {
    SCOPED_TRACE(module);
    DspTestCounters& c = Counters("dsp_test_v2.dll");
    Use("dsp_test_v2.dll", module);
    source.pos = 0;
    source.loads = 0;
    source.total = 2 * (10 * 2048);
    host.ChainOpen();
    host.RestartModule();
    CallerBuffer buf(4096);
    bool more = true;
    host.BufferLoad(&buf.hdr()->wh, more);
    EXPECT_EQ(buf.hdr()->wh.dwBytesRecorded, 0u);
    EXPECT_FALSE(more);
    EXPECT_EQ(source.pos, source.total);
    EXPECT_EQ(source.loads, 10);
    // And on the allowance's silence, which gives nothing either.
    EXPECT_EQ(c.modify[module], 10 + AllowancePieces());
    host.ChainClose();
  }
}

TEST_F(DSPHost, ShortChunksAreCollectedIntoFullBuffers) {
  Counters("dsp_test_v2.dll");
  Use("dsp_test_v2.dll", 8);
  source.SetPerCall(1000);  // the input gives 250 frames per fill
  source.total = 2 * 20000;
  host.ChainOpen();
  const auto parts = PullAll();
  std::vector<int16_t> expected = Stream(0, 20000);
  for (auto& s : expected) s = static_cast<int16_t>(s + 1);
  // What the module makes of the silence after the input's end is its tail:
  // here the silence plus 1, for the whole allowance.
  expected.resize(expected.size() + 2 * 44100 * TMMDSPPlugin::kTailMs / 1000, 1);
  EXPECT_EQ(Join(parts), expected);
  for (size_t i = 0; i + 1 < parts.size(); ++i) EXPECT_EQ(parts[i].size(), 2048u);
}

// A module that delays the sound (a look-ahead) holds the input's last
// frames when the input ends. The host pushes silence through it: the whole
// sound comes out, exactly, then no more (the delay line's silence is cut);
// a delay longer than the allowance is cut there. The sound has gaps of
// 80 frames (1.8 ms), as a ring passing through zero has silent frames: a
// piece of the flush that ends inside one does not end the tail.
TEST_F(DSPHost, TheModulesTailComesOutAfterTheInputsEnd) {
  Counters("dsp_test_v2.dll");
  auto setDelay = cp::GetProc<DspTestSetDelayFn>(libs.back(), "dsp_test_set_delay");
  ASSERT_NE(setDelay, nullptr);
  const int64_t frames = 5000;  // its last frame sounds
  auto sound = [](int64_t k) { return (k / 2) % 160 >= 80 ? int16_t{0} : SampleAt(k); };
  const int64_t allowance = 44100 * TMMDSPPlugin::kTailMs / 1000;
  const int64_t piece = 1024;  // frames of a piece of the flush: half the pull buffer
  // Across two pieces of the flush, the first ending inside a gap.
  int64_t across = allowance - 300;
  while ((frames - across + piece - 1) % 160 < 80) ++across;
  // As long as dsp_enh's delay; across two pieces; ending at a piece's edge
  // (the next piece is all silence); beyond the allowance.
  for (const int64_t delay : {int64_t{219}, across, piece, allowance + 700}) {
    SCOPED_TRACE("a delay of " + std::to_string(delay) + " frames");
    setDelay(static_cast<int32_t>(delay));
    TMMDSPPlugin h;
    testsupport::FakeSource src(format, testsupport::Samples16(sound), 2 * 2 * frames);
    h.SetInput(&src);
    h.SetBufferSize(4096);
    ASSERT_TRUE(h.LoadPlugIn("dsp_test_v2.dll"));
    h.OpenPlugIn();
    h.SelectModule(9);
    h.InitModule();
    h.ChainOpen();
    std::vector<int16_t> out;
    CallerBuffer buf(4096);
    bool more = true;
    for (int i = 0; more && i < 100; ++i) {
      more = false;
      h.BufferLoad(&buf.hdr()->wh, more);
      const auto part = buf.RecordedSamples();
      // A device takes an empty load after "more follows" for a failure.
      EXPECT_FALSE(part.empty()) << "load " << i << " gave nothing after more was said";
      out.insert(out.end(), part.begin(), part.end());
    }
    EXPECT_FALSE(more);
    std::vector<int16_t> expected(static_cast<size_t>(2 * delay), 0);
    for (int64_t k = 0; k < 2 * std::min(frames, frames + allowance - delay); ++k) expected.push_back(sound(k));
    // Cut inside a gap: its silence goes too.
    while (expected.back() == 0 && expected[expected.size() - 2] == 0) expected.resize(expected.size() - 2);
    EXPECT_EQ(out, expected);
    h.ChainClose();
  }
}

// dsp_enh delays the sound by 5 ms, and its filters ring on after that. At
// the input's end the host gives exactly what the module makes of the input
// followed by silence, through the last of its sound (the whole tail fits the
// allowance), and then ends. "Idle Reset" is off, so that a slow machine's
// pause between two calls does not start the module afresh.
TEST_F(DSPHost, DspEnhsWholeTailComesOutAtTheInputsEnd) {
  testsupport::ScopedRegistry registry;
  WritePlayerEnhancerSettings();
  WriteRegValue(HKEY_LOCAL_MACHINE, kEnhancerSettingsKey, "Idle Reset", TMMVariant(int32_t{0}));
  // A tone of 4096 frames (the host's fills are 1024 frames, so both runs
  // give the module the same pieces), 440 Hz at -12 dBFS.
  const int64_t frames = 4096;
  auto tone = [&](int64_t k) {
    if (k / 2 >= frames) return int16_t{0};
    return static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * static_cast<double>(k / 2) / 44100));
  };
  // The host with a fresh module; the input gives `total` frames.
  auto run = [&](int64_t total, bool& moreAtEnd) {
    testsupport::FakeSource src(format, testsupport::Samples16(tone), 2 * 2 * total);
    TMMDSPPlugin h;
    h.SetInput(&src);
    h.SetBufferSize(4096);
    EXPECT_TRUE(h.LoadPlugIn("dsp_enh.dll"));
    h.OpenPlugIn();
    h.SelectModule(0);
    h.InitModule();
    h.ChainOpen();
    std::vector<int16_t> out;
    CallerBuffer buf(4096);
    moreAtEnd = true;
    for (int i = 0; moreAtEnd && i < 1000; ++i) {
      moreAtEnd = false;
      h.BufferLoad(&buf.hdr()->wh, moreAtEnd);
      const auto part = buf.RecordedSamples();
      out.insert(out.end(), part.begin(), part.end());
    }
    h.ChainClose();
    return out;
  };
  bool more = true;
  // The tone, then 200 ms of silence from the input itself.
  const std::vector<int16_t> reference = run(frames + 8820, more);
  size_t last = reference.size();
  while (last > 0 && reference[last - 1] == 0) --last;
  const size_t lastFrame = (last + 1) / 2;
  ASSERT_GT(lastFrame, static_cast<size_t>(frames) + 44100 / 100) << "a tail of more than 10 ms";
  EXPECT_LE(lastFrame, static_cast<size_t>(frames + 44100 * TMMDSPPlugin::kTailMs / 1000)) << "within the allowance";
  // The tone alone: its tail comes from the host's silence.
  const std::vector<int16_t> out = run(frames, more);
  EXPECT_FALSE(more);
  EXPECT_EQ(out, std::vector<int16_t>(reference.begin(), reference.begin() + static_cast<ptrdiff_t>(2 * lastFrame)));
}

TEST_F(DSPHost, LoopsOfTheInputReachTheCaller) {
  Counters("dsp_test_v2.dll");
  Use("dsp_test_v2.dll", 0);
  source.total = 2 * 3000;
  host.ChainOpen();
  CallerBuffer buf(4096);
  buf.hdr()->Looping = MMTrue;
  buf.hdr()->LoopCount = 2;
  buf.hdr()->LoopsLeft = 2;
  std::vector<int16_t> all;
  int looped = 0;
  bool more = true;
  for (int i = 0; more && i < 100; ++i) {
    buf.hdr()->Looped = 0;
    more = false;
    host.BufferLoad(&buf.hdr()->wh, more);
    const auto s = buf.RecordedSamples();
    all.insert(all.end(), s.begin(), s.end());
    if (buf.hdr()->Looped) ++looped;
  }
  std::vector<int16_t> expected;
  for (int pass = 0; pass < 3; ++pass) {
    const auto once = Stream(0, 3000);
    expected.insert(expected.end(), once.begin(), once.end());
  }
  EXPECT_EQ(all, expected);
  EXPECT_EQ(looped, 2);
  EXPECT_EQ(buf.hdr()->LoopsLeft, 0);
}

TEST_F(DSPHost, ErrorTexts) {
  auto expectError = [](const std::function<void()>& f, const char* text) {
    try {
      f();
      ADD_FAILURE() << "no error, expected " << text;
    } catch (const EMMPlugInError& e) {
      EXPECT_STREQ(e.what(), text);
    }
  };
  expectError([&] { host.SelectModule(0); }, "Invalid Module index");
  // Libraries that cannot be used: missing, no entry point, version 15. A
  // plug-in loaded before is gone afterwards.
  for (const char* bad : {"no_such_plugin.dll", "cuewell_test_plugin.dll", "dsp_test_v15.dll"}) {
    ASSERT_TRUE(host.LoadPlugIn("dsp_test_v2.dll"));
    EXPECT_FALSE(host.LoadPlugIn(bad)) << bad;
    EXPECT_FALSE(host.HasPlugIn());
  }
  ASSERT_TRUE(host.LoadPlugIn("dsp_test_v2.dll"));
  ASSERT_EQ(host.PlugIn()->Count, 10);
  EXPECT_EQ(host.PlugIn()->FileName, "DSP_TEST_V2.DLL");
  EXPECT_EQ(host.PlugIn()->Description, "Test DSP v2");
  EXPECT_EQ(host.PlugIn()->Modules[1].Description, "MB");
  expectError([&] { host.SelectModule(10); }, "Invalid Module index");
  expectError([&] { host.SelectModule(-1); }, "Invalid Module index");
  EXPECT_EQ(host.SelectModule(8), host.PlugIn());
  EXPECT_EQ(host.ModuleIndex(), 8);
  for (int32_t module : {5, 6}) {  // Init fails, Init raises
    host.SelectModule(module);
    expectError([&] { host.InitModule(); }, "Unable to initialise Module");
  }
  ASSERT_TRUE(host.LoadPlugIn("dsp_test_old.dll"));
  for (int32_t module : {1, 2}) {  // Restart fails, Restart raises
    host.SelectModule(module);
    expectError([&] { host.InitModule(); }, "Unable to restart Module");
  }
  // The library vanished between the query and the open.
  auto dir = std::make_unique<testsupport::TempDir>("cuewell-dsp");
  const std::string copy = dir->File("dsp_copy.so");
  std::filesystem::copy_file(std::filesystem::path(CUEWELL_BIN_DIR) / "dsp_test_v2.so", copy);
  ASSERT_TRUE(host.LoadPlugIn(copy));
  dir.reset();
  expectError([&] { host.OpenPlugIn(); }, "Unable to open Module");
  EXPECT_TRUE(host.HasPlugIn());
}

TEST_F(DSPHost, LayoutsAndEntryPoints) {
  // The older layout under either of its entry points, and a library that
  // exports the older and the version-2 entry point, run the older module
  // (it adds 1 to samplesPerBuffer x channels samples).
  for (const char* library : {"dsp_test_old.dll", "dsp_test_mm.dll", "dsp_test_both.dll"}) {
    SCOPED_TRACE(library);
    DspTestCounters& c = Counters(library);
    Use(library, 0);
    ASSERT_NE(host.PlugIn()->Modules[0].OldModule, nullptr);
    EXPECT_EQ(host.PlugIn()->Modules[0].Module2, nullptr);
    EXPECT_EQ(c.init[0], 1);
    EXPECT_EQ(c.restart[0], 1);
    EXPECT_EQ(c.lastRate, 44100);
    EXPECT_EQ(c.lastChannels, 2);
    EXPECT_EQ(c.lastSamplesPerBuffer, 1024);
    source.pos = 0;
    source.total = 2 * 4096;
    host.ChainOpen();
    std::vector<int16_t> expected = Stream(0, 4096);
    for (auto& s : expected) s = static_cast<int16_t>(s + 1);
    // Then its tail: the silence after the input's end, plus 1.
    expected.resize(expected.size() + 2 * 44100 * TMMDSPPlugin::kTailMs / 1000, 1);
    EXPECT_EQ(Join(PullAll()), expected);
    host.ChainClose();
    EXPECT_EQ(c.modify[0], 2 + AllowancePieces());
    // InitModule on an initialised module only restarts it.
    host.InitModule();
    EXPECT_EQ(c.init[0], 1);
    EXPECT_EQ(c.restart[0], 2);
    host.UnloadPlugIn();
    EXPECT_EQ(c.quit[0], 1);
  }
  // Without a format an older module is told 22050 Hz mono.
  TMMDSPPlugin bare;
  bare.SetBufferSize(4096);
  DspTestCounters& c = Counters("dsp_test_old.dll");
  ASSERT_TRUE(bare.LoadPlugIn("dsp_test_old.dll"));
  bare.SetParentWindow(&c);
  bare.OpenPlugIn();
  bare.SelectModule(3);  // no Restart: restarting succeeds
  bare.InitModule();
  EXPECT_EQ(c.lastRate, 22050);
  EXPECT_EQ(c.lastChannels, 1);
  EXPECT_EQ(c.lastSamplesPerBuffer, 2048);
  EXPECT_EQ(bare.PlugIn()->Modules[3].OldModule->hwndParent, &c);
  EXPECT_NE(bare.PlugIn()->Modules[3].OldModule->hDllInstance, nullptr);
}

TEST_F(DSPHost, AtMostOneHundredModules) {
  ASSERT_TRUE(host.LoadPlugIn("dsp_test_many.dll"));
  EXPECT_EQ(host.PlugIn()->Count, 100);
  EXPECT_EQ(host.PlugIn()->Modules[99].Description, std::string("M") + static_cast<char>('A' + 99));
  host.SelectModule(99);
  EXPECT_THROW(host.SelectModule(100), EMMPlugInError);
  host.OpenPlugIn();
  EXPECT_EQ(host.PlugIn()->Count, 100);
  host.InitModule();
  EXPECT_TRUE(host.PlugIn()->Modules[99].Initialised);
}

TEST_F(DSPHost, ShutDownCallsQuitOnceAndSwallowsItsErrors) {
  DspTestCounters& c = Counters("dsp_test_v2.dll");
  Use("dsp_test_v2.dll", 0);
  host.SelectModule(7);  // Quit raises
  host.InitModule();
  EXPECT_EQ(c.lastParent, nullptr);
  EXPECT_NE(c.lastInstance, nullptr);
  // Loading another library shuts both initialised modules down.
  ASSERT_TRUE(host.LoadPlugIn("dsp_test_old.dll"));
  EXPECT_EQ(c.quit[0], 1);
  EXPECT_EQ(c.quit[7], 1);
  EXPECT_EQ(c.quit[1], 0);
  // Destruction shuts down as well.
  {
    TMMDSPPlugin other;
    ASSERT_TRUE(other.LoadPlugIn("dsp_test_v2.dll"));
    other.OpenPlugIn();
    other.InitModule();
  }
  EXPECT_EQ(c.quit[0], 2);
  EXPECT_EQ(c.init[0], 2);
}

TEST_F(DSPHost, PushPathProcessesInPlaceWithinTheBuffer) {
  Counters("dsp_test_v2.dll");
  Use("dsp_test_v2.dll", 8);
  host.ChainOpen();
  std::vector<int16_t> seen;
  TMMDSPComponent sink;
  host.SetOutput(&sink);
  sink.OnBufferReady = [&](TMMDSPComponent*, PWaveHdr hdr) {
    const auto* s = reinterpret_cast<const int16_t*>(hdr->lpData);
    seen.assign(s, s + hdr->dwBytesRecorded / 2);
  };
  CallerBuffer buf(4096);
  auto* s = reinterpret_cast<int16_t*>(buf.hdr()->wh.lpData);
  for (int i = 0; i < 100; ++i) s[i] = static_cast<int16_t>(i);
  buf.hdr()->wh.dwBytesRecorded = 200;
  host.BufferReady(&buf.hdr()->wh);
  ASSERT_EQ(seen.size(), 100u);
  EXPECT_EQ(seen[0], 1);
  EXPECT_EQ(seen[99], 100);
  // A module that gives back more than it got is cut to the buffer.
  host.SelectModule(1);
  host.InitModule();
  buf.hdr()->wh.dwBytesRecorded = 200;
  host.BufferReady(&buf.hdr()->wh);
  EXPECT_EQ(seen.size(), 100u);
  host.SelectModule(8);
  host.SetEnabled(false);
  buf.hdr()->wh.dwBytesRecorded = 200;
  host.BufferReady(&buf.hdr()->wh);
  EXPECT_EQ(seen[0], 1);
}

TEST_F(DSPHost, FloatingPointStateIsTheDefaultAfterAModuleRan) {
  Counters("dsp_test_v2.dll");
  Use("dsp_test_v2.dll", 0);
  host.ChainOpen();
  std::fesetround(FE_TOWARDZERO);
  PullAll();
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
}

}  // namespace

namespace {

// The device's callback thread pulls through the host while the main thread
// loads, opens, initialises, restarts, switches and unloads plug-ins of
// every kind: both entry points, the older layout and dsp_enh. Under the
// sanitizer builds this shows no race, no leak and no use after free.
TEST(DSPHostThreads, PlugInOperationsWhileTheDevicePulls) {
  testsupport::ScopedRegistry registry;
  WritePlayerEnhancerSettings();
  cp::SetMainThread();
  cp::SetWaveOutBackend("null:fast");
  {
    const WAVEFORMATEX format = Pcm(16, 2, 44100);
    StreamSource source(int64_t{1} << 40);
    TMMDSPPlugin host;
    TMMWaveOut out;
    host.SetInput(&source);
    out.SetInput(&host);
    source.SetWaveFormat(&format);
    out.SetBufferSize(4096);
    out.SetNumBuffers(4);
    out.SetCallBackMode(cmThread);
    // Waits until the device has pulled a few more buffers.
    auto pulled = [&] {
      const int target = source.loads.load() + 3;
      return testsupport::PumpUntil([&] { return source.loads.load() >= target; }, 10000);
    };
    ASSERT_TRUE(host.LoadPlugIn("dsp_enh.dll"));
    host.OpenPlugIn();
    host.SelectModule(0);
    host.InitModule();
    out.Start();
    ASSERT_TRUE(pulled());
    for (int round = 0; round < 3; ++round) {
      for (const char* library : {"dsp_test_v2.dll", "dsp_test_both.dll", "dsp_enh.dll"}) {
        SCOPED_TRACE(library);
        ASSERT_TRUE(host.LoadPlugIn(library));
        ASSERT_TRUE(pulled());
        host.OpenPlugIn();
        host.SelectModule(0);
        host.InitModule();
        ASSERT_TRUE(pulled());
        host.SetEnabled(false);
        ASSERT_TRUE(pulled());
        host.SetEnabled(true);
        host.InitModule();
        ASSERT_TRUE(pulled());
        host.UnloadPlugIn();
        ASSERT_TRUE(pulled());
      }
    }
    ASSERT_TRUE(host.LoadPlugIn("dsp_enh.dll"));
    host.OpenPlugIn();
    host.InitModule();
    ASSERT_TRUE(pulled());
    out.Close();
  }
  cp::ProcessMessages();
  cp::SetWaveOutBackend("");
}

}  // namespace

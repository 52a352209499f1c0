// Loudness normalisation: quiet and loud carts brought to each target through
// the cart's own gain, today's output untouched while it is off, the gain rule,
// the measurements kept in the store across a restart and taken again for a
// changed file, and the background analyser's cancel.
#include <gtest/gtest.h>

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engine/sources/MMAudio.h"
#include "engine/sources/MMLoudness.h"
#include "support/CodecCarts.h"
#include "support/LoudnessCarts.h"
#include "support/TempDir.h"

namespace {

using codeccarts::RunTool;

std::string Folder() {
  static const testsupport::TempDir folder("cuewell-loudness");
  return folder.Path().string();
}

std::string Cart(const std::string& name, double lufs, double seconds = 6) {
  return loudnesscarts::Cart(Folder(), name, lufs, seconds);
}

// The component's whole output, as the chain pulls it.
std::vector<int16_t> Play(TMMAudioFile& a) {
  std::vector<int16_t> out;
  a.OpenChain(8192);
  a.StartChain();
  std::vector<int16_t> buf(4096);
  for (bool more = true; more;) {
    const int32_t n = a.ReadBuffer(buf.data(), 8192, more);
    if (n <= 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + n / 2);
  }
  a.StopChain();
  a.CloseChain();
  return out;
}

TLoudness Measure(const std::vector<int16_t>& stereo) {
  ebur128_state* st = ebur128_init(2, 44100, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
  ebur128_add_frames_short(st, stereo.data(), stereo.size() / 2);
  TLoudness l;
  ebur128_loudness_global(st, &l.Integrated);
  double p0 = 0, p1 = 0;
  ebur128_true_peak(st, 0, &p0);
  ebur128_true_peak(st, 1, &p1);
  l.TruePeak = 20 * std::log10(std::max(p0, p1));
  ebur128_destroy(&st);
  return l;
}

TEST(Loudness, QuietAndLoudCartsReachEachTargetAndAreUntouchedWhileOff) {
  for (const loudnesscarts::Level& c : loudnesscarts::kQuietAndLoud) {
    SCOPED_TRACE(c.name);
    const std::string path = Cart(c.name, c.lufs);
    ASSERT_FALSE(path.empty());
    TLoudness measured;
    std::string error;
    ASSERT_TRUE(MeasureLoudness(path, measured, error)) << error;
    EXPECT_NEAR(measured.Integrated, c.lufs, 0.5);

    TMMAudioFile plain;
    plain.SetFileName(path);
    const std::vector<int16_t> today = Play(plain);
    // The analyser's own true-peak meter reads as libebur128's.
    EXPECT_NEAR(measured.TruePeak, Measure(today).TruePeak, 0.2);
    for (const int target : kNormalizeTargets) {
      TMMAudioFile a;
      a.SetFileName(path);
      a.SetNormalizeGain(NormalizeGainQ14(NormalizeGainDb(measured, target)));
      const TLoudness out = Measure(Play(a));
      EXPECT_NEAR(out.Integrated, target, 1.0) << "target " << target;
      EXPECT_LE(out.TruePeak, kNormalizePeakCeiling + 0.1) << "target " << target;
    }
    // Off (unity, also after a gain was set and taken back): bit for bit.
    TMMAudioFile off;
    off.SetFileName(path);
    off.SetNormalizeGain(5000);
    off.SetNormalizeGain(16384);
    EXPECT_TRUE(Play(off) == today);
  }
}

TEST(Loudness, TheGainRuleKeepsTheTruePeakBelowTheCeiling) {
  struct Case {
    double lufs, peak, target, gain;
  };
  const Case cases[] = {
      {-40, -20, -23, 17},        // room to spare
      {-40, -10, -23, 9},         // the peak caps it at -1 dBTP
      {-8, -0.5, -23, -15},       // down: never capped
      {-HUGE_VAL, -HUGE_VAL, -18, 0},  // digital silence stays
  };
  for (const Case& c : cases) EXPECT_NEAR(NormalizeGainDb({c.lufs, c.peak}, c.target), c.gain, 1e-9) << c.lufs;
  // Between the samples: a quarter-rate sine at 45 degrees has samples at
  // 0.354 (-9 dBFS) and crests at 0.5 (-6 dBTP).
  const std::string between = Folder() + "/between.wav";
  ASSERT_TRUE(RunTool("sox -D -n -r 44100 -c 2 -b 16 -e signed-integer '" + between +
                      "' synth 3 sine 11025 0 12.5 vol 0.5"));
  TLoudness l;
  std::string error;
  ASSERT_TRUE(MeasureLoudness(between, l, error)) << error;
  EXPECT_NEAR(l.TruePeak, -6.02, 0.3);
  EXPECT_EQ(NormalizeGainQ14(0), 16384);
  EXPECT_EQ(NormalizeGainQ14(-6.0206), 8192);
}

// A cart measured while it plays takes its gain on air: the level glides to
// it over the glide time from where the fill stands (a step would click), and
// the next start takes it at once.
TEST(Loudness, APlayingCartGlidesToANewGainWithoutAStep) {
  struct Case {
    const char* cart;
    double lufs;
    int32_t gain;  // Q14
    double ratio;
  };
  const Case cases[] = {{"loud.wav", -8, 4096, 0.25}, {"quiet.flac", -40, 16384 * 4, 4.0}, {"loud.wav", -8, 0, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cart) + " gain " + std::to_string(c.gain));
    const std::string path = Cart(c.cart, c.lufs);
    ASSERT_FALSE(path.empty());
    TMMAudioFile plain;
    plain.SetFileName(path);
    const std::vector<int16_t> today = Play(plain);
    int loudest = 0;
    for (const int16_t v : today) loudest = std::max(loudest, std::abs(int{v}));
    auto loud = [&](size_t i) { return std::abs(int{today[i]}) * 4 > loudest; };

    TMMAudioFile a;
    a.SetFileName(path);
    a.OpenChain(8192);
    a.StartChain();
    std::vector<int16_t> out(4096 * 8);
    bool more = true;
    ASSERT_EQ(a.ReadBuffer(out.data(), 8192, more), 8192);
    a.SetNormalizeGain(c.gain);
    for (size_t at = 4096; at < out.size(); at += 4096) a.ReadBuffer(out.data() + at, 8192, more);
    // The gain of each loud sample against today's output.
    const size_t glide = 44100 * TMMAudioFile::kGlideMs / 1000 * 2;
    double last = 1.0, steepest = 0;
    for (size_t i = 4096; i < out.size(); ++i) {
      if (!loud(i)) continue;
      const double g = double(out[i]) / today[i];
      if (i >= 4096 + glide + 2) {
        ASSERT_NEAR(g, c.ratio, 0.01) << "sample " << i;
      }
      steepest = std::max(steepest, std::fabs(g - last));
      last = g;
    }
    // A step would move the gain by |1 - ratio| between two samples; the
    // glide moves it by a two-thousandth of that, under the rounding of
    // quiet samples.
    EXPECT_LT(steepest, 0.05 * std::fabs(1 - c.ratio));
    // The next start takes the gain at once.
    a.StopChain();
    a.SetPosition(0);
    a.StartChain();
    a.ReadBuffer(out.data(), 8192, more);
    for (size_t i = 200; i < 4096; ++i) {
      if (loud(i)) {
        ASSERT_NEAR(double(out[i]) / today[i], c.ratio, 0.01) << "sample " << i;
      }
    }
    a.StopChain();
    a.CloseChain();
  }
}

// Results of an analyser, waited for on a condition variable.
struct Results {
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<TLoudnessResult> list;
  TLoudnessAnalyser::Callback Callback() {
    return [this](const TLoudnessResult& r) {
      std::lock_guard<std::mutex> l(lock);
      list.push_back(r);
      arrived.notify_all();
    };
  }
  TLoudnessResult WaitFor(size_t count) {
    std::unique_lock<std::mutex> l(lock);
    arrived.wait(l, [&] { return list.size() >= count; });
    return list[count - 1];
  }
};

TEST(Loudness, MeasurementsSurviveARestartAndAreTakenAgainForAChangedFile) {
  testsupport::ScopedRegistry registry;
  const std::string source = Cart("quiet.flac", -40);
  ASSERT_FALSE(source.empty());
  const std::string path = Folder() + "/restart.flac";
  std::filesystem::copy_file(source, path, std::filesystem::copy_options::overwrite_existing);
  // The first run measures; the second, a restart, reads the store.
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "first run");
    TLoudnessCache cache;
    Results results;
    TLoudnessAnalyser analyser(cache, results.Callback());
    analyser.Enqueue(path);
    const TLoudnessResult r = results.WaitFor(1);
    ASSERT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(r.Cached, restarted);
    EXPECT_NEAR(r.Loudness.Integrated, -40, 0.5);
    if (!restarted) {
      ASSERT_TRUE(cuewell::platform::RegWriteQueue().Flush(5000));
      continue;
    }
    // The file changes (another cart under the same name): measured anew.
    std::filesystem::copy_file(Cart("loud.wav", -8), path, std::filesystem::copy_options::overwrite_existing);
    analyser.Enqueue(path);
    const TLoudnessResult again = results.WaitFor(2);
    ASSERT_TRUE(again.Ok) << again.Error;
    EXPECT_FALSE(again.Cached);
    EXPECT_NEAR(again.Loudness.Integrated, -8, 0.5);
  }
}

TEST(Loudness, ACancelStopsTheBankAndAnUnplayableFileIsNamed) {
  testsupport::ScopedRegistry registry;
  const std::string cart = Cart("loud.wav", -8);
  const std::string broken = Folder() + "/broken.flac";
  testsupport::WriteFile(broken, "not audio");
  ASSERT_FALSE(cart.empty());
  TLoudnessCache cache;
  Results results;
  TLoudnessAnalyser analyser(cache, results.Callback());
  analyser.Enqueue(broken);
  const TLoudnessResult r = results.WaitFor(1);
  EXPECT_FALSE(r.Ok);
  EXPECT_NE(r.Error.find("broken.flac"), std::string::npos) << r.Error;
  // A bank of copies, cancelled at once: nothing more is handed over once
  // Cancel has returned, and the analyser takes new work after it.
  std::vector<std::string> bank;
  for (int i = 0; i < 16; ++i) {
    bank.push_back(Folder() + "/bank" + std::to_string(i) + ".wav");
    std::filesystem::copy_file(cart, bank.back(), std::filesystem::copy_options::overwrite_existing);
  }
  for (const std::string& copy : bank) analyser.Enqueue(copy);
  analyser.Cancel();
  EXPECT_LE(analyser.Pending(), 1u);  // at most the one being stopped
  size_t after = 0;
  {
    std::lock_guard<std::mutex> l(results.lock);
    after = results.list.size();
  }
  analyser.Enqueue(cart);
  const TLoudnessResult last = results.WaitFor(after + 1);
  EXPECT_EQ(last.Path, cart);
  EXPECT_TRUE(last.Ok) << last.Error;
}

}  // namespace

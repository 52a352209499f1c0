// The player core's loudness normalisation, on the null and file: devices
// with a private settings store: a quiet and a loud cart are heard at the
// target; off, the output is the one without the feature, bit for bit; a Play
// never waits for a measurement (an unmeasured cart starts at unity and takes
// its gain on air); measurements survive a restart and are taken again for a
// changed file; a bank change cancels what the old bank queued.
#include <gtest/gtest.h>
#include <utime.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "engine/output/MMWavOut.h"
#include "engine/sources/MMAudio.h"
#include "engine/sources/MMLoudness.h"
#include "platform/MessageQueue.h"
#include "platform/RegWriteQueue.h"
#include "platform/WaveOut.h"
#include "player/Player.h"
#include "support/LoudnessCarts.h"
#include "support/MainLoop.h"
#include "support/PlayerTestBase.h"
#include "support/TempDir.h"

namespace cp = cuewell::platform;
using cuewell::player::TLoudnessState;
using cuewell::player::TPlayer;
using cuewell::player::TPlayerObserver;
using cuewell::player::TSlotLoudness;

namespace {

// The loudness reports, in order.
class LoudnessRecorder : public TPlayerObserver {
 public:
  struct Slot {
    int slot;
    TSlotLoudness loudness;
  };
  std::vector<Slot> Slots;
  std::vector<std::pair<int, int>> Progress;
  std::vector<std::string> Errors;
  void SlotLoudnessChanged(int slot, const TSlotLoudness& loudness) override { Slots.push_back({slot, loudness}); }
  void LoudnessProgress(int done, int total) override { Progress.emplace_back(done, total); }
  void PlayerMessage(cuewell::player::TPlayerNote kind, const std::string& text) override {
    if (kind == cuewell::player::TPlayerNote::Error) Errors.push_back(text);
  }
};

class PlayerLoudness : public testsupport::PlayerTestBase {
 protected:
  std::string Cart(const std::string& name, double lufs, double seconds = 3) {
    const std::string path = loudnesscarts::Cart(m_registry.Dir().Path().string(), name, lufs, seconds);
    EXPECT_FALSE(path.empty()) << "ffmpeg made no " << name;
    return path;
  }
  static bool Settled(const TPlayer& p, int slot) {
    const TLoudnessState s = p.SlotLoudness(slot).State;
    return s == TLoudnessState::Measured || s == TLoudnessState::Failed;
  }
  // Handles messages until slot n's measurement has arrived.
  static bool WaitMeasured(const TPlayer& p, int slot) {
    return testsupport::PumpUntil([&] { return Settled(p, slot); }, 60000);
  }
  // Plays slot n on a file: device (as fast as the chain delivers) to its
  // end; the recording's path.
  std::string Record(TPlayer& p, int slot, const std::string& name) {
    const std::string out = m_registry.Dir().File(name);
    cp::SetWaveOutBackend("file:" + out + ":fast");
    EXPECT_TRUE(p.Play(slot));
    EXPECT_TRUE(testsupport::PumpUntil(
        [&] {
          if (p.OnAir()) p.Tick();
          return !p.OnAir();
        },
        60000));
    cp::SetWaveOutBackend("null:fast");
    return out;
  }

  LoudnessRecorder m_seen;
};

TEST_F(PlayerLoudness, QuietAndLoudCartsAreHeardAtTheTargetAndOffIsBitExact) {
  for (const loudnesscarts::Level& c : loudnesscarts::kQuietAndLoud) {
    SCOPED_TRACE(c.name);
    const std::string cart = Cart(c.name, c.lufs);
    TPlayer p(&m_seen);
    p.Start("no_such_plugin.dll");
    ASSERT_TRUE(p.Load(1, cart));
    ASSERT_TRUE(WaitMeasured(p, 1));
    ASSERT_EQ(p.SlotLoudness(1).State, TLoudnessState::Measured) << p.SlotLoudness(1).Error;
    EXPECT_NEAR(p.SlotLoudness(1).Loudness.Integrated, c.lufs, 0.5);
    const std::string base = std::string(c.name) + ".";
    const std::string off = testsupport::ReadFile(Record(p, 1, base + "off.wav"));
    for (const int target : kNormalizeTargets) {
      p.SetNormalize(true, target);
      TLoudness heard;
      std::string error;
      ASSERT_TRUE(MeasureLoudness(Record(p, 1, base + std::to_string(-target) + ".wav"), heard, error)) << error;
      EXPECT_NEAR(heard.Integrated, target, 1.0) << "target " << target;
      EXPECT_LE(heard.TruePeak, kNormalizePeakCeiling + 0.2) << "target " << target;
    }
    // Off again: what was heard before normalisation was ever on, bit for bit.
    p.SetNormalize(false, -16);
    const std::string again = testsupport::ReadFile(Record(p, 1, base + "off-again.wav"));
    // The window ends a cart from its displays' cycle, so a device as fast
    // as the chain records some silence behind it, more or less.
    const size_t sound = 44 + 3 * 176400;
    ASSERT_GE(off.size(), sound);
    ASSERT_GE(again.size(), sound);
    EXPECT_TRUE(again.compare(44, sound - 44, off, 44, sound - 44) == 0);
    EXPECT_EQ(static_cast<size_t>(std::count(again.begin() + sound, again.end(), '\0')), again.size() - sound)
        << "silence behind it";
  }
  EXPECT_TRUE(m_seen.Errors.empty()) << m_seen.Errors.front();
}

TEST_F(PlayerLoudness, APlayNeverWaitsAnUnmeasuredCartStartsAtUnityAndTakesItsGainOnAir) {
  const std::string cart = Cart("loud.wav", -8, 8);
  cp::SetWaveOutBackend("null");  // real time: the cart is still on air when its measurement comes
  TPlayer p(&m_seen);
  p.Start("no_such_plugin.dll");
  p.SetNormalize(true, -23);
  ASSERT_TRUE(p.Load(2, cart));
  // Nothing of the worker is handled before the Play: the cart is unmeasured.
  EXPECT_EQ(p.SlotLoudness(2).State, TLoudnessState::Pending);
  EXPECT_EQ(p.SlotLoudnessText(2), "measuring\u2026");
  ASSERT_TRUE(p.Play(2));
  EXPECT_EQ(p.AudioFile(2)->NormalizeGain(), 16384);
  ASSERT_TRUE(WaitMeasured(p, 2));
  ASSERT_TRUE(p.OnAir());
  const TLoudness l = p.SlotLoudness(2).Loudness;
  EXPECT_EQ(p.AudioFile(2)->NormalizeGain(), NormalizeGainQ14(NormalizeGainDb(l, -23)));
  EXPECT_LT(p.AudioFile(2)->NormalizeGain(), 16384 / 4);
  // The tooltip's words: loudness, true peak, the gain applied.
  EXPECT_NE(p.SlotLoudnessText(2).find(" LUFS, "), std::string::npos) << p.SlotLoudnessText(2);
  EXPECT_NE(p.SlotLoudnessText(2).find(" dBTP (gain \u2212"), std::string::npos) << p.SlotLoudnessText(2);
  // Off while on air: back to unity (gliding), nothing else touched.
  p.SetNormalize(false, -23);
  EXPECT_EQ(p.AudioFile(2)->NormalizeGain(), 16384);
  p.Stop(2);
  EXPECT_TRUE(m_seen.Errors.empty()) << m_seen.Errors.front();
}

TEST_F(PlayerLoudness, MeasurementsSurviveARestartAndAreTakenAgainForAChangedFile) {
  const std::string loud = Cart("loud.wav", -8), quiet = Cart("quiet.wav", -30);
  const std::string cart = m_registry.Dir().File("cart.wav");
  std::filesystem::copy_file(loud, cart);
  {
    TPlayer first(&m_seen);
    first.Start("no_such_plugin.dll");
    ASSERT_TRUE(first.Load(5, cart));
    ASSERT_TRUE(WaitMeasured(first, 5));
    EXPECT_FALSE(first.SlotLoudness(5).Cached);
    ASSERT_TRUE(first.FlushSettings(20000));
    ASSERT_TRUE(cp::RegWriteQueue().Flush(20000));
  }
  struct Change {
    const char* what;
    std::string from;  // copied over the cart; "" only touches it
    double lufs;
  };
  const Change changes[] = {{"restart", "", -8}, {"touched", "-", -8}, {"replaced", quiet, -30}};
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    if (c.from == "-") {
      // Same size and sound, another modification time.
      struct utimbuf times {
        1000000000, 1000000000
      };
      ASSERT_EQ(::utime(cart.c_str(), &times), 0);
    } else if (!c.from.empty()) {
      std::filesystem::copy_file(c.from, cart, std::filesystem::copy_options::overwrite_existing);
    }
    m_seen.Slots.clear();
    // A restart: a new player on the same store restores the bank.
    TPlayer again(&m_seen);
    again.Start("no_such_plugin.dll");
    ASSERT_TRUE(WaitMeasured(again, 5));
    const TSlotLoudness l = again.SlotLoudness(5);
    EXPECT_EQ(l.Cached, c.from.empty()) << "taken from the store only while the file is the one measured";
    EXPECT_NEAR(l.Loudness.Integrated, c.lufs, 0.5);
    ASSERT_TRUE(cp::RegWriteQueue().Flush(20000));
  }
}

TEST_F(PlayerLoudness, ABankChangeCancelsWhatTheOldBankQueued) {
  // Sixteen carts long enough that measuring them all takes a while.
  const std::string source = Cart("long.flac", -20, 10);
  std::vector<std::string> bank;
  TPlayer p(&m_seen);
  p.Start("no_such_plugin.dll");
  for (int n = 1; n <= 16; ++n) {
    bank.push_back(m_registry.Dir().File("bank" + std::to_string(n) + ".flac"));
    std::filesystem::copy_file(source, bank.back());
    ASSERT_TRUE(p.Load(n, bank.back()));
  }
  EXPECT_EQ(m_seen.Progress.back(), std::make_pair(0, 16));
  m_seen.Progress.clear();
  p.SetBank(1);
  EXPECT_EQ(m_seen.Progress, (std::vector<std::pair<int, int>>{{0, 0}})) << "the bar goes at once";
  for (int n = 1; n <= 16; ++n) EXPECT_EQ(p.SlotLoudness(n).State, TLoudnessState::Unknown) << n;
  // The worker takes its queue in order: had the old bank's carts stayed
  // queued, all of them would be measured before the new bank's one.
  const std::string next = Cart("next.wav", -12);
  m_seen.Progress.clear();
  ASSERT_TRUE(p.Load(1, next));
  ASSERT_TRUE(WaitMeasured(p, 1));
  EXPECT_EQ(m_seen.Progress, (std::vector<std::pair<int, int>>{{0, 1}, {1, 1}, {0, 0}}));
  ASSERT_TRUE(cp::RegWriteQueue().Flush(20000));
  TLoudnessCache stored;
  stored.Load();
  int measured = 0;
  for (const std::string& path : bank) {
    TFileStamp stamp;
    ASSERT_TRUE(StampFile(path, stamp));
    measured += stored.Find(path, stamp) ? 1 : 0;
  }
  EXPECT_LT(measured, 16) << "the old bank's queue was dropped";
  // Back to the old bank: its carts are asked for again.
  p.SetBank(0);
  EXPECT_EQ(m_seen.Progress.back(), std::make_pair(0, 16));
}

}  // namespace

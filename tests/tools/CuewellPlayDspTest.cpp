// cuewell-play --dsp: the chain through the plug-in host with dsp_enh.so,
// played into a WAVE file (file:PATH:fast) with a registry of its own.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/core/MMUtils.h"
#include "engine/processing/MMEnhancerSettings.h"
#include "engine/processing/MMPlugIn.h"
#include "support/WaveTestUtil.h"
#include "tools/PlayerRun.h"

using namespace wavetest;

namespace {

class CuewellPlayDsp : public ::testing::Test {
 protected:
  // Runs cuewell-play into out.wav; the exit code, or -1 for a signal or
  // the 60 s timeout.
  int Play(const std::string& args, const std::string& output = "") {
    return playrun::CuewellPlay(dir.Path().string(), args,
                                output.empty() ? "file:" + dir.File("out.wav") + ":fast" : output,
                                dir.File("registry.sqlite"))
        .exitCode;
  }
  std::vector<int16_t> Samples(const std::string& wav) { return playrun::SoxSamples(wav, dir.File("samples.raw")); }
  static double RmsDb(const std::vector<int16_t>& s, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += static_cast<double>(s[i]) * s[i];
    return 20.0 * std::log10(std::sqrt(sum / static_cast<double>(to - from)) / 32768.0);
  }
  TempDir dir;
};

const char* kCD = "-r 44100 -c 2 -b 16 -e signed-integer";

TEST_F(CuewellPlayDsp, HotFilesStayUnderTheCeilingAndQuietTonesPass) {
  ASSERT_TRUE(Sox(dir.File("hot.wav"), kCD, 3, "pinknoise norm 0 gain 6"));
  ASSERT_EQ(Play("--dsp hot.wav"), 0) << ReadFile(dir.File("stderr"));
  const auto hot = Samples(dir.File("out.wav"));
  ASSERT_GT(hot.size(), 44100u * 2 * 3);
  int32_t peak = 0;
  for (int16_t s : hot) peak = std::max(peak, std::abs(static_cast<int32_t>(s)));
  EXPECT_LE(peak, 31656);
  EXPECT_GT(RmsDb(hot, 44100 * 2, 44100 * 2 * 3), -30.0);

  // The settings were written as the player writes them.
  setenv("CUEWELL_REGISTRY", dir.File("registry.sqlite").c_str(), 1);
  for (const auto& s : kPlayerEnhancerSettings)
    EXPECT_EQ(ReadRegValue(HKEY_LOCAL_MACHINE, kEnhancerSettingsKey, s.Name, TMMVariant(int32_t{-1})).AsInteger(),
              s.Value)
        << s.Name;
  unsetenv("CUEWELL_REGISTRY");

  // A -20 dBFS tone keeps its level through the whole chain.
  ASSERT_TRUE(Sox(dir.File("tone.wav"), kCD, 3, "sine 1000 vol -20dB"));
  ASSERT_EQ(Play("--dsp tone.wav"), 0) << ReadFile(dir.File("stderr"));
  const auto in = Samples(dir.File("tone.wav")), out = Samples(dir.File("out.wav"));
  ASSERT_GE(out.size(), in.size());
  EXPECT_NEAR(RmsDb(out, 44100 * 2 * 2, 44100 * 2 * 3 - 1000), RmsDb(in, 44100 * 2 * 2, 44100 * 2 * 3 - 1000), 1.0);
}

// dsp_enh delays the sound by 5 ms and its filters ring on after that: the
// sound leaves the plug-in up to the host's tail allowance after the file's
// last frame. In real time the player ends the file only once that much was
// heard: what the device recorded is the sound of the :fast run (which plays
// on through the mixers' silence) to its last nonzero sample, and silence
// after it (the stop's fade finds nothing left to fade).
TEST_F(CuewellPlayDsp, ThePlugInsTailIsHeardInRealTime) {
  ASSERT_TRUE(Sox(dir.File("tone.wav"), kCD, 0.5, "sine 440 vol 0.5"));
  ASSERT_EQ(Play("--dsp tone.wav"), 0) << ReadFile(dir.File("stderr"));
  const auto fast = Samples(dir.File("out.wav"));
  ASSERT_EQ(Play("--dsp tone.wav", "file:" + dir.File("realtime.wav")), 0) << ReadFile(dir.File("stderr"));
  const auto heard = Samples(dir.File("realtime.wav"));
  size_t end = 0;  // after the last nonzero sample
  for (size_t k = 0; k < fast.size(); ++k)
    if (fast[k] != 0) end = k + 1;
  ASSERT_GT(end, 2u * (22050 + 441)) << "the tail leaves the plug-in more than 10 ms after the file's end";
  ASSERT_LE(end, 2u * (22050 + 44100 * TMMDSPPlugin::kTailMs / 1000)) << "within the allowance";
  ASSERT_GE(heard.size(), end);
  EXPECT_TRUE(std::equal(heard.begin(), heard.begin() + static_cast<long>(end), fast.begin()))
      << "the whole sound, as the :fast run has it";
  EXPECT_TRUE(std::all_of(heard.begin() + static_cast<long>(end), heard.end(), [](int16_t v) { return v == 0; }))
      << "then silence";
}

}  // namespace

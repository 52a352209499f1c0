// Multichannel WAVE files made by sox and ffmpeg, mixed down to the chain's
// stereo by the conversion stream. ffmpeg's own down-mix of the same file is
// the reference; no layout may clip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "AcmTestFiles.h"
#include "engine/core/MMWaveFormat.h"
#include "engine/sources/MMACMSup.h"

namespace {

using acmtest::AsSamples;
using acmtest::ConvertAll;
using acmtest::TempDir;
using acmtest::ToneLevel;
using acmtest::WaveFile;

// A file with one tone per channel (200, 300, ... Hz), each at `volume` of
// full scale, made by sox; `layout` (an ffmpeg layout name) re-labels its
// channels, "" keeps what sox writes.
std::string MakeTones(const std::string& name, int channels, const std::string& layout, double volume = 0.45) {
  const std::string dir = TempDir();
  const std::string raw = dir + "/" + name + ".sox.wav", path = dir + "/" + name + ".wav";
  std::string synth;
  for (int c = 0; c < channels; ++c) synth += " sine " + std::to_string(200 + 100 * c);
  if (!acmtest::Run("sox -n -D -r 48000 -b 16 -e signed-integer -c " + std::to_string(channels) + " " + raw + " synth 0.5" +
           synth + " vol " + std::to_string(volume)))
    return "";
  if (layout.empty()) return raw;
  if (!acmtest::Run("ffmpeg -v error -y -i " + raw + " -af 'channelmap=channel_layout=" + layout + "' -c:a pcm_s16le " + path))
    return "";
  return path;
}

uint32_t Mask(const WaveFile& w) {
  if (w.format.size() < 40) return 0;
  uint32_t m;
  std::memcpy(&m, w.format.data() + 20, 4);
  return m;
}

WAVEFORMATEX Stereo48k() {
  WAVEFORMATEX f{};
  MakePCMFormat(f, 16, 2, 48000);
  return f;
}

}  // namespace

TEST(Multichannel, EveryStandardLayoutMixesDownAsFfmpegDoes) {
  struct Case {
    const char* name;
    int channels;
    const char* layout;
    uint32_t mask;  // as written into the file
  };
  const Case cases[] = {
      {"5.1 by sox", 6, "", 0x3F},
      {"5.1(side)", 6, "5.1(side)", 0x60F},
      {"7.1", 8, "7.1", 0x63F},
      {"quad", 4, "quad", 0x33},
      {"5.0", 5, "5.0", 0x37},
      {"6.1", 7, "6.1", 0x70F},
  };
  const WAVEFORMATEX stereo = Stereo48k();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = MakeTones("tones" + std::to_string(&c - cases), c.channels, c.layout);
    ASSERT_FALSE(file.empty());
    WaveFile w;
    ASSERT_TRUE(acmtest::ReadWave(file, w));
    ASSERT_EQ(w.Format()->wFormatTag, 0xFFFE);
    ASSERT_EQ(Mask(w), c.mask);
    ASSERT_TRUE(CanConvert(w.Format(), &stereo, true));
    const auto ours = AsSamples(ConvertAll(w.Format(), w.data, &stereo, 8192));
    const auto theirs = acmtest::FfmpegDecode(file, "-ac 2");
    ASSERT_EQ(ours.size(), theirs.size());
    int worst = 0;
    for (size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::abs(ours[i] - theirs[i]));
    EXPECT_LE(worst, 2) << "largest difference to ffmpeg's down-mix";
    EXPECT_GT(acmtest::Rms(ours, 2, 0), 1000);
  }
}

TEST(Multichannel, PlainHeadersAndUnknownMasksGetTheUsualLayout) {
  const WAVEFORMATEX stereo = Stereo48k();
  // The same 5.1 samples under a plain PCM header mix as the declared 5.1.
  const std::string file = MakeTones("plain51", 6, "");
  WaveFile w;
  ASSERT_TRUE(acmtest::ReadWave(file, w));
  const auto declared = ConvertAll(w.Format(), w.data, &stereo, 8192);
  WAVEFORMATEX plain{};
  MakePCMFormat(plain, 16, 6, 48000);
  EXPECT_EQ(ConvertAll(&plain, w.data, &stereo, 8192), declared);

  // sox writes no mask for 3 channels: left, right and centre.
  const std::string three = MakeTones("three", 3, "");
  WaveFile t;
  ASSERT_TRUE(acmtest::ReadWave(three, t));
  ASSERT_EQ(Mask(t), 0u);
  const auto s = AsSamples(ConvertAll(t.Format(), t.data, &stereo, 8192));
  ASSERT_EQ(s.size(), t.data.size() / 3);
  const double full = 0.45 * 32767;
  // 200 Hz on the left only, 300 Hz on the right only, 400 Hz (centre) on both.
  EXPECT_NEAR(ToneLevel(s, 2, 0, 48000, 200, 4800, 9600) / full, 0.586, 0.01);
  EXPECT_LT(ToneLevel(s, 2, 1, 48000, 200, 4800, 9600) / full, 0.01);
  EXPECT_NEAR(ToneLevel(s, 2, 1, 48000, 300, 4800, 9600) / full, 0.586, 0.01);
  EXPECT_NEAR(ToneLevel(s, 2, 0, 48000, 400, 4800, 9600) / full, 0.414, 0.01);
  EXPECT_NEAR(ToneLevel(s, 2, 1, 48000, 400, 4800, 9600) / full, 0.414, 0.01);
}

TEST(Multichannel, FullScaleInEveryChannelDoesNotClip) {
  // Every channel the same tone at 98 % of full scale, in phase: a plain sum
  // would be 2.4 times too loud.
  const std::string dir = TempDir();
  for (int channels : {6, 8}) {
    SCOPED_TRACE(channels);
    const std::string file = dir + "/loud" + std::to_string(channels) + ".wav";
    ASSERT_TRUE(acmtest::Run("sox -n -D -r 48000 -b 16 -e signed-integer -c " + std::to_string(channels) + " " + file +
                    " synth 0.3 sine 500 vol 0.98"));
    WaveFile w;
    ASSERT_TRUE(acmtest::ReadWave(file, w));
    for (const uint32_t rate : {48000u, 44100u}) {
      WAVEFORMATEX stereo{};
      MakePCMFormat(stereo, 16, 2, rate);
      const auto s = AsSamples(ConvertAll(w.Format(), w.data, &stereo, 8192));
      ASSERT_FALSE(s.empty());
      int peak = 0, pinned = 0;
      for (int16_t v : s) {
        peak = std::max(peak, std::abs(int(v)));
        if (v >= 32767 || v <= -32767) ++pinned;
      }
      EXPECT_EQ(pinned, 0) << rate;
      EXPECT_NEAR(peak, 0.98 * 32767, 0.02 * 32767) << "the mix keeps the level of its loudest speaker";
    }
  }
}

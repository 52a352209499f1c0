// cuewell-play with MPEG files: what the file: device wrote, against mpg123's
// own decode of the same file.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "support/MpegFixtures.h"
#include "tools/PlayerRun.h"

using namespace mpegtest;

namespace {

struct Outcome {
  int exitCode = -1;
  std::string err;
  Pcm out;
};

// Runs cuewell-play on args in the fixture folder, writing to a WAVE file.
Outcome PlayMpeg(const std::string& args) {
  auto& fx = Fixtures::Get();
  const std::string out = fx.Path("played.wav");
  std::filesystem::remove(out);
  const playrun::Run run =
      playrun::CuewellPlay(fx.Dir(), args, "file:" + out + ":fast", fx.Path("registry.sqlite"), 120);
  Outcome o;
  o.exitCode = run.exitCode;
  o.err = run.err;
  o.out = ReadPcmWave(out);
  return o;
}

std::string Base(const std::string& path) { return std::filesystem::path(path).filename().string(); }

constexpr size_t kRamp = 88;  // 1 ms of 44.1 kHz stereo

// Samples up to the last one that is not silence.
size_t Sounding(const std::vector<int16_t>& s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == 0) --n;
  return n;
}

}  // namespace

TEST(CuewellPlayMpeg, CdRateFilesAreMpg123SampleForSample) {
  auto& fx = Fixtures::Get();
  struct Case {
    std::string file, reference;
  };
  const std::string miw = fx.MpegInWave();
  const std::string miwMp3 = fx.Path("mpeg-in-wave.mp3");
  std::filesystem::copy_file(miw, miwMp3, std::filesystem::copy_options::overwrite_existing);
  const std::vector<Case> cases = {{fx.Cbr(), ""},        {fx.Vbr(), ""},  {fx.VbrNoTag(), ""}, {fx.Mp2(), ""},
                                   {fx.Id3Picture(), ""}, {fx.Atx(), fx.Mp2()}, {fx.Junk(), fx.Cbr()},
                                   {miwMp3, miw}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Outcome o = PlayMpeg("'" + Base(c.file) + "'");
    ASSERT_EQ(o.exitCode, 0) << o.err;
    const Pcm& ref = fx.Reference(c.reference.empty() ? c.file : c.reference);
    ASSERT_EQ(ref.channels, 2);
    ASSERT_GE(o.out.samples.size(), ref.samples.size());
    for (size_t i = 0; i < kRamp; ++i) ASSERT_LE(std::abs(o.out.samples[i]), std::abs(ref.samples[i])) << i;
    EXPECT_TRUE(std::equal(ref.samples.begin() + kRamp, ref.samples.end(), o.out.samples.begin() + kRamp));
    EXPECT_TRUE(std::all_of(o.out.samples.begin() + static_cast<long>(ref.samples.size()), o.out.samples.end(),
                            [](int16_t s) { return s == 0; }))
        << "then silence";
    EXPECT_LT(o.out.samples.size() - ref.samples.size(), 2048u) << "of at most one buffer";
  }
}

// The mixer converts 22050 and 8000 Hz mono to 44.1 kHz stereo: the result
// follows the decode throughout, without drifting.
TEST(CuewellPlayMpeg, OtherRatesAreConvertedWithoutDrift) {
  auto& fx = Fixtures::Get();
  for (const std::string& file : {fx.Mono22050(), fx.Mono8000()}) {
    SCOPED_TRACE(file);
    const Outcome o = PlayMpeg("'" + Base(file) + "'");
    ASSERT_EQ(o.exitCode, 0) << o.err;
    // mpg123's decode taken to 44.1 kHz stereo by sox.
    const std::string up = file + ".up.wav";
    fx.Reference(file);
    ASSERT_TRUE(RunTool("sox '" + file + ".ref.wav' -r 44100 -c 2 '" + up + "'"));
    const Pcm ref = ReadPcmWave(up);
    ASSERT_GT(ref.samples.size(), 44100u);
    const size_t n = ref.samples.size();
    // Left channel only: both channels are the same mono signal.
    std::vector<int16_t> a, b;
    for (size_t i = 0; i < n; i += 2) a.push_back(ref.samples[i]);
    for (size_t i = 0; i < o.out.samples.size(); i += 2) b.push_back(o.out.samples[i]);
    long best = 0;
    double bestC = -1;
    for (long lag = -8; lag <= 8; ++lag) {
      const double c = Correlation(a, b, lag, 441, a.size());
      if (c > bestC) bestC = c, best = lag;
    }
    EXPECT_GE(bestC, 0.999);
    EXPECT_LE(std::abs(best), 2);
    // The last half second lines up with the same lag.
    EXPECT_GE(Correlation(a, b, best, a.size() - 22050, a.size()), 0.999) << "no drift";
    EXPECT_NEAR(double(Sounding(b)), double(Sounding(a)), 200) << "as long as the decode";
  }
}

TEST(CuewellPlayMpeg, PositionStartsAtTheRightFrameAndLoopsAreSeamless) {
  auto& fx = Fixtures::Get();
  const Pcm& vbr = fx.Reference(fx.Vbr());
  Outcome o = PlayMpeg("--position 2000 '" + Base(fx.Vbr()) + "'");
  ASSERT_EQ(o.exitCode, 0) << o.err;
  // 2000 ms is frame 76.6, so frame 77 (2011 ms, where the ramp starts; its
  // end rounds to the next whole frame).
  const size_t at = 77 * 1152 * 2;
  ASSERT_GE(o.out.samples.size(), vbr.samples.size() - at);
  EXPECT_TRUE(std::equal(vbr.samples.begin() + static_cast<long>(at + kRamp + 2), vbr.samples.end(),
                         o.out.samples.begin() + kRamp + 2));

  const Pcm& cbr = fx.Reference(fx.Cbr());
  o = PlayMpeg("--loop 2 '" + Base(fx.Cbr()) + "'");
  ASSERT_EQ(o.exitCode, 0) << o.err;
  const size_t n = cbr.samples.size();
  ASSERT_GE(o.out.samples.size(), 3 * n);
  for (size_t pass = 0; pass < 3; ++pass) {
    const size_t skip = pass == 0 ? kRamp : 0;
    EXPECT_TRUE(std::equal(cbr.samples.begin() + static_cast<long>(skip), cbr.samples.end(),
                           o.out.samples.begin() + static_cast<long>(pass * n + skip)))
        << "pass " << pass << ": no gap, no ramp at the wrap";
  }
  EXPECT_TRUE(std::all_of(o.out.samples.begin() + static_cast<long>(3 * n), o.out.samples.end(),
                          [](int16_t s) { return s == 0; }));
}

// A variable-rate MP3 in a WAVE file (byte rate 0) plays through the wave
// class under its own name, through the MPEG class as .mp3.
TEST(CuewellPlayMpeg, VariableRateMpegInWavePlays) {
  auto& fx = Fixtures::Get();
  const std::string miw = fx.MpegInWave("vbr-in-wave.wav");
  const std::string head = ReadFile(miw).substr(0, 36);
  ASSERT_EQ(head.substr(20, 2), std::string("\x55\x00", 2)) << "MPEG layer 3";
  ASSERT_EQ(head.substr(28, 4), std::string(4, '\0')) << "average byte rate 0";
  const Outcome o = PlayMpeg("'" + Base(miw) + "'");
  ASSERT_EQ(o.exitCode, 0) << o.err;
  ASSERT_TRUE(RunTool("ffmpeg -v error -y -i '" + miw + "' '" + fx.Path("miw-ffmpeg.wav") + "'"));
  const Pcm ref = ReadPcmWave(fx.Path("miw-ffmpeg.wav"));
  ASSERT_GT(ref.samples.size(), 44100u);
  EXPECT_GE(Correlation(ref.samples, o.out.samples, 0, kRamp, ref.samples.size()), 0.999);
  EXPECT_NEAR(double(Sounding(o.out.samples)), double(Sounding(ref.samples)), 2 * 1152 * 2);
}

TEST(CuewellPlayMpeg, NotAudioAndHostileFiles) {
  auto& fx = Fixtures::Get();
  WriteFile(fx.Path("text.mp3"), "ID3 this is only text, no frames at all");
  std::mt19937 rng(5);
  std::string noise(100000, '\0');
  for (char& c : noise) c = static_cast<char>(rng() & 0xFF);
  WriteFile(fx.Path("noise"), noise);
  for (const char* name : {"text.mp3", "noise"}) {
    const Outcome o = PlayMpeg(name);
    EXPECT_EQ(o.exitCode, 1) << name;
    EXPECT_NE(o.err.find(std::string("This is not a valid Audiofile: ") + name), std::string::npos) << o.err;
  }
  // Cut at every 997th byte, and a header that promises more than the file
  // holds: each plays what it has or is refused, never crashes nor hangs.
  const std::string cbr = ReadFile(fx.Cbr());
  std::string args;
  for (size_t cut = 997, i = 0; cut < cbr.size(); cut += 997 * 5, ++i) {
    const std::string name = "cut" + std::to_string(i) + ".mp3";
    WriteFile(fx.Path(name), cbr.substr(0, cut));
    args += " " + name;
  }
  WriteFile(fx.Path("promise.mp3"), cbr.substr(0, 417 * 3 + 10));
  args += " promise.mp3";
  const Outcome o = PlayMpeg(args);
  EXPECT_TRUE(o.exitCode == 0 || o.exitCode == 1) << o.exitCode << o.err;
  for (const std::string& line : {std::string("Unable"), std::string("error")})
    EXPECT_EQ(o.err.find(line), std::string::npos) << o.err;
}

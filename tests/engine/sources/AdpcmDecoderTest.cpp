// The ADPCM block decoders against ffmpeg's and sox's files and decodes, and
// on hand-made blocks for the edges.
#include <gtest/gtest.h>

#include <random>

#include "AcmTestFiles.h"
#include "engine/sources/MMADPCM.h"

namespace {

using acmtest::WaveFile;

std::vector<int16_t> DecodeMS(const WaveFile& w, uint32_t piece = 0) {
  const WAVEFORMATEX* f = w.Format();
  const uint16_t spb = MSADPCMSamplesPerBlock(f);
  const uint32_t blocks = uint32_t((w.data.size() + f->nBlockAlign - 1) / f->nBlockAlign);
  std::vector<uint8_t> out(size_t(blocks) * spb * f->nChannels * 2);
  if (piece == 0) piece = uint32_t(w.data.size());
  piece -= piece % f->nBlockAlign;
  uint32_t made = 0;
  for (size_t pos = 0; pos < w.data.size(); pos += piece) {
    const uint32_t n = uint32_t(std::min<size_t>(piece, w.data.size() - pos));
    made += MSADPCMDecode(w.data.data() + pos, n, out.data() + made, uint32_t(out.size()) - made, f->nChannels,
                          f->nBlockAlign, spb, 16);
  }
  out.resize(made);
  return acmtest::AsSamples(out);
}

struct MSFile {
  const char* name;
  std::string command;  // {} is the output path
};

// Two independent decoders as references: sox follows the published decoder
// (predictions floor, as ours do) and must match sample for sample; ffmpeg
// truncates the prediction toward zero, so it may differ by a few steps inside
// a block but never drifts, since every block restarts from its header.
TEST(AdpcmMicrosoft, MatchesSoxExactlyAndFfmpegClosely) {
  const std::string dir = acmtest::TempDir();
  const MSFile files[] = {
      {"ffmpeg mono 512", "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=22050:duration=0.5 "
                          "-acodec adpcm_ms -block_size 512 {}"},
      {"ffmpeg stereo", "ffmpeg -v error -y " + acmtest::ToneArgs(2) + " -ar 22050 -acodec adpcm_ms {}"},
      {"sox stereo", "sox -n -r 22050 -c 2 -e ms-adpcm {} synth 0.5 sine 440 sine 1000"},
      {"sox mono noise", "sox -n -r 11025 -c 1 -e ms-adpcm {} synth 0.5 whitenoise vol 0.9"},
  };
  int k = 0;
  for (const MSFile& file : files) {
    const std::string path = dir + "/ms" + std::to_string(k++) + ".wav";
    std::string cmd = file.command;
    cmd.replace(cmd.find("{}"), 2, path);
    ASSERT_TRUE(acmtest::Run(cmd)) << file.name;
    WaveFile w;
    ASSERT_TRUE(acmtest::ReadWave(path, w)) << file.name;
    ASSERT_TRUE(IsDecodableMSADPCM(w.Format())) << file.name;
    const auto ours = DecodeMS(w);
    ASSERT_TRUE(acmtest::Run("sox " + path + " -t s16 " + path + ".sox.raw")) << file.name;
    const auto sox = acmtest::AsSamples(acmtest::ReadFile(path + ".sox.raw"));
    ASSERT_EQ(ours.size(), sox.size()) << file.name;
    EXPECT_TRUE(ours == sox) << file.name;

    const auto ff = acmtest::FfmpegDecode(path);
    ASSERT_EQ(ours.size(), ff.size()) << file.name;
    int maxDiff = 0;
    double sumDiff = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
      const int d = std::abs(int(ours[i]) - int(ff[i]));
      maxDiff = std::max(maxDiff, d);
      sumDiff += d;
    }
    EXPECT_LE(maxDiff, 256) << file.name;
    EXPECT_LE(sumDiff / double(ours.size()), 32.0) << file.name;
    EXPECT_EQ(DecodeMS(w, 4096), ours) << file.name;  // block by block is the same
  }
}

TEST(AdpcmMicrosoft, FourKilobytesOf512ByteBlocksGive8096Samples) {
  const std::string path = acmtest::TempDir() + "/ms512.wav";
  ASSERT_TRUE(acmtest::Run("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=22050:duration=1 "
                           "-acodec adpcm_ms -block_size 512 " + path));
  WaveFile w;
  ASSERT_TRUE(acmtest::ReadWave(path, w));
  ASSERT_EQ(w.Format()->nBlockAlign, 512);
  ASSERT_EQ(MSADPCMSamplesPerBlock(w.Format()), 1012);
  std::vector<uint8_t> out(1012 * 2 * 8);
  EXPECT_EQ(MSADPCMDecode(w.data.data(), 4096, out.data(), uint32_t(out.size()), 1, 512, 1012, 16), 16192u);
  // 8-bit output: the same samples, divided by 256 toward zero, plus 128.
  std::vector<uint8_t> out8(1012 * 8);
  EXPECT_EQ(MSADPCMDecode(w.data.data(), 4096, out8.data(), uint32_t(out8.size()), 1, 512, 1012, 8), 8096u);
  const auto s16 = acmtest::AsSamples(out);
  for (size_t i = 0; i < out8.size(); ++i) ASSERT_EQ(out8[i], uint8_t(s16[i] / 256 + 128)) << i;
  // Too small a destination stops at its end.
  EXPECT_EQ(MSADPCMDecode(w.data.data(), 4096, out.data(), 101, 1, 512, 1012, 16), 100u);
}

// A hand-made mono block: predictor, delta, sample 1, sample 2, then codes.
std::vector<uint8_t> Block(uint8_t predictor, int16_t delta, int16_t s1, int16_t s2, std::vector<uint8_t> codes) {
  std::vector<uint8_t> b = {predictor,
                            uint8_t(delta & 0xFF), uint8_t((delta >> 8) & 0xFF),
                            uint8_t(s1 & 0xFF),    uint8_t((s1 >> 8) & 0xFF),
                            uint8_t(s2 & 0xFF),    uint8_t((s2 >> 8) & 0xFF)};
  b.insert(b.end(), codes.begin(), codes.end());
  return b;
}

TEST(AdpcmMicrosoft, HandMadeBlocks) {
  // Sample 2 comes out first; 8-bit output truncates toward zero.
  auto b = Block(0, 16, 300, -300, {0x00});
  uint8_t out8[4];
  ASSERT_EQ(MSADPCMDecode(b.data(), uint32_t(b.size()), out8, 4, 1, 8, 4, 8), 4u);
  EXPECT_EQ(out8[0], 127);
  EXPECT_EQ(out8[1], 129);

  // Prediction floors: coefficients (0, 0)... use pair 3 (192, 64): s1 = -1,
  // s2 = -1 gives (-192 - 64) >> 8 = -1; code +1 with delta 16 gives 15.
  b = Block(3, 16, -1, -1, {0x10});
  int16_t out16[4] = {};
  ASSERT_EQ(MSADPCMDecode(b.data(), uint32_t(b.size()), reinterpret_cast<uint8_t*>(out16), 8, 1, 8, 4, 16), 8u);
  EXPECT_EQ(out16[2], 15);
  // (-1 * 192 + 0) >> 8 = -1 (floor), where truncation would give 0.
  b = Block(3, 16, -1, 0, {0x00});
  ASSERT_EQ(MSADPCMDecode(b.data(), uint32_t(b.size()), reinterpret_cast<uint8_t*>(out16), 8, 1, 8, 3, 16), 6u);
  EXPECT_EQ(out16[2], -1);

  // Saturation and the delta floor: a huge delta at full scale clamps.
  b = Block(0, 30000, 32000, 32000, {0x77});
  ASSERT_EQ(MSADPCMDecode(b.data(), uint32_t(b.size()), reinterpret_cast<uint8_t*>(out16), 8, 1, 8, 4, 16), 8u);
  EXPECT_EQ(out16[2], 32767);
  EXPECT_EQ(out16[3], 32767);

  // A bad predictor index silences its block only.
  auto bad = Block(7, 16, 1000, 1000, {0x11, 0x11});
  auto good = Block(2, 16, 5, 6, {0x00, 0x00});
  bad.insert(bad.end(), good.begin(), good.end());
  int16_t two[12];
  ASSERT_EQ(MSADPCMDecode(bad.data(), uint32_t(bad.size()), reinterpret_cast<uint8_t*>(two), sizeof two, 1, 9, 6, 16),
            24u);
  EXPECT_EQ(std::vector<int16_t>(two, two + 6), std::vector<int16_t>(6, 0));
  EXPECT_EQ(two[6], 6);
  EXPECT_EQ(two[7], 5);

  // A block cut short gives what its bytes hold; a cut header gives nothing.
  ASSERT_EQ(MSADPCMDecode(good.data(), 8, reinterpret_cast<uint8_t*>(two), sizeof two, 1, 9, 6, 16), 8u);
  EXPECT_EQ(MSADPCMDecode(good.data(), 6, reinterpret_cast<uint8_t*>(two), sizeof two, 1, 9, 6, 16), 0u);
}

TEST(AdpcmMicrosoft, FormatValidity) {
  const std::string path = acmtest::TempDir() + "/msv.wav";
  ASSERT_TRUE(acmtest::Run("sox -n -r 8000 -c 1 -e ms-adpcm " + path + " synth 0.1 sine 440"));
  WaveFile w;
  ASSERT_TRUE(acmtest::ReadWave(path, w));
  EXPECT_TRUE(IsDecodableMSADPCM(w.Format()));
  WaveFile odd = w;
  odd.format[18 + 4 + 4 * 5] ^= 1;  // a non-standard coefficient
  EXPECT_FALSE(IsDecodableMSADPCM(odd.Format()));
  odd = w;
  odd.format[14] = 8;  // 8 bits per sample
  EXPECT_FALSE(IsDecodableMSADPCM(odd.Format()));
  odd = w;
  odd.format[2] = 5;  // 5 channels
  EXPECT_FALSE(IsDecodableMSADPCM(odd.Format()));
  odd = w;
  odd.format.resize(18 + 10);
  odd.format[16] = 10;  // coefficient table cut short
  EXPECT_FALSE(IsDecodableMSADPCM(odd.Format()));
}

TEST(AdpcmIma, TablesHaveTheGivenShape) {
  EXPECT_EQ(IMAStepTable[0], 7);
  EXPECT_EQ(IMAStepTable[88], 32767);
  const int rowsA[4][9] = {{0, 0, 2, 4, 6, 8, 10, 12, 13},
                           {1, 1, 3, 5, 7, 9, 11, 13, 15},
                           {40, 42, 126, 211, 295, 380, 464, 548, 633},
                           {88, 4096, 12288, 20479, 28671, -28673, -20481, -12290, -4098}};
  for (const auto& r : rowsA)
    for (int k = 0; k < 8; ++k) EXPECT_EQ(IMATableA(r[0], k), r[k + 1]) << r[0] << "/" << k;
  for (int i = 0; i < 89; ++i)
    for (int k = 0; k < 8; ++k)
      ASSERT_EQ(IMATableB(i, k), std::min(32767, (2 * k + 1) * IMAStepTable[i] / 8)) << i << "/" << k;
}

TEST(AdpcmIma, FullScaleSaturatesWithTableBAndWrapsWithTableA) {
  // Code 7 again and again: the index climbs to 88 and the sample runs up.
  std::vector<uint8_t> up(64, 0x77);
  std::vector<int16_t> a(128), b(128);
  TMMIMAState sa{}, sb{};
  ASSERT_EQ(IMADecodeTableA(up.data(), 64, reinterpret_cast<uint8_t*>(a.data()), 256, 1, sa), 256u);
  ASSERT_EQ(IMADecodeTableB(up.data(), 64, reinterpret_cast<uint8_t*>(b.data()), 256, 1, sb), 256u);
  EXPECT_EQ(b.back(), 32767);
  EXPECT_EQ(sb.Index[0], 88);
  bool wrapped = false;
  for (size_t i = 1; i < a.size(); ++i) wrapped |= a[i] < a[i - 1];
  EXPECT_TRUE(wrapped);
  // First steps from zero: +d for code 7 at index 0 (13 in both tables).
  EXPECT_EQ(a[0], 13);
  EXPECT_EQ(b[0], 13);
}

TEST(AdpcmIma, ChannelOrderOfTheTwoLayouts) {
  // Left gets code 1 (positive), right code 9 (negative).
  TMMIMAState s{};
  int16_t out[4];
  const uint8_t mediavision[] = {0x91, 0x91};  // low nibble left, high nibble right
  ASSERT_EQ(IMADecodeTableA(mediavision, 2, reinterpret_cast<uint8_t*>(out), 8, 2, s), 8u);
  EXPECT_GT(out[0], 0);
  EXPECT_LT(out[1], 0);
  s = TMMIMAState{};
  const uint8_t antex[] = {0x00, 0x19, 0x00};  // byte 1 first, high nibble left
  int16_t out3[6];
  ASSERT_EQ(IMADecodeTableB(antex, 3, reinterpret_cast<uint8_t*>(out3), 12, 2, s), 12u);
  EXPECT_GT(out3[0], 0);
  EXPECT_LT(out3[1], 0);
  // State runs on: a second call continues from the first.
  TMMIMAState whole{}, split{};
  std::vector<uint8_t> data(100);
  std::mt19937 rng(5);
  for (auto& x : data) x = uint8_t(rng());
  std::vector<uint8_t> o1(400), o2(400);
  IMADecodeTableB(data.data(), 100, o1.data(), 400, 2, whole);
  IMADecodeTableB(data.data(), 50, o2.data(), 400, 2, split);
  IMADecodeTableB(data.data() + 50, 50, o2.data() + 200, 200, 2, split);
  EXPECT_EQ(o1, o2);
  // Three or four channels are not decoded.
  EXPECT_EQ(IMADecodeTableB(data.data(), 100, o1.data(), 400, 3, whole), 0u);
  EXPECT_EQ(IMADecodeTableA(data.data(), 100, o1.data(), 400, 4, whole), 0u);
}

TEST(AdpcmDecoders, RandomBytesStayInsideTheBuffers) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> src(rng() % 3000);
    for (auto& x : src) x = uint8_t(rng());
    const uint16_t ch = uint16_t(1 + rng() % 4);
    const uint16_t ba = uint16_t(rng() % 1100);
    const uint16_t spb = uint16_t(rng() % 3000);
    std::vector<uint8_t> dst(rng() % 20000);
    MSADPCMDecode(src.data(), uint32_t(src.size()), dst.data(), uint32_t(dst.size()), ch, ba, spb,
                  rng() % 2 ? 8 : 16);
    TMMIMAState s{{int32_t(rng()), int32_t(rng())}, {int32_t(rng()), int32_t(rng())}};
    EXPECT_LE(IMADecodeTableA(src.data(), uint32_t(src.size()), dst.data(), uint32_t(dst.size()), ch, s),
              dst.size());
    EXPECT_LE(IMADecodeTableB(src.data(), uint32_t(src.size()), dst.data(), uint32_t(dst.size()), ch, s),
              dst.size());
  }
}

}  // namespace

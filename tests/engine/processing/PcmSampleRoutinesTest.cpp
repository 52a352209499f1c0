/*
 * These tests cover the PCM sample routines: the volume and panning law that yields a left and
 * right gain pair, applying gains in place to 8-bit and 16-bit mono or stereo data, mixing up to
 * four stereo 16-bit buffers, converting between 8 and 16 bits, and searching for a level
 * crossing. A gain of 16384 is unity throughout, and scaling is done by multiplying and then
 * shifting right by 14. The gain and mix routines return true only when some sample saturated.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "engine/core/MMUtils.h"
#include "engine/core/MMWaveFormat.h"
#include "engine/processing/MMPCMSup.h"

namespace {

// Builds a plain PCM format, with 44100 Hz as the default rate.
WAVEFORMATEX Pcm(uint16_t bits, uint16_t channels, uint32_t rate = 44100) {
  WAVEFORMATEX f{};
  MakePCMFormat(f, bits, channels, rate);
  return f;
}

TEST(PcmGainLaw, VolumeAndPanningGiveTheGainPair) {
  struct Case { int32_t v, p, l, r; };
  // Positive panning scales the left gain by (16384 - p) / 16384, and negative panning scales the
  // right. For example, 10000 at -4096 gives a right gain of 10000 × 0.75 = 7500. 3 at half pan
  // gives 1.5, which rounds to 2, and -1.5 rounds to -2.
  const Case cases[] = {
      {16384, 0, 16384, 16384},   {16384, 8192, 8192, 16384}, {10000, -4096, 10000, 7500},
      {16384, 16384, 0, 16384},   {16384, -16384, 16384, 0},  {3, 8192, 2, 3},  // 1.5 rounds up
      {-3, 8192, -2, -3},                                                         // and away from zero
  };
  for (const Case& c : cases) {
    int32_t l = -1, r = -1;
    VolumeToGains(c.v, c.p, l, r);
    EXPECT_EQ(l, c.l) << c.v << "/" << c.p;
    EXPECT_EQ(r, c.r) << c.v << "/" << c.p;
  }
}

TEST(PcmApplyGain, UnityGainsAndNonPcmLeaveDataUntouched) {
  std::vector<int16_t> data = {32767, -32768, 5, -5};
  const auto before = data;
  WAVEFORMATEX stereo = Pcm(16, 2), mono = Pcm(16, 1);
  // Unity on every channel that is used returns false and writes nothing. Mono ignores the right
  // gain, so a right gain of 0 changes nothing. A non-PCM tag or a null format is left untouched
  // even at zero gain.
  EXPECT_FALSE(PcmApplyGain(&stereo, data.data(), 8, 16384, 16384));
  // Mono looks only at the left gain.
  EXPECT_FALSE(PcmApplyGain(&mono, data.data(), 8, 16384, 0));
  WAVEFORMATEX mulaw = stereo;
  mulaw.wFormatTag = 7;
  EXPECT_FALSE(PcmApplyGain(&mulaw, data.data(), 8, 0, 0));
  EXPECT_FALSE(PcmApplyGain(nullptr, data.data(), 8, 0, 0));
  EXPECT_EQ(data, before);
}

TEST(PcmApplyGain, SixteenBitRoundingAndSaturation) {
  WAVEFORMATEX mono = Pcm(16, 1), stereo = Pcm(16, 2);
  // Floor rounding: -1 * 0.5 -> -1, 1 * 0.5 -> 0.
  std::vector<int16_t> half = {-1, 1, -3, 3, 0};
  EXPECT_FALSE(PcmApplyGain(&mono, half.data(), 10, 8192, 16384));
  EXPECT_EQ(half, (std::vector<int16_t>{-1, 0, -2, 1, 0}));

  std::vector<int16_t> top = {32767};
  // 32767 × 16385 >> 14 is 32768, one above the 16-bit range, so the sample clips to 32767 and the
  // call returns true.
  EXPECT_TRUE(PcmApplyGain(&mono, top.data(), 2, 16385, 16384));
  EXPECT_EQ(top[0], 32767);

  // -32768 at unity in the pair variant is exact, not clipped.
  std::vector<int16_t> pair = {-32768, 1000};
  EXPECT_FALSE(PcmApplyGain(&stereo, pair.data(), 4, 16384, 8192));
  EXPECT_EQ(pair, (std::vector<int16_t>{-32768, 500}));

  // A gain far above unity must not wrap (the product exceeds 32 bits).
  std::vector<int16_t> big = {-32768, 32767};
  // 1 << 20 is 64 times unity, and -32768 × 2^20 is -2^35. Both samples must saturate instead of
  // wrapping.
  EXPECT_TRUE(PcmApplyGain(&stereo, big.data(), 4, 1 << 20, 1 << 20));
  EXPECT_EQ(big, (std::vector<int16_t>{-32768, 32767}));

  // An odd trailing byte of a mono buffer and a partial pair are not touched.
  std::vector<uint8_t> odd = {0x10, 0x00, 0x7F};
  // A gain of 0 zeroes the whole 16-bit sample 0x0010; the third byte is half a sample and stays
  // 0x7F.
  PcmApplyGain(&mono, odd.data(), 3, 0, 0);
  EXPECT_EQ(odd, (std::vector<uint8_t>{0, 0, 0x7F}));
  std::vector<int16_t> partial = {100, 100, 100};
  // Six stereo bytes are one full pair plus one sample; only the pair is scaled.
  PcmApplyGain(&stereo, partial.data(), 6, 0, 0);
  EXPECT_EQ(partial, (std::vector<int16_t>{0, 0, 100}));
}

TEST(PcmApplyGain, EightBitVariants) {
  WAVEFORMATEX mono = Pcm(8, 1), stereo = Pcm(8, 2);
  // 8-bit samples are unsigned around 128, and 32768 is a gain of 2. 0 gives -256, which clips to
  // 0; 255 gives 254 above centre, which clips to 255; 128 stays put.
  std::vector<uint8_t> low = {0, 128, 255};
  EXPECT_TRUE(PcmApplyGain(&mono, low.data(), 3, 32768, 16384));
  EXPECT_EQ(low, (std::vector<uint8_t>{0, 128, 255}));

  std::vector<uint8_t> pairs = {10, 20, 200, 250, 128, 0};
  // A left gain of 0 puts every left sample at the 128 centre, while the right samples pass at
  // unity, so nothing clips.
  EXPECT_FALSE(PcmApplyGain(&stereo, pairs.data(), 6, 0, 16384));
  EXPECT_EQ(pairs, (std::vector<uint8_t>{128, 20, 128, 250, 128, 0}));

  std::vector<uint8_t> halve = {0, 129};  // -128 -> -64, 1 -> 0
  EXPECT_FALSE(PcmApplyGain(&mono, halve.data(), 2, 8192, 0));
  EXPECT_EQ(halve, (std::vector<uint8_t>{64, 128}));
}

// Wraps a four-slot mix list around the given input buffers. The accumulator is pre-filled with 77
// and the output with 99, so unwritten areas show. Mix passes the output size in bytes.
struct MixFixture {
  std::vector<std::vector<int16_t>> inputs;
  TMMMixList* list = nullptr;
  std::vector<int32_t> accu;
  std::vector<int16_t> out;
  MixFixture(std::vector<std::vector<int16_t>> in, int32_t lg, int32_t rg) : inputs(std::move(in)) {
    list = CreateMixList(4);
    list->LeftGain = lg;
    list->RightGain = rg;
    for (size_t i = 0; i < inputs.size(); ++i) list->Buffers[i] = inputs[i].data();
    // The accumulator is sized like the first input, or to 8 samples when there is none.
    accu.assign(inputs.empty() ? 8 : inputs[0].size(), 77);
    out.assign(accu.size(), 99);
  }
  ~MixFixture() { FreeBlock(list); }
  bool Mix(int32_t count) {
    return PcmMixStereo16(uint32_t(out.size() * 2), count, list, accu.data(), out.data());
  }
};

TEST(PcmMix, SumsUnderGainsWithSaturation) {
  {
    // Left: 32767 + 32767 saturates to 32767 and the call returns true. Right: 1 + 2 gives 3.
    MixFixture f({{32767, 1}, {32767, 2}}, 16384, 16384);
    EXPECT_TRUE(f.Mix(2));
    EXPECT_EQ(f.out, (std::vector<int16_t>{32767, 3}));
  }
  {
    MixFixture f({{20000, 4}, {-30000, 4}, {5000, 4}}, 16384, 16384);
    EXPECT_FALSE(f.Mix(3));
    EXPECT_EQ(f.out, (std::vector<int16_t>{-5000, 12}));
  }
  {
    // Under a left gain of 8192 the left sum of -5000 halves to -2500. The right keeps unity, so 4
    // × 3 gives 12.
    MixFixture f({{20000, 4}, {-30000, 4}, {5000, 4}}, 8192, 16384);
    EXPECT_FALSE(f.Mix(3));
    EXPECT_EQ(f.out, (std::vector<int16_t>{-2500, 12}));
  }
  {
    // Four full-scale inputs under a gain of 4x: 32 bits would overflow.
    std::vector<int16_t> neg = {-32768, -32768}, pos = {32767, 32767};
    // The left gain is 32 times unity. -131072 × 524288 is -2^36, which must clip to -32768
    // instead of wrapping in 32 bits.
    MixFixture f({neg, neg, neg, neg}, 4 * 16384 * 8, 16384);
    EXPECT_TRUE(f.Mix(4));
    EXPECT_EQ(f.out, (std::vector<int16_t>{-32768, -32768}));
    MixFixture g({pos, pos, pos, pos}, 16384 * 64, 16384 * 64);
    EXPECT_TRUE(g.Mix(4));
    EXPECT_EQ(g.out, (std::vector<int16_t>{32767, 32767}));
  }
}

TEST(PcmMix, NoInputsWriteSilenceAndZeroBytesWriteNothing) {
  MixFixture f({{5, 6, 7, 8}}, 16384, 16384);
  // A byte count of 0 leaves the output at 99, while a count of 0 inputs writes 8 bytes of
  // silence.
  EXPECT_FALSE(PcmMixStereo16(0, 1, f.list, f.accu.data(), f.out.data()));
  EXPECT_EQ(f.out, (std::vector<int16_t>{99, 99, 99, 99}));
  EXPECT_FALSE(f.Mix(0));
  EXPECT_EQ(f.out, (std::vector<int16_t>{0, 0, 0, 0}));
}

// The reference sums in 64 bits, applies the left gain to even samples and the right gain to odd
// ones, shifts right by 14 and clamps. Gains up to ±70000, including negative ones, must match it
// exactly, along with the clip flag. The fixed seed keeps the data the same on every run.
TEST(PcmMix, MatchesWideReferenceOnRandomData) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> s(-32768, 32767), g(-70000, 70000);
  for (int round = 0; round < 50; ++round) {
    const int count = 1 + round % 4;
    std::vector<std::vector<int16_t>> in(count, std::vector<int16_t>(64));
    for (auto& b : in) for (auto& v : b) v = int16_t(s(rng));
    MixFixture f(in, g(rng), g(rng));
    const bool clipped = f.Mix(count);
    bool expectClip = false;
    for (size_t i = 0; i < 64; ++i) {
      int64_t sum = 0;
      for (auto& b : in) sum += b[i];
      const int64_t gain = (i % 2 == 0) ? f.list->LeftGain : f.list->RightGain;
      int64_t v = (sum * gain) >> 14;
      if (v > 32767 || v < -32768) expectClip = true;
      v = std::min<int64_t>(32767, std::max<int64_t>(-32768, v));
      ASSERT_EQ(f.out[i], v) << i;
    }
    EXPECT_EQ(clipped, expectClip);
  }
}

TEST(PcmConvertBits, BothDirectionsAndInPlace) {
  const int16_t words[] = {-1, -256, 256, -32768, 32767, -255};
  uint8_t bytes[6] = {};
  // 16 to 8 bits divides by 256 with truncation toward zero and adds 128, so -1 and -255 both give
  // 128 while -256 gives 127. The return value is the number of bytes written.
  EXPECT_EQ(PcmConvertBits(8, bytes, 16, words, sizeof words), 6u);
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 6), (std::vector<uint8_t>{128, 127, 129, 0, 255, 128}));

  const uint8_t in8[] = {0, 128, 255};
  int16_t out16[3] = {};
  // 8 to 16 bits computes (b - 128) × 256, so 255 tops out at 32512 and returns 6 bytes.
  EXPECT_EQ(PcmConvertBits(16, out16, 8, in8, 3), 6u);
  EXPECT_EQ(std::vector<int16_t>(out16, out16 + 3), (std::vector<int16_t>{-32768, 0, 32512}));

  // In place, both ways.
  uint8_t buf[8];
  const int16_t src[] = {300, -300, 0, 32767};
  std::memcpy(buf, src, 8);
  // In place, 300 / 256 = 1 gives 129 and -300 gives 127, and 4 bytes are written. The pass back
  // to 16 bits writes 8 bytes, and the result must match the separate-buffer case.
  EXPECT_EQ(PcmConvertBits(8, buf, 16, buf, 8), 4u);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t>{129, 127, 128, 255}));
  EXPECT_EQ(PcmConvertBits(16, buf, 8, buf, 4), 8u);
  int16_t back[4];
  std::memcpy(back, buf, 8);
  EXPECT_EQ(std::vector<int16_t>(back, back + 4), (std::vector<int16_t>{256, -256, 0, 32512}));

  uint8_t same[3] = {1, 2, 3}, copy[3] = {};
  // Equal widths copy the bytes unchanged.
  EXPECT_EQ(PcmConvertBits(8, copy, 8, same, 3), 3u);
  EXPECT_EQ(copy[2], 3);
}

TEST(PcmFindCrossing, TableOfCases) {
  struct Case {
    const char* name;
    uint16_t bits, channels;
    std::vector<int16_t> samples;  // 16-bit data; 8-bit cases use the low byte
    int32_t channel, mode, level, expected;
  };
  // The result is the byte offset of the sample that completes the crossing, or -1. The last pair
  // and buffers of only four bytes are never tested. Channel 0 searches both sides, 1 only the
  // left, 2 only the right, and any other selector finds nothing. Mode 0 never matches. The
  // falling cases pin the threshold for level 50 at -16350.
  const Case cases[] = {
      {"rising mono", 16, 1, {-5, 3, 0}, 0, 1, 0, 2},
      {"last pair never tested", 16, 1, {3, -5, 0}, 0, 1, 0, -1},
      {"four bytes never searched", 16, 1, {-5, 3}, 0, 1, 0, -1},
      {"mode none", 16, 1, {-5, 3, 0}, 0, 0, 0, -1},
      {"falling at 50 looks for -16350", 16, 1, {-16349, -16350, 0}, 0, 2, 50, 2},
      {"falling at 50 misses -16349", 16, 1, {-16348, -16349, 0}, 0, 2, 50, -1},
      {"rising right pair", 16, 2, {5, -5, 5, 5, 0, 0}, 0, 1, 0, 6},
      {"rising left only ignores right", 16, 2, {5, -5, 5, 5, 0, 0}, 1, 1, 0, -1},
      {"left before right in one frame", 16, 2, {-5, -5, 5, 5, 0, 0}, 0, 1, 0, 4},
      {"right only", 16, 2, {-5, -5, 5, 5, 0, 0}, 2, 1, 0, 6},
      {"unknown selector", 16, 2, {-5, -5, 5, 5, 0, 0}, 3, 1, 0, -1},
      {"8-bit mono rising", 8, 1, {100, 200, 0}, 0, 1, 0, 1},
      {"8-bit threshold truncated", 8, 1, {190, 191, 0}, 0, 1, 50, 1},  // trunc(63.5)+128 = 191
      {"8-bit threshold above", 8, 1, {191, 192, 0}, 0, 1, 50, -1},
      {"8-bit pairs right", 8, 2, {200, 100, 200, 200, 0, 0}, 0, 1, 0, 3},
  };
  for (const Case& c : cases) {
    WAVEFORMATEX f = Pcm(c.bits, c.channels);
    std::vector<uint8_t> data;
    // Samples are stored little-endian for 16-bit cases, and only their low byte is kept for 8-bit
    // cases.
    for (int16_t s : c.samples) {
      if (c.bits == 8) {
        data.push_back(uint8_t(s));
      } else {
        data.push_back(uint8_t(s & 0xFF));
        data.push_back(uint8_t((s >> 8) & 0xFF));
      }
    }
    EXPECT_EQ(PcmFindCrossing(&f, data.data(), uint32_t(data.size()), c.channel, c.mode, c.level), c.expected)
        << c.name;
  }
}

}  // namespace

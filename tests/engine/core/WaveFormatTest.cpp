/*
 * Checks the wave format helpers: sizing and copying format blocks, the bounds of PCM the engine
 * can process, byte, sample and time conversions and their refusal of unusable formats, the
 * multiply-divide helpers with rounding and saturation, and the loop counting of a wave header.
 * Pcm builds a filled-in PCM format from bits, channels and rate.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/core/MMError.h"
#include "engine/core/MMMulDiv.h"
#include "engine/core/MMWaveFormat.h"
#include "support/SourceDoubles.h"

using testsupport::Pcm;

TEST(WaveFormat, SizeAndCopyIgnorePcmExtraBytes) {
  WAVEFORMATEX pcm = Pcm(16, 2, 44100);
  pcm.cbSize = 22;
  // A PCM format counts as the bare 18-byte header whatever cbSize says; the copy clears cbSize,
  // and 16 bits by 2 channels at 44100 Hz gives 176400 bytes a second.
  EXPECT_EQ(FormatSize(&pcm), 18u);
  TMMFormat copy = CopyFormat(&pcm);
  EXPECT_EQ(copy->cbSize, 0);
  EXPECT_EQ(copy->nAvgBytesPerSec, 176400u);

  std::vector<uint8_t> block(50);
  auto* adpcm = reinterpret_cast<WAVEFORMATEX*>(block.data());
  adpcm->wFormatTag = 2;
  adpcm->cbSize = 32;
  for (int i = 18; i < 50; ++i) block[i] = static_cast<uint8_t>(i);
  // Any other tag counts its extra bytes, 18 + 32 = 50, and the copy keeps all of them.
  EXPECT_EQ(FormatSize(adpcm), 50u);
  TMMFormat copy2 = CopyFormat(adpcm);
  EXPECT_EQ(std::memcmp(copy2.get(), block.data(), 50), 0);
  EXPECT_EQ(CopyFormat(nullptr), nullptr);
  EXPECT_EQ(FormatSize(nullptr), 0u);
}

TEST(WaveFormat, ProcessablePcmBounds) {
  struct Case { uint16_t bits, channels; uint32_t rate; bool ok; };
  // 8 and 16 bits pass and 24 does not, 3 channels are refused while 1, 2 and 4 pass, and rates
  // from 4000 to 100000 Hz are accepted inclusive.
  const Case cases[] = {{8, 4, 4000, true},  {8, 4, 100000, true}, {16, 1, 44100, true},
                        {8, 3, 44100, false}, {24, 2, 44100, false}, {16, 2, 3999, false},
                        {16, 2, 100001, false}};
  for (const auto& c : cases) {
    WAVEFORMATEX f = Pcm(c.bits, c.channels, c.rate);
    EXPECT_EQ(IsProcessablePCM(&f), c.ok) << c.bits << "/" << c.channels << "/" << c.rate;
  }
  WAVEFORMATEX f = Pcm(16, 2, 44100);
  f.wFormatTag = 2;
  EXPECT_FALSE(IsProcessablePCM(&f));
  EXPECT_FALSE(IsProcessablePCM(nullptr));
  WAVEFORMATEX f48 = Pcm(16, 2, 48000);
  EXPECT_EQ(f48.nBlockAlign, 4);
  EXPECT_EQ(f48.nAvgBytesPerSec, 192000u);
}

TEST(WaveFormat, ConversionsBetweenBytesSamplesAndTime) {
  WAVEFORMATEX cd = Pcm(16, 2, 44100);
  // 176400 bytes a second is 176.4 a millisecond, which comes out as 176.
  EXPECT_EQ(MsToBytes(&cd, 1), 176);
  EXPECT_EQ(SamplesToBytes(&cd, 1), 4);
  EXPECT_EQ(SampleBytes(&cd), 4);
  EXPECT_EQ(BytesToMs(&cd, 176400), 1000);
  // 6 bytes over 4-byte frames is 1.5 frames, reported as 2, so this conversion rounds rather than
  // truncates.
  EXPECT_EQ(BytesToSamples(&cd, 6), 2);
  WAVEFORMATEX mono8 = Pcm(8, 1, 11025);
  // 5513 frames at 11025 Hz is 500.05 ms, giving 500.
  EXPECT_EQ(SamplesToMs(&mono8, 5513), 500);
  EXPECT_EQ(MsToSamples(&mono8, 1000), 11025);
  // 64-bit positions beyond 32 bits: ten hours of 48 kHz frames.
  WAVEFORMATEX f48 = Pcm(16, 2, 48000);
  const int64_t frames = int64_t(48000) * 36000;
  // 36000 seconds at 48000 Hz is 1728000000 frames and 6912000000 bytes, past 32 bits.
  EXPECT_EQ(SamplesToBytes64(&f48, frames), frames * 4);
  EXPECT_EQ(SamplesToTime(&f48, frames, tfMillisecond), int64_t(36000000));
  EXPECT_EQ(TimeToSamples(&f48, 36000000, tfMillisecond), frames);
  // With tfByte the value is a byte count, divided by 4 bytes a frame.
  EXPECT_EQ(TimeToSamples(&f48, frames * 4, tfByte), frames);
  EXPECT_EQ(SamplesToTime(&f48, 17, tfSample), 17);
}

TEST(WaveFormat, ConversionsRefuseUnusableFormats) {
  WAVEFORMATEX zeroRate = Pcm(16, 2, 44100);
  zeroRate.nSamplesPerSec = 0;
  WAVEFORMATEX zeroBytes = Pcm(16, 2, 44100);
  zeroBytes.nAvgBytesPerSec = 0;
  WAVEFORMATEX zeroAlign = Pcm(16, 2, 44100);
  zeroAlign.nBlockAlign = 0;
  // A zero rate, zero byte rate, zero block alignment or a null format makes each of these
  // conversions throw EMMFormatError rather than divide by zero.
  for (const WAVEFORMATEX* f : std::initializer_list<const WAVEFORMATEX*>{&zeroRate, &zeroBytes, &zeroAlign, nullptr}) {
    EXPECT_THROW(BytesToSamples(f, 100), EMMFormatError);
    EXPECT_THROW(SamplesToBytes(f, 100), EMMFormatError);
    EXPECT_THROW(MsToBytes(f, 100), EMMFormatError);
    EXPECT_THROW(SamplesToMs64(f, 100), EMMFormatError);
    EXPECT_THROW(TimeToSamples(f, 100, tfByte), EMMFormatError);
  }
}

TEST(MulDiv, RoundsHalvesAwayFromZero) {
  // 7/2 = 3.5 rounds to 4 and -3.5 to -4, while 5/3, about 1.67, rounds to 2.
  EXPECT_EQ(MulDivRound(7, 1, 2), 4);
  EXPECT_EQ(MulDivRound(-7, 1, 2), -4);
  EXPECT_EQ(MulDivRound(5, 1, 3), 2);
  EXPECT_EQ(MulDivRound(2000000000, 3, 4), 1500000000);  // 64-bit product
  EXPECT_EQ(MulDivTrunc(-7, 1, 2), -3);
  EXPECT_EQ(MulDivRoundU(7, 1, 2), 4u);
  EXPECT_EQ(MulDiv64(INT64_C(1) << 40, 44100, 176400), (INT64_C(1) << 40) / 4);
  // MulDiv64 truncates, like MulDivTrunc.
  EXPECT_EQ(MulDiv64(-7, 1, 2), -3);
  // Quotients past 64 bits saturate instead of wrapping to the other sign.
  EXPECT_EQ(MulDiv64(INT64_MAX, 1000, 1), INT64_MAX);
  EXPECT_EQ(MulDiv64(INT64_MIN, 3, 1), INT64_MIN);
  EXPECT_EQ(MulDiv64(INT64_MIN, 1, 1), INT64_MIN);
  WAVEFORMATEX f48 = Pcm(16, 2, 48000);
  // Half of INT64_MAX milliseconds at 48 kHz overflows, so the sample count saturates at
  // INT64_MAX.
  EXPECT_EQ(TimeToSamples(&f48, INT64_MAX / 2, tfMillisecond), INT64_MAX);
  // A zero divisor gives 0.
  EXPECT_EQ(MulDivRound(1, 1, 0), 0);
}

TEST(WaveHdr, LoopCountingPlaysCountPlusOne) {
  TMMWaveHdr hdr{};
  hdr.Looping = MMTrue;
  hdr.LoopCount = 2;
  hdr.LoopsLeft = 2;
  int wraps = 0;
  for (int end = 0; end < 5; ++end) {
    bool more = false;
    // Each call stands for the source reaching its end; a loop is taken while LoopsLeft lasts, so
    // LoopCount 2 gives two wraps and three passes in all.
    if (!SourceTakesLoop(hdr, more)) break;
    EXPECT_TRUE(more);
    EXPECT_EQ(hdr.Looped, MMTrue);
    ++wraps;
  }
  EXPECT_EQ(wraps, 2);  // three passes in all

  // LoopCount 0 with Looping set loops without end.
  TMMWaveHdr endless{};
  endless.Looping = MMTrue;
  bool more = false;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(SourceTakesLoop(endless, more));

  TMMWaveHdr plain{};
  EXPECT_FALSE(SourceTakesLoop(plain, more));
  // Reserved starts exactly where a WAVEHDR ends, so TMMWaveHdr keeps a WAVEHDR's layout at its
  // front.
  EXPECT_EQ(offsetof(TMMWaveHdr, Reserved), sizeof(WAVEHDR));
}

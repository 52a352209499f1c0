/*
 * Checks the FFT against a direct DFT and then the three-sphere light that is built on it. The
 * light tests cover how FFT length, sample rate and window set the update size, the band bin
 * limits and the window tables, and they cover sphere placement and zone colours on the DIB
 * canvas. Fed pieces are checked through band brightness, per-bin decay and the colour table; a
 * repaint changes only animated table entries and never pixel indices. One test makes real tones
 * with the sox command and checks that each tone lights its own band brightest.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>

#include "DisplayTestUtil.h"
#include "display/MMFFT.h"
#include "display/MMLight.h"
#include "engine/core/MMWaveFormat.h"

namespace {

// The player's light: 345 x 90, 16-bit stereo at 44100 Hz, step-up decay 7,
// RMS bands, spheres.
void PlayerLight(TMMLight& l, TMMChannel channel) { playerdisplays::LightSettings(l, channel); }

TEST(FFT, EqualsADirectDFTOnRandomData) {
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  // Orders 3 to 12 cover lengths from 8 to 4096.
  for (int m = 3; m <= 12; ++m) {
    auto fft = TMMFFT::Create(m);
    ASSERT_TRUE(fft);
    const int n = 1 << m;
    std::vector<float> x(static_cast<size_t>(n));
    for (float& v : x) v = dist(rng);
    // The twiddle angle 2 pi k i / n repeats every n, so (k x i) mod n picks the table entry, and
    // the tables are computed once per length.
    std::vector<double> c(static_cast<size_t>(n)), s(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      c[static_cast<size_t>(i)] = std::cos(2 * M_PI * i / n);
      s[static_cast<size_t>(i)] = std::sin(2 * M_PI * i / n);
    }
    // The packing: bin 0, a zero, then (re, im) of bins 1 .. n/2 - 1.
    std::vector<double> expected(static_cast<size_t>(n), 0.0);
    double largest = 0;
    for (int k = 0; k < n / 2; ++k) {
      double re = 0, im = 0;
      for (int i = 0; i < n; ++i) {
        const size_t at = static_cast<size_t>((static_cast<int64_t>(k) * i) % n);
        re += x[static_cast<size_t>(i)] * c[at];
        // The minus sign gives the forward transform's e^(-j...) convention.
        im -= x[static_cast<size_t>(i)] * s[at];
      }
      if (k == 0) {
        expected[0] = re;
      } else {
        expected[static_cast<size_t>(2 * k)] = re;
        expected[static_cast<size_t>(2 * k + 1)] = im;
      }
      // The tolerance scales with the largest bin, because float error grows with the size of the
      // values.
      largest = std::max(largest, std::hypot(re, im));
    }
    std::vector<float> y = x;
    fft->Transform(y.data(), fdForward);
    for (int i = 0; i < n; ++i)
      ASSERT_NEAR(y[static_cast<size_t>(i)], expected[static_cast<size_t>(i)], 1e-4 * largest) << "n " << n << " at " << i;

    // The inverse gives the input back, scaled by 1/n, less the bin n/2
    // that the packing does not keep.
    double nyquist = 0;
    // The bin n/2 of real input is the alternating sum of the samples; the inverse cannot restore
    // it, so its share of (-1)^i x nyquist / n is taken off each expected sample.
    for (int i = 0; i < n; ++i) nyquist += (i % 2 ? -1.0 : 1.0) * x[static_cast<size_t>(i)];
    fft->Transform(y.data(), fdInverse);
    for (int i = 0; i < n; ++i) {
      const double want = x[static_cast<size_t>(i)] - (i % 2 ? -1.0 : 1.0) * nyquist / n;
      ASSERT_NEAR(y[static_cast<size_t>(i)], want, 1e-4) << "n " << n << " at " << i;
    }
  }
  // Create returns nothing for the orders 0 and 32.
  EXPECT_FALSE(TMMFFT::Create(0));
  EXPECT_FALSE(TMMFFT::Create(32));
  EXPECT_EQ(TMMFFT::Create(1)->Length(), 2);
}

TEST(LightAnalysis, FFTLengthIsClampedToAPowerOfTwo) {
  TMMLight light;
  // Lengths are rounded down to a power of two and limited to 8 through 4096: 100 gives 64, 1000
  // gives 512, 7 rises to 8 and 5000 falls to 4096.
  const int cases[][2] = {{100, 64}, {5000, 4096}, {7, 8}, {8, 8}, {129, 128}, {4096, 4096}, {1000, 512}};
  for (const auto& c : cases) {
    light.SetFFTLength(c[0]);
    EXPECT_EQ(light.FFTLength(), c[1]) << c[0];
  }
  light.SetFFTLength(128);
  light.SetBitLength(b16Bit);
  light.SetMode(mStereo);
  // 128 frames of 16-bit stereo are 128 x 4 = 512 bytes.
  EXPECT_EQ(light.BytesPerUpdate(), 512);
}

TEST(LightAnalysis, BandLimitsFollowRateAndLength) {
  struct Case {
    int rate, length;
    int first[3], end[3];
  };
  // Bins lie rate / length apart, which is 344.5 Hz at 44100 and 128 points. A band whose edges
  // collapse is dropped and reads -1 as its first bin.
  const Case cases[] = {
      // bass = bin 0 alone, middle = bins 1..2, treble = bins 3..62
      {44100, 128, {0, 1, 3}, {0, 3, 63}},
      // bins 0..3, 4..12, 13..62
      {11025, 128, {0, 4, 13}, {4, 13, 63}},
      // at 8 points and 100 kHz every edge falls on bin 0: two bands dropped
      {100000, 8, {0, -1, -1}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    TMMLight light;
    light.SetSampleRate(c.rate);
    light.SetFFTLength(c.length);
    for (int j = 0; j < 3; ++j) {
      EXPECT_EQ(light.BandFirst(j), c.first[j]) << c.rate << " band " << j;
      EXPECT_EQ(light.BandEnd(j), c.end[j]) << c.rate << " band " << j;
    }
  }
}

TEST(LightAnalysis, WindowTables) {
  EXPECT_EQ(FFTWindowValue(fwRectangular, 5, 128), 32767);
  // Window values are scaled so that 1.0 is 32767; 0.08 x 32767 = 2621.4 truncates to 2621.
  EXPECT_EQ(FFTWindowValue(fwHamming, 0, 128), 2621);   // 0.08
  EXPECT_EQ(FFTWindowValue(fwHamming, 64, 128), 32767);  // 1.0
  EXPECT_EQ(FFTWindowValue(fwHanning, 0, 128), 0);
  EXPECT_EQ(FFTWindowValue(fwBlackman, 64, 128), 32767);
  // The Gaussian window's edge value is exp(-5) of full scale, rounded to the nearest integer,
  // which gives 221.
  EXPECT_EQ(FFTWindowValue(fwGaussian, 0, 128), static_cast<int>(std::floor(std::exp(-5.0f) * 32767 + 0.5)));
  EXPECT_EQ(FFTWindowValue(fwParzen, 64, 128), 32767);
  TMMLight light;
  light.SetWindow(fwRectangular);
  EXPECT_EQ(light.WindowTable(0), 32767);
}

TEST(LightGeometry, PlayerLightPlacesThreeSpheresInARow) {
  TMMLight light;
  PlayerLight(light, chRight);
  // The canvas is the 345 x 90 light less the one-pixel bevel.
  EXPECT_EQ(light.DIBCanvas().Width(), 343);
  EXPECT_EQ(light.DIBCanvas().Height(), 88);
  EXPECT_EQ(light.Radius(), 39);
  const int xs[3] = {44, 132, 220};
  for (int i = 0; i < 3; ++i) {
    // Each sphere sits in a 78-pixel square with left edges 88 apart, and it is centred vertically
    // in the 88-pixel canvas: (88 - 78) / 2 = 5.
    EXPECT_EQ(light.LightSquare(i), (TMMRect{xs[i], 5, xs[i] + 78, 5 + 78})) << i;
  }
  // Each of the 3 spheres has 60 zones with one colour-table entry each.
  EXPECT_EQ(light.DIBCanvas().AnimatedColorCount(), 180);
  // Each sphere's centre carries its innermost zone. Zones 0 and 1 have the
  // same radius (trunc(78 / 60 / 2 x 1) = 0), so the edge shows zone 1.
  light.DIBCanvas().EnsureBitmap();
  const TMMDIBCanvas& dib = light.DIBCanvas();
  for (int i = 0; i < 3; ++i) {
    const TMMRect sq = light.LightSquare(i);
    const int cx = sq.Left + 39, cy = sq.Top + 39;
    // Zone i x 60 + 59 is the innermost zone of sphere i, and i x 60 + 1 is the outermost zone
    // that is visible.
    EXPECT_EQ(dib.Bits()[cy * dib.Stride() + cx], dib.AnimatedIndex(i * 60 + 59));
    EXPECT_EQ(dib.Bits()[cy * dib.Stride() + sq.Left], dib.AnimatedIndex(i * 60 + 1));
  }
  EXPECT_EQ(dib.Bits()[0], 0);  // background: black
  // The minimum size keeps room inside the bevel.
  light.SetBounds(0, 0, 1, 1);
  EXPECT_EQ(light.Width(), 7);
  EXPECT_EQ(light.Radius(), 0);
  // The least size grows from 7 to 11 once the outer bevel is 3 pixels wide.
  light.Bevel().SetBevelOuterWidth(3);  // least size 11
  EXPECT_EQ(light.Width(), 11);
  EXPECT_EQ(light.Height(), 11);
}

// Feeds a piece of n stereo frames with the given right channel.
void FeedRight(TMMLight& light, const std::vector<int16_t>& right) {
  // The left channel is silent; a light set to chRight reads only the odd slots.
  std::vector<int16_t> piece(right.size() * 2, 0);
  for (size_t i = 0; i < right.size(); ++i) piece[i * 2 + 1] = right[i];
  light.ProcessData(piece.data());
}

TEST(LightAnalysis, SpheresShadeFromTheEdgeInward) {
  TMMLight light;
  PlayerLight(light, chRight);
  TMMMemorySurface surface(345, 90);
  light.SetSurface(&surface);
  // A loud constant through a rectangular window: bin 0 alone, far beyond
  // brightness 255.
  light.SetWindow(fwRectangular);
  // 128 frames fill exactly one update of the player's light.
  FeedRight(light, std::vector<int16_t>(128, 30000));
  EXPECT_EQ(light.Brightness(0), 255);
  const auto& table = light.DIBCanvas().ColorTable();
  const auto& dib = light.DIBCanvas();
  // The outermost zone takes a dimmer shade of the centre's colour, and the innermost zone takes
  // the full brightness.
  EXPECT_EQ(table[static_cast<size_t>(dib.AnimatedIndex(0))], (TMMRGBQuad{0, 0, 42, 0}));    // outermost: h 42
  EXPECT_EQ(table[static_cast<size_t>(dib.AnimatedIndex(59))], (TMMRGBQuad{0, 0, 255, 0}));  // innermost: 255
  // A constant holds no energy in the middle band, so the middle sphere's table entries stay
  // black.
  EXPECT_EQ(light.Brightness(1), 0);
  EXPECT_EQ(table[static_cast<size_t>(dib.AnimatedIndex(60 + 59))], (TMMRGBQuad{0, 0, 0, 0}));  // a dark light
}

TEST(LightAnalysis, StepUpDecayLowersEachBinByItsFactorPerSilentPiece) {
  TMMLight light;
  PlayerLight(light, chRight);
  std::vector<int16_t> loud(128);
  // Five cycles in 128 points put all the energy in bin 5.
  for (int i = 0; i < 128; ++i) loud[static_cast<size_t>(i)] = static_cast<int16_t>(12000 * std::sin(2 * M_PI * 5 * i / 128.0));
  FeedRight(light, loud);
  const int before = light.BinValue(5);
  ASSERT_GT(before, 1000);
  FeedRight(light, std::vector<int16_t>(128, 0));
  // A silent piece multiplies each bin by the decay factor, and the cast truncates the result
  // toward zero.
  EXPECT_EQ(light.BinValue(5), static_cast<int>(static_cast<float>(before) * DecayParamsFor(7).Factor));
  EXPECT_NEAR(DecayParamsFor(7).Factor, 0.93057, 1e-5);
}

TEST(LightAnalysis, ARepaintIsAColourTableChangeAndOneHandOver) {
  TMMLight light;
  PlayerLight(light, chRight);
  TMMMemorySurface surface(345, 90);
  light.SetSurface(&surface);
  light.DIBCanvas().EnsureBitmap();
  // A copy of the pixel indices is taken before any audio, to show later that feeding leaves them
  // unchanged.
  const std::vector<uint8_t> pixels(light.DIBCanvas().Bits(),
                                    light.DIBCanvas().Bits() + light.DIBCanvas().Stride() * 88);
  surface.ResetCounts();
  std::vector<int16_t> tone(128);
  for (int i = 0; i < 128; ++i) tone[static_cast<size_t>(i)] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 3 * i / 128.0));
  FeedRight(light, tone);
  // Feeding one piece hands over one frame, and that frame covers the client area inside the
  // bevel.
  EXPECT_EQ(surface.PresentCount(), 1);
  EXPECT_EQ(surface.LastTarget(), (TMMRect{1, 1, 344, 89}));
  EXPECT_GT(light.Brightness(1), 0);
  // Only the colour table changes on a repaint; every pixel index stays the same.
  EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), light.DIBCanvas().Bits()));
}

// A tone made by sox: 16-bit stereo at 44100 Hz, the same on both channels.
std::vector<int16_t> SoxTone(const std::string& folder, int hz) {
  const std::string path = folder + "/tone" + std::to_string(hz) + ".raw";
  // 0.2 s at 44100 Hz gives 8820 stereo frames, or 17640 samples, at a quarter of full volume.
  const std::string cmd = "sox -D -n -r 44100 -c 2 -b 16 -e signed-integer -t raw '" + path + "' synth 0.2 sine " +
                          std::to_string(hz) + " vol 0.25 2>/dev/null";
  // A failed sox run returns an empty vector, which the caller's size assertion then reports.
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Any odd trailing byte is dropped, so the copy never reads past the vector.
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

TEST(LightAnalysis, EachToneLightsItsOwnBandBrightest) {
  wavetest::TempDir dir;
  struct Case {
    int hz;
    int light;
  };
  // The three tones are meant for the bass, middle and treble lights, in that order.
  for (const Case c : {Case{100, 0}, Case{700, 1}, Case{5000, 2}}) {
    const auto samples = SoxTone(dir.Path().string(), c.hz);
    ASSERT_GT(samples.size(), 2048u) << "sox made no tone";
    // The tone is the same on both channels, so each channel selection must give the same ranking.
    for (TMMChannel channel : {chRight, chLeft}) {
      TMMLight light;
      PlayerLight(light, channel);
      TMMMemorySurface surface(345, 90);
      light.SetSurface(&surface);
      // An update is 256 samples (128 frames), so the 17640 samples give 68 whole pieces, and the
      // last partial piece is skipped.
      const size_t piece = static_cast<size_t>(light.BytesPerUpdate()) / 2;
      std::array<int64_t, 3> sum{};
      for (size_t at = 0; at + piece <= samples.size(); at += piece) {
        light.ProcessData(&samples[at]);
        // Brightness is summed over every piece, so a single noisy frame cannot decide the
        // ranking.
        for (int i = 0; i < 3; ++i) sum[static_cast<size_t>(i)] += light.Brightness(i);
      }
      // 100 Hz lies far below the first bin of a 128-point transform (344 Hz
      // apart), so part of it leaks into the middle band: there the bass is
      // brightest by less.
      const int64_t margin = c.hz == 100 ? 1 : 2;
      for (int i = 0; i < 3; ++i) {
        if (i == c.light) continue;
        EXPECT_GT(sum[static_cast<size_t>(c.light)], margin * sum[static_cast<size_t>(i)])
            << c.hz << " Hz: light " << c.light << " against light " << i;
      }
      EXPECT_GT(light.Brightness(c.light), 0) << c.hz;
      if (const char* out = std::getenv("CUEWELL_WRITE_GOLDENS"))  // pictures to look at
        surface.SaveColorBMP(std::string(out) + "/light_" + std::to_string(c.hz) + ".bmp");
    }
  }
}

TEST(LightAnalysis, FormatDisabledAndOverflow) {
  TMMLight light;
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = 2;
  f.nSamplesPerSec = 22050;
  f.wBitsPerSample = 16;
  f.nBlockAlign = 4;
  f.nAvgBytesPerSec = 88200;
  light.SetWaveFormat(&f);
  EXPECT_EQ(light.SampleRate(), 22050);
  // The update size depends only on the FFT length and the format's frame size, so 22050 Hz still
  // gives 128 x 4 = 512 bytes.
  EXPECT_EQ(light.BytesPerUpdate(), 512);
  f.nSamplesPerSec = 200000;
  EXPECT_THROW(light.SetWaveFormat(&f), EMMLightError);

  TMMMemorySurface surface(194, 90);
  light.SetSurface(&surface);
  int overflows = 0;
  light.OnPcmOverflow = [&](TMMLight*) { ++overflows; };
  light.SetChannel(chLeft);
  std::vector<int16_t> piece(256, 0);
  // Index 10 is an even slot, the left channel of frame 5, which a chLeft light measures.
  piece[10] = 32767;
  light.ProcessData(piece.data());
  EXPECT_EQ(overflows, 1);
  light.SetEnabled(false);
  light.ProcessData(piece.data());
  // A disabled light skips the piece, so it raises no further overflow.
  EXPECT_EQ(overflows, 1);
  EXPECT_EQ(light.Gains(1), 100);
  light.SetGains(1, 2000);
  // Gains above 1000 are clamped to 1000; the default is 100.
  EXPECT_EQ(light.Gains(1), 1000);
}

}  // namespace

/*
 * Tests the level meter by driving its setters, feeding it PCM pieces through the Meter helper,
 * and reading back segment counts, the peak marker and pixels. Most tests that use Feed rely on
 * the meter showing a piece's level only when the next piece arrives, so the first Feed always
 * reads 0. SetValue shows a level at once and runs one decay step per call, which lets the decay
 * tests count pieces without building PCM. Peak tests suspend the meter's tick client so that only
 * explicit PeakTick calls move the marker. The picture tests check the drawn bar against golden
 * BMPs and against the bevel and alternating-column layout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "DisplayTestUtil.h"
#include "display/MMLevel.h"
#include "engine/core/MMWaveFormat.h"
#include "engine/output/MMTicks.h"
#include "platform/Timer.h"
#include "support/MainLoop.h"

namespace {

using disptest::StereoPiece;

// Derives the block size and byte rate from the channel count and bit depth; for example, 2
// channels of 16 bits give nBlockAlign 4 and nAvgBytesPerSec 44100 x 4 = 176400.
WAVEFORMATEX Pcm(uint16_t channels, uint32_t rate, uint16_t bits) {
  WAVEFORMATEX f{};
  f.wFormatTag = WAVE_FORMAT_PCM;
  f.nChannels = channels;
  f.nSamplesPerSec = rate;
  f.wBitsPerSample = bits;
  f.nBlockAlign = static_cast<uint16_t>(channels * bits / 8);
  f.nAvgBytesPerSec = rate * f.nBlockAlign;
  return f;
}

// A meter fed with 16-bit stereo pieces, drawn on a surface of its size.
struct Meter {
  TMMLevel level;
  std::unique_ptr<TMMMemorySurface> surface;
  // The settings run before the surface is made, so the surface takes the configured Width and
  // Height and not the meter's defaults.
  explicit Meter(void (*settings)(TMMCustomLevel&)) {
    settings(level);
    surface = std::make_unique<TMMMemorySurface>(level.Width(), level.Height());
    level.SetSurface(surface.get());
  }
  void Feed(int16_t left, int16_t right) {
    // The piece holds Samples() interleaved frames, so its length follows the meter's sample count
    // whatever the settings chose.
    const auto piece = StereoPiece(level.Samples(), left, right);
    level.ProcessData(piece.data());
  }
};

TEST(LevelGeometry, PlayerMetersHaveTheirSegmentsAndZones) {
  struct Case {
    void (*settings)(TMMCustomLevel&);
    TMMRect client;
    int segments, margin, p1, p2;
  };
  // With a two-pixel pitch (one lit column, one gap, as the picture tests read it), the slot
  // client of 143 pixels holds (143 + 1) / 2 = 72 segments with nothing left over, so the margin
  // is 0. The master client of 415 pixels holds (415 + 1) / 2 = 208.
  const Case cases[] = {
      {disptest::SlotMeterSettings, {1, 1, 144, 14}, 72, 0, 72, 72},
      {disptest::MasterMeterSettings, {1, 1, 416, 15}, 208, 0, 104, 205},
  };
  for (const Case& c : cases) {
    TMMLevel level;
    c.settings(level);
    EXPECT_EQ(level.ClientArea(), c.client);
    EXPECT_EQ(level.SegmentCount(), c.segments);
    EXPECT_EQ(level.Margin(), c.margin);
    EXPECT_EQ(level.Zone1Limit(), c.p1);
    EXPECT_EQ(level.Zone2Limit(), c.p2);
    EXPECT_EQ(level.DIBCanvas().Width(), c.client.Width());
    EXPECT_EQ(level.DIBCanvas().Height(), c.client.Height());
  }
  // Wider spots leave a margin split on both ends; a vertical bar uses its height.
  TMMLevel level;
  // The one-pixel bevel on each side leaves a client area of 98 x 10.
  level.SetBounds(0, 0, 100, 12);  // 98 x 10 client
  level.SetSpotWidth(3);
  level.SetSpotSpace(2);
  // The segment count is (client + space) / (width + space). Here 20 segments of pitch 5 use 20 x
  // 5 - 2 = 98 pixels, which fill the client exactly.
  EXPECT_EQ(level.SegmentCount(), 20);  // (98 + 2) / 5
  EXPECT_EQ(level.Margin(), 0);
  level.SetSpotSpace(3);
  EXPECT_EQ(level.SegmentCount(), 16);  // 101 / 6
  // 16 segments of pitch 6 use 93 pixels; the 5 pixels left over split to a margin of 5 / 2 = 2.
  EXPECT_EQ(level.Margin(), (98 - (16 * 6 - 3)) / 2);
  level.SetKind(lkVertical);  // too wide for a vertical bar: width and height swap
  EXPECT_EQ(level.Width(), 12);
  EXPECT_EQ(level.Height(), 100);
  EXPECT_EQ(level.SegmentCount(), 16);
}

TEST(LevelScale, DecibelAndLinearMappingsLightTheRuleSegments) {
  // Two pieces: the first shows nothing (the average is still empty), the
  // second shows the first piece's peak.
  struct Case {
    bool logAmp;
    int sensitivy;
    int16_t peak;
    int expected;
  };
  // Log cases map a peak to round((20 log10(peak / 32767) - sensitivy) x 72 / -sensitivy), and a
  // peak below the sensitivy floor gives 0. Linear cases start from a floor of 32767 x
  // 10^(sensitivy / 20), which is 10.36 at -70 dB and 3276.7 at -20 dB.
  const Case cases[] = {
      {true, -70, 32767, 72},
      {true, -70, 327, 31},  // round(29.98 x 72 / 70) = round(30.84)
      {true, -70, 3277, 51},  // -20 dB: round(50 x 72 / 70) = round(51.43)
      {true, -70, 1, 0},
      {false, -70, 16384, 36},  // (16384 - 10.36) x 72 / (32767 - 10.36) = 35.99
      {false, -20, 3277, 0},    // exactly the linear floor: 32767 / 10
      {false, -20, 6554, 8},    // (6554 - 3276.7) x 72 / 29490.3 = 8.0
  };
  for (const Case& c : cases) {
    Meter m(disptest::SlotMeterSettings);
    m.level.SetDecayMode(dmNone);
    m.level.SetLogAmp(c.logAmp);
    m.level.SetSensitivy(c.sensitivy);
    // The peak goes on the left channel only, which the slot meter measures.
    m.Feed(c.peak, 0);
    EXPECT_EQ(m.level.DisplayedSegments(), 0) << c.peak;
    m.Feed(c.peak, 0);
    EXPECT_EQ(m.level.DisplayedSegments(), c.expected) << c.peak << " log " << c.logAmp;
  }
}

TEST(LevelScale, GainScalesAndFullScaleRaisesTheOverflows) {
  Meter m(disptest::SlotMeterSettings);
  m.level.SetDecayMode(dmNone);
  int pcm = 0, gain = 0;
  m.level.OnPcmOverflow = [&](TMMCustomLevel*) { ++pcm; };
  m.level.OnGainOverflow = [&](TMMCustomLevel*) { ++gain; };
  // Full scale is reached only by the magnitude 32768, so each such piece raises one PCM overflow.
  m.Feed(-32768, 0);  // the magnitude 32768 reaches full scale
  EXPECT_EQ(pcm, 1);
  m.level.SetGain(8);  // doubles
  EXPECT_EQ(m.level.Gain(), 8);
  m.level.SetGain(40);  // out of range: ignored
  EXPECT_EQ(m.level.Gain(), 8);
  m.Feed(0, 0);  // shows the first piece's 32768, doubled: beyond the last segment
  EXPECT_EQ(gain, 1);
  // A doubled full-scale value lights no more than the bar's 72 segments.
  EXPECT_EQ(m.level.DisplayedSegments(), 72);
  // The right channel is not measured by a left-channel meter.
  EXPECT_EQ(pcm, 1);
}

TEST(LevelScale, ChannelSelectionAndDCOffset) {
  struct Case {
    TMMChannel channel;
    int16_t left, right;
    int dcLeft;
    int16_t shownPeak;  // what the second piece shows
  };
  const Case cases[] = {
      {chLeft, 3277, 32000, 0, 3277},
      {chRight, 32000, 3277, 0, 3277},
      {chBoth, 3000, 3554, 0, 3277},   // (3000 + 3554) / 2
      {chLeft, 3377, 0, 100, 3277},    // the offset is taken off each sample
  };
  for (const Case& c : cases) {
    // The reference meter is fed the expected peak on the left channel, so each case compares
    // segment counts without working out the mapping.
    Meter ref(disptest::SlotMeterSettings);
    ref.level.SetDecayMode(dmNone);
    ref.Feed(c.shownPeak, 0);
    ref.Feed(c.shownPeak, 0);
    Meter m(disptest::SlotMeterSettings);
    m.level.SetDecayMode(dmNone);
    m.level.SetChannel(c.channel);
    // With dcLeft 100, the sample 3377 is measured as 3277, the same as the reference peak.
    m.level.SetDCOffset(0, c.dcLeft);
    EXPECT_EQ(m.level.DCOffset(0), c.dcLeft);
    m.Feed(c.left, c.right);
    m.Feed(c.left, c.right);
    EXPECT_EQ(m.level.DisplayedSegments(), ref.level.DisplayedSegments()) << c.channel;
  }
}

TEST(LevelDecay, FactorsAndRingLengthsFollowTheDecayStrength) {
  struct Case {
    int decay;
    float factor;
    int ring;
  };
  // Each row pairs a decay strength with its factor per piece and its ring length; stronger decay
  // gives a factor closer to 1 and a longer ring.
  const Case cases[] = {{1, 0.01f, 1}, {2, 0.1f, 2}, {5, 0.7499f, 8}, {7, 0.93057f, 12}, {10, 0.99105f, 18},
                        {16, 0.99986f, 30}};
  for (const Case& c : cases) {
    const TMMDecayParams p = DecayParamsFor(c.decay);
    EXPECT_NEAR(p.Factor, c.factor, 5e-5) << c.decay;
    EXPECT_EQ(p.RingLength, c.ring) << c.decay;
  }
  TMMLevel level;
  EXPECT_FLOAT_EQ(level.DecayFactor(), 0.0001f);  // a new meter, Decay 1 never set
  EXPECT_EQ(level.DecayRingLength(), 1);
  // Decay is clamped to 16, the strongest entry in the table.
  level.SetDecay(40);
  EXPECT_EQ(level.Decay(), 16);
}

TEST(LevelDecay, StepUpFallsByTheFactorPerPieceAfterTheLevelDrops) {
  Meter m(disptest::SlotMeterSettings);  // dmStepUp, Decay 5
  m.level.SetValue(100);
  // SetValue shows its level at once, unlike ProcessData, which lags by one piece.
  EXPECT_EQ(m.level.DisplayedSegments(), 72);
  // For Decay 5 this comes to 20 log10(0.7499), about -2.50 dB per piece. So piece 1 shows
  // round(67.50 x 72 / 70) = 69 and piece 6 shows round(55.0 x 72 / 70) = 57.
  const double perPieceDb = 20.0 * std::log10(static_cast<double>(DecayParamsFor(5).Factor));
  for (int k = 1; k <= 6; ++k) {
    m.level.SetValue(0);
    const int expected = static_cast<int>(std::nearbyint((70.0 + k * perPieceDb) * 72 / 70));
    EXPECT_NEAR(m.level.DisplayedSegments(), expected, 0) << "piece " << k;
  }
  // A louder level is taken at once.
  m.level.SetValue(100);
  EXPECT_EQ(m.level.DisplayedSegments(), 72);
}

TEST(LevelDecay, UniformAveragesOverItsRing) {
  Meter m(disptest::SlotMeterSettings);
  // A linear scale makes half of full scale about half the bar: (16383.5 - 10.36) x 72 / 32756.6
  // is close to 36.
  m.level.SetLogAmp(false);
  m.level.SetDecayMode(dmUniform);
  m.level.SetDecay(2);  // ring of 2
  m.level.SetValue(100);  // ring {32767}, count 1
  EXPECT_EQ(m.level.DisplayedSegments(), 72);
  m.level.SetValue(0);  // (32767 + 0) / 2: about half the bar
  EXPECT_NEAR(m.level.DisplayedSegments(), 36, 1);
  m.level.SetValue(0);  // both entries 0
  EXPECT_EQ(m.level.DisplayedSegments(), 0);
}

TEST(LevelPeak, HoldsForSixtyOneTicksThenFallsOneSegmentPerTick) {
  Meter m(disptest::SlotMeterSettings);  // PeakDelay 30, PeakSpeed 1
  // The tick service no longer calls PeakTick for this meter, so each tick in the loop is counted
  // exactly.
  SuspendTickClient(m.level.PeakTickClient());  // the test drives the ticks
  m.level.SetValue(100);
  ASSERT_EQ(m.level.PeakSegment(), 72);
  for (int tick = 1; tick <= 60; ++tick) {
    m.level.PeakTick();
    ASSERT_EQ(m.level.PeakSegment(), 72) << "tick " << tick;
  }
  // Ticks are 25 ms apart, since 61 x 25 ms = 1.525 s.
  m.level.PeakTick();  // the 61st tick (1.525 s) ends the hold
  EXPECT_EQ(m.level.PeakSegment(), 71);
  m.level.PeakTick();
  EXPECT_EQ(m.level.PeakSegment(), 70);
  // PeakSpeed 0 drops the marker at once when the hold ends.
  m.level.SetPeakSpeed(0);
  // With no hold and no fall speed, the next tick clears the marker completely.
  m.level.SetPeakDelay(0);
  m.level.SetValue(100);
  m.level.PeakTick();
  EXPECT_EQ(m.level.PeakSegment(), 0);
}

// A meter at rest leaves the tick service asleep (no timer thread); a peak
// wakes it until the peak has fallen.
TEST(LevelPeak, OnlyAShowingPeakKeepsTheTicksGoing) {
  // Counts the timers that already exist, so that the test checks only that a resting meter adds
  // none.
  const int timers = cuewell::platform::ActiveTimerCount();
  Meter m(disptest::SlotMeterSettings);
  EXPECT_FALSE(TickServiceRunning());
  EXPECT_EQ(timers, cuewell::platform::ActiveTimerCount());
  m.level.SetPeakDelay(0);
  m.level.SetPeakSpeed(0);
  // The second round shows that the service wakes again after it has gone to sleep.
  for (int round = 0; round < 2; ++round) {
    m.level.SetValue(100);
    ASSERT_GT(m.level.PeakSegment(), 0);
    EXPECT_TRUE(TickServiceRunning());
    // The tick service is not suspended here, so its own ticks must drop the peak and then let the
    // service stop.
    ASSERT_TRUE(testsupport::WaitUntil([&] { return m.level.PeakSegment() == 0 && !TickServiceRunning(); }));
  }
}

TEST(LevelPeak, TheMarkerIsDrawnAboveTheBarAndNotWithoutPeaks) {
  Meter m(disptest::SlotMeterSettings);
  SuspendTickClient(m.level.PeakTickClient());
  m.level.SetDecayMode(dmNone);
  m.level.SetValue(100);  // peak 72
  m.level.SetValue(10);   // -20 dB: 51 lit, the marker stays on segment 72
  ASSERT_EQ(m.level.DisplayedSegments(), 51);
  const TColor lit = ColorToRGB(clAqua);
  // Segment i's column is x = 1 + (i - 1) x 2 on the middle row; segment 72 is at x = 143, the
  // last client column.
  auto columnLit = [&](int segment) { return m.surface->Pixel(1 + (segment - 1) * 2, 7) == lit; };
  EXPECT_TRUE(columnLit(51));
  EXPECT_FALSE(columnLit(52));
  EXPECT_TRUE(columnLit(72));
  EXPECT_FALSE(columnLit(71));
  // With no peaks, nothing is drawn above the lit bar, so the column of segment 72 stays unlit.
  m.level.SetNumPeaks(0);
  m.level.SetValue(100);
  m.level.SetValue(10);
  EXPECT_FALSE(columnLit(72));
}

TEST(LevelProperties, ClampsAndFormat) {
  TMMLevel level;
  // Each setter clamps out-of-range values: points to at least 1, sensitivy to no lower than -90,
  // samples to at least 1, and spot space to at most 10.
  level.SetPoints(0, 0);
  EXPECT_EQ(level.Points(0), 1);
  level.SetSensitivy(-100);
  EXPECT_EQ(level.Sensitivy(), -90);
  level.SetSamples(0);
  EXPECT_EQ(level.Samples(), 1);
  level.SetSpotSpace(20);
  EXPECT_EQ(level.SpotSpace(), 10);

  level.SetSamples(50);
  const WAVEFORMATEX stereo16 = Pcm(2, 44100, 16);
  level.SetWaveFormat(&stereo16);
  EXPECT_EQ(level.BitLength(), b16Bit);
  EXPECT_EQ(level.Mode(), mStereo);
  // BytesPerUpdate is Samples x block size, so 50 x 4 = 200.
  EXPECT_EQ(level.BytesPerUpdate(), 200);
  WAVEFORMATEX bad = Pcm(2, 44100, 24);
  // try/catch is used in place of EXPECT_THROW so the message text can be checked as well.
  try {
    level.SetWaveFormat(&bad);
    FAIL() << "a 24-bit format was taken";
  } catch (const EMMLevelError& e) {
    EXPECT_STREQ(e.what(), "Invalid WaveFormat");
  }
  EXPECT_EQ(level.BytesPerUpdate(), 200);  // settings kept
  EXPECT_THROW(level.SetWaveFormat(nullptr), EMMLevelError);
  const WAVEFORMATEX mono8 = Pcm(1, 8000, 8);
  level.SetWaveFormat(&mono8);
  // A mono 8-bit block is one byte, so the update size is 50 x 1 = 50.
  EXPECT_EQ(level.BytesPerUpdate(), 50);
}

TEST(LevelProperties, EightBitPiecesAreMeasuredAroundTheirMidpoint) {
  Meter m(disptest::SlotMeterSettings);
  m.level.SetDecayMode(dmNone);
  const WAVEFORMATEX mono8 = Pcm(1, 8000, 8);
  m.level.SetWaveFormat(&mono8);
  // The piece is Samples() bytes, one per mono 8-bit frame; 128 is the silent midpoint.
  std::vector<uint8_t> piece(static_cast<size_t>(m.level.Samples()), 128);
  piece[3] = 0;  // (0 - 128) x 256 = -32768
  int overflows = 0;
  m.level.OnPcmOverflow = [&](TMMCustomLevel*) { ++overflows; };
  m.level.ProcessData(piece.data());
  m.level.ProcessData(piece.data());
  // Each of the two pieces holds the full-scale sample, so each raises one overflow.
  EXPECT_EQ(overflows, 2);
  EXPECT_EQ(m.level.DisplayedSegments(), 72);
}

TEST(LevelProperties, DisabledMeterShowsNothingAndResetClears) {
  Meter m(disptest::SlotMeterSettings);
  m.level.SetValue(100);
  EXPECT_EQ(m.level.Value(), 100);
  // ResetDisplay clears the stored value along with the bar and the marker.
  m.level.ResetDisplay();
  EXPECT_EQ(m.level.DisplayedSegments(), 0);
  EXPECT_EQ(m.level.PeakSegment(), 0);
  EXPECT_EQ(m.level.Value(), 0);
  m.level.SetEnabled(false);
  // A disabled meter ignores fed pieces, so even two loud pieces leave the bar dark.
  m.Feed(32000, 0);
  m.Feed(32000, 0);
  EXPECT_EQ(m.level.DisplayedSegments(), 0);
  m.level.SetEnabled(true);
  m.level.SetValue(10);
  EXPECT_EQ(m.level.DisplayedSegments(), 51);
  EXPECT_EQ(m.level.Value(), 10);
}

// --- pictures --------------------------------------------------------------

struct PictureCase {
  const char* name;
  void (*settings)(TMMCustomLevel&);
  // 10 percent of full scale is -20 dB.
  int value;  // percent of full scale; -1 for silence
  int lit;    // segments the rules light
};

class LevelPicture : public testing::TestWithParam<PictureCase> {};

TEST_P(LevelPicture, MatchesItsGolden) {
  const PictureCase& c = GetParam();
  Meter m(c.settings);
  // The picture is painted first, so the silence cases have a drawn frame without any SetValue.
  m.level.Paint();
  if (c.value >= 0) m.level.SetValue(c.value);
  EXPECT_EQ(m.level.DisplayedSegments(), c.lit);
  // The whole picture must use a single colour table, since the golden keeps only one.
  EXPECT_TRUE(m.surface->OneColorTable());
  disptest::ExpectGolden(*m.surface, c.name);

  // The rules, checked on the picture's middle row: a one-pixel lowered
  // bevel (shadow top-left, highlight bottom-right) and every second
  // column of the client area lit up to the lit count.
  const TMMMemorySurface& s = *m.surface;
  const int w = s.Width(), h = s.Height();
  EXPECT_EQ(s.Pixel(0, h / 2), RGB(128, 128, 128));
  EXPECT_EQ(s.Pixel(w / 2, 0), RGB(128, 128, 128));
  EXPECT_EQ(s.Pixel(w - 1, h / 2), RGB(255, 255, 255));
  EXPECT_EQ(s.Pixel(w / 2, h - 1), RGB(255, 255, 255));
  int litColumns = 0;
  for (int x = 1; x < w - 1; ++x) {
    const TColor p = s.Pixel(x, h / 2);
    const bool isLit = p == ColorToRGB(clAqua) || p == ColorToRGB(clRed);
    // From x = 1, odd offsets are one-pixel gaps and even offsets are segment columns with index
    // (x - 1) / 2 from 0. With lit 51, x = 101 (index 50) is lit and x = 103 (index 51) is not.
    if ((x - 1) % 2 == 1) {
      EXPECT_EQ(p, RGB(0, 0, 0)) << "gap at " << x;
    } else {
      litColumns += isLit;
      EXPECT_EQ(isLit, (x - 1) / 2 < c.lit) << "segment column " << x;
    }
  }
  EXPECT_EQ(litColumns, c.lit);
}

INSTANTIATE_TEST_SUITE_P(PlayerMeters, LevelPicture,
                         testing::Values(PictureCase{"slot_silence.bmp", disptest::SlotMeterSettings, -1, 0},
                                         PictureCase{"slot_minus20db.bmp", disptest::SlotMeterSettings, 10, 51},
                                         PictureCase{"slot_fullscale.bmp", disptest::SlotMeterSettings, 100, 72},
                                         PictureCase{"master_silence.bmp", disptest::MasterMeterSettings, -1, 0},
                                         // round((-20 + 52) x 208 / 52) = 128
                                         PictureCase{"master_minus20db.bmp", disptest::MasterMeterSettings, 10, 128},
                                         PictureCase{"master_fullscale.bmp", disptest::MasterMeterSettings, 100, 208}),
                         [](const testing::TestParamInfo<PictureCase>& testInfo) {
                           // The file name without its extension becomes the test name, for
                           // example slot_silence.
                           std::string n = testInfo.param.name;
                           return n.substr(0, n.find('.'));
                         });

TEST(LevelPicture, AFrameIsOneHandOverAndUnchangedLevelsDrawNothing) {
  Meter m(disptest::SlotMeterSettings);
  m.level.Paint();
  // The counts are cleared after the first paint, so only the frame drawn by SetValue is counted.
  m.surface->ResetCounts();
  m.level.SetValue(50);
  EXPECT_EQ(m.surface->PresentCount(), 1);
  // The hand-over covers only the client area inside the bevel.
  EXPECT_EQ(m.surface->LastTarget(), (TMMRect{1, 1, 144, 14}));
  // The same level again changes no segment, so nothing is handed over.
  m.level.SetValue(50);
  EXPECT_EQ(m.surface->PresentCount(), 1);
}

}  // namespace

namespace {

TEST(LevelPicture, EveryDirectionLightsItsSegmentsFromItsStart) {
  struct Case {
    TMMLevelKind kind;
    TMMLevelDirection direction;
    bool dotted;
  };
  const Case cases[] = {{lkHorizontal, dirNormal, false}, {lkHorizontal, dirReversed, false},
                        {lkVertical, dirNormal, false},   {lkVertical, dirReversed, true},
                        {lkHorizontal, dirNormal, true}};
  for (const Case& c : cases) {
    TMMLevel level;
    SuspendTickClient(level.PeakTickClient());
    // Horizontal bars are 100 x 12 and vertical bars 12 x 100, so both have a 98-pixel client
    // length and the same layout of 16 segments with a margin of 2.
    level.SetBounds(0, 0, c.kind == lkHorizontal ? 100 : 12, c.kind == lkHorizontal ? 12 : 100);
    level.SetKind(c.kind);
    level.SetSpotWidth(3);
    level.SetSpotSpace(3);
    level.SetDirection(c.direction);
    level.SetActiveDoted(c.dotted);
    level.SetNumPeaks(0);
    // With 16 segments, a sensitivy of -16 makes each segment 1 dB.
    level.SetSensitivy(-16);  // 1 dB per segment
    TMMMemorySurface surface(level.Width(), level.Height());
    level.SetSurface(&surface);
    ASSERT_EQ(level.SegmentCount(), 16);
    ASSERT_EQ(level.Margin(), 2);
    // 50 percent is 20 log10(0.5) = -6.02 dB, and (-6.02 + 16) x 16 / 16 = 9.98 rounds to 10.
    level.SetValue(50);  // -6 dB: 10 segments
    ASSERT_EQ(level.DisplayedSegments(), 10);
    for (int i = 1; i <= 16; ++i) {
      // The segment's first pixel (top-left), 3 pixels long along the bar.
      const int along = 2 + (i - 1) * 6;
      int x, y;
      if (c.kind == lkHorizontal) {
        // A reversed horizontal bar starts from the right end; the segment's first pixel is
        // counted from the far end of the 98-pixel client, so segment 1 starts at 98 - 2 - 3 = 93.
        x = c.direction == dirNormal ? along : 98 - along - 3;
        y = 0;
      } else {
        // A normal vertical bar fills from the bottom, so here dirNormal takes the mirrored
        // position and dirReversed the direct one.
        y = c.direction == dirReversed ? along : 98 - along - 3;
        x = 0;
      }
      // The offset of 1 skips the bevel, since x and y are client coordinates.
      const TColor p = surface.Pixel(1 + x, 1 + y);
      const TColor zone = ColorToRGB(i <= 8 ? clAqua : (i <= 13 ? clAqua : clRed));
      // Segments up to 13 are teal when unlit and segments 14 to 16 are maroon, matching the aqua
      // and red of their lit colours.
      const TColor unlit = ColorToRGB(i <= 13 ? clTeal : clMaroon);
      EXPECT_EQ(p, i <= 10 ? zone : unlit) << c.kind << c.direction << c.dotted << " segment " << i;
      // Dotted segments skip every second pixel of their first row.
      const TColor second = surface.Pixel(1 + x + (c.kind == lkHorizontal ? 1 : 0), 1 + y + (c.kind == lkVertical ? 1 : 0));
      EXPECT_TRUE(i > 10 || !c.dotted || second == ColorToRGB(clBlack)) << "dotted " << i;
    }
  }
}

}  // namespace

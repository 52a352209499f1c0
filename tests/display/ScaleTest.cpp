#include <gtest/gtest.h>

#include <cstdlib>

#include "DisplayTestUtil.h"
#include "display/MMScale.h"

namespace {

// The player's scale under the master meter.
void PlayerScale(TMMLevelScale& s) {
  s.SetBounds(0, 0, 417, 13);
  s.SetFont(TMMFont{"Small Fonts", -8});
  s.SetScaleTicks(16);
  s.SetSensitivy(-54);
  s.SetScaleColors(2, clWhite);
}

TEST(LevelScaleLabels, PlayerScaleWritesItsValuesWithRightEdgesOnTheTicks) {
  TMMLevelScale scale;
  PlayerScale(scale);
  TMMMemorySurface surface(417, 13);
  scale.SetSurface(&surface);  // paints
  const auto& texts = surface.Texts();
  ASSERT_EQ(texts.size(), 15u);  // j = 15 .. 1; the -54 at j = 0 would start left of 0
  const TMMRect r = scale.ClientArea();
  ASSERT_EQ(r, (TMMRect{1, 1, 416, 12}));
  const char* values[] = {"0", "-4", "-7", "-11", "-14", "-18", "-22", "-25",
                          "-29", "-32", "-36", "-40", "-43", "-47", "-50"};
  for (size_t n = 0; n < texts.size(); ++n) {
    const int j = 15 - static_cast<int>(n);
    const int tick = (j * (r.Width() - 1) + 7) / 15;  // round(j x 414 / 15)
    const int width = surface.TextExtent(values[n], scale.Font()).cx;
    EXPECT_EQ(texts[n].Text, values[n]) << j;
    EXPECT_EQ(texts[n].X + width, r.Left + tick) << "label " << values[n];
    EXPECT_EQ(texts[n].Y, r.Top + (r.Height() - 8) / 2);
    EXPECT_EQ(texts[n].Color, clWhite);
    EXPECT_EQ(SurfaceFontFamily(texts[n].Font), "sans-serif");
    EXPECT_EQ(SurfaceFontPixelHeight(texts[n].Font), 8);
  }
  EXPECT_EQ(texts[0].X, 410);
  EXPECT_EQ(texts[1].X, 377);  // round(386.4) - 10
  if (const char* out = std::getenv("CUEWELL_WRITE_GOLDENS")) surface.SaveColorBMP(std::string(out) + "/scale.bmp");

  // With the default third colour the labels beyond 85 % are red.
  surface.ClearTexts();
  scale.SetScaleColors(2, clRed);
  ASSERT_EQ(surface.Texts().size(), 15u);
  for (size_t n = 0; n < surface.Texts().size(); ++n)
    EXPECT_EQ(surface.Texts()[n].Color, n < 3 ? clRed : clWhite) << surface.Texts()[n].Text;
}

TEST(LevelScaleLabels, NarrowScalesThinOutTheirLabels) {
  struct Case {
    TMMLevelKind kind;
    TMMLevelDirection direction;
    int width, height;
    std::vector<std::string> texts;
  };
  // 9 ticks of -40 dB: w0 = 15 ("-40"), th = 8.
  const Case cases[] = {
      // 8 x 15 = 120 > 100: k = 2 (4 x 15 = 60): labels on every second tick
      {lkHorizontal, dirNormal, 100, 12, {"0", "-10", "-20", "-30"}},
      // reversed runs upward and reads 0 at the left
      {lkHorizontal, dirReversed, 100, 12, {"0", "-10", "-20", "-30"}},
      // vertical: 8 x 8 = 64 <= 80 fits every tick; 0 dB hangs from the top,
      // and the -40 would hang below the bottom
      {lkVertical, dirNormal, 20, 80, {"0", "-5", "-10", "-15", "-20", "-25", "-30", "-35"}},
  };
  for (const Case& c : cases) {
    TMMLevelScale scale;
    scale.SetBounds(0, 0, c.width, c.height);
    scale.SetScaleTicks(9);
    scale.SetSensitivy(-40);
    scale.SetKind(c.kind);
    scale.SetDirection(c.direction);
    TMMMemorySurface surface(c.width, c.height);
    scale.SetSurface(&surface);
    std::vector<std::string> got;
    for (const auto& t : surface.Texts()) got.push_back(t.Text);
    EXPECT_EQ(got, c.texts) << c.kind << " " << c.direction;
    for (const auto& t : surface.Texts()) {
      EXPECT_GE(t.X, 0);
      EXPECT_GE(t.Y, 0);
    }
  }
  // Narrower than one label: the search stops at T - 1 instead of dividing by 0.
  TMMLevelScale tiny;
  tiny.SetBounds(0, 0, 8, 8);
  TMMMemorySurface surface(8, 8);
  tiny.SetSurface(&surface);
  EXPECT_LE(surface.Texts().size(), 2u);
}

TEST(LevelScaleLabels, LinearAndSymmetricValues) {
  TMMLevelScale scale;
  scale.SetBounds(0, 0, 400, 12);
  scale.SetScaleTicks(5);
  scale.SetSensitivy(-20);
  scale.SetLogAmp(false);
  TMMMemorySurface surface(400, 12);
  scale.SetSurface(&surface);
  std::vector<std::string> got;
  for (const auto& t : surface.Texts()) got.push_back(t.Text);
  // 20 log10((3276.7 + 29490.3 m / 4) / 32767) for m = 4 .. 1 from the right
  EXPECT_EQ(got, (std::vector<std::string>{"0", "-2", "-5", "-10"}));

  surface.ClearTexts();
  scale.SetLogAmp(true);
  scale.SetDirection(dirSymetric);
  got.clear();
  for (const auto& t : surface.Texts()) got.push_back(t.Text);
  // Each value on the left half is mirrored with a "+" on the right.
  ASSERT_FALSE(got.empty());
  for (const auto& t : surface.Texts()) EXPECT_TRUE(t.Text[0] != '+' || t.X > 200) << t.Text;
}

TEST(TickScale, DrawsTicksInZoneColoursAndNeedsACanvas) {
  TMMScale ticks;
  EXPECT_TRUE(ticks.Visible());
  EXPECT_THROW(ticks.Draw(TMMRect{0, 0, 101, 7}, true), EMMScaleError);
  TMMDIBCanvas canvas;
  canvas.SetSize(101, 7);
  ticks.SetCanvas(&canvas);
  ticks.SetZones(clWhite, clYellow, clRed, 4, 8);
  {
    TMMDrawScope draw(canvas);
    canvas.SetDrawColor(clBlack);
    canvas.Clear();
    ticks.Draw(TMMRect{0, 0, 101, 7}, true);  // base on the bottom edge
  }
  auto at = [&](int x, int y) { return canvas.ColorTable()[canvas.Bits()[y * canvas.Stride() + x]]; };
  const TMMRGBQuad white{255, 255, 255, 0}, red{0, 0, 255, 0}, black{0, 0, 0, 0};
  EXPECT_EQ(at(0, 6), white);   // tick 0, long (7)
  EXPECT_EQ(at(0, 0), white);
  EXPECT_EQ(at(10, 6), white);  // tick 1, short (3)
  EXPECT_EQ(at(10, 4), white);
  EXPECT_EQ(at(10, 3), black);
  EXPECT_EQ(at(100, 0), red);   // tick 10, long, third zone
  EXPECT_EQ(at(5, 6), black);

  TMMLevScale levScale;
  EXPECT_FALSE(levScale.Visible());
  int changes = 0;
  levScale.OnChange = [&](TMMObject*) { ++changes; };
  ticks.SetTickCount(1);
  EXPECT_EQ(ticks.TickCount(), 2);
  levScale.Assign(ticks);
  EXPECT_EQ(changes, 1);
  EXPECT_TRUE(levScale.Visible());
  EXPECT_EQ(levScale.TickCount(), 2);
}

TEST(TickScale, AVisibleLevelScaleStripTakesItsRowsFromTheLabels) {
  TMMLevelScale scale;
  PlayerScale(scale);
  scale.SetBounds(0, 0, 417, 30);
  scale.Scale().SetVisible(true);
  scale.Scale().SetSize(5);
  scale.SetScaleColors(2, clRed);  // zones differ: ticks in zone colours
  TMMMemorySurface surface(417, 30);
  scale.SetSurface(&surface);
  // Half a "0" is a = 2: the strips run from x = 1 - 2 - 1 = -2 to
  // 416 - 2 - 1 = 413, where the last tick stands, long, in the third zone.
  EXPECT_EQ(surface.Pixel(413, 1), ColorToRGB(clRed));
  EXPECT_EQ(surface.Pixel(413, 28), ColorToRGB(clRed));
  EXPECT_EQ(surface.Pixel(414, 1), RGB(0, 0, 0));
  // Strips of 5 rows above and below: labels centred in rows 6 .. 23.
  ASSERT_FALSE(surface.Texts().empty());
  EXPECT_EQ(surface.Texts()[0].Y, 6 + (18 - 8) / 2);
  if (const char* out = std::getenv("CUEWELL_WRITE_GOLDENS")) surface.SaveColorBMP(std::string(out) + "/scale_ticks.bmp");
}

}  // namespace

#include <gtest/gtest.h>

#include <numeric>

#include "DisplayTestUtil.h"
#include "display/MMDIBCv.h"
#include "display/MMObj.h"

namespace {

// The index at (x, y) of a canvas drawn since.
uint8_t At(const TMMDIBCanvas& c, int x, int y) { return c.Bits()[y * c.Stride() + x]; }

// Draws with index 1 on a 10 x 6 canvas cleared to 0 and returns the
// coordinates set.
std::vector<std::pair<int, int>> Drawn(void (*draw)(TMMDIBCanvas&)) {
  TMMDIBCanvas c;
  c.SetSize(10, 6);
  {
    TMMDrawScope scope(c);
    c.SetDrawIndex(0);
    c.Clear();
    c.SetDrawIndex(1);
    draw(c);
  }
  std::vector<std::pair<int, int>> set;
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 10; ++x)
      if (At(c, x, y) == 1) set.emplace_back(x, y);
  return set;
}

TEST(DIBCanvas, PrimitivesNormaliseAndClipTheirRectangles) {
  using P = std::vector<std::pair<int, int>>;
  // A dotted 5 x 3 rectangle: rows 0 and 2, columns 0, 2 and 4.
  EXPECT_EQ(Drawn([](TMMDIBCanvas& c) { c.FillRectDotted(true, TMMRect{0, 0, 5, 3}); }),
            (P{{0, 0}, {2, 0}, {4, 0}, {0, 2}, {2, 2}, {4, 2}}));
  // Reversed corners draw as if swapped; half-open.
  EXPECT_EQ(Drawn([](TMMDIBCanvas& c) { c.FillRect(TMMRect{3, 2, 1, 1}); }), (P{{1, 1}, {2, 1}}));
  // Outside the canvas: nothing; partly outside: the inside part.
  EXPECT_TRUE(Drawn([](TMMDIBCanvas& c) { c.FillRect(TMMRect{20, 0, 30, 5}); }).empty());
  EXPECT_EQ(Drawn([](TMMDIBCanvas& c) { c.FillRect(TMMRect{-5, 5, 1, 9}); }), (P{{0, 5}}));
  // Dotting starts at the clipped rectangle's corner.
  EXPECT_EQ(Drawn([](TMMDIBCanvas& c) { c.FillRectDotted(true, TMMRect{-1, 4, 3, 9}); }), (P{{0, 4}, {2, 4}}));
  // An ellipse of radii 2 and 1: spans of the midpoint rule, inclusive.
  EXPECT_EQ(Drawn([](TMMDIBCanvas& c) { c.FillEllipse(4, 2, 2, 1); }),
            (P{{3, 1}, {4, 1}, {5, 1}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {6, 2}, {3, 3}, {4, 3}, {5, 3}}));
  EXPECT_TRUE(Drawn([](TMMDIBCanvas& c) { c.FillEllipse(4, 2, 0, 3); }).empty());
  // Drawing outside BeginDraw / EndDraw does nothing.
  TMMDIBCanvas idle;
  idle.SetSize(4, 4);
  idle.EnsureBitmap();
  idle.SetDrawIndex(9);
  idle.FillRect(TMMRect{0, 0, 4, 4});
  EXPECT_EQ(At(idle, 1, 1), 0);
}

TEST(DIBCanvas, CopyRectClipsBothEndsAndOverlapsSafely) {
  TMMDIBCanvas c;
  c.SetSize(8, 8);
  TMMDrawScope scope(c);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      c.SetDrawIndex(static_cast<uint32_t>(y * 8 + x));
      c.SetPixel(x, y);
    }
  // Overlapping, downward and to the right: the source is read before it
  // is overwritten.
  c.CopyRect(1, 1, 4, 4, 0, 0, c.Bits());
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(At(c, x + 1, y + 1), y * 8 + x) << x << "," << y;
  // A block hanging off the left edge keeps only the part that lands.
  TMMDIBCanvas d;
  d.SetSize(8, 8);
  TMMDrawScope scope2(d);
  d.SetDrawIndex(0);
  d.Clear();
  d.CopyRect(-2, 0, 1, 4, 4, 7, c.Bits());
  EXPECT_EQ(At(d, 0, 0), 7 * 8 + 6);
  EXPECT_EQ(At(d, 1, 0), 7 * 8 + 7);
  EXPECT_EQ(At(d, 2, 0), 0);
}

TEST(DIBCanvas, PaletteHasTheStaticColoursAndAnimatedEntries) {
  TMMDIBCanvas c;
  c.EnsureBitmap();
  const auto& pal = c.Palette();
  EXPECT_EQ(pal[0], (TMMPaletteEntry{0, 0, 0, 0}));
  EXPECT_EQ(pal[9], (TMMPaletteEntry{166, 202, 240, 0}));
  EXPECT_EQ(pal[246], (TMMPaletteEntry{255, 251, 240, 0}));
  EXPECT_EQ(pal[255], (TMMPaletteEntry{255, 255, 255, 0}));
  EXPECT_EQ(pal[100], (TMMPaletteEntry{0, 0, 0, 0}));
  // Colours snap to the static entries.
  EXPECT_EQ(c.NearestIndex(clRed), 249);
  EXPECT_EQ(c.NearestIndex(clTeal), 6);
  EXPECT_EQ(c.NearestIndex(clBtnShadow), 248);
  EXPECT_EQ(c.NearestIndex(RGB(250, 10, 5)), 249);
  EXPECT_EQ(c.NearestIndex(clBlack), 0);

  EXPECT_EQ(c.AnimatedIndex(0), 256);  // no animated colours
  EXPECT_THROW(c.SetAnimatedColorCount(237), EMMDIBError);
  c.SetAnimatedColorCount(3);
  EXPECT_EQ(c.AnimatedIndex(0), 244);
  // Each animated entry gets the smallest colour not yet in the palette.
  EXPECT_EQ(c.Palette()[244], (TMMPaletteEntry{1, 0, 0, PC_RESERVED}));
  EXPECT_EQ(c.Palette()[246], (TMMPaletteEntry{3, 0, 0, PC_RESERVED}));
  try {
    c.SetAnimatedColor(3, clRed);
    FAIL();
  } catch (const EMMDIBError& e) {
    EXPECT_STREQ(e.what(), "Invalidate animated color index");
  }
  c.SetAnimatedColor(1, RGB(10, 20, 30));
  EXPECT_EQ(c.ColorTable()[245], (TMMRGBQuad{30, 20, 10, 0}));
  // Inside a bracket the colours wait for its end.
  c.BeginAnimate();
  c.BeginAnimate();
  c.SetAnimatedColor(0, clLime);
  c.EndAnimate();
  EXPECT_EQ(c.ColorTable()[244], (TMMRGBQuad{0, 0, 1, 0}));
  c.EndAnimate();
  EXPECT_EQ(c.ColorTable()[244], (TMMRGBQuad{0, 255, 0, 0}));
  EXPECT_EQ(c.ColorTable()[245], (TMMRGBQuad{30, 20, 10, 0}));
  c.SetAnimatedColorCount(0);
  EXPECT_EQ(c.AnimatedIndex(0), 256);

  // A custom palette fills 10..246.
  TMMLogPalette custom;
  custom.Entries.resize(256, TMMPaletteEntry{7, 8, 9, 0});
  c.SetPalette(&custom);
  EXPECT_EQ(c.Palette()[10], (TMMPaletteEntry{7, 8, 9, PC_NOCOLLAPSE}));
  EXPECT_EQ(c.Palette()[5], (TMMPaletteEntry{128, 0, 128, 0}));
  custom.Version = 0x200;
  c.SetPalette(&custom);  // refused: the custom palette is cleared
  EXPECT_EQ(c.Palette()[10], (TMMPaletteEntry{0, 0, 0, 0}));
}

TEST(DIBCanvas, DepthSizeAndRebuildRules) {
  TMMDIBCanvas c("TMMLevel");
  try {
    c.SetBitsPerPixel(16);
    FAIL();
  } catch (const EMMDIBError& e) {
    EXPECT_STREQ(e.what(), "Bitlength not supported yet");
  }
  EXPECT_EQ(c.BitsPerPixel(), 8);
  c.SetSize(5, 3);
  {
    TMMDrawScope scope(c);
    EXPECT_EQ(c.Stride(), 8);
    // A resize while drawing waits for the next BeginDraw; drawing stays
    // within the bitmap it has.
    c.SetSize(40, 40);
    c.SetDrawIndex(3);
    c.FillRect(TMMRect{0, 0, 40, 40});
    EXPECT_EQ(c.Image().Width, 5);
    try {
      c.SetAnimatedColorCount(4);
      FAIL();
    } catch (const EMMDIBError& e) {
      EXPECT_STREQ(e.what(), "TMMLevel: Attempt to create new DIB while initialized for drawing");
    }
  }
  {
    TMMDrawScope scope(c);
    EXPECT_EQ(c.Image().Width, 40);
    EXPECT_EQ(c.Stride(), 40);
  }
  // 24 bits: blue, green, red per pixel.
  c.SetBitsPerPixel(24);
  {
    TMMDrawScope scope(c);
    c.SetDrawColor(RGB(1, 2, 3));
    c.FillRect(TMMRect{1, 0, 2, 1});
  }
  EXPECT_EQ(c.Stride(), 120);
  EXPECT_EQ(c.Bits()[3], 3);
  EXPECT_EQ(c.Bits()[5], 1);
}

TEST(DIBCanvas, SavesAndReadsEightBitBMP) {
  wavetest::TempDir dir;
  TMMDIBCanvas c;
  c.SetSize(7, 3);  // rows padded to 8 bytes
  {
    TMMDrawScope scope(c);
    c.SetDrawColor(clRed);
    c.Clear();
    c.SetDrawColor(clLime);
    c.SetPixel(6, 0);
  }
  ASSERT_TRUE(c.SaveToBMP(dir.File("c.bmp")));
  TMMBitmap back;
  ASSERT_TRUE(LoadBMP(dir.File("c.bmp"), back));
  EXPECT_EQ(back.Width, 7);
  EXPECT_EQ(back.Height, 3);
  EXPECT_EQ(back.Pixels[6], 250);  // top row, rightmost: the lime entry
  EXPECT_EQ(back.Pixels[7], 249);
  EXPECT_EQ(back.Colors, c.ColorTable());
  EXPECT_FALSE(LoadBMP(dir.File("missing.bmp"), back));
  EXPECT_FALSE(SaveBMP(dir.File("no/such/folder.bmp"), c.Image()));
}

TEST(DIBCanvas, BackgroundIsTiledOrStretched) {
  TMMBitmap bg;
  bg.Width = 2;
  bg.Height = 1;
  bg.Pixels = {0, 1};
  bg.Colors[0] = TMMRGBQuad{0, 0, 255, 0};  // red
  bg.Colors[1] = TMMRGBQuad{255, 0, 0, 0};  // blue
  TMMDIBCanvas c;
  c.SetSize(4, 2);
  c.SetStretchBackGround(false);
  c.SetBackGroundBitmap(bg);
  ASSERT_NE(c.BackGroundBits(), nullptr);
  const uint8_t* b = c.BackGroundBits();
  EXPECT_EQ(b[0], 249);  // red, blue, red, blue on both rows
  EXPECT_EQ(b[1], 252);
  EXPECT_EQ(b[2], 249);
  EXPECT_EQ(b[c.Stride() + 3], 252);
  c.SetStretchBackGround(true);
  b = c.BackGroundBits();
  EXPECT_EQ(b[1], 249);  // red, red, blue, blue
  EXPECT_EQ(b[2], 252);
}

TEST(Bevel, ExtentAndRingsFollowTheRules) {
  TMMBevel bevel;
  bevel.SetBorderStyle(bsSingle);
  bevel.SetBevelOuter(bvRaised);
  bevel.SetBevelOuterWidth(2);
  EXPECT_EQ(bevel.BevelExtent(), 3);
  TMMDIBCanvas c;
  c.SetSize(10, 8);
  TMMRect inner;
  {
    TMMDrawScope scope(c);
    c.SetDrawColor(clGreen);
    c.Clear();
    inner = bevel.PaintBevel(c, TMMRect{0, 0, 10, 8}, true);
  }
  EXPECT_EQ(inner, (TMMRect{3, 3, 7, 5}));
  EXPECT_EQ(At(c, 0, 0), 0);      // the frame: window-frame black
  EXPECT_EQ(At(c, 1, 1), 255);    // raised: light top-left
  EXPECT_EQ(At(c, 8, 1), 248);    // the top-right corner takes the shadow
  EXPECT_EQ(At(c, 1, 6), 248);    // and so does the bottom-left one
  EXPECT_EQ(At(c, 2, 2), 255);    // second ring
  EXPECT_EQ(At(c, 3, 3), 2);      // inside: untouched

  // bvSpace counts in the extent but is not painted.
  TMMBevel space;
  space.SetBevelOuter(bvSpace);
  space.SetBevelOuterWidth(2);
  EXPECT_EQ(space.BevelExtent(), 2);
  // Assign copies everything with one change notice.
  int changes = 0;
  space.OnChange = [&](TMMObject*) { ++changes; };
  space.Assign(bevel);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(space.BevelExtent(), 3);
  EXPECT_EQ(space.BevelOuter(), bvRaised);
}

TEST(Panel, PaintsBevelFillAndCentredCaption) {
  TMMCustomPanel panel;
  panel.SetBounds(0, 0, 40, 20);
  panel.SetCaption("42");
  TMMMemorySurface surface(40, 20);
  panel.SetSurface(&surface);
  ASSERT_EQ(surface.Texts().size(), 1u);
  // Caption 10 x 8 in the inner 38 x 18: centred at (1 + 14, 1 + 5).
  EXPECT_EQ(surface.Texts()[0].X, 15);
  EXPECT_EQ(surface.Texts()[0].Y, 6);
  EXPECT_EQ(surface.Pixel(20, 2), RGB(192, 192, 192));  // button face
  EXPECT_EQ(surface.Pixel(0, 0), RGB(128, 128, 128));   // lowered bevel
  EXPECT_EQ(panel.ChildArea(), (TMMRect{1, 1, 39, 19}));
}

}  // namespace

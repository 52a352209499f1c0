// Setting a meter's bounds again to the same values keeps its canvas at the
// client area the last layout gave it; the frame then copies between
// canvases of one size (it read and wrote past them before).
#include <gtest/gtest.h>

#include "DisplayTestUtil.h"
#include "display/MMLevel.h"
#include "display/MMMemSurface.h"

namespace {

TEST(LevelBounds, SameBoundsAgainKeepTheCanvasAtTheClientArea) {
  TMMLevel level;
  disptest::SlotMeterSettings(level);
  level.SetBounds(0, 0, 145, 15);  // the window sets them again on resize
  EXPECT_EQ(level.DIBCanvas().Width(), 143);
  EXPECT_EQ(level.DIBCanvas().Height(), 13);
  TMMMemorySurface surface(145, 15);
  level.SetSurface(&surface);
  level.Paint();
  // The unlit bar is black up to the lowered frame: nothing stray inside.
  for (int y = 1; y < 14; ++y) {
    for (int x = 1; x < 144; ++x) ASSERT_EQ(surface.Pixel(x, y), clBlack) << x << "," << y;
  }
  level.SetSurface(nullptr);
}

}  // namespace

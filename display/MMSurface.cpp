/*
 * Turns stored colours into 0x00BBGGRR values, and stored fonts into the family and pixel height a
 * drawing surface uses.
 */
#include "display/MMSurface.h"

#include <cstdlib>

TColor ColorToRGB(TColor color) {
  // Without the top bit set, the colour is already RGB; only the high byte is masked off.
  if ((color & 0x80000000u) == 0) return color & 0x00FFFFFFu;
  switch (color & 0xFFu) {
    case 6: return RGB(0, 0, 0);          // window frame
    case 15: return RGB(192, 192, 192);   // button face
    case 16: return RGB(128, 128, 128);   // button shadow
    case 20: return RGB(255, 255, 255);   // button highlight
    case 5: return RGB(255, 255, 255);    // window
    case 8: return RGB(0, 0, 0);          // window text
    case 18: return RGB(0, 0, 0);         // button text
    // Any other system index resolves to grey.
    default: return RGB(192, 192, 192);
  }
}

std::string_view SurfaceFontFamily(const TMMFont& font) {
  if (font.Name == "Small Fonts") return "sans-serif";
  return font.Name;
}

int32_t SurfaceFontPixelHeight(const TMMFont& font) {
  const int32_t h = std::abs(font.Height);
  // For example, -8 gives 8, and 0 gives 1.
  return h < 1 ? 1 : h;
}

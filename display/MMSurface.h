#pragma once
// The drawing surface: the one place where a display's pixels leave the
// display library. The displays draw every frame into their own off-screen
// canvas (display/MMDIBCv.h) and hand it to the surface in one call; text is
// the only thing the surface draws itself, because fonts belong to the window
// system.
//
// The player window implements TMMDrawSurface with Qt, one surface per control
// (an indexed QImage whose colour table is the palette); the tests use
// TMMMemorySurface (display/MMMemSurface.h), which records what was shown.
//
// Coordinates are pixels of the control, (0, 0) its top-left corner.
// Threads: the main thread only.
#include <cstdint>
#include <string>
#include <string_view>

// A colour as the controls store it: 0x00BBGGRR, or a system colour
// (0x80000000 | index) that ColorToRGB resolves.
using TColor = uint32_t;

constexpr TColor clBlack = 0x000000;
constexpr TColor clMaroon = 0x000080;
constexpr TColor clGreen = 0x008000;
constexpr TColor clOlive = 0x008080;
constexpr TColor clNavy = 0x800000;
constexpr TColor clPurple = 0x800080;
constexpr TColor clTeal = 0x808000;
constexpr TColor clGray = 0x808080;
constexpr TColor clSilver = 0xC0C0C0;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clLime = 0x00FF00;
constexpr TColor clYellow = 0x00FFFF;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clFuchsia = 0xFF00FF;
constexpr TColor clAqua = 0xFFFF00;
constexpr TColor clWhite = 0xFFFFFF;
// System colours (window-system defaults, resolved by ColorToRGB).
constexpr TColor clWindowFrame = 0x80000006;
constexpr TColor clBtnFace = 0x8000000F;
constexpr TColor clBtnShadow = 0x80000010;
constexpr TColor clBtnHighlight = 0x80000014;

// The 0x00BBGGRR value of a colour, system colours resolved. The system
// colours are the classic desktop ones (face 192, shadow 128, highlight 255,
// frame 0), which are all static palette colours, so bevels look the same on
// every canvas.
TColor ColorToRGB(TColor color);
inline uint8_t GetRValue(TColor c) { return static_cast<uint8_t>(c & 0xFF); }
inline uint8_t GetGValue(TColor c) { return static_cast<uint8_t>((c >> 8) & 0xFF); }
inline uint8_t GetBValue(TColor c) { return static_cast<uint8_t>((c >> 16) & 0xFF); }
inline TColor RGB(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<TColor>(r) | (static_cast<TColor>(g) << 8) | (static_cast<TColor>(b) << 16);
}

// Half-open rectangle: Left and Top inside, Right and Bottom outside.
struct TMMRect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  int32_t Width() const { return Right - Left; }
  int32_t Height() const { return Bottom - Top; }
  bool Empty() const { return Right <= Left || Bottom <= Top; }
  bool operator==(const TMMRect&) const = default;
};

// One colour-table entry, laid out as in a BMP file.
struct TMMRGBQuad {
  uint8_t Blue = 0, Green = 0, Red = 0, Reserved = 0;
  bool operator==(const TMMRGBQuad&) const = default;
};

// A font as a control stores it. Height is in pixels; a negative value is
// the character height without internal leading, as the controls store it.
struct TMMFont {
  std::string Name = "Small Fonts";
  int32_t Height = -8;
  bool operator==(const TMMFont&) const = default;
};
// The font family a surface should use for a stored font name. "Small Fonts"
// (a bitmap font of the original desktop) becomes the sans-serif family; any
// other name is used as it is.
std::string_view SurfaceFontFamily(const TMMFont& font);
// The pixel height a surface should use: abs(Height), at least 1.
int32_t SurfaceFontPixelHeight(const TMMFont& font);

struct TMMTextSize {
  int32_t cx = 0, cy = 0;
};

// An image handed to a surface: rows top-down, Stride bytes apart. 8 bits
// per pixel: one colour-table index per pixel and a 256-entry ColorTable.
// 24 bits: blue, green, red per pixel and no colour table.
struct TMMSurfaceImage {
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t BitsPerPixel = 8;
  int32_t Stride = 0;
  const uint8_t* Bits = nullptr;
  const TMMRGBQuad* ColorTable = nullptr;
};

class TMMDrawSurface {
 public:
  virtual ~TMMDrawSurface() = default;
  // Shows the part source of image with its top-left corner at (x, y) of the
  // control. The surface copies what it needs before returning. source lies
  // within the image.
  virtual void Present(int32_t x, int32_t y, const TMMSurfaceImage& image, const TMMRect& source) = 0;
  // Writes text with its top-left corner at (x, y), without a background.
  virtual void DrawText(int32_t x, int32_t y, std::string_view text, const TMMFont& font, TColor color) = 0;
  // Width and height of text in font; a font's height is TextExtent("W").cy.
  virtual TMMTextSize TextExtent(std::string_view text, const TMMFont& font) = 0;
};

#pragma once
// TMMDIBCanvas: the off-screen bitmap every display draws its frames into.
// An 8-bit indexed image with its own 256-entry palette (or a 24-bit blue,
// green, red image), fast fills and copies straight into its memory, palette
// animation, and one hand-over to a drawing surface per frame (CopyToDC).
//
// Rows are kept top-down, Stride bytes apart (width x bytes per pixel, padded
// to a multiple of 4), so a surface can show the memory as it is; the BMP
// writer turns them bottom-up.
//
// Threads: the main thread. Drawing between BeginDraw and EndDraw holds one
// process-wide lock, so only one canvas draws at a time in the process.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "display/MMSurface.h"
#include "engine/core/MMError.h"
#include "engine/core/MMObj.h"

// A palette entry as the canvas keeps it; Flags holds PC_RESERVED (an
// animated entry) and PC_NOCOLLAPSE.
struct TMMPaletteEntry {
  uint8_t Red = 0, Green = 0, Blue = 0, Flags = 0;
  bool operator==(const TMMPaletteEntry&) const = default;
};
constexpr uint8_t PC_RESERVED = 0x01;
constexpr uint8_t PC_NOCOLLAPSE = 0x04;

// A logical palette handed to SetPalette.
struct TMMLogPalette {
  uint16_t Version = 0x300;
  std::vector<TMMPaletteEntry> Entries;
};

// An 8-bit indexed picture (top-down rows of Width bytes) with its colour
// table; used as a background picture and read from BMP files.
struct TMMBitmap {
  int32_t Width = 0;
  int32_t Height = 0;
  std::vector<uint8_t> Pixels;
  std::array<TMMRGBQuad, 256> Colors{};
  bool Empty() const { return Width <= 0 || Height <= 0; }
};

// Writes image as an uncompressed BMP file (8 bits with its 256-entry colour
// table, or 24 bits). False when the file cannot be written.
bool SaveBMP(const std::string& path, const TMMSurfaceImage& image);
// Reads an uncompressed 8-bit BMP file. False (bitmap untouched) for anything
// else or a file that is cut short.
bool LoadBMP(const std::string& path, TMMBitmap& bitmap);

class TMMDIBCanvas : public TMMObject {
 public:
  // ownerClass names the owning control in the "while drawing" error.
  explicit TMMDIBCanvas(std::string ownerClass = "TMMDIBCanvas");
  ~TMMDIBCanvas() override;

  int32_t BitsPerPixel() const { return m_bitsPerPixel; }
  // 8 or 24; anything else raises "Bitlength not supported yet" and keeps the
  // old depth. Rebuilds at once.
  void SetBitsPerPixel(int32_t bits);

  // Kept for the window side: an indexed surface always shows the canvas's
  // own colour table, so realising the palette changes nothing in the pixels.
  bool PaletteRealize() const { return m_paletteRealize; }
  void SetPaletteRealize(bool value);
  bool PaletteMapped() const { return m_paletteMapped; }
  void SetPaletteMapped(bool value) { m_paletteMapped = value; }

  const TMMBitmap& BackGroundBitmap() const { return m_background; }
  // Copies the picture; an empty one removes the background. Rebuilds.
  void SetBackGroundBitmap(const TMMBitmap& bitmap);
  bool StretchBackGround() const { return m_stretchBackGround; }
  void SetStretchBackGround(bool value);

  int32_t Width() const { return m_width; }
  int32_t Height() const { return m_height; }
  // Stores the size; the bitmap is rebuilt at the next BeginDraw.
  void SetSize(int32_t width, int32_t height);

  // Rebuilds palette and bitmaps; raises while drawing.
  void Recreate();
  // Kept as a copy; a palette of another version or with more than 256
  // entries clears the custom palette. Rebuilds.
  void SetPalette(const TMMLogPalette* palette);

  void BeginDraw();
  void EndDraw();
  bool Drawing() const { return !m_notDrawing; }

  // 8 bits: the nearest palette entry (least squared RGB distance, lowest
  // index on a tie); 24 bits: the colour itself.
  void SetDrawColor(TColor color);
  void SetDrawIndex(uint32_t index);
  // The palette index SetDrawColor would pick on an 8-bit canvas.
  uint8_t NearestIndex(TColor color);

  // Hands the part (sourceX, sourceY, width, height) to target at (x, y).
  // Nothing without a target or before the bitmap exists.
  void CopyToDC(TMMDrawSurface* target, int32_t x, int32_t y, int32_t width, int32_t height,
                int32_t sourceX, int32_t sourceY);

  // Palette animation. Count 0..236, else "Invalid count of animated colors";
  // a new count rebuilds. The animated entries are 247 - count .. 246.
  void SetAnimatedColorCount(int32_t count);
  int32_t AnimatedColorCount() const { return m_animatedCount; }
  int32_t AnimatedIndex(int32_t i) const { return m_firstAnimated + i; }
  // i outside 0..count-1 raises "Invalidate animated color index".
  void SetAnimatedColor(int32_t i, TColor color);
  void BeginAnimate();
  void EndAnimate();

  // Drawing primitives, between BeginDraw and EndDraw only. Rectangles are
  // normalised, then clipped to the canvas.
  void Clear();
  void FillRect(const TMMRect& rect);
  void FillRectDotted(bool dotted, const TMMRect& rect);
  // Copies a width x height block from bits laid out exactly as this canvas
  // (another canvas of the same size and depth, or this one).
  void CopyRect(int32_t destX, int32_t destY, int32_t height, int32_t width, int32_t sourceX,
                int32_t sourceY, const uint8_t* sourceBits);
  // The same from another canvas of the same depth, clipped to its own size
  // and read with its own row stride: a cache canvas that has not followed a
  // size change yet is never read past its end.
  void CopyRect(int32_t destX, int32_t destY, int32_t height, int32_t width, int32_t sourceX,
                int32_t sourceY, const TMMDIBCanvas& source);
  void FillEllipse(int32_t centerX, int32_t centerY, int32_t radiusX, int32_t radiusY);
  // One pixel, and straight lines of one pixel (inclusive ends).
  void SetPixel(int32_t x, int32_t y);
  void HLine(int32_t x1, int32_t x2, int32_t y);
  void VLine(int32_t x, int32_t y1, int32_t y2);

  // The pixels (top-down rows) and the colour table. Bits() is null before
  // the bitmap is first built; after a resize they keep the old size until
  // the next BeginDraw.
  const uint8_t* Bits() const { return m_bits.empty() ? nullptr : m_bits.data(); }
  const uint8_t* BackGroundBits() const { return m_bgBits.empty() ? nullptr : m_bgBits.data(); }
  int32_t Stride() const { return m_stride; }
  const std::array<TMMRGBQuad, 256>& ColorTable() const { return m_colorTable; }
  const std::array<TMMPaletteEntry, 256>& Palette() const { return m_palette; }
  TMMSurfaceImage Image() const;
  // Builds the bitmap now if it is still due (outside drawing).
  void EnsureBitmap();
  // The canvas as an uncompressed BMP file; false when it cannot be written.
  bool SaveToBMP(const std::string& path);

 private:
  void CopyBlock(int32_t destX, int32_t destY, int32_t height, int32_t width, int32_t sourceX, int32_t sourceY,
                 const uint8_t* sourceBits, int32_t sourceStride, int32_t sourceWidth, int32_t sourceHeight);
  void Rebuild();
  void CheckNotDrawing() const;
  void FillSpan(uint8_t* row, int32_t left, int32_t right);
  bool Clip(TMMRect& rect) const;
  void InvalidateColorCache() { m_cacheValid = false; }

  std::string m_ownerClass;
  int32_t m_bitsPerPixel = 8;
  bool m_paletteRealize = false;
  bool m_paletteMapped = false;
  bool m_stretchBackGround = true;
  TMMBitmap m_background;
  int32_t m_width = 1;
  int32_t m_height = 1;
  // The size the pixels were built for (Width/Height may be newer).
  int32_t m_dibWidth = 1;
  int32_t m_dibHeight = 1;
  int32_t m_stride = 4;
  TMMRect m_clip{0, 0, 1, 1};
  std::vector<uint8_t> m_bits;
  std::vector<uint8_t> m_bgBits;
  std::array<TMMPaletteEntry, 256> m_palette{};
  std::array<TMMRGBQuad, 256> m_colorTable{};
  std::vector<TMMPaletteEntry> m_customPalette;
  bool m_hasCustomPalette = false;
  int32_t m_animatedCount = 0;
  int32_t m_firstAnimated = 256;
  int32_t m_animateNesting = 0;
  std::array<TMMRGBQuad, 256> m_pendingAnimated{};
  bool m_needsDIB = true;
  bool m_notDrawing = true;
  uint32_t m_drawValue = 0;
  bool m_cacheValid = false;
  TColor m_cacheColor = 0;
  uint8_t m_cacheIndex = 0;
};

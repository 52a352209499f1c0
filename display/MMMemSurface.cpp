/*
 * Off-screen surface that records what is presented and drawn, keeping an 8-bit index plane and an
 * RGB plane of the same size. Present copies the clipped part of an 8- or 24-bit image into these
 * planes, counts calls and tracks whether each 8-bit colour table matched the previous one.
 * DrawText renders a small glyph set into the RGB plane only. ResetCounts restarts the counters
 * and table tracking without clearing either plane, and the save methods write either plane as a
 * BMP.
 */
#include "display/MMMemSurface.h"

#include <algorithm>

#include "display/MMDIBCv.h"

namespace {

// 3 x 5 glyphs, one row per byte (bit 2 is the left column).
struct Glyph {
  char c;
  uint8_t rows[5];
};
constexpr Glyph kGlyphs[] = {
    {'0', {7, 5, 5, 5, 7}}, {'1', {2, 6, 2, 2, 7}}, {'2', {7, 1, 7, 4, 7}}, {'3', {7, 1, 7, 1, 7}},
    {'4', {5, 5, 7, 1, 1}}, {'5', {7, 4, 7, 1, 7}}, {'6', {7, 4, 7, 5, 7}}, {'7', {7, 1, 1, 1, 1}},
    {'8', {7, 5, 7, 5, 7}}, {'9', {7, 5, 7, 1, 7}}, {'-', {0, 0, 7, 0, 0}}, {'+', {0, 2, 7, 2, 0}},
    {'W', {5, 5, 5, 7, 5}}, {'.', {0, 0, 0, 0, 2}},
};

// A cell is half the font pixel height plus one, so 10 pixels give 6-wide cells, and TextExtent
// uses the same width.
int32_t CellWidth(const TMMFont& font) { return SurfaceFontPixelHeight(font) / 2 + 1; }

}  // namespace

// Both planes are at least 1 × 1 and start zeroed.
TMMMemorySurface::TMMMemorySurface(int32_t width, int32_t height)
    : m_width(std::max(width, 1)),
      m_height(std::max(height, 1)),
      m_indices(static_cast<size_t>(m_width) * static_cast<size_t>(m_height), 0),
      m_rgb(m_indices.size(), 0) {}

void TMMMemorySurface::Present(int32_t x, int32_t y, const TMMSurfaceImage& image, const TMMRect& source) {
  // Every call is counted, including one with no bits.
  ++m_presents;
  if (image.Bits == nullptr) return;
  if (image.BitsPerPixel == 8 && image.ColorTable) {
    // m_oneTable only turns false here, and only ResetCounts sets it back.
    if (m_haveTable && !std::equal(m_lastTable.begin(), m_lastTable.end(), image.ColorTable)) m_oneTable = false;
    std::copy(image.ColorTable, image.ColorTable + 256, m_lastTable.begin());
    m_haveTable = true;
  }
  m_lastTarget = TMMRect{x, y, x + source.Width(), y + source.Height()};
  // The part that lands on the surface.
  const int32_t left = std::max(source.Left, source.Left - x);
  const int32_t right = std::min(source.Right, source.Left + m_width - x);
  const int32_t top = std::max(source.Top, source.Top - y);
  const int32_t bottom = std::min(source.Bottom, source.Top + m_height - y);
  if (left >= right || top >= bottom) return;
  std::array<TColor, 256> colors{};
  // An 8-bit image without a table still copies its indices, but every RGB pixel becomes black.
  if (image.BitsPerPixel == 8 && image.ColorTable) {
    for (size_t i = 0; i < 256; ++i) {
      const TMMRGBQuad& q = image.ColorTable[i];
      colors[i] = RGB(q.Red, q.Green, q.Blue);
    }
  }
  for (int32_t sy = top; sy < bottom; ++sy) {
    const uint8_t* row = image.Bits + static_cast<ptrdiff_t>(sy) * image.Stride;
    const size_t at = static_cast<size_t>((y + sy - source.Top) * m_width + (x + left - source.Left));
    const int32_t n = right - left;
    if (image.BitsPerPixel == 8) {
      std::copy(row + left, row + right, m_indices.begin() + static_cast<ptrdiff_t>(at));
      for (int32_t i = 0; i < n; ++i) m_rgb[at + static_cast<size_t>(i)] = colors[row[left + i]];
    } else {
      for (int32_t i = 0; i < n; ++i) {
        const uint8_t* p = row + (left + i) * 3;
        // 24-bit rows are stored blue, green, red, so p[2] is red.
        m_rgb[at + static_cast<size_t>(i)] = RGB(p[2], p[1], p[0]);
      }
    }
  }
}

void TMMMemorySurface::DrawText(int32_t x, int32_t y, std::string_view text, const TMMFont& font, TColor color) {
  // The call is recorded even when nothing lands, and characters missing from the table still take
  // up a cell.
  m_texts.push_back(TextCall{x, y, std::string(text), font, color});
  const int32_t cell = CellWidth(font);
  // Glyphs are centred vertically in the font height and horizontally in their cell, and pixels
  // outside the surface are dropped.
  const int32_t top = y + (SurfaceFontPixelHeight(font) - 5) / 2;
  const TColor rgb = ColorToRGB(color);
  for (size_t i = 0; i < text.size(); ++i) {
    const Glyph* g = nullptr;
    for (const Glyph& candidate : kGlyphs)
      if (candidate.c == text[i]) g = &candidate;
    if (!g) continue;
    const int32_t left = x + static_cast<int32_t>(i) * cell + (cell - 3) / 2;
    for (int32_t r = 0; r < 5; ++r)
      for (int32_t c = 0; c < 3; ++c) {
        if (!(g->rows[r] & (4 >> c))) continue;
        const int32_t px = left + c, py = top + r;
        if (px >= 0 && px < m_width && py >= 0 && py < m_height) m_rgb[static_cast<size_t>(py * m_width + px)] = rgb;
      }
  }
}

TMMTextSize TMMMemorySurface::TextExtent(std::string_view text, const TMMFont& font) {
  return TMMTextSize{static_cast<int32_t>(text.size()) * CellWidth(font), SurfaceFontPixelHeight(font)};
}

void TMMMemorySurface::ResetCounts() {
  m_presents = 0;
  m_oneTable = true;
  m_haveTable = false;
}

bool TMMMemorySurface::SaveIndexedBMP(const std::string& path) const {
  TMMSurfaceImage image;
  image.Width = m_width;
  image.Height = m_height;
  image.BitsPerPixel = 8;
  image.Stride = m_width;
  image.Bits = m_indices.data();
  // Indices and table come from the most recent 8-bit presents.
  image.ColorTable = m_lastTable.data();
  return SaveBMP(path, image);
}

bool TMMMemorySurface::SaveColorBMP(const std::string& path) const {
  // The RGB plane is converted to blue, green, red bytes with a stride of 3 × width and no row
  // padding.
  std::vector<uint8_t> bgr(static_cast<size_t>(m_width) * static_cast<size_t>(m_height) * 3);
  for (size_t i = 0; i < m_rgb.size(); ++i) {
    bgr[i * 3] = GetBValue(m_rgb[i]);
    bgr[i * 3 + 1] = GetGValue(m_rgb[i]);
    bgr[i * 3 + 2] = GetRValue(m_rgb[i]);
  }
  TMMSurfaceImage image;
  image.Width = m_width;
  image.Height = m_height;
  image.BitsPerPixel = 24;
  image.Stride = m_width * 3;
  image.Bits = bgr.data();
  return SaveBMP(path, image);
}

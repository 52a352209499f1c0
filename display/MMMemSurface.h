#pragma once
// TMMMemorySurface: a drawing surface in memory. It keeps what was presented
// as one picture of the control (colour-table indices and true colour), counts
// the hand-overs and records every text call. Text gets fixed metrics (cells
// of height x (height / 2 + 1) pixels) and a tiny built-in face, so pictures
// and positions are the same on every machine. Used by tests, benchmarks and
// tools that need a display's picture without a window.
//
// Threads: the main thread, like every surface.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "display/MMSurface.h"

class TMMMemorySurface : public TMMDrawSurface {
 public:
  struct TextCall {
    int32_t X = 0, Y = 0;
    std::string Text;
    TMMFont Font;
    TColor Color = 0;
  };

  TMMMemorySurface(int32_t width, int32_t height);

  void Present(int32_t x, int32_t y, const TMMSurfaceImage& image, const TMMRect& source) override;
  void DrawText(int32_t x, int32_t y, std::string_view text, const TMMFont& font, TColor color) override;
  TMMTextSize TextExtent(std::string_view text, const TMMFont& font) override;

  int32_t Width() const { return m_width; }
  int32_t Height() const { return m_height; }
  // Colour-table index of each pixel (top-down rows of Width), from 8-bit
  // presents; and each pixel's colour (0x00BBGGRR) from every present and text.
  const std::vector<uint8_t>& Indices() const { return m_indices; }
  uint8_t Index(int32_t x, int32_t y) const { return m_indices[static_cast<size_t>(y * m_width + x)]; }
  TColor Pixel(int32_t x, int32_t y) const { return m_rgb[static_cast<size_t>(y * m_width + x)]; }

  int64_t PresentCount() const { return m_presents; }
  // The colour table and placement of the last 8-bit present.
  const std::array<TMMRGBQuad, 256>& LastColorTable() const { return m_lastTable; }
  TMMRect LastTarget() const { return m_lastTarget; }
  // True while every 8-bit present used the same colour table.
  bool OneColorTable() const { return m_oneTable; }

  const std::vector<TextCall>& Texts() const { return m_texts; }
  void ClearTexts() { m_texts.clear(); }
  void ResetCounts();

  // The picture as an 8-bit BMP (indices with the last colour table) or a
  // 24-bit BMP (the colours, text included).
  bool SaveIndexedBMP(const std::string& path) const;
  bool SaveColorBMP(const std::string& path) const;

 private:
  int32_t m_width, m_height;
  std::vector<uint8_t> m_indices;
  std::vector<TColor> m_rgb;
  int64_t m_presents = 0;
  std::array<TMMRGBQuad, 256> m_lastTable{};
  bool m_haveTable = false;
  bool m_oneTable = true;
  TMMRect m_lastTarget;
  std::vector<TextCall> m_texts;
};

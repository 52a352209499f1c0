/*
 * Keeps an off-screen 8-bit indexed or 24-bit canvas and reads and writes uncompressed BMP files.
 * Rebuild assembles the 256-entry palette (static entries, then background or custom colours, then
 * animated slots), mirrors it into the colour table and only then builds the pixel and background
 * buffers. BeginDraw takes the process-wide lock and rebuilds a pending size; the primitives clip
 * to the bitmap and write the value set by SetDrawColor or SetDrawIndex; EndDraw releases the
 * lock. Setters that rebuild raise while drawing. Palette animation changes can be batched between
 * BeginAnimate and EndAnimate.
 */
#include "display/MMDIBCv.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "engine/core/MMMessages.h"

namespace {

// The drawing lock of the whole process: one canvas draws at a time.
std::recursive_mutex& DrawLock() {
  // A function-local static is built on first use; being recursive, the thread that holds it can
  // lock it again.
  static std::recursive_mutex lock;
  return lock;
}

// The 20 static colours: entries 0..9 and 246..255.
constexpr uint8_t kStaticLow[10][3] = {{0, 0, 0},       {128, 0, 0},     {0, 128, 0},   {128, 128, 0},
                                       {0, 0, 128},     {128, 0, 128},   {0, 128, 128}, {192, 192, 192},
                                       {192, 220, 192}, {166, 202, 240}};
constexpr uint8_t kStaticHigh[10][3] = {{255, 251, 240}, {160, 160, 164}, {128, 128, 128}, {255, 0, 0},
                                        {0, 255, 0},     {255, 255, 0},   {0, 0, 255},     {255, 0, 255},
                                        {0, 255, 255},   {255, 255, 255}};

// Bytes per row rounded up to a multiple of 4, e.g. width 5 at 24 bits: 15 + 3 = 18, masked to 16;
// at 8 bits: 5 + 3 = 8.
int32_t RowStride(int32_t width, int32_t bitsPerPixel) {
  return ((width * (bitsPerPixel / 8)) + 3) & ~3;
}

// Little-endian, low byte first, as the BMP format stores its fields.
void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
// Assembles little-endian bytes whatever the host byte order.
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

bool SaveBMP(const std::string& path, const TMMSurfaceImage& image) {
  // Only a built, non-empty image of depth 8 or 24 is written.
  if (image.Bits == nullptr || image.Width <= 0 || image.Height <= 0) return false;
  if (image.BitsPerPixel != 8 && image.BitsPerPixel != 24) return false;
  const int32_t stride = RowStride(image.Width, image.BitsPerPixel);
  // 256 entries of 4 bytes each for the 8-bit colour table.
  const uint32_t tableBytes = image.BitsPerPixel == 8 ? 1024 : 0;
  // The 14-byte file header plus the 40-byte info header, then the table.
  const uint32_t offset = 14 + 40 + tableBytes;
  const uint32_t dataBytes = static_cast<uint32_t>(stride) * static_cast<uint32_t>(image.Height);
  std::vector<uint8_t> out;
  out.reserve(offset + dataBytes);
  out.push_back('B');
  out.push_back('M');
  Put32(out, offset + dataBytes);
  Put32(out, 0);
  Put32(out, offset);
  Put32(out, 40);
  Put32(out, static_cast<uint32_t>(image.Width));
  Put32(out, static_cast<uint32_t>(image.Height));  // positive: bottom-up rows
  Put16(out, 1);
  Put16(out, static_cast<uint32_t>(image.BitsPerPixel));
  Put32(out, 0);  // uncompressed
  Put32(out, dataBytes);
  Put32(out, 2835);  // 72 dpi
  Put32(out, 2835);
  Put32(out, image.BitsPerPixel == 8 ? 256 : 0);
  Put32(out, 0);
  if (image.BitsPerPixel == 8) {
    for (int i = 0; i < 256; ++i) {
      // Without a colour table, default-constructed entries are written.
      const TMMRGBQuad q = image.ColorTable ? image.ColorTable[i] : TMMRGBQuad{};
      out.push_back(q.Blue);
      out.push_back(q.Green);
      out.push_back(q.Red);
      out.push_back(0);
    }
  }
  // rowBytes is the unpadded pixel data; the source Stride may differ from the file stride, so
  // each row is copied and then zero-padded, e.g. width 5 at 8 bits gives 5 bytes plus 3 zeros.
  const size_t rowBytes = static_cast<size_t>(image.Width) * static_cast<size_t>(image.BitsPerPixel / 8);
  // The last canvas row goes first because the positive height declares bottom-up rows.
  for (int32_t y = image.Height - 1; y >= 0; --y) {
    const uint8_t* row = image.Bits + static_cast<ptrdiff_t>(y) * image.Stride;
    out.insert(out.end(), row, row + rowBytes);
    out.insert(out.end(), static_cast<size_t>(stride) - rowBytes, 0);
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
  // Buffered writes can fail at close, so fclose's result counts too.
  return std::fclose(f) == 0 && ok;
}

bool LoadBMP(const std::string& path, TMMBitmap& bitmap) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::vector<uint8_t> data;
  uint8_t chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
  std::fclose(f);
  // 54 bytes is the smallest file holding both headers.
  if (data.size() < 54 || data[0] != 'B' || data[1] != 'M') return false;
  const uint32_t offset = Get32(&data[10]);
  const uint32_t headerSize = Get32(&data[14]);
  const int32_t width = static_cast<int32_t>(Get32(&data[18]));
  int32_t height = static_cast<int32_t>(Get32(&data[22]));
  const uint16_t bits = Get16(&data[28]);
  const uint32_t compression = Get32(&data[30]);
  uint32_t used = Get32(&data[46]);
  // Only uncompressed 8-bit files with at least a 40-byte info header are read.
  if (bits != 8 || compression != 0 || width <= 0 || height == 0 || headerSize < 40) return false;
  if (width > 65536 || height > 65536 || height < -65536) return false;
  // A negative height marks top-down rows.
  const bool bottomUp = height > 0;
  height = bottomUp ? height : -height;
  // A count of zero means the full 256-entry table; larger counts are clamped to 256.
  if (used == 0 || used > 256) used = 256;
  // The colour table follows the info header, whose size may exceed 40.
  const size_t tableAt = 14 + static_cast<size_t>(headerSize);
  const size_t stride = static_cast<size_t>(RowStride(width, 8));
  // Every read below is checked against the file size first, e.g. width 5 and height 3 need 3 rows
  // of stride 8, so 24 bytes after offset.
  if (tableAt + used * 4 > data.size() || offset > data.size() ||
      data.size() - offset < stride * static_cast<size_t>(height))
    return false;
  TMMBitmap result;
  result.Width = width;
  result.Height = height;
  for (uint32_t i = 0; i < used; ++i) {
    const uint8_t* q = &data[tableAt + i * 4];
    // File entries are blue, green, red, reserved, the same order as TMMRGBQuad; entries past used
    // keep their defaults.
    result.Colors[i] = TMMRGBQuad{q[0], q[1], q[2], 0};
  }
  result.Pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int32_t y = 0; y < height; ++y) {
    // Bottom-up files are flipped so Pixels is always top-down.
    const size_t fileRow = bottomUp ? static_cast<size_t>(height - 1 - y) : static_cast<size_t>(y);
    std::memcpy(&result.Pixels[static_cast<size_t>(y) * static_cast<size_t>(width)],
                &data[offset + fileRow * stride], static_cast<size_t>(width));
  }
  // The output is touched only once everything has been read.
  bitmap = std::move(result);
  return true;
}

// ---------------------------------------------------------------------------

TMMDIBCanvas::TMMDIBCanvas(std::string ownerClass) : m_ownerClass(std::move(ownerClass)) {}

TMMDIBCanvas::~TMMDIBCanvas() = default;

void TMMDIBCanvas::CheckNotDrawing() const {
  // The owner class name prefixes the message.
  if (!m_notDrawing) throw EMMDIBError(m_ownerClass + EngineMessage(msgAttemptNewDIB));
}

void TMMDIBCanvas::SetBitsPerPixel(int32_t bits) {
  // The depth is validated before the equality test, so an unsupported value raises even if
  // nothing would change.
  if (bits != 8 && bits != 24) throw EMMDIBError(EngineMessage(msgBitlengthNotSupported));
  if (bits == m_bitsPerPixel) return;
  CheckNotDrawing();
  m_bitsPerPixel = bits;
  Rebuild();
}

void TMMDIBCanvas::SetPaletteRealize(bool value) {
  if (value == m_paletteRealize) return;
  CheckNotDrawing();
  m_paletteRealize = value;
  Rebuild();
}

void TMMDIBCanvas::SetBackGroundBitmap(const TMMBitmap& bitmap) {
  CheckNotDrawing();
  m_background = bitmap;
  // An empty picture is reset to a default bitmap, so none of its pixels or colours stay behind.
  if (m_background.Empty()) m_background = TMMBitmap{};
  Rebuild();
}

void TMMDIBCanvas::SetStretchBackGround(bool value) {
  if (value == m_stretchBackGround) return;
  m_stretchBackGround = value;
  // Stretching only affects the background, so without one nothing is rebuilt.
  if (!m_background.Empty()) {
    CheckNotDrawing();
    Rebuild();
  }
}

// Only records the size, so it may be called while drawing; the pixels follow at the next
// BeginDraw or EnsureBitmap.
void TMMDIBCanvas::SetSize(int32_t width, int32_t height) {
  if (width == m_width && height == m_height) return;
  m_width = width;
  m_height = height;
  m_needsDIB = true;
}

void TMMDIBCanvas::Recreate() { Rebuild(); }

void TMMDIBCanvas::EnsureBitmap() {
  // Skipped while drawing, so the old bitmap stays in use.
  if (m_needsDIB && m_notDrawing) Rebuild();
}

void TMMDIBCanvas::SetPalette(const TMMLogPalette* palette) {
  CheckNotDrawing();
  // A null palette, a version below 0x300 or more than 256 entries clears the custom palette.
  if (palette && palette->Version >= 0x300 && palette->Entries.size() <= 256) {
    m_customPalette = palette->Entries;
    m_hasCustomPalette = true;
  } else {
    m_customPalette.clear();
    m_hasCustomPalette = false;
  }
  Rebuild();
}

void TMMDIBCanvas::Rebuild() {
  CheckNotDrawing();
  // Everything is sized before anything is changed, so a failed allocation
  // leaves the old bitmap whole.
  const int32_t w = std::max(m_width, 1);
  // A zero or negative size still yields a 1 x 1 bitmap.
  const int32_t h = std::max(m_height, 1);
  const int32_t stride = RowStride(w, m_bitsPerPixel);
  // Zero-filled, so every pixel starts at index 0 (or black at 24 bits).
  std::vector<uint8_t> bits(static_cast<size_t>(stride) * static_cast<size_t>(h), 0);
  std::vector<uint8_t> bgBits;
  if (!m_background.Empty()) bgBits.resize(bits.size());

  std::array<TMMPaletteEntry, 256> pal{};
  for (int i = 0; i < 10; ++i) {
    pal[i] = TMMPaletteEntry{kStaticLow[i][0], kStaticLow[i][1], kStaticLow[i][2], 0};
    pal[246 + i] = TMMPaletteEntry{kStaticHigh[i][0], kStaticHigh[i][1], kStaticHigh[i][2], 0};
  }
  // Background colours take priority over a custom palette, for entries 10 through 244.
  if (!m_background.Empty()) {
    for (int i = 10; i <= 244; ++i) {
      const TMMRGBQuad& q = m_background.Colors[static_cast<size_t>(i)];
      pal[static_cast<size_t>(i)] = TMMPaletteEntry{q.Red, q.Green, q.Blue, 0};
    }
  } else if (m_hasCustomPalette) {
    // Custom entries are copied up to index 246 or the end of the list, each flagged
    // PC_NOCOLLAPSE.
    for (size_t i = 10; i <= 246 && i < m_customPalette.size(); ++i) {
      pal[i] = m_customPalette[i];
      pal[i].Flags = PC_NOCOLLAPSE;
    }
  }
  // Animated slots are 247 - n through 246, e.g. n = 3 gives 244..246 and m_firstAnimated 244;
  // each slot gets the lowest colour value not then present anywhere in pal, so each differs from
  // the one before.
  const int32_t n = m_animatedCount;
  if (n > 0) {
    uint32_t value = 0;
    auto occurs = [&pal](uint32_t v) {
      for (const TMMPaletteEntry& e : pal)
        if (RGB(e.Red, e.Green, e.Blue) == v) return true;
      return false;
    };
    for (int32_t i = 247 - n; i <= 246; ++i) {
      while (occurs(value)) ++value;
      pal[static_cast<size_t>(i)] =
          TMMPaletteEntry{GetRValue(value), GetGValue(value), GetBValue(value), PC_RESERVED};
    }
    m_firstAnimated = 247 - n;
  } else {
    // 256 marks that there are no animated entries.
    m_firstAnimated = 256;
  }
  m_palette = pal;
  // The colour table mirrors the palette in blue, green, red order; the cached nearest index is
  // cleared because the palette changed.
  for (size_t i = 0; i < 256; ++i) m_colorTable[i] = TMMRGBQuad{pal[i].Blue, pal[i].Green, pal[i].Red, 0};
  InvalidateColorCache();

  if (!bgBits.empty()) {
    // Colour-on-colour: each background colour becomes the canvas's nearest.
    std::array<uint8_t, 256> map{};
    for (size_t i = 0; i < 256; ++i) {
      const TMMRGBQuad& q = m_background.Colors[i];
      map[i] = NearestIndex(RGB(q.Red, q.Green, q.Blue));
    }
    const int32_t bw = m_background.Width, bh = m_background.Height;
    for (int32_t y = 0; y < h; ++y) {
      // Stretching scales in 64 bits, e.g. h = 200, bh = 100, y = 199 gives 99; otherwise the
      // picture tiles by modulo.
      const int32_t sy = m_stretchBackGround ? static_cast<int32_t>(static_cast<int64_t>(y) * bh / h) : y % bh;
      uint8_t* row = &bgBits[static_cast<size_t>(y) * static_cast<size_t>(stride)];
      for (int32_t x = 0; x < w; ++x) {
        const int32_t sx = m_stretchBackGround ? static_cast<int32_t>(static_cast<int64_t>(x) * bw / w) : x % bw;
        const uint8_t src = m_background.Pixels[static_cast<size_t>(sy) * static_cast<size_t>(bw) +
                                                static_cast<size_t>(sx)];
        if (m_bitsPerPixel == 8) {
          row[x] = map[src];
        } else {
          // At 24 bits the background's own colours are written, with no palette mapping.
          const TMMRGBQuad& q = m_background.Colors[src];
          row[x * 3] = q.Blue;
          row[x * 3 + 1] = q.Green;
          row[x * 3 + 2] = q.Red;
        }
      }
    }
  }
  // Members change only here, after every allocation has succeeded; the clip is reset to the whole
  // bitmap.
  m_bits = std::move(bits);
  m_bgBits = std::move(bgBits);
  m_stride = stride;
  m_dibWidth = w;
  m_dibHeight = h;
  m_clip = TMMRect{0, 0, w, h};
  m_needsDIB = false;
}

void TMMDIBCanvas::BeginDraw() {
  // The lock comes first; if Changing or Rebuild throws, it is released and the flag stays set.
  DrawLock().lock();
  try {
    Changing();
    if (m_needsDIB) Rebuild();
  } catch (...) {
    DrawLock().unlock();
    throw;
  }
  // Cleared only after Rebuild, which raises once drawing has begun.
  m_notDrawing = false;
}

void TMMDIBCanvas::EndDraw() {
  // An unmatched EndDraw returns early, so it never unlocks a lock it did not take.
  if (m_notDrawing) return;
  m_notDrawing = true;
  Changed();
  DrawLock().unlock();
}

uint8_t TMMDIBCanvas::NearestIndex(TColor color) {
  const TColor rgb = ColorToRGB(color);
  // A one-entry cache keyed by the converted RGB value.
  if (m_cacheValid && m_cacheColor == rgb) return m_cacheIndex;
  const int r = GetRValue(rgb), g = GetGValue(rgb), b = GetBValue(rgb);
  int best = 0;
  int bestDistance = 1 << 30;
  for (int i = 0; i < 256; ++i) {
    const TMMPaletteEntry& e = m_palette[static_cast<size_t>(i)];
    const int dr = e.Red - r, dg = e.Green - g, db = e.Blue - b;
    const int d = dr * dr + dg * dg + db * db;
    // The strict comparison keeps the lowest index on a tie; an exact match stops the search. With
    // entries (128,0,0) and (255,0,0), colour (200,0,0) gives 5184 and 3025 and picks the second.
    if (d < bestDistance) {
      bestDistance = d;
      best = i;
      if (d == 0) break;
    }
  }
  m_cacheValid = true;
  m_cacheColor = rgb;
  m_cacheIndex = static_cast<uint8_t>(best);
  return m_cacheIndex;
}

void TMMDIBCanvas::SetDrawColor(TColor color) {
  if (m_bitsPerPixel == 24) {
    m_drawValue = ColorToRGB(color);
  } else {
    SetDrawIndex(NearestIndex(color));
  }
}

void TMMDIBCanvas::SetDrawIndex(uint32_t index) {
  if (m_bitsPerPixel == 24) {
    m_drawValue = index;
  } else {
    const uint32_t b = index & 0xFF;
    // The index is repeated in all four bytes, e.g. 0x2A gives 0x2A2A2A2A; FillSpan reads the low
    // byte.
    m_drawValue = b | (b << 8) | (b << 16) | (b << 24);
  }
}

TMMSurfaceImage TMMDIBCanvas::Image() const {
  TMMSurfaceImage image;
  image.Width = m_dibWidth;
  image.Height = m_dibHeight;
  image.BitsPerPixel = m_bitsPerPixel;
  image.Stride = m_stride;
  image.Bits = Bits();
  // Bits and ColorTable point into the canvas and are replaced at the next Rebuild.
  image.ColorTable = m_bitsPerPixel == 8 ? m_colorTable.data() : nullptr;
  return image;
}

void TMMDIBCanvas::CopyToDC(TMMDrawSurface* target, int32_t x, int32_t y, int32_t width, int32_t height,
                            int32_t sourceX, int32_t sourceY) {
  if (target == nullptr || m_bits.empty()) return;
  const TMMSurfaceImage image = Image();
  TMMRect source{sourceX, sourceY, sourceX + width, sourceY + height};
  // A negative source origin moves the destination by the same amount, e.g. sourceX -5 with x 10
  // gives x 15 and Left 0.
  if (source.Left < 0) {
    x -= source.Left;
    source.Left = 0;
  }
  if (source.Top < 0) {
    y -= source.Top;
    source.Top = 0;
  }
  source.Right = std::min(source.Right, image.Width);
  source.Bottom = std::min(source.Bottom, image.Height);
  if (source.Empty()) return;
  target->Present(x, y, image, source);
}

void TMMDIBCanvas::SetAnimatedColorCount(int32_t count) {
  // The range check comes first, so a bad count raises even if it equals the current one; count
  // 236 puts the first animated entry at 11.
  if (count < 0 || count > 236) throw EMMDIBError(EngineMessage(msgInvalidAnimatedCount));
  if (count == m_animatedCount) return;
  CheckNotDrawing();
  m_animatedCount = count;
  Rebuild();
}

void TMMDIBCanvas::SetAnimatedColor(int32_t i, TColor color) {
  if (i < 0 || i >= m_animatedCount) throw EMMDIBError(EngineMessage(msgInvalidAnimatedIndex));
  const TColor rgb = ColorToRGB(color);
  const TMMRGBQuad q{GetBValue(rgb), GetGValue(rgb), GetRValue(rgb), 0};
  // Inside BeginAnimate/EndAnimate only the pending copy changes; EndAnimate applies it.
  if (m_animateNesting > 0) {
    m_pendingAnimated[static_cast<size_t>(i)] = q;
    return;
  }
  const size_t at = static_cast<size_t>(m_firstAnimated + i);
  m_colorTable[at] = q;
  m_palette[at] = TMMPaletteEntry{q.Red, q.Green, q.Blue, PC_RESERVED};
  InvalidateColorCache();
}

void TMMDIBCanvas::BeginAnimate() {
  // Only the outermost call snapshots the current colours, so slots not set keep their values at
  // EndAnimate.
  if (m_animateNesting++ == 0) {
    for (int32_t i = 0; i < m_animatedCount; ++i)
      m_pendingAnimated[static_cast<size_t>(i)] = m_colorTable[static_cast<size_t>(m_firstAnimated + i)];
  }
}

void TMMDIBCanvas::EndAnimate() {
  // Extra EndAnimate calls are ignored; only the outermost one publishes the pending colours.
  if (m_animateNesting == 0) return;
  if (--m_animateNesting > 0) return;
  for (int32_t i = 0; i < m_animatedCount; ++i) {
    const TMMRGBQuad& q = m_pendingAnimated[static_cast<size_t>(i)];
    const size_t at = static_cast<size_t>(m_firstAnimated + i);
    m_colorTable[at] = q;
    m_palette[at] = TMMPaletteEntry{q.Red, q.Green, q.Blue, PC_RESERVED};
  }
  InvalidateColorCache();
}

// --- primitives --------------------------------------------------------------

bool TMMDIBCanvas::Clip(TMMRect& r) const {
  // Fails outside BeginDraw/EndDraw, which makes every primitive a no-op then; Right and Bottom
  // are exclusive.
  if (m_notDrawing || m_bits.empty()) return false;
  if (r.Right < r.Left) std::swap(r.Left, r.Right);
  if (r.Bottom < r.Top) std::swap(r.Top, r.Bottom);
  r.Left = std::max(r.Left, m_clip.Left);
  r.Top = std::max(r.Top, m_clip.Top);
  r.Right = std::min(r.Right, m_clip.Right);
  r.Bottom = std::min(r.Bottom, m_clip.Bottom);
  return !r.Empty();
}

// Fills left inclusive to right exclusive; callers pass spans already clipped.
void TMMDIBCanvas::FillSpan(uint8_t* row, int32_t left, int32_t right) {
  if (m_bitsPerPixel == 8) {
    std::memset(row + left, static_cast<int>(m_drawValue & 0xFF), static_cast<size_t>(right - left));
  } else {
    const uint8_t r = GetRValue(m_drawValue), g = GetGValue(m_drawValue), b = GetBValue(m_drawValue);
    for (int32_t x = left; x < right; ++x) {
      row[x * 3] = b;
      row[x * 3 + 1] = g;
      row[x * 3 + 2] = r;
    }
  }
}

// m_clip covers the whole bitmap, so this fills every pixel.
void TMMDIBCanvas::Clear() { FillRect(m_clip); }

void TMMDIBCanvas::FillRect(const TMMRect& rect) {
  TMMRect r = rect;
  if (!Clip(r)) return;
  for (int32_t y = r.Top; y < r.Bottom; ++y)
    FillSpan(&m_bits[static_cast<size_t>(y) * static_cast<size_t>(m_stride)], r.Left, r.Right);
}

void TMMDIBCanvas::FillRectDotted(bool dotted, const TMMRect& rect) {
  if (!dotted) {
    FillRect(rect);
    return;
  }
  TMMRect r = rect;
  if (!Clip(r)) return;
  // Every second pixel of every second row, counted from the clipped corner, so clipping can shift
  // the pattern by one.
  for (int32_t y = r.Top; y < r.Bottom; y += 2) {
    uint8_t* row = &m_bits[static_cast<size_t>(y) * static_cast<size_t>(m_stride)];
    for (int32_t x = r.Left; x < r.Right; x += 2) FillSpan(row, x, x + 1);
  }
}

void TMMDIBCanvas::SetPixel(int32_t x, int32_t y) { FillRect(TMMRect{x, y, x + 1, y + 1}); }

void TMMDIBCanvas::HLine(int32_t x1, int32_t x2, int32_t y) {
  if (x2 < x1) std::swap(x1, x2);
  // The +1 makes the end inclusive, e.g. HLine(5, 2, y) fills x = 2 through 5.
  FillRect(TMMRect{x1, y, x2 + 1, y + 1});
}

void TMMDIBCanvas::VLine(int32_t x, int32_t y1, int32_t y2) {
  if (y2 < y1) std::swap(y1, y2);
  FillRect(TMMRect{x, y1, x + 1, y2 + 1});
}

void TMMDIBCanvas::CopyRect(int32_t destX, int32_t destY, int32_t height, int32_t width, int32_t sourceX,
                            int32_t sourceY, const uint8_t* sourceBits) {
  // The source is read with this canvas's stride and size; note height comes before width.
  CopyBlock(destX, destY, height, width, sourceX, sourceY, sourceBits, m_stride, m_dibWidth, m_dibHeight);
}

void TMMDIBCanvas::CopyRect(int32_t destX, int32_t destY, int32_t height, int32_t width, int32_t sourceX,
                            int32_t sourceY, const TMMDIBCanvas& source) {
  // A source of another depth or with no bitmap is ignored.
  if (source.m_bitsPerPixel != m_bitsPerPixel || source.m_bits.empty()) return;
  CopyBlock(destX, destY, height, width, sourceX, sourceY, source.m_bits.data(), source.m_stride,
            source.m_dibWidth, source.m_dibHeight);
}

void TMMDIBCanvas::CopyBlock(int32_t destX, int32_t destY, int32_t height, int32_t width, int32_t sourceX,
                             int32_t sourceY, const uint8_t* sourceBits, int32_t sourceStride,
                             int32_t sourceWidth, int32_t sourceHeight) {
  if (m_notDrawing || m_bits.empty() || sourceBits == nullptr) return;
  // The same block size clips both ends.
  auto clipAxis = [](int32_t& d, int32_t& s, int32_t& len, int32_t destLimit, int32_t sourceLimit) {
    // Both origins move together so the same pixel pairs stay matched, e.g. destX -3, sourceX 10,
    // width 8 become 0, 13, 5; the length is then cut at both right edges.
    if (d < 0) {
      s -= d;
      len += d;
      d = 0;
    }
    if (s < 0) {
      d -= s;
      len += s;
      s = 0;
    }
    len = std::min(len, destLimit - d);
    len = std::min(len, sourceLimit - s);
  };
  clipAxis(destX, sourceX, width, m_dibWidth, sourceWidth);
  clipAxis(destY, sourceY, height, m_dibHeight, sourceHeight);
  if (width <= 0 || height <= 0) return;
  const size_t bpp = static_cast<size_t>(m_bitsPerPixel / 8);
  const size_t bytes = static_cast<size_t>(width) * bpp;
  auto copyRow = [&](int32_t i) {
    std::memmove(&m_bits[static_cast<size_t>(destY + i) * static_cast<size_t>(m_stride) +
                         static_cast<size_t>(destX) * bpp],
                 sourceBits + static_cast<size_t>(sourceY + i) * static_cast<size_t>(sourceStride) +
                     static_cast<size_t>(sourceX) * bpp,
                 bytes);
  };
  // Within one buffer, when the destination lies below the source, rows are copied bottom first so
  // none is overwritten before being read; memmove covers overlap inside a row.
  if (sourceBits == m_bits.data() && destY > sourceY) {
    for (int32_t i = height - 1; i >= 0; --i) copyRow(i);
  } else {
    for (int32_t i = 0; i < height; ++i) copyRow(i);
  }
}

void TMMDIBCanvas::FillEllipse(int32_t cx, int32_t cy, int32_t rx, int32_t ry) {
  if (rx <= 0 || ry <= 0 || m_notDrawing || m_bits.empty()) return;
  // Fills row cy - dy and its mirror cy + dy from cx - dx to cx + dx; the centre row is filled
  // once.
  auto spans = [&](int64_t dx, int64_t dy) {
    const int32_t left = static_cast<int32_t>(cx - dx), right = static_cast<int32_t>(cx + dx + 1);
    FillRect(TMMRect{left, static_cast<int32_t>(cy - dy), right, static_cast<int32_t>(cy - dy + 1)});
    if (dy != 0) FillRect(TMMRect{left, static_cast<int32_t>(cy + dy), right, static_cast<int32_t>(cy + dy + 1)});
  };
  // Midpoint ellipse, decision values scaled by 4 to stay in integers.
  const int64_t rx2 = static_cast<int64_t>(rx) * rx, ry2 = static_cast<int64_t>(ry) * ry;
  // 64-bit values, since terms like 4 * rx2 * ry grow with the cube of the radius.
  int64_t x = 0, y = ry;
  int64_t px = 0, py = 2 * rx2 * y;
  spans(x, y);
  // Region 1 starts from ry² - rx²·ry + rx²/4, times 4.
  int64_t p = 4 * ry2 - 4 * rx2 * ry + rx2;
  // Region 1 lasts while the slope magnitude is below 1 (px < py).
  while (px < py) {
    ++x;
    px += 2 * ry2;
    if (p < 0) {
      p += 4 * ry2 + 4 * px;
    } else {
      --y;
      py -= 2 * rx2;
      p += 4 * ry2 + 4 * px - 4 * py;
    }
    spans(x, y);
  }
  // Region 2 starts from ry²(x + 1/2)² + rx²(y - 1)² - rx²ry², times 4.
  p = ry2 * (2 * x + 1) * (2 * x + 1) + 4 * rx2 * (y - 1) * (y - 1) - 4 * rx2 * ry2;
  while (y > 0) {
    --y;
    py -= 2 * rx2;
    if (p > 0) {
      p += 4 * rx2 - 4 * py;
    } else {
      ++x;
      px += 2 * ry2;
      p += 4 * rx2 - 4 * py + 4 * px;
    }
    spans(x, y);
  }
}

bool TMMDIBCanvas::SaveToBMP(const std::string& path) {
  // While drawing, EnsureBitmap does nothing, so a pending resize is not applied and the current
  // pixels are saved.
  EnsureBitmap();
  return SaveBMP(path, Image());
}

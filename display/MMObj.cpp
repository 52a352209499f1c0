/*
 * Paints the frame of a windowless control and keeps it repainted. TMMBevel holds thirteen framing
 * properties, announces each real change through Changed, and draws itself as nested one-pixel
 * rings, returning the rectangle inside them. A graphic control listens to its bevel and its own
 * setters and repaints through Invalidate, which paints only while CanPaint holds; painting fills
 * the frame canvas inside a draw scope, then presents the whole area to the surface. The panel
 * draws its caption straight onto the surface after that present, and the DIB control keeps a
 * second canvas sized with the bounds plus a background picture that also switches palette
 * realisation.
 */
#include "display/MMObj.h"

#include <algorithm>

// --- bevel -------------------------------------------------------------------

void TMMBevel::SetColors(int32_t index, TColor color) {
  // Indices outside 0..5 are ignored; Set announces a change only when the colour really differs.
  if (index < 0 || index > 5) return;
  Set(m_colors[static_cast<size_t>(index)], color);
}

void TMMBevel::Assign(const TMMBevel& other) {
  // Self-assignment returns at once. BeginUpdate and EndUpdate gather the setters' Changed calls
  // into one announcement, while each setter still applies its own clamping.
  if (&other == this) return;
  BeginUpdate();
  SetBevelInner(other.m_bevelInner);
  SetBevelOuter(other.m_bevelOuter);
  SetBevelInnerWidth(other.m_bevelInnerWidth);
  SetBevelOuterWidth(other.m_bevelOuterWidth);
  SetBorderStyle(other.m_borderStyle);
  SetBorderWidth(other.m_borderWidth);
  SetBorderSpace(other.m_borderSpace);
  for (int32_t i = 0; i < 6; ++i) SetColors(i, other.m_colors[static_cast<size_t>(i)]);
  EndUpdate();
}

int32_t TMMBevel::BevelExtent() const {
  // Sums every inset PaintBevel applies: border width and space always, each cut's width when that
  // cut is not bvNone, and 1 for a single frame. The defaults (outer lowered, width 1, everything
  // else off) give 1.
  return m_borderWidth + m_borderSpace + (m_bevelOuter != bvNone ? m_bevelOuterWidth : 0) +
         (m_bevelInner != bvNone ? m_bevelInnerWidth : 0) + (m_borderStyle != bsNone ? 1 : 0);
}

namespace {

// width rings, top/left in one colour and bottom/right in the other; the
// rectangle comes back inset by width.
void DrawBevelRings(TMMDIBCanvas& canvas, TMMRect& r, TColor top, TColor bottom, int32_t width) {
  // Right and Bottom are inclusive while drawing and made exclusive again after the loop, so
  // {0,0,10,10} with width 1 comes back as {1,1,9,9}.
  --r.Right;
  --r.Bottom;
  // Width 0 draws nothing and leaves the rectangle unchanged.
  for (int32_t i = 0; i < width; ++i) {
    canvas.SetDrawColor(top);
    canvas.VLine(r.Left, r.Bottom, r.Top);
    // The top edge stops one short of Right and the bottom edge is drawn after the left one, so
    // the top-right and bottom-left corners take the bottom colour.
    canvas.HLine(r.Left, r.Right - 1, r.Top);
    canvas.SetDrawColor(bottom);
    canvas.VLine(r.Right, r.Top, r.Bottom);
    canvas.HLine(r.Right, r.Left, r.Bottom);
    ++r.Left;
    ++r.Top;
    --r.Right;
    --r.Bottom;
  }
  ++r.Right;
  ++r.Bottom;
}

void DrawCut(TMMDIBCanvas& canvas, TMMRect& r, TBevelCut cut, TColor light, TColor shadow, int32_t width) {
  // bvNone and bvSpace draw nothing here and leave r as it was.
  if (cut == bvLowered) DrawBevelRings(canvas, r, shadow, light, width);
  if (cut == bvRaised) DrawBevelRings(canvas, r, light, shadow, width);
}

}  // namespace

TMMRect TMMBevel::PaintBevel(TMMDIBCanvas& canvas, const TMMRect& rect, bool fillBorder) const {
  TMMRect r = rect;
  // Rings go from the outside in: frame, outer cut, border, inner cut, border space; each call
  // insets r for the next.
  if (m_borderStyle == bsSingle) DrawBevelRings(canvas, r, clWindowFrame, clWindowFrame, 1);
  DrawCut(canvas, r, m_bevelOuter, OuterLightColor(), OuterShadowColor(), m_bevelOuterWidth);
  if (fillBorder) {
    DrawBevelRings(canvas, r, BorderColor(), BorderColor(), m_borderWidth);
  } else {
    // Without fillBorder the border is left as the canvas holds it but is still skipped, so the
    // returned rectangle is the same either way.
    r.Left += m_borderWidth;
    r.Top += m_borderWidth;
    r.Right -= m_borderWidth;
    r.Bottom -= m_borderWidth;
  }
  DrawCut(canvas, r, m_bevelInner, InnerLightColor(), InnerShadowColor(), m_bevelInnerWidth);
  if (m_borderSpace != 0) DrawBevelRings(canvas, r, BorderSpaceColor(), BorderSpaceColor(), m_borderSpace);
  return r;
}

// --- graphic control ---------------------------------------------------------

TMMGraphicControl::TMMGraphicControl(TMMComponent* owner, const char* className)
    : TMMComponent(owner), m_className(className), m_frame(className) {
  // Any bevel change runs the layout hook and so repaints the control.
  m_bevel.OnChange = [this](TMMObject*) { LayoutChanged(); };
}

TMMGraphicControl::~TMMGraphicControl() {
  // MarkDestroying makes CanPaint false and the bevel callback is cleared, so nothing during
  // teardown repaints or calls back into this object before it leaves its owner.
  MarkDestroying();
  m_bevel.OnChange = nullptr;
  LeaveOwner();
}

void TMMGraphicControl::SetBounds(int32_t left, int32_t top, int32_t width, int32_t height) {
  // Negative sizes become 0 and unchanged bounds return before any repaint. The frame canvas takes
  // the new size before the layout hook runs.
  width = std::max(width, 0);
  height = std::max(height, 0);
  if (left == m_left && top == m_top && width == m_width && height == m_height) return;
  m_left = left;
  m_top = top;
  m_width = width;
  m_height = height;
  m_frame.SetSize(width, height);
  LayoutChanged();
}

void TMMGraphicControl::SetVisible(bool value) {
  if (value == m_visible) return;
  m_visible = value;
  Invalidate();
}

void TMMGraphicControl::SetColor(TColor color) {
  if (color == m_color) return;
  m_color = color;
  // Goes through the virtual layout hook rather than Invalidate, so a subclass's LayoutChanged
  // runs too.
  LayoutChanged();
}

void TMMGraphicControl::SetSurface(TMMDrawSurface* surface) {
  // No equality check: setting the same surface repaints anyway, and nullptr stops all painting.
  m_surface = surface;
  Invalidate();
}

TMMRect TMMGraphicControl::ClientArea() const {
  // For 185x41 with extent 1 this gives {1,1,184,40}; nothing clamps it when the extent exceeds
  // half the size.
  const int32_t e = m_bevel.BevelExtent();
  return TMMRect{e, e, m_width - e, m_height - e};
}

void TMMGraphicControl::PaintFrameAndBevel() {
  if (m_width <= 0 || m_height <= 0) return;
  {
    // The draw scope closes before CopyToDC, so the canvas is out of BeginDraw by the time it is
    // presented.
    TMMDrawScope draw(m_frame);
    const TMMRect inner = m_bevel.PaintBevel(m_frame, TMMRect{0, 0, m_width, m_height}, true);
    m_frame.SetDrawColor(m_color);
    m_frame.FillRect(inner);
  }
  m_frame.CopyToDC(m_surface, 0, 0, m_width, m_height, 0, 0);
}

void TMMGraphicControl::Paint() {
  if (CanPaint()) PaintFrameAndBevel();
}

void TMMGraphicControl::Invalidate() {
  // Paint is virtual, so this reaches the most-derived painting.
  if (CanPaint()) Paint();
}

void TMMGraphicControl::LayoutChanged() { Invalidate(); }

// One layout pass after loading paints what was skipped while Loading() held.
void TMMGraphicControl::Loaded() { LayoutChanged(); }

// --- panel -------------------------------------------------------------------

TMMCustomPanel::TMMCustomPanel(TMMComponent* owner) : TMMGraphicControl(owner, "TMMCustomPanel") {
  // Panel defaults: button-face colour and 185x41.
  SetColor(clBtnFace);
  SetBounds(0, 0, 185, 41);
}

TMMCustomPanel::~TMMCustomPanel() {
  MarkDestroying();
  LeaveOwner();
}

void TMMCustomPanel::SetCaption(const std::string& caption) {
  if (caption == m_caption) return;
  m_caption = caption;
  // Caption, alignment and font changes repaint without the layout hook, as they leave the bevel
  // and client area as they are.
  Invalidate();
}

void TMMCustomPanel::SetAlignment(TAlignment alignment) {
  if (alignment == m_alignment) return;
  m_alignment = alignment;
  Invalidate();
}

void TMMCustomPanel::SetFont(const TMMFont& font) {
  if (font == m_font) return;
  m_font = font;
  Invalidate();
}

void TMMCustomPanel::SetFontColor(TColor color) {
  if (color == m_fontColor) return;
  m_fontColor = color;
  Invalidate();
}

void TMMCustomPanel::Paint() {
  if (!CanPaint()) return;
  // OnPaint replaces all painting, even for a zero-sized panel, and nothing is presented for it
  // here.
  if (OnPaint) {
    OnPaint(this);
    return;
  }
  if (Width() <= 0 || Height() <= 0) return;
  TMMDIBCanvas& canvas = FrameCanvas();
  TMMRect inner;
  {
    TMMDrawScope draw(canvas);
    inner = Bevel().PaintBevel(canvas, TMMRect{0, 0, Width(), Height()}, true);
    // OnFill draws into the canvas inside the draw scope in place of the solid Color fill.
    if (OnFill) {
      OnFill(this, canvas, inner);
    } else {
      canvas.SetDrawColor(Color());
      canvas.FillRect(inner);
    }
  }
  canvas.CopyToDC(Surface(), 0, 0, Width(), Height(), 0, 0);
  // The caption goes onto the surface after the canvas is presented, so the present cannot cover
  // it; it is not clipped to inner.
  if (m_caption.empty()) return;
  TMMDrawSurface& surface = *Surface();
  // The height of W puts every caption on the same line whatever its letters. Example: inner
  // {1,1,184,40}, text 40 wide and 8 high, centred: x = 1 + (183 - 40) / 2 = 72, y = 1 + (39 - 8)
  // / 2 = 16.
  const int32_t th = surface.TextExtent("W", m_font).cy;
  const int32_t tw = surface.TextExtent(m_caption, m_font).cx;
  int32_t x = inner.Left;
  if (m_alignment == taRightJustify) x = inner.Right - tw;
  if (m_alignment == taCenter) x = inner.Left + (inner.Width() - tw) / 2;
  surface.DrawText(x, inner.Top + (inner.Height() - th) / 2, m_caption, m_font, m_fontColor);
}

// --- DIB graphic control -----------------------------------------------------

TMMDIBGraphicControl::TMMDIBGraphicControl(TMMComponent* owner, const char* className)
    : TMMGraphicControl(owner, className), m_dib(className) {}

TMMDIBGraphicControl::~TMMDIBGraphicControl() {
  MarkDestroying();
  LeaveOwner();
}

void TMMDIBGraphicControl::SetBounds(int32_t left, int32_t top, int32_t width, int32_t height) {
  // Unchanged bounds run no layout hook, so the canvas must keep the size the
  // last layout gave it (a subclass's client area): resizing it here alone
  // would leave it out of step with the subclass's own canvases.
  if (left == Left() && top == Top() && std::max(width, 0) == Width() && std::max(height, 0) == Height()) return;
  // The canvas follows before the layout hook runs, so the hook sees it.
  m_dib.SetSize(std::max(width, 0), std::max(height, 0));
  TMMGraphicControl::SetBounds(left, top, width, height);
}

void TMMDIBGraphicControl::SetPaletteRealize(bool value) {
  // Palette settings live in the DIB canvas; the control repaints only on a real change.
  if (value == m_dib.PaletteRealize()) return;
  m_dib.SetPaletteRealize(value);
  Invalidate();
}

void TMMDIBGraphicControl::SetPaletteMapped(bool value) {
  if (value == m_dib.PaletteMapped()) return;
  m_dib.SetPaletteMapped(value);
  Invalidate();
}

void TMMDIBGraphicControl::SetBackGroundDIB(const TMMBitmap& bitmap) {
  m_backGroundDIB = bitmap;
  // While loading only the picture is stored; Loaded applies its use and palette afterwards.
  if (Loading()) return;
  // A new picture switches its use (and the palette realisation) with it.
  m_useBackGroundDIB = !m_backGroundDIB.Empty();
  if (m_dib.PaletteRealize() != m_useBackGroundDIB) m_dib.SetPaletteRealize(m_useBackGroundDIB);
  // Without a picture, palette mapping is switched off as well.
  if (!m_useBackGroundDIB) m_dib.SetPaletteMapped(false);
  ApplyBackGround();
}

void TMMDIBGraphicControl::SetUseBackGroundDIB(bool value) {
  m_useBackGroundDIB = value;
  if (Loading()) return;
  // Turning use on without a picture is refused; unlike SetBackGroundDIB, palette mapping is left
  // as it is.
  if (m_backGroundDIB.Empty()) m_useBackGroundDIB = false;
  if (m_dib.PaletteRealize() != m_useBackGroundDIB) m_dib.SetPaletteRealize(m_useBackGroundDIB);
  ApplyBackGround();
}

void TMMDIBGraphicControl::ApplyBackGround() {
  // An empty bitmap clears the canvas's background; LayoutChanged lets subclasses resize and
  // repaint.
  m_dib.SetBackGroundBitmap(m_useBackGroundDIB ? m_backGroundDIB : TMMBitmap{});
  LayoutChanged();
}

void TMMDIBGraphicControl::Loaded() {
  if (m_backGroundDIB.Empty()) m_useBackGroundDIB = false;
  // Loaded only switches realisation on, never off, so a PaletteRealize stored while loading
  // survives when no picture is used.
  if (m_dib.PaletteRealize() != m_useBackGroundDIB && m_useBackGroundDIB) m_dib.SetPaletteRealize(true);
  if (m_useBackGroundDIB) m_dib.SetBackGroundBitmap(m_backGroundDIB);
  TMMGraphicControl::Loaded();
}

const std::array<TMMPaletteEntry, 256>* TMMDIBGraphicControl::GetPalette() const {
  // The pointer refers to the canvas's own palette and stays valid as long as the control lives.
  return m_dib.PaletteRealize() ? &m_dib.Palette() : nullptr;
}

void TMMDIBGraphicControl::DrawBackground() {
  // With background bits present they are copied over the canvas; otherwise the canvas is cleared
  // to Color.
  if (m_dib.BackGroundBits() != nullptr) {
    m_dib.CopyRect(0, 0, m_dib.Height(), m_dib.Width(), 0, 0, m_dib.BackGroundBits());
  } else {
    m_dib.SetDrawColor(Color());
    m_dib.Clear();
  }
}

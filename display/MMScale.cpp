/*
 * Draws tick scales and the dB level scale that goes beside a level meter. TMMCustomScale draws
 * ticks into a canvas it is handed for one Draw call, spacing them along the longer side of a
 * strip and colouring them by up to three zones set for each paint. TMMLevelScale owns such a
 * scale: its Paint draws bevel and fill into the frame canvas, lends the scale that canvas, cuts
 * strips off the client area for the chosen sides, presents the frame, then writes dB labels
 * straight onto the surface in the area left between the strips. Each setter clamps its value and
 * repaints only on a real change.
 */
#include "display/MMScale.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/core/MMMessages.h"
#include "engine/core/MMMulDiv.h"

// --- tick scale ----------------------------------------------------------------

void TMMCustomScale::SetZones(TColor first, TColor second, TColor third, int32_t limit1, int32_t limit2) {
  // Stores without Changed, so setting zones during Paint triggers no repaint; the limits are tick
  // indices, not percentages.
  m_zoneColors = {first, second, third};
  m_limit1 = limit1;
  m_limit2 = limit2;
}

int32_t TMMCustomScale::StripWidth() const {
  // The strip's depth: tick size, plus 1 for the connecting line, plus 1 for the second line of
  // the 3D styles; size 5 with a line in stLowered needs 7.
  return m_size + (m_connect ? 1 : 0) + (m_style != stColor ? 1 : 0);
}

void TMMCustomScale::Assign(const TMMCustomScale& other) {
  if (&other == this) return;
  // Copies the eight styling properties with one change announcement; zones and canvas are not
  // copied.
  BeginUpdate();
  SetVisible(other.m_visible);
  SetColor(other.m_color);
  SetStyle(other.m_style);
  SetTickCount(other.m_tickCount);
  SetEnlargeEvery(other.m_enlargeEvery);
  SetSize(other.m_size);
  SetOrigin(other.m_origin);
  SetConnect(other.m_connect);
  EndUpdate();
}

TColor TMMCustomScale::TickColor(int32_t i) const {
  // Zones apply only when 0 <= limit1 <= limit2 <= TickCount and the three colours are not all
  // equal; otherwise every tick uses Color. Example: 11 ticks with limits 7 and 9 give ticks 0-7
  // the first colour, 8-9 the second, 10 the third.
  const bool zonesValid = 0 <= m_limit1 && m_limit1 <= m_limit2 && m_limit2 <= m_tickCount;
  const bool allEqual = m_zoneColors[0] == m_zoneColors[1] && m_zoneColors[1] == m_zoneColors[2];
  if (!zonesValid || allEqual) return m_color;
  if (i <= m_limit1) return m_zoneColors[0];
  if (i <= m_limit2) return m_zoneColors[1];
  return m_zoneColors[2];
}

void TMMCustomScale::Draw(const TMMRect& strip, bool labelsAfter) {
  if (!m_visible) return;
  // The canvas is set only around a draw; drawing without it throws.
  if (m_canvas == nullptr) throw EMMScaleError(EngineMessage(msgCanvasNeeded));
  TMMDIBCanvas& c = *m_canvas;
  // Orientation comes from the strip's shape, and a square strip counts as horizontal.
  const bool horizontal = strip.Width() >= strip.Height();
  // length is the last pixel offset, so 11 ticks on a 101-pixel strip fall every 10 pixels from 0
  // to 100.
  const int32_t length = (horizontal ? strip.Width() : strip.Height()) - 1;
  // The base edge: the one facing the labels for soInner, the far one for
  // soOuter; ticks grow from it across the strip.
  const bool baseAtEnd = labelsAfter == (m_origin == soInner);
  const int32_t across = horizontal ? strip.Height() : strip.Width();
  // step points from the base edge into the strip: -1 when the base is the bottom or right edge.
  const int32_t step = baseAtEnd ? -1 : 1;
  const int32_t base = horizontal ? (baseAtEnd ? strip.Bottom - 1 : strip.Top)
                                  : (baseAtEnd ? strip.Right - 1 : strip.Left);
  // A connecting line takes the base row; the ticks start beside it.
  const int32_t tickBase = m_connect ? base + step : base;
  auto line = [&](int32_t pos, int32_t from, int32_t len, TColor color) {
    if (len <= 0) return;
    c.SetDrawColor(color);
    // A tick covers len pixels from `from` in the step direction; horizontal scales draw vertical
    // ticks at pos.
    const int32_t to = from + step * (len - 1);
    if (horizontal) {
      c.VLine(pos, from, to);
    } else {
      c.HLine(from, to, pos);
    }
  };
  auto styled = [&](int32_t pos, int32_t from, int32_t len, TColor color) {
    if (m_style == stColor) {
      line(pos, from, len, color);
    } else {
      // The 3D styles ignore zone colours and draw two adjacent lines, black then white for
      // stLowered and the reverse otherwise; StripWidth counts that extra line.
      line(pos, from, len, m_style == stLowered ? clBlack : clWhite);
      line(pos + 1, from, len, m_style == stLowered ? clWhite : clBlack);
    }
  };
  const int32_t start = horizontal ? strip.Left : strip.Top;
  int32_t first = start, last = start;
  for (int32_t i = 0; i < m_tickCount; ++i) {
    const double exact = static_cast<double>(length) / (m_tickCount - 1) * i;
    // Horizontal positions truncate while vertical ones round, so the two orientations can place a
    // tick one pixel apart.
    const int32_t pos = start + (horizontal ? static_cast<int32_t>(exact) : static_cast<int32_t>(std::lround(exact)));
    // Every EnlargeEvery-th tick, counting from 0, is full size and the others half; none is
    // deeper than the strip.
    const int32_t len = std::min(i % m_enlargeEvery == 0 ? m_size : m_size / 2, across);
    styled(pos, tickBase, len, TickColor(i));
    if (i == 0) first = pos;
    last = pos;
  }
  if (m_connect) {
    // The line runs from the first to the last tick on the base row; with no ticks both stay at
    // start, giving a single point.
    c.SetDrawColor(m_style == stColor ? m_color : (m_style == stLowered ? clBlack : clWhite));
    if (horizontal) {
      c.HLine(first, last, base);
    } else {
      c.VLine(base, first, last);
    }
  }
}

// --- level scale ---------------------------------------------------------------

TMMLevelScale::TMMLevelScale(TMMComponent* owner) : TMMGraphicControl(owner, "TMMLevelScale") {
  // Defaults to 200x7; changes to the scale's properties repaint directly.
  SetBounds(0, 0, 200, 7);
  m_scale.OnChange = [this](TMMObject*) { Invalidate(); };
}

TMMLevelScale::~TMMLevelScale() {
  // Same teardown as the base: no repaint and no scale callback once destruction starts.
  MarkDestroying();
  m_scale.OnChange = nullptr;
  LeaveOwner();
}

void TMMLevelScale::SetScaleTicks(int32_t v) {
  // At least two ticks, since label positions and values divide by ScaleTicks - 1.
  v = std::max(v, 2);
  if (v == m_scaleTicks) return;
  m_scaleTicks = v;
  Invalidate();
}

void TMMLevelScale::SetPoints(int32_t index, int32_t v) {
  if (index < 0 || index > 1) return;
  // Two zone limits in percent of full level, each held in 1..100.
  v = std::clamp(v, 1, 100);
  if (v == m_points[static_cast<size_t>(index)]) return;
  m_points[static_cast<size_t>(index)] = v;
  Invalidate();
}

void TMMLevelScale::SetScaleColors(int32_t index, TColor c) {
  if (index < 0 || index > 2 || c == m_scaleColors[static_cast<size_t>(index)]) return;
  m_scaleColors[static_cast<size_t>(index)] = c;
  Invalidate();
}

void TMMLevelScale::SetSensitivy(int32_t v) {
  // Sensitivity, the lowest label in dB, is held in -90..-9.
  v = std::clamp(v, -90, -9);
  if (v == m_sensitivy) return;
  m_sensitivy = v;
  Invalidate();
}

void TMMLevelScale::SetLogAmp(bool v) {
  if (v == m_logAmp) return;
  m_logAmp = v;
  Invalidate();
}

void TMMLevelScale::SetKind(TMMLevelKind v) {
  if (v == m_kind) return;
  m_kind = v;
  Invalidate();
}

void TMMLevelScale::SetDirection(TMMLevelDirection v) {
  if (v == m_direction) return;
  m_direction = v;
  Invalidate();
}

void TMMLevelScale::SetScalePos(TMMScalePos v) {
  if (v == m_scalePos) return;
  m_scalePos = v;
  Invalidate();
}

void TMMLevelScale::SetFont(const TMMFont& font) {
  if (font == m_font) return;
  m_font = font;
  Invalidate();
}

void TMMLevelScale::Paint() {
  if (!CanPaint() || Width() <= 0 || Height() <= 0) return;
  TMMDrawSurface& surface = *Surface();
  TMMDIBCanvas& canvas = FrameCanvas();
  const bool horizontal = m_kind == lkHorizontal;
  const TMMTextSize zero = surface.TextExtent("0", m_font);
  // a is half a digit's width for horizontal scales or its height for vertical ones; the strip's
  // span is shifted by about a along the scale, in a direction set by Direction.
  const int32_t a = (horizontal ? zero.cx : zero.cy) / 2;
  TMMRect r = ClientArea();
  {
    TMMDrawScope draw(canvas);
    const TMMRect inner = Bevel().PaintBevel(canvas, TMMRect{0, 0, Width(), Height()}, true);
    canvas.SetDrawColor(Color());
    canvas.FillRect(inner);
    if (m_scale.Visible()) {
      const int32_t tc = m_scale.TickCount();
      // Vertical kind and reversed direction each flip the level axis, and both together cancel.
      // When flipped the percentages are mirrored (70/90 become 10/30) and the outer colours swap,
      // so each colour stays on the same levels.
      const bool flipped = (m_kind == lkVertical) != (m_direction == dirReversed);
      const int32_t q1 = flipped ? 100 - m_points[1] : m_points[0];
      const int32_t q2 = flipped ? 100 - m_points[0] : m_points[1];
      const TColor c1 = flipped ? m_scaleColors[2] : m_scaleColors[0];
      const TColor c3 = flipped ? m_scaleColors[0] : m_scaleColors[2];
      // Percentages become tick-index limits scaled by tc / 100.
      m_scale.SetZones(c1, m_scaleColors[1], c3, MulDivRound(q1 - 1, tc, 100), MulDivRound(q2 - 1, tc, 100));
      // The scale gets the canvas only for these draws and loses it again before the draw scope
      // ends.
      m_scale.SetCanvas(&canvas);
      const int32_t w = m_scale.StripWidth();
      // The strip's span along the scale, inclusive.
      int32_t from, to;
      if (horizontal) {
        from = m_direction == dirReversed ? r.Left + a : r.Left - a - 1;
        to = m_direction == dirReversed ? r.Right + a - 1 : r.Right - a - 1;
      } else {
        from = m_direction == dirReversed ? r.Top - a : r.Top + a;
        to = m_direction == dirReversed ? r.Bottom - a - 1 : r.Bottom + a - 1;
      }
      if (m_scalePos == spAboveOrLeft || m_scalePos == spBoth) {
        const TMMRect strip = horizontal ? TMMRect{from, r.Top, to + 1, r.Top + w} : TMMRect{r.Left, from, r.Left + w, to + 1};
        // The strip sits against the top or left of the client area and r shrinks past it, so the
        // room left for labels lies between the strips; spBoth draws both.
        m_scale.Draw(strip, true);
        (horizontal ? r.Top : r.Left) += w;
      }
      if (m_scalePos == spBelowOrRight || m_scalePos == spBoth) {
        const TMMRect strip =
            horizontal ? TMMRect{from, r.Bottom - w, to + 1, r.Bottom} : TMMRect{r.Right - w, from, r.Right, to + 1};
        m_scale.Draw(strip, false);
        (horizontal ? r.Bottom : r.Right) -= w;
      }
      m_scale.SetCanvas(nullptr);
    }
  }
  canvas.CopyToDC(&surface, 0, 0, Width(), Height(), 0, 0);
  // Labels go straight onto the surface after the present, and only when the strips left some
  // room.
  if (!r.Empty()) DrawLabels(surface, r);
}

void TMMLevelScale::DrawLabels(TMMDrawSurface& surface, const TMMRect& r) {
  const bool horizontal = m_kind == lkHorizontal;
  const bool symmetric = m_direction == dirSymetric;
  const bool reversed = m_direction == dirReversed;
  const int32_t s = m_sensitivy;
  const int32_t t = m_scaleTicks;
  const int32_t th = surface.TextExtent("W", m_font).cy;
  char text[24];
  std::snprintf(text, sizeof text, "%d", s);
  // w0, the width of the printed sensitivity such as -60, stands for every label's width when
  // spacing them.
  const int32_t w0 = surface.TextExtent(text, m_font).cx;

  // The label step: the smallest k that fits, at most T - 1.
  int32_t room = horizontal ? Width() : Height();
  if (symmetric) room /= 2;
  const int32_t unit = horizontal ? w0 : th;
  // Example: 11 ticks, labels 15 wide, room 100: k = 1 needs 150 and k = 2 needs 75, so every
  // second tick is labelled.
  int32_t k = 1;
  while (k < t - 1 && ((t - 1) / k) * unit > room) ++k;

  const bool upward = (horizontal && reversed) || (!horizontal && !reversed);
  const int32_t d = upward ? 1 : -1;
  // Vertical normal and horizontal reversed both run levels from the far end, so there the level
  // is mirrored.
  const bool mirrorLevel = (horizontal && reversed) || (!horizontal && !reversed);
  const int32_t centreY = r.Top + (r.Height() - th) / 2;
  const double floorLevel = 32767.0 / std::pow(10.0, -s / 20.0);
  // Divides by ScaleTicks - 1 with halves rounded up, for the non-negative products passed in.
  auto roundDiv = [t](int64_t num) { return static_cast<int32_t>((num + (t - 1) / 2) / (t - 1)); };

  for (int32_t n = 0; n < t; ++n) {
    if (n % k != 0) continue;
    const int32_t j = upward ? n : t - 1 - n;
    // h is the tick's level on 0..32767, compared with the zone percentages of full scale; 70%
    // gives 22936.
    int32_t h = MulDivRound(32767, j, t - 1);
    if (mirrorLevel) h = 32767 - h;
    TColor color = m_scaleColors[0];
    if (h > m_points[1] * 32767 / 100) {
      color = m_scaleColors[2];
    } else if (h > m_points[0] * 32767 / 100) {
      color = m_scaleColors[1];
    }
    int32_t value;
    // Log amplitude spaces values evenly in dB between 0 and Sensitivity: with 7 ticks and -60 the
    // middle one reads -30.
    if (m_logAmp) {
      const bool fromEnd = (horizontal && !reversed) || (!horizontal && reversed);
      value = MulDivRound(fromEnd ? t - 1 - j : j, s, t - 1);
    } else {
      const bool fromEnd = (horizontal && reversed) || (!horizontal && !reversed);
      // Otherwise amplitude is linear from floorLevel, Sensitivity dB below full scale, up to full
      // scale, and printed in dB: with 3 ticks and -60 the middle reads 20 log10 of about 0.5,
      // which is -6.
      const int32_t m = fromEnd ? t - 1 - j : j;
      value = static_cast<int32_t>(
          std::lround(20.0 * std::log10((floorLevel + (32767.0 - floorLevel) * m / (t - 1)) / 32767.0)));
    }
    std::snprintf(text, sizeof text, "%d", value);
    const int32_t tw = surface.TextExtent(text, m_font).cx;
    if (horizontal && !symmetric) {
      // Position along the client width; for d = -1 the label ends at the tick instead of starting
      // there. Labels that would cross 0 or the control's width are skipped.
      int32_t u = roundDiv(static_cast<int64_t>(j) * (r.Width() - 1));
      if (d == -1) u -= tw;
      if (u >= 0 && u + tw <= Width()) surface.DrawText(r.Left + u, centreY, text, m_font, color);
    } else if (horizontal) {
      // Symmetric: ticks spread over half the width, each label is centred at u and a + twin is
      // mirrored across the middle. The last index lands at the middle, where its twin would
      // coincide, so it gets none. Labels whose offset is below their width are dropped.
      const int32_t u = roundDiv(static_cast<int64_t>(j) * ((r.Width() - 1) / 2));
      if (u >= tw) {
        surface.DrawText(r.Left + u - tw / 2, centreY, text, m_font, color);
        if (j < t - 1) {
          char plus[26];
          std::snprintf(plus, sizeof plus, "+%d", std::abs(value));
          surface.DrawText(r.Left + 2 * (r.Width() / 2) - u - tw / 2 - 1, centreY, plus, m_font, color);
        }
      }
    } else {
      // Vertical labels are right-aligned in a column w0 wide centred horizontally in r.
      const int32_t x = r.Right - r.Width() / 2 - w0 / 2 + w0 - tw - 1;
      if (!symmetric) {
        int32_t u = roundDiv(static_cast<int64_t>(j) * (r.Height() - 1));
        if (d == -1) u -= th;
        if (u >= 0 && u + th <= Height()) surface.DrawText(x, r.Top + u, text, m_font, color);
      } else {
        // Symmetric vertical: labels run downward from just below the middle and their + twins
        // upward; index 0 sits at the middle, so it gets no twin.
        const int32_t half = r.Height() / 2;
        const int32_t u = roundDiv(static_cast<int64_t>(j) * ((r.Height() - 1) / 2));
        if (u + th <= half) {
          surface.DrawText(x, r.Top + half + 1 + u - th / 2, text, m_font, color);
          if (j > 0) {
            char plus[26];
            std::snprintf(plus, sizeof plus, "+%d", std::abs(value));
            surface.DrawText(x, r.Top + half + 1 - u - th / 2, plus, m_font, color);
          }
        }
      }
    }
  }
}

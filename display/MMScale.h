#pragma once
// The scales: TMMCustomScale draws a strip of ticks into a canvas (TMMScale
// and TMMLevScale publish different parts of it), and TMMLevelScale writes the
// decibel values along a level meter, with an optional tick strip on either
// side.
//
// Threads: the main thread.
#include <array>
#include <cstdint>

#include "display/MMDisplayTypes.h"
#include "display/MMObj.h"

CUEWELL_ENGINE_ERROR(EMMScaleError);

enum TMMScaleStyle { stColor, stLowered, stRaised };
enum TMMScaleOrigin { soInner, soOuter };
enum TMMScalePos { spAboveOrLeft, spBelowOrRight, spBoth };

class TMMCustomScale : public TMMObject {
 public:
  explicit TMMCustomScale(bool visible) : m_visible(visible) {}

  bool Visible() const { return m_visible; }
  void SetVisible(bool v) { Set(m_visible, v); }
  TColor Color() const { return m_color; }
  void SetColor(TColor v) { Set(m_color, v); }
  TMMScaleStyle Style() const { return m_style; }
  void SetStyle(TMMScaleStyle v) { Set(m_style, v); }
  int32_t TickCount() const { return m_tickCount; }
  void SetTickCount(int32_t v) { Set(m_tickCount, v < 2 ? 2 : v); }
  int32_t EnlargeEvery() const { return m_enlargeEvery; }
  void SetEnlargeEvery(int32_t v) { Set(m_enlargeEvery, v < 1 ? 1 : v); }
  int32_t Size() const { return m_size; }
  void SetSize(int32_t v) { Set(m_size, v < 1 ? 1 : v); }
  TMMScaleOrigin Origin() const { return m_origin; }
  void SetOrigin(TMMScaleOrigin v) { Set(m_origin, v); }
  bool Connect() const { return m_connect; }
  void SetConnect(bool v) { Set(m_connect, v); }

  // The zone colours (the first is Color) and the zone limits in ticks.
  void SetZones(TColor first, TColor second, TColor third, int32_t limit1, int32_t limit2);
  void SetCanvas(TMMDIBCanvas* canvas) { m_canvas = canvas; }
  // The strip's thickness across its length.
  int32_t StripWidth() const;
  // Draws the ticks into strip (the strip's longer side is the length).
  // labelsAfter: the labels lie below (horizontal) or right (vertical) of
  // the strip. Nothing when invisible; without a canvas raises
  // EMMScaleError "Canvas needed for this operation".
  void Draw(const TMMRect& strip, bool labelsAfter);

  // Copies the eight published values with one change announcement.
  void Assign(const TMMCustomScale& other);

 private:
  template <typename T>
  void Set(T& field, T value) {
    if (field == value) return;
    field = value;
    Changed();
  }
  TColor TickColor(int32_t i) const;

  bool m_visible;
  TColor m_color = clBlack;
  TMMScaleStyle m_style = stColor;
  int32_t m_tickCount = 11;
  int32_t m_enlargeEvery = 5;
  int32_t m_size = 7;
  TMMScaleOrigin m_origin = soInner;
  bool m_connect = false;
  std::array<TColor, 3> m_zoneColors{clBlack, clBlack, clBlack};
  int32_t m_limit1 = 0, m_limit2 = 0;
  TMMDIBCanvas* m_canvas = nullptr;
};

// The tick scale of its own (visible by default).
class TMMScale : public TMMCustomScale {
 public:
  TMMScale() : TMMCustomScale(true) {}
};

// The level scale's tick strip (invisible by default).
class TMMLevScale : public TMMCustomScale {
 public:
  TMMLevScale() : TMMCustomScale(false) {}
};

class TMMLevelScale : public TMMGraphicControl {
 public:
  explicit TMMLevelScale(TMMComponent* owner = nullptr);
  ~TMMLevelScale() override;

  int32_t ScaleTicks() const { return m_scaleTicks; }
  void SetScaleTicks(int32_t v);
  int32_t Points(int32_t index) const { return m_points[static_cast<size_t>(index)]; }
  void SetPoints(int32_t index, int32_t v);
  // index 0..2: Scale1Color .. Scale3Color.
  TColor ScaleColors(int32_t index) const { return m_scaleColors[static_cast<size_t>(index)]; }
  void SetScaleColors(int32_t index, TColor c);
  int32_t Sensitivy() const { return m_sensitivy; }
  void SetSensitivy(int32_t v);
  bool LogAmp() const { return m_logAmp; }
  void SetLogAmp(bool v);
  TMMLevelKind Kind() const { return m_kind; }
  void SetKind(TMMLevelKind v);
  TMMLevelDirection Direction() const { return m_direction; }
  void SetDirection(TMMLevelDirection v);
  TMMLevScale& Scale() { return m_scale; }
  void SetScale(const TMMCustomScale& scale) { m_scale.Assign(scale); }
  TMMScalePos ScalePos() const { return m_scalePos; }
  void SetScalePos(TMMScalePos v);
  const TMMFont& Font() const { return m_font; }
  void SetFont(const TMMFont& font);

  void Paint() override;

 private:
  void DrawLabels(TMMDrawSurface& surface, const TMMRect& r);

  int32_t m_scaleTicks = 8;
  std::array<int32_t, 2> m_points{50, 85};
  std::array<TColor, 3> m_scaleColors{clWhite, clWhite, clRed};
  int32_t m_sensitivy = -35;
  bool m_logAmp = true;
  TMMLevelKind m_kind = lkHorizontal;
  TMMLevelDirection m_direction = dirNormal;
  TMMLevScale m_scale;
  TMMScalePos m_scalePos = spBoth;
  TMMFont m_font{"Small Fonts", -8};
};

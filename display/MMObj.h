#pragma once
// The visual bases of the displays: the bevel that frames a control, the
// windowless graphic control that owns a bevel and paints through a drawing
// surface, the panel, and the graphic control that draws its frames into its
// own off-screen canvas.
//
// A visual control is a TMMComponent, so a connector of the same owner hears
// (Notification, opRemove) when a display is destroyed. The most-derived
// destructor leaves the owner first, while the display is still whole.
//
// Painting: the window that shows a control gives it a surface (SetSurface)
// and calls Paint() whenever the window needs the whole control drawn. The
// control repaints by itself on changes and, for the displays, on every new
// frame (PaintNow). Without a surface, or while invisible, nothing is drawn.
//
// Threads: the main thread.
#include <cstdint>
#include <functional>
#include <string>

#include "display/MMDIBCv.h"
#include "display/MMSurface.h"
#include "engine/core/MMComponent.h"
#include "engine/core/MMObj.h"

enum TBevelCut { bvNone, bvLowered, bvRaised, bvSpace };
enum TBorderStyle { bsNone, bsSingle };
enum TAlignment { taLeftJustify, taRightJustify, taCenter };

// Holds a canvas between BeginDraw and EndDraw for a scope, so an exception
// never leaves the process-wide drawing lock held.
class TMMDrawScope {
 public:
  explicit TMMDrawScope(TMMDIBCanvas& canvas) : m_canvas(canvas) { m_canvas.BeginDraw(); }
  ~TMMDrawScope() { m_canvas.EndDraw(); }
  TMMDrawScope(const TMMDrawScope&) = delete;
  TMMDrawScope& operator=(const TMMDrawScope&) = delete;

 private:
  TMMDIBCanvas& m_canvas;
};

class TMMBevel : public TMMObject {
 public:
  TMMBevel() = default;

  TBevelCut BevelInner() const { return m_bevelInner; }
  void SetBevelInner(TBevelCut v) { Set(m_bevelInner, v); }
  TBevelCut BevelOuter() const { return m_bevelOuter; }
  void SetBevelOuter(TBevelCut v) { Set(m_bevelOuter, v); }
  int32_t BevelInnerWidth() const { return m_bevelInnerWidth; }
  void SetBevelInnerWidth(int32_t v) { Set(m_bevelInnerWidth, v < 0 ? 0 : v); }
  int32_t BevelOuterWidth() const { return m_bevelOuterWidth; }
  void SetBevelOuterWidth(int32_t v) { Set(m_bevelOuterWidth, v < 0 ? 0 : v); }
  TBorderStyle BorderStyle() const { return m_borderStyle; }
  void SetBorderStyle(TBorderStyle v) { Set(m_borderStyle, v); }
  int32_t BorderWidth() const { return m_borderWidth; }
  void SetBorderWidth(int32_t v) { Set(m_borderWidth, v < 0 ? 0 : v); }
  int32_t BorderSpace() const { return m_borderSpace; }
  void SetBorderSpace(int32_t v) { Set(m_borderSpace, v < 0 ? 0 : v); }

  // Colours by index: 0 BorderColor, 1 BorderSpaceColor, 2 InnerLightColor,
  // 3 InnerShadowColor, 4 OuterLightColor, 5 OuterShadowColor.
  TColor Colors(int32_t index) const { return m_colors[static_cast<size_t>(index)]; }
  void SetColors(int32_t index, TColor color);
  TColor BorderColor() const { return m_colors[0]; }
  TColor BorderSpaceColor() const { return m_colors[1]; }
  TColor InnerLightColor() const { return m_colors[2]; }
  TColor InnerShadowColor() const { return m_colors[3]; }
  TColor OuterLightColor() const { return m_colors[4]; }
  TColor OuterShadowColor() const { return m_colors[5]; }

  // Copies all thirteen properties with one change announcement.
  void Assign(const TMMBevel& other);

  // The width the bevel takes from each side.
  int32_t BevelExtent() const;
  // Paints the bevel into canvas (between BeginDraw and EndDraw) around rect
  // and returns the rectangle inside it.
  TMMRect PaintBevel(TMMDIBCanvas& canvas, const TMMRect& rect, bool fillBorder) const;

 private:
  template <typename T>
  void Set(T& field, T value) {
    if (field == value) return;
    field = value;
    Changed();
  }

  TBevelCut m_bevelInner = bvNone;
  TBevelCut m_bevelOuter = bvLowered;
  int32_t m_bevelInnerWidth = 1;
  int32_t m_bevelOuterWidth = 1;
  TBorderStyle m_borderStyle = bsNone;
  int32_t m_borderWidth = 0;
  int32_t m_borderSpace = 0;
  std::array<TColor, 6> m_colors{clBtnFace, clBlack, clBtnHighlight, clBtnShadow, clBtnHighlight, clBtnShadow};
};

class TMMGraphicControl : public TMMComponent {
 public:
  explicit TMMGraphicControl(TMMComponent* owner = nullptr, const char* className = "TMMGraphicControl");
  ~TMMGraphicControl() override;

  const std::string& ClassName() const { return m_className; }

  int32_t Left() const { return m_left; }
  int32_t Top() const { return m_top; }
  int32_t Width() const { return m_width; }
  int32_t Height() const { return m_height; }
  virtual void SetBounds(int32_t left, int32_t top, int32_t width, int32_t height);
  void SetWidth(int32_t w) { SetBounds(m_left, m_top, w, m_height); }
  void SetHeight(int32_t h) { SetBounds(m_left, m_top, m_width, h); }

  bool Visible() const { return m_visible; }
  void SetVisible(bool value);
  TColor Color() const { return m_color; }
  void SetColor(TColor color);

  TMMBevel& Bevel() { return m_bevel; }
  const TMMBevel& Bevel() const { return m_bevel; }
  // Copies the bevel.
  void SetBevel(const TMMBevel& bevel) { m_bevel.Assign(bevel); }

  TMMDrawSurface* Surface() const { return m_surface; }
  // The window side's surface for this control, or none; repaints.
  void SetSurface(TMMDrawSurface* surface);

  // (0, 0, Width, Height) inset by the bevel's extent on every side.
  TMMRect ClientArea() const;

  // The whole control: bevel with its border filled and the client area in
  // Color. Subclasses draw their content after it.
  virtual void Paint();
  // Paint() now when the control can be seen; nothing while loading.
  void Invalidate();
  bool CanPaint() const { return m_visible && m_surface != nullptr && !Loading() && !Destroying(); }

 protected:
  // The bevel, the bounds or a subclass's geometry changed. The base repaints.
  virtual void LayoutChanged();
  void Loaded() override;
  // Paints bevel and background into the frame canvas and presents them.
  void PaintFrameAndBevel();
  // The canvas of the whole control area (the window canvas stand-in).
  TMMDIBCanvas& FrameCanvas() { return m_frame; }

 private:
  std::string m_className;
  int32_t m_left = 0, m_top = 0, m_width = 0, m_height = 0;
  bool m_visible = true;
  TColor m_color = clBlack;
  TMMBevel m_bevel;
  TMMDrawSurface* m_surface = nullptr;
  TMMDIBCanvas m_frame;
};

// A panel framed by its own bevel; children go inside BevelExtent. Paint:
// OnPaint replaces everything; otherwise the bevel, then OnFill or a solid
// Color, then the caption on one line, centred vertically on the height of
// "W" and horizontally by Alignment.
class TMMCustomPanel : public TMMGraphicControl {
 public:
  explicit TMMCustomPanel(TMMComponent* owner = nullptr);
  ~TMMCustomPanel() override;

  const std::string& Caption() const { return m_caption; }
  void SetCaption(const std::string& caption);
  TAlignment Alignment() const { return m_alignment; }
  void SetAlignment(TAlignment alignment);
  const TMMFont& Font() const { return m_font; }
  void SetFont(const TMMFont& font);
  TColor FontColor() const { return m_fontColor; }
  void SetFontColor(TColor color);
  // The area children are aligned in.
  TMMRect ChildArea() const { return ClientArea(); }

  std::function<void(TMMCustomPanel* sender)> OnPaint;
  std::function<void(TMMCustomPanel* sender, TMMDIBCanvas& canvas, const TMMRect& rect)> OnFill;

  void Paint() override;

 private:
  std::string m_caption;
  TAlignment m_alignment = taCenter;
  TMMFont m_font{"Small Fonts", -8};
  TColor m_fontColor = clBlack;
};

class TMMDIBGraphicControl : public TMMGraphicControl {
 public:
  explicit TMMDIBGraphicControl(TMMComponent* owner = nullptr, const char* className = "TMMDIBGraphicControl");
  ~TMMDIBGraphicControl() override;

  TMMDIBCanvas& DIBCanvas() { return m_dib; }
  const TMMDIBCanvas& DIBCanvas() const { return m_dib; }

  // The bounds change, then the canvas takes the control's size; subclasses
  // size it to their client area in LayoutChanged.
  void SetBounds(int32_t left, int32_t top, int32_t width, int32_t height) override;

  int32_t Tag2() const { return m_tag2; }
  void SetTag2(int32_t v) { m_tag2 = v; }
  bool PaletteRealize() const { return m_dib.PaletteRealize(); }
  void SetPaletteRealize(bool value);
  bool PaletteMapped() const { return m_dib.PaletteMapped(); }
  void SetPaletteMapped(bool value);

  const TMMBitmap& BackGroundDIB() const { return m_backGroundDIB; }
  void SetBackGroundDIB(const TMMBitmap& bitmap);
  bool UseBackGroundDIB() const { return m_useBackGroundDIB; }
  // Only on with a picture; also sets PaletteRealize to the same value.
  void SetUseBackGroundDIB(bool value);

  // The canvas's palette while PaletteRealize is on, else none (the
  // surface's default).
  const std::array<TMMPaletteEntry, 256>* GetPalette() const;

 protected:
  // Copies the background picture into the DIB, or clears it with Color.
  // Between BeginDraw and EndDraw.
  void DrawBackground();
  // Calls paint with the surface when the control can be seen.
  // A template, so a frame costs no function object.
  template <typename F>
  void PaintNow(F&& paint) {
    if (CanPaint()) paint(*Surface());
  }
  void Loaded() override;

 private:
  void ApplyBackGround();

  TMMDIBCanvas m_dib;
  int32_t m_tag2 = 0;
  TMMBitmap m_backGroundDIB;
  bool m_useBackGroundDIB = false;
};

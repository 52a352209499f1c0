#pragma once
// The Qt drawing surface of a display control (level meter, level scale,
// light). The control draws each frame into its own 8-bit DIB and presents it
// here; the view wraps the DIB as an indexed QImage whose colour table is the
// control's palette (so a palette animation is a colour-table change and a
// repaint) and paints it into its backing image, which Qt shows. Text, which
// only the scale writes, is drawn by Qt into the same backing image.
//
// Threads: main thread only (the displays draw and present there).
#include <QImage>
#include <QWidget>
#include <cstdint>

#include "display/MMSurface.h"

class TMMGraphicControl;

namespace cuewell::app {

class TQtDIBView : public QWidget, public TMMDrawSurface {
 public:
  explicit TQtDIBView(QWidget* parent = nullptr);
  // Takes the surface away from its control first.
  ~TQtDIBView() override;

  // The control shown here: it gets this view as its surface and the view's
  // size as its bounds, and draws whenever the view needs the whole control.
  // Pass none to detach.
  void SetControl(TMMGraphicControl* control);
  TMMGraphicControl* Control() const { return m_control; }

  // TMMDrawSurface.
  void Present(int32_t x, int32_t y, const TMMSurfaceImage& image, const TMMRect& source) override;
  void DrawText(int32_t x, int32_t y, std::string_view text, const TMMFont& font, TColor color) override;
  TMMTextSize TextExtent(std::string_view text, const TMMFont& font) override;

  // What the view shows now, and how many frames it was handed (for
  // screenshots and tests).
  const QImage& Image() const { return m_backing; }
  int64_t Presents() const { return m_presents; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void EnsureBacking();

  TMMGraphicControl* m_control = nullptr;
  QImage m_backing;
  bool m_needsPaint = true;
  bool m_inPaint = false;
  int64_t m_presents = 0;
};

}  // namespace cuewell::app

#pragma once
// The Qt drawing surface of the display controls: shows an 8-bit indexed DIB
// (bottom-up rows, each padded to four bytes, 256-entry palette) as an
// indexed QImage whose colour table is the palette. A palette animation is
// therefore a colour-table change and a repaint; the pixels stay.
//
// Threads: main thread only (the displays draw and blit there).
#include <QImage>
#include <QWidget>
#include <cstdint>

namespace cuewell::app {

class TQtDIBView : public QWidget {
 public:
  explicit TQtDIBView(QWidget* parent = nullptr);

  // Copies the pixels of a width x height DIB whose rows are stride bytes
  // apart (the first row in memory is the bottom one when bottomUp) and its
  // colour table (palette[i] = 0x00RRGGBB), then repaints. Copying keeps the
  // widget independent of the canvas's lifetime and of its drawing lock.
  void ShowIndexed(int width, int height, int stride, const uint8_t* bits, bool bottomUp,
                   const uint32_t* palette, int paletteSize = 256);
  // Replaces only the colour table (palette animation) and repaints.
  void SetColorTable(const uint32_t* palette, int paletteSize = 256);

  // What the widget shows now (for screenshots and tests).
  const QImage& Image() const { return m_image; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage m_image;
};

}  // namespace cuewell::app

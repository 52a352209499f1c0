#include "app/QtDIBView.h"

#include <QPainter>
#include <cstring>

namespace cuewell::app {

namespace {

QList<QRgb> ColorTable(const uint32_t* palette, int paletteSize) {
  QList<QRgb> table(256, qRgb(0, 0, 0));
  const int n = palette ? std::min(paletteSize, 256) : 0;
  for (int i = 0; i < n; ++i) table[i] = 0xFF000000u | (palette[i] & 0x00FFFFFFu);
  return table;
}

}  // namespace

TQtDIBView::TQtDIBView(QWidget* parent) : QWidget(parent) {
  // Every pixel is painted from the image; nothing behind needs drawing.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void TQtDIBView::ShowIndexed(int width, int height, int stride, const uint8_t* bits, bool bottomUp,
                             const uint32_t* palette, int paletteSize) {
  if (width <= 0 || height <= 0 || !bits || stride < width) return;
  if (m_image.width() != width || m_image.height() != height || m_image.format() != QImage::Format_Indexed8) {
    m_image = QImage(width, height, QImage::Format_Indexed8);
  }
  m_image.setColorTable(ColorTable(palette, paletteSize));
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = bits + static_cast<ptrdiff_t>(bottomUp ? height - 1 - y : y) * stride;
    std::memcpy(m_image.scanLine(y), row, static_cast<size_t>(width));
  }
  update();
}

void TQtDIBView::SetColorTable(const uint32_t* palette, int paletteSize) {
  if (m_image.isNull()) return;
  m_image.setColorTable(ColorTable(palette, paletteSize));
  update();
}

void TQtDIBView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (m_image.isNull()) {
    painter.fillRect(rect(), Qt::black);
    return;
  }
  painter.drawImage(QPoint(0, 0), m_image);
  // A canvas smaller than the widget (before its first layout) leaves black.
  if (m_image.width() < width()) painter.fillRect(m_image.width(), 0, width() - m_image.width(), height(), Qt::black);
  if (m_image.height() < height()) painter.fillRect(0, m_image.height(), width(), height() - m_image.height(), Qt::black);
}

}  // namespace cuewell::app

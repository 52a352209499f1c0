/*
 * Gives a display control a QWidget to draw on. SetControl makes the view the control's surface
 * and sizes the control to the view. Present and DrawText draw into an RGB32 backing image sized
 * to the widget. paintEvent first lets the control repaint itself fully when a resize, a new
 * backing or a new control asked for it, then copies the backing image to the screen. m_inPaint
 * stops draws made during that Paint from scheduling more repaints.
 */
#include "app/QtDIBView.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QResizeEvent>
#include <QString>

#include "display/MMObj.h"

namespace cuewell::app {

namespace {

QFont SurfaceFont(const TMMFont& font) {
  const std::string_view family = SurfaceFontFamily(font);
  QFont f(QString::fromUtf8(family.data(), static_cast<qsizetype>(family.size())));
  f.setPixelSize(SurfaceFontPixelHeight(font));
  return f;
}

QString Text(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

TQtDIBView::TQtDIBView(QWidget* parent) : QWidget(parent) {
  // Every pixel comes from the backing image; nothing behind needs drawing.
  setAttribute(Qt::WA_OpaquePaintEvent);
}

TQtDIBView::~TQtDIBView() { SetControl(nullptr); }

void TQtDIBView::SetControl(TMMGraphicControl* control) {
  if (m_control == control) return;
  // The old control's surface is cleared only while it still points here, so a control that has
  // moved on to another surface keeps it.
  if (m_control && m_control->Surface() == this) m_control->SetSurface(nullptr);
  m_control = control;
  if (m_control) {
    m_control->SetBounds(0, 0, width(), height());
    m_needsPaint = true;
    m_control->SetSurface(this);
  }
  update();
}

void TQtDIBView::EnsureBacking() {
  // Clamped to at least 1x1 so the image is never null on a zero-sized widget. A new image loses
  // the old pixels, so the control is asked for a whole frame.
  const QSize size = this->size().expandedTo(QSize(1, 1));
  if (m_backing.size() == size) return;
  m_backing = QImage(size, QImage::Format_RGB32);
  m_backing.fill(Qt::black);
  m_needsPaint = true;
}

void TQtDIBView::Present(int32_t x, int32_t y, const TMMSurfaceImage& image, const TMMRect& source) {
  // An image with no bits or no area, or an empty source rectangle, draws nothing and is not
  // counted.
  if (!image.Bits || image.Width <= 0 || image.Height <= 0 || source.Empty()) return;
  EnsureBacking();
  QImage frame;
  if (image.BitsPerPixel == 8) {
    // The DIB as it is: an indexed image over the control's bits, with the
    // palette as its colour table; no pixel is converted by hand.
    frame = QImage(image.Bits, image.Width, image.Height, image.Stride, QImage::Format_Indexed8);
    // Entries default to black, so without a colour table every index shows black.
    QList<QRgb> table(256, qRgb(0, 0, 0));
    if (image.ColorTable) {
      for (int i = 0; i < 256; ++i) {
        const TMMRGBQuad& q = image.ColorTable[i];
        table[i] = qRgb(q.Red, q.Green, q.Blue);
      }
    }
    frame.setColorTable(table);
  } else {
    // Any depth but 8 is read as 24-bit rows in blue, green, red order.
    frame = QImage(image.Bits, image.Width, image.Height, image.Stride, QImage::Format_BGR888);
  }
  const QRect from(source.Left, source.Top, source.Width(), source.Height());
  {
    QPainter painter(&m_backing);
    painter.drawImage(QPoint(x, y), frame, from);
  }
  ++m_presents;
  // Only the presented rectangle is scheduled; during paintEvent the whole backing is copied
  // anyway.
  if (!m_inPaint) update(QRect(QPoint(x, y), from.size()));
}

void TQtDIBView::DrawText(int32_t x, int32_t y, std::string_view text, const TMMFont& font, TColor color) {
  EnsureBacking();
  const TColor rgb = ColorToRGB(color);
  QPainter painter(&m_backing);
  const QFont f = SurfaceFont(font);
  painter.setFont(f);
  painter.setPen(QColor(GetRValue(rgb), GetGValue(rgb), GetBValue(rgb)));
  // Qt places text by its baseline, so adding the ascent makes y the top of the text.
  painter.drawText(QPoint(x, y + QFontMetrics(f).ascent()), Text(text));
  if (!m_inPaint) update();
}

TMMTextSize TQtDIBView::TextExtent(std::string_view text, const TMMFont& font) {
  const QFontMetrics metrics(SurfaceFont(font));
  return TMMTextSize{metrics.horizontalAdvance(Text(text)), metrics.height()};
}

void TQtDIBView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Bounds are set only when they differ, but a full repaint is asked for on every resize.
  if (m_control && (m_control->Width() != width() || m_control->Height() != height())) {
    m_control->SetBounds(0, 0, width(), height());
  }
  m_needsPaint = true;
}

void TQtDIBView::paintEvent(QPaintEvent*) {
  EnsureBacking();
  if (m_needsPaint && m_control) {
    m_needsPaint = false;
    m_inPaint = true;
    m_control->Paint();
    m_inPaint = false;
  }
  QPainter painter(this);
  painter.drawImage(QPoint(0, 0), m_backing);
}

}  // namespace cuewell::app

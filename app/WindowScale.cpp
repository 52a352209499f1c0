#include "app/WindowScale.h"

#include <QCheckBox>
#include <QEvent>
#include <QWidget>
#include <algorithm>
#include <cmath>

#include "app/Unit1.h"

namespace cuewell::app {

double ScaleFor(QSize client, QSize base) {
  if (base.width() <= 0 || base.height() <= 0) return 1.0;
  const double s = std::min(static_cast<double>(client.width()) / base.width(),
                            static_cast<double>(client.height()) / base.height());
  return std::max(s, kMinimumScale);
}

QRect ScaledRect(const QRect& r, double s) {
  auto at = [s](int v) { return static_cast<int>(std::lround(v * s)); };
  const int left = at(r.x()), top = at(r.y());
  return QRect(left, top, std::max(at(r.x() + r.width()) - left, 1), std::max(at(r.y() + r.height()) - top, 1));
}

// The client area the 100% window (kHeightWithLights / kHeightWithoutLights,
// the menu bar in) must hold: the lights end at 689, the Close button at 585;
// room is left for a menu bar.
constexpr int kClientHeightWithLights = 700;
constexpr int kClientHeightWithoutLights = 600;

int BaseClientHeight(bool lights) { return lights ? kClientHeightWithLights : kClientHeightWithoutLights; }

QSize WindowSizeFor(int width, bool lights) {
  const double s = std::max(static_cast<double>(width) / kBaseClientWidth, kMinimumScale);
  const int height = lights ? kHeightWithLights : kHeightWithoutLights;
  return QSize(std::max(width, MinimumWindowSize(lights).width()), static_cast<int>(std::lround(height * s)));
}

QSize MinimumWindowSize(bool lights) {
  const int height = lights ? kHeightWithLights : kHeightWithoutLights;
  return QSize(static_cast<int>(std::lround(kBaseClientWidth * kMinimumScale)),
               static_cast<int>(std::lround(height * kMinimumScale)));
}

TWindowScale::TWindowScale(QWidget& client, std::function<int()> baseHeight, std::function<void(double)> scaled)
    : QObject(&client), m_client(client), m_baseHeight(std::move(baseHeight)), m_scaled(std::move(scaled)) {
  // Only the client area's own children are placed by hand; what they hold
  // (the bank items) is laid out by their own layouts.
  for (QWidget* w : client.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    m_placed.push_back(Placed{w, w->geometry(), w->font(), w->testAttribute(Qt::WA_SetFont)});
  }
  for (QWidget* w : client.findChildren<QWidget*>()) {
    if (w->parentWidget() != &client)
      m_placed.push_back(Placed{w, QRect(), w->font(), w->testAttribute(Qt::WA_SetFont)});
  }
  client.installEventFilter(this);
}

QSize TWindowScale::ClientSizeAt(double s) const {
  return QSize(static_cast<int>(std::lround(kBaseClientWidth * s)), static_cast<int>(std::lround(m_baseHeight() * s)));
}

void TWindowScale::Apply() {
  const double s = ScaleFor(m_client.size(), QSize(kBaseClientWidth, m_baseHeight()));
  if (s == m_scale) return;
  m_scale = s;
  for (const Placed& p : m_placed) {
    if (p.Geometry.isValid()) p.Widget->setGeometry(ScaledRect(p.Geometry, s));
    // Text grows and shrinks with its control; a font the control did not
    // set of its own keeps following the skin.
    QFont f = p.Font;
    if (f.pixelSize() > 0) {
      f.setPixelSize(std::max(static_cast<int>(std::lround(f.pixelSize() * s)), 6));
    } else if (f.pointSizeF() > 0) {
      f.setPointSizeF(std::max(f.pointSizeF() * s, 5.0));
    }
    if (s == 1.0 && !p.OwnFont) {
      p.Widget->setFont(QFont());
      p.Widget->setAttribute(Qt::WA_SetFont, false);
    } else {
      p.Widget->setFont(f);
    }
    // Text that was sized to its control at 100% (the check boxes) does not
    // shrink exactly with the factor: such a control takes the width its
    // text needs, within the client area.
    if (p.Geometry.isValid() && qobject_cast<QCheckBox*>(p.Widget)) {
      const int need = std::min(p.Widget->sizeHint().width(), m_client.width() - p.Widget->x());
      if (need > p.Widget->width()) p.Widget->resize(need, p.Widget->height());
    }
  }
  if (m_scaled) m_scaled(s);
}

bool TWindowScale::eventFilter(QObject* watched, QEvent* event) {
  if (watched == &m_client && event->type() == QEvent::Resize) Apply();
  return false;
}

}  // namespace cuewell::app

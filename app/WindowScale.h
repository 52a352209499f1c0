#pragma once
// The player window at any size: its layout is the 100% layout (the grid,
// meters, scale, lights and the controls below the grid at their own places),
// scaled as a whole by the factor the client area allows, down to 75%. Fonts
// scale with it; the displays get their new bounds and draw at that size.
//
// The rule is a free function, so tests check it without a window; TWindowScale
// records every control's 100% place once they are built and applies the
// factor whenever the client area is resized. Main thread.
#include <QFont>
#include <QObject>
#include <QRect>
#include <QSize>
#include <functional>
#include <vector>

class QWidget;

namespace cuewell::app {

inline constexpr double kMinimumScale = 0.75;
inline constexpr int kBaseClientWidth = 1024;

// The factor a client area of size gives a layout of base size: the largest
// that fits both ways, at least kMinimumScale.
double ScaleFor(QSize client, QSize base);
// r at factor s, edges rounded, so neighbours stay neighbours.
QRect ScaledRect(const QRect& r, double s);
// The window's size for its width: the height of the 100% window (with or
// without the lights) at the factor the width gives, at least 75%.
QSize WindowSizeFor(int width, bool lights);
// The smallest window: the 100% window at 75%.
QSize MinimumWindowSize(bool lights);
// The client area's 100% height that holds the grid and what is below it
// (with the lights, or without them).
int BaseClientHeight(bool lights);

class TWindowScale : public QObject {
 public:
  // client is the window's central widget, its children at their 100% places
  // now. baseHeight gives the client area's 100% height (it changes with the
  // lights); scaled is told the factor after each change (the window's
  // displays that draw text of their own take their font from it).
  TWindowScale(QWidget& client, std::function<int()> baseHeight, std::function<void(double)> scaled);
  double Scale() const { return m_scale; }
  // Lays the controls out for the client area's size now.
  void Apply();
  // The client size at factor s for the current base height.
  QSize ClientSizeAt(double s) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Placed {
    QWidget* Widget;
    QRect Geometry;
    QFont Font;
    bool OwnFont;
  };
  QWidget& m_client;
  std::function<int()> m_baseHeight;
  std::function<void(double)> m_scaled;
  std::vector<Placed> m_placed;
  double m_scale = 1.0;
};

}  // namespace cuewell::app

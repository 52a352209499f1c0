/*
 * Places a stored client area on the current screens. It widens the client rectangle by the frame
 * margins, picks the screen the outer rectangle overlaps most, clamps the outer rectangle into
 * that screen, and then subtracts the margins again.
 */
#include "app/WindowPlacement.h"

#include <algorithm>

namespace cuewell::app {

namespace {

// This is the intersection area, 0 when the rectangles only touch or lie apart; long long keeps
// the product of two int spans from overflowing.
long long Overlap(const TRect& a, const TRect& b) {
  const long long w = std::min(a.Right(), b.Right()) - std::max(a.Left, b.Left);
  const long long h = std::min(a.Bottom(), b.Bottom()) - std::max(a.Top, b.Top);
  return w > 0 && h > 0 ? w * h : 0;
}

// The start of a span of `size` moved into [lo, hi): as little as needed,
// and never before lo.
int Fit(int start, int size, int lo, int hi) { return std::max(lo, std::min(start, hi - size)); }

}  // namespace

TRect PlaceOnScreens(const TRect& client, const TMargins& frame, const std::vector<TRect>& screens) {
  if (screens.empty()) return client;
  const TRect outer{client.Left - frame.Left, client.Top - frame.Top, client.Width + frame.Left + frame.Right,
                    client.Height + frame.Top + frame.Bottom};
  // Starting at the first screen with 0 means a frame on no screen lands there, and the strict >
  // keeps the earlier screen on a tie.
  const TRect* best = &screens.front();
  long long bestOverlap = 0;
  for (const TRect& s : screens) {
    const long long o = Overlap(outer, s);
    if (o > bestOverlap) {
      bestOverlap = o;
      best = &s;
    }
  }
  TRect placed = client;
  // On a 0..1024 screen, a 1100-wide frame gets Fit(x, 1100, 0, 1024) = max(0, min(x, -76)) = 0,
  // which keeps the left edge visible.
  placed.Left = Fit(outer.Left, outer.Width, best->Left, best->Right()) + frame.Left;
  placed.Top = Fit(outer.Top, outer.Height, best->Top, best->Bottom()) + frame.Top;
  return placed;
}

}  // namespace cuewell::app

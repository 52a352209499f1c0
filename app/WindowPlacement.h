#pragma once
// Where the player window goes at a start: its stored place, moved as little
// as needed so that the whole window, frame and title bar included, lies on
// one of the screens there are now. Qt-free; main thread.
#include <vector>

namespace cuewell::app {

struct TRect {
  int Left = 0, Top = 0, Width = 0, Height = 0;
  int Right() const { return Left + Width; }
  int Bottom() const { return Top + Height; }
  bool operator==(const TRect&) const = default;
};

// The window frame's width on each side of the client area.
struct TMargins {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
};

// The client area for a window whose client area was stored as `client`:
// on the screen area (of `screens`, the usable areas) that its frame
// overlaps most, or the first one when it overlaps none, moved just enough
// for the frame to lie inside that area. A window larger than the area keeps
// its top-left corner, and so its title bar, on the screen. No screens: the
// stored place.
TRect PlaceOnScreens(const TRect& client, const TMargins& frame, const std::vector<TRect>& screens);

}  // namespace cuewell::app

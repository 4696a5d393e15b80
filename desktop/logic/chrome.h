// Window chrome that is plain geometry: which clicks the title strip takes, where the splash
// draws its logo and progress bar, and the window's colours. Coordinates grow down from the top
// left corner, in window points.
#pragma once

#include <optional>
#include <string_view>

namespace mirelo::desktop {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// The strip over the window's top edge that drags the window.
struct DragArea {
  static constexpr double kHeight = 86;
  // The window's own buttons sit left of this in the title band, which the pages leave free.
  static constexpr double kTitleBand = 34;
  static constexpr double kButtonsWidth = 82;
  // The compact buttons: their size, the gap between them and their distance from the edges.
  static constexpr double kButtonSize = 22;
  static constexpr double kButtonSpacing = 3;
  static constexpr double kButtonsMargin = 6;
  // The shooting pages' header: clicks left and right of this range stay with the page.
  static constexpr double kHeaderBand = 84;
  static constexpr double kHeaderLeft = 126;
  static constexpr double kHeaderRightMargin = 365;

  // Whether a click at (x, y) in the strip starts a window move. `width` is the strip's width,
  // `pagePath` the path of the web view's current address.
  static bool takes(double x, double y, double width, bool fullscreen, std::string_view pagePath);
};

struct SplashLayout {
  // The gradient runs from `from` (first colour) to `to` (last colour).
  double fromX = 0, fromY = 0, toX = 0, toY = 0;
  std::optional<Rect> logo;
  Rect track;
  std::optional<Rect> bar;
};

struct Splash {
  static constexpr double kAngleDegrees = -52;
  static constexpr double kColours[3][3] = {{0.68, 0.49, 1.0}, {0.42, 0.25, 0.91}, {0.23, 0.11, 0.64}};
  static constexpr double kTrackAlpha = 0.23;
  static constexpr double kCornerRadius = 2;

  // `logoAspect` is the logo's height over its width; absent or not positive draws no logo.
  static SplashLayout layout(double width, double height, std::optional<double> logoAspect, double progress);
};

struct Colour {
  double red, green, blue;
};

// The window's background in dark and light appearance.
constexpr Colour windowBackground(bool dark) {
  return dark ? Colour{0.07, 0.06, 0.09} : Colour{0.97, 0.965, 0.98};
}

}  // namespace mirelo::desktop

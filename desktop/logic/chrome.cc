#include "chrome.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace mirelo::desktop {

bool DragArea::takes(double x, double y, double width, bool fullscreen, std::string_view pagePath) {
  if (fullscreen) return false;
  if (x < 0 || y < 0 || x >= width || y >= kHeight) return false;
  if (y < kTitleBand) return x >= kButtonsWidth;
  const bool shootingPage = pagePath == "/camera" || pagePath == "/standalone";
  return shootingPage && y < kHeaderBand && x >= kHeaderLeft && x < width - kHeaderRightMargin;
}

SplashLayout Splash::layout(double width, double height, std::optional<double> logoAspect, double progress) {
  SplashLayout layout;
  const double centreX = width / 2, centreY = height / 2;

  // The axis through the centre at the angle (measured upwards from the x axis), long enough that
  // the lines through its ends, square to it, touch the far corners.
  const double angle = kAngleDegrees * std::numbers::pi / 180;
  const double dx = std::cos(angle), dy = -std::sin(angle);
  const double half = (std::abs(width * dx) + std::abs(height * dy)) / 2;
  layout.fromX = centreX - dx * half;
  layout.fromY = centreY - dy * half;
  layout.toX = centreX + dx * half;
  layout.toY = centreY + dy * half;

  // The logo sits just above the centre, the track 38 points below it.
  if (logoAspect && *logoAspect > 0) {
    const double logoWidth = std::min(290.0, 0.28 * width);
    const double logoHeight = logoWidth * *logoAspect;
    layout.logo = Rect{centreX - logoWidth / 2, centreY - 2 - logoHeight, logoWidth, logoHeight};
  }
  const double trackWidth = std::min(190.0, 0.28 * width);
  layout.track = Rect{centreX - trackWidth / 2, centreY + 38, trackWidth, 4};
  if (progress > 0) layout.bar = Rect{layout.track.x, layout.track.y, trackWidth * progress, 4};
  return layout;
}

}  // namespace mirelo::desktop

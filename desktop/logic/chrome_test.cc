#include "chrome.h"

#include <gtest/gtest.h>

#include <cmath>

namespace mirelo::desktop {
namespace {

TEST(DragArea, TakesTitleBandAndShootingPageHeader) {
  struct Case {
    double x, y, width;
    bool fullscreen;
    const char* path;
    bool takes;
  } cases[] = {
      {50, 10, 1180, false, "/", false},      // the window's buttons
      {300, 10, 1180, false, "/", true},      // title band, every page
      {300, 10, 1180, false, "/camera", true},
      {300, 60, 1180, false, "/", false},     // the home page keeps its header
      {300, 60, 1180, false, "/camera", true},
      {300, 60, 1180, false, "/standalone", true},
      {100, 60, 1180, false, "/camera", false},         // left of the header band
      {1180 - 300, 60, 1180, false, "/camera", false},  // within the right 365 points
      {300, 84, 1180, false, "/camera", false},         // below the header band
      {300, 10, 1180, true, "/", false},                // full screen takes nothing
      {300, 60, 1180, true, "/camera", false},
      {126, 60, 800, false, "/camera", true},           // an 800-wide window: 126 up to below 435
      {434.9, 60, 800, false, "/camera", true},
      {435, 60, 800, false, "/camera", false},
      {300, 90, 1180, false, "/", false},               // below the strip
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DragArea::takes(c.x, c.y, c.width, c.fullscreen, c.path), c.takes)
        << "x " << c.x << " y " << c.y << " width " << c.width << " " << c.path << (c.fullscreen ? " fullscreen" : "");
  }
}

TEST(Splash, LayoutOfLogoTrackAndBar) {
  // A 1000-wide window: a 280-wide logo just above the centre and a 190-wide track 38 below it.
  auto layout = Splash::layout(1000, 800, 48.0 / 200.0, 0.5);
  ASSERT_TRUE(layout.logo);
  EXPECT_EQ(*layout.logo, (Rect{360, 400 - 2 - 67.2, 280, 67.2}));
  EXPECT_EQ(layout.track, (Rect{405, 438, 190, 4}));
  ASSERT_TRUE(layout.bar);
  EXPECT_EQ(*layout.bar, (Rect{405, 438, 95, 4}));

  // Wide windows cap both; at progress 0 only the track; without a logo no logo.
  layout = Splash::layout(2000, 800, std::nullopt, 0);
  EXPECT_FALSE(layout.logo);
  EXPECT_FALSE(layout.bar);
  EXPECT_EQ(layout.track.width, 190);
  EXPECT_EQ(Splash::layout(2000, 800, 0.5, 0).logo->width, 290);
  EXPECT_FALSE(Splash::layout(1000, 800, 0.0, 0).logo);
}

TEST(Splash, GradientRunsDownRightAt52Degrees) {
  auto layout = Splash::layout(1000, 800, std::nullopt, 0);
  const double dx = layout.toX - layout.fromX, dy = layout.toY - layout.fromY;
  EXPECT_GT(dx, 0);
  EXPECT_GT(dy, 0);  // downwards on screen
  EXPECT_NEAR(dy / dx, std::tan(52 * 3.14159265358979 / 180), 1e-9);
  EXPECT_NEAR((layout.fromX + layout.toX) / 2, 500, 1e-9);
  EXPECT_NEAR((layout.fromY + layout.toY) / 2, 400, 1e-9);
}

}  // namespace
}  // namespace mirelo::desktop

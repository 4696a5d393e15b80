/*
 * Runs a table of machines through chosenRenderer and compares the whole optional, so leaving GTK
 * its choice and naming a renderer are both checked.
 */
#include "renderer.h"

#include <gtest/gtest.h>

namespace mirelo::desktop {
namespace {

TEST(ChosenRenderer, CairoWhereTheDrawingIsInSoftwareAndTheUsersChoiceAlways) {
  struct Case {
    const char* machine;
    // A row names just the facts that differ from the defaults: {} is a Wayland machine with no
    // render node, which gives cairo.
    DrawingFacts facts;
    std::optional<std::string> renderer;
  } cases[] = {
      {"a graphics processor under Wayland", {.renderNode = true}, std::nullopt},
      {"a graphics processor under an X server with DRI3", {.renderNode = true, .x11 = true, .x11Dri3 = true},
       std::nullopt},
      {"no graphics processor", {.x11 = true, .x11Dri3 = true}, "cairo"},
      {"no graphics processor under Wayland", {}, "cairo"},
      {"Xvfb on a machine with a graphics processor", {.renderNode = true, .x11 = true}, "cairo"},
      {"software GL asked for", {.softwareGl = true, .renderNode = true, .x11 = true, .x11Dri3 = true}, "cairo"},
      {"the user's renderer on a software machine", {.userRenderer = "ngl", .x11 = true}, std::nullopt},
      {"the user's renderer on a graphics processor", {.userRenderer = "cairo", .renderNode = true}, std::nullopt},
  };
  // The machine's description is printed on failure, since the facts have no printed form of their
  // own.
  for (const auto& c : cases) EXPECT_EQ(chosenRenderer(c.facts), c.renderer) << c.machine;
}

}  // namespace
}  // namespace mirelo::desktop

/*
 * Answers cairo when one sign of software drawing is present, unless the user has named a
 * renderer.
 */
#include "renderer.h"

namespace mirelo::desktop {

std::optional<std::string> chosenRenderer(const DrawingFacts& facts) {
  if (!facts.userRenderer.empty()) return std::nullopt;
  // x11Dri3 is looked at only under X, as it is false under Wayland too.
  const bool software = facts.softwareGl || !facts.renderNode || (facts.x11 && !facts.x11Dri3);
  if (software) return "cairo";
  return std::nullopt;
}

}  // namespace mirelo::desktop

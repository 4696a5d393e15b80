// Which of GTK's renderers the shell draws with. GTK picks its GL renderer wherever GL starts,
// and GL starts even with no graphics processor: Mesa then draws on the processor (llvmpipe),
// and the GL renderer costs the shell more than a second at start (shaders compiled and a GL
// context made in software) for pictures the processor draws anyway. GTK's cairo renderer
// draws the same window without any of that, so where the drawing is in software it is the
// one to use. The user's own GSK_RENDERER always wins.
#pragma once

#include <optional>
#include <string>

namespace mirelo::desktop {

// What the machine says about its drawing, read before GTK starts.
struct DrawingFacts {
  std::string userRenderer;    // GSK_RENDERER as set, empty when unset
  bool softwareGl = false;     // LIBGL_ALWAYS_SOFTWARE asks Mesa for software drawing
  bool renderNode = false;     // a graphics processor's render node (/dev/dri/renderD*) exists
  bool x11 = false;            // GTK would draw through an X server
  bool x11Dri3 = false;        // that server hands GL to the graphics processor (Xvfb does not)
};

// The GSK_RENDERER to set before GTK starts, or nullopt to leave GTK's own choice.
std::optional<std::string> chosenRenderer(const DrawingFacts& facts);

}  // namespace mirelo::desktop

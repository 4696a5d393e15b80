// The renderer GTK draws the shell with, chosen before GTK starts (see logic/renderer.h).
#pragma once

namespace mirelo::desktop {

// Reads what the machine says about its drawing and sets GSK_RENDERER where the drawing is in
// software, unless the user set one. Call before GTK starts.
void chooseRenderer();

}  // namespace mirelo::desktop

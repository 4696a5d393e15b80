#include "drawing.h"

#include <X11/Xlib.h>
#include <glib.h>

#include <string>

#include "renderer.h"

namespace mirelo::desktop {

namespace {

// As Mesa reads its boolean variables.
bool truthy(const char* value) {
  if (!value) return false;
  for (const char* yes : {"1", "true", "t", "yes", "y"}) {
    if (g_ascii_strcasecmp(value, yes) == 0) return true;
  }
  return false;
}

bool renderNodeExists() {
  GDir* folder = g_dir_open("/dev/dri", 0, nullptr);
  if (!folder) return false;
  bool found = false;
  while (const char* name = g_dir_read_name(folder)) {
    if (g_str_has_prefix(name, "renderD")) found = true;
  }
  g_dir_close(folder);
  return found;
}

// Where GTK will draw: Wayland when a compositor is named and not overruled, else X11.
bool drawsThroughX11() {
  if (!g_getenv("DISPLAY")) return false;
  const char* backend = g_getenv("GDK_BACKEND");
  if (backend && g_str_has_prefix(backend, "x11")) return true;
  const char* wayland = g_getenv("WAYLAND_DISPLAY");
  return !wayland || !*wayland;
}

// A server without DRI3 (Xvfb, a server on no graphics processor) gives GL in software only.
bool x11OffersDri3() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  int opcode = 0, event = 0, error = 0;
  const bool dri3 = XQueryExtension(display, "DRI3", &opcode, &event, &error);
  XCloseDisplay(display);
  return dri3;
}

}  // namespace

void chooseRenderer() {
  DrawingFacts facts;
  const char* user = g_getenv("GSK_RENDERER");
  facts.userRenderer = user ? user : "";
  if (!facts.userRenderer.empty()) return;
  facts.softwareGl = truthy(g_getenv("LIBGL_ALWAYS_SOFTWARE"));
  facts.renderNode = renderNodeExists();
  facts.x11 = drawsThroughX11();
  facts.x11Dri3 = facts.x11 && x11OffersDri3();
  if (const auto renderer = chosenRenderer(facts)) {
    g_debug("drawing in software: GSK_RENDERER=%s", renderer->c_str());
    g_setenv("GSK_RENDERER", renderer->c_str(), FALSE);
  }
}

}  // namespace mirelo::desktop

// The two views the shell puts over its web view: the start-up splash and the strip over the
// window's top edge that moves the window.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

G_BEGIN_DECLS

#define MIRELO_TYPE_STARTUP_VIEW (mirelo_startup_view_get_type())
G_DECLARE_FINAL_TYPE(MireloStartupView, mirelo_startup_view, MIRELO, STARTUP_VIEW, GtkWidget)

// `logoPath` names the white logo (SVG); a missing or unreadable file draws no logo.
GtkWidget* mirelo_startup_view_new(const char* logoPath);
void mirelo_startup_view_set_progress(MireloStartupView* view, double progress);

#define MIRELO_TYPE_WINDOW_DRAG_AREA (mirelo_window_drag_area_get_type())
G_DECLARE_FINAL_TYPE(MireloWindowDragArea, mirelo_window_drag_area, MIRELO, WINDOW_DRAG_AREA, GtkWidget)

// The strip reads the web view's current address on every hit test; it holds it weakly.
GtkWidget* mirelo_window_drag_area_new(WebKitWebView* webView);

G_END_DECLS

// The second screen: the current event's slideshow in a window of its own, full screen on a
// monitor other than the booth's. Guests cannot touch it: no controls, keys, menu, zoom or
// closing, and the screen does not blank while it shows. The operator's choice is remembered, and
// the wall follows the monitors: unplugged it closes, plugged again it comes back.
#include <utility>

#include "action_error.h"
#include "desktop.h"

namespace mirelo::desktop {

namespace {

constexpr const char* kWallSetting = "mirelo.wall";
// Before a wall that could not load its page tries again: the service may be starting.
constexpr double kWallRetry = 2;
// Monitors change in bursts (one removed, then added again); the wall is placed once they settle.
constexpr double kSettle = 0.3;

// Shown until the shooting page has named an event.
constexpr const char* kNoEventPage =
    "<!doctype html><html><body style=\"margin:0;background:#000;cursor:none\"></body></html>";

}  // namespace

void Desktop::watchMonitors() {
  monitors_ = gdk_display_get_monitors(gdk_display_get_default());
  g_signal_connect(monitors_, "items-changed", G_CALLBACK(+[](GListModel*, guint, guint, guint, gpointer data) {
                     auto* self = static_cast<Desktop*>(data);
                     self->updateWallMenu();
                     if (self->wallPlacing_) return;
                     self->wallPlacing_ = true;
                     self->after(kSettle, [self] {
                       self->wallPlacing_ = false;
                       self->placeWall();
                     });
                   }),
                   this);
  updateWallMenu();
  placeWall();
}

GdkMonitor* Desktop::wallMonitor() {
  if (!monitors_ || g_list_model_get_n_items(monitors_) < 2) return nullptr;
  GdkMonitor* booth = nullptr;
  if (window_) {
    if (GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window_)))
      booth = gdk_display_get_monitor_at_surface(gdk_surface_get_display(surface), surface);
  }
  const guint count = g_list_model_get_n_items(monitors_);
  for (guint i = 0; i < count; ++i) {
    g_autoptr(GdkMonitor) monitor = GDK_MONITOR(g_list_model_get_item(monitors_, i));
    // Without the booth's monitor known, the first is taken for it.
    if (booth ? monitor != booth : i > 0) return monitor;  // the list keeps it
  }
  return nullptr;
}

void Desktop::updateWallMenu() {
  if (!wallSection_) return;
  const bool second = monitors_ && g_list_model_get_n_items(monitors_) >= 2;
  const char* label = second ? "第二屏幕 · 幻灯片" : "没有第二块屏幕";
  if (label != wallMenuLabel_) {
    wallMenuLabel_ = label;
    g_menu_remove_all(wallSection_);
    g_menu_append(wallSection_, label, second ? "app.wall" : "app.no-wall");
    g_printerr("mirelo: wall: the menu offers %s\n", label);
  }
  if (GAction* action = g_action_map_lookup_action(G_ACTION_MAP(app_), "wall")) {
    g_simple_action_set_state(G_SIMPLE_ACTION(action),
                              g_variant_new_boolean(settings_.boolean(kWallSetting).value_or(false)));
  }
}

void Desktop::placeWall() {
  const bool wanted = settings_.boolean(kWallSetting).value_or(false);
  g_printerr("mirelo: wall: %u monitors, %s\n", monitors_ ? g_list_model_get_n_items(monitors_) : 0,
             wanted ? "the wall wanted" : "no wall wanted");
  GdkMonitor* monitor = wanted ? wallMonitor() : nullptr;
  if (wall_ && monitor == wallOn_) return;
  closeWall();
  if (monitor) openWall(monitor);
}

void Desktop::openWall(GdkMonitor* monitor) {
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  wallOn_ = GDK_MONITOR(g_object_ref(monitor));
  wall_ = GTK_WINDOW(gtk_window_new());
  gtk_window_set_title(wall_, "Mirelo · 幻灯片");
  gtk_window_set_decorated(wall_, FALSE);
  gtk_window_set_default_size(wall_, area.width, area.height);
  // It leaves with the operator's choice or with the shell, never at a guest's close request.
  g_signal_connect(wall_, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer) -> gboolean { return TRUE; }), nullptr);
  // No key reaches the page, no pinch zooms it.
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(keys, "key-pressed",
                   G_CALLBACK(+[](GtkEventControllerKey*, guint, guint, GdkModifierType, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  gtk_widget_add_controller(GTK_WIDGET(wall_), keys);
  GtkGesture* zoom = gtk_gesture_zoom_new();
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(zoom), GTK_PHASE_CAPTURE);
  g_signal_connect(zoom, "begin", G_CALLBACK(+[](GtkGesture* gesture, GdkEventSequence*, gpointer) {
                     gtk_gesture_set_state(gesture, GTK_EVENT_SEQUENCE_CLAIMED);
                   }),
                   nullptr);
  gtk_widget_add_controller(GTK_WIDGET(wall_), GTK_EVENT_CONTROLLER(zoom));

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  wallWeb_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                          "network-session", webkit_network_session_get_default(), "settings", settings,
                                          nullptr));
  g_object_unref(settings);
  g_signal_connect(wallWeb_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, gpointer, gpointer) -> gboolean { return TRUE; }), nullptr);
  // The wall runs unattended: a page that did not load, or whose web process ended, comes back.
  g_signal_connect(wallWeb_, "load-failed",
                   G_CALLBACK(+[](WebKitWebView* web, WebKitLoadEvent, char* address, GError* error, gpointer data) -> gboolean {
                     auto* self = static_cast<Desktop*>(data);
                     if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) return FALSE;
                     g_printerr("mirelo: wall: %s: %s; again in %.0f s\n", address, error->message, kWallRetry);
                     self->after(kWallRetry, [self, web] {
                       if (self->wallWeb_ == web) self->loadWall();
                     });
                     return TRUE;
                   }),
                   this);
  g_signal_connect(wallWeb_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                     auto* self = static_cast<Desktop*>(data);
                     g_printerr("mirelo: wall: the page's process ended; loading it again\n");
                     self->loadWall();
                   }),
                   this);
  gtk_window_set_child(wall_, GTK_WIDGET(wallWeb_));
  gtk_window_fullscreen_on_monitor(wall_, monitor);
  g_signal_connect(wall_, "notify::fullscreened", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                     auto* self = static_cast<Desktop*>(data);
                     if (self->wall_ && gtk_window_is_fullscreen(self->wall_)) fitToMonitor(self->wall_, self->wallOn_);
                   }),
                   this);
  gtk_window_present(wall_);
  fitToMonitor(wall_, monitor);
  if (!wallInhibit_) {
    wallInhibit_ = gtk_application_inhibit(app_, nullptr, GTK_APPLICATION_INHIBIT_IDLE, "第二屏幕正在放映幻灯片");
  }
  g_printerr("mirelo: wall: on the monitor at %d,%d, %dx%d\n", area.x, area.y, area.width, area.height);
  loadWall();
}

void Desktop::loadWall() {
  if (!wallWeb_) return;
  wallEvent_ = settings_.text("mirelo.lastEvent");
  if (wallEvent_.empty()) {
    webkit_web_view_load_html(wallWeb_, kNoEventPage, nullptr);
    return;
  }
  g_autofree char* event = g_uri_escape_string(wallEvent_.c_str(), nullptr, FALSE);
  const std::string address = base_ + "slideshow?event=" + event;
  webkit_web_view_load_uri(wallWeb_, address.c_str());
}

void Desktop::closeWall() {
  if (wallInhibit_) gtk_application_uninhibit(app_, wallInhibit_);
  wallInhibit_ = 0;
  g_clear_object(&wallOn_);
  if (!wall_) return;
  GtkWindow* wall = std::exchange(wall_, nullptr);
  wallWeb_ = nullptr;
  gtk_window_destroy(wall);
  g_printerr("mirelo: wall: closed\n");
}

}  // namespace mirelo::desktop

// The window and its lifetime: the window with its splash and drag strip, and the platform half
// of start-up and of the bridge. The menus are in menus.cc, the service's process in service.cc,
// kiosk mode in kiosk.cc, the web view's signals in web_view.cc, the dialogs in dialogs.cc.
#include "desktop.h"

#include <cmath>

#ifdef GDK_WINDOWING_X11
#include <gdk/x11/gdkx.h>
#endif

#include "action_error.h"
#include "chrome.h"
#include "dialogs.h"
#include "main_thread.h"
#include "views.h"

#ifndef MIRELO_SHELL_PORT
// Used both in base_, the address the shell loads and probes, and in MIRELO_PORT, which tells the
// child process where to listen. A build that sets another port must set it for this whole file,
// so that the two still agree.
#define MIRELO_SHELL_PORT 18776
#endif

namespace mirelo::desktop {

namespace json = boost::json;

namespace {

constexpr const char* kTitle = "Mirelo · 拍摄客户端";

// Locates the files installed beside the program: the service and the splash logo. If the link
// cannot be read, the folder is ".", so both are then looked up from the working directory. The
// return value copies the text before g_autofree releases it.
std::string executableFolder() {
  g_autofree char* self = g_file_read_link("/proc/self/exe", nullptr);
  g_autofree char* folder = g_path_get_dirname(self ? self : ".");
  return folder;
}

// Only the simulator-bound shell sets the origin; the shipped one shares the built-in workbench's
// links, as its service talks to it.
DeviceConfig deviceConfig(const std::string& serviceBase) {
  DeviceConfig config{.serviceBase = serviceBase};
#ifdef MIRELO_TEST_WORKBENCH_ORIGIN
  config.workbenchHost = workbenchHostOf(MIRELO_TEST_WORKBENCH_ORIGIN);
#endif
  return config;
}

}  // namespace

Desktop::Desktop(GtkApplication* app, bool automation, bool kiosk)
    : app_(app),
      automation_(automation),
      base_("http://127.0.0.1:" + std::to_string(MIRELO_SHELL_PORT) + "/"),
      folder_(executableFolder()),
      deviceActions_(*this, settings_, deviceConfig(base_)),
      startup_(*this, base_),
      supervisor_(*this, base_),
      bridge_(*this,
              [this](const json::object& message, ReplyHandler reply) {
                return deviceActions_.handleDeviceAction(message, std::move(reply));
              },
              base_),
      cancellable_(g_cancellable_new()) {
  kiosk_ = kiosk || settings_.boolean("mirelo.kiosk").value_or(false);
}

Desktop::~Desktop() {
  g_cancellable_cancel(cancellable_);
  g_clear_object(&cancellable_);
  g_clear_object(&soup_);
  g_clear_object(&css_);
  g_clear_object(&menu_);
  g_clear_object(&wallSection_);
  g_clear_object(&service_);
}

void Desktop::activate() {
  if (window_) {
    gtk_window_present(window_);
    return;
  }
  // The service takes longest to be ready, so it starts first; the window and its web view are
  // made while it starts.
  launchService();
  buildMenus();
  buildWindow();
  watchMonitors();
  // A booth starts where the operator left it: the last event's shooting page with its paper.
  if (kiosk_) {
    const std::string event = settings_.text("mirelo.lastEvent");
    const std::string paper = settings_.text("mirelo.lastPaper");
    if (!event.empty()) {
      g_autofree char* eventPart = g_uri_escape_string(event.c_str(), nullptr, FALSE);
      g_autofree char* paperPart = g_uri_escape_string(paper.c_str(), nullptr, FALSE);
      startup_.startAt(std::string("camera?event=") + eventPart + "&paper=" + paperPart + "&connect=usb");
    }
  }
  if (!serviceError_.empty()) {
    startup_.launchFailed(serviceError_);
  } else {
    startup_.launched();
  }
}

// ---- The window ------------------------------------------------------------------------------

void Desktop::buildWindow() {
  window_ = GTK_WINDOW(gtk_application_window_new(app_));
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window_), FALSE);
  gtk_window_set_title(window_, kTitle);
  gtk_window_set_default_size(window_, 1180, 820);
  gtk_widget_set_size_request(GTK_WIDGET(window_), 800, 600);
  // No title bar (a hidden one keeps the client-side frame): the pages draw their own header up
  // to the top edge.
  GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_visible(titlebar, FALSE);
  gtk_window_set_titlebar(window_, titlebar);
  g_signal_connect(window_, "notify::fullscreened", G_CALLBACK(onFullscreened), this);
  if (kiosk_) gtk_window_fullscreen(window_);

  web_ = buildWebView();
  css_ = gtk_css_provider_new();
  gtk_style_context_add_provider_for_display(gtk_widget_get_display(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css_),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  applyWindowAppearance(settings_.boolean("mirelo.nightMode").value_or(false));

  overlay_ = gtk_overlay_new();
  gtk_overlay_set_child(GTK_OVERLAY(overlay_), GTK_WIDGET(web_));
  const std::string logo = folder_ + "/Mirelo-White.svg";
  startupView_ = mirelo_startup_view_new(logo.c_str());
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), startupView_);
  // A hair short of opaque, so that the web view below is still drawn: one wholly covered is
  // not, and WebKit, its frames never shown, holds back the page's painting and animation frames
  // until the splash goes, which then shows an unpainted page and starts the reveal late.
  gtk_widget_set_opacity(startupView_, 0.995);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), mirelo_window_drag_area_new(web_));
  // The window's own buttons, compact, inside the band the drag strip and the pages leave free
  // (the style sheet sizes them); in full screen they are hidden.
  controls_ = gtk_window_controls_new(GTK_PACK_START);
  gtk_window_controls_set_decoration_layout(GTK_WINDOW_CONTROLS(controls_), "close,minimize,maximize:");
  gtk_widget_add_css_class(controls_, "mirelo");
  gtk_widget_set_halign(controls_, GTK_ALIGN_START);
  gtk_widget_set_valign(controls_, GTK_ALIGN_START);
  gtk_widget_set_margin_start(controls_, static_cast<int>(DragArea::kButtonsMargin));
  gtk_widget_set_margin_top(controls_, static_cast<int>(DragArea::kButtonsMargin));
  gtk_widget_set_visible(controls_, !gtk_window_is_fullscreen(window_));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), controls_);
  // The menu F10 opens hangs from an empty, untargetable button in the buttons' band.
  menuButton_ = gtk_menu_button_new();
  gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(menuButton_), menu_);
  gtk_menu_button_set_child(GTK_MENU_BUTTON(menuButton_), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
  gtk_widget_add_css_class(menuButton_, "mirelo-menu");
  gtk_widget_set_can_target(menuButton_, FALSE);
  gtk_widget_set_can_focus(menuButton_, FALSE);
  gtk_widget_set_halign(menuButton_, GTK_ALIGN_START);
  gtk_widget_set_valign(menuButton_, GTK_ALIGN_START);
  gtk_widget_set_margin_start(menuButton_, static_cast<int>(DragArea::kButtonsMargin));
  gtk_widget_set_margin_top(menuButton_, static_cast<int>(DragArea::kButtonsMargin + DragArea::kButtonSize));
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), menuButton_);
  gtk_window_set_child(window_, overlay_);
  if (automation_) watchPresses();
  watchKioskGestures();

  gtk_window_present(window_);
  fitFullscreen();
  applyKiosk();
  if (GAction* action = g_action_map_lookup_action(G_ACTION_MAP(app_), "guest-printing")) {
    g_simple_action_set_state(G_SIMPLE_ACTION(action),
                              g_variant_new_boolean(settings_.boolean("mirelo.guestPrinting").value_or(false)));
  }
  if (kiosk_ && settings_.text("mirelo.pinHash").empty()) setPin({});
}

void Desktop::showMenu() {
  // There is no button until buildWindow() has run; the action then does nothing.
  if (menuButton_) gtk_menu_button_popup(GTK_MENU_BUTTON(menuButton_));
}

namespace {

// What a point of the window (in its own coordinates) lands on: "page", "drag", "window-button"
// with the button's name, or "window".
std::string targetAt(GtkWindow* window, double x, double y) {
  static const char* const kButtons[] = {"close", "minimize", "maximize"};
  // Picks the deepest widget at the point and climbs to the root, so a press on the icon inside a
  // button is still reported as the button. Untargetable widgets such as the hidden menu button
  // are skipped by the pick.
  for (GtkWidget* widget = gtk_widget_pick(GTK_WIDGET(window), x, y, GTK_PICK_DEFAULT); widget;
       widget = gtk_widget_get_parent(widget)) {
    if (GTK_IS_BUTTON(widget) && GTK_IS_WINDOW_CONTROLS(gtk_widget_get_parent(widget))) {
      std::string target = "window-button";
      for (const char* name : kButtons) {
        // GTK marks these buttons with a style class for what they do, so the close button yields
        // "window-button close".
        if (gtk_widget_has_css_class(widget, name)) target.append(" ").append(name);
      }
      return target;
    }
    if (MIRELO_IS_WINDOW_DRAG_AREA(widget)) return "drag";
    if (WEBKIT_IS_WEB_VIEW(widget)) return "page";
  }
  return "window";
}

gboolean logPress(GtkEventControllerLegacy* controller, GdkEvent* event, gpointer) {
  if (gdk_event_get_event_type(event) != GDK_BUTTON_PRESS) return GDK_EVENT_PROPAGATE;
  auto* window = GTK_WINDOW(gtk_event_controller_get_widget(GTK_EVENT_CONTROLLER(controller)));
  double x = 0, y = 0, offsetX = 0, offsetY = 0;
  gdk_event_get_position(event, &x, &y);
  // Event positions count from the surface, which may include a shadow around the window.
  // Subtracting the offset gives the window's own coordinates: an event at 112,60 with offset
  // 12,10 is a press at 100,50.
  gtk_native_get_surface_transform(GTK_NATIVE(window), &offsetX, &offsetY);
  x -= offsetX;
  y -= offsetY;
  g_printerr("mirelo: press %.0f,%.0f on %s\n", x, y, targetAt(window, x, y).c_str());
  // The press is only observed; stopping it here would keep it from the widget being tested.
  return GDK_EVENT_PROPAGATE;
}

}  // namespace

// Under automation every press is logged with the widget it lands on, so tests that click with
// real pointer events can tell a page control from a window button or the drag strip.
void Desktop::watchPresses() {
  // The legacy controller hands over raw events and takes part in no gesture, so watching does not
  // compete with the window's own gestures.
  GtkEventController* watch = gtk_event_controller_legacy_new();
  gtk_event_controller_set_propagation_phase(watch, GTK_PHASE_CAPTURE);
  g_signal_connect(watch, "event", G_CALLBACK(logPress), nullptr);
  gtk_widget_add_controller(GTK_WIDGET(window_), watch);
}


void Desktop::applyWindowAppearance(bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  const Colour colour = windowBackground(dark);
  // Three buttons of kButtonSize with kButtonSpacing between them fit the band left of the strip.
  static_assert(DragArea::kButtonsMargin + 3 * DragArea::kButtonSize + 2 * DragArea::kButtonSpacing <=
                DragArea::kButtonsWidth);
  static_assert(DragArea::kButtonsMargin + DragArea::kButtonSize <= DragArea::kTitleBand);
  g_autofree char* style = g_strdup_printf(
      "window { background-color: rgb(%d, %d, %d); }\n"
      // Full screen is the page edge to edge: no frame, resize border or shadow around it.
      "window.fullscreen, window.fullscreen.solid-csd { margin: 0; padding: 0; border: none; border-radius: 0; "
      "box-shadow: none; }\n"
      "windowcontrols.mirelo { border-spacing: %dpx; margin: 0; padding: 0; }\n"
      "windowcontrols.mirelo > button { min-width: %dpx; min-height: %dpx; margin: 0; padding: 0; border: none; }\n"
      "windowcontrols.mirelo > button > image { margin: 0; padding: 2px; min-width: 16px; min-height: 16px; }\n"
      "menubutton.mirelo-menu > button { min-width: 0; min-height: 0; margin: 0; padding: 0; border: none; "
      "background: none; box-shadow: none; }\n",
      static_cast<int>(std::lround(colour.red * 255)), static_cast<int>(std::lround(colour.green * 255)),
      static_cast<int>(std::lround(colour.blue * 255)), static_cast<int>(DragArea::kButtonSpacing),
      static_cast<int>(DragArea::kButtonSize), static_cast<int>(DragArea::kButtonSize));
  gtk_css_provider_load_from_data(css_, style, -1);
}

void Desktop::shutdown() {
  stopTicks();
  closeWall();
  if (inhibitCookie_) gtk_application_uninhibit(app_, inhibitCookie_);
  inhibitCookie_ = 0;
  g_cancellable_cancel(cancellable_);
  supervisor_.stop();
}

// ---- StartupPlatform --------------------------------------------------------------------------

double Desktop::uptime() { return static_cast<double>(g_get_monotonic_time()) / G_USEC_PER_SEC; }

// timer_ holds the source id, 0 when stopped, so a second call does not start a second timer.
// kTick is in seconds, GLib counts milliseconds.
void Desktop::startTicks() {
  if (timer_) return;
  timer_ = g_timeout_add(static_cast<guint>(Startup::kTick * 1000), [](gpointer data) -> gboolean {
    static_cast<Desktop*>(data)->startup_.tick();
    return G_SOURCE_CONTINUE;
  }, this);
}

// May be called when no timer runs, and from inside a tick.
void Desktop::stopTicks() {
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
}

// Rounds to whole milliseconds, so 0.25 becomes 250. No id is kept and the timer cannot be
// cancelled; actions that may outlive their purpose check for that themselves, as the service
// restart does with its generation.
void Desktop::after(double seconds, std::function<void()> action) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::lround(seconds * 1000)), Closure::once,
                     new Closure{std::move(action)}, Closure::destroy);
}

NavigationId Desktop::load(const std::string& address) {
  // The id is stored before the load begins, so a signal raised during the call already finds the
  // new one.
  requestedNavigation_ = ++lastNavigation_;
  webkit_web_view_load_uri(web_, address.c_str());
  return requestedNavigation_;
}

void Desktop::showProgress(double progress) {
  if (startupView_) mirelo_startup_view_set_progress(MIRELO_STARTUP_VIEW(startupView_), progress);
}

void Desktop::removeSplash() {
  if (!startupView_) return;
  // For whoever watches the shell's output (its tests): from now on presses reach the page.
  g_printerr("mirelo: splash removed\n");
  gtk_overlay_remove_overlay(GTK_OVERLAY(overlay_), startupView_);
  startupView_ = nullptr;
}

// Sends the script and does not wait: results and errors are dropped, so it suits notifications to
// the page but not questions.
void Desktop::evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(web_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ---- BridgeHost -------------------------------------------------------------------------------

bool Desktop::homeReady(std::string_view path) { return startup_.homeReady(path); }

// Linux has no per-application camera permission.
BridgeHost::CameraAccess Desktop::cameraAccess() { return CameraAccess::Authorized; }

// There is nobody to ask on this platform, so the answer is passed on without a prompt.
void Desktop::requestCameraAccess(std::function<void()> answered) { onMainThread(std::move(answered)); }

bool Desktop::openCameraSettings() {
  // GNOME's settings have a camera privacy panel; elsewhere there is nothing to open.
  g_autofree char* settings = g_find_program_in_path("gnome-control-center");
  if (!settings) return false;
  const char* argv[] = {settings, "camera", nullptr};
  // True means the program was started, not that the panel was found. No child watch is requested,
  // so GLib reaps the process.
  return g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr);
}

// False as long as there is no window, so callers need no check of their own.
bool Desktop::fullscreen() { return window_ && gtk_window_is_fullscreen(window_); }

void Desktop::toggleFullscreen() {
  if (!window_) return;
  // A guest cannot take a kiosk out of full screen; the operator's menu can.
  if (kiosk_ && gtk_window_is_fullscreen(window_)) return;
  if (gtk_window_is_fullscreen(window_)) {
    gtk_window_unfullscreen(window_);
  } else {
    gtk_window_fullscreen(window_);
  }
}

void Desktop::setNightMode(bool dark) {
  // An unwritable key file costs only the next start's appearance; this window follows anyway.
  try {
    settings_.setBoolean("mirelo.nightMode", dark);
  } catch (const ActionError&) {
  }
  applyWindowAppearance(dark);
}

void Desktop::rememberShooting(const std::string& event, const std::string& paper) {
  // Unwritable, the next start opens the home page instead; shooting goes on.
  try {
    settings_.setText("mirelo.lastEvent", event);
    settings_.setText("mirelo.lastPaper", paper);
  } catch (const ActionError&) {
  }
  // The wall shows the event being shot.
  if (wall_ && event != wallEvent_) loadWall();
}

bool Desktop::offlineEntry() { return settings_.boolean("mirelo.offlineEntry").value_or(false); }

void Desktop::setOfflineEntry(bool chosen) {
  // Unwritable, the next start asks again.
  try {
    settings_.setBoolean("mirelo.offlineEntry", chosen);
  } catch (const ActionError&) {
  }
}

// ---- DeviceHost -------------------------------------------------------------------------------

void Desktop::runOnMain(std::function<void()> task) { onMainThread(std::move(task)); }

// The clipboard is reached through the window's display, so without a window nothing is copied and
// the caller is told so.
bool Desktop::copyToClipboard(const std::string& text) {
  if (!window_) return false;
  gdk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(window_)), text.c_str());
  return true;
}


// ---- Window signals ---------------------------------------------------------------------------

// A window manager sizes a full-screen window to its monitor. Without one on X11 nobody does (the
// window keeps its windowed size in its corner), so the shell sizes it itself.
void Desktop::fitFullscreen() {
  if (window_ && fullscreen()) fitToMonitor(window_, nullptr);
}

void Desktop::fitToMonitor(GtkWindow* window, GdkMonitor* monitor) {
#ifdef GDK_WINDOWING_X11
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (!surface || !GDK_IS_X11_DISPLAY(display)) return;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (gdk_x11_screen_supports_net_wm_hint(gdk_x11_display_get_screen(display),
                                           "_NET_WM_STATE_FULLSCREEN")) {
    return;
  }
  // Without a monitor named, the window's own, where only a size short of it needs fitting.
  const bool own = !monitor;
  if (own) monitor = gdk_display_get_monitor_at_surface(display, surface);
  if (!monitor) return;
  GdkRectangle area;
  gdk_monitor_get_geometry(monitor, &area);
  if (own && gdk_surface_get_width(surface) == area.width && gdk_surface_get_height(surface) == area.height) return;
  g_printerr("mirelo: full screen without a window manager: sized to the monitor, %dx%d\n", area.width, area.height);
  XMoveResizeWindow(gdk_x11_display_get_xdisplay(display), gdk_x11_surface_get_xid(surface), area.x, area.y,
                    static_cast<unsigned>(area.width), static_cast<unsigned>(area.height));
  G_GNUC_END_IGNORE_DEPRECATIONS
#else
  (void)window;
  (void)monitor;
#endif
}

void Desktop::onFullscreened(GObject*, GParamSpec*, Desktop* self) {
  self->fitFullscreen();
  // A guest at a full-screen booth must not see, nor hit, the window's buttons.
  if (self->controls_) gtk_widget_set_visible(self->controls_, !self->fullscreen());
  self->evaluate(self->fullscreen() ? "window.MireloUI?.fullscreen(true)" : "window.MireloUI?.fullscreen(false)");
}

}  // namespace mirelo::desktop

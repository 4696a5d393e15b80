// The window and its lifetime: the menus, the window with its splash and drag strip, the service
// as a child process, and the platform half of start-up and of the bridge. The web view's signals
// are in web_view.cc, the dialogs in dialogs.cc.
#include "desktop.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "action_error.h"
#include "chrome.h"
#include "dialogs.h"
#include "main_thread.h"
#include "views.h"

// The program beside the shell that it starts as its service.
#ifndef MIRELO_SHELL_SERVICE
#define MIRELO_SHELL_SERVICE "Mirelo-Service"
#endif

#ifndef MIRELO_SHELL_PORT
#define MIRELO_SHELL_PORT 18776
#endif

namespace mirelo::desktop {

namespace json = boost::json;

namespace {

constexpr const char* kTitle = "Mirelo · 拍摄客户端";
constexpr const char* kServiceStopped = "本地服务已停止";
constexpr const char* kServiceStoppedDetail = "本地服务接连意外退出，已不再重新启动。请查看日志：";

std::string executableFolder() {
  g_autofree char* self = g_file_read_link("/proc/self/exe", nullptr);
  g_autofree char* folder = g_path_get_dirname(self ? self : ".");
  return folder;
}

// One readiness probe: the status, or 0 when no answer came in time.
struct Probe {
  SoupMessage* message;
  GCancellable* cancellable;
  GCancellable* shell;  // cancelled at quit
  gulong link;
  guint deadline;
  bool timedOut;
  std::function<void(int)> done;
};

void probeFinished(GObject* session, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Probe> probe(static_cast<Probe*>(data));
  g_autoptr(GError) error = nullptr;
  g_autoptr(GBytes) body = soup_session_send_and_read_finish(SOUP_SESSION(session), result, &error);
  if (probe->deadline) g_source_remove(probe->deadline);
  g_cancellable_disconnect(probe->shell, probe->link);
  const bool cancelledAtQuit = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) && !probe->timedOut;
  const int status = error ? 0 : static_cast<int>(soup_message_get_status(probe->message));
  g_object_unref(probe->message);
  g_object_unref(probe->cancellable);
  if (!cancelledAtQuit) probe->done(status);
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
  if (!serviceError_.empty()) {
    startup_.launchFailed(serviceError_);
  } else {
    startup_.launched();
  }
}

// ---- Menus and window -------------------------------------------------------------------------

void Desktop::buildMenus() {
  static const GActionEntry window[] = {
      {"quit", [](GSimpleAction*, GVariant*, gpointer self) { static_cast<Desktop*>(self)->requestQuit(); }, nullptr,
       nullptr, nullptr, {}},
      {"fullscreen",
       [](GSimpleAction*, GVariant*, gpointer data) {
         auto* self = static_cast<Desktop*>(data);
         if (!self->window_) return;
         if (gtk_window_is_fullscreen(self->window_)) {
           gtk_window_unfullscreen(self->window_);
         } else {
           gtk_window_fullscreen(self->window_);
         }
       },
       nullptr, nullptr, nullptr, {}},
      {"menu", [](GSimpleAction*, GVariant*, gpointer self) { static_cast<Desktop*>(self)->showMenu(); }, nullptr,
       nullptr, nullptr, {}},
      {"kiosk", nullptr, nullptr, "false",
       [](GSimpleAction*, GVariant* state, gpointer self) {
         static_cast<Desktop*>(self)->setKiosk(g_variant_get_boolean(state), true);
       },
       {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(app_), window, G_N_ELEMENTS(window), this);
  // Navigation for whoever needs it; no menu item or key is bound to these.
  static const GActionEntry navigation[] = {
      {"go-home", [](GSimpleAction*, GVariant*, gpointer self) { static_cast<Desktop*>(self)->startup_.goHome(); },
       nullptr, nullptr, nullptr, {}},
      {"go-back",
       [](GSimpleAction*, GVariant*, gpointer data) {
         auto* self = static_cast<Desktop*>(data);
         if (webkit_web_view_can_go_back(self->web_)) {
           webkit_web_view_go_back(self->web_);
         } else {
           self->startup_.goHome();
         }
       },
       nullptr, nullptr, nullptr, {}},
      {"refresh", [](GSimpleAction*, GVariant*, gpointer self) { webkit_web_view_reload(static_cast<Desktop*>(self)->web_); },
       nullptr, nullptr, nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(app_), navigation, G_N_ELEMENTS(navigation), this);
  const char* quitAccels[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(app_, "app.quit", quitAccels);
  // The window shows no menu bar; F10 opens the menu where the pages leave room for it.
  const char* menuAccels[] = {"F10", nullptr};
  gtk_application_set_accels_for_action(app_, "app.menu", menuAccels);

  // The edit commands go to the web view, where the focused field takes them.
  struct Edit {
    const char* title;
    const char* action;
    const char* command;
    const char* accelerator;
  };
  static const Edit edits[] = {
      {"撤销", "undo", WEBKIT_EDITING_COMMAND_UNDO, "<Control>z"},
      {"剪切", "cut", WEBKIT_EDITING_COMMAND_CUT, "<Control>x"},
      {"复制", "copy", WEBKIT_EDITING_COMMAND_COPY, "<Control>c"},
      {"粘贴", "paste", WEBKIT_EDITING_COMMAND_PASTE, "<Control>v"},
      {"全选", "select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL, "<Control>a"},
  };
  GMenu* editMenu = g_menu_new();
  for (const auto& edit : edits) {
    GSimpleAction* action = g_simple_action_new(edit.action, nullptr);
    g_object_set_data(G_OBJECT(action), "command", const_cast<char*>(edit.command));
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction* action, GVariant*, gpointer data) {
                       auto* self = static_cast<Desktop*>(data);
                       if (self->web_) {
                         webkit_web_view_execute_editing_command(
                             self->web_, static_cast<const char*>(g_object_get_data(G_OBJECT(action), "command")));
                       }
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(action));
    g_object_unref(action);
    g_autofree char* detailed = g_strconcat("app.", edit.action, nullptr);
    g_menu_append(editMenu, edit.title, detailed);
    const char* accels[] = {edit.accelerator, nullptr};
    gtk_application_set_accels_for_action(app_, detailed, accels);
  }
  GMenu* appMenu = g_menu_new();
  g_menu_append(appMenu, "全屏", "app.fullscreen");
  g_menu_append(appMenu, "自助模式", "app.kiosk");
  g_menu_append(appMenu, "退出 Mirelo", "app.quit");
  GMenu* bar = g_menu_new();
  g_menu_append_submenu(bar, "Mirelo", G_MENU_MODEL(appMenu));
  g_menu_append_submenu(bar, "编辑", G_MENU_MODEL(editMenu));
  gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
  menu_ = G_MENU_MODEL(bar);
  g_object_unref(appMenu);
  g_object_unref(editMenu);
}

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
  // In kiosk mode the window closes only after the operator confirmed it.
  g_signal_connect(window_, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                     auto* self = static_cast<Desktop*>(data);
                     if (!self->kiosk_) return FALSE;
                     self->requestQuit();
                     return TRUE;
                   }),
                   this);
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

  // The operator's way out of kiosk mode by touch: a long press on the title band.
  GtkGesture* longPress = gtk_gesture_long_press_new();
  gtk_gesture_long_press_set_delay_factor(GTK_GESTURE_LONG_PRESS(longPress), 2);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(longPress), GTK_PHASE_CAPTURE);
  g_signal_connect(longPress, "pressed", G_CALLBACK(+[](GtkGestureLongPress* gesture, double, double y, gpointer data) {
                     auto* self = static_cast<Desktop*>(data);
                     if (!self->kiosk_ || y >= DragArea::kTitleBand) return;
                     gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
                     self->requestQuit();
                   }),
                   this);
  gtk_widget_add_controller(GTK_WIDGET(window_), GTK_EVENT_CONTROLLER(longPress));
  // No pinch zoom in kiosk mode: the gesture is taken before the web view sees it.
  GtkGesture* zoom = gtk_gesture_zoom_new();
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(zoom), GTK_PHASE_CAPTURE);
  g_signal_connect(zoom, "begin", G_CALLBACK(+[](GtkGesture* gesture, GdkEventSequence*, gpointer data) {
                     if (static_cast<Desktop*>(data)->kiosk_) gtk_gesture_set_state(gesture, GTK_EVENT_SEQUENCE_CLAIMED);
                   }),
                   this);
  gtk_widget_add_controller(GTK_WIDGET(window_), GTK_EVENT_CONTROLLER(zoom));

  gtk_window_present(window_);
  applyKiosk();
}

void Desktop::showMenu() {
  if (menuButton_) gtk_menu_button_popup(GTK_MENU_BUTTON(menuButton_));
}

// ---- Kiosk mode -------------------------------------------------------------------------------

namespace {

// What is still running, as the page knows it: a countdown, open print jobs, photos waiting for
// upload. An array of short texts; empty when the page cannot tell.
constexpr const char* kBusyScript = R"(
  const running = [];
  try { if (typeof MireloCamera !== "undefined" && MireloCamera.state.countdownUntil > 0) running.push("拍照倒计时"); } catch {}
  try {
    const jobs = JSON.parse(localStorage.getItem("mirelo-print-jobs") || "[]");
    const open = jobs.filter((job) => ["queued", "printing", "submitted"].includes(job?.state)).length;
    if (open > 0) running.push(`${open} 个打印任务`);
  } catch {}
  try {
    const state = await (await fetch("/api/state")).json();
    if (state.pending > 0) running.push(`${state.pending} 张待上传照片`);
  } catch {}
  return running;
)";

constexpr const char* kQuitTitle = "要关闭自助模式下的 Mirelo 吗？";
constexpr const char* kNothingRunning = "当前没有进行中的倒计时、打印或上传。";

// Plain selection stays in the fields guests type into.
constexpr const char* kKioskStyle =
    "*:not(input):not(textarea):not([contenteditable]):not([contenteditable] *) "
    "{ -webkit-user-select: none !important; user-select: none !important; }";

}  // namespace

void Desktop::setKiosk(bool on, bool remember) {
  if (remember) {
    try {
      settings_.setBoolean("mirelo.kiosk", on);
    } catch (const ActionError&) {
    }
  }
  kiosk_ = on;
  applyKiosk();
}

void Desktop::applyKiosk() {
  if (GAction* action = g_action_map_lookup_action(G_ACTION_MAP(app_), "kiosk")) {
    g_simple_action_set_state(G_SIMPLE_ACTION(action), g_variant_new_boolean(kiosk_));
  }
  if (!window_) return;
  if (content_) {
    webkit_user_content_manager_remove_all_style_sheets(content_);
    if (kiosk_) {
      WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(kKioskStyle, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                                WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
      webkit_user_content_manager_add_style_sheet(content_, sheet);
      webkit_user_style_sheet_unref(sheet);
    }
  }
  if (kiosk_) {
    if (!gtk_window_is_fullscreen(window_)) gtk_window_fullscreen(window_);
    // The screen must never blank or lock between guests. Without a session manager the request
    // is refused; the log says so.
    if (!inhibitCookie_) {
      inhibitCookie_ = gtk_application_inhibit(
          app_, window_, static_cast<GtkApplicationInhibitFlags>(GTK_APPLICATION_INHIBIT_IDLE | GTK_APPLICATION_INHIBIT_SUSPEND),
          "自助模式：访客正在使用");
      if (inhibitCookie_) {
        g_printerr("mirelo: kiosk: idle and suspend inhibited (cookie %u)\n", inhibitCookie_);
      } else {
        g_printerr("mirelo: kiosk: idle and suspend inhibit requested, refused by the session\n");
      }
    }
  } else if (inhibitCookie_) {
    gtk_application_uninhibit(app_, inhibitCookie_);
    inhibitCookie_ = 0;
    g_printerr("mirelo: kiosk: idle and suspend allowed again\n");
  }
}

void Desktop::requestQuit() {
  if (!kiosk_ || !web_) {
    g_application_quit(G_APPLICATION(app_));
    return;
  }
  if (confirmingQuit_) return;
  confirmingQuit_ = true;
  webkit_web_view_call_async_javascript_function(web_, kBusyScript, -1, nullptr, nullptr, nullptr, cancellable_,
                                                 onBusyAnswered, this);
}

void Desktop::onBusyAnswered(GObject* web, GAsyncResult* result, gpointer data) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(JSCValue) value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(web), result, &error);
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  auto* self = static_cast<Desktop*>(data);
  std::string running;
  if (value && jsc_value_is_array(value)) {
    g_autoptr(JSCValue) length = jsc_value_object_get_property(value, "length");
    const int count = jsc_value_to_int32(length);
    for (int i = 0; i < count; ++i) {
      g_autoptr(JSCValue) item = jsc_value_object_get_property_at_index(value, static_cast<guint>(i));
      g_autofree char* text = jsc_value_to_string(item);
      if (!running.empty()) running += "、";
      running += text;
    }
  }
  const std::string message =
      running.empty() ? std::string(kNothingRunning) : "正在进行：" + running + "。关闭后它们会中断。";
  g_printerr("mirelo: confirm: %s %s\n", kQuitTitle, message.c_str());
  confirm(self->window_, kQuitTitle, message, "关闭", [self](bool yes) {
    self->confirmingQuit_ = false;
    if (yes) g_application_quit(G_APPLICATION(self->app_));
  });
}

namespace {

// What a point of the window (in its own coordinates) lands on: "page", "drag", "window-button"
// with the button's name, or "window".
std::string targetAt(GtkWindow* window, double x, double y) {
  static const char* const kButtons[] = {"close", "minimize", "maximize"};
  for (GtkWidget* widget = gtk_widget_pick(GTK_WIDGET(window), x, y, GTK_PICK_DEFAULT); widget;
       widget = gtk_widget_get_parent(widget)) {
    if (GTK_IS_BUTTON(widget) && GTK_IS_WINDOW_CONTROLS(gtk_widget_get_parent(widget))) {
      std::string target = "window-button";
      for (const char* name : kButtons) {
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
  gtk_native_get_surface_transform(GTK_NATIVE(window), &offsetX, &offsetY);
  x -= offsetX;
  y -= offsetY;
  g_printerr("mirelo: press %.0f,%.0f on %s\n", x, y, targetAt(window, x, y).c_str());
  return GDK_EVENT_PROPAGATE;
}

}  // namespace

// Under automation every press is logged with the widget it lands on, so tests that click with
// real pointer events can tell a page control from a window button or the drag strip.
void Desktop::watchPresses() {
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

// ---- The service ------------------------------------------------------------------------------

namespace {

std::string logPath() {
  g_autofree char* folder = g_build_filename(g_get_user_state_dir(), "Mirelo", nullptr);
  g_mkdir_with_parents(folder, 0700);
  g_autofree char* path = g_build_filename(folder, "client-desktop.log", nullptr);
  return path;
}

}  // namespace

void Desktop::launchService() {
  // The previous run's log is kept beside the fresh one: it may say why that run went wrong.
  const std::string log = logPath();
  g_rename(log.c_str(), (log + ".1").c_str());
  g_autoptr(GError) error = nullptr;
  if (!spawnService(&error)) serviceError_ = error->message;
  soup_ = soup_session_new();
  soup_session_set_proxy_resolver(soup_, nullptr);
}

bool Desktop::spawnService(GError** error) {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_setenv(launcher, "MIRELO_PORT", std::to_string(MIRELO_SHELL_PORT).c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "MIRELO_NO_OPEN", "1", TRUE);
  // Quitting stops the service; a shell that is killed outright must not leave it holding the port.
  g_subprocess_launcher_set_child_setup(launcher, [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }, nullptr, nullptr);

  // The service's output goes to the log, restarts included; without one it shares the shell's
  // own output.
  const int log = g_open(logPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log >= 0) {
    g_subprocess_launcher_take_stdout_fd(launcher, log);
    g_subprocess_launcher_take_stderr_fd(launcher, dup(log));
  }

  const std::string program = folder_ + "/" MIRELO_SHELL_SERVICE;
  const char* argv[] = {program.c_str(), nullptr};
  service_ = g_subprocess_launcher_spawnv(launcher, argv, error);
  g_object_unref(launcher);
  if (!service_) return false;
  g_subprocess_wait_async(service_, cancellable_, onServiceExited, this);
  return true;
}

void Desktop::onServiceExited(GObject* source, GAsyncResult* result, gpointer data) {
  g_autoptr(GError) error = nullptr;
  if (!g_subprocess_wait_finish(G_SUBPROCESS(source), result, &error)) return;  // the shell quits
  auto* self = static_cast<Desktop*>(data);
  if (G_SUBPROCESS(source) != self->service_ || g_cancellable_is_cancelled(self->cancellable_)) return;
  GSubprocess* ended = self->service_;
  const std::string how = g_subprocess_get_if_signaled(ended)
                              ? "signal " + std::to_string(g_subprocess_get_term_sig(ended))
                              : "status " + std::to_string(g_subprocess_get_exit_status(ended));
  g_clear_object(&self->service_);
  ++self->serviceGeneration_;
  const auto delay = self->restarts_.exited(self->uptime());
  const std::string log = logPath();
  if (FILE* file = g_fopen(log.c_str(), "a")) {
    std::fprintf(file, "---- Mirelo: the service ended (%s)%s\n", how.c_str(),
                 delay ? "; it is started again" : "; too many ends in a row, it is not started again");
    std::fclose(file);
  }
  if (!delay) {
    self->alert(kServiceStopped, std::string(kServiceStoppedDetail) + log);
    return;
  }
  self->after(*delay, [self, generation = self->serviceGeneration_] {
    if (generation != self->serviceGeneration_ || g_cancellable_is_cancelled(self->cancellable_)) return;
    g_autoptr(GError) error = nullptr;
    if (!self->spawnService(&error)) {
      self->alert(kServiceStopped, std::string(kServiceStoppedDetail) + logPath());
      return;
    }
    self->reloadWhenReady(self->serviceGeneration_, self->uptime() + Startup::kTimeout);
  });
}

// The page stays; once the new service answers it is loaded again, so its actions work again.
void Desktop::reloadWhenReady(unsigned generation, double giveUp) {
  get(base_ + "api/ready", Startup::kProbeTimeout, [this, generation, giveUp](int status) {
    if (generation != serviceGeneration_ || !service_) return;
    if (status == 204) {
      // During start-up the splash's own probes find the new service.
      if (!startup_.splashShown() && web_) webkit_web_view_reload(web_);
      return;
    }
    if (uptime() < giveUp) after(Startup::kProbeSpacing, [this, generation, giveUp] { reloadWhenReady(generation, giveUp); });
  });
}

void Desktop::shutdown() {
  stopTicks();
  if (inhibitCookie_) gtk_application_uninhibit(app_, inhibitCookie_);
  inhibitCookie_ = 0;
  g_cancellable_cancel(cancellable_);
  if (service_) {
    g_subprocess_send_signal(service_, SIGTERM);
    g_subprocess_wait(service_, nullptr, nullptr);
    g_clear_object(&service_);
  }
}

// ---- StartupPlatform --------------------------------------------------------------------------

double Desktop::uptime() { return static_cast<double>(g_get_monotonic_time()) / G_USEC_PER_SEC; }

void Desktop::startTicks() {
  if (timer_) return;
  timer_ = g_timeout_add(static_cast<guint>(Startup::kTick * 1000), [](gpointer data) -> gboolean {
    static_cast<Desktop*>(data)->startup_.tick();
    return G_SOURCE_CONTINUE;
  }, this);
}

void Desktop::stopTicks() {
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
}

void Desktop::after(double seconds, std::function<void()> action) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::lround(seconds * 1000)), Closure::once,
                     new Closure{std::move(action)}, Closure::destroy);
}

void Desktop::get(const std::string& address, double timeout, std::function<void(int)> done) {
  auto* probe = new Probe{soup_message_new(SOUP_METHOD_GET, address.c_str()), g_cancellable_new(), cancellable_, 0, 0, false,
                          std::move(done)};
  if (!probe->message) {
    g_object_unref(probe->cancellable);
    auto callback = std::move(probe->done);
    delete probe;
    callback(0);
    return;
  }
  // A probe ends with the shell, or when its own time is up.
  probe->link = g_cancellable_connect(cancellable_, G_CALLBACK(+[](GCancellable*, gpointer own) {
                          g_cancellable_cancel(G_CANCELLABLE(own));
                        }),
                        g_object_ref(probe->cancellable), g_object_unref);
  probe->deadline = g_timeout_add(static_cast<guint>(std::lround(timeout * 1000)), [](gpointer data) -> gboolean {
    auto* probe = static_cast<Probe*>(data);
    probe->deadline = 0;
    probe->timedOut = true;
    g_cancellable_cancel(probe->cancellable);
    return G_SOURCE_REMOVE;
  }, probe);
  soup_session_send_and_read_async(soup_, probe->message, G_PRIORITY_DEFAULT, probe->cancellable, probeFinished, probe);
}

NavigationId Desktop::load(const std::string& address) {
  requestedNavigation_ = ++lastNavigation_;
  webkit_web_view_load_uri(web_, address.c_str());
  return requestedNavigation_;
}

void Desktop::showProgress(double progress) {
  if (startupView_) mirelo_startup_view_set_progress(MIRELO_STARTUP_VIEW(startupView_), progress);
}

void Desktop::removeSplash() {
  if (!startupView_) return;
  gtk_overlay_remove_overlay(GTK_OVERLAY(overlay_), startupView_);
  startupView_ = nullptr;
}

void Desktop::evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(web_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ---- BridgeHost -------------------------------------------------------------------------------

bool Desktop::homeReady(std::string_view path) { return startup_.homeReady(path); }

// Linux has no per-application camera permission.
BridgeHost::CameraAccess Desktop::cameraAccess() { return CameraAccess::Authorized; }

void Desktop::requestCameraAccess(std::function<void()> answered) { onMainThread(std::move(answered)); }

bool Desktop::openCameraSettings() {
  // GNOME's settings have a camera privacy panel; elsewhere there is nothing to open.
  g_autofree char* settings = g_find_program_in_path("gnome-control-center");
  if (!settings) return false;
  const char* argv[] = {settings, "camera", nullptr};
  return g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr);
}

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

// ---- DeviceHost -------------------------------------------------------------------------------

void Desktop::runOnMain(std::function<void()> task) { onMainThread(std::move(task)); }

bool Desktop::copyToClipboard(const std::string& text) {
  if (!window_) return false;
  gdk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(window_)), text.c_str());
  return true;
}


// ---- Window signals ---------------------------------------------------------------------------

void Desktop::onFullscreened(GObject*, GParamSpec*, Desktop* self) {
  // A guest at a full-screen booth must not see, nor hit, the window's buttons.
  if (self->controls_) gtk_widget_set_visible(self->controls_, !self->fullscreen());
  self->evaluate(self->fullscreen() ? "window.MireloUI?.fullscreen(true)" : "window.MireloUI?.fullscreen(false)");
}

}  // namespace mirelo::desktop

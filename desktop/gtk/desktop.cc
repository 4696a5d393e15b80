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

#include "action_error.h"
#include "chrome.h"
#include "main_thread.h"
#include "views.h"

#ifndef MIRELO_SHELL_PORT
#define MIRELO_SHELL_PORT 18776
#endif

namespace mirelo::desktop {

namespace json = boost::json;

namespace {

constexpr const char* kTitle = "Mirelo · 拍摄客户端";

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

}  // namespace

Desktop::Desktop(GtkApplication* app, bool automation)
    : app_(app),
      automation_(automation),
      base_("http://127.0.0.1:" + std::to_string(MIRELO_SHELL_PORT) + "/"),
      folder_(executableFolder()),
      deviceActions_(*this, settings_, DeviceConfig{.serviceBase = base_}),
      startup_(*this, base_),
      bridge_(*this,
              [this](const json::object& message, ReplyHandler reply) {
                return deviceActions_.handleDeviceAction(message, std::move(reply));
              },
              base_),
      cancellable_(g_cancellable_new()) {}

Desktop::~Desktop() {
  g_cancellable_cancel(cancellable_);
  g_clear_object(&cancellable_);
  g_clear_object(&soup_);
  g_clear_object(&css_);
  g_clear_object(&service_);
}

void Desktop::activate() {
  if (window_) {
    gtk_window_present(window_);
    return;
  }
  buildMenus();
  buildWindow();
  launchService();
}

// ---- Menus and window -------------------------------------------------------------------------

void Desktop::buildMenus() {
  static const GActionEntry quit[] = {
      {"quit", [](GSimpleAction*, GVariant*, gpointer app) { g_application_quit(G_APPLICATION(app)); }, nullptr, nullptr,
       nullptr, {}},
  };
  g_action_map_add_action_entries(G_ACTION_MAP(app_), quit, G_N_ELEMENTS(quit), app_);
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
  g_menu_append(appMenu, "退出 Mirelo", "app.quit");
  GMenu* bar = g_menu_new();
  g_menu_append_submenu(bar, "Mirelo", G_MENU_MODEL(appMenu));
  g_menu_append_submenu(bar, "编辑", G_MENU_MODEL(editMenu));
  gtk_application_set_menubar(app_, G_MENU_MODEL(bar));
  g_object_unref(bar);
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
  // The window's own buttons, where the drag strip leaves the title band free.
  GtkWidget* controls = gtk_window_controls_new(GTK_PACK_START);
  gtk_window_controls_set_decoration_layout(GTK_WINDOW_CONTROLS(controls), "close,minimize,maximize:");
  gtk_widget_set_halign(controls, GTK_ALIGN_START);
  gtk_widget_set_valign(controls, GTK_ALIGN_START);
  gtk_widget_set_margin_start(controls, 6);
  gtk_widget_set_margin_top(controls, 4);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), controls);
  gtk_window_set_child(window_, overlay_);
  gtk_window_present(window_);
}


void Desktop::applyWindowAppearance(bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  const Colour colour = windowBackground(dark);
  g_autofree char* style = g_strdup_printf("window { background-color: rgb(%d, %d, %d); }",
                                           static_cast<int>(std::lround(colour.red * 255)),
                                           static_cast<int>(std::lround(colour.green * 255)),
                                           static_cast<int>(std::lround(colour.blue * 255)));
  gtk_css_provider_load_from_data(css_, style, -1);
}

// ---- The service ------------------------------------------------------------------------------

void Desktop::launchService() {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_setenv(launcher, "MIRELO_PORT", std::to_string(MIRELO_SHELL_PORT).c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "MIRELO_NO_OPEN", "1", TRUE);
  // Quitting stops the service; a shell that is killed outright must not leave it holding the port.
  g_subprocess_launcher_set_child_setup(launcher, [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }, nullptr, nullptr);

  // The service's output goes to a fresh log; without one it shares the shell's own output.
  g_autofree char* logFolder = g_build_filename(g_get_user_state_dir(), "Mirelo", nullptr);
  g_mkdir_with_parents(logFolder, 0700);
  g_autofree char* logPath = g_build_filename(logFolder, "client-desktop.log", nullptr);
  const int log = g_open(logPath, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (log >= 0) {
    g_subprocess_launcher_take_stdout_fd(launcher, log);
    g_subprocess_launcher_take_stderr_fd(launcher, dup(log));
  }

  const std::string program = folder_ + "/Mirelo-Service";
  const char* argv[] = {program.c_str(), nullptr};
  g_autoptr(GError) error = nullptr;
  service_ = g_subprocess_launcher_spawnv(launcher, argv, &error);
  g_object_unref(launcher);
  if (!service_) {
    startup_.launchFailed(error->message);
    return;
  }
  soup_ = soup_session_new();
  soup_session_set_proxy_resolver(soup_, nullptr);
  startup_.launched();
}

void Desktop::shutdown() {
  stopTicks();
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

void Desktop::openCameraSettings() {
  // GNOME's settings have a camera privacy panel; elsewhere there is nothing to open.
  g_autofree char* settings = g_find_program_in_path("gnome-control-center");
  if (!settings) return;
  const char* argv[] = {settings, "camera", nullptr};
  g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr);
}

bool Desktop::fullscreen() { return window_ && gtk_window_is_fullscreen(window_); }

void Desktop::toggleFullscreen() {
  if (!window_) return;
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
  self->evaluate(self->fullscreen() ? "window.MireloUI?.fullscreen(true)" : "window.MireloUI?.fullscreen(false)");
}

}  // namespace mirelo::desktop

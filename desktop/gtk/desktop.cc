#include "desktop.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>

#include "action_error.h"
#include "chrome.h"
#include "views.h"

#ifndef MIRELO_SHELL_PORT
#define MIRELO_SHELL_PORT 18776
#endif
#ifndef MIRELO_VERSION
#define MIRELO_VERSION "1.0"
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

// A heap-held closure for GLib sources; freed with the source.
struct Closure {
  std::function<void()> run;
  static gboolean once(gpointer data) {
    static_cast<Closure*>(data)->run();
    return G_SOURCE_REMOVE;
  }
  static void destroy(gpointer data) { delete static_cast<Closure*>(data); }
};

void onMainThread(std::function<void()> run) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, Closure::once, new Closure{std::move(run)}, Closure::destroy);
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

WebKitWebView* Desktop::buildWebView() {
  WebKitWebContext* context = webkit_web_context_get_default();
  // Sub-frames get a stand-in for the bridge (the web-process extension beside the program).
  const std::string extensions = folder_ + "/web-extensions";
  webkit_web_context_set_web_process_extensions_directory(context, extensions.c_str());
  if (automation_) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(onAutomationStarted), this);
  }
  // The pages' storage persists under automation too, so tests see what the next start sees.
  WebKitNetworkSession* session = webkit_network_session_get_default();
  // The pages talk to the loopback service only; no proxy may stand between.
  webkit_network_session_set_proxy_settings(session, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
  g_signal_connect(session, "download-started", G_CALLBACK(onDownloadStarted), this);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::permissions", G_CALLBACK(onMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "permissions", nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_media_stream(settings, TRUE);

  auto* web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "network-session", session,
                                           "user-content-manager", content, "settings", settings,
                                           "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  gtk_widget_set_hexpand(GTK_WIDGET(web), TRUE);
  gtk_widget_set_vexpand(GTK_WIDGET(web), TRUE);

  g_signal_connect(web, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(web, "create", G_CALLBACK(onCreate), this);
  g_signal_connect(web, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(web, "load-failed", G_CALLBACK(onLoadFailed), this);
  g_signal_connect(web, "permission-request", G_CALLBACK(onPermission), this);
  g_signal_connect(web, "run-file-chooser", G_CALLBACK(onFileChooser), this);
  g_signal_connect(web, "script-dialog", G_CALLBACK(onScriptDialog), this);
  g_signal_connect(web, "close", G_CALLBACK(onClose), this);
  return web;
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

void Desktop::alert(const std::string& title, const std::string& message) {
  GtkWidget* dialog = gtk_message_dialog_new(window_, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                             title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_window_destroy), nullptr);
  gtk_window_present(GTK_WINDOW(dialog));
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

void Desktop::chooseExportFolder(std::function<void(std::optional<std::string>)> done) {
  // WebDriver cannot answer a native dialog: under automation a test names the folder instead.
  if (const char* folder = g_getenv("MIRELO_EXPORT_FOLDER"); automation_ && folder && *folder) {
    done(std::string(folder));
    return;
  }
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new("选择照片导出文件夹", window_,
                                                              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "导出到此文件夹", nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  auto* pending = new std::function<void(std::optional<std::string>)>(std::move(done));
  g_object_set_data_full(G_OBJECT(chooser), "done", pending,
                         [](gpointer data) { delete static_cast<std::function<void(std::optional<std::string>)>*>(data); });
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer) {
                     auto& done = *static_cast<std::function<void(std::optional<std::string>)>*>(
                         g_object_get_data(G_OBJECT(dialog), "done"));
                     std::optional<std::string> folder;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       g_autoptr(GFile) file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
                       g_autofree char* path = file ? g_file_get_path(file) : nullptr;
                       if (path) folder = path;
                     }
                     done(std::move(folder));
                     g_object_unref(dialog);
                   }),
                   nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

bool Desktop::copyToClipboard(const std::string& text) {
  if (!window_) return false;
  gdk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(window_)), text.c_str());
  return true;
}

// ---- Web view signals -------------------------------------------------------------------------

gboolean Desktop::onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, Desktop* self) {
  json::value body;
  if (!jsc_value_is_undefined(value)) {
    g_autofree char* text = jsc_value_to_json(value, 0);
    json::error_code error;
    if (text) body = json::parse(text, error);
    if (error) body = nullptr;
  }
  // WebKitGTK does not name the sending frame. Sub-frames cannot reach this handler through their
  // own window (the web-process extension replaces it there), so the sender is the main frame.
  const char* address = webkit_web_view_get_uri(self->web_);
  const Sender sender{true, address ? address : ""};

  webkit_script_message_reply_ref(reply);
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // Exactly one answer reaches the page, on the main thread; a second one is dropped.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  ReplyHandler answer = [reply, context, answered](Reply outcome) {
    if (answered->exchange(true)) return;
    onMainThread([reply, context, outcome = std::move(outcome)] {
      if (outcome.ok) {
        const std::string text = json::serialize(outcome.result);
        g_autoptr(JSCValue) reply_value = jsc_value_new_from_json(context, text.c_str());
        webkit_script_message_reply_return_value(reply, reply_value);
      } else {
        webkit_script_message_reply_return_error_message(reply, outcome.error.c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  };
  self->bridge_.receive(sender, body, std::move(answer));
  return TRUE;
}

gboolean Desktop::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 Desktop* self) {
  const Origin base = originOf(self->base_).value_or(Origin{});
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      const bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
      switch (navigationPolicy(address ? address : "", base, clicked)) {
        case NavigationPolicy::Allow:
          webkit_policy_decision_use(decision);
          break;
        case NavigationPolicy::OpenInBrowser:
          g_app_info_launch_default_for_uri_async(address, nullptr, nullptr, nullptr, nullptr);
          webkit_policy_decision_ignore(decision);
          break;
        case NavigationPolicy::Cancel:
          webkit_policy_decision_ignore(decision);
          break;
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      // Never a second web view: the service's pages open in this one, others not at all.
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (address && originOf(address) == base) webkit_web_view_load_uri(self->web_, address);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      const char* address = webkit_uri_response_get_uri(webkit_response_policy_decision_get_response(response));
      if (!allowedContent(address ? address : "", base)) {
        webkit_policy_decision_ignore(decision);
      } else if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
                 !webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_download(decision);
      } else {
        webkit_policy_decision_use(decision);
      }
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* Desktop::onCreate(WebKitWebView*, WebKitNavigationAction* action, Desktop* self) {
  const char* address = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (address && originOf(address) == originOf(self->base_)) webkit_web_view_load_uri(self->web_, address);
  return nullptr;
}

void Desktop::onLoadChanged(WebKitWebView*, WebKitLoadEvent event, Desktop* self) {
  if (event == WEBKIT_LOAD_STARTED) {
    self->currentNavigation_ = self->requestedNavigation_;
    self->requestedNavigation_ = 0;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    self->startup_.navigationFinished(self->currentNavigation_);
  }
}

gboolean Desktop::onLoadFailed(WebKitWebView*, WebKitLoadEvent, char*, GError* error, Desktop* self) {
  self->startup_.navigationFailed(self->currentNavigation_, error ? error->message : "");
  return FALSE;
}

gboolean Desktop::onPermission(WebKitWebView* web, WebKitPermissionRequest* request, Desktop* self) {
  const char* address = webkit_web_view_get_uri(web);
  const Origin base = originOf(self->base_).value_or(Origin{});
  bool allow = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    allow = !webkit_user_media_permission_is_for_display_device(media) &&
            grantCapture(address ? address : "", base, webkit_user_media_permission_is_for_video_device(media),
                         webkit_user_media_permission_is_for_audio_device(media));
  } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request)) {
    // Device names for the camera list, to the service's own pages.
    allow = address && originOf(address) == base;
  }
  if (allow) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean Desktop::onFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, Desktop* self) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, self->window_, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), webkit_file_chooser_request_get_select_multiple(request));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  g_object_set_data_full(G_OBJECT(chooser), "request", g_object_ref(request), g_object_unref);
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer) {
                     auto* request = WEBKIT_FILE_CHOOSER_REQUEST(g_object_get_data(G_OBJECT(dialog), "request"));
                     GPtrArray* paths = g_ptr_array_new_with_free_func(g_free);
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
                       for (guint i = 0; i < g_list_model_get_n_items(files); ++i) {
                         g_autoptr(GFile) file = G_FILE(g_list_model_get_item(files, i));
                         if (char* path = g_file_get_path(file)) g_ptr_array_add(paths, path);
                       }
                       g_object_unref(files);
                     }
                     if (paths->len > 0) {
                       g_ptr_array_add(paths, nullptr);
                       webkit_file_chooser_request_select_files(request, reinterpret_cast<const char* const*>(paths->pdata));
                     } else {
                       webkit_file_chooser_request_cancel(request);
                     }
                     g_ptr_array_unref(paths);
                     g_object_unref(dialog);
                   }),
                   nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return TRUE;
}

gboolean Desktop::onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, Desktop* self) {
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  GtkWidget* box = gtk_message_dialog_new(self->window_, GTK_DIALOG_MODAL, confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                          GTK_BUTTONS_NONE, "%s", webkit_script_dialog_get_message(dialog));
  if (confirm) {
    gtk_dialog_add_button(GTK_DIALOG(box), "确定", GTK_RESPONSE_OK);
    gtk_dialog_add_button(GTK_DIALOG(box), "取消", GTK_RESPONSE_CANCEL);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(box), "OK", GTK_RESPONSE_OK);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  // The page waits until the dialog is answered.
  webkit_script_dialog_ref(dialog);
  g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* box, int response, gpointer data) {
                     auto* dialog = static_cast<WebKitScriptDialog*>(data);
                     if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
                       webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
                     }
                     webkit_script_dialog_close(dialog);
                     webkit_script_dialog_unref(dialog);
                     gtk_window_destroy(GTK_WINDOW(box));
                   }),
                   dialog);
  gtk_window_present(GTK_WINDOW(box));
  return TRUE;
}

void Desktop::onDownloadStarted(WebKitNetworkSession*, WebKitDownload* download, Desktop* self) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), self);
}

gboolean Desktop::onDecideDestination(WebKitDownload* download, char* suggested, Desktop* self) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, self->window_, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  if (suggested) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), suggested);
  g_object_set_data_full(G_OBJECT(chooser), "download", g_object_ref(download), g_object_unref);
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer) {
                     auto* download = WEBKIT_DOWNLOAD(g_object_get_data(G_OBJECT(dialog), "download"));
                     g_autoptr(GFile) file =
                         response == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)) : nullptr;
                     g_autofree char* path = file ? g_file_get_path(file) : nullptr;
                     if (path) {
                       webkit_download_set_destination(download, path);
                     } else {
                       webkit_download_cancel(download);
                     }
                     g_object_unref(dialog);
                   }),
                   nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return TRUE;
}

void Desktop::onClose(WebKitWebView*, Desktop* self) {
  if (self->window_) gtk_window_destroy(self->window_);
}

void Desktop::onFullscreened(GObject*, GParamSpec*, Desktop* self) {
  self->evaluate(self->fullscreen() ? "window.MireloUI?.fullscreen(true)" : "window.MireloUI?.fullscreen(false)");
}

void Desktop::onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, Desktop* self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Mirelo");
  unsigned major = 1, minor = 0, micro = 0;
  std::sscanf(MIRELO_VERSION, "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(onAutomationCreateWebView), self);
}

WebKitWebView* Desktop::onAutomationCreateWebView(WebKitAutomationSession*, Desktop* self) { return self->web_; }

}  // namespace mirelo::desktop

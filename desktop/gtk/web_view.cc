// The web view: how it is made, and its signals (bridge messages, navigation and content
// policies, loads, capture permissions, closing, WebDriver sessions).
#include "desktop.h"

#include <atomic>
#include <cstdio>

#include "main_thread.h"

#ifndef MIRELO_VERSION
#define MIRELO_VERSION "1.0"
#endif

namespace mirelo::desktop {

namespace json = boost::json;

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
  content_ = content;  // kiosk mode adds its style sheet here
  g_signal_connect(content, "script-message-with-reply-received::permissions", G_CALLBACK(onMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "permissions", nullptr);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
  // No swipe goes back or forward, in kiosk mode or not.
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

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
  // The pages show a control's title themselves (ui.js): GTK's tooltip wraps Chinese one character
  // a line and stays up on the next page. WebKit turns the view's tooltip on for each title it
  // finds under the pointer; it is turned off again at once.
  g_signal_connect(web, "notify::has-tooltip", G_CALLBACK(+[](GtkWidget* widget, GParamSpec*, gpointer) {
                     if (gtk_widget_get_has_tooltip(widget)) gtk_widget_set_has_tooltip(widget, FALSE);
                   }),
                   nullptr);
  // No context menu in kiosk mode.
  g_signal_connect(web, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, gpointer, Desktop* self) -> gboolean {
                     return self->kiosk_ ? TRUE : FALSE;
                   }),
                   this);
  return web;
}

// ---- Web view signals -------------------------------------------------------------------------

gboolean Desktop::onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, Desktop* self) {
  // Starts as JSON null and stays so for undefined or for text that does not parse.
  // Bridge::receive finds no object in it and answers with a refusal, so even such a message gets
  // its reply.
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

  // The answer may come long after this method returns, for example once the operator has settled
  // a camera request. The reply and its script context are therefore kept alive here and released
  // after the answer is delivered.
  webkit_script_message_reply_ref(reply);
  JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  // Exactly one answer reaches the page, on the main thread; a second one is dropped.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The handler is copied on its way through the bridge, so the flag is shared by all copies.
  // exchange lets just the first caller through, even when two threads call at once; a second pass
  // would release reply and context twice.
  ReplyHandler answer = [reply, context, answered](Reply outcome) {
    if (answered->exchange(true)) return;
    // WebKit and script objects are touched on the main thread only, while an action may answer
    // from a worker thread. The outcome is moved in, since the caller's own may be gone by the
    // time this runs.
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
      const char* current = webkit_web_view_get_uri(self->web_);
      if (self->kiosk_ && webkit_navigation_action_is_redirect(action) == FALSE &&
          kioskRefuses(current ? current : "", address ? address : "")) {
        g_printerr("mirelo: kiosk: leaving the shooting page refused (%s)\n", address ? address : "");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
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
    // Ties the number of a requested navigation to the load that starts next, then clears it. With
    // 3 requested, the start sets current to 3 and requested to 0, and the finish reports 3; a
    // link clicked afterwards starts and finishes as 0. Without the clearing, that later load
    // would pass for number 3.
    self->currentNavigation_ = self->requestedNavigation_;
    self->requestedNavigation_ = 0;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    self->startup_.navigationFinished(self->currentNavigation_);
  }
}

gboolean Desktop::onLoadFailed(WebKitWebView*, WebKitLoadEvent, char*, GError* error, Desktop* self) {
  // WebKit also emits load-changed with FINISHED after a failure, so startup_ hears
  // navigationFailed first and then navigationFinished. Returning FALSE leaves WebKit to show its
  // own error page.
  self->startup_.navigationFailed(self->currentNavigation_, error ? error->message : "");
  return FALSE;
}

gboolean Desktop::onPermission(WebKitWebView* web, WebKitPermissionRequest* request, Desktop* self) {
  const char* address = webkit_web_view_get_uri(web);
  const Origin base = originOf(self->base_).value_or(Origin{});
  // Denied unless a branch below says otherwise, so location, notification and other requests are
  // refused.
  bool allow = false;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    // Screen capture is ruled out first, because grantCapture is told only about video and audio.
    // A camera request from the service's page passes; the camera together with the microphone
    // does not.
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

void Desktop::onDownloadStarted(WebKitNetworkSession*, WebKitDownload* download, Desktop* self) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), self);
}

void Desktop::onClose(WebKitWebView*, Desktop* self) {
  // A page cannot close a kiosk.
  if (self->kiosk_) {
    g_printerr("mirelo: kiosk: window.close() refused\n");
    return;
  }
  if (self->window_) gtk_window_destroy(self->window_);
}

void Desktop::onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, Desktop* self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Mirelo");
  unsigned major = 1, minor = 0, micro = 0;
  // Parts missing from the version keep their initial values: "1.0" fills major and minor and
  // leaves micro at 0.
  std::sscanf(MIRELO_VERSION, "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major), static_cast<guint64>(minor),
                                      static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(onAutomationCreateWebView), self);
}

// A WebDriver session drives the view the shell already has. WebKit needs that view to be built
// with is-controlled-by-automation, which buildWebView sets from the same automation_ flag that
// lets sessions start.
WebKitWebView* Desktop::onAutomationCreateWebView(WebKitAutomationSession*, Desktop* self) { return self->web_; }

}  // namespace mirelo::desktop

// Kiosk mode: full screen, idle and suspend inhibited, no zoom, context menu or selection, a
// shooting page without the operator's controls, and leaving it only with the operator's PIN.
#include "action_error.h"
#include "chrome.h"
#include "desktop.h"
#include "dialogs.h"
#include "pin.h"

namespace mirelo::desktop {

namespace {

// What is still running, as the shooting page knows it (MireloCapture.busy): a list of short
// texts, or null on a page that cannot tell.
constexpr const char* kBusyScript = "return window.MireloCapture ? await window.MireloCapture.busy() : null;";

constexpr const char* kNothingRunning = "当前没有进行中的倒计时、打印或上传。";

// Plain selection stays in the fields guests type into. On the shooting page a guest has the
// shutter, retake and confirm, the share code and, when the operator allows it, printing: the
// operator's controls (leaving the page, settings, the account, papers, history, export, the
// printer, full screen) are not there.
constexpr const char* kKioskStyle =
    "*:not(input):not(textarea):not([contenteditable]):not([contenteditable] *) "
    "{ -webkit-user-select: none !important; user-select: none !important; }\n"
    "body.capture :is(#backButton, #homeButton, #captureAccount, #fullscreen, #settingsToggle, #captureSettings, "
    "#paperDock .dockActions, #switchPaperSide, #openHistory, #save, #printerStatus, #openPrintQueue, #toggleGrade, "
    "#gradeBody) { display: none !important; }\n"
    "body.capture :is(#papers, #syncStatus) { pointer-events: none !important; }\n"
    // The guest screen, as the page reads it (the paper picker before each group).
    ":root { --mirelo-guest: 1; }\n";
constexpr const char* kNoGuestPrinting = "body.capture #printCurrent { display: none !important; }\n";

}  // namespace

void Desktop::watchKioskGestures() {
  // In kiosk mode the window closes only after the operator confirmed it.
  g_signal_connect(window_, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                     auto* self = static_cast<Desktop*>(data);
                     if (!self->kiosk_) return FALSE;
                     self->requestQuit();
                     return TRUE;
                   }),
                   this);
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
}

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
      std::string style = kKioskStyle;
      if (!settings_.boolean("mirelo.guestPrinting").value_or(false)) style += kNoGuestPrinting;
      WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(style.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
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
  if (askingOperator_) return;
  askingOperator_ = true;
  webkit_web_view_call_async_javascript_function(web_, kBusyScript, -1, nullptr, nullptr, nullptr, cancellable_,
                                                 onBusyAnswered, this);
}

void Desktop::onBusyAnswered(GObject* web, GAsyncResult* result, gpointer data) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(JSCValue) value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(web), result, &error);
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  auto* self = static_cast<Desktop*>(data);
  std::string running;
  const bool told = value && jsc_value_is_array(value);
  if (told) {
    g_autoptr(JSCValue) length = jsc_value_object_get_property(value, "length");
    const int count = jsc_value_to_int32(length);
    for (int i = 0; i < count; ++i) {
      g_autoptr(JSCValue) item = jsc_value_object_get_property_at_index(value, static_cast<guint>(i));
      g_autofree char* text = jsc_value_to_string(item);
      if (!running.empty()) running += "、";
      running += text;
    }
  }
  const std::string message = !running.empty() ? "正在进行：" + running + "。关闭后它们会中断。"
                              : told             ? std::string(kNothingRunning)
                                                 : std::string();
  self->askingOperator_ = false;
  self->askOperator(message, [self] { g_application_quit(G_APPLICATION(self->app_)); });
}

// ---- The operator's PIN -----------------------------------------------------------------------

void Desktop::askOperator(const std::string& message, std::function<void()> granted) {
  if (askingOperator_ || !window_) return;
  const std::string stored = settings_.text("mirelo.pinHash");
  if (stored.empty()) {
    // A kiosk without a PIN asks for one first.
    setPin(std::move(granted));
    return;
  }
  askingOperator_ = true;
  g_printerr("mirelo: pin: %s %s\n", kAskPin, message.c_str());
  askPin(window_, kAskPin, message,
         [this, stored, granted = std::move(granted)](std::optional<std::string> pin) -> std::optional<std::string> {
           if (!pin) {
             askingOperator_ = false;
             g_printerr("mirelo: pin: cancelled\n");
             return std::nullopt;
           }
           std::string refused;
           if (pin->empty()) {
             refused = kAskPin;  // nothing typed: asked again, not counted as wrong
           } else if (pinLock_.locked(uptime())) {
             refused = kPinLocked;
           } else if (!Pin::matches(*pin, stored)) {
             refused = pinLock_.wrong(uptime()) ? kPinLocked : kWrongPin;
           }
           if (!refused.empty()) {
             g_printerr("mirelo: pin: %s\n", refused.c_str());
             return refused;
           }
           pinLock_.right();
           askingOperator_ = false;
           g_printerr("mirelo: pin: accepted\n");
           // After the question has closed.
           after(0, granted);
           return std::nullopt;
         });
}

void Desktop::setPin(std::function<void()> then) {
  if (askingOperator_ || !window_) return;
  askingOperator_ = true;
  g_printerr("mirelo: pin: %s\n", kSetPin);
  askPin(window_, kSetPin, "", [this, then = std::move(then)](std::optional<std::string> pin) -> std::optional<std::string> {
    if (!pin) {
      askingOperator_ = false;
      return std::nullopt;
    }
    if (!Pin::valid(*pin)) {
      g_printerr("mirelo: pin: %s\n", kBadPin);
      return std::string(kBadPin);
    }
    try {
      settings_.setText("mirelo.pinHash", Pin::hash(*pin));
    } catch (const ActionError& error) {
      return std::string(error.what());
    }
    askingOperator_ = false;
    g_printerr("mirelo: pin: set\n");
    if (then) after(0, then);
    return std::nullopt;
  });
}

void Desktop::changePin() {
  if (settings_.text("mirelo.pinHash").empty()) {
    setPin({});
  } else {
    askOperator("", [this] { setPin({}); });
  }
}

}  // namespace mirelo::desktop

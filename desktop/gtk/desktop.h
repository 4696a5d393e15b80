// The application: one window with the web view, the splash and the drag strip; the local
// service as a supervised child process; the platform half of start-up and of the script bridge.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit/webkit.h>

#include <memory>
#include <string>

#include "bridge.h"
#include "device_actions.h"
#include "pin.h"
#include "settings.h"
#include "startup.h"
#include "supervision.h"

namespace mirelo::desktop {

class Desktop final : public StartupPlatform, public ServicePlatform, public BridgeHost, public DeviceHost {
 public:
  // With `automation`, WebKit's WebDriver may drive the web view (tests only); with `kiosk` the
  // booth starts in kiosk mode whatever the setting says.
  Desktop(GtkApplication* app, bool automation, bool kiosk);
  ~Desktop() override;
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // The application was activated: the first time builds the window and starts the service,
  // later (a second launch) brings the window to the front.
  void activate();
  // The application quits: stops the service and waits for it.
  void shutdown();

  // StartupPlatform
  double uptime() override;
  void startTicks() override;
  void stopTicks() override;
  void after(double seconds, std::function<void()> action) override;
  void get(const std::string& address, double timeout, std::function<void(int)> done) override;
  NavigationId load(const std::string& address) override;
  void showProgress(double progress) override;
  void removeSplash() override;
  void alert(const std::string& title, const std::string& message) override;
  void evaluate(const std::string& script) override;

  // ServicePlatform (service.cc)
  bool spawnService(std::string& error) override;
  void stopService() override;
  void appendToLog(const std::string& line) override;
  std::string logPath() override;
  void reloadPage() override;

  // BridgeHost
  bool homeReady(std::string_view path) override;
  CameraAccess cameraAccess() override;
  void requestCameraAccess(std::function<void()> answered) override;
  bool openCameraSettings() override;
  bool fullscreen() override;
  void toggleFullscreen() override;
  void setNightMode(bool dark) override;
  void rememberShooting(const std::string& event, const std::string& paper) override;
  bool offlineEntry() override;
  void setOfflineEntry(bool chosen) override;

  // DeviceHost
  void runOnMain(std::function<void()> task) override;
  void chooseExportFolder(std::function<void(std::optional<std::string>)> done) override;
  bool copyToClipboard(const std::string& text) override;

 private:
  void buildMenus();  // menus.cc
  // An operator's switch of the menu, kept in `key`; `then` applies it (after the PIN in kiosk mode).
  void switchSetting(GSimpleAction* action, GVariant* state, const char* key, void (Desktop::*then)());
  // Window and lifetime (desktop.cc).
  void buildWindow();
  void watchPresses();
  void showMenu();
  // Kiosk mode (kiosk.cc): full screen, idle and suspend inhibited, no zoom, context menu or
  // selection, and closing only after the operator confirmed it.
  void watchKioskGestures();
  void setKiosk(bool on, bool remember);
  void applyKiosk();
  // Quits at once, or in kiosk mode after the operator's PIN, asked with what is still running.
  void requestQuit();
  // Runs `granted` once the operator has given the PIN (set first when there is none).
  void askOperator(const std::string& message, std::function<void()> granted);
  void setPin(std::function<void()> then);
  void changePin();
  static void onBusyAnswered(GObject* web, GAsyncResult* result, gpointer self);
  void applyWindowAppearance(bool dark);
  void fitFullscreen();
  // Sizes a full-screen window to `monitor` (null: the one it is on) where no window manager does.
  static void fitToMonitor(GtkWindow* window, GdkMonitor* monitor);
  // The second screen (wall.cc): the current event's slideshow full screen on a monitor of its
  // own, kept there as monitors come and go.
  void watchMonitors();
  void placeWall();
  void openWall(GdkMonitor* monitor);
  void closeWall();
  void loadWall();
  void updateWallMenu();
  GdkMonitor* wallMonitor();
  static void onFullscreened(GObject*, GParamSpec*, Desktop* self);

  // The service's process (service.cc).
  void launchService();
  static void onServiceExited(GObject* source, GAsyncResult* result, gpointer self);

  // The web view and its signals (web_view.cc).
  WebKitWebView* buildWebView();
  static gboolean onMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, Desktop* self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, Desktop* self);
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, Desktop* self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, Desktop* self);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, char* address, GError* error, Desktop* self);
  static gboolean onPermission(WebKitWebView*, WebKitPermissionRequest* request, Desktop* self);
  static void onDownloadStarted(WebKitNetworkSession*, WebKitDownload* download, Desktop* self);
  static void onClose(WebKitWebView*, Desktop* self);
  static void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, Desktop* self);
  static WebKitWebView* onAutomationCreateWebView(WebKitAutomationSession*, Desktop* self);

  // The dialogs the web view asks for (dialogs.cc).
  static gboolean onFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, Desktop* self);
  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, Desktop* self);
  static gboolean onDecideDestination(WebKitDownload* download, char* suggested, Desktop* self);

  GtkApplication* app_;
  const bool automation_;
  const std::string base_;
  const std::string folder_;  // the folder of the shell's executable
  KeyFileSettings settings_;
  DeviceActions deviceActions_;
  Startup startup_;
  ServiceSupervisor supervisor_;
  Bridge bridge_;

  GtkWindow* window_ = nullptr;
  WebKitWebView* web_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* controls_ = nullptr;  // the window's own buttons
  std::string serviceError_;  // why the service could not be started, told once the window is up
  GMenuModel* menu_ = nullptr;
  GtkWidget* menuButton_ = nullptr;  // F10's menu hangs from it
  bool kiosk_ = false;
  guint inhibitCookie_ = 0;
  bool askingOperator_ = false;  // a PIN question is open, or about to be
  PinLock pinLock_;
  WebKitUserContentManager* content_ = nullptr;
  GtkWidget* startupView_ = nullptr;
  GListModel* monitors_ = nullptr;  // the display's
  GMenu* wallSection_ = nullptr;    // the menu's second-screen item
  const char* wallMenuLabel_ = nullptr;  // what it says
  GtkWindow* wall_ = nullptr;
  WebKitWebView* wallWeb_ = nullptr;
  GdkMonitor* wallOn_ = nullptr;  // a reference while the wall is open
  std::string wallEvent_;         // the event the wall shows
  guint wallInhibit_ = 0;
  bool wallPlacing_ = false;      // a placement is due
  GtkCssProvider* css_ = nullptr;
  GSubprocess* service_ = nullptr;
  SoupSession* soup_ = nullptr;
  GCancellable* cancellable_ = nullptr;  // cancelled at quit: outstanding probes end quietly
  guint timer_ = 0;

  // Loads started by `load` get a handle; the web view reports events only for the current load.
  NavigationId lastNavigation_ = 0;
  NavigationId requestedNavigation_ = 0;
  NavigationId currentNavigation_ = 0;
};

}  // namespace mirelo::desktop

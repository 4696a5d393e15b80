// The script bridge between the pages and the shell: one message handler `permissions`, one
// object per call, exactly one reply per call. Plain logic; the web view host feeds it.
#pragma once

#include <boost/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "actions.h"
#include "reply.h"

namespace mirelo::desktop {

inline constexpr const char* kRefusedSender = "不允许的来源";
inline constexpr const char* kUnsupportedAction = "不支持的权限操作";
inline constexpr const char* kBadAppearance = "显示模式无效";
inline constexpr const char* kBadShootingPaper = "活动或相纸无效";
inline constexpr const char* kBadOfflineEntry = "离线选择无效";

// Who sent a message: whether it came from the main frame, and that frame's address.
struct Sender {
  bool mainFrame = false;
  std::string address;
};

// An address's host and port (the scheme's default port when none is written); nullopt when it
// has no host.
struct Origin {
  std::string host;
  int port = 0;
  bool operator==(const Origin&) const = default;
};
std::optional<Origin> originOf(std::string_view address);
// The path of an address, "" when it cannot be parsed.
std::string pathOf(std::string_view address);

// What the permission actions need from the window and the system; the real one is the GTK host.
class BridgeHost {
 public:
  enum class CameraAccess { NotDetermined, Restricted, Denied, Authorized };
  virtual ~BridgeHost() = default;
  // Start-up's homeReady: marks the home page ready when `path` is "/"; answers whether the
  // splash is already gone.
  virtual bool homeReady(std::string_view path) = 0;
  virtual CameraAccess cameraAccess() = 0;
  // Asks the operator for camera access; `answered` runs on the main thread.
  virtual void requestCameraAccess(std::function<void()> answered) = 0;
  // Opens the desktop's camera settings; false when the desktop has none.
  virtual bool openCameraSettings() = 0;
  virtual bool fullscreen() = 0;
  virtual void toggleFullscreen() = 0;
  // Stores mirelo.nightMode and applies it to the window.
  virtual void setNightMode(bool dark) = 0;
  // The shooting page of `event` shows `paper`: a booth in kiosk mode starts there again.
  virtual void rememberShooting(const std::string& event, const std::string& paper) = 0;
  // Whether the operator chose to work without signing in; kept across starts.
  virtual bool offlineEntry() = 0;
  virtual void setOfflineEntry(bool chosen) = 0;
};

// The device actions (printing, export, share codes, faces) are offered every checked message
// first. Returns true when it took the message; it then calls `reply` exactly once.
using DeviceActionHandler = std::function<bool(const boost::json::object& message, ReplyHandler reply)>;

class Bridge {
 public:
  // `base` is the service's base address; only pages of its host and port may send.
  Bridge(BridgeHost& host, DeviceActionHandler deviceActions, std::string_view base);

  // One message. `body` is the message as JSON (null when it could not be represented); `reply`
  // is called exactly once.
  void receive(const Sender& sender, const boost::json::value& body, ReplyHandler reply);

  // The camera permission record of `status`, `settings` and `request`.
  static boost::json::object cameraPermission(BridgeHost::CameraAccess access);

  // The shell's own actions, asked after the device actions.
  const ActionTable& actions() const { return actions_; }

 private:
  static ActionTable permissionActions(BridgeHost& host);

  DeviceActionHandler deviceActions_;
  Origin base_;
  ActionTable actions_;  // constant after construction
};

// ---- Web view policies ----------------------------------------------------------------------

enum class NavigationPolicy { Allow, Cancel, OpenInBrowser };

// A navigation of the main frame or a sub-frame to `address`: pages of the service, about: and
// blob: stay; a clicked link elsewhere goes to the default browser; everything else is dropped.
NavigationPolicy navigationPolicy(std::string_view address, const Origin& base, bool linkClicked);

// In kiosk mode a guest on the shooting page stays there: whether a navigation of the main frame
// from `current` to `target` (addresses) is refused. Reloading it, or another paper, is not.
bool kioskRefuses(std::string_view current, std::string_view target);

// Whether the service's own pages may have `address` (same host and port, about:, blob:).
bool allowedContent(std::string_view address, const Origin& base);

// Whether the page at `pageAddress` may use a capture device: the service's own page, the camera
// alone.
bool grantCapture(std::string_view pageAddress, const Origin& base, bool video, bool audio);

}  // namespace mirelo::desktop

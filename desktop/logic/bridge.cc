/*
 * Decides what a page may ask of the shell and where the web view may go. Both rest on origins,
 * which `originOf` reduces to host and port and compares with the service's own. A message passes
 * `receive`, then the device handler, and last the table built by `permissionActions`, whose lines
 * call the host and answer the page. The free functions at the end keep no state; the web view's
 * signal handlers call them for each navigation, response and capture request.
 */
#include "bridge.h"

#include <boost/url/parse.hpp>

namespace mirelo::desktop {

std::optional<Origin> originOf(std::string_view address) {
  auto url = boost::urls::parse_uri(address);
  if (!url || !url->has_authority() || url->host().empty()) return std::nullopt;
  Origin origin{url->host(), 0};
  if (url->has_port()) {
    origin.port = url->port_number();
  } else if (url->scheme_id() == boost::urls::scheme::http) {
    origin.port = 80;
  } else if (url->scheme_id() == boost::urls::scheme::https) {
    origin.port = 443;
  }
  return origin;
}

std::string pathOf(std::string_view address) {
  auto url = boost::urls::parse_uri_reference(address);
  return url ? std::string(url->path()) : std::string();
}

// The table's lines keep `host` by reference, so it must outlive the bridge and any camera request
// still waiting.
Bridge::Bridge(BridgeHost& host, DeviceActionHandler deviceActions, std::string_view base)
    : deviceActions_(std::move(deviceActions)),
      base_(originOf(base).value_or(Origin{})),
      actions_(permissionActions(host)) {}

boost::json::object Bridge::cameraPermission(BridgeHost::CameraAccess access) {
  using enum BridgeHost::CameraAccess;
  switch (access) {
    case NotDetermined: return {{"allowed", false}, {"camera", "尚未申请"}};
    case Restricted: return {{"allowed", false}, {"camera", "受限"}};
    case Denied: return {{"allowed", false}, {"camera", "已拒绝"}};
    case Authorized: return {{"allowed", true}, {"camera", "已允许"}};
  }
  // Reached only by a value outside the four cases; it too counts as not allowed.
  return {{"allowed", false}, {"camera", "未知"}};
}

// ---- The permission actions: one line each ----------------------------------------------------

namespace {

using CameraAccess = BridgeHost::CameraAccess;

// Copies the path, since the message only views a string local to `receive`.
ErrorOr<std::string> senderPath(const Message& message) { return std::string(message.path); }

ErrorOr<bool> darkField(const Message& message) {
  const auto* dark = message.fields.if_contains("dark");
  if (!dark || !dark->is_bool()) return Status::Error(kBadAppearance);
  return dark->get_bool();
}

struct ShootingPaper {
  std::string event, paper;
};

// Only the shooting page of an event tells which paper it shows.
ErrorOr<ShootingPaper> shootingPaperFields(const Message& message) {
  const auto* event = message.fields.if_contains("event");
  const auto* paper = message.fields.if_contains("paper");
  // The path must match exactly and both texts must be filled; whichever test fails, the page gets
  // the same error.
  if (message.path != "/camera" || !event || !event->is_string() || event->get_string().empty() || !paper ||
      !paper->is_string() || paper->get_string().empty()) {
    return Status::Error(kBadShootingPaper);
  }
  return ShootingPaper{std::string(event->get_string()), std::string(paper->get_string())};
}

// Absent asks, a boolean sets.
ErrorOr<std::optional<bool>> offlineEntryFields(const Message& message) {
  const auto* chosen = message.fields.if_contains("chosen");
  // An empty optional is a valid request here, not an error; a `chosen` that is present but null
  // fails the next test.
  if (!chosen) return std::optional<bool>();
  if (!chosen->is_bool()) return Status::Error(kBadOfflineEntry);
  return std::optional<bool>(chosen->get_bool());
}

}  // namespace

ActionTable Bridge::permissionActions(BridgeHost& host) {
  // Reads the access anew on each call, so an answer given after the operator's decision shows the
  // new state.
  const auto camera = [&host] { return Reply::success(cameraPermission(host.cameraAccess())); };
  const auto ok = [] { return Reply::success(boost::json::object{{"ok", true}}); };
  return ActionTable({
      action("homeReady", Thread::Main, senderPath,
             [&host](const std::string& path) {
               return Reply::success(boost::json::object{{"reveal", host.homeReady(path)}});
             }),
      action("status", Thread::Main, noFields, [camera](NoFields) { return camera(); }),
      action("settings", Thread::Main, noFields,
             [&host, camera](NoFields) {
               host.openCameraSettings();
               return camera();
             }),
      // Where the desktop has camera settings they open; otherwise there is nothing to grant.
      action("cameraSettings", Thread::Main, noFields,
             [&host](NoFields) { return Reply::success(boost::json::object{{"opened", host.openCameraSettings()}}); }),
      action("fullscreenStatus", Thread::Main, noFields,
             [&host](NoFields) { return Reply::success(boost::json::object{{"fullscreen", host.fullscreen()}}); }),
      action("fullscreen", Thread::Main, noFields,
             [&host, ok](NoFields) {
               host.toggleFullscreen();
               return ok();
             }),
      action("appearance", Thread::Main, darkField,
             [&host, ok](bool dark) {
               host.setNightMode(dark);
               return ok();
             }),
      action("shootingPaper", Thread::Main, shootingPaperFields,
             [&host, ok](const ShootingPaper& shooting) {
               host.rememberShooting(shooting.event, shooting.paper);
               return ok();
             }),
      action("offlineEntry", Thread::Main, offlineEntryFields,
             [&host](const std::optional<bool>& chosen) {
               // Sets first and reads back after, so the reply carries the host's own value rather
               // than an echo of the page's.
               if (chosen) host.setOfflineEntry(*chosen);
               return Reply::success(boost::json::object{{"offline", host.offlineEntry()}});
             }),
      // Asks the operator only while nobody has answered yet.
      action("request", Thread::Main, noFields,
             [&host, camera](NoFields) -> Outcome {
               if (host.cameraAccess() != CameraAccess::NotDetermined) return camera();
               // The dispatcher calls this with the page's reply handler; the page then waits
               // until the host reports back.
               return Later([&host, camera](ReplyHandler reply) {
                 host.requestCameraAccess([camera, reply = std::move(reply)] { reply(camera()); });
               });
             }),
  });
}

void Bridge::receive(const Sender& sender, const boost::json::value& body, ReplyHandler reply) {
  const auto origin = originOf(sender.address);
  const auto* message = body.if_object();
  const auto* action = message ? message->if_contains("action") : nullptr;
  // The origin is tested for presence before it is compared, and past this line `action` is known
  // to be text.
  if (!sender.mainFrame || !origin || *origin != base_ || !action || !action->is_string()) {
    reply(Reply::failure(kRefusedSender));
    return;
  }
  // The device handler goes first, so a name it takes never reaches the table. It must not answer
  // when it returns false, because the code below then does.
  if (deviceActions_ && deviceActions_(*message, reply)) return;
  const std::string path = pathOf(sender.address);
  // No workers are passed, so each line of this table has to run on the main thread.
  if (!actions_.dispatch({*message, path}, reply)) reply(Reply::failure(kUnsupportedAction));
}

bool allowedContent(std::string_view address, const Origin& base) {
  auto url = boost::urls::parse_uri(address);
  if (!url) return false;
  if (url->scheme() == "about" || url->scheme() == "blob") return true;
  // An origin carries no scheme, so this test is what refuses https on the service's own host and
  // port.
  if (url->scheme_id() != boost::urls::scheme::http) return false;
  const auto origin = originOf(address);
  return origin && *origin == base;
}

NavigationPolicy navigationPolicy(std::string_view address, const Origin& base, bool linkClicked) {
  if (allowedContent(address, base)) return NavigationPolicy::Allow;
  return linkClicked && boost::urls::parse_uri(address) ? NavigationPolicy::OpenInBrowser : NavigationPolicy::Cancel;
}

// Compares paths only: `/camera?event=1` to `/camera?event=2` passes, `/camera` to `/` is refused.
// Starting from another page, nothing is refused here.
bool kioskRefuses(std::string_view current, std::string_view target) {
  return pathOf(current) == "/camera" && pathOf(target) != "/camera";
}

// Grants the camera alone; a request that includes the microphone is refused whole.
bool grantCapture(std::string_view pageAddress, const Origin& base, bool video, bool audio) {
  const auto origin = originOf(pageAddress);
  return video && !audio && origin && *origin == base;
}

}  // namespace mirelo::desktop

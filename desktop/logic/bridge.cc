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

Bridge::Bridge(BridgeHost& host, DeviceActionHandler deviceActions, std::string_view base)
    : host_(host), deviceActions_(std::move(deviceActions)), base_(originOf(base).value_or(Origin{})) {}

boost::json::object Bridge::cameraPermission(BridgeHost::CameraAccess access) {
  using enum BridgeHost::CameraAccess;
  switch (access) {
    case NotDetermined: return {{"allowed", false}, {"camera", "尚未申请"}};
    case Restricted: return {{"allowed", false}, {"camera", "受限"}};
    case Denied: return {{"allowed", false}, {"camera", "已拒绝"}};
    case Authorized: return {{"allowed", true}, {"camera", "已允许"}};
  }
  return {{"allowed", false}, {"camera", "未知"}};
}

void Bridge::receive(const Sender& sender, const boost::json::value& body, ReplyHandler reply) {
  const auto origin = originOf(sender.address);
  const auto* message = body.if_object();
  const auto* action = message ? message->if_contains("action") : nullptr;
  if (!sender.mainFrame || !origin || *origin != base_ || !action || !action->is_string()) {
    reply(Reply::failure(kRefusedSender));
    return;
  }
  const std::string name(action->get_string());
  if (deviceActions_ && deviceActions_(*message, reply)) return;

  if (name == "homeReady") {
    reply(Reply::success(boost::json::object{{"reveal", host_.homeReady(pathOf(sender.address))}}));
  } else if (name == "status") {
    reply(Reply::success(cameraPermission(host_.cameraAccess())));
  } else if (name == "settings") {
    host_.openCameraSettings();
    reply(Reply::success(cameraPermission(host_.cameraAccess())));
  } else if (name == "fullscreenStatus") {
    reply(Reply::success(boost::json::object{{"fullscreen", host_.fullscreen()}}));
  } else if (name == "fullscreen") {
    host_.toggleFullscreen();
    reply(Reply::success(boost::json::object{{"ok", true}}));
  } else if (name == "appearance") {
    const auto* dark = message->if_contains("dark");
    if (!dark || !dark->is_bool()) {
      reply(Reply::failure(kBadAppearance));
      return;
    }
    host_.setNightMode(dark->get_bool());
    reply(Reply::success(boost::json::object{{"ok", true}}));
  } else if (name == "request") {
    if (host_.cameraAccess() != BridgeHost::CameraAccess::NotDetermined) {
      reply(Reply::success(cameraPermission(host_.cameraAccess())));
      return;
    }
    host_.requestCameraAccess([this, reply = std::move(reply)]() mutable {
      reply(Reply::success(cameraPermission(host_.cameraAccess())));
    });
  } else {
    reply(Reply::failure(kUnsupportedAction));
  }
}

bool allowedContent(std::string_view address, const Origin& base) {
  auto url = boost::urls::parse_uri(address);
  if (!url) return false;
  if (url->scheme() == "about" || url->scheme() == "blob") return true;
  if (url->scheme_id() != boost::urls::scheme::http) return false;
  const auto origin = originOf(address);
  return origin && *origin == base;
}

NavigationPolicy navigationPolicy(std::string_view address, const Origin& base, bool linkClicked) {
  if (allowedContent(address, base)) return NavigationPolicy::Allow;
  return linkClicked && boost::urls::parse_uri(address) ? NavigationPolicy::OpenInBrowser : NavigationPolicy::Cancel;
}

bool grantCapture(std::string_view pageAddress, const Origin& base, bool video, bool audio) {
  const auto origin = originOf(pageAddress);
  return video && !audio && origin && *origin == base;
}

}  // namespace mirelo::desktop

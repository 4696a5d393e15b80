// ServeHTTP: the fixed order in which every request is admitted, authorised and dispatched,
// and the serving of the built-in pages and assets.
#include <array>

#include "app.h"
#include "pages.h"

namespace mirelo {

namespace {

constexpr std::array<std::string_view, 23> kAssets = {
    "/assets/mirelo.js",   "/assets/home.js",      "/assets/admin.js",        "/assets/template.js",
    "/assets/camera.js",   "/assets/looks.js",     "/assets/lut.js",          "/assets/film.js",
    "/assets/faces.js",    "/assets/kernels.js",   "/assets/kernels.wasm",    "/assets/ui.js",
    "/assets/tokens.css",  "/assets/controls.css", "/assets/camera.css",      "/assets/home.css",
    "/assets/admin.css",   "/assets/mirelo.svg",   "/assets/mirelo-white.svg", "/assets/luts/NOTICE.txt",
    "/assets/device-check.js", "/assets/full-size-worker.js", "/assets/composer.js"};

bool isAsset(std::string_view path) {
  for (auto asset : kAssets)
    if (path == asset) return true;
  return path.starts_with("/assets/luts/") && path.ends_with(".png");
}

std::string_view contentType(std::string_view path) {
  const auto tail = path.size() >= 4 ? path.substr(path.size() - 4) : path;
  if (tail == ".css") return "text/css; charset=utf-8";
  if (tail == ".svg") return "image/svg+xml";
  if (tail == ".png") return "image/png";
  if (tail == ".txt") return "text/plain; charset=utf-8";
  if (path.ends_with(".wasm")) return "application/wasm";
  return "application/javascript; charset=utf-8";
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t position = 0;
  for (;;) {
    const auto found = text.find(from, position);
    if (found == std::string_view::npos) break;
    out.append(text.substr(position, found - position));
    out.append(to);
    position = found + from.size();
  }
  out.append(text.substr(position));
  return out;
}

void serveAsset(const std::string& path, Response& response) {
  const bool white = path == "/assets/mirelo-white.svg";
  const std::string name = white ? "web/mirelo.svg" : "web/" + path.substr(std::string_view("/assets/").size());
  const auto& pages = builtinPages();
  const auto found = pages.find(name);
  if (found == pages.end()) {
    response.error(404, "资源不存在");
    return;
  }
  response.status = 200;
  response.setHeader("Content-Type", contentType(path));
  if (white) {
    // The logo's dark ink becomes white for dark backgrounds.
    response.body = replaceAll(found->second, "#211815", "#ffffff");
  } else {
    response.staticBody = found->second;
  }
}

// What each page may load. Scripts come only from the service's own files, so a script injected
// into a page that carries the request token does not run. Inline styles stay allowed: markup and
// scripts set element styles. The pages the desktop shell shows keep the frames they may make from
// blob: documents (the shell answers no bridge message from a sub-frame); WebKit holds such a
// document to its parent's frame-ancestors, so these two leave that out and X-Frame-Options, sent
// with every answer, keeps them out of other pages' frames. The shooting page also shows data: and
// blob: pictures, plays blob: media, makes the full-size photo in a worker of its own and, where
// that worker fails, encodes photos in one it starts from a blob: address; it compiles the look
// layers' WebAssembly, which needs 'wasm-unsafe-eval' (no script eval).
constexpr std::string_view kShootingPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; worker-src 'self' blob:; img-src 'self' data: blob:; "
    "media-src 'self' blob:; frame-src 'self' blob:; style-src 'self' 'unsafe-inline'; connect-src 'self'";
constexpr std::string_view kHomePolicy =
    "default-src 'self'; script-src 'self'; img-src 'self'; frame-src 'self' blob:; "
    "style-src 'self' 'unsafe-inline'; connect-src 'self'";
constexpr std::string_view kAdminPolicy =
    "default-src 'self'; script-src 'self'; img-src 'self'; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self'; frame-ancestors 'none'";

}  // namespace

void serveBoothPage(const Site& site, const Store& store, Request& request, Response& response) {
  std::string page = site.backend() ? "admin" : "client";
  if (request.path() == "/camera") {
    if (!store.state().findEvent(request.query("event"))) {
      replyMissingEvent(response);
      return;
    }
    page = "camera";
  } else if (request.path() == "/standalone") {
    page = "standalone";
  }
  const auto& pages = builtinPages();
  const auto found = pages.find("web/" + page + ".html");
  if (found == pages.end()) {
    response.error(500, "页面缺失");
    return;
  }
  response.status = 200;
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.setHeader("Content-Security-Policy", page == "admin"    ? kAdminPolicy
                                                : page == "client" ? kHomePolicy
                                                                   : kShootingPolicy);
  response.body = replaceAll(found->second, "__TOKEN__", site.token);
}

void App::ServeHTTP(Request& request, Response& response) {
  const std::string& path = request.path();
  const auto method = request.method();

  // An absolute-form target names the host a second time; both must be ours.
  const std::string& authority = request.targetAuthority();
  if (request.header("Host") != site_.host || (!authority.empty() && authority != site_.host)) {
    response.error(403, "无效主机");
    return;
  }
  response.setHeader("Cache-Control", "no-store");
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.setHeader("X-Frame-Options", "DENY");
  response.setHeader("Cross-Origin-Resource-Policy", "same-origin");

  if (method == "GET" && path == "/api/ready") {
    response.status = 204;
    response.hasBody = false;
    return;
  }

  if (site_.backend() && (path == "/api/published" || path.starts_with("/api/upload/") || path == "/api/report")) {
    if (!sameSecret(request.header("Authorization"), "Bearer " + site_.token)) {
      response.error(401, "未授权");
      return;
    }
  } else if (method == "POST") {
    if (request.header("Origin") != site_.origin || !sameSecret(request.header("X-Mirelo-Token"), site_.token)) {
      response.error(403, "无效请求");
      return;
    }
  }

  if (method == "GET" && isAsset(path)) {
    serveAsset(path, response);
    return;
  }

  for (const auto& route : routes()) {
    if (!route.matches(method, path, site_.mode)) continue;
    if (route.lock == Route::Lock::Store) {
      std::lock_guard lock(store_.mutex());
      route.handler(*this, request, response);
    } else {
      route.handler(*this, request, response);
    }
    return;
  }
  replyNotFound(response);
}

}  // namespace mirelo

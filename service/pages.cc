// The built-in pages and assets as the gate serves them: which file each page is and what it
// may load, and which built-in files are served under /assets/.
#include "pages.h"

namespace mirelo {

namespace {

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

// The slideshow on the wall shows the history's photos and plays its videos, from the service alone.
constexpr std::string_view kSlideshowPolicy =
    "default-src 'self'; script-src 'self'; img-src 'self'; media-src 'self'; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self'; frame-ancestors 'none'";

struct BoothPage {
  std::string_view path;
  Route::Modes modes;
  std::string_view file;
  std::string_view policy;
  // Whether the page needs the stored event named by the query's `event`.
  bool forEvent = false;
};

constexpr BoothPage kPages[] = {
    {"/", Route::Modes::Client, "web/client.html", kHomePolicy},
    {"/", Route::Modes::Backend, "web/admin.html", kAdminPolicy},
    {"/camera", Route::Modes::Both, "web/camera.html", kShootingPolicy, true},
    {"/standalone", Route::Modes::Both, "web/standalone.html", kShootingPolicy},
    {"/slideshow", Route::Modes::Both, "web/slideshow.html", kSlideshowPolicy, true},
};

const BoothPage* pageFor(std::string_view path, Mode mode) {
  for (const auto& page : kPages) {
    if (page.path != path) continue;
    if (page.modes == Route::Modes::Client && mode != Mode::Client) continue;
    if (page.modes == Route::Modes::Backend && mode != Mode::Backend) continue;
    return &page;
  }
  return nullptr;
}

constexpr std::string_view kAssetPrefix = "/assets/";
constexpr std::string_view kWhiteLogo = "/assets/mirelo-white.svg";

// Every built-in file but the documents is an asset, so a file the build embeds is served with
// no second list to keep. LUT names are asked of the file set, so an unknown one is "missing"
// rather than "no such route".
bool isAsset(std::string_view path) {
  if (!path.starts_with(kAssetPrefix)) return false;
  if (path == kWhiteLogo || (path.starts_with("/assets/luts/") && path.ends_with(".png"))) return true;
  const std::string file = "web/" + std::string(path.substr(kAssetPrefix.size()));
  return !file.ends_with(".html") && builtinPages().contains(file);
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

}  // namespace

void serveAsset(const Request& request, Response& response) {
  const std::string& path = request.path();
  if (!isAsset(path)) {
    replyNotFound(response);
    return;
  }
  const bool white = path == kWhiteLogo;
  const std::string name = white ? "web/mirelo.svg" : "web/" + path.substr(kAssetPrefix.size());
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

void serveBoothPage(const Site& site, const Store& store, Request& request, Response& response) {
  const BoothPage* page = pageFor(request.path(), site.mode);
  if (!page) {
    replyNotFound(response);
    return;
  }
  if (page->forEvent && !store.state().findEvent(request.query("event"))) {
    replyMissingEvent(response);
    return;
  }
  const auto& pages = builtinPages();
  const auto found = pages.find(page->file);
  if (found == pages.end()) {
    response.error(500, "页面缺失");
    return;
  }
  response.status = 200;
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.setHeader("Content-Security-Policy", page->policy);
  response.body = replaceAll(found->second, "__TOKEN__", site.token);
}

}  // namespace mirelo

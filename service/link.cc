/*
 * Moves events and photos between a client and a backend, with app.backend() deciding which role's
 * routes linkCoreRoute answers. A photo taken on a client waits in the outbox folder until
 * syncRemote posts it to the backend's upload route, which files it under photos; a backend files
 * its own photos there directly. Events travel the other way: publish stores them, and syncRemote
 * fetches the whole list before it uploads anything. Handlers change state by editing a copy of
 * app.s and passing it to persist, so a request refused earlier leaves the state as it was.
 */
#include "link.h"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "remote.h"

namespace mirelo {

namespace {

// Request body limits.
constexpr std::int64_t kSettingsBytes = 16384;
constexpr std::int64_t kPublishBytes = 48LL * 1024 * 1024;
constexpr std::int64_t kPhotoBytes = 32LL * 1024 * 1024;
constexpr std::size_t kMaxPublishedPapers = 15;

constexpr std::string_view kPngDataURL = "data:image/png;base64,";
constexpr std::string_view kSyncFailed = "同步失败，已下载活动仍可使用：";

// An empty server means "sync with the stored configuration"; the token is then ignored as well.
struct LinkSettings {
  static constexpr bool jsonRecord = true;
  std::string server;
  std::string token;
  template <class Visitor>
  void fields(Visitor& v) {
    v("server", server);
    v("token", token);
  }
};

// substr clips to the text's length, so a text shorter than the prefix simply compares unequal.
// endsWith needs its size test because the unsigned subtraction would wrap.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The start of a JPEG stream; enough to turn away what is plainly something else.
bool jpegStart(std::string_view body) {
  // The casts matter where char is signed: 0xFF would otherwise compare as -1.
  return body.size() >= 4 && static_cast<unsigned char>(body[0]) == 0xFF && static_cast<unsigned char>(body[1]) == 0xD8;
}

// Whether the text holds nothing but Unicode white space (or nothing at all).
bool blank(std::string_view text) {
  // Decodes UTF-8 by hand, one character per round. The ideographic space E3 80 80 starts as 3,
  // becomes 0xC0, then 0x3000, and counts as white space.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    char32_t code = 0;
    std::size_t length = 0;
    if (byte < 0x80) {
      code = byte;
      length = 1;
    } else if ((byte & 0xE0) == 0xC0) {
      code = byte & 0x1F;
      length = 2;
    } else if ((byte & 0xF0) == 0xE0) {
      code = byte & 0x0F;
      length = 3;
    } else {
      return false;  // four-byte characters hold no white space; stray bytes are not white space
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // C0 A0 decodes to 0x20 but is refused here, so an over-long space makes the text non-blank.
    if (code < (length == 2 ? 0x80u : length == 3 ? 0x800u : 0u)) return false;  // over-long forms are not text
    const bool space = code == ' ' || (code >= '\t' && code <= '\r') || code == 0x85 || code == 0xA0 ||
                       code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 ||
                       code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000;
    if (!space) return false;
    i += length;
  }
  return true;
}


std::string eventListJSON(const std::vector<Event>& events) {
  std::string out = "[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) out += ',';
    appendEventJSON(out, events[i]);
  }
  out += ']';
  return out;
}

// Treats a missing list like an empty one. The static vector gives the returned reference
// something that outlives the call.
const std::vector<Event>& storedEvents(const App& app) {
  static const std::vector<Event> none;
  return app.s.Events ? *app.s.Events : none;
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

// ---- Client ---------------------------------------------------------------------------------

void sync(App& app, Request& request, Response& response) {
  LinkSettings settings;
  if (!readJSON(request, settings, kSettingsBytes)) {
    response.error(400, "配置无效");
    return;
  }
  if (!settings.server.empty()) {
    // Trailing slashes go first, so that the comparison with the stored address ignores them and
    // appending "/api/…" yields a single slash.
    std::string server = settings.server;
    while (!server.empty() && server.back() == '/') server.pop_back();
    const std::string& stored = app.s.config.Server;
    // Photos already waiting belong to the backend they were taken for.
    if (!stored.empty() && server != stored && app.pending() > 0) {
      response.error(409, "请先同步待上传照片，再更换后台地址");
      return;
    }
    if (!validServer(server)) {
      response.error(400, "仅支持 HTTPS 或本机服务地址");
      return;
    }
    State next = app.s;
    // Server and token are replaced together: an empty token in the request overwrites the stored
    // one.
    next.config = Config{.Server = std::move(server), .Token = std::move(settings.token)};
    if (auto status = app.persist(std::move(next)); !status.ok()) {
      response.error(500, status.error);
      return;
    }
  }
  // syncRemote takes its address and token from app.s.config, so new settings have to be persisted
  // before it runs. They stay stored even if the sync then fails with 503.
  int uploaded = 0;
  if (auto status = syncRemote(app, uploaded); !status.ok()) {
    response.error(503, std::string(kSyncFailed) + status.error);
    return;
  }
  std::string out;
  JsonWriter(out).beginObject()
      .key("events").integer(static_cast<std::int64_t>(storedEvents(app).size()))
      .key("uploaded").integer(uploaded)
      .endObject();
  response.json(200, std::move(out));
}

// ---- Both modes ------------------------------------------------------------------------------

void savePhoto(App& app, Request& request, Response& response) {
  // The event is looked up before the body is read, so a photo for an unknown event is refused
  // without taking in up to 32 MiB.
  const std::string event = request.query("event");
  if (!app.s.findEvent(event)) {
    response.error(404, "活动不存在");
    return;
  }
  std::string body;
  if (!request.readBody(kPhotoBytes, body) || !jpegStart(body)) {
    response.error(400, "照片格式无效");
    return;
  }
  // The event passed the stored-event lookup, and stored identifiers passed the pattern.
  const std::string name = event + "_" + randID() + ".jpg";
  const std::string folder = app.backend() ? "photos" : "outbox";
  if (auto status = atomic(app.path(folder + "/" + name), body); !status.ok()) {
    response.error(500, status.error);
    return;
  }
  std::string out;
  JsonWriter(out).beginObject().key("id").string(name).endObject();
  response.json(200, std::move(out));
}

// ---- Backend ---------------------------------------------------------------------------------

void publish(App& app, Request& request, Response& response) {
  Event event;
  if (!readJSON(request, event, kPublishBytes) || blank(event.Name) ||
      (event.Papers && event.Papers->size() > kMaxPublishedPapers)) {
    response.error(400, "活动信息无效");
    return;
  }
  // An empty ID asks for a new event; a given one may replace a stored event below.
  if (event.ID.empty()) event.ID = randID();
  if (!validID(event.ID)) {
    response.error(400, "活动编号无效");
    return;
  }
  // Overwrites whatever version the request carried with this machine's time.
  event.Version = now();
  if (event.Papers) {
    for (auto& paper : *event.Papers) {
      const std::string_view data = paper.Data.str();
      if (!startsWith(data, kPngDataURL)) {
        response.error(400, "只支持 PNG 相纸");
        return;
      }
      // The same image gets the same identifier, whoever publishes it and whenever.
      std::string digest = sha256Hex(data);
      // The first 32 of the 64 hex digits form the ID. They must be copied out before the digest
      // is moved into Version.
      paper.ID = digest.substr(0, 32);
      paper.Version = std::move(digest);
    }
  }
  State next = app.s;
  std::vector<Event> events = storedEvents(app);
  bool replaced = false;
  // Replacing in place keeps the event's position in the list; a new one goes to the end. The
  // event is copied because the response still needs it, with its assigned identifiers.
  for (auto& stored : events) {
    if (stored.ID == event.ID) {
      stored = event;
      replaced = true;
    }
  }
  if (!replaced) events.push_back(event);
  next.Events = std::move(events);
  if (auto status = app.persist(std::move(next)); !status.ok()) {
    response.error(500, status.error);
    return;
  }
  std::string out;
  appendEventJSON(out, event);
  response.json(200, std::move(out));
}

void receiveUpload(App& app, Request& request, Response& response) {
  // linkCoreRoute has already matched this prefix. A path that ends right after it gives an empty
  // name, which fails the checks below.
  const std::string name = request.path().substr(std::string_view("/api/upload/").size());
  const std::string_view stem = std::string_view(name).substr(0, name.size() - (endsWith(name, ".jpg") ? 4 : 0));
  const auto underscore = stem.find('_');
  // The name must be event_photo.jpg with exactly one underscore, and the event must be stored.
  // The npos test comes before the substr calls that rely on the position. All of this precedes
  // the use of the name in a file path.
  const bool valid = endsWith(name, ".jpg") && underscore != std::string_view::npos &&
                     validID(stem.substr(0, underscore)) && validID(stem.substr(underscore + 1)) &&
                     stem.find('_', underscore + 1) == std::string_view::npos &&
                     app.s.findEvent(stem.substr(0, underscore));
  if (!valid) {
    response.error(400, "照片编号无效");
    return;
  }
  std::string body;
  if (!request.readBody(kPhotoBytes, body) || !jpegStart(body)) {
    response.error(400, "照片无效");
    return;
  }
  // The client's name is kept, so a photo sent again after a lost answer goes to the same path
  // instead of becoming a second photo.
  if (auto status = atomic(app.path("photos/" + name), body); !status.ok()) {
    response.error(500, status.error);
    return;
  }
  std::string out;
  JsonWriter(out).beginObject().key("id").string(name).endObject();
  response.json(200, std::move(out));
}

}  // namespace

// A missing or unreadable folder gives an empty list, since errors go to ec instead of being
// thrown. Sorting fixes the upload order, which directory iteration leaves open.
std::vector<std::string> outboxPhotos(const App& app) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(app.path("outbox"), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (endsWith(name, ".jpg")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The download must succeed as a whole or an error is returned; uploads are best effort, and Ok
// can come back with photos still waiting. uploaded counts those sent and removed from the outbox.
Status syncRemote(App& app, int& uploaded) {
  uploaded = 0;
  const std::string server = app.s.config.Server;
  if (!validServer(server)) return Status::Error("无效服务器地址");
  Remote remote(app.s.config.Token);

  RemoteAnswer answer;
  if (auto status = remote.exchange("GET", server + "/api/published", "", "", answer); !status.ok()) return status;
  if (answer.status != 200) return Status::Error("服务器返回 " + std::to_string(answer.status));
  std::vector<Event> events;
  {
    std::string error;
    // A cut answer is incomplete JSON and fails here.
    if (!decodeJSON(answer.body, events, &error)) return Status::Error(error);
    answer.body = std::string();
  }
  // The whole list is checked before any of it is stored, so one bad event or paper keeps the
  // previous events in place.
  for (const auto& event : events) {
    if (!validID(event.ID)) return Status::Error("无效活动");
    if (event.Papers)
      for (const auto& paper : *event.Papers)
        if (!startsWith(paper.Data.str(), kPngDataURL)) return Status::Error("相纸格式不支持");
  }
  State next = app.s;
  // The fetched list replaces the stored one entirely: events the backend no longer publishes
  // disappear here, while the configuration is carried over in the copy.
  next.Events = std::move(events);
  next.Synced = now();
  if (auto status = app.persist(std::move(next)); !status.ok()) return status;

  for (const auto& name : outboxPhotos(app)) {
    const std::string path = app.path("outbox/" + name);
    std::string photo;
    if (!readFile(path, photo)) continue;
    const std::string url = server + "/api/upload/" + boost::urls::encode(name, boost::urls::pchars);
    // A failed photo is skipped, not fatal: its file stays in the outbox for the next sync, and
    // the loop goes on to the others.
    if (!remote.exchange("POST", url, "image/jpeg", photo, answer).ok()) continue;
    if (answer.status != 200) continue;
    std::error_code ec;
    // The local copy goes only after a 200. If removal fails, the photo is not counted and will be
    // sent again under the same name.
    if (std::filesystem::remove(path, ec) && !ec) ++uploaded;
  }
  return Status::Ok();
}

// Returns true once a handler has answered, even with an error; false means no route matched and
// the response is untouched.
bool linkCoreRoute(App& app, Request& request, Response& response) {
  const std::string& path = request.path();
  const auto method = request.method();
  if (method == "POST" && path == "/api/photo") {
    savePhoto(app, request, response);
    return true;
  }
  // Each role leaves the other's routes unmatched: a client knows only sync besides the shared
  // photo route, and a backend does not offer sync.
  if (!app.backend()) {
    if (method == "POST" && path == "/api/sync") {
      sync(app, request, response);
      return true;
    }
    return false;
  }
  if (method == "GET" && path == "/api/published") {
    response.json(200, eventListJSON(storedEvents(app)));
    return true;
  }
  if (method == "POST" && path == "/api/publish") {
    publish(app, request, response);
    return true;
  }
  if (method == "POST" && startsWith(path, "/api/upload/")) {
    receiveUpload(app, request, response);
    return true;
  }
  return false;
}

}  // namespace mirelo

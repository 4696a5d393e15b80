#include "link.h"

#include <dirent.h>

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <filesystem>
#include <mutex>

#include "text.h"
#include "files.h"
#include "ids.h"
#include "log.h"
#include "media.h"
#include "share_token.h"
#include "shares.h"

namespace mirelo {

namespace {

// Request body limits.
constexpr std::int64_t kSettingsBytes = 16384;
// Papers travel inside the JSON as base64, which takes four characters for three bytes, so 48 MiB
// of body holds at most about 36 MiB of image data.
constexpr std::int64_t kPublishBytes = 48LL * 1024 * 1024;
constexpr std::size_t kMaxPublishedPapers = 15;

// Demanded both when an event is published and when it is downloaded, so the two checks must stay
// in step.
constexpr std::string_view kPngDataURL = "data:image/png;base64,";
// The reason from syncRemote() is appended. The promise that downloaded events stay usable holds
// because the stored list is replaced only after the new one has been checked.
constexpr std::string_view kSyncFailed = "同步失败，已下载活动仍可使用：";

// An empty server means a sync with the stored settings; the token is then ignored too.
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

// Whether the text holds nothing but Unicode white space (or nothing at all).
bool blank(std::string_view text) {
  // Decodes UTF-8 by hand, one character per pass. The ideographic space E3 80 80 starts as 3,
  // becomes 0xC0 after the second byte and 0x3000 after the third, which is in the list below.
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
    // A character cut off at the end of the text is not white space, and the check keeps the loop
    // below inside the view.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // For instance C0 A0 decodes to 0x20, which would otherwise count as a plain space.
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

// A process is one booth; its syncs take turns.
std::mutex& syncMutex() {
  static std::mutex mu;
  return mu;
}

// Returns a reference, to a shared empty list when the state has none; otherwise it is good only
// as long as the state it came from.
const std::vector<Event>& storedEvents(const State& state) {
  static const std::vector<Event> none;
  return state.Events ? *state.Events : none;
}

// Every downloaded event is one that may be stored, checked before anything changes.
Status checkPublished(const std::vector<Event>& events) {
  for (const auto& event : events) {
    if (!validID(event.ID)) return Status::Error("无效活动");
    if (event.Papers)
      for (const auto& paper : *event.Papers)
        if (!paper.Data.str().starts_with(kPngDataURL)) return Status::Error("相纸格式不支持");
  }
  return Status::Ok();
}

std::string withoutTrailingSlashes(std::string server) {
  while (!server.empty() && server.back() == '/') server.pop_back();
  return server;
}

}  // namespace

// ---- Client ---------------------------------------------------------------------------------

void replyLinkState(const Site& site, const Store& store, Response& response) {
  const Config& config = store.state().config;
  std::string out;
  // Whether a key is stored, never the key: it opens the backend to whoever holds it.
  JsonWriter(out).beginObject()
      .key("keySaved").boolean(!config.Token.empty())
      .key("pending").integer(countOutboxPhotos(site))
      .key("server").string(config.Server)
      .key("synced").string(store.state().Synced)
      .endObject();
  response.json(200, std::move(out));
}

void testBackendLink(Store& store, Request& request, Response& response) {
  LinkSettings settings;
  if (!readJSON(request, settings, kSettingsBytes)) {
    response.error(400, "配置无效");
    return;
  }
  std::string server = withoutTrailingSlashes(settings.server);
  std::string key = std::move(settings.token);
  if (server.empty()) {
    std::lock_guard lock(store.mutex());
    server = store.state().config.Server;
    key = store.state().config.Token;
  }
  if (!validServer(server)) {
    response.error(400, "仅支持 HTTPS 或本机服务地址");
    return;
  }
  HttpClient remote(backendLinkOptions(std::move(key)));
  const auto answer = remote.perform({.method = "GET", .url = server + "/api/published"});
  if (!answer) {
    response.error(503, "无法连接后台，请检查地址和网络：" + answer.error());
    return;
  }
  if (answer->status == 401) {
    response.error(503, "同步密钥不正确，后台拒绝了连接（服务器返回 401）");
    return;
  }
  if (answer->status != 200) {
    response.error(503, "服务器返回 " + std::to_string(answer->status));
    return;
  }
  std::vector<Event> events;
  if (auto status = decodeJSON(answer->body, events); !status.ok()) {
    response.error(503, "该地址的回答不是 Mirelo 后台的活动列表：" + status.error);
    return;
  }
  if (auto status = checkPublished(events); !status.ok()) {
    response.error(503, status.error);
    return;
  }
  std::string out;
  JsonWriter(out).beginObject().key("events").integer(static_cast<std::int64_t>(events.size())).endObject();
  response.json(200, std::move(out));
}

void syncWithBackend(const Site& site, Store& store, Request& request, Response& response) {
  LinkSettings settings;
  if (!readJSON(request, settings, kSettingsBytes)) {
    response.error(400, "配置无效");
    return;
  }
  // One sync at a time: the settings it uses stay those it stored, and no photo goes twice.
  std::lock_guard syncing(syncMutex());
  if (!settings.server.empty()) {
    std::string server = withoutTrailingSlashes(settings.server);
    std::lock_guard lock(store.mutex());
    const std::string& stored = store.state().config.Server;
    // Photos already waiting belong to the backend they were taken for.
    if (!stored.empty() && server != stored && countOutboxPhotos(site) > 0) {
      response.error(409, "请先同步待上传照片，再更换后台地址");
      return;
    }
    if (!validServer(server)) {
      response.error(400, "仅支持 HTTPS 或本机服务地址");
      return;
    }
    State next = store.state();
    next.config = Config{.Server = std::move(server), .Token = std::move(settings.token)};
    if (auto status = store.persist(std::move(next)); !status.ok()) {
      replyFailure(response, status);
      return;
    }
  }
  const auto uploaded = syncRemote(site, store);
  if (!uploaded) {
    response.error(503, std::string(kSyncFailed) + uploaded.error());
    return;
  }
  std::int64_t events = 0;
  {
    std::lock_guard lock(store.mutex());
    events = static_cast<std::int64_t>(storedEvents(store.state()).size());
  }
  std::string out;
  JsonWriter(out).beginObject().key("events").integer(events).key("uploaded").integer(*uploaded).endObject();
  response.json(200, std::move(out));
}

// ---- Both modes ------------------------------------------------------------------------------

void saveLinkPhoto(const Site& site, Store& store, PhotoStore& photos, Request& request, Response& response) {
  const std::string event = request.query("event");
  {
    std::lock_guard lock(store.mutex());
    if (!store.available().ok()) {
      replyError(response, store.available());
      return;
    }
    if (!store.state().findEvent(event)) {
      replyMissingEvent(response);
      return;
    }
  }
  std::string body;
  if (!request.readBody(kPhotoLimit, body) || !hasSignature(MediaKind::Photo, body)) {
    response.error(400, "照片格式无效");
    return;
  }
  // The event passed the stored-event lookup, and stored identifiers passed the pattern. The name
  // is new, so the file needs no lock: a sync lists the outbox and sees it whole or not at all.
  const std::string name = mediaName(event + "_" + randID(), MediaKind::Photo);
  if (auto status = site.backend() ? photos.put(name, body) : atomic(site.path("outbox/" + name), body); !status.ok()) {
    replyError(response, status);
    return;
  }
  std::string out;
  JsonWriter(out).beginObject().key("id").string(name).endObject();
  response.json(200, std::move(out));
}

// ---- Backend ---------------------------------------------------------------------------------

void replyPublishedEvents(const Store& store, Response& response) {
  // With no events this is "[]", which a booth's sync accepts as a valid, empty list.
  response.json(200, eventListJSON(storedEvents(store.state())));
}

void publishEvent(Store& store, Request& request, Response& response) {
  Event event;
  if (!readJSON(request, event, kPublishBytes) || blank(event.Name) ||
      (event.Papers && event.Papers->size() > kMaxPublishedPapers)) {
    response.error(400, "活动信息无效");
    return;
  }
  if (event.ID.empty()) event.ID = randID();
  if (!validID(event.ID)) {
    response.error(400, "活动编号无效");
    return;
  }
  event.Version = now();
  if (event.Papers) {
    for (auto& paper : *event.Papers) {
      const std::string_view data = paper.Data.str();
      if (!data.starts_with(kPngDataURL)) {
        response.error(400, "只支持 PNG 相纸");
        return;
      }
      // The same image gets the same identifier, whoever publishes it and whenever.
      std::string digest = sha256Hex(data);
      paper.ID = digest.substr(0, 32);
      paper.Version = std::move(digest);
    }
  }
  std::lock_guard lock(store.mutex());
  State next = store.state();
  next.upsertEvent(event);
  // A database that is down answers 503 and one changed meanwhile on another node 409; a
  // failed write of the state file stays the service's own failure.
  if (auto status = store.persist(std::move(next)); !status.ok()) {
    replyError(response, status);
    return;
  }
  std::string out;
  appendEventJSON(out, event);
  response.json(200, std::move(out));
}

void receiveBoothUpload(Store& store, PhotoStore& photos, ShareLedger& shares, Request& request, Response& response) {
  const std::string name = request.path().substr(std::string_view("/api/upload/").size());
  const bool photo = mediaKindOfName(name) == MediaKind::Photo;
  const std::string_view stem =
      std::string_view(name).substr(0, name.size() - (photo ? mediaFormat(MediaKind::Photo).suffix.size() : 0));
  const auto underscore = stem.find('_');
  bool valid = photo && underscore != std::string_view::npos &&
               validID(stem.substr(0, underscore)) && validID(stem.substr(underscore + 1)) &&
               stem.find('_', underscore + 1) == std::string_view::npos;
  if (valid) {
    std::lock_guard lock(store.mutex());
    // Not knowing the latest events, the photo cannot be told from one for no event: the booth
    // keeps it and sends it again.
    if (!store.available().ok()) {
      replyError(response, store.available());
      return;
    }
    valid = store.state().findEvent(stem.substr(0, underscore)) != nullptr;
  }
  if (!valid) {
    replyBadPhotoID(response);
    return;
  }
  const std::string token = request.header(kShareTokenHeader);
  if (!token.empty() && !validShareToken(token)) {
    replyBadPhotoID(response);
    return;
  }
  std::string body;
  if (!request.readBody(kPhotoLimit, body) || !hasSignature(MediaKind::Photo, body)) {
    response.error(400, "照片无效");
    return;
  }
  // Answered only once the store holds the photo; a store that is down answers 503 and the booth
  // keeps the photo in its outbox for the next sync.
  if (auto status = photos.put(name, body); !status.ok()) {
    replyError(response, status);
    return;
  }
  // The guest's link opens the photo from now on. A token issued for another event or naming
  // another photo opens nothing new; the photo is kept all the same, as a refusal would only
  // bring it back at every sync.
  if (!token.empty()) {
    if (auto status = shares.land(token, std::string(stem.substr(0, underscore)), name); !status.ok())
      logLine("upload " + name + ": share token not taken: " + status.error);
  }
  std::string out;
  JsonWriter(out).beginObject().key("id").string(name).endObject();
  response.json(200, std::move(out));
}

bool validServer(std::string_view server) {
  auto parsed = boost::urls::parse_uri(server);
  if (!parsed) return false;
  const auto& url = *parsed;
  if (!url.has_authority() || url.encoded_host().empty()) return false;
  // Callers append "/api/..." to the text as it stands, so a path, query or fragment would garble
  // the address.
  if (url.has_userinfo() || !url.encoded_path().empty() || url.has_query() || url.has_fragment()) return false;
  const std::string scheme = lowercase(url.scheme());
  if (scheme == "https") return true;
  // Plain HTTP is allowed for this literal host alone; "localhost" is refused. A port is fine, as
  // it is not part of the host.
  return scheme == "http" && url.encoded_host() == "127.0.0.1";
}

// Shared by sync and health reports, the latter with a shorter time limit. Kept connections let
// the photos of one sync reuse the download's connection.
HttpClientOptions backendLinkOptions(std::string bearer) {
  return {.timeLimit = std::chrono::seconds(25),
          .protocols = "http,https",
          .refuseRedirects = true,
          .keepConnections = true,
          .bearer = std::move(bearer)};
}

int countOutboxPhotos(const Site& site) {
  int count = 0;
  DIR* directory = ::opendir(site.path("outbox").c_str());
  if (!directory) return 0;
  while (const dirent* entry = ::readdir(directory)) {
    if (mediaKindOfName(entry->d_name) == MediaKind::Photo) ++count;
  }
  ::closedir(directory);
  return count;
}

std::vector<std::string> outboxPhotos(const Site& site) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(site.path("outbox"), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (mediaKindOfName(name) == MediaKind::Photo) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

ErrorOr<int> syncRemote(const Site& site, Store& store) {
  Config link;
  {
    std::lock_guard lock(store.mutex());
    link = store.state().config;
  }
  if (!validServer(link.Server)) return Status::Error("无效服务器地址");
  HttpClient remote(backendLinkOptions(link.Token));

  // The exchanges run without the state lock, so that the pages and the other routes answer
  // while a backend or its photo store is slow; only the commit takes it.
  std::vector<Event> events;
  {
    auto answer = remote.perform({.method = "GET", .url = link.Server + "/api/published"});
    if (!answer) return answer.status();
    if (answer->status != 200) return Status::Error("服务器返回 " + std::to_string(answer->status));
    // A cut answer is incomplete JSON and fails here.
    if (auto status = decodeJSON(answer->body, events); !status.ok()) return status;
  }
  if (auto status = checkPublished(events); !status.ok()) return status;
  {
    std::lock_guard lock(store.mutex());
    State next = store.state();
    next.Events = std::move(events);
    next.Synced = now();
    if (auto status = store.persist(std::move(next)); !status.ok()) return status;
  }

  {
    std::vector<std::string> ids;
    {
      std::lock_guard lock(store.mutex());
      for (const auto& event : storedEvents(store.state())) ids.push_back(event.ID);
    }
    // Asked for after the commit, so a new event's first photo already finds its tokens.
    refillShareTokens(site, remote, link.Server, ids);
  }

  int uploaded = 0;
  const std::string outbox = site.path("outbox");
  for (const auto& name : outboxPhotos(site)) {
    const std::string path = outbox + "/" + name;
    const auto photo = readFile(path);
    if (!photo) continue;
    const std::string url = link.Server + "/api/upload/" + boost::urls::encode(name, boost::urls::pchars);
    std::vector<std::string> headers = {"Content-Type: " + std::string(contentType(MediaKind::Photo))};
    const std::string token = keptShareToken(outbox, name);
    if (!token.empty()) headers.push_back(std::string(kShareTokenHeader) + ": " + token);
    const auto answer = remote.perform({.method = "POST", .url = url, .headers = std::move(headers), .body = {*photo}});
    // The backend's photo store is down: the rest would only wait for the same answer.
    if (answer && answer->status == 503) break;
    if (!answer || answer->status != 200) continue;
    std::error_code ec;
    if (std::filesystem::remove(path, ec) && !ec) ++uploaded;
    if (!token.empty()) noteShareUploaded(site, token);
    std::filesystem::remove(shareSidecar(outbox, name), ec);
  }
  refreshShareViews(site, remote, link.Server);
  return uploaded;
}

}  // namespace mirelo

/*
 * Runs a second HTTP listener on one chosen IPv4 address, where guests open a share link, and
 * provides the JSON handlers that configure it and hand out tokens. A reserved token starts with
 * an empty poster, later gains the name of a saved photo, and serve() turns that state into a
 * waiting page, a ready page or media. Settings, the token and view maps and the server are shared
 * under mu_. The private listener helpers expect the caller to hold that lock, and a running
 * listener must be stopped before another is started.
 */
#include "local_share.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <filesystem>

#include "byte_range.h"
#include "files.h"
#include "log.h"
#include "media.h"
#include "share_token.h"

namespace mirelo {

namespace {

// Size limit handed to readJSON by both POST handlers below.
constexpr std::int64_t kSettingsBody = 4096;

struct EventBody {
  static constexpr bool jsonRecord = true;
  std::string event;
  template <class Visitor>
  void fields(Visitor& v) {
    v("event", event);
  }
};

// What Android and Apple devices ask to learn whether a network lets them out: answered as a
// network that does, so that a guest's link opens in the phone's own browser (which can save a
// photo) rather than in a sign-in sheet (which cannot).
constexpr std::string_view kAppleSuccess = "<HTML><HEAD><TITLE>Success</TITLE></HEAD><BODY>Success</BODY></HTML>";

std::string settingsPath(const Site& site) { return site.path("local-share.json"); }

// Whether `address` is an IPv4 address this listener may take: not every address at once, and not
// the loopback service's own.
bool acceptableAddress(const std::string& address) {
  // inet_pton takes only a full dotted quad, so "localhost" and "10.0.0" fail here.
  in_addr parsed{};
  if (::inet_pton(AF_INET, address.c_str(), &parsed) != 1) return false;
  const std::uint32_t host = ntohl(parsed.s_addr);
  if (host == INADDR_ANY || host == INADDR_LOOPBACK || host == INADDR_BROADCAST) return false;
  // Another loopback address serves a trial on this machine; any other must be one of its own.
  if ((host >> 24) == 127) return true;
  for (const auto& [name, own] : localAddresses())
    if (own == address) return true;
  return false;
}

// Puts a backslash before each character that has a meaning in the join text, so "pa;ss:1" becomes
// "pa\;ss\:1". Bytes of multi-byte UTF-8 characters never match these and pass through unchanged.
std::string escapeWifi(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == ';' || c == ',' || c == ':' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string wifiJoinText(const std::string& ssid, const std::string& password) {
  // Without a network name there is nothing to join, so the result is empty even when a password
  // is set.
  if (ssid.empty()) return {};
  if (password.empty()) return "WIFI:T:nopass;S:" + escapeWifi(ssid) + ";;";
  return "WIFI:T:WPA;S:" + escapeWifi(ssid) + ";P:" + escapeWifi(password) + ";;";
}

std::vector<std::pair<std::string, std::string>> localAddresses() {
  std::vector<std::pair<std::string, std::string>> found;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return found;
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // ifa_addr may be null for an interface, so that test has to come before the family is read.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || (entry->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) found.emplace_back(entry->ifa_name, text);
  }
  ::freeifaddrs(list);
  return found;
}

// Keeps a reference to the site and a view of the page text, so both must outlive this object.
// With a backend the settings file is not read, the defaults stay (off), and start() does nothing.
LocalShare::LocalShare(const Site& site, std::string historyFolder, std::string_view page)
    : site_(site), history_(std::move(historyFolder)), page_(page), limit_(kSharePageRequestsPerMinute) {
  if (site_.backend()) return;
  const auto text = readFile(settingsPath(site_));
  if (!text) return;
  if (auto status = decodeJSON(*text, settings_); !status.ok()) {
    logLine("local share: " + settingsPath(site_) + " ignored: " + status.error);
    // A failed decode may have filled some fields; resetting them all leaves the listener off.
    settings_ = {};
  }
}

// The server's handler calls back into this object, so the listener thread is joined before the
// members go away.
LocalShare::~LocalShare() {
  std::lock_guard lock(mu_);
  stopListener();
}

void LocalShare::start() {
  std::lock_guard lock(mu_);
  if (!settings_.enabled) return;
  // Failure is only logged: settings_ stays enabled while server_ stays null, so running() reports
  // false and links come out empty.
  if (auto status = startListener(settings_); !status.ok()) logLine("local share: " + status.error);
}

// Call with mu_ held and no listener running: assigning to a thread that is still joinable ends
// the program.
Status LocalShare::startListener(const LocalShareSettings& settings) {
  auto server = std::make_unique<Server>(ServerLimits{.connections = 64},
                                         [this](Request& request, Response& response) { serve(request, response); });
  // Binding happens here, before the thread exists, so an address or port already in use is
  // returned to the caller and server_ is left unset.
  if (auto error = server->listenOn(settings.address, std::to_string(settings.port)); !error.empty())
    return Status::InvalidArgument("无法在 " + settings.address + ":" + std::to_string(settings.port) + " 上开启分享：" + error);
  server_ = std::move(server);
  // The thread holds a plain pointer, which stays valid because the server object does not move
  // when its unique_ptr does.
  thread_ = std::thread([server = server_.get()] {
    if (auto error = server->serve(); !error.empty()) logLine("local share: " + error);
  });
  return Status::Ok();
}

// Does nothing when no server is held, so apply() can call it in any state. Leaves server_ null,
// which is how the rest of the class knows the listener is off.
void LocalShare::stopListener() {
  if (!server_) return;
  // Stop comes before join; otherwise join would wait on a serve loop nobody has told to end.
  server_->stop();
  if (thread_.joinable()) thread_.join();
  // Connections it accepted may still be answering through it: a stopped server is kept.
  retired_.push_back(std::move(server_));
}

Status LocalShare::apply(const LocalShareSettings& asked) {
  LocalShareSettings next = asked;
  next.version = kSharesVersion;
  std::lock_guard lock(mu_);
  // An empty password means "keep the stored one", since the settings reply never shows it to the
  // page.
  if (next.password.empty()) next.password = settings_.password;
  // Checked before the old listener is touched, so a refused request leaves it running. Address
  // and port are not checked when turning off, so {"enabled":false} alone is enough.
  if (next.enabled && (!acceptableAddress(next.address) || next.port < 1 || next.port > 65535))
    return Status::InvalidArgument("请选择本机的网络地址");
  // The old listener gives way first: the new one may want its address and port.
  stopListener();
  if (next.enabled) {
    if (auto status = startListener(next); !status.ok()) {
      // settings_ still holds the previous values, so this brings the old listener back. If that
      // fails as well, server_ stays null and the first error is the one reported.
      if (settings_.enabled) (void)startListener(settings_);
      return status;
    }
  }
  std::string out;
  JsonWriter writer(out);
  encodeValue(writer, next);
  // Written only after the new address has been bound, so one that cannot be bound is never
  // stored. A failed write undoes the switch in the same way.
  if (auto status = atomic(settingsPath(site_), out); !status.ok()) {
    stopListener();
    if (settings_.enabled) (void)startListener(settings_);
    return status;
  }
  // Assigned last, because both fallbacks above restart from the old value.
  settings_ = std::move(next);
  return Status::Ok();
}

LocalShareSettings LocalShare::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

bool LocalShare::running() const {
  std::lock_guard lock(mu_);
  return server_ != nullptr;
}

std::string LocalShare::linkOf(const std::string& token) const {
  std::lock_guard lock(mu_);
  // apply() changes server_ and settings_ under one lock, so a held server means the address and
  // port below are the ones it is bound to.
  if (!server_) return {};
  std::string link = "http://";
  link.append(settings_.address);
  if (settings_.port != 80) link.append(":").append(std::to_string(settings_.port));
  return link.append("/s/").append(token);
}

std::string LocalShare::wifiText() const {
  std::lock_guard lock(mu_);
  return server_ ? wifiJoinText(settings_.ssid, settings_.password) : std::string();
}

void LocalShare::remember(const std::string& token, const std::string& poster) {
  std::lock_guard lock(mu_);
  // A later call replaces the earlier value, which lets a token reserved with an empty poster
  // receive its real one.
  posters_[token] = poster;
}

std::int64_t LocalShare::viewsOf(const std::string& poster) const {
  std::lock_guard lock(mu_);
  // Uses find so that asking about an unopened photo adds no entry. Counts live in memory and
  // start from zero with each run.
  const auto found = views_.find(poster);
  return found == views_.end() ? 0 : found->second;
}

// Three answers: no value for an unknown token, an empty string for one reserved but not saved
// yet, otherwise the poster's file name.
std::optional<std::string> LocalShare::posterOf(const std::string& token) {
  std::lock_guard lock(mu_);
  if (!indexed_) {
    // Once per run: the tokens kept beside the history's photos.
    indexed_ = true;
    std::error_code ec;
    // The error-code forms do not throw, so a missing folder simply yields no entries.
    for (std::filesystem::directory_iterator it(history_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.ends_with(".share")) continue;
      // Drops the suffix to get the poster's name: "a.jpg.share" gives "a.jpg".
      const std::string poster = name.substr(0, name.size() - std::string_view(".share").size());
      // try_emplace leaves tokens already set through remember() as they are.
      if (const std::string kept = keptShareToken(history_, poster); !kept.empty()) posters_.try_emplace(kept, poster);
    }
  }
  const auto found = posters_.find(token);
  if (found == posters_.end()) return std::nullopt;
  return found->second;
}

void LocalShare::serve(Request& request, Response& response) {
  // Set before any branch so that refusals and probe answers start with these headers too.
  response.setHeader("Cache-Control", "no-store");
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.setHeader("X-Frame-Options", "DENY");
  const std::string& path = request.path();
  const bool get = request.method() == "GET" || request.method() == "HEAD";
  // An absolute-form target names a host: none is served here but this listener's own paths.
  if (!get || !request.targetAuthority().empty()) return replyNotFound(response);
  // The probes are answered ahead of the rate limit, so a phone's automatic checks do not use up
  // its share requests.
  if (path == "/generate_204" || path == "/gen_204") {
    response.status = 204;
    response.hasBody = false;
    return;
  }
  if (path == "/hotspot-detect.html") {
    response.status = 200;
    response.setHeader("Content-Type", "text/html");
    response.body = std::string(kAppleSuccess);
    return;
  }
  if (!path.starts_with("/s/")) return replyNotFound(response);
  if (!limit_.allow(request.peerAddress())) {
    response.setHeader("Retry-After", "60");
    response.error(429, "请求过于频繁，请稍后再试");
    return;
  }
  const auto parsed = parseSharePath(path);
  if (!parsed) {
    // Past "/s/", a remaining slash means a path below a token, which gets a plain 404; a single
    // malformed segment gets the readable "gone" page instead.
    if (std::string_view(path).substr(3).find('/') != std::string_view::npos) return replyNotFound(response);
    return answerSharePage(page_, response, "gone", kShareGone, kShareGone, "");
  }
  auto poster = posterOf(parsed->token);
  // The token is reserved but its photo is not saved: the page asks the guest to wait, while its
  // media paths are not found.
  if (poster && poster->empty()) {
    if (!parsed->part.empty()) return replyNotFound(response);
    return answerSharePage(page_, response, "waiting", kShareWaiting, kShareWaiting, "");
  }
  const std::string capture(poster ? mediaID(*poster) : std::string_view());
  const std::string video = mediaName(capture, MediaKind::Video);
  // A video is stored under the same capture ID as its poster, so its presence on disk decides
  // whether the page offers the video or the photo.
  const bool hasVideo = poster && !capture.empty() && std::filesystem::exists(history_ + "/" + video);
  if (parsed->part.empty()) {
    if (!poster || !std::filesystem::exists(history_ + "/" + *poster))
      return answerSharePage(page_, response, "gone", kShareGone, kShareGone, "");
    {
      // Only a ready page counts as a view; waiting pages and media requests do not. The lock
      // covers just the increment.
      std::lock_guard lock(mu_);
      ++views_[*poster];
    }
    return answerSharePage(page_, response, "ready", "照片", "",
                           "/s/" + parsed->token + (hasVideo ? "/video" : "/photo"));
  }
  const bool wantsVideo = parsed->part == "video";
  // The part only selects a kind. The file name read below comes from the token's poster, never
  // from the request path.
  if (!poster || (parsed->part != "photo" && !wantsVideo) || (wantsVideo && !hasVideo)) return replyNotFound(response);
  const MediaKind kind = wantsVideo ? MediaKind::Video : MediaKind::Photo;
  auto bytes = readFile(history_ + "/" + (wantsVideo ? video : *poster),
                        {.limit = static_cast<std::size_t>(mediaFormat(kind).limit)});
  // Also covers a file removed after its page was opened.
  if (!bytes) return replyNotFound(response);
  response.status = 200;
  response.setHeader("Content-Type", std::string(contentType(kind)));
  response.body = std::move(*bytes);
  // Runs last because it works on the complete body: "bytes=-100" yields 206 with the final 100
  // bytes.
  answerByteRange(request, response);
}

void reserveShareToken(const Site& site, Store& store, LocalShare& local, Request& request, Response& response) {
  EventBody body;
  if (!readJSON(request, body, kSettingsBody)) {
    response.error(400, "请求无效");
    return;
  }
  std::string link;
  {
    std::lock_guard lock(store.mutex());
    // An empty event is accepted; only a named one has to exist.
    if (!body.event.empty() && !store.state().findEvent(body.event)) {
      replyMissingEvent(response);
      return;
    }
  }
  // Taken between the two locked blocks, so the store's mutex is not held during this call.
  const std::string token = takeShareToken(site, body.event);
  {
    std::lock_guard lock(store.mutex());
    link = shareLinkOf(store, token);
  }
  std::string wifi;
  // No backend link: fall back to this booth's listener. The join text is filled only here, as a
  // backend link does not need the booth's network.
  if (link.empty()) {
    link = local.linkOf(token);
    wifi = local.wifiText();
    // Scanned before the save answers, the booth's page asks the guest to wait.
    if (!link.empty()) local.remember(token, "");
  }
  std::string out;
  JsonWriter(out).beginObject().key("token").string(token).key("url").string(link).key("wifi").string(wifi).endObject();
  response.json(200, std::move(out));
}

void replyShareState(const Site& site, Store& store, LocalShare& local, const std::string& historyFolder,
                     Request& request, Response& response) {
  const std::string photo = request.query("photo");
  const auto kind = mediaKindOfName(photo);
  // The name comes from the query, so it is validated before a file name is derived from it.
  if (!kind || !validMediaName(photo, *kind)) return replyMissingPhoto(response);
  // Tokens and local views are kept under the poster's name, so a video is looked up through its
  // poster.
  const std::string poster = posterName(photo);
  const std::string token = keptShareToken(historyFolder, poster);
  std::string out;
  JsonWriter writer(out);
  // A photo without a token gets a reply with just that empty field; the link and counts are left
  // out.
  if (token.empty()) {
    writer.beginObject().key("token").string("").endObject();
    return response.json(200, std::move(out));
  }
  const BoothLinkState state = shareStateOf(site, token);
  std::string link;
  {
    std::lock_guard lock(store.mutex());
    link = shareLinkOf(store, token);
  }
  const bool linked = !link.empty();
  // "linked" tells the page which kind of address it got: true for the backend's, false for this
  // booth's, which may be empty while the listener is off.
  if (!linked) link = local.linkOf(token);
  writer.beginObject()
      .key("token").string(token)
      .key("url").string(link)
      .key("linked").boolean(linked)
      .key("uploaded").boolean(state.uploaded)
      .key("views").integer(state.views)
      .key("localViews").integer(local.viewsOf(poster))
      .endObject();
  response.json(200, std::move(out));
}

void replyLocalShare(const LocalShare& share, Response& response) {
  // Works on a copy, so mu_ is not held while the reply is built. The password leaves only as a
  // yes or no.
  const LocalShareSettings settings = share.settings();
  std::string out;
  JsonWriter writer(out);
  writer.beginObject()
      .key("enabled").boolean(settings.enabled)
      .key("address").string(settings.address)
      .key("port").integer(settings.port)
      .key("ssid").string(settings.ssid)
      .key("passwordSaved").boolean(!settings.password.empty())
      .key("running").boolean(share.running())
      .key("addresses").beginArray();
  for (const auto& [name, address] : localAddresses())
    writer.beginObject().key("interface").string(name).key("address").string(address).endObject();
  writer.endArray().endObject();
  response.json(200, std::move(out));
}

void saveLocalShare(LocalShare& share, Request& request, Response& response) {
  LocalShareSettings settings;
  if (!readJSON(request, settings, kSettingsBody)) {
    response.error(400, "请求无效");
    return;
  }
  // On success the reply is the full state read back after the change, so the page sees the
  // resulting "running" value.
  if (auto status = share.apply(settings); !status.ok()) return replyError(response, status);
  replyLocalShare(share, response);
}

}  // namespace mirelo

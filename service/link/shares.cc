#include "shares.h"

#include <qrencode.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include "byte_range.h"
#include "files.h"
#include "ids.h"
#include "log.h"
#include "media.h"
#include "share_token.h"

namespace mirelo {

namespace {

constexpr std::int64_t kSmallBody = 4096;
constexpr std::string_view kSharePath = "/s/";
constexpr std::string_view kGone = kShareGone;
constexpr std::string_view kWaiting = kShareWaiting;

std::int64_t secondsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- The booth's pool --------------------------------------------------------------------------

struct PoolEvent {
  static constexpr bool jsonRecord = true;
  std::string event;
  std::vector<std::string> tokens;
  template <class Visitor>
  void fields(Visitor& v) {
    v("event", event);
    v("tokens", tokens);
  }
};

struct PoolFile {
  static constexpr bool jsonRecord = true;
  std::int64_t version = kSharesVersion;
  std::vector<PoolEvent> events;
  template <class Visitor>
  void fields(Visitor& v) {
    v("version", version);
    v("events", events);
  }
};

// One booth is one process; the pool's file takes one writer at a time.
std::mutex& poolMutex() {
  static std::mutex mu;
  return mu;
}

std::string poolPath(const Site& site) { return site.path("share-tokens.json"); }

std::map<std::string, std::vector<std::string>> readPool(const Site& site) {
  std::map<std::string, std::vector<std::string>> pool;
  const auto text = readFile(poolPath(site));
  if (!text) return pool;
  PoolFile file;
  if (auto status = decodeJSON(*text, file); !status.ok()) {
    logLine("shares: " + poolPath(site) + " ignored: " + status.error);
    return pool;
  }
  for (auto& entry : file.events) {
    auto& tokens = pool[entry.event];
    for (auto& token : entry.tokens)
      if (validShareToken(token)) tokens.push_back(std::move(token));
  }
  return pool;
}

Status writePool(const Site& site, const std::map<std::string, std::vector<std::string>>& pool) {
  PoolFile file;
  for (const auto& [event, tokens] : pool)
    if (!tokens.empty()) file.events.push_back({.event = event, .tokens = tokens});
  std::string out;
  JsonWriter writer(out);
  encodeValue(writer, file);
  return atomic(poolPath(site), out);
}

struct TokenBatchRequest {
  static constexpr bool jsonRecord = true;
  std::string event;
  std::int64_t count = 0;
  template <class Visitor>
  void fields(Visitor& v) {
    v("event", event);
    v("count", count);
  }
};

struct TokenBatch {
  static constexpr bool jsonRecord = true;
  std::vector<std::string> tokens;
  template <class Visitor>
  void fields(Visitor& v) {
    v("tokens", tokens);
  }
};

struct TokenList {
  static constexpr bool jsonRecord = true;
  std::vector<std::string> tokens;
  template <class Visitor>
  void fields(Visitor& v) {
    v("tokens", tokens);
  }
};

struct LinkStateFile {
  static constexpr bool jsonRecord = true;
  std::int64_t version = kSharesVersion;
  std::vector<BoothLinkState> links;
  template <class Visitor>
  void fields(Visitor& v) {
    v("version", version);
    v("links", links);
  }
};

std::string linkStatePath(const Site& site) { return site.path("share-state.json"); }

std::map<std::string, BoothLinkState> readLinkStates(const Site& site) {
  std::map<std::string, BoothLinkState> states;
  const auto text = readFile(linkStatePath(site));
  LinkStateFile file;
  if (!text || !decodeJSON(*text, file).ok()) return states;
  for (auto& state : file.links) states[state.token] = std::move(state);
  return states;
}

Status writeLinkStates(const Site& site, const std::map<std::string, BoothLinkState>& states) {
  LinkStateFile file;
  for (const auto& [token, state] : states) file.links.push_back(state);
  std::string out;
  JsonWriter writer(out);
  encodeValue(writer, file);
  return atomic(linkStatePath(site), out);
}

struct TokenBody {
  static constexpr bool jsonRecord = true;
  std::string token;
  template <class Visitor>
  void fields(Visitor& v) {
    v("token", token);
  }
};

// ---- The guests' page --------------------------------------------------------------------------

std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void replace(std::string& text, std::string_view mark, std::string_view value) {
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
    text.replace(at, mark.size(), value);
}

std::string callerAddress(const Request& request) {
  // The front sets X-Real-IP from the connection it accepted; a caller on this machine itself
  // comes without it.
  std::string address = request.header("X-Real-IP");
  return address.empty() ? "local" : address;
}

}  // namespace

// Nothing but the event's name, escaped, and the token's own address comes from stored data.
void answerSharePage(std::string_view pageTemplate, Response& response, std::string_view state, std::string_view title,
                     std::string_view message, std::string_view media) {
  std::string page(pageTemplate);
  const std::string nonce = randID();
  replace(page, "@STATE@", state);
  replace(page, "@TITLE@", escapeHTML(title));
  replace(page, "@MESSAGE@", escapeHTML(message));
  replace(page, "@MEDIA@", escapeHTML(media));
  replace(page, "@NONCE@", nonce);
  response.status = 200;
  response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.setHeader("Content-Security-Policy", "default-src 'none'; img-src 'self'; media-src 'self'; connect-src 'self'; "
                                                "style-src 'nonce-" + nonce + "'; script-src 'nonce-" + nonce +
                                                "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
  response.setHeader("Referrer-Policy", "no-referrer");
  response.setHeader("X-Robots-Tag", "noindex");
  response.body = std::move(page);
}

std::optional<SharePath> parseSharePath(std::string_view path) {
  if (!path.starts_with(kSharePath)) return std::nullopt;
  const std::string_view rest = path.substr(kSharePath.size());
  const auto slash = rest.find('/');
  SharePath parsed{.token = std::string(rest.substr(0, slash))};
  if (slash != std::string_view::npos) parsed.part = std::string(rest.substr(slash + 1));
  if (!validShareToken(parsed.token) || (slash != std::string_view::npos && parsed.part.empty())) return std::nullopt;
  return parsed;
}

// ---- Backend ledger ------------------------------------------------------------------------------

FileShareLedger::FileShareLedger(std::string file, Clock clock)
    : file_(std::move(file)), clock_(clock ? std::move(clock) : Clock(secondsNow)) {
  const auto text = readFile(file_);
  if (!text) return;
  SharesFile stored;
  if (auto status = decodeJSON(*text, stored); !status.ok()) {
    logLine("shares: " + file_ + " ignored: " + status.error);
    return;
  }
  for (auto& record : stored.tokens)
    if (validShareToken(record.token)) tokens_[record.token] = std::move(record);
  for (auto& rules : stored.events) events_[rules.event] = std::move(rules);
}

FileShareLedger::~FileShareLedger() {
  std::lock_guard lock(mu_);
  if (viewsUnsaved_)
    if (auto status = save(tokens_, events_); !status.ok()) logLine("shares: keeping the views: " + status.error);
}

Status FileShareLedger::save(const std::map<std::string, ShareRecord>& tokens,
                             const std::map<std::string, ShareEventRules>& events) {
  SharesFile stored;
  stored.tokens.reserve(tokens.size());
  for (const auto& [token, record] : tokens) stored.tokens.push_back(record);
  for (const auto& [event, rules] : events) stored.events.push_back(rules);
  std::string out;
  JsonWriter writer(out);
  encodeValue(writer, stored);
  auto status = atomic(file_, out);
  // Whatever is written carries the views counted so far (tokens_ holds them until a change).
  if (status.ok() && &tokens == &tokens_) viewsUnsaved_ = false;
  if (status.ok()) savedAt_ = clock_();
  return status;
}

ShareEventRules FileShareLedger::rulesOf(const std::string& event) const {
  const auto found = events_.find(event);
  return found == events_.end() ? ShareEventRules{.event = event} : found->second;
}

ErrorOr<std::vector<std::string>> FileShareLedger::issue(const std::string& event, int count) {
  std::lock_guard lock(mu_);
  auto next = tokens_;
  std::vector<std::string> issued;
  const std::int64_t now = clock_();
  while (static_cast<int>(issued.size()) < count) {
    std::string token = newShareToken();
    if (next.contains(token)) continue;
    next[token] = ShareRecord{.token = token, .event = event, .issued = now};
    issued.push_back(std::move(token));
  }
  if (auto status = save(next, events_); !status.ok()) return status;
  tokens_ = std::move(next);
  return issued;
}

Status FileShareLedger::land(const std::string& token, const std::string& event, const std::string& photo) {
  if (!validShareToken(token)) return Status::InvalidArgument("分享编号无效");
  std::lock_guard lock(mu_);
  auto next = tokens_;
  auto [at, made] = next.try_emplace(token, ShareRecord{.token = token, .event = event, .issued = clock_()});
  ShareRecord& record = at->second;
  if (record.event != event || (!record.photo.empty() && record.photo != photo))
    return Status::InvalidArgument("分享编号无效");
  if (record.photo == photo && !made) return Status::Ok();
  record.photo = photo;
  record.landed = clock_();
  if (auto status = save(next, events_); !status.ok()) return status;
  tokens_ = std::move(next);
  return Status::Ok();
}

ShareLookup FileShareLedger::open(const std::string& token, bool view) {
  std::lock_guard lock(mu_);
  const auto found = tokens_.find(token);
  if (found == tokens_.end() || found->second.revoked) return {};
  const ShareEventRules rules = rulesOf(found->second.event);
  if (rules.revoked) return {};
  if (found->second.photo.empty()) return {.kind = ShareLookup::Kind::Waiting, .record = found->second};
  if (clock_() - found->second.landed >= rules.days * 86400) return {};
  if (view) {
    // Counted at once, written now and then: a busy page rewrites the file at most every
    // kViewsKeptEvery, and a count that cannot be kept is no reason to turn a guest away.
    ++found->second.views;
    viewsUnsaved_ = true;
    if (clock_() - savedAt_ >= kViewsKeptEvery)
      if (auto status = save(tokens_, events_); !status.ok()) logLine("shares: keeping the views: " + status.error);
  }
  return {.kind = ShareLookup::Kind::Ready, .record = tokens_.at(token)};
}

Status FileShareLedger::revokeToken(const std::string& token) {
  std::lock_guard lock(mu_);
  if (!tokens_.contains(token)) return Status::NotFound("分享不存在");
  auto next = tokens_;
  next[token].revoked = true;
  if (auto status = save(next, events_); !status.ok()) return status;
  tokens_ = std::move(next);
  return Status::Ok();
}

Status FileShareLedger::setEventRules(const ShareEventRules& rules) {
  std::lock_guard lock(mu_);
  auto next = events_;
  next[rules.event] = rules;
  if (auto status = save(tokens_, next); !status.ok()) return status;
  events_ = std::move(next);
  return Status::Ok();
}

std::vector<ShareRecord> FileShareLedger::landed(const std::string& event) {
  std::lock_guard lock(mu_);
  std::vector<ShareRecord> out;
  for (const auto& [token, record] : tokens_)
    if (record.event == event && !record.photo.empty()) out.push_back(record);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.landed > b.landed; });
  return out;
}

ShareEventRules FileShareLedger::rules(const std::string& event) {
  std::lock_guard lock(mu_);
  return rulesOf(event);
}

std::optional<std::int64_t> FileShareLedger::viewsOf(const std::string& token) {
  std::lock_guard lock(mu_);
  const auto found = tokens_.find(token);
  if (found == tokens_.end()) return std::nullopt;
  return found->second.views;
}

RateLimit::RateLimit(int perMinute, Clock clock)
    : perMinute_(perMinute), clock_(clock ? std::move(clock) : Clock(secondsNow)) {}

bool RateLimit::allow(const std::string& address) {
  std::lock_guard lock(mu_);
  const std::int64_t window = clock_() / 60;
  if (window != window_) {
    window_ = window;
    counts_.clear();
  }
  return ++counts_[address] <= perMinute_;
}

// ---- Booth -----------------------------------------------------------------------------------

std::string takeShareToken(const Site& site, const std::string& event) {
  std::lock_guard lock(poolMutex());
  auto pool = readPool(site);
  auto& tokens = pool[event];
  if (tokens.empty()) return newShareToken();
  std::string token = tokens.front();
  tokens.erase(tokens.begin());
  // A token written out of the pool is never given twice; when the pool cannot be written, the
  // booth's own token serves instead of one that could be given again.
  if (auto status = writePool(site, pool); !status.ok()) {
    logLine("shares: " + status.error);
    return newShareToken();
  }
  return token;
}

void refillShareTokens(const Site& site, HttpClient& remote, const std::string& server,
                       const std::vector<std::string>& events) {
  for (const auto& event : events) {
    std::size_t held = 0;
    {
      std::lock_guard lock(poolMutex());
      held = readPool(site)[event].size();
    }
    if (held >= static_cast<std::size_t>(kShareRefillBelow)) continue;
    std::string body;
    JsonWriter(body).beginObject().key("event").string(event).key("count").integer(kShareBatch - static_cast<std::int64_t>(held)).endObject();
    const auto answer = remote.perform({.method = "POST", .url = server + "/api/share-tokens",
                                        .headers = {"Content-Type: application/json"}, .body = {body}});
    TokenBatch batch;
    if (!answer || answer->status != 200 || !decodeJSON(answer->body, batch).ok()) continue;
    std::lock_guard lock(poolMutex());
    auto pool = readPool(site);
    auto& tokens = pool[event];
    for (auto& token : batch.tokens)
      if (validShareToken(token)) tokens.push_back(std::move(token));
    if (auto status = writePool(site, pool); !status.ok()) logLine("shares: " + status.error);
  }
}

void noteShareUploaded(const Site& site, const std::string& token) {
  std::lock_guard lock(poolMutex());
  auto states = readLinkStates(site);
  auto& state = states[token];
  state.token = token;
  state.uploaded = true;
  if (auto status = writeLinkStates(site, states); !status.ok()) logLine("shares: " + status.error);
}

void refreshShareViews(const Site& site, HttpClient& remote, const std::string& server) {
  std::vector<std::string> tokens;
  {
    std::lock_guard lock(poolMutex());
    for (const auto& [token, state] : readLinkStates(site))
      if (state.uploaded) tokens.push_back(token);
  }
  std::map<std::string, std::int64_t> views;
  for (std::size_t at = 0; at < tokens.size(); at += kShareViewsBatch) {
    std::string body;
    JsonWriter writer(body);
    const auto last = tokens.begin() + static_cast<std::ptrdiff_t>(std::min(tokens.size(), at + kShareViewsBatch));
    encodeValue(writer, TokenList{.tokens = std::vector<std::string>(tokens.begin() + static_cast<std::ptrdiff_t>(at), last)});
    const auto answer = remote.perform({.method = "POST", .url = server + "/api/share-views",
                                        .headers = {"Content-Type: application/json"}, .body = {body}});
    boost::json::value parsed;
    if (!answer || answer->status != 200 || !parseFirstValue(answer->body, parsed).ok() || !parsed.is_object()) return;
    const auto* counts = parsed.as_object().if_contains("views");
    if (!counts || !counts->is_object()) return;
    for (const auto& [token, count] : counts->as_object())
      if (count.is_int64()) views[std::string(token)] = count.as_int64();
  }
  std::lock_guard lock(poolMutex());
  auto states = readLinkStates(site);
  for (auto& [token, state] : states)
    if (const auto found = views.find(token); found != views.end()) state.views = found->second;
  if (auto status = writeLinkStates(site, states); !status.ok()) logLine("shares: " + status.error);
}

BoothLinkState shareStateOf(const Site& site, const std::string& token) {
  std::lock_guard lock(poolMutex());
  auto states = readLinkStates(site);
  const auto found = states.find(token);
  return found == states.end() ? BoothLinkState{.token = token} : found->second;
}

std::string shareLinkOf(const Store& store, const std::string& token) {
  const std::string& server = store.state().config.Server;
  return server.empty() ? std::string() : server + std::string(kSharePath) + token;
}

std::string shareSidecar(const std::string& folder, const std::string& photo) { return folder + "/" + photo + ".share"; }

std::string keptShareToken(const std::string& folder, const std::string& photo) {
  auto text = readFile(shareSidecar(folder, photo), {.limit = 64});
  return text && validShareToken(*text) ? *text : std::string();
}

Status keepSharedPhoto(const Site& site, const std::string& server, const std::string& folder, const std::string& poster,
                       const std::string& event, const std::string& token) {
  // A save retried after its answer was lost is kept once: its copy is in the outbox already.
  if (keptShareToken(folder, poster) == token) return Status::Ok();
  if (auto status = atomic(shareSidecar(folder, poster), token); !status.ok()) return status;
  if (event.empty() || server.empty()) return Status::Ok();
  auto photo = readFile(folder + "/" + poster);
  if (!photo) return photo.status();
  // The token goes first: a sync that lists the outbox and sees the photo sees its token too.
  const std::string name = mediaName(event + "_" + randID(), MediaKind::Photo);
  const std::string outbox = site.path("outbox");
  std::error_code ec;
  std::filesystem::create_directories(outbox, ec);
  if (auto status = atomic(shareSidecar(outbox, name), token); !status.ok()) return status;
  return atomic(outbox + "/" + name, *photo);
}

void serveShareQRCode(Request& request, Response& response) {
  const std::string text = request.query("text");
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      text.empty() || text.size() > 1024
          ? nullptr
          : QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                              QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) {
    response.error(400, "无法生成二维码");
    return;
  }
  const int width = code->width;
  // For a photo that carries the code in its corner: the modules themselves, "1" dark.
  if (request.query("format") == "modules") {
    std::string modules;
    modules.reserve(static_cast<std::size_t>(width * width));
    for (int i = 0; i < width * width; ++i) modules += (code->data[i] & 1) ? '1' : '0';
    std::string out;
    JsonWriter(out).beginObject().key("side").integer(width).key("modules").string(modules).endObject();
    return response.json(200, std::move(out));
  }
  // One unit a module and a quiet zone of four; the page scales it without blur.
  const std::string side = std::to_string(width + 8);
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ";
  svg.append(side).append(" ").append(side);
  svg.append("\" shape-rendering=\"crispEdges\"><rect width=\"100%\" height=\"100%\" fill=\"#fff\"/>"
             "<path fill=\"#000\" d=\"");
  for (int y = 0; y < width; ++y)
    for (int x = 0; x < width; ++x)
      if (code->data[y * width + x] & 1)
        svg.append("M").append(std::to_string(x + 4)).append(" ").append(std::to_string(y + 4)).append("h1v1h-1z");
  svg.append("\"/></svg>");
  response.status = 200;
  response.setHeader("Content-Type", "image/svg+xml");
  response.body = std::move(svg);
}

// ---- Backend routes ------------------------------------------------------------------------------

void issueShareTokens(Store& store, ShareLedger& ledger, Request& request, Response& response) {
  TokenBatchRequest body;
  if (!readJSON(request, body, kSmallBody) || body.count < 1 || body.count > kShareBatch) {
    response.error(400, "请求无效");
    return;
  }
  {
    std::lock_guard lock(store.mutex());
    if (!store.state().findEvent(body.event)) {
      replyMissingEvent(response);
      return;
    }
  }
  auto issued = ledger.issue(body.event, static_cast<int>(body.count));
  if (!issued) {
    replyFailure(response, issued.status());
    return;
  }
  std::string out;
  JsonWriter writer(out);
  encodeValue(writer, TokenBatch{.tokens = std::move(*issued)});
  response.json(200, std::move(out));
}

void serveSharePage(Store& store, ShareLedger& ledger, RateLimit& limit, const SharePageSources& sources,
                    Request& request, Response& response) {
  if (!limit.allow(callerAddress(request))) {
    response.setHeader("Retry-After", "60");
    response.error(429, "请求过于频繁，请稍后再试");
    return;
  }
  const auto path = parseSharePath(request.path());
  const bool media = path && path->part == "photo";
  if (!path || (!path->part.empty() && !media)) {
    // A path below a token that names no medium is no page: nothing to show, nothing to hint.
    if (path || std::string_view(request.path()).substr(kSharePath.size()).find('/') != std::string_view::npos)
      return replyNotFound(response);
    return answerSharePage(sources.page, response, "gone", kGone, kGone, "");
  }
  const std::string& token = path->token;
  const ShareLookup found = ledger.open(token, !media);
  if (media) {
    if (found.kind != ShareLookup::Kind::Ready) return replyNotFound(response);
    if (sources.folder.empty() && !sources.presign) {
      response.error(503, "照片暂时无法读取，请稍后再试");
      return;
    }
    if (sources.folder.empty()) {
      response.status = 302;
      response.setHeader("Location", sources.presign(found.record.photo));
      response.hasBody = false;
      return;
    }
    // From the disk as it goes out: two hundred guests at once must not mean two hundred photos
    // in memory.
    if (!answerFile(request, response, sources.folder + "/" + found.record.photo, contentType(MediaKind::Photo)))
      return replyNotFound(response);
    response.setHeader("Content-Disposition", "inline; filename=\"photo.jpg\"");
    return;
  }
  if (found.kind == ShareLookup::Kind::Gone) return answerSharePage(sources.page, response, "gone", kGone, kGone, "");
  std::string title;
  {
    std::lock_guard lock(store.mutex());
    if (const Event* event = store.state().findEvent(found.record.event)) title = event->Name;
  }
  if (found.kind == ShareLookup::Kind::Waiting)
    return answerSharePage(sources.page, response, "waiting", title.empty() ? kWaiting : title, kWaiting, "");
  answerSharePage(sources.page, response, "ready", title.empty() ? "照片" : title, "", std::string(kSharePath) + token + "/photo");
}

void replyShareViews(ShareLedger& ledger, Request& request, Response& response) {
  TokenList body;
  if (!readJSON(request, body, 64 * 1024) || body.tokens.size() > kShareViewsBatch) {
    response.error(400, "请求无效");
    return;
  }
  std::string out;
  JsonWriter writer(out);
  writer.beginObject().key("views").beginObject();
  for (const auto& token : body.tokens)
    if (validShareToken(token))
      if (const auto views = ledger.viewsOf(token)) writer.key(token).integer(*views);
  writer.endObject().endObject();
  response.json(200, std::move(out));
}

void replyShares(ShareLedger& ledger, Request& request, Response& response) {
  const std::string event = request.query("event");
  const ShareEventRules rules = ledger.rules(event);
  std::string out;
  JsonWriter writer(out);
  writer.beginObject().key("days").integer(rules.days).key("revoked").boolean(rules.revoked).key("shares").beginArray();
  for (const auto& record : ledger.landed(event)) {
    // The admin page sees which photo each link names and how often it was opened.
    writer.beginObject()
        .key("token").string(record.token)
        .key("photo").string(record.photo)
        .key("landed").integer(record.landed)
        .key("views").integer(record.views)
        .key("revoked").boolean(record.revoked)
        .endObject();
  }
  writer.endArray().endObject();
  response.json(200, std::move(out));
}

void revokeShare(ShareLedger& ledger, Request& request, Response& response) {
  TokenBody body;
  if (!readJSON(request, body, kSmallBody) || !validShareToken(body.token)) {
    response.error(400, "请求无效");
    return;
  }
  if (auto status = ledger.revokeToken(body.token); !status.ok()) return replyError(response, status);
  response.json(200, "{\"revoked\":true}");
}

void setShareRules(Store& store, ShareLedger& ledger, Request& request, Response& response) {
  ShareEventRules rules;
  if (!readJSON(request, rules, kSmallBody) || rules.days < 1 || rules.days > 3650) {
    response.error(400, "请求无效");
    return;
  }
  {
    std::lock_guard lock(store.mutex());
    if (!store.state().findEvent(rules.event)) return replyMissingEvent(response);
  }
  if (auto status = ledger.setEventRules(rules); !status.ok()) return replyFailure(response, status);
  std::string out;
  JsonWriter writer(out);
  encodeValue(writer, rules);
  response.json(200, std::move(out));
}

}  // namespace mirelo

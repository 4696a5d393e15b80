/*
 * Talks to the workbench with one signed-in HTTP client, turns its listing into orders and designs
 * with stable ids, and imports an order as a stored event whose papers are the downloaded images.
 * Requests enter through the route functions at the end, which call Account's public methods and
 * build their JSON from an AccountSummary copy. Those methods take `mu_` and keep it while `get`
 * does the network exchange; importOrder then takes the store's mutex as well, in that order.
 * Every change of sign-in made by signIn, signOut or a 401 is followed by keepSessionLocked, so
 * that resumeSignIn can pick the session up in a later run.
 */
#include "account.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base64.h"
#include "files.h"
#include "log.h"
#include "route.h"
#include "sniff.h"
#include "ids.h"

namespace mirelo {

namespace {

// Largest body, in bytes, that the sign-in and import routes read; a body that cannot be read is
// answered with 400.
constexpr std::int64_t kRequestLimit = 8192;
// Bytes of a workbench answer that are read; the rest is ignored.
constexpr std::size_t kAnswerLimit = 64 * 1024 * 1024;
// Counts raw image bytes, before Base64 makes them a third larger. An image cut off at
// kAnswerLimit still has 64 MiB and so fails this check too.
constexpr std::size_t kPaperLimit = 16 * 1024 * 1024;
constexpr std::string_view kCustomer = "Norvane";

// ---- The workbench listing, as read ----------------------------------------------------------

struct ListingImage {
  static constexpr bool jsonRecord = true;
  std::string Src, Label;
  template <class Visitor>
  void fields(Visitor& v) {
    v("Src", Src);
    v("Label", Label);
  }
};

struct ListingFulfillment {
  static constexpr bool jsonRecord = true;
  std::vector<ListingImage> Images;
  template <class Visitor>
  void fields(Visitor& v) {
    v("Images", Images);
  }
};

// CustomerToken is used only to build the asset addresses in refreshLocked; it is not copied into
// a field of orderRef.
struct ListingLead {
  static constexpr bool jsonRecord = true;
  std::string ID, Name, Date, Status, CustomerToken;
  bool Archived = false;
  ListingFulfillment Fulfillment;
  template <class Visitor>
  void fields(Visitor& v) {
    v("ID", ID);
    v("Name", Name);
    v("Date", Date);
    v("Status", Status);
    v("CustomerToken", CustomerToken);
    v("Archived", Archived);
    v("Fulfillment", Fulfillment);
  }
};

struct ListingTemplate {
  static constexpr bool jsonRecord = true;
  std::string ID, Name;
  std::vector<ListingImage> Variants;
  template <class Visitor>
  void fields(Visitor& v) {
    v("ID", ID);
    v("Name", Name);
    v("Variants", Variants);
  }
};

struct Listing {
  static constexpr bool jsonRecord = true;
  std::vector<ListingLead> Leads;
  std::vector<ListingTemplate> Templates;
  template <class Visitor>
  void fields(Visitor& v) {
    v("Leads", Leads);
    v("Templates", Templates);
  }
};

// An empty designId asks for the order's own designs; a non-empty one selects a single template
// design instead.
struct ImportRequest {
  static constexpr bool jsonRecord = true;
  std::string orderId, designId;
  template <class Visitor>
  void fields(Visitor& v) {
    v("orderId", orderId);
    v("designId", designId);
  }
};

// ---- Small helpers ------------------------------------------------------------------------------

void writeDesigns(JsonWriter& writer, const std::vector<designRef>& designs) {
  // Src is left out because an order design's address contains the customer's token; pages refer
  // to a design by its id.
  writer.beginArray();
  for (const auto& design : designs) {
    writer.beginObject().key("id").string(design.ID).key("name").string(design.Name).endObject();
  }
  writer.endArray();
}

// Template variant paths are appended to "/pb": only absolute paths inside it are followed.
bool safeVariantPath(std::string_view src) {
  // The empty test must come first, as src[0] needs a character. "/a/b.png" passes; "b.png",
  // "//b.png" and "/a/../b.png" are refused, and so is "/a..b.png", since two dots anywhere count.
  return !src.empty() && src[0] == '/' && src.substr(0, 2) != "//" && src.find("..") == std::string_view::npos;
}

}  // namespace

std::string refID(std::string_view text) { return sha256Hex(text, 12); }

// The origin is joined as it stands, so it must not end in a slash.
std::string workbenchBase(std::string_view origin) { return std::string(origin) + "/mirelo-client"; }
std::string cloudBase(std::string_view origin) { return workbenchBase(origin) + "/cloud/v1/"; }

std::shared_ptr<HttpClient> newWorkbenchClient() {
  return std::make_shared<HttpClient>(
      HttpClientOptions{.timeLimit = std::chrono::seconds(45), .limitConnect = true, .cookies = true, .userAgent = "Mirelo"});
}

// The caller gets shared ownership, so the client stays usable even if a sign-out or a 401 drops
// it here meanwhile. Since `mu_` is held during exchanges, this call can wait for one to finish.
std::shared_ptr<HttpClient> Account::client() {
  std::lock_guard lock(mu_);
  return client_;
}

// Compares the client objects, not the names: a client from an earlier sign-in gets an empty
// string even when the same user has signed in again.
std::string Account::userOf(const std::shared_ptr<HttpClient>& client) {
  std::lock_guard lock(mu_);
  return client_ == client ? user_ : std::string();
}

void Account::adoptSignIn(std::shared_ptr<HttpClient> client, std::string user) {
  std::lock_guard lock(mu_);
  client_ = std::move(client);
  user_ = std::move(user);
}

ErrorOr<Account::Fetched> Account::get(const std::string& path) {
  if (!client_) return Status::Error("请先登录 Norvane 工作台");
  HttpRequest request;
  request.url = workbenchBase(options_.workbenchOrigin) + path;
  request.answerLimit = kAnswerLimit;
  auto answer = client_->perform(request);
  if (!answer) return Status::Error("工作台连接失败，请检查网络");
  if (answer->status == 401) {
    // Must come before keepSessionLocked, which removes the session file only when there is no
    // client.
    client_.reset();
    keepSessionLocked();
    return Status::Error("登录已过期，请重新登录");
  }
  if (answer->status != 200) return Status::Error("工作台返回 " + std::to_string(answer->status));
  return Fetched{std::move(answer->body), std::move(answer->contentType)};
}

Status Account::refreshLocked() {
  auto fetched = get("/pb/api/admin");
  if (!fetched) return fetched.status();
  Listing listing;
  if (!decodeJSON(fetched->body, listing)) return Status::Error("工作台数据格式无效");

  // Both lists are built aside and moved in together at the end, so a failed request or an
  // unreadable listing leaves the old ones whole.
  std::vector<orderRef> nextOrders;
  for (const auto& lead : listing.Leads) {
    orderRef order{lead.ID, lead.Name, lead.Date, lead.Status, lead.Archived, {}};
    for (const auto& image : lead.Fulfillment.Images) {
      // Both values are escaped so that they stay single query parameters: an '&' inside image.Src
      // becomes %26 instead of starting another parameter.
      std::string src = "/pb/api/customer/asset?token=" + queryEscape(lead.CustomerToken) + "&src=" + queryEscape(image.Src);
      // Braces evaluate from left to right, so refID reads `src` before it is moved away. The id
      // covers the token too: a new token gives the same image a new id.
      order.Designs.push_back({refID(src), image.Label, std::move(src)});
    }
    nextOrders.push_back(std::move(order));
  }
  std::vector<designRef> nextDesigns;
  for (const auto& templ : listing.Templates) {
    for (const auto& variant : templ.Variants) {
      // A refused variant is left out silently; the rest of the listing is still taken.
      if (!safeVariantPath(variant.Src)) continue;
      std::string src = "/pb" + variant.Src;
      // Template "Spring" with variant "A" is shown as "Spring · A".
      nextDesigns.push_back({refID(src), templ.Name + " \u00b7 " + variant.Label, std::move(src)});
    }
  }
  orders_ = std::move(nextOrders);
  designs_ = std::move(nextDesigns);
  return Status::Ok();
}

ErrorOr<Paper> Account::paper(const designRef& design) {
  auto fetched = get(design.Src);
  if (!fetched) return fetched.status();
  if (fetched->body.size() > kPaperLimit) return Status::Error("单张相纸超过16MB");
  // Papers may be PNG, WebP or JPEG; other image types are refused like non-images.
  const auto type = sniffImageType(fetched->body);
  // The type comes from the bytes and also goes into the data URL below; the workbench's
  // Content-Type appears only in the error text.
  if (type != "image/png" && type != "image/webp" && type != "image/jpeg")
    return Status::Error("相纸不是可识别的 PNG/WebP/JPEG：" + fetched->contentType);
  Paper out;
  out.ID = design.ID;
  out.Name = design.Name;
  out.Data = SharedText("data:" + std::string(type) + ";base64," + encodeBase64(fetched->body));
  // All 32 bytes of the hash, 64 digits, over the raw image: the version changes only when the
  // image does, while the ID follows its address.
  out.Version = sha256Hex(fetched->body, 32);
  return out;
}

// Copies everything, so callers can write their answer without the lock. After a 401 the result
// has signedIn false but still carries the user and the lists.
AccountSummary Account::summaryLocked() const {
  return {.signedIn = client_ != nullptr, .user = user_, .orders = orders_, .designs = designs_};
}

AccountSummary Account::summary() {
  std::lock_guard lock(mu_);
  return summaryLocked();
}

Status Account::signIn(const Credentials& credentials) {
  {
    std::lock_guard lock(mu_);
    // A separate client with its own cookies: a refused login cannot disturb the session in
    // `client_`.
    auto next = newWorkbenchClient();
    Secret payload;
    // Room for the worst-case escaping, so that no partial copy of the password is left behind
    // by a reallocation.
    payload.text().reserve(6 * (credentials.password.size() + credentials.username.size()) + 64);
    {
      JsonWriter writer(payload.text());
      writer.beginObject().key("password").string(credentials.password.view()).key("username").string(credentials.username).endObject();
    }
    HttpRequest exchange;
    exchange.method = "POST";
    exchange.url = workbenchBase(options_.workbenchOrigin) + "/api/login";
    exchange.headers = {"Content-Type: application/json", "Origin: " + options_.workbenchOrigin};
    exchange.body = {payload.view()};
    // The login answer's body is never read.
    exchange.answerLimit = 0;
    const auto answer = next->perform(exchange);
    // exchange.body is a view into the payload, so the wipe has to wait until perform has
    // returned; it comes before the checks so that each way out passes it.
    payload.wipe();
    if (!answer) return Status::Unavailable("无法连接工作台，请检查网络");
    // Up to here the account is unchanged: an unreachable workbench or a wrong password leaves the
    // earlier sign-in, lists and session file alone.
    if (answer->status != 200) return Status::Refused(answer->status, "登录失败，请检查原工作台账号密码或稍后重试");

    // The listing decides whether the sign-in holds; the previous one is gone either way.
    auto previousUser = std::move(user_);
    // Installed before the listing because `get` sends through `client_`.
    client_ = next;
    user_ = credentials.username;
    if (auto status = refreshLocked(); !status.ok()) {
      // The lists were not replaced, so the name they belong to is put back with them. With no
      // client left, keepSessionLocked removes the earlier session's file.
      client_.reset();
      user_ = std::move(previousUser);
      keepSessionLocked();
      return Status::Unavailable(status.error);
    }
    // Saved after the listing, so that cookies set by that answer are kept as well.
    keepSessionLocked();
  }
  // A cloud sync run asks the account for its client, so it is told once the lock is released.
  if (options_.onSignedIn) options_.onSignedIn();
  return Status::Ok();
}

// Unlike a 401, this also forgets the lists and the user. The workbench is not told, and clients
// already handed out by client() are not stopped.
void Account::signOut() {
  std::lock_guard lock(mu_);
  client_.reset();
  orders_.reset();
  designs_.reset();
  user_.clear();
  keepSessionLocked();
}

namespace {

// The sign-in as kept between runs.
struct KeptSession {
  static constexpr bool jsonRecord = true;
  // A file without this key leaves 0, which resumeSignIn does not accept.
  int version = 0;
  std::string user;
  std::vector<std::string> cookies;  // cookie-file lines, as HttpClient::cookies() gives them
  template <class Visitor>
  void fields(Visitor& v) {
    v("version", version);
    v("user", user);
    v("cookies", cookies);
  }
};

}  // namespace

void Account::keepSessionLocked() {
  if (options_.sessionFile.empty()) return;
  if (!client_) {
    // A file that is already absent is the wanted result, so ENOENT is not logged.
    if (std::remove(options_.sessionFile.c_str()) != 0 && errno != ENOENT)
      logLine("remove " + options_.sessionFile + ": " + std::strerror(errno));
    return;
  }
  std::string text;
  {
    JsonWriter writer(text);
    // The keys must match KeptSession::fields and the number must match the check in resumeSignIn,
    // or the next run drops the session.
    writer.beginObject().key("version").integer(1).key("user").string(user_).key("cookies").beginArray();
    for (const auto& line : client_->cookies()) writer.string(line);
    writer.endArray().endObject();
  }
  text += '\n';
  if (auto status = atomic(options_.sessionFile, text); !status.ok()) logLine(status.error);
}

bool Account::resumeSignIn() {
  if (options_.sessionFile.empty()) return false;
  auto text = readFile(options_.sessionFile);
  if (!text) return false;
  KeptSession kept;
  std::lock_guard lock(mu_);
  // A sign-in made while the file was being read takes precedence over the kept one.
  if (client_) return false;
  auto client = newWorkbenchClient();
  if (decodeJSONDocument(*text, kept).ok() && kept.version == 1) client->addCookies(kept.cookies);
  // Cookies past their expiry are dropped as they are added: nothing left, nothing to resume.
  if (client->cookies().empty()) {
    // `client_` is still empty here, so this removes the file, whether it was unreadable as JSON,
    // of another version or held only expired cookies.
    keepSessionLocked();
    return false;
  }
  client_ = std::move(client);
  user_ = std::move(kept.user);
  return true;
}

Status Account::refresh() {
  std::lock_guard lock(mu_);
  return refreshLocked();
}

ErrorOr<DesignImage> Account::designImage(std::string_view id) {
  std::lock_guard lock(mu_);
  const designRef* found = nullptr;
  if (designs_)
    for (const auto& design : *designs_)
      if (design.ID == id) {
        // The pointer stays valid through `get`: the lock is held throughout, and a 401 there does
        // not touch the lists.
        found = &design;
        break;
      }
  if (!found) return Status::NotFound("设计不存在");
  auto fetched = get(found->Src);
  if (!fetched) return Status::Unavailable(fetched.error());
  return DesignImage{std::move(fetched->body), std::move(fetched->contentType)};
}

ErrorOr<Event> Account::importOrder(std::string_view orderId, std::string_view designId, Store& store) {
  std::lock_guard lock(mu_);
  if (!client_) return Status::Unauthenticated("请先登录");
  const orderRef* order = nullptr;
  if (orders_)
    for (const auto& candidate : *orders_)
      if (candidate.ID == orderId) {
        order = &candidate;
        break;
      }
  if (!order) return Status::NotFound("订单不存在");
  // The order's identifier becomes the event's, which names files and pages.
  if (!validID(order->ID)) return Status::InvalidArgument("选择订单失败");
  std::vector<designRef> wanted;
  // A given id is looked up among the template designs, not among the order's own.
  if (!designId.empty()) {
    if (designs_)
      for (const auto& design : *designs_)
        if (design.ID == designId) {
          wanted.push_back(design);
          break;
        }
    if (wanted.empty()) return Status::NotFound("相纸不存在");
  } else {
    // May be empty: an order without designs still creates or updates its event, with no papers
    // added.
    wanted = order->Designs;
  }
  // The order is copied: a 401 during the downloads leaves the lists, but keep no pointer into them.
  const orderRef chosen = *order;

  // All downloads finish before the state is touched, so one failed design means that nothing is
  // stored.
  std::vector<Paper> papers;
  for (const auto& design : wanted) {
    auto paper = this->paper(design);
    if (!paper) return Status::Unavailable(paper.error());
    papers.push_back(std::move(*paper));
  }

  // Taken only now, so that slow downloads do not hold up other users of the state. It is kept
  // until persist returns, so no change made under this mutex in between is lost.
  std::lock_guard stateLock(store.mutex());
  State next = store.state();
  // Points into `next`, so the event is copied out before upsertEvent may move the stored ones.
  const Event* stored = next.findEvent(chosen.ID);
  Event event;
  // Starting from the stored event keeps what the import does not set; only papers, name, date and
  // version are changed below.
  if (stored) event = *stored;
  else event.ID = chosen.ID;
  event.mergePapers(std::move(papers));
  event.Name = chosen.Name;
  event.Date = chosen.Date;
  event.Version = now();
  next.upsertEvent(event);
  if (auto status = store.persist(std::move(next)); !status.ok()) return Status::IOError(status.error);
  return event;
}

// ---- Routes -------------------------------------------------------------------------------------

namespace {

// Null means not listed yet, while an empty array means the workbench listed none; writeOrderList
// makes the same distinction.
void writeDesignList(JsonWriter& writer, const AccountSummary& summary) {
  writer.key("designs");
  if (summary.designs) writeDesigns(writer, *summary.designs);
  else writer.null();
}

void writeOrderList(JsonWriter& writer, const AccountSummary& summary) {
  writer.key("orders");
  if (!summary.orders) {
    writer.null();
    return;
  }
  writer.beginArray();
  for (const auto& order : *summary.orders) {
    writer.beginObject()
        .key("id").string(order.ID)
        .key("name").string(order.Name)
        .key("date").string(order.Date)
        .key("status").string(order.Status)
        .key("archived").boolean(order.Archived)
        .key("designs");
    writeDesigns(writer, order.Designs);
    writer.endObject();
  }
  writer.endArray();
}

}  // namespace

void signInToWorkbench(Account& account, Request& request, Response& response) {
  Credentials credentials;
  {
    // The inner block ends the life of the raw body and the parsed value before the network
    // exchange; only `credentials` goes on.
    Secret body;
    SecretValue parsed;
    if (!request.readBody(kRequestLimit, body.text()) || !parseFirstValue(body.view(), parsed.value).ok() ||
        !decodeValue(parsed.value, credentials)) {
      response.error(400, "请输入账号密码");
      return;
    }
  }
  if (auto status = account.signIn(credentials); !status.ok()) {
    replyError(response, status);
    return;
  }
  // Taken under a new lock, so another request may have changed the account since signIn returned.
  const AccountSummary summary = account.summary();
  std::string out;
  JsonWriter writer(out);
  writer.beginObject().key("customer").string(kCustomer);
  writeDesignList(writer, summary);
  writeOrderList(writer, summary);
  writer.key("user").string(summary.user).endObject();
  response.json(200, std::move(out));
}

// Reports what is held in memory without asking the workbench: loggedIn can be true for a session
// that has ended there, until the next request gets a 401.
void replyAccountState(Account& account, Response& response) {
  const AccountSummary summary = account.summary();
  std::string out;
  JsonWriter writer(out);
  writer.beginObject().key("customer").string(kCustomer);
  writeDesignList(writer, summary);
  writer.key("loggedIn").boolean(summary.signedIn);
  writeOrderList(writer, summary);
  writer.key("user").string(summary.user).endObject();
  response.json(200, std::move(out));
}

void signOutOfWorkbench(Account& account, Response& response) {
  account.signOut();
  response.json(200, "{\"ok\":true}");
}

void refreshWorkbenchLists(Account& account, Response& response) {
  // Every failure is a 503, an expired session included; the page learns of the sign-out from the
  // message or from the account state.
  if (auto status = account.refresh(); !status.ok()) {
    response.error(503, status.error);
    return;
  }
  const AccountSummary summary = account.summary();
  std::string out;
  JsonWriter writer(out);
  writer.beginObject();
  writeDesignList(writer, summary);
  writeOrderList(writer, summary);
  writer.endObject();
  response.json(200, std::move(out));
}

void previewWorkbenchDesign(Account& account, Request& request, Response& response) {
  auto image = account.designImage(request.query("id"));
  if (!image) {
    // Only an unknown id gives 404; any other failure, a lost connection included, is answered
    // with 401.
    response.error(image.code() == StatusCode::NotFound ? 404 : 401, image.error());
    return;
  }
  response.status = 200;
  response.setHeader("Content-Type", image->contentType);
  response.body = std::move(image->body);
}

void importWorkbenchOrder(Account& account, Store& store, Request& request, Response& response) {
  // Signed out: refused before the body is read.
  if (!account.client()) {
    response.error(401, "请先登录");
    return;
  }
  ImportRequest input;
  if (!readJSON(request, input, kRequestLimit)) {
    response.error(400, "选择订单失败");
    return;
  }
  // importOrder checks the sign-in again under its own lock, since it may have ended while the
  // body was being read.
  const auto event = account.importOrder(input.orderId, input.designId, store);
  if (!event) {
    replyError(response, event.status(), "本地保存失败");
    return;
  }
  std::string out;
  appendEventJSON(out, *event);
  response.json(200, std::move(out));
}

}  // namespace mirelo

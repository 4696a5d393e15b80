/*
 * Signs the operator in to the workbench, keeps the sign-in and the fetched orders and designs in
 * memory, and turns an order into a stored event. accountRoute is the entry point: it locks the
 * account for the whole request and passes it to one handler, which uses Account's methods without
 * locking again. After the login exchange, requests to the workbench go through Account::get,
 * which needs the client that login installs and drops it on a 401. refresh fills the lists that
 * preview and importOrder search, so nothing can be found there until one refresh has succeeded.
 */
#include "account.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "app.h"
#include "cloud.h"
#include "sniff.h"

namespace mirelo {

namespace {

// Largest request body, in bytes, that login and importOrder accept; both expect two short
// strings.
constexpr std::int64_t kRequestLimit = 8192;
// Bytes of a workbench answer that are read; the rest is ignored.
constexpr std::size_t kAnswerLimit = 64 * 1024 * 1024;
// Has to stay below kAnswerLimit: a body cut off at 64 MiB is then still over this limit and
// refused, so a truncated image is not taken for a whole one.
constexpr std::size_t kPaperLimit = 16 * 1024 * 1024;
// Sent as "customer" in the login and state replies; the refresh reply leaves it out.
constexpr std::string_view kCustomer = "Norvane";

// ---- The workbench listing, as read ----------------------------------------------------------

struct ListingImage {
  // fields() hands the visitor each JSON key with the member it fills. The strings have to match
  // the workbench's spelling, capitals included, whatever the members are called.
  static constexpr bool jsonRecord = true;
  std::string Src, Label;
  template <class Visitor>
  void fields(Visitor& v) {
    v("Src", Src);
    v("Label", Label);
  }
};

// Exists only to match the nesting of the answer, where a lead's images sit under
// Fulfillment.Images.
struct ListingFulfillment {
  static constexpr bool jsonRecord = true;
  std::vector<ListingImage> Images;
  template <class Visitor>
  void fields(Visitor& v) {
    v("Images", Images);
  }
};

// One order as listed. CustomerToken goes into the image paths that refresh builds and is not kept
// as a field of orderRef.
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

// Gives no design by itself: refresh makes one designRef per accepted variant, so a template
// without variants does not appear in the list.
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

// Holds the password in plain text, so login overwrites it on both paths: after a failed read, and
// once the payload has been written.
struct Credentials {
  static constexpr bool jsonRecord = true;
  std::string username, password;
  template <class Visitor>
  void fields(Visitor& v) {
    v("username", username);
    v("password", password);
  }
};

// An empty designId asks for all the order's own designs; otherwise it names one template design.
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

std::string base64(std::string_view bytes) {
  // Every started group of 3 bytes gives 4 characters: 4 bytes need 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // The length is passed as an int. paper() encodes only after its 16 MiB check, so the cast
  // cannot overflow.
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Overwrites a secret before its memory is given back.
void forget(std::string& secret) {
  // A plain memset could be dropped by the optimiser because the memory is not read again. The
  // wipe has to precede clear(), which sets the size to 0 and would leave nothing to overwrite.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// Does the same for a parsed JSON tree, going down through objects and arrays. String values are
// overwritten in place, so the tree keeps its shape.
void forgetStrings(boost::json::value& value) {
  if (auto* text = value.if_string()) {
    if (!text->empty()) OPENSSL_cleanse(text->data(), text->size());
  } else if (auto* object = value.if_object()) {
    for (auto& entry : *object) forgetStrings(entry.value());
  } else if (auto* array = value.if_array()) {
    for (auto& element : *array) forgetStrings(element);
  }
}

// Writes id and name but not Src, which for an order's design contains the customer token.
void writeDesigns(JsonWriter& writer, const std::vector<designRef>& designs) {
  writer.beginArray();
  for (const auto& design : designs) {
    writer.beginObject().key("id").string(design.ID).key("name").string(design.Name).endObject();
  }
  writer.endArray();
}

// null means that no listing has been loaded since the start or the last logout; an empty array
// means that one was read and held no usable design.
void writeDesignList(JsonWriter& writer, const Account& account) {
  writer.key("designs");
  if (account.designs) writeDesigns(writer, *account.designs);
  else writer.null();
}

// Keeps the same difference between null and an empty array. The designs nested here are the
// order's own, not the template designs of writeDesignList.
void writeOrderList(JsonWriter& writer, const Account& account) {
  writer.key("orders");
  if (!account.orders) {
    writer.null();
    return;
  }
  writer.beginArray();
  for (const auto& order : *account.orders) {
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

// Template variant paths are appended to "/pb": only absolute paths inside it are followed.
bool safeVariantPath(std::string_view src) {
  // Accepts "/a/b.png"; refuses "", "a.png", "//a/b.png" and "/a/../b.png". Two dots in a row are
  // refused anywhere, so "/a..b.png" fails as well.
  return !src.empty() && src[0] == '/' && src.substr(0, 2) != "//" && src.find("..") == std::string_view::npos;
}

}  // namespace

// Depends on the text alone, so an unchanged Src keeps its ID over a refresh and pages can go on
// using it. An order design gets a new ID when its customer token changes, as the token is part of
// the path.
std::string refID(std::string_view text) { return sha256Hex(text, 12); }

Account::Account(App& app) : app_(app) {}

// Fills out only when the answer is a 200; on every error the caller's object is left as it was.
Status Account::get(const std::string& path, Fetched& out) {
  if (!client) return Status::Error("请先登录 Norvane 工作台");
  ClientRequest request;
  request.url = workbenchBase(app_.workbenchOrigin) + path;
  request.bodyLimit = kAnswerLimit;
  ClientAnswer answer;
  std::string error;
  if (!client->perform(request, answer, error)) return Status::Error("工作台连接失败，请检查网络");
  if (answer.status == 401) {
    // Only the client is dropped. Callers may hold pointers into the lists during this call, and
    // those stay valid.
    client.reset();
    return Status::Error("登录已过期，请重新登录");
  }
  if (answer.status != 200) return Status::Error("工作台返回 " + std::to_string(answer.status));
  out.body = std::move(answer.body);
  out.contentType = std::move(answer.contentType);
  return Status::Ok();
}

// Builds both lists aside and installs them at the end, so a failed fetch or an unreadable answer
// leaves the earlier pair in place.
Status Account::refresh() {
  Fetched fetched;
  if (auto status = get("/pb/api/admin", fetched); !status.ok()) return status;
  Listing listing;
  if (!decodeJSON(fetched.body, listing)) return Status::Error("工作台数据格式无效");

  std::vector<orderRef> nextOrders;
  for (const auto& lead : listing.Leads) {
    orderRef order{lead.ID, lead.Name, lead.Date, lead.Status, lead.Archived, {}};
    for (const auto& image : lead.Fulfillment.Images) {
      // Both values are escaped because a "&" or "=" inside either would otherwise be read as part
      // of the query's structure.
      std::string src = "/pb/api/customer/asset?token=" + queryEscape(lead.CustomerToken) + "&src=" + queryEscape(image.Src);
      // Elements of a braced list are evaluated from left to right, so refID hashes the full path
      // before it is moved away. With Src placed first, the hash would be taken from a moved-from
      // string.
      order.Designs.push_back({refID(src), image.Label, std::move(src)});
    }
    nextOrders.push_back(std::move(order));
  }
  std::vector<designRef> nextDesigns;
  for (const auto& templ : listing.Templates) {
    for (const auto& variant : templ.Variants) {
      // A refused variant is skipped, and the rest of the listing still loads.
      if (!safeVariantPath(variant.Src)) continue;
      std::string src = "/pb" + variant.Src;
      // Template "Classic" with variant "Gold" is shown as "Classic · Gold". As above, the hash
      // has to come before the move.
      nextDesigns.push_back({refID(src), templ.Name + " \u00b7 " + variant.Label, std::move(src)});
    }
  }
  // Reached only when the whole answer was read, so orders and designs come from the same listing.
  orders = std::move(nextOrders);
  designs = std::move(nextDesigns);
  return Status::Ok();
}

// The image type is found from the bytes; the Content-Type sent by the workbench appears only in
// the error text.
Status Account::paper(const designRef& design, Paper& out) {
  Fetched fetched;
  if (auto status = get(design.Src, fetched); !status.ok()) return status;
  if (fetched.body.size() > kPaperLimit) return Status::Error("单张相纸超过16MB");
  // Papers may be PNG, WebP or JPEG; other image types are refused like non-images.
  const auto type = sniffImageType(fetched.body);
  if (type != "image/png" && type != "image/webp" && type != "image/jpeg") return Status::Error("相纸不是可识别的 PNG/WebP/JPEG：" + fetched.contentType);
  // Starts from an empty Paper, so that no field of the object passed in survives.
  out = Paper{};
  out.ID = design.ID;
  out.Name = design.Name;
  out.Data = SharedText("data:" + std::string(type) + ";base64," + base64(fetched.body));
  // Hash of the image bytes, so it follows the content, while ID follows the address. A replaced
  // image at the same path keeps its ID and gets a new Version.
  out.Version = sha256Hex(fetched.body, 32);
  return Status::Ok();
}

namespace {

// Differs from the reply of state() only in leaving out "loggedIn".
void replyLoggedIn(Response& response, const Account& account) {
  std::string out;
  JsonWriter writer(out);
  writer.beginObject().key("customer").string(kCustomer);
  writeDesignList(writer, account);
  writeOrderList(writer, account);
  writer.key("user").string(account.user).endObject();
  response.json(200, std::move(out));
}

// Reads the credentials, tries them on a separate client, and only then replaces the account's
// sign-in. A refusal before that point leaves an existing sign-in usable.
void login(App& app, Account& account, Request& request, Response& response) {
  Credentials credentials;
  {
    std::string body;
    boost::json::value parsed;
    // The outcome is stored rather than acted on at once, so that body and parsed are wiped on
    // success and on failure alike.
    const bool read = request.readBody(kRequestLimit, body) && parseFirstValue(body, parsed, nullptr) &&
                      json_detail::decode(parsed, credentials);
    forget(body);
    forgetStrings(parsed);
    if (!read) {
      // Decoding may fail after the password was already filled in.
      forget(credentials.password);
      response.error(400, "请输入账号密码");
      return;
    }
  }

  auto next = std::make_shared<WorkbenchClient>();
  std::string payload;
  // Room for the worst-case escaping, so that no partial copy of the password is left behind by
  // a reallocation.
  payload.reserve(6 * (credentials.password.size() + credentials.username.size()) + 64);
  {
    JsonWriter writer(payload);
    writer.beginObject().key("password").string(credentials.password).key("username").string(credentials.username).endObject();
  }
  forget(credentials.password);
  ClientRequest exchange;
  exchange.method = "POST";
  exchange.url = workbenchBase(app.workbenchOrigin) + "/api/login";
  exchange.headers = {"Content-Type: application/json", "Origin: " + app.workbenchOrigin};
  exchange.body = {payload};
  // The login answer's body is never read.
  exchange.bodyLimit = 0;
  ClientAnswer answer;
  std::string error;
  const bool answered = next->perform(exchange, answer, error);
  // Wiped before the outcome is examined, so that the early returns below are covered too.
  forget(payload);
  if (!answered) {
    response.error(503, "无法连接工作台，请检查网络");
    return;
  }
  if (answer.status != 200) {
    // Passes on the status the workbench gave, so a 403 there is a 403 here.
    response.error(static_cast<unsigned>(answer.status), "登录失败，请检查原工作台账号密码或稍后重试");
    return;
  }

  // The listing decides whether the sign-in holds; the previous one is gone either way.
  auto previousClient = std::move(account.client);
  auto previousUser = std::move(account.user);
  // Has to be set before refresh(), which fetches through account.client.
  account.client = next;
  account.user = credentials.username;
  if (auto status = account.refresh(); !status.ok()) {
    // Ends signed out, with the earlier user name restored and the earlier lists still present,
    // since refresh() replaces them only on success.
    account.client.reset();
    account.user = std::move(previousUser);
    response.error(503, status.error);
    return;
  }
  replyLoggedIn(response, account);
  // The run waits for the account lock, so it starts once this route is done.
  startCloudSync(app);
}

// Answers from memory without asking the workbench, so loggedIn stays true for an expired session
// until the next get() meets a 401.
void state(Account& account, Response& response) {
  std::string out;
  JsonWriter writer(out);
  writer.beginObject().key("customer").string(kCustomer);
  writeDesignList(writer, account);
  writer.key("loggedIn").boolean(account.client != nullptr);
  writeOrderList(writer, account);
  writer.key("user").string(account.user).endObject();
  response.json(200, std::move(out));
}

// Searches the template designs only; an ID from an order's own designs gives 404.
void preview(Account& account, Request& request, Response& response) {
  const std::string id = request.query("id");
  const designRef* found = nullptr;
  if (account.designs)
    for (const auto& design : *account.designs)
      if (design.ID == id) {
        found = &design;
        break;
      }
  if (!found) {
    response.error(404, "设计不存在");
    return;
  }
  // found points into account.designs. It stays valid because get() does not change the lists and
  // the route holds the account lock.
  Account::Fetched fetched;
  if (auto status = account.get(found->Src, fetched); !status.ok()) {
    response.error(401, status.error);
    return;
  }
  response.status = 200;
  response.setHeader("Content-Type", fetched.contentType);
  response.body = std::move(fetched.body);
}

// Works in two phases: everything is downloaded first, then the state is locked, copied, changed
// and persisted. A failed download therefore leaves the stored state untouched.
void importOrder(App& app, Account& account, Request& request, Response& response) {
  if (!account.client) {
    response.error(401, "请先登录");
    return;
  }
  ImportRequest input;
  if (!readJSON(request, input, kRequestLimit)) {
    response.error(400, "选择订单失败");
    return;
  }
  const orderRef* order = nullptr;
  if (account.orders)
    for (const auto& candidate : *account.orders)
      if (candidate.ID == input.orderId) {
        order = &candidate;
        break;
      }
  if (!order) {
    response.error(404, "订单不存在");
    return;
  }
  // The order's identifier becomes the event's, which names files and pages.
  if (!validID(order->ID)) {
    response.error(400, "选择订单失败");
    return;
  }
  // With a designId, one template design is used and the order supplies only the event's ID, name
  // and date. Without one, the order's own designs are used; if it has none, the event is still
  // saved, with no new papers.
  std::vector<designRef> wanted;
  if (!input.designId.empty()) {
    if (account.designs)
      for (const auto& design : *account.designs)
        if (design.ID == input.designId) {
          wanted.push_back(design);
          break;
        }
    if (wanted.empty()) {
      response.error(404, "相纸不存在");
      return;
    }
  } else {
    wanted = order->Designs;
  }
  // The order is copied: a 401 during the downloads leaves the lists, but keep no pointer into them.
  const orderRef chosen = *order;

  // Collected before anything is changed, so one failed design abandons the whole import.
  std::vector<Paper> papers;
  for (const auto& design : wanted) {
    Paper paper;
    if (auto status = account.paper(design, paper); !status.ok()) {
      response.error(503, status.error);
      return;
    }
    papers.push_back(std::move(paper));
  }

  // Taken after the downloads, so that a slow workbench does not block other users of the state.
  // account.mu is already held; taking the two in the opposite order elsewhere could deadlock.
  std::lock_guard stateLock(app.mu);
  State next = app.s;
  std::vector<Event> events = next.Events ? *next.Events : std::vector<Event>{};
  Event event;
  auto place = events.end();
  for (auto it = events.begin(); it != events.end(); ++it)
    if (it->ID == chosen.ID) {
      place = it;
      break;
    }
  if (place != events.end()) {
    event = *place;
  } else {
    event.ID = chosen.ID;
    event.Name = chosen.Name;
    event.Date = chosen.Date;
    event.Version = now();
  }
  std::vector<Paper> eventPapers = event.Papers ? *event.Papers : std::vector<Paper>{};
  for (auto& paper : papers) {
    // A paper with a known ID is replaced in place, a new one is appended: stored A, B and
    // downloaded B, C give A, new B, C. Repeating an import thus adds no duplicates.
    auto same = std::find_if(eventPapers.begin(), eventPapers.end(), [&](const Paper& p) { return p.ID == paper.ID; });
    if (same != eventPapers.end()) *same = std::move(paper);
    else eventPapers.push_back(std::move(paper));
  }
  event.Papers = std::move(eventPapers);
  // Applies to an existing event too: importing again overwrites its name and date with the
  // workbench's.
  event.Name = chosen.Name;
  event.Date = chosen.Date;
  event.Version = now();
  // place is still valid, as events has not been resized since the search. event is copied in, not
  // moved, because the reply below is written from it.
  if (place != events.end()) *place = event;
  else events.push_back(event);
  next.Events = std::move(events);
  if (auto status = app.persist(std::move(next)); !status.ok()) {
    response.error(500, "本地保存失败");
    return;
  }
  std::string out;
  appendEventJSON(out, event);
  response.json(200, std::move(out));
}

}  // namespace

// Returns false only for paths outside the prefix, leaving the response untouched. An unknown path
// or method inside it is answered with 404 and counts as handled.
bool accountRoute(App& app, Request& request, Response& response) {
  const std::string& path = request.path();
  if (path.rfind("/api/account/", 0) != 0) return false;
  Account& account = *app.account;
  std::lock_guard lock(account.mu);
  const auto method = request.method();
  if (method == "POST" && path == "/api/account/login") {
    login(app, account, request, response);
  } else if (method == "GET" && path == "/api/account/state") {
    state(account, response);
  } else if (method == "POST" && path == "/api/account/logout") {
    // Goes further than a 401 in get(): the lists and the user name are dropped as well, so later
    // replies show null lists.
    account.client.reset();
    account.orders.reset();
    account.designs.reset();
    account.user.clear();
    response.json(200, "{\"ok\":true}");
  } else if (method == "POST" && path == "/api/account/refresh") {
    if (auto status = account.refresh(); !status.ok()) {
      response.error(503, status.error);
    } else {
      std::string out;
      JsonWriter writer(out);
      writer.beginObject();
      writeDesignList(writer, account);
      writeOrderList(writer, account);
      writer.endObject();
      response.json(200, std::move(out));
    }
  } else if (method == "POST" && path == "/api/account/import") {
    importOrder(app, account, request, response);
  } else if (method == "GET" && path == "/api/account/preview") {
    preview(account, request, response);
  } else {
    response.error(404, "接口不存在");
  }
  return true;
}

}  // namespace mirelo

#include "cloud.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>

#include "jpeg.h"
#include "route.h"
#include "files.h"
#include "ids.h"

namespace mirelo {

namespace {

constexpr std::size_t kCatalogLimit = 12 * 1024 * 1024;
constexpr std::size_t kAlbumLimit = 20 * 1024 * 1024;
constexpr std::size_t kUploadAnswerLimit = 8192;
// Relayed answers reach the page cut off after this many bytes.
constexpr std::size_t kRelayLimit = 32 * 1024 * 1024;
constexpr std::int64_t kRelayBodyLimit = 8192;
constexpr std::size_t kLivePasswordLimit = 256;

constexpr std::string_view kFormatRefused = "个别照片格式或大小不符合云端要求，本机仍保留";
constexpr std::string_view kCheckRefused = "个别照片未通过云端格式或大小检查，本机仍保留";
constexpr std::string_view kUnavailable = "云相册暂时不可用，请检查网络后重试";

// ---- Cloud answers, as read ---------------------------------------------------------------------

struct CatalogAnswer {
  static constexpr bool jsonRecord = true;
  std::vector<std::string> IDs;
  template <class Visitor>
  void fields(Visitor& v) {
    v("IDs", IDs);
  }
};

struct AlbumPhoto {
  static constexpr bool jsonRecord = true;
  std::string ID;
  template <class Visitor>
  void fields(Visitor& v) {
    v("ID", ID);
  }
};

struct AlbumAnswer {
  static constexpr bool jsonRecord = true;
  std::vector<AlbumPhoto> Photos;
  template <class Visitor>
  void fields(Visitor& v) {
    v("Photos", Photos);
  }
};

struct UploadAnswer {
  static constexpr bool jsonRecord = true;
  bool Stored = false;
  bool Deleted = false;
  template <class Visitor>
  void fields(Visitor& v) {
    v("Stored", Stored);
    v("Deleted", Deleted);
  }
};

struct ShareRequest {
  static constexpr bool jsonRecord = true;
  std::string photo;
  bool copy = false;
  template <class Visitor>
  void fields(Visitor& v) {
    v("photo", photo);
    v("copy", copy);
  }
};

struct LiveShareRequest {
  static constexpr bool jsonRecord = true;
  std::string event;
  std::string adminPassword;
  template <class Visitor>
  void fields(Visitor& v) {
    v("event", event);
    v("adminPassword", adminPassword);
  }
};

// A body cut by its size limit is not a whole answer, whatever its first bytes parse as.
template <class Record>
bool decodeAnswer(const HttpAnswer& answer, Record& target) {
  return !answer.cut && decodeJSON(answer.body, target).ok();
}

// ---- Files of the history folder ----------------------------------------------------------------

// The photo's event: the sidecar's content, empty when there is none.
std::string sidecarEvent(const std::string& photoPath) {
  auto event = readFile(photoPath + ".event");
  return event ? std::move(*event) : std::string();
}

std::string utcTime(const timespec& when) {
  std::tm utc{};
  gmtime_r(&when.tv_sec, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

enum class Folders { Keep, Skip };

// The photo names of the history folder, in name order; a listing error gives none.
std::vector<std::string> historyPhotos(const std::string& folder, Folders folders) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!validCloudPhoto(name)) continue;
    std::error_code typeError;
    if (folders == Folders::Skip && it->is_directory(typeError)) continue;
    names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Overwrites a secret before its memory is given back.
void forget(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

bool validCloudPhoto(std::string_view name) { return validPhotoName(name); }

std::string cloudIssue(long status) {
  if (status == 401 || status == 403) return "登录已失效或云端权限不可用，请在首页重新登录";
  if (status == 507) return "云端存储已满，本机照片仍保留";
  return std::string(kUnavailable);
}

void CloudAlbum::startSync() {
  std::thread([this] { run(); }).detach();
}

CloudAlbum::Activity CloudAlbum::activity() const {
  std::lock_guard lock(activityMu_);
  return activity_;
}

void CloudAlbum::cloudProblem(std::string text) {
  std::lock_guard lock(activityMu_);
  activity_.problem = std::move(text);
}

ErrorOr<HttpAnswer> CloudAlbum::cloudRequest(const CloudContext& context, HttpClient& client, const std::string& method,
                                             const std::string& path, std::size_t thumbnailBytes,
                                             std::vector<std::string_view> body, std::size_t answerLimit) const {
  HttpRequest request;
  request.method = method;
  request.url = cloudBase(options_.workbenchOrigin) + path;
  if (method == "POST") {
    request.headers.push_back("Origin: " + options_.workbenchOrigin);
    if (thumbnailBytes > 0) {
      request.headers.push_back("Content-Type: application/octet-stream");
      request.headers.push_back("X-Mirelo-Thumb-Bytes: " + std::to_string(thumbnailBytes));
    } else {
      request.headers.push_back("Content-Type: application/json");
    }
  }
  request.body = std::move(body);
  request.answerLimit = answerLimit;
  request.deadline = context.deadline;
  request.cancelled = context.cancelled;
  return client.perform(request);
}

PreparedPhoto CloudAlbum::preparePhoto(const std::string& name) const {
  PreparedPhoto prepared;
  const std::string path = options_.historyFolder + "/" + name;
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kPhotoLimit) {
    prepared.result = CopyResult::NotFound;
    return prepared;
  }
  auto photo = readFile(path);
  if (!photo) return prepared;
  prepared.photo = std::move(*photo);
  Thumbnail thumbnail = jpegThumbnail(prepared.photo);
  if (thumbnail.error == ThumbnailError::InvalidImage) {
    prepared.result = CopyResult::InvalidImage;
    return prepared;
  }
  if (!thumbnail.ok()) return prepared;
  prepared.thumbnail = std::move(thumbnail.jpeg);
  prepared.query = "upload?event=" + queryEscape(sidecarEvent(path)) + "&id=" + queryEscape(name) +
                   "&taken=" + queryEscape(utcTime(info.st_mtim));
  prepared.result = CopyResult::Answered;
  return prepared;
}

CopyResult CloudAlbum::sendPhoto(const CloudContext& context, HttpClient& client, const PreparedPhoto& prepared,
                                 HttpAnswer& answer) const {
  if (prepared.result != CopyResult::Answered) return prepared.result;
  auto sent = cloudRequest(context, client, "POST", prepared.query, prepared.thumbnail.size(),
                           {prepared.thumbnail, prepared.photo}, kUploadAnswerLimit);
  if (!sent) return CopyResult::Failed;
  answer = std::move(*sent);
  return CopyResult::Answered;
}

CopyResult CloudAlbum::copyCloudPhoto(const CloudContext& context, HttpClient& client, const std::string& name,
                                      HttpAnswer& answer) const {
  return sendPhoto(context, client, preparePhoto(name), answer);
}

void CloudAlbum::run() {
  if (!options_.enabled) return;
  std::unique_lock syncLock(sync_, std::try_to_lock);
  if (!syncLock.owns_lock()) return;
  const auto client = account_.client();
  if (!client) return;
  {
    std::lock_guard lock(activityMu_);
    activity_.running = true;
    activity_.problem.clear();
  }
  struct RunningFlag {
    CloudAlbum& album;
    ~RunningFlag() {
      std::lock_guard lock(album.activityMu_);
      album.activity_.running = false;
    }
  } runningFlag{*this};

  const CloudContext context{std::chrono::steady_clock::now() + kSyncRunTime, nullptr};
  auto answer = cloudRequest(context, *client, "GET", "catalog", 0, {}, kCatalogLimit);
  if (!answer) {
    cloudProblem(std::string(kUnavailable));
    return;
  }
  CatalogAnswer catalog;
  if (answer->status != 200 || !decodeAnswer(*answer, catalog)) {
    cloudProblem(cloudIssue(answer->status));
    return;
  }
  answer = cloudRequest(context, *client, "GET", "album", 0, {}, kAlbumLimit);
  if (!answer) {
    cloudProblem(std::string(kUnavailable));
    return;
  }
  AlbumAnswer album;
  if (answer->status != 200 || !decodeAnswer(*answer, album)) {
    cloudProblem(cloudIssue(answer->status));
    return;
  }
  // A sign-out or a new sign-in meanwhile: these listings belong to another account.
  if (account_.client() != client) return;
  {
    std::lock_guard lock(activityMu_);
    activity_.known = std::set<std::string>(catalog.IDs.begin(), catalog.IDs.end());
    activity_.uploaded.clear();
    for (const auto& photo : album.Photos) activity_.uploaded[photo.ID] = true;
    activity_.failed.clear();
    activity_.checked = true;
  }

  // Only this run adds to `known` from here on, and only the photos it has just sent, so the
  // photos to send are known now.
  std::vector<std::string> waiting;
  {
    std::lock_guard lock(activityMu_);
    for (auto& name : historyPhotos(options_.historyFolder, Folders::Skip))
      if (!activity_.known.count(name)) waiting.push_back(std::move(name));
  }
  // The next photo's thumbnail is made while the current one is sent; a run that stops early
  // only drops that work.
  auto observe = [this](CloudStage stage, bool begun) {
    if (options_.observeStage) options_.observeStage(stage, begun);
  };
  auto prepare = [this, observe](const std::string& name) {
    return std::async(std::launch::async, [this, observe, name] {
      observe(CloudStage::Prepare, true);
      PreparedPhoto prepared = preparePhoto(name);
      observe(CloudStage::Prepare, false);
      return prepared;
    });
  };
  std::future<PreparedPhoto> next;
  if (!waiting.empty()) next = prepare(waiting.front());
  int uploads = 0;
  HttpAnswer sent;
  for (std::size_t index = 0; index < waiting.size(); ++index) {
    const std::string& name = waiting[index];
    if (uploads >= kUploadsPerRun || std::chrono::steady_clock::now() >= context.deadline ||
        account_.client() != client)
      return;
    const PreparedPhoto prepared = next.get();
    if (index + 1 < waiting.size()) next = prepare(waiting[index + 1]);
    observe(CloudStage::Send, true);
    const CopyResult result = sendPhoto(context, *client, prepared, sent);
    observe(CloudStage::Send, false);
    if (result == CopyResult::NotFound || result == CopyResult::InvalidImage) {
      std::lock_guard lock(activityMu_);
      activity_.failed[name] = kFormatRefused;
      continue;
    }
    if (result == CopyResult::Failed) return;
    UploadAnswer acknowledgement;
    const bool decoded = decodeAnswer(sent, acknowledgement);
    if (sent.status == 200 && decoded && (acknowledgement.Stored || acknowledgement.Deleted)) {
      std::lock_guard lock(activityMu_);
      activity_.known.insert(name);
      activity_.uploaded[name] = acknowledgement.Stored && !acknowledgement.Deleted;
      ++uploads;
      continue;
    }
    std::lock_guard lock(activityMu_);
    if (sent.status == 400 || sent.status == 413) {
      activity_.failed[name] = kCheckRefused;
      continue;
    }
    activity_.failed[name] = cloudIssue(sent.status);
    activity_.problem = cloudIssue(sent.status);
    return;
  }
}

// ---- Routes ---------------------------------------------------------------------------------------

void replyCloudSyncStatus(CloudAlbum& cloud, const PhotoHistory& history, Request& request, Response& response) {
  const bool scoped = request.hasQuery("event");
  const std::string event = request.query("event");
  if (!event.empty() && !validID(event)) {
    replyBadEventID(response);
    return;
  }
  const std::string& folder = history.folder();
  std::vector<std::string> photos;
  for (auto& name : historyPhotos(folder, Folders::Keep)) {
    struct stat info{};
    if (::stat((folder + "/" + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (scoped && sidecarEvent(folder + "/" + name) != event) continue;
    photos.push_back(std::move(name));
  }
  const bool loggedIn = cloud.account_.client() != nullptr;
  std::int64_t synced = 0, excluded = 0, failed = 0;
  bool checked = false, running = false;
  std::string issue = "未登录，照片已保存在本机";
  if (loggedIn) {
    std::lock_guard lock(cloud.activityMu_);
    const auto& activity = cloud.activity_;
    std::string failure;
    for (const auto& name : photos) {
      const auto uploaded = activity.uploaded.find(name);
      const auto reason = activity.failed.find(name);
      if (uploaded != activity.uploaded.end() && uploaded->second) {
        ++synced;
      } else if (activity.known.count(name)) {
        ++excluded;
      } else if (reason != activity.failed.end() && !reason->second.empty()) {
        ++failed;
        if (failure.empty()) failure = reason->second;
      }
    }
    issue = !activity.problem.empty() ? activity.problem : failure;
    checked = activity.checked;
    running = activity.running;
  }
  const auto total = static_cast<std::int64_t>(photos.size());
  std::string out;
  JsonWriter writer(out);
  writer.beginObject()
      .key("checked").boolean(checked)
      .key("excluded").integer(excluded)
      .key("failed").integer(failed)
      .key("issue").string(issue)
      .key("loggedIn").boolean(loggedIn)
      .key("running").boolean(running)
      .key("synced").integer(synced)
      .key("total").integer(total)
      .key("waiting").integer(total - synced - excluded - failed)
      .endObject();
  response.json(200, std::move(out));
}

namespace {

// The signed-in client, or none after answering that the page must sign in first.
std::shared_ptr<HttpClient> signedInClient(Account& account, Response& response) {
  auto client = account.client();
  if (!client) response.error(401, "请先在首页登录 Norvane 工作台");
  return client;
}

// Passes a cloud answer back to the page with its status, or the route's own error.
void copyCloudResponse(HttpAnswer& answer, Response& response) {
  if (answer.status == 401) {
    response.error(401, "登录已过期，请回首页重新登录");
    return;
  }
  const std::string_view type = answer.contentType;
  if (!type.starts_with("application/json") && !type.starts_with("image/jpeg")) {
    response.error(503, "云相册服务暂时不可用，本地照片仍保留");
    return;
  }
  response.status = static_cast<unsigned>(answer.status);
  response.setHeader("Content-Type", answer.contentType);
  response.setHeader("Cache-Control", "no-store");
  response.body = std::move(answer.body);
}

// Relays one request to the same rest below the cloud API base, cancelled when the page's
// request goes away.
void relay(const CloudAlbum& cloud, HttpClient& client, Request& request, Response& response, const std::string& method,
           const std::string& path, std::string_view body) {
  const CloudContext context{std::chrono::steady_clock::time_point::max(), [&request] { return request.clientGone(); }};
  std::vector<std::string_view> pieces;
  if (!body.empty()) pieces.push_back(body);
  auto answer = cloud.cloudRequest(context, client, method, path, 0, std::move(pieces), kRelayLimit);
  if (!answer) {
    response.error(503, "云相册连接失败，本地照片仍保留");
    return;
  }
  copyCloudResponse(*answer, response);
}

// The page's JSON body for a relayed POST; false after answering 400.
bool readRelayBody(Request& request, Response& response, std::string& body, boost::json::value& parsed) {
  if (!request.readBody(kRelayBodyLimit, body) || !parseFirstValue(body, parsed).ok()) {
    forget(body);
    response.error(400, "请求数据无效");
    return false;
  }
  return true;
}

}  // namespace

void requestCloudSync(CloudAlbum& cloud, Response& response) {
  if (!signedInClient(cloud.account(), response)) return;
  cloud.startSync();
  response.json(202, "{\"requested\":true}");
}

void relayCloudAlbum(CloudAlbum& cloud, Request& request, Response& response) {
  const auto client = signedInClient(cloud.account(), response);
  if (!client) return;
  cloud.startSync();
  relay(cloud, *client, request, response, "GET", "album", {});
}

namespace {

void relayCloudPicture(CloudAlbum& cloud, const std::string& rest, Request& request, Response& response) {
  const auto client = signedInClient(cloud.account(), response);
  if (!client) return;
  const std::string id = request.query("id");
  if (!validCloudPhoto(id)) {
    replyBadPhotoID(response);
    return;
  }
  relay(cloud, *client, request, response, "GET", rest + "?id=" + queryEscape(id), {});
}

void relayCloudPost(CloudAlbum& cloud, const std::string& rest, Request& request, Response& response) {
  const auto client = signedInClient(cloud.account(), response);
  if (!client) return;
  std::string body;
  boost::json::value parsed;
  if (!readRelayBody(request, response, body, parsed)) return;
  relay(cloud, *client, request, response, "POST", rest, body);
}

}  // namespace

void relayCloudImage(CloudAlbum& cloud, Request& request, Response& response) {
  relayCloudPicture(cloud, "image", request, response);
}

void relayCloudPreview(CloudAlbum& cloud, Request& request, Response& response) {
  relayCloudPicture(cloud, "preview", request, response);
}

void relayCloudDelete(CloudAlbum& cloud, Request& request, Response& response) {
  relayCloudPost(cloud, "delete", request, response);
}

void relayCloudRevoke(CloudAlbum& cloud, Request& request, Response& response) {
  relayCloudPost(cloud, "revoke", request, response);
}

void shareLiveAlbum(CloudAlbum& cloud, Account& account, Request& request, Response& response) {
  const auto client = signedInClient(account, response);
  if (!client) return;
  std::string body;
  boost::json::value parsed;
  if (!readRelayBody(request, response, body, parsed)) return;
  // The page's body held the administrator password.
  struct Forget {
    std::string& body;
    boost::json::value& parsed;
    ~Forget() {
      forget(body);
      if (auto* object = parsed.if_object())
        for (auto& entry : *object)
          if (auto* text = entry.value().if_string(); text && !text->empty()) OPENSSL_cleanse(text->data(), text->size());
    }
  } forgetBody{body, parsed};

  LiveShareRequest input;
  const bool decoded = decodeValue(parsed, input);
  if (!decoded || !validID(input.event) || input.adminPassword.empty() ||
      input.adminPassword.size() > kLivePasswordLimit) {
    forget(input.adminPassword);
    response.error(400, "活动或管理员密码无效");
    return;
  }
  const std::string user = account.userOf(client);
  if (user.empty()) {
    forget(input.adminPassword);
    response.error(401, "请在首页重新登录 Norvane 工作台");
    return;
  }
  std::string relayed;
  JsonWriter writer(relayed);
  writer.beginObject()
      .key("adminPassword").string(input.adminPassword)
      .key("event").string(input.event)
      .key("username").string(user)
      .endObject();
  forget(input.adminPassword);
  relay(cloud, *client, request, response, "POST", "live-share", relayed);
  forget(relayed);
}

void shareCloudPhoto(CloudAlbum& cloud, Request& request, Response& response) {
  const auto client = signedInClient(cloud.account(), response);
  if (!client) return;
  std::string body;
  boost::json::value parsed;
  if (!readRelayBody(request, response, body, parsed)) return;
  ShareRequest input;
  if (!decodeValue(parsed, input)) input = ShareRequest{};
  if (input.copy && validCloudPhoto(input.photo)) {
    const CloudContext context{std::chrono::steady_clock::time_point::max(),
                               [&request] { return request.clientGone(); }};
    HttpAnswer answer;
    // The sync state is not touched: the next run learns of this copy from the catalog.
    if (cloud.copyCloudPhoto(context, *client, input.photo, answer) != CopyResult::Answered) {
      response.error(503, "照片尚未同步，请检查连接或稍后重试");
      return;
    }
    if (answer.status != 200) {
      copyCloudResponse(answer, response);
      return;
    }
  }
  relay(cloud, *client, request, response, "POST", "share", body);
}

void refuseUnknownCloudRoute(CloudAlbum& cloud, Response& response) {
  if (!signedInClient(cloud.account(), response)) return;
  response.error(404, "云相册接口不存在");
}

}  // namespace mirelo

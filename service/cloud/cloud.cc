#include "cloud.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>

#include "jpeg.h"
#include "route.h"
#include "secret.h"
#include "files.h"
#include "ids.h"
#include "media.h"

namespace mirelo {

namespace {

// Both listings must arrive whole. An answer longer than its limit fails in decodeAnswer, because
// names missing from a shortened catalog would be uploaded again.
constexpr std::size_t kCatalogLimit = 12 * 1024 * 1024;
constexpr std::size_t kAlbumLimit = 20 * 1024 * 1024;
constexpr std::size_t kUploadAnswerLimit = 8192;
// Relayed answers reach the page cut off after this many bytes.
constexpr std::size_t kRelayLimit = 32 * 1024 * 1024;
constexpr std::int64_t kRelayBodyLimit = 8192;
// Also bounds the buffer reserved in shareLiveAlbum, where the password may take up to six times
// its length.
constexpr std::size_t kLivePasswordLimit = 256;

// Given to photos that fail locally in preparePhoto, whereas kCheckRefused reports a 400 or 413
// from the cloud after the upload.
constexpr std::string_view kFormatRefused = "个别照片格式或大小不符合云端要求，本机仍保留";
constexpr std::string_view kCheckRefused = "个别照片未通过云端格式或大小检查，本机仍保留";
constexpr std::string_view kUnavailable = "云相册暂时不可用，请检查网络后重试";

// ---- Cloud answers, as read ---------------------------------------------------------------------

struct CatalogAnswer {
  static constexpr bool jsonRecord = true;
  // The names a run leaves alone. It may list photos that are absent from the album; summary()
  // counts those as excluded.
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
  // False by default for both, so that a 200 whose body mentions neither is not taken for an
  // accepted upload.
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
  // When true and the photo name is valid, shareCloudPhoto uploads the photo first and relays the
  // share request only after a 200.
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
  Secret adminPassword;
  template <class Visitor>
  void fields(Visitor& v) {
    v("event", event);
    v("adminPassword", adminPassword);
  }
};

// A body cut by its size limit is not a whole answer, whatever its first bytes parse as.
template <class Record>
bool decodeAnswer(const HttpAnswer& answer, Record& target) {
  // The cut flag is tested first, so a shortened body is never parsed.
  return !answer.cut && decodeJSON(answer.body, target).ok();
}

// ---- Files of the history folder ----------------------------------------------------------------

// The photo's event: the sidecar's content, empty when there is none.
std::string sidecarEvent(const std::string& photoPath) {
  // A missing sidecar is normal and gives the same result as an empty one: the upload then carries
  // an empty event. The text is not trimmed.
  auto event = readFile(photoPath + ".event");
  return event ? std::move(*event) : std::string();
}

// Formats in UTC whatever the machine's time zone, without fractions of a second: second 86400
// gives 1970-01-02T00:00:00Z. gmtime_r is used because preparing threads and request threads may
// get here at the same time.
std::string utcTime(const timespec& when) {
  std::tm utc{};
  gmtime_r(&when.tv_sec, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

}  // namespace

// The fallback text also covers a 200 with an unusable body, since run() passes on the status in
// that case too.
std::string cloudIssue(long status) {
  if (status == 401 || status == 403) return "登录已失效或云端权限不可用，请在首页重新登录";
  if (status == 507) return "云端存储已满，本机照片仍保留";
  return std::string(kUnavailable);
}

void CloudAlbum::startSync() {
  // The detached thread uses this object without owning it, so the album must live until the run
  // has ended. Calling it during a run is harmless, as run() gives way at once.
  std::thread([this] { run(); }).detach();
}

// Returns a copy, so the caller can read it without the lock and sees one consistent moment.
CloudAlbum::Activity CloudAlbum::activity() const {
  std::lock_guard lock(activityMu_);
  return activity_;
}

// Takes activityMu_ itself, so a caller must not already hold it; the mutex is not recursive.
void CloudAlbum::cloudProblem(std::string text) {
  std::lock_guard lock(activityMu_);
  activity_.problem = std::move(text);
}

ErrorOr<HttpAnswer> CloudAlbum::cloudRequest(const CloudContext& context, HttpClient& client, const std::string& method,
                                             const std::string& path, std::size_t thumbnailBytes,
                                             std::vector<std::string_view> body, std::size_t answerLimit) const {
  // An ErrorOr with a value says only that the cloud answered, possibly with an error status. No
  // lock is taken here, so relayed requests need not wait for a running sync.
  HttpRequest request;
  request.method = method;
  request.url = cloudBase(options_.workbenchOrigin) + path;
  if (method == "POST") {
    request.headers.push_back("Origin: " + options_.workbenchOrigin);
    // A thumbnail size above 0 marks the binary upload, whose body is the thumbnail directly
    // followed by the photo. The header gives the place to split: 4096 means that the photo begins
    // after the first 4096 bytes.
    if (thumbnailBytes > 0) {
      request.headers.push_back("Content-Type: application/octet-stream");
      request.headers.push_back("X-Mirelo-Thumb-Bytes: " + std::to_string(thumbnailBytes));
    } else {
      request.headers.push_back("Content-Type: application/json");
    }
  }
  // Moves only the views; the text they point to belongs to the caller and must remain in place
  // until perform returns.
  request.body = std::move(body);
  request.answerLimit = answerLimit;
  request.deadline = context.deadline;
  request.cancelled = context.cancelled;
  return client.perform(request);
}

// The code of a failure decides what run() does next: with NotFound or InvalidArgument it marks
// the photo as failed and goes on, with any other code it stops and leaves the photo waiting.
ErrorOr<PreparedPhoto> CloudAlbum::preparePhoto(const std::string& name) const {
  const std::string path = history_.folder() + "/" + name;
  struct stat info{};
  // Checked before the file is read, so that a huge file costs no memory. The limit itself is
  // still allowed.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kPhotoLimit)
    return Status::NotFound(name + ": no photo of at most 32 MiB");
  auto photo = readFile(path);
  if (!photo) return photo.status();
  PreparedPhoto prepared;
  prepared.photo = std::move(*photo);
  Thumbnail thumbnail = jpegThumbnail(prepared.photo);
  // An invalid image will fail again however often it is tried, so it gets a code of its own;
  // other thumbnail errors are returned as IOError, which ends the run.
  if (thumbnail.error == ThumbnailError::InvalidImage) return Status::InvalidArgument(name + ": " + thumbnail.message);
  if (!thumbnail.ok()) return Status::IOError(name + ": " + thumbnail.message);
  prepared.thumbnail = std::move(thumbnail.jpeg);
  // All values are escaped, as the event is raw file content. The time is that of the file's last
  // change, taken from the stat above.
  prepared.query = "upload?event=" + queryEscape(sidecarEvent(path)) + "&id=" + queryEscape(name) +
                   "&taken=" + queryEscape(utcTime(info.st_mtim));
  return prepared;
}

ErrorOr<HttpAnswer> CloudAlbum::sendPhoto(const CloudContext& context, HttpClient& client,
                                          const PreparedPhoto& prepared) const {
  // The order of the pieces has to match the announced size, which is that of the thumbnail.
  auto sent = cloudRequest(context, client, "POST", prepared.query, prepared.thumbnail.size(),
                           {prepared.thumbnail, prepared.photo}, kUploadAnswerLimit);
  // Whatever kept the answer away, the caller sees Unavailable, which cannot be mistaken for the
  // codes that blame the photo.
  if (!sent) return Status::Unavailable(sent.error());
  return std::move(*sent);
}

ErrorOr<HttpAnswer> CloudAlbum::copyCloudPhoto(const CloudContext& context, HttpClient& client,
                                               const std::string& name) const {
  // Runs in the caller's thread and leaves activity_ alone, so a copy made for the share route
  // neither waits for a sync run nor changes its counts.
  auto prepared = preparePhoto(name);
  if (!prepared) return prepared.status();
  return sendPhoto(context, client, *prepared);
}

void CloudAlbum::run() {
  if (!options_.enabled) return;
  // Only tries the lock, so a second run ends here instead of queueing up. The lock is kept until
  // this function returns.
  std::unique_lock syncLock(runMu_, std::try_to_lock);
  if (!syncLock.owns_lock()) return;
  const auto client = account_.client();
  if (!client) return;
  {
    std::lock_guard lock(activityMu_);
    activity_.running = true;
    // Counts and failures of the previous run remain visible until the new listings replace them;
    // only its problem text goes now.
    activity_.problem.clear();
  }
  // Resets running however the run ends. Being declared after syncLock, it is destroyed first, so
  // the flag is down before another run can get the lock and raise it.
  struct RunningFlag {
    CloudAlbum& album;
    ~RunningFlag() {
      std::lock_guard lock(album.activityMu_);
      album.activity_.running = false;
    }
  } runningFlag{*this};

  // One deadline for the listings and all uploads together, on the steady clock, so that setting
  // the system time does not shorten or extend a run.
  const CloudContext context{std::chrono::steady_clock::now() + kSyncRunTime, nullptr};
  auto answer = cloudRequest(context, *client, "GET", "catalog", 0, {}, kCatalogLimit);
  if (!answer) {
    cloudProblem(std::string(kUnavailable));
    return;
  }
  CatalogAnswer catalog;
  // The status is checked first, so the body of an error answer is not decoded.
  if (answer->status != 200 || !decodeAnswer(*answer, catalog)) {
    cloudProblem(cloudIssue(answer->status));
    return;
  }
  // Reuses answer, which is fine because catalog already holds its own decoded copy.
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
    // All four fields change under one lock, so summary() never mixes two listings. Clearing
    // failed gives photos refused earlier another try in this run.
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
    // Read before the lock is taken, so that status requests do not have to wait for the history.
    auto photos = history_.photos();
    std::lock_guard lock(activityMu_);
    for (auto& photo : photos)
      if (validPhotoName(photo.ID) && !activity_.known.count(photo.ID)) waiting.push_back(std::move(photo.ID));
  }
  // Uploads go in name order, whatever order the history returned.
  std::sort(waiting.begin(), waiting.end());
  // The next photo's thumbnail is made while the current one is sent; a run that stops early
  // only drops that work.
  auto observe = [this](CloudStage stage, bool begun) {
    if (options_.observeStage) options_.observeStage(stage, begun);
  };
  auto prepare = [this, observe](const std::string& name) {
    // launch::async starts the work now; a deferred task would run only inside get() and gain
    // nothing. The task keeps its own copy of the name because it runs on after this call.
    return std::async(std::launch::async, [this, observe, name] {
      observe(CloudStage::Prepare, true);
      ErrorOr<PreparedPhoto> prepared = preparePhoto(name);
      observe(CloudStage::Prepare, false);
      return prepared;
    });
  };
  // Destroying this future waits for its task, so a return from the loop is held up until the
  // photo in preparation is finished, and its result is then discarded.
  std::future<ErrorOr<PreparedPhoto>> next;
  if (!waiting.empty()) next = prepare(waiting.front());
  int uploads = 0;
  for (std::size_t index = 0; index < waiting.size(); ++index) {
    const std::string& name = waiting[index];
    // Checked before each photo. Refused photos do not use up the limit, since uploads grows only
    // with an acknowledgement: after 24 accepted and 3 refused, the run stops at index 27.
    if (uploads >= kUploadsPerRun || std::chrono::steady_clock::now() >= context.deadline ||
        account_.client() != client)
      return;
    // Here next belongs to waiting[index], having been started before the loop or in the previous
    // round; the last round starts none.
    const ErrorOr<PreparedPhoto> prepared = next.get();
    // Must stand before the send and before the continue statements below, or the next round would
    // call get() on a future that has already been used.
    if (index + 1 < waiting.size()) next = prepare(waiting[index + 1]);
    if (!prepared) {
      // Any other code is no fault of this photo, so the run ends without recording it and the
      // photo goes on counting as waiting.
      if (prepared.code() != StatusCode::NotFound && prepared.code() != StatusCode::InvalidArgument) return;
      std::lock_guard lock(activityMu_);
      activity_.failed[name] = kFormatRefused;
      continue;
    }
    observe(CloudStage::Send, true);
    const ErrorOr<HttpAnswer> answer = sendPhoto(context, *client, *prepared);
    observe(CloudStage::Send, false);
    // No answer came, so it is unknown whether the upload arrived. The next run finds out from the
    // catalog.
    if (!answer) return;
    const HttpAnswer& sent = *answer;
    UploadAnswer acknowledgement;
    const bool decoded = decodeAnswer(sent, acknowledgement);
    // Deleted also settles the matter: the cloud knows the photo and does not want it back, so it
    // joins known but is marked as not uploaded and counts as excluded.
    if (sent.status == 200 && decoded && (acknowledgement.Stored || acknowledgement.Deleted)) {
      std::lock_guard lock(activityMu_);
      activity_.known.insert(name);
      activity_.uploaded[name] = acknowledgement.Stored && !acknowledgement.Deleted;
      ++uploads;
      continue;
    }
    // Held to the end of this round, so both fields are assigned directly below; calling
    // cloudProblem here would lock the mutex twice.
    std::lock_guard lock(activityMu_);
    if (sent.status == 400 || sent.status == 413) {
      activity_.failed[name] = kCheckRefused;
      continue;
    }
    // Reached for statuses such as 401, 403 or 507, and for a 200 without an acknowledgement. The
    // next photo would probably meet the same, so the problem is set for the whole run and the run
    // ends.
    activity_.failed[name] = cloudIssue(sent.status);
    activity_.problem = cloudIssue(sent.status);
    return;
  }
}

// ---- Routes ---------------------------------------------------------------------------------------

CloudSummary CloudAlbum::summary(std::optional<std::string_view> event) const {
  std::vector<std::string> photos;
  for (auto& photo : history_.photos()) {
    // No event at all lets each photo through, while an empty one matches only photos whose
    // EventID is empty.
    if (!validPhotoName(photo.ID) || (event && photo.EventID != *event)) continue;
    photos.push_back(std::move(photo.ID));
  }
  CloudSummary summary;
  summary.total = static_cast<std::int64_t>(photos.size());
  summary.signedIn = account_.client() != nullptr;
  // The counts are left at their initial values and only the total and the text are set, because
  // results of an earlier sign-in would say nothing about the present one.
  if (!summary.signedIn) {
    summary.issue = "未登录，照片已保存在本机";
    return summary;
  }
  std::lock_guard lock(activityMu_);
  std::string failure;
  for (const auto& name : photos) {
    const auto uploaded = activity_.uploaded.find(name);
    const auto reason = activity_.failed.find(name);
    // An uploaded photo is in known as well, so this test has to come first for it to count as
    // synced and not as excluded.
    if (uploaded != activity_.uploaded.end() && uploaded->second) {
      ++summary.synced;
    } else if (activity_.known.count(name)) {
      ++summary.excluded;
    } else if (reason != activity_.failed.end() && !reason->second.empty()) {
      ++summary.failed;
      if (failure.empty()) failure = reason->second;
    }
  }
  // A problem of the whole run takes precedence; otherwise the first failure among the selected
  // photos is shown.
  summary.issue = !activity_.problem.empty() ? activity_.problem : failure;
  summary.checked = activity_.checked;
  summary.running = activity_.running;
  return summary;
}

void replyCloudSyncStatus(CloudAlbum& cloud, Request& request, Response& response) {
  const std::string event = request.query("event");
  if (!event.empty() && !validID(event)) {
    replyBadEventID(response);
    return;
  }
  // Passes on the difference between a missing parameter and an empty one, which query() alone
  // does not show. The view refers to the local event, which outlives the call.
  const CloudSummary summary =
      cloud.summary(request.hasQuery("event") ? std::optional<std::string_view>(event) : std::nullopt);
  std::string out;
  JsonWriter writer(out);
  // The waiting number is calculated, not stored: 20 photos with 15 synced, 2 excluded and 1
  // failed leave 2.
  writer.beginObject()
      .key("checked").boolean(summary.checked)
      .key("excluded").integer(summary.excluded)
      .key("failed").integer(summary.failed)
      .key("issue").string(summary.issue)
      .key("loggedIn").boolean(summary.signedIn)
      .key("running").boolean(summary.running)
      .key("synced").integer(summary.synced)
      .key("total").integer(summary.total)
      .key("waiting").integer(summary.total - summary.synced - summary.excluded - summary.failed)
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
  if (!type.starts_with("application/json") && !type.starts_with(contentType(MediaKind::Photo))) {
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
  // The page's own request sets the time limit: there is no deadline, and clientGone() ends the
  // transfer once nobody waits for it. The reference to request stays valid because the call below
  // is synchronous.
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

// The page's JSON body for a relayed POST, which may hold a password; false after answering 400.
bool readRelayBody(Request& request, Response& response, Secret& body, SecretValue& parsed) {
  // Reads straight into the Secret's own text, so no extra plain string with the body is made
  // here.
  if (!request.readBody(kRelayBodyLimit, body.text()) || !parseFirstValue(body.view(), parsed.value).ok()) {
    response.error(400, "请求数据无效");
    return false;
  }
  return true;
}

}  // namespace

void requestCloudSync(CloudAlbum& cloud, Response& response) {
  if (!signedInClient(cloud.account(), response)) return;
  // Answered without waiting for the run, or even knowing whether it starts: it does nothing if
  // another one is active.
  cloud.startSync();
  response.json(202, "{\"requested\":true}");
}

void relayCloudAlbum(CloudAlbum& cloud, Request& request, Response& response) {
  const auto client = signedInClient(cloud.account(), response);
  if (!client) return;
  // Opening the album also triggers a sync. The relayed listing does not wait for it, so it may
  // lack photos that are just being sent.
  cloud.startSync();
  relay(cloud, *client, request, response, "GET", "album", {});
}

namespace {

void relayCloudPicture(CloudAlbum& cloud, const std::string& rest, Request& request, Response& response) {
  const auto client = signedInClient(cloud.account(), response);
  if (!client) return;
  const std::string id = request.query("id");
  if (!validPhotoName(id)) {
    replyBadPhotoID(response);
    return;
  }
  // The name was validated above and is escaped as well, so the query carries exactly one
  // parameter.
  relay(cloud, *client, request, response, "GET", rest + "?id=" + queryEscape(id), {});
}

void relayCloudPost(CloudAlbum& cloud, const std::string& rest, Request& request, Response& response) {
  const auto client = signedInClient(cloud.account(), response);
  if (!client) return;
  Secret body;
  SecretValue parsed;
  // The parsed value is not used any further; parsing only ensures that the cloud is sent JSON.
  // The original text is what gets relayed.
  if (!readRelayBody(request, response, body, parsed)) return;
  relay(cloud, *client, request, response, "POST", rest, body.view());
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
  Secret body;
  SecretValue parsed;
  if (!readRelayBody(request, response, body, parsed)) return;
  LiveShareRequest input;
  const bool decoded = decodeValue(parsed.value, input);
  // Checked here, before any contact with the cloud: the event must be a valid identifier and the
  // password 1 to 256 long.
  if (!decoded || !validID(input.event) || input.adminPassword.empty() ||
      input.adminPassword.size() > kLivePasswordLimit) {
    response.error(400, "活动或管理员密码无效");
    return;
  }
  // Asks for the user of exactly this client, so a sign-in that changes meanwhile cannot put
  // another name next to this connection.
  const std::string user = account.userOf(client);
  if (user.empty()) {
    response.error(401, "请在首页重新登录 Norvane 工作台");
    return;
  }
  Secret relayed;
  // Room for the worst-case escaping, so that no partial copy of the password is left behind.
  relayed.text().reserve(6 * (input.adminPassword.size() + input.event.size() + user.size()) + 64);
  JsonWriter writer(relayed.text());
  writer.beginObject()
      .key("adminPassword").string(input.adminPassword.view())
      .key("event").string(input.event)
      .key("username").string(user)
      .endObject();
  // The writer has copied the password by now, so this copy can go before the request starts,
  // which may take long. The relayed text itself is needed until relay returns.
  input.adminPassword.wipe();
  relay(cloud, *client, request, response, "POST", "live-share", relayed.view());
}

void shareCloudPhoto(CloudAlbum& cloud, Request& request, Response& response) {
  const auto client = signedInClient(cloud.account(), response);
  if (!client) return;
  Secret body;
  SecretValue parsed;
  if (!readRelayBody(request, response, body, parsed)) return;
  ShareRequest input;
  // Starts over with default values, since a failed decoding may have filled in some fields. The
  // copy is then skipped and the body is relayed as it came.
  if (!decodeValue(parsed.value, input)) input = ShareRequest{};
  if (input.copy && validPhotoName(input.photo)) {
    const CloudContext context{std::chrono::steady_clock::time_point::max(),
                               [&request] { return request.clientGone(); }};
    // The sync state is not touched: the next run learns of this copy from the catalog.
    auto answer = cloud.copyCloudPhoto(context, *client, input.photo);
    if (!answer) {
      response.error(503, "照片尚未同步，请检查连接或稍后重试");
      return;
    }
    // Without a 200 the photo may be missing from the cloud, so the page receives that answer and
    // nothing is shared.
    if (answer->status != 200) {
      copyCloudResponse(*answer, response);
      return;
    }
  }
  // The page's own text goes out unchanged, including fields that ShareRequest does not list.
  relay(cloud, *client, request, response, "POST", "share", body.view());
}

void refuseUnknownCloudRoute(CloudAlbum& cloud, Response& response) {
  // A page that is signed out gets the 401 even for a route that does not exist.
  if (!signedInClient(cloud.account(), response)) return;
  response.error(404, "云相册接口不存在");
}

}  // namespace mirelo

/*
 * Copies the photos of the history folder to a cloud album in background runs and answers the
 * page's requests below /api/cloud/. A run fetches the cloud's catalog and album, works out which
 * local names the catalog lacks, and sends those one after another while the next one is being
 * prepared. Its findings go into known, uploaded and failed under activityMu, and the status route
 * counts its totals from the same containers. The other routes hand the page's request on through
 * cloudRequest, the single way to the cloud for runs and routes alike. Both hold a shared pointer
 * to the client they started with, which stays usable after a sign-out and, compared with the
 * current one, shows that the sign-in has changed.
 */
#include "cloud.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>

#include "account.h"
#include "app.h"
#include "history.h"
#include "jpeg.h"

namespace mirelo {

namespace {

// A listing that exceeds its limit is refused by decodeAnswer and ends the run. Used in part, it
// would make photos the cloud already has look unsent.
constexpr std::size_t kCatalogLimit = 12 * 1024 * 1024;
constexpr std::size_t kAlbumLimit = 20 * 1024 * 1024;
constexpr std::size_t kUploadAnswerLimit = 8192;
// Relayed answers reach the page cut off after this many bytes.
constexpr std::size_t kRelayLimit = 32 * 1024 * 1024;
constexpr std::int64_t kRelayBodyLimit = 8192;
constexpr std::size_t kLivePasswordLimit = 256;

// Set before anything is sent, when the file is missing, too large or not a usable JPEG;
// kCheckRefused is for a photo that was sent and answered with 400 or 413.
constexpr std::string_view kFormatRefused = "个别照片格式或大小不符合云端要求，本机仍保留";
constexpr std::string_view kCheckRefused = "个别照片未通过云端格式或大小检查，本机仍保留";
constexpr std::string_view kUnavailable = "云相册暂时不可用，请检查网络后重试";

// ---- Cloud answers, as read ---------------------------------------------------------------------

struct CatalogAnswer {
  static constexpr bool jsonRecord = true;
  // A name listed here is not sent by a run, whether or not the album still shows it.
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
  // A photo listed here counts as synced; one that only the catalog lists counts as excluded.
  std::vector<AlbumPhoto> Photos;
  template <class Visitor>
  void fields(Visitor& v) {
    v("Photos", Photos);
  }
};

struct UploadAnswer {
  static constexpr bool jsonRecord = true;
  // Both flags start as false, and run() accepts an upload only if at least one of them is true,
  // so an empty JSON object does not pass for an acknowledgement.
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
  // Asks for the photo to be uploaded before the share request itself is relayed.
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
  // A plain string that does not wipe itself, so liveShare must call forget on each way out.
  std::string adminPassword;
  template <class Visitor>
  void fields(Visitor& v) {
    v("event", event);
    v("adminPassword", adminPassword);
  }
};

// A body cut by its size limit is not a whole answer, whatever its first bytes parse as.
template <class Record>
bool decodeAnswer(const ClientAnswer& answer, Record& target) {
  return !answer.cut && decodeJSON(answer.body, target);
}

// ---- Files of the history folder ----------------------------------------------------------------

// The photo's event: the sidecar's content, empty when there is none.
std::string sidecarEvent(const std::string& photoPath) {
  std::string event;
  // The sidecar of a.jpg is a.jpg.event. Its content is used untrimmed, so a trailing newline
  // would count as part of the event when it is compared or sent.
  if (!readWholeFile(photoPath + ".event", event)) return {};
  return event;
}

// Whole seconds only: second 0 gives 1970-01-01T00:00:00Z. gmtime_r writes to a local buffer,
// which matters because photos are prepared on other threads, and gmtime would share one static
// result.
std::string utcTime(const timespec& when) {
  std::tm utc{};
  gmtime_r(&when.tv_sec, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Whether historyPhotos leaves out directories itself. A run asks for that; the status route
// passes Keep because it checks each entry with stat anyway.
enum class Folders { Keep, Skip };

// The photo names of the history folder, in name order; a listing error gives none.
std::vector<std::string> historyPhotos(const std::string& folder, Folders folders) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms keep a missing or unreadable folder from throwing. A failure while
  // stepping on ends the loop with the names found so far.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Also drops the sidecars, since a name ending in .jpg.event does not end in .jpg.
    if (!validCloudPhoto(name)) continue;
    // Kept apart from ec, which would end the whole loop: an entry whose type cannot be read is
    // merely treated as no directory.
    std::error_code typeError;
    if (folders == Folders::Skip && it->is_directory(typeError)) continue;
    names.push_back(std::move(name));
  }
  // Directory order is unspecified; sorting gives uploads and the first reported failure a stable
  // order.
  std::sort(names.begin(), names.end());
  return names;
}

// Overwrites a secret before its memory is given back.
void forget(std::string& secret) {
  // A plain memset could be optimised away, as nothing reads the memory afterwards. It has to run
  // before clear(), because size() tells how many bytes to overwrite.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

bool validCloudPhoto(std::string_view name) { return validPhotoName(name); }

// Also called for a 200 whose body could not be decoded or did not acknowledge the upload; that
// falls through to the general text on the last line.
std::string cloudIssue(long status) {
  if (status == 401 || status == 403) return "登录已失效或云端权限不可用，请在首页重新登录";
  if (status == 507) return "云端存储已满，本机照片仍保留";
  return std::string(kUnavailable);
}

// The thread is detached and holds only a reference, so app must outlive the run; nothing here
// waits for it to end.
void startCloudSync(App& app) {
  std::thread([&app] { app.syncCloudPhotos(); }).detach();
}

void App::syncCloudPhotos() { cloud->run(); }

CloudAlbum::CloudAlbum(App& app) : app_(app) {}

// Callers work on their own copy after the lock is released. As long as they hold it, no new
// client can take the same address, so comparing pointers reliably detects a changed sign-in.
std::shared_ptr<WorkbenchClient> CloudAlbum::cloudClient() {
  std::lock_guard lock(app_.account->mu);
  return app_.account->client;
}

// Must not be called with activityMu held: std::mutex is not recursive, which is why the end of
// run() assigns problem directly.
void CloudAlbum::cloudProblem(std::string text) {
  std::lock_guard lock(activityMu);
  problem = std::move(text);
}

// True means only that an answer arrived; its HTTP status is left for the caller to check. The
// body pieces are views, so the strings behind them must stay alive and unchanged until this
// returns.
bool CloudAlbum::cloudRequest(const CloudContext& context, WorkbenchClient& client, const std::string& method,
                              const std::string& path, std::size_t thumbnailBytes, std::vector<std::string_view> body,
                              std::size_t answerLimit, ClientAnswer& answer, std::string& error) {
  ClientRequest request;
  request.method = method;
  request.url = cloudBase(app_.workbenchOrigin) + path;
  if (method == "POST") {
    request.headers.push_back("Origin: " + app_.workbenchOrigin);
    if (thumbnailBytes > 0) {
      request.headers.push_back("Content-Type: application/octet-stream");
      // Thumbnail and photo follow each other without a separator, so the receiver needs this
      // length to split them: with a value of 3000, the photo starts at byte offset 3000.
      request.headers.push_back("X-Mirelo-Thumb-Bytes: " + std::to_string(thumbnailBytes));
    } else {
      request.headers.push_back("Content-Type: application/json");
    }
  }
  request.body = std::move(body);
  request.bodyLimit = answerLimit;
  request.deadline = context.deadline;
  request.cancelled = context.cancelled;
  return client.perform(request, answer, error);
}

// The result starts as Failed, and returns that do not set it keep that value. The difference
// matters to run(): NotFound and InvalidImage are held against this photo and the run goes on,
// while Failed ends the run and leaves the photo waiting.
PreparedPhoto CloudAlbum::preparePhoto(const std::string& name) {
  PreparedPhoto prepared;
  const std::string path = app_.path("history") + "/" + name;
  struct stat info{};
  // The size is tested before reading, so an oversized file is never loaded into memory; a file of
  // exactly kPhotoLimit bytes still passes.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kPhotoLimit) {
    prepared.result = CopyResult::NotFound;
    return prepared;
  }
  if (!readWholeFile(path, prepared.photo)) return prepared;
  Thumbnail thumbnail = jpegThumbnail(prepared.photo);
  if (thumbnail.error == ThumbnailError::InvalidImage) {
    prepared.result = CopyResult::InvalidImage;
    return prepared;
  }
  if (!thumbnail.ok()) return prepared;
  prepared.thumbnail = std::move(thumbnail.jpeg);
  // The event comes straight from a file and may hold any bytes, so it is escaped like the other
  // values. The time sent as taken is the file's modification time.
  prepared.query = "upload?event=" + queryEscape(sidecarEvent(path)) + "&id=" + queryEscape(name) +
                   "&taken=" + queryEscape(utcTime(info.st_mtim));
  // Set last, once photo, thumbnail and query are all filled in, since sendPhoto takes this value
  // as leave to send.
  prepared.result = CopyResult::Answered;
  return prepared;
}

CopyResult CloudAlbum::sendPhoto(const CloudContext& context, WorkbenchClient& client, const PreparedPhoto& prepared,
                                 ClientAnswer& answer) {
  // Hands a failed preparation on unchanged without sending anything, so callers of sendPhoto
  // handle both kinds of failure in one place.
  if (prepared.result != CopyResult::Answered) return prepared.result;
  std::string error;
  // The thumbnail must be the first piece, because its size is what the header announces. The
  // error text is dropped, as callers need only know that no answer came.
  if (!cloudRequest(context, client, "POST", prepared.query, prepared.thumbnail.size(),
                    {prepared.thumbnail, prepared.photo}, kUploadAnswerLimit, answer, error))
    return CopyResult::Failed;
  return CopyResult::Answered;
}

CopyResult CloudAlbum::copyCloudPhoto(const CloudContext& context, WorkbenchClient& client, const std::string& name,
                                      ClientAnswer& answer) {
  return sendPhoto(context, client, preparePhoto(name), answer);
}

void CloudAlbum::run() {
  if (app_.backend()) return;
  // Held until run() returns. A run requested meanwhile returns at once and is not made up for
  // later.
  std::unique_lock syncLock(sync_, std::try_to_lock);
  if (!syncLock.owns_lock()) return;
  const auto client = cloudClient();
  if (!client) return;
  {
    std::lock_guard lock(activityMu);
    running = true;
    // Only the run-level problem is cleared here. The other results stay until both new listings
    // are in, so a run that fails early leaves the previous counts standing.
    problem.clear();
  }
  // Clears running on each return path. It is declared after syncLock and so destroyed before it;
  // otherwise a following run could set the flag and have it cleared by this one.
  struct RunningFlag {
    CloudAlbum& album;
    ~RunningFlag() {
      std::lock_guard lock(album.activityMu);
      album.running = false;
    }
  } runningFlag{*this};

  // The null function means that nothing cancels a run from outside; only the shared deadline
  // bounds its requests.
  const CloudContext context{std::chrono::steady_clock::now() + kSyncRunTime, nullptr};
  ClientAnswer answer;
  std::string error;
  if (!cloudRequest(context, *client, "GET", "catalog", 0, {}, kCatalogLimit, answer, error)) {
    cloudProblem(std::string(kUnavailable));
    return;
  }
  CatalogAnswer catalog;
  if (answer.status != 200 || !decodeAnswer(answer, catalog)) {
    cloudProblem(cloudIssue(answer.status));
    return;
  }
  // The catalog says what not to send, the album which of those photos are still shown. No shared
  // state is replaced until both have been decoded.
  if (!cloudRequest(context, *client, "GET", "album", 0, {}, kAlbumLimit, answer, error)) {
    cloudProblem(std::string(kUnavailable));
    return;
  }
  AlbumAnswer album;
  if (answer.status != 200 || !decodeAnswer(answer, album)) {
    cloudProblem(cloudIssue(answer.status));
    return;
  }
  // A sign-out or a new sign-in meanwhile: these listings belong to another account.
  if (cloudClient() != client) return;
  {
    // Replaced under one lock, so the status route cannot see a new catalog beside an old album.
    // Emptying failed also means that photos refused in an earlier run are tried again.
    std::lock_guard lock(activityMu);
    known = std::set<std::string>(catalog.IDs.begin(), catalog.IDs.end());
    uploaded.clear();
    for (const auto& photo : album.Photos) uploaded[photo.ID] = true;
    failed.clear();
    checked = true;
  }

  // Only this run adds to `known` from here on, and only the photos it has just sent, so the
  // photos to send are known now.
  std::vector<std::string> waiting;
  {
    std::lock_guard lock(activityMu);
    for (auto& name : historyPhotos(app_.path("history"), Folders::Skip))
      if (!known.count(name)) waiting.push_back(std::move(name));
  }
  // The next photo's thumbnail is made while the current one is sent; a run that stops early
  // only drops that work.
  auto observe = [this](Stage stage, bool begun) {
    if (observeStage) observeStage(stage, begun);
  };
  auto prepare = [this, observe](const std::string& name) {
    // The launch policy is needed: by default the work may be put off until get(), and nothing
    // would overlap with the sending. The name is copied into the task, which outlives this call.
    return std::async(std::launch::async, [this, observe, name] {
      observe(Stage::Prepare, true);
      PreparedPhoto prepared = preparePhoto(name);
      observe(Stage::Prepare, false);
      return prepared;
    });
  };
  // The destructor of a future from std::async waits for its task. An early return therefore still
  // waits for the photo being prepared, before running is cleared and the lock released.
  std::future<PreparedPhoto> next;
  if (!waiting.empty()) next = prepare(waiting.front());
  int uploads = 0;
  for (std::size_t index = 0; index < waiting.size(); ++index) {
    const std::string& name = waiting[index];
    // Only acknowledged uploads count towards the limit. With 30 photos waiting and 2 refused
    // among the first 26, the run stops at index 26 after 24 uploads and leaves 4 for later.
    if (uploads >= kUploadsPerRun || std::chrono::steady_clock::now() >= context.deadline || cloudClient() != client)
      return;
    // At this point next always belongs to waiting[index]: the first was started before the loop,
    // each later one in the round before. get() may be called only once per future.
    const PreparedPhoto prepared = next.get();
    // Started before the send below, so that the two overlap. At most two photos are held in
    // memory this way, the one being sent and the next.
    if (index + 1 < waiting.size()) next = prepare(waiting[index + 1]);
    observe(Stage::Send, true);
    const CopyResult result = sendPhoto(context, *client, prepared, answer);
    observe(Stage::Send, false);
    if (result == CopyResult::NotFound || result == CopyResult::InvalidImage) {
      std::lock_guard lock(activityMu);
      failed[name] = kFormatRefused;
      continue;
    }
    // Nothing is recorded, so the photo still counts as waiting and the next run tries it again.
    if (result == CopyResult::Failed) return;
    UploadAnswer acknowledgement;
    const bool decoded = decodeAnswer(answer, acknowledgement);
    if (answer.status == 200 && decoded && (acknowledgement.Stored || acknowledgement.Deleted)) {
      std::lock_guard lock(activityMu);
      known.insert(name);
      // A photo the cloud reports as deleted becomes known but not uploaded: it is counted as
      // excluded and not sent again. Deleted wins if both flags are set.
      uploaded[name] = acknowledgement.Stored && !acknowledgement.Deleted;
      ++uploads;
      continue;
    }
    // Covers both outcomes below, so they write to problem and failed directly rather than through
    // cloudProblem.
    std::lock_guard lock(activityMu);
    // These two statuses concern this photo alone, so the run goes on. Any other, such as 507 for
    // full storage, is also recorded as the run's problem and ends it.
    if (answer.status == 400 || answer.status == 413) {
      failed[name] = kCheckRefused;
      continue;
    }
    failed[name] = cloudIssue(answer.status);
    problem = cloudIssue(answer.status);
    return;
  }
}

// ---- Routes ---------------------------------------------------------------------------------------

namespace {

void writeCloudStatus(App& app, Request& request, Response& response) {
  // An event parameter that is present but empty selects photos without an event, while leaving it
  // out selects all of them.
  const bool scoped = request.hasQuery("event");
  const std::string event = request.query("event");
  if (!event.empty() && !validID(event)) {
    response.error(400, "活动编号无效");
    return;
  }
  const std::string folder = app.path("history");
  std::vector<std::string> photos;
  for (auto& name : historyPhotos(folder, Folders::Keep)) {
    struct stat info{};
    // Drops directories, which Folders::Keep lets through, and files that have vanished since the
    // listing.
    if (::stat((folder + "/" + name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (scoped && sidecarEvent(folder + "/" + name) != event) continue;
    photos.push_back(std::move(name));
  }
  CloudAlbum& cloud = *app.cloud;
  // The account lock is taken and released inside this call, before activityMu is locked below, so
  // the two are never held together here.
  const bool loggedIn = cloud.cloudClient() != nullptr;
  std::int64_t synced = 0, excluded = 0, failed = 0;
  bool checked = false, running = false;
  std::string issue = "未登录，照片已保存在本机";
  if (loggedIn) {
    std::lock_guard lock(cloud.activityMu);
    std::string failure;
    for (const auto& name : photos) {
      const auto uploaded = cloud.uploaded.find(name);
      const auto reason = cloud.failed.find(name);
      // Must be tested before known, which holds the uploaded names too; the other way round, each
      // synced photo would count as excluded.
      if (uploaded != cloud.uploaded.end() && uploaded->second) {
        ++synced;
      } else if (cloud.known.count(name)) {
        ++excluded;
      } else if (reason != cloud.failed.end() && !reason->second.empty()) {
        ++failed;
        // Keeps the first reason in name order. It is shown only when the run itself reported no
        // problem.
        if (failure.empty()) failure = reason->second;
      }
    }
    issue = !cloud.problem.empty() ? cloud.problem : failure;
    checked = cloud.checked;
    running = cloud.running;
  }
  const auto total = static_cast<std::int64_t>(photos.size());
  std::string out;
  JsonWriter writer(out);
  // Waiting is what remains: of 10 photos with 6 synced, 1 excluded and 1 failed, 2 are waiting.
  // When signed out, the three counts stay 0 and all photos are waiting.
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

// Passes a cloud answer back to the page with its status, or the route's own error.
void copyCloudResponse(ClientAnswer& answer, Response& response) {
  if (answer.status == 401) {
    response.error(401, "登录已过期，请回首页重新登录");
    return;
  }
  const std::string_view type = answer.contentType;
  // Compares only the start, so a type with parameters such as application/json; charset=utf-8
  // passes. Anything else, an HTML error page for instance, becomes a 503 whatever its status.
  if (type.rfind("application/json", 0) != 0 && type.rfind("image/jpeg", 0) != 0) {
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
void relay(App& app, WorkbenchClient& client, Request& request, Response& response, const std::string& method,
           const std::string& path, std::string_view body) {
  // There is no deadline; a relayed request may last as long as the page waits. The lambda may
  // refer to request because cloudRequest finishes before this function returns.
  const CloudContext context{std::chrono::steady_clock::time_point::max(), [&request] { return request.clientGone(); }};
  ClientAnswer answer;
  std::string error;
  std::vector<std::string_view> pieces;
  if (!body.empty()) pieces.push_back(body);
  if (!app.cloud->cloudRequest(context, client, method, path, 0, std::move(pieces), kRelayLimit, answer, error)) {
    response.error(503, "云相册连接失败，本地照片仍保留");
    return;
  }
  copyCloudResponse(answer, response);
}

void liveShare(App& app, const std::shared_ptr<WorkbenchClient>& client, Request& request, Response& response,
               boost::json::value& parsed) {
  LiveShareRequest input;
  const bool decoded = json_detail::decode(parsed, input);
  // Decoding may fail after the password has been filled in, so this path wipes it as well.
  if (!decoded || !validID(input.event) || input.adminPassword.empty() ||
      input.adminPassword.size() > kLivePasswordLimit) {
    forget(input.adminPassword);
    response.error(400, "活动或管理员密码无效");
    return;
  }
  std::string user;
  bool sameClient = false;
  {
    // Both values are read under one lock, so the user name belongs to the client the request will
    // use, even if someone signs in at the same moment.
    std::lock_guard lock(app.account->mu);
    user = app.account->user;
    sameClient = app.account->client == client;
  }
  if (!sameClient || user.empty()) {
    forget(input.adminPassword);
    response.error(401, "请在首页重新登录 Norvane 工作台");
    return;
  }
  std::string body;
  JsonWriter writer(body);
  writer.beginObject()
      .key("adminPassword").string(input.adminPassword)
      .key("event").string(input.event)
      .key("username").string(user)
      .endObject();
  // The password is now in body, which must stay intact until relay returns and is wiped after
  // that.
  forget(input.adminPassword);
  relay(app, *client, request, response, "POST", "live-share", body);
  forget(body);
}

void share(App& app, WorkbenchClient& client, Request& request, Response& response, const boost::json::value& parsed,
           std::string_view body) {
  ShareRequest input;
  // A body of another shape is not refused here. With default values the copy is skipped, and the
  // cloud gets to judge the body.
  if (!json_detail::decode(parsed, input)) input = ShareRequest{};
  if (input.copy && validCloudPhoto(input.photo)) {
    const CloudContext context{std::chrono::steady_clock::time_point::max(),
                               [&request] { return request.clientGone(); }};
    ClientAnswer answer;
    // The sync state is not touched: the next run learns of this copy from the catalog.
    if (app.cloud->copyCloudPhoto(context, client, input.photo, answer) != CopyResult::Answered) {
      response.error(503, "照片尚未同步，请检查连接或稍后重试");
      return;
    }
    // Any other status means the photo may not be in the cloud, so the page gets that answer and
    // the share request is not sent.
    if (answer.status != 200) {
      copyCloudResponse(answer, response);
      return;
    }
  }
  // Sends the page's original text rather than the decoded fields, so fields unknown to
  // ShareRequest reach the cloud as well.
  relay(app, client, request, response, "POST", "share", body);
}

}  // namespace

// False means only that the path is not below the prefix. In all other cases the response has been
// written and true is returned.
bool cloudRoute(App& app, Request& request, Response& response) {
  constexpr std::string_view prefix = "/api/cloud/";
  const std::string& path = request.path();
  if (path.rfind(prefix, 0) != 0) return false;
  const std::string rest = path.substr(prefix.size());
  const auto method = request.method();
  // Handled before the sign-in check, because the status must also be available to a page that is
  // signed out.
  if (method == "GET" && rest == "sync-status") {
    writeCloudStatus(app, request, response);
    return true;
  }
  const auto client = app.cloud->cloudClient();
  if (!client) {
    response.error(401, "请先在首页登录 Norvane 工作台");
    return true;
  }
  if (method == "POST" && rest == "sync-retry") {
    // The 202 promises no more than the request: if a run is already under way, the new thread
    // ends without doing anything.
    startCloudSync(app);
    response.json(202, "{\"requested\":true}");
  } else if (method == "GET" && rest == "album") {
    startCloudSync(app);
    relay(app, *client, request, response, "GET", "album", {});
  } else if (method == "GET" && (rest == "image" || rest == "preview")) {
    const std::string id = request.query("id");
    if (!validCloudPhoto(id)) {
      response.error(400, "照片编号无效");
      return true;
    }
    // The id has passed the name check above and is escaped here, so it cannot add parameters to
    // the cloud's query.
    relay(app, *client, request, response, "GET", rest + "?id=" + queryEscape(id), {});
  } else if (method == "POST" && (rest == "share" || rest == "live-share" || rest == "delete" || rest == "revoke")) {
    std::string body;
    boost::json::value parsed;
    // Delete and revoke bodies are checked only for being JSON within the size limit; what they
    // contain is left to the cloud.
    if (!request.readBody(kRelayBodyLimit, body) || !parseFirstValue(body, parsed, nullptr)) {
      forget(body);
      response.error(400, "请求数据无效");
      return true;
    }
    if (rest == "live-share") {
      liveShare(app, client, request, response, parsed);
      // The page's body held the administrator password.
      forget(body);
      // The parsed tree holds its own copies of the strings, so wiping body alone would leave the
      // password in it.
      if (auto* object = parsed.if_object())
        for (auto& entry : *object)
          if (auto* text = entry.value().if_string(); text && !text->empty()) OPENSSL_cleanse(text->data(), text->size());
    } else if (rest == "share") {
      share(app, *client, request, response, parsed, body);
    } else {
      relay(app, *client, request, response, "POST", rest, body);
    }
  } else {
    response.error(404, "云相册接口不存在");
  }
  return true;
}

}  // namespace mirelo

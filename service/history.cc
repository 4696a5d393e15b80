// The photo history: saving booth photos, the listing, full images and the preview cache, and
// the per-event counts of the home page.
#include "history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <unordered_set>
#include <vector>

#include "app.h"
#include "jpeg.h"
#include "sniff.h"

namespace mirelo {

namespace {

// Both prefixes end in a slash, so what photoNameOf cuts off after them is the bare photo name.
constexpr std::string_view kImagePrefix = "/api/history/image/";
constexpr std::string_view kPreviewPrefix = "/api/history/preview/";

// A text shorter than the prefix is safe: substr stops at the end and the comparison simply fails.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::chrono::system_clock::time_point timePoint(const timespec& time) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(time.tv_sec) +
                                                                      std::chrono::nanoseconds(time.tv_nsec)));
}

// Whole seconds decide first and nanoseconds only break a tie. Equal times are not earlier, which
// is why servePreview accepts a preview stamped exactly like its photo.
bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

struct DirectoryEntry {
  std::string name;
  unsigned char type;  // d_type; DT_UNKNOWN when the file system does not say
};

// The entries of a folder in name order, without "." and "..". Empty when it cannot be read.
std::vector<DirectoryEntry> readDirectory(const std::string& path) {
  std::vector<DirectoryEntry> entries;
  DIR* directory = ::opendir(path.c_str());
  if (!directory) return entries;
  while (const dirent* entry = ::readdir(directory)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The name is copied because the dirent's storage may be reused by the next readdir.
    entries.push_back({std::string(name), entry->d_type});
  }
  ::closedir(directory);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return entries;
}

bool isRegular(const std::string& folder, const DirectoryEntry& entry) {
  // The type from the listing saves a system call; lstat is asked only when the type is unknown. A
  // symbolic link is not regular either way.
  if (entry.type != DT_UNKNOWN) return entry.type == DT_REG;
  struct stat info{};
  return ::lstat((folder + "/" + entry.name).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// An unreadable sidecar and an absent one both give an empty text, which savePhoto compares as "no
// event".
std::string sidecarText(const std::string& photoPath) {
  std::string text;
  if (!readWholeFile(photoPath + ".event", text)) return {};
  return text;
}

// The 24 hexadecimal digits naming an older photo in the history: the first 12 bytes of the
// SHA-256 digest of its file name.
std::string referenceID(std::string_view name) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(name.data(), name.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string id;
  // Each byte gives two digits, high half first: 0xAF becomes "af", so 12 bytes make the 24
  // digits.
  for (int i = 0; i < 12; ++i) {
    id += hex[digest[i] >> 4];
    id += hex[digest[i] & 15];
  }
  return id;
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Photos of installations from before the history existed sit in `outbox` and `photos`; they are
// copied in, with their times, while the history is empty. Every failure is skipped.
void copyOlderPhotos(const App& app) {
  const std::string history = app.path("history");
  // The ID depends on the file name alone, so a name found in both folders has one target, and the
  // copy from `photos` is written last.
  for (const char* folderName : {"outbox", "photos"}) {
    const std::string folder = app.path(folderName);
    for (const auto& entry : readDirectory(folder)) {
      const std::string source = folder + "/" + entry.name;
      struct stat info{};
      if (::lstat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kPhotoLimit) continue;
      // Names such as "A.JPG" are taken too, but the target ends in lower-case ".jpg", because
      // listHistory matches that ending exactly.
      if (!endsWith(lowercase(entry.name), ".jpg")) continue;
      std::string bytes;
      if (!readWholeFile(source, bytes)) continue;
      const std::string target = history + "/" + referenceID(entry.name) + ".jpg";
      if (!atomic(target, bytes).ok()) continue;
      // The modification time is what listHistory shows and sorts by; without this step, older
      // photos would appear as taken at the moment of copying.
      const timespec times[2] = {info.st_mtim, info.st_mtim};
      (void)::utimensat(AT_FDCWD, target.c_str(), times, 0);
    }
  }
}

void listHistory(App& app, Response& response) {
  const std::string history = app.path("history");
  auto entries = readDirectory(history);
  // Any entry at all, even a lone sidecar, counts as a history and stops the import. The folder is
  // read again afterwards so that this same answer shows the copies.
  if (entries.empty()) {
    copyOlderPhotos(app);
    entries = readDirectory(history);
  }
  // Sidecars are looked for only where the listing shows one: most photos of a large history
  // are read without a failed open each.
  std::unordered_set<std::string_view> names;
  // The set holds views into the strings of `entries`, so that vector must not be changed while
  // `names` is in use.
  for (const auto& entry : entries) names.insert(entry.name);

  std::vector<item> items;
  items.reserve(entries.size() / 2 + 1);
  for (const auto& entry : entries) {
    if (!endsWith(entry.name, ".jpg") || entry.type == DT_DIR) continue;
    const std::string path = history + "/" + entry.name;
    struct stat info{};
    // The file may have gone since the folder was read; such an entry is left out instead of
    // failing the listing. This check also drops directories whose type the listing did not give.
    if (::lstat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    item entryItem;
    entryItem.ID = entry.name;
    entryItem.stamp = timePoint(info.st_mtim);
    entryItem.Time = localTime(entryItem.stamp);
    if (names.contains(entry.name + ".event")) entryItem.EventID = sidecarText(path);
    items.push_back(std::move(entryItem));
  }
  // Newest first. The stable sort keeps photos with equal times in the name order of
  // readDirectory, so repeated listings agree.
  std::stable_sort(items.begin(), items.end(), [](const item& a, const item& b) { return a.stamp > b.stamp; });

  std::string body = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) body += ',';
    body += itemJSON(items[i]);
  }
  body += ']';
  response.json(200, std::move(body));
}

// Exactly 32 hexadecimal digits of either case. This runs before the text becomes part of a path,
// so no slash or dot can get in. Case is kept as sent.
bool validCaptureID(std::string_view capture) {
  if (capture.size() != 32) return false;
  return std::all_of(capture.begin(), capture.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

void savePhoto(App& app, Request& request, Response& response) {
  std::string body;
  if (!request.readBody(kPhotoLimit, body) || sniffImageType(body) != "image/jpeg") {
    response.error(400, "照片格式无效");
    return;
  }
  std::string capture = request.query("capture");
  // Only a number sent by the client lets a repeated save be recognised; without one, the photo is
  // stored under a new ID.
  if (capture.empty()) {
    capture = randID();
  } else if (!validCaptureID(capture)) {
    response.error(400, "拍摄编号无效");
    return;
  }
  const std::string event = request.query("event");
  if (!event.empty() && !validID(event)) {
    response.error(400, "活动编号无效");
    return;
  }

  // Held from the existence check to the last write, so two saves of one capture cannot both find
  // the name free. The body was read before this, so a slow upload does not keep others waiting.
  std::lock_guard lock(app.mu);
  const std::string name = capture + ".jpg";
  const std::string path = app.path("history/" + name);
  std::string reply = "{\"id\":";
  appendJsonString(reply, name);
  reply += '}';

  struct stat info{};
  // Only the event is compared, not the picture: a repeat with the same event succeeds and its
  // bytes are dropped, while another event gives 409.
  if (::lstat(path.c_str(), &info) == 0) {
    // A retried save of the same capture is answered as if it had been saved now.
    if (sidecarText(path) == event) {
      response.json(200, std::move(reply));
    } else {
      response.error(409, "拍摄编号已存在");
    }
    return;
  }
  // The sidecar goes first, so that whoever sees the photo also sees which event it belongs to.
  if (!event.empty() && !atomic(path + ".event", event).ok()) {
    response.error(500, "保存照片所属活动失败");
    return;
  }
  // A failure here leaves a sidecar without a photo. The listing and historyCounts both pass over
  // it, and a retry finds no photo and goes through the writes again.
  if (!atomic(path, body).ok()) {
    response.error(500, "保存照片失败");
    return;
  }
  response.json(200, std::move(reply));
  // Detached so that the answer does not wait for the sync. The thread keeps a reference to `app`,
  // which must therefore outlive it.
  std::thread([&app] { app.syncCloudPhotos(); }).detach();
}

// The photo name of an image or preview path, or empty when the path names none.
std::string_view photoNameOf(const std::string& path, std::string_view prefix) {
  // The result is a view into `path`, so the request's path must stay alive while it is used. The
  // caller has already matched the prefix.
  const std::string_view name = std::string_view(path).substr(prefix.size());
  return validPhotoName(name) ? name : std::string_view();
}

void serveImage(App& app, std::string_view name, Response& response) {
  std::string bytes;
  if (!readWholeFile(app.path("history/" + std::string(name)), bytes)) {
    response.error(404, "照片不存在");
    return;
  }
  response.status = 200;
  response.setHeader("Content-Type", "image/jpeg");
  response.body = std::move(bytes);
}

// Answers from the preview cache, making the preview when it is missing or older than the
// photo. Returns false when no preview can be had; the caller then serves the photo itself.
bool servePreview(App& app, std::string_view name, Response& response) {
  const std::string photo = app.path("history/" + std::string(name));
  struct stat photoInfo{};
  if (::stat(photo.c_str(), &photoInfo) != 0 || !S_ISREG(photoInfo.st_mode) || photoInfo.st_size > kPhotoLimit)
    return false;

  // One lock serves all previews: a second request for the same photo waits, then finds the
  // finished preview instead of making it again.
  std::lock_guard lock(app.previewMu);
  const std::string folder = app.path("history-previews");
  const std::string cached = folder + "/" + std::string(name);
  struct stat cacheInfo{};
  std::string bytes;
  // For example, a preview from 10:05 serves a photo from 10:00, but once the photo is rewritten
  // at 10:07 the preview is made anew. An unreadable cache file also falls through to that.
  if (::stat(cached.c_str(), &cacheInfo) == 0 && !earlier(cacheInfo.st_mtim, photoInfo.st_mtim) &&
      readWholeFile(cached, bytes)) {
    response.status = 200;
    response.setHeader("Content-Type", "image/jpeg");
    response.body = std::move(bytes);
    return true;
  }
  if (!readWholeFile(photo, bytes)) return false;
  Thumbnail thumbnail = jpegThumbnail(bytes);
  if (!thumbnail.ok()) return false;
  // Storing is optional: if it fails, this request still gets its preview and a later one makes it
  // again. It must come before the move below, which empties the thumbnail.
  if (makeDirectories(folder).ok()) (void)atomic(cached, thumbnail.jpeg);
  response.status = 200;
  response.setHeader("Content-Type", "image/jpeg");
  response.body = std::move(thumbnail.jpeg);
  return true;
}

}  // namespace

bool validPhotoName(std::string_view name) {
  // endsWith runs first and guarantees at least four characters, so the subtraction cannot wrap.
  // "ab.jpg" is judged by "ab".
  return endsWith(name, ".jpg") && validID(name.substr(0, name.size() - 4));
}

bool readWholeFile(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info{};
  std::string bytes;
  // The size is only a hint for the allocation; the loop reads to the end of the file even if it
  // has grown since.
  if (::fstat(fd, &info) == 0 && info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A read interrupted by a signal is repeated, not treated as a failure.
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // Assigned only after a complete read, so on failure the caller's string keeps its former
  // content.
  out = std::move(bytes);
  return true;
}

std::map<std::string, int> App::historyCounts() const {
  const std::string history = path("history");
  const auto entries = readDirectory(history);
  // Photos are collected first so that a sidecar counts only when its photo is present. The views
  // point into `entries`, which stays unchanged below.
  std::unordered_set<std::string_view> photos;
  for (const auto& entry : entries)
    if (validPhotoName(entry.name) && isRegular(history, entry)) photos.insert(entry.name);

  std::map<std::string, int> counts;
  for (const auto& entry : entries) {
    if (!endsWith(entry.name, ".event")) continue;
    // Six is the length of ".event": "ab.jpg.event" gives "ab.jpg", the form stored in `photos`.
    const std::string_view photo = std::string_view(entry.name).substr(0, entry.name.size() - 6);
    if (!photos.contains(photo) || !isRegular(history, entry)) continue;
    std::string event;
    // Photos without a readable sidecar holding a valid event ID are in no count, so the counts
    // may add up to less than the number of photos.
    if (readWholeFile(history + "/" + entry.name, event) && validID(event)) ++counts[event];
  }
  return counts;
}

bool historyRoute(App& app, Request& request, Response& response) {
  const std::string& path = request.path();
  // False leaves the response untouched for the caller. Every path with this prefix is answered
  // here, even if only with a 404.
  if (!startsWith(path, "/api/history")) return false;
  (void)::mkdir(app.path("history").c_str(), 0700);

  const auto method = request.method();
  if (method == "GET" && path == "/api/history") {
    listHistory(app, response);
  } else if (method == "POST" && path == "/api/history/save") {
    savePhoto(app, request, response);
  } else if (method == "GET" && startsWith(path, kImagePrefix)) {
    const auto name = photoNameOf(path, kImagePrefix);
    if (name.empty()) response.error(404, "照片不存在");
    else serveImage(app, name, response);
  } else if (method == "GET" && startsWith(path, kPreviewPrefix)) {
    const auto name = photoNameOf(path, kPreviewPrefix);
    if (name.empty()) response.error(404, "照片不存在");
    else if (!servePreview(app, name, response)) serveImage(app, name, response);
  } else {
    // A known path with the wrong method ends here too, such as a POST to an image path.
    response.error(404, "接口不存在");
  }
  return true;
}

}  // namespace mirelo

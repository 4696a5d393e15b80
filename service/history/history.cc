// The photo history: saving booth photos, the listing, full images and the preview cache, and
// the per-event counts of the home page.
#include "history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <cerrno>
#include <thread>
#include <utility>
#include <unordered_set>
#include <vector>

#include "route.h"
#include "state.h"
#include "jpeg.h"
#include "sniff.h"
#include "log.h"
#include "text.h"
#include "files.h"
#include "ids.h"

namespace mirelo {

namespace {

constexpr std::string_view kImagePrefix = "/api/history/image/";
constexpr std::string_view kPreviewPrefix = "/api/history/preview/";

std::chrono::system_clock::time_point timePoint(const timespec& time) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(time.tv_sec) +
                                                                      std::chrono::nanoseconds(time.tv_nsec)));
}

bool earlier(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

struct DirectoryEntry {
  std::string name;
  unsigned char type;  // d_type; DT_UNKNOWN when the file system does not say
};

// An open folder whose entries are examined by name relative to it: a listing of thousands of
// photos makes one short system call per question instead of resolving whole paths each time.
class Folder {
 public:
  explicit Folder(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~Folder() {
    if (fd_ >= 0) ::close(fd_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // The entries in name order, without "." and "..". Empty when the folder cannot be read.
  std::vector<DirectoryEntry> entries() const {
    std::vector<DirectoryEntry> result;
    if (fd_ < 0) return result;
    const int copy = ::dup(fd_);
    DIR* directory = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!directory) {
      if (copy >= 0) ::close(copy);
      return result;
    }
    while (const dirent* entry = ::readdir(directory)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      result.push_back({std::string(name), entry->d_type});
    }
    ::closedir(directory);
    std::sort(result.begin(), result.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return result;
  }

  // The entry's own information (a link is not followed).
  bool inspect(const std::string& name, struct stat& info) const {
    return fd_ >= 0 && ::fstatat(fd_, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
  }

  // Information on what the entry names (a link is followed, as opening it would).
  bool stat(const std::string& name, struct stat& info) const {
    return fd_ >= 0 && ::fstatat(fd_, name.c_str(), &info, 0) == 0;
  }

  bool isRegular(const DirectoryEntry& entry) const {
    if (entry.type != DT_UNKNOWN) return entry.type == DT_REG;
    struct stat info{};
    return inspect(entry.name, info) && S_ISREG(info.st_mode);
  }

  // A small file's content, and when asked the information of the file that was read; false
  // when it cannot be read.
  bool readSmall(const std::string& name, std::string& out, struct stat* info = nullptr) const {
    if (fd_ < 0) return false;
    const int file = ::openat(fd_, name.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return false;
    if (info && ::fstat(file, info) != 0) {
      ::close(file);
      return false;
    }
    out.clear();
    char buffer[256];
    for (;;) {
      const ssize_t got = ::read(file, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        ::close(file);
        return false;
      }
      out.append(buffer, static_cast<std::size_t>(got));
      // A short read of a regular file is its end; only a full buffer may have more behind it.
      if (static_cast<std::size_t>(got) < sizeof buffer) break;
    }
    ::close(file);
    return true;
  }

 private:
  int fd_;
};

std::vector<DirectoryEntry> readDirectory(const std::string& path) { return Folder(path).entries(); }

// Sidecar texts by folder and name. Each use checks the file's identity, size and times with one
// stat, so a listing of thousands of photos does not open, read and close every sidecar each
// time, while a sidecar that changed in any way is read again.
class SidecarCache {
  struct Entry {
    struct stat info;
    std::string text;
  };
  // Ordered by name: listings ask in name order, so the next answer is usually the next entry.
  using Entries = std::map<std::string, Entry, std::less<>>;

 public:
  // The cache of one folder, held for a run of reads from it.
  class Session {
   public:
    Session(SidecarCache& cache, const std::string& path)
        : lock_(cache.mu_), entries_(cache.folders_[path]), next_(entries_.begin()) {}

    // The text of the sidecar `name`; false when it cannot be read.
    bool read(const Folder& folder, const std::string& name, std::string& out) {
      struct stat info{};
      if (!folder.stat(name, info)) return false;
      auto found = next_ != entries_.end() && next_->first == name ? next_ : entries_.lower_bound(name);
      if (found != entries_.end() && found->first == name && same(found->second.info, info)) {
        next_ = std::next(found);
        out = found->second.text;
        return true;
      }
      struct stat opened{};
      if (!folder.readSmall(name, out, &opened)) return false;
      // Photos are never removed, so the cache grows with the history; the bound only keeps a
      // runaway folder from holding memory for ever.
      if (entries_.size() >= kMaxEntries) {
        entries_.clear();
        found = entries_.end();
      }
      if (found != entries_.end() && found->first == name) {
        found->second = {opened, out};
      } else {
        found = entries_.emplace_hint(found, name, Entry{opened, out});
      }
      next_ = std::next(found);
      return true;
    }

   private:
    std::lock_guard<std::mutex> lock_;
    Entries& entries_;
    Entries::iterator next_;
  };

 private:
  static constexpr std::size_t kMaxEntries = 200000;

  static bool same(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  }

  std::mutex mu_;
  std::unordered_map<std::string, Entries> folders_;  // GUARDED_BY(mu_); by folder path
};

SidecarCache& sidecarCache() {
  static SidecarCache cache;
  return cache;
}

// The event a photo was saved for: its sidecar's text, or empty when there is none.
std::string sidecarText(const Folder& folder, const std::string& photoName) {
  std::string text;
  if (!folder.readSmall(photoName + ".event", text)) return {};
  return text;
}

// The 24 hexadecimal digits naming an older photo in the history: the first 12 bytes of the
// SHA-256 digest of its file name.
std::string referenceID(std::string_view name) { return sha256Hex(name, 12); }

// Photos of installations from before the history existed sit in `outbox` and `photos`; they are
// copied in, with their times, while the history is empty. Every failure is skipped.
}  // namespace

void PhotoHistory::copyOlderPhotos() const {
  const std::string& history = options_.folder;
  for (const auto& folder : options_.olderPhotoFolders) {
    for (const auto& entry : readDirectory(folder)) {
      const std::string source = folder + "/" + entry.name;
      struct stat info{};
      if (::lstat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kPhotoLimit) continue;
      if (!lowercase(entry.name).ends_with(".jpg")) continue;
      const auto bytes = readFile(source);
      if (!bytes) continue;
      const std::string target = history + "/" + referenceID(entry.name) + ".jpg";
      if (!atomic(target, *bytes).ok()) continue;
      const timespec times[2] = {info.st_mtim, info.st_mtim};
      (void)::utimensat(AT_FDCWD, target.c_str(), times, 0);
    }
  }
}

namespace {

// The history entries of a listing of the history folder, newest first.
std::vector<item> itemsOf(const std::string& history, const std::vector<DirectoryEntry>& entries) {
  // Sidecars are looked for only where the listing shows one: photos without one cost no failed
  // look-up each.
  const auto listed = [&entries](const std::string& name) {
    return std::binary_search(entries.begin(), entries.end(), DirectoryEntry{name, DT_UNKNOWN},
                              [](const auto& a, const auto& b) { return a.name < b.name; });
  };

  const Folder folder(history);
  SidecarCache::Session sidecars(sidecarCache(), history);
  std::vector<item> items;
  items.reserve(entries.size() / 2 + 1);
  for (const auto& entry : entries) {
    if (!entry.name.ends_with(".jpg") || entry.type == DT_DIR) continue;
    struct stat info{};
    if (!folder.inspect(entry.name, info) || S_ISDIR(info.st_mode)) continue;
    item entryItem;
    entryItem.ID = entry.name;
    entryItem.stamp = timePoint(info.st_mtim);
    entryItem.Time = localTime(entryItem.stamp);
    const std::string sidecar = entry.name + ".event";
    if (listed(sidecar) && !sidecars.read(folder, sidecar, entryItem.EventID)) entryItem.EventID.clear();
    items.push_back(std::move(entryItem));
  }
  std::stable_sort(items.begin(), items.end(), [](const item& a, const item& b) { return a.stamp > b.stamp; });
  return items;
}

}  // namespace

// Says whether the history folder may have changed since the last look. An inotify watch rather
// than the folder's modification time: a sidecar rewritten in place leaves the folder's time as
// it was, and a time read with a stat is as coarse as the file system keeps it, while the watch
// reports every write, rename, removal and change of times made through the folder's names, and
// the folder's own removal or move. Asking costs one read() that finds nothing.
class PhotoHistory::FolderWatch {
 public:
  // Watches `path`; broken() when the watch cannot be had (the system's limits, no folder).
  explicit FolderWatch(const std::string& path) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM |
                               IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), kMask) < 0) ::close(std::exchange(fd_, -1));
  }
  ~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // No longer watching: the folder went, was moved or replaced, events were lost.
  bool broken() const { return fd_ < 0; }

  // Takes every event reported so far; true when one of them may change the listing.
  bool changed() {
    bool changed = false;
    alignas(inotify_event) char buffer[8192];
    while (fd_ >= 0) {
      const ssize_t got = ::read(fd_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        if (got == 0 || errno != EAGAIN) ::close(std::exchange(fd_, -1));
        break;
      }
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
          ::close(std::exchange(fd_, -1));
          return true;
        }
        changed = changed || (event->len > 0 && listed(event->name));  // the name is NUL-padded
      }
    }
    return changed || fd_ < 0;
  }

 private:
  // Only photos and their sidecars make the listing; the save's temporary files do not.
  static bool listed(std::string_view name) {
    return name.ends_with(".jpg") || name.ends_with(".jpg.event");
  }

  int fd_;
};

PhotoHistory::PhotoHistory(PhotoHistoryOptions options) : options_(std::move(options)) {}
PhotoHistory::~PhotoHistory() = default;

std::vector<item> PhotoHistory::photos() const { return itemsOf(options_.folder, readDirectory(options_.folder)); }

std::vector<item> PhotoHistory::listing() {
  std::lock_guard lock(listingMu_);
  const bool wrote = wrote_.exchange(false);
  if (kept_ && watch_ && !watch_->changed() && !wrote) return *kept_;
  kept_.reset();
  makeFolder();
  // Watching starts before the folder is read, so that a change made while it is read is seen
  // by the next listing.
  if (watch_) (void)watch_->changed();
  if (!watch_ || watch_->broken()) watch_ = std::make_unique<FolderWatch>(options_.folder);
  auto entries = readDirectory(options_.folder);
  if (entries.empty()) {
    copyOlderPhotos();
    entries = readDirectory(options_.folder);
  }
  auto items = itemsOf(options_.folder, entries);
  // Kept only while watched, and only when it holds photos: older photos are looked for again at
  // each listing of an empty history. A sidecar that is a link (or of a type the folder does not
  // say) may change where no watch sees it.
  const bool plainSidecars = std::all_of(entries.begin(), entries.end(), [](const DirectoryEntry& entry) {
    return !entry.name.ends_with(".jpg.event") || entry.type == DT_REG;
  });
  if (!watch_->broken() && !items.empty() && plainSidecars) kept_ = items;
  return items;
}

void listHistoryPhotos(PhotoHistory& history, Response& response) {
  const auto items = history.listing();
  std::string body;
  body.reserve(items.size() * 96 + 2);
  body += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) body += ',';
    body += itemJSON(items[i]);
  }
  body += ']';
  response.json(200, std::move(body));
}

namespace {

bool validCaptureID(std::string_view capture) {
  if (capture.size() != 32) return false;
  return std::all_of(capture.begin(), capture.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// A photo's bytes written to a temporary file in the history folder while they arrive, so that a
// save needs no copy of the photo in memory and the disk works while the network does. commit()
// finishes the atomic replacement (flush, close, rename, flush the folder); a photo never
// committed is removed. A failed write is remembered rather than reported at once: the request
// is read to its end and answered in the order of its checks.
class PendingPhoto {
 public:
  explicit PendingPhoto(const std::string& folder) : folder_(folder) {
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      path_ = folder + "/.pending-" + std::to_string(std::stoull(randID().substr(0, 15), nullptr, 16));
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) path_.clear();  // never ours to remove
    failed_ = fd_ < 0 || ::fchmod(fd_, 0600) != 0;
  }
  ~PendingPhoto() { discard(); }
  PendingPhoto(const PendingPhoto&) = delete;
  PendingPhoto& operator=(const PendingPhoto&) = delete;

  void append(std::string_view bytes) {
    if (head_.size() < kSniffBytes) head_.append(bytes.substr(0, kSniffBytes - head_.size()));
    while (!failed_ && !bytes.empty()) {
      const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        failed_ = true;
        discard();
        break;
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
  }

  // The first bytes, for sniffing.
  std::string_view head() const { return head_; }

  [[nodiscard]] bool commit(const std::string& target) {
    if (failed_ || ::fsync(fd_) != 0) return false;
    const int closing = std::exchange(fd_, -1);
    if (::close(closing) != 0 || ::rename(path_.c_str(), target.c_str()) != 0) return false;
    path_.clear();
    // Makes the new entry (and a sidecar renamed just before it) survive a crash.
    const int directory = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
      (void)::fsync(directory);
      ::close(directory);
    }
    return true;
  }

 private:
  void discard() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

  std::string folder_;
  std::string path_;
  int fd_ = -1;
  bool failed_ = false;
  std::string head_;
};

// The camera file names of a save, comma-separated, as the sidecar's lines; none for a text that
// is too long or holds a control character.
std::optional<std::string> cameraFileLines(std::string_view names) {
  constexpr std::size_t kLimit = 4096;
  if (names.size() > kLimit) return std::nullopt;
  std::string lines;
  for (const char c : names) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    lines += c == ',' ? '\n' : c;
  }
  if (!lines.empty()) lines += '\n';
  return lines;
}

}  // namespace

ErrorOr<std::string> PhotoHistory::save(std::string capture, std::string_view event, const PhotoSource& body,
                                        std::string_view cameraFiles) {
  makeFolder();
  const std::string& history = options_.folder;
  PendingPhoto photo(history);
  if (!body([&photo](std::string_view piece) { photo.append(piece); }) || sniffImageType(photo.head()) != "image/jpeg")
    return Status::InvalidArgument("照片格式无效");
  if (capture.empty()) {
    capture = randID();
  } else if (!validCaptureID(capture)) {
    return Status::InvalidArgument("拍摄编号无效");
  }
  if (!event.empty() && !validID(event)) return Status::InvalidArgument("活动编号无效");
  const auto originals = cameraFileLines(cameraFiles);
  if (!originals) return Status::InvalidArgument("相机文件名无效");

  {
    std::lock_guard lock(saveMu_);
    const std::string name = capture + ".jpg";
    const std::string path = history + "/" + name;
    struct stat info{};
    if (::lstat(path.c_str(), &info) == 0) {
      // A retried save of the same capture is answered as if it had been saved now.
      if (sidecarText(Folder(history), name) == event) return name;
      return Status::Conflict("拍摄编号已存在");
    }
    // The sidecar goes first, so that whoever sees the photo also sees which event it belongs to.
    // Its directory entry becomes durable with the photo's, which follows in the same folder.
    if (!event.empty()) {
      if (auto status = atomic(path + ".event", event, DirectorySync::WithNextWrite); !status.ok()) {
        logLine("history: " + status.error);
        return Status::IOError("保存照片所属活动失败");
      }
    }
    // The originals on the camera's card; the photo is kept even when their note is not.
    if (!originals->empty()) {
      if (auto status = atomic(path + ".camera", *originals, DirectorySync::WithNextWrite); !status.ok())
        logLine("history: " + status.error);
    }
    if (!photo.commit(path)) return Status::IOError("保存照片失败");
    wrote_ = true;
  }
  if (options_.onSaved) options_.onSaved(capture + ".jpg", event);
  return capture + ".jpg";
}

void saveHistoryPhoto(PhotoHistory& history, Request& request, Response& response) {
  const auto saved = history.save(
      request.query("capture"), request.query("event"),
      [&request](const auto& append) {
        return request.readBodyChunks(kPhotoLimit, [&append](std::string_view piece) {
          append(piece);
          return true;
        });
      },
      request.query("camera"));
  if (!saved) {
    // The operator's text of a failed write is fixed; its detail went to the log.
    if (saved.code() == StatusCode::IOError) response.error(500, saved.error());
    else replyError(response, saved.status());
    return;
  }
  std::string reply = "{\"id\":";
  appendJsonString(reply, *saved);
  reply += '}';
  response.json(200, std::move(reply));
}

ErrorOr<std::string> PhotoHistory::image(std::string_view name) const {
  makeFolder();
  if (!validPhotoName(name)) return Status::NotFound("照片不存在");
  auto bytes = readFile(options_.folder + "/" + std::string(name));
  if (!bytes) return Status::NotFound("照片不存在");
  return std::move(*bytes);
}

ErrorOr<std::string> PhotoHistory::preview(std::string_view name) {
  makeFolder();
  if (!validPhotoName(name)) return Status::NotFound("照片不存在");
  if (auto preview = cachedPreview(name)) return std::move(*preview);
  return image(name);
}

// From the preview cache, making the preview when it is missing or older than the photo.
std::optional<std::string> PhotoHistory::cachedPreview(std::string_view name) {
  const std::string photo = options_.folder + "/" + std::string(name);
  struct stat photoInfo{};
  if (::stat(photo.c_str(), &photoInfo) != 0 || !S_ISREG(photoInfo.st_mode) || photoInfo.st_size > kPhotoLimit)
    return std::nullopt;

  std::lock_guard lock(previewMu_);
  const std::string& folder = options_.previewFolder;
  const std::string cached = folder + "/" + std::string(name);
  struct stat cacheInfo{};
  if (::stat(cached.c_str(), &cacheInfo) == 0 && !earlier(cacheInfo.st_mtim, photoInfo.st_mtim)) {
    if (auto bytes = readFile(cached)) return std::move(*bytes);
  }
  const auto bytes = readFile(photo);
  if (!bytes) return std::nullopt;
  Thumbnail thumbnail = jpegThumbnail(*bytes);
  if (!thumbnail.ok()) return std::nullopt;
  if (makeDirectories(folder).ok()) (void)atomic(cached, thumbnail.jpeg);
  return std::move(thumbnail.jpeg);
}

std::map<std::string, int> PhotoHistory::counts() const {
  const std::string& history = options_.folder;
  const Folder folder(history);
  const auto entries = folder.entries();
  std::unordered_set<std::string_view> photos;
  for (const auto& entry : entries)
    if (validPhotoName(entry.name) && folder.isRegular(entry)) photos.insert(entry.name);

  std::map<std::string, int> counts;
  std::string event;
  SidecarCache::Session sidecars(sidecarCache(), history);
  for (const auto& entry : entries) {
    if (!entry.name.ends_with(".event")) continue;
    const std::string_view photo = std::string_view(entry.name).substr(0, entry.name.size() - 6);
    if (!photos.contains(photo) || !folder.isRegular(entry)) continue;
    if (sidecars.read(folder, entry.name, event) && validID(event)) ++counts[event];
  }
  return counts;
}

void PhotoHistory::makeFolder() const { (void)::mkdir(options_.folder.c_str(), 0700); }

namespace {

// Answers with a photo or its preview, or 404 when there is none.
void replyPhoto(ErrorOr<std::string> bytes, Response& response) {
  if (!bytes) {
    replyMissingPhoto(response);
    return;
  }
  response.status = 200;
  response.setHeader("Content-Type", "image/jpeg");
  response.body = std::move(*bytes);
}

// The rest of the path after the route's prefix: the photo name, if it is one.
std::string_view nameAfter(const std::string& path, std::string_view prefix) {
  return std::string_view(path).substr(prefix.size());
}

}  // namespace

void serveHistoryImage(PhotoHistory& history, Request& request, Response& response) {
  replyPhoto(history.image(nameAfter(request.path(), kImagePrefix)), response);
}

void serveHistoryPreview(PhotoHistory& history, Request& request, Response& response) {
  replyPhoto(history.preview(nameAfter(request.path(), kPreviewPrefix)), response);
}

void refuseUnknownHistoryRoute(PhotoHistory& history, Response& response) {
  history.makeFolder();
  replyUnknownRoute(response);
}

}  // namespace mirelo

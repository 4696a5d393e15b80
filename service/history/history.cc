// The photo history: saving booth photos and media items, the listing, full images and the
// preview cache, and the per-event counts of the home page.
#include "history.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>
#include <unordered_set>
#include <vector>

#include "byte_range.h"
#include "route.h"
#include "state.h"
#include "jpeg.h"
#include "sniff.h"
#include "log.h"
#include "files.h"
#include "ids.h"
#include "media.h"

namespace mirelo {

namespace {

constexpr std::string_view kImagePrefix = "/api/history/image/";
constexpr std::string_view kPreviewPrefix = "/api/history/preview/";
// The sidecars beside a photo (or a poster): "<photo>.event" names its event, "<photo>.camera"
// the originals on the camera's card.
constexpr std::string_view kEventSidecar = ".event";
constexpr std::string_view kCameraSidecar = ".camera";
constexpr std::string_view kHiddenSidecar = ".hidden";
constexpr std::string_view kScreenPrefix = "/api/history/screen/";
constexpr std::string_view kHiddenPrefix = "/api/history/hidden/";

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

// Whether `name` is the event sidecar of a name the listing shows.
bool isSidecar(std::string_view name, std::string_view suffix) {
  return name.ends_with(suffix) && mediaKindOfName(name.substr(0, name.size() - suffix.size())) == MediaKind::Photo;
}
bool isEventSidecar(std::string_view name) { return isSidecar(name, kEventSidecar); }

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
      if (mediaKindOfName(entry.name, SuffixCase::Any) != MediaKind::Photo) continue;
      const auto bytes = readFile(source);
      if (!bytes) continue;
      const std::string target = history + "/" + mediaName(referenceID(entry.name), MediaKind::Photo);
      if (!atomic(target, *bytes).ok()) continue;
      const timespec times[2] = {info.st_mtim, info.st_mtim};
      (void)::utimensat(AT_FDCWD, target.c_str(), times, 0);
    }
  }
}

namespace {

// The listing's order: newest first, photos of the same time by name, so that a listing read
// whole and one an item was put into agree.
bool newerFirst(const item& a, const item& b) {
  if (a.stamp != b.stamp) return a.stamp > b.stamp;
  return a.ID < b.ID;
}

// The history entries of a listing of the history folder, newest first.
std::vector<item> itemsOf(const std::string& history, const std::vector<DirectoryEntry>& entries) {
  // Sidecars are looked for only where the listing shows one: photos without one cost no failed
  // look-up each.
  const auto find = [&entries](const std::string& name) -> const DirectoryEntry* {
    const auto found = std::lower_bound(entries.begin(), entries.end(), name,
                                        [](const DirectoryEntry& a, const std::string& b) { return a.name < b; });
    return found != entries.end() && found->name == name ? &*found : nullptr;
  };

  const Folder folder(history);
  // The video or GIF whose poster an entry is: the first kind whose file the listing shows and
  // that is no folder.
  const auto mediaBeside = [&](std::string_view poster) -> std::string {
    const std::string_view capture = mediaID(poster);
    if (capture.empty()) return {};
    for (const auto& format : kMediaFormats) {
      if (format.kind == MediaKind::Photo) continue;
      const std::string name = mediaName(capture, format.kind);
      const DirectoryEntry* media = find(name);
      if (media && (media->type == DT_UNKNOWN ? folder.isRegular(*media) : media->type != DT_DIR)) return name;
    }
    return {};
  };
  SidecarCache::Session sidecars(sidecarCache(), history);
  std::vector<item> items;
  items.reserve(entries.size() / 2 + 1);
  for (const auto& entry : entries) {
    if (mediaKindOfName(entry.name) != MediaKind::Photo || entry.type == DT_DIR) continue;
    struct stat info{};
    if (!folder.inspect(entry.name, info) || S_ISDIR(info.st_mode)) continue;
    item entryItem;
    entryItem.ID = entry.name;
    entryItem.stamp = timePoint(info.st_mtim);
    entryItem.Time = localTime(entryItem.stamp);
    const std::string sidecar = entry.name + std::string(kEventSidecar);
    if (find(sidecar) && !sidecars.read(folder, sidecar, entryItem.EventID)) entryItem.EventID.clear();
    entryItem.Media = mediaBeside(entry.name);
    entryItem.Hidden = find(entry.name + std::string(kHiddenSidecar)) != nullptr;
    items.push_back(std::move(entryItem));
  }
  std::sort(items.begin(), items.end(), newerFirst);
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

  // Takes every event reported so far; true when one of them may change the listing, other than
  // those about the names in `ours` (what the history's own saves wrote).
  bool changed(const std::set<std::string, std::less<>>& ours = {}) {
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
        // The name is NUL-padded.
        changed = changed || (event->len > 0 && listed(event->name) && !ours.contains(std::string_view(event->name)));
      }
    }
    return changed || fd_ < 0;
  }

 private:
  // Only media files and the photos' sidecars make the listing; the save's temporary files do not.
  static bool listed(std::string_view name) {
    return mediaKindOfName(name) || isEventSidecar(name) || isSidecar(name, kHiddenSidecar);
  }

  int fd_;
};

PhotoHistory::PhotoHistory(PhotoHistoryOptions options) : options_(std::move(options)) {}
PhotoHistory::~PhotoHistory() = default;

std::vector<item> PhotoHistory::photos() const { return itemsOf(options_.folder, readDirectory(options_.folder)); }

HistoryHealth historyHealth(PhotoHistory& history) {
  HistoryHealth health;
  const auto photos = history.listing();
  if (!photos.empty()) health.event = photos.front().EventID;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm today{};
  localtime_r(&seconds, &today);
  today.tm_hour = today.tm_min = today.tm_sec = 0;
  const auto midnight = std::chrono::system_clock::from_time_t(std::mktime(&today));
  health.photosToday =
      std::count_if(photos.begin(), photos.end(), [&](const item& photo) { return photo.stamp >= midnight; });
  return health;
}

std::string PhotoHistory::eventOf(std::string_view name) {
  for (auto& photo : listing())
    if (photo.ID == name) return std::move(photo.EventID);
  return {};
}

namespace {

// The names of the files that may make the item of the photo (or poster) `name`, in name order:
// the photo, its event sidecar, the media beside it.
std::vector<std::string> namesOfItem(const std::string& name) {
  std::vector<std::string> names = {name, name + std::string(kEventSidecar)};
  const std::string_view capture = mediaID(name);
  for (const auto& format : kMediaFormats)
    if (format.kind != MediaKind::Photo) names.push_back(mediaName(capture, format.kind));
  std::sort(names.begin(), names.end());
  return names;
}

// Those of them that are there, as a listing of the folder would show them.
std::vector<DirectoryEntry> entriesOfItem(const std::string& history, const std::string& name) {
  std::vector<DirectoryEntry> entries;
  for (auto& one : namesOfItem(name)) {
    struct stat info{};
    if (::lstat((history + "/" + one).c_str(), &info) != 0) continue;
    const unsigned char type = S_ISREG(info.st_mode) ? DT_REG : S_ISDIR(info.st_mode) ? DT_DIR : DT_UNKNOWN;
    entries.push_back({std::move(one), type});
  }
  return entries;
}

// Whether every event sidecar among `entries` is a plain file: a link (or a file of a type the
// folder does not say) may change where no watch sees it.
bool plainSidecars(const std::vector<DirectoryEntry>& entries) {
  return std::all_of(entries.begin(), entries.end(), [](const DirectoryEntry& entry) {
    return !isEventSidecar(entry.name) || entry.type == DT_REG;
  });
}

}  // namespace

std::vector<item> PhotoHistory::listing() {
  std::lock_guard lock(listingMu_);
  std::vector<std::string> added;
  {
    std::lock_guard addedLock(addedMu_);
    added.swap(added_);
  }
  const bool wrote = wrote_.exchange(false);
  // The gallery asks right after each shot: the saved items alone are read again, by the same
  // rule as the whole folder, and put into the kept listing. Whatever else changed the folder,
  // or a save noted after the watch's events were taken, has the whole folder read again, which
  // holds the saved items too.
  if (kept_ && watch_ && !wrote) {
    std::set<std::string, std::less<>> ours;
    for (const auto& name : added)
      for (auto& one : namesOfItem(name)) ours.insert(std::move(one));
    if (!watch_->changed(ours)) {
      bool plain = true;
      for (const auto& name : added) {
        const auto entries = entriesOfItem(options_.folder, name);
        plain = plain && plainSidecars(entries);
        std::erase_if(*kept_, [&name](const item& kept) { return kept.ID == name; });
        for (auto& entry : itemsOf(options_.folder, entries)) {
          if (entry.ID != name) continue;
          const auto at = std::lower_bound(kept_->begin(), kept_->end(), entry, newerFirst);
          kept_->insert(at, std::move(entry));
        }
      }
      if (plain) return *kept_;
    }
  }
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
  // each listing of an empty history.
  if (!watch_->broken() && !items.empty() && plainSidecars(entries)) kept_ = items;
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

}  // namespace

// A file's bytes written to a temporary file in the history folder while they arrive, so that a
// save needs no copy of a photo or a video in memory and the disk works while the network does.
// commit() finishes the atomic replacement (flush, close, rename, flush the folder); a file never
// committed is removed. A failed write is remembered rather than reported at once: the request
// is read to its end and answered in the order of its checks.
class PhotoHistory::PendingFile {
 public:
  // Takes at most `limit` bytes; more make it hold no kind at all.
  PendingFile(const std::string& folder, std::int64_t limit) : folder_(folder), limit_(limit) {
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
      path_ = folder + "/.pending-" + std::to_string(std::stoull(randID().substr(0, 15), nullptr, 16));
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) path_.clear();  // never ours to remove
    failed_ = fd_ < 0 || ::fchmod(fd_, 0600) != 0;
  }
  ~PendingFile() { discard(); }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  void append(std::string_view bytes) {
    if (head_.size() < kSniffBytes) head_.append(bytes.substr(0, kSniffBytes - head_.size()));
    received_ += static_cast<std::int64_t>(bytes.size());
    if (received_ > limit_) failed_ = true;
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
    if (failed_) discard();
  }

  // Whether the bytes so far begin as a file of `kind` does and stay within the limit.
  bool holds(MediaKind kind) const { return received_ <= limit_ && hasSignature(kind, head_); }

  [[nodiscard]] bool commit(const std::string& target) {
    if (failed_ || ::fsync(fd_) != 0) return false;
    const int closing = std::exchange(fd_, -1);
    if (::close(closing) != 0 || ::rename(path_.c_str(), target.c_str()) != 0) return false;
    path_.clear();
    // Makes the new entry (and a sidecar renamed just before it) survive a crash, before anything
    // renamed after it.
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
  std::int64_t limit_;
  std::string path_;
  int fd_ = -1;
  bool failed_ = false;
  std::int64_t received_ = 0;
  std::string head_;
};

namespace {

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

// What the operator's texts call a kind.
std::string_view noun(MediaKind kind) {
  switch (kind) {
    case MediaKind::Photo: return "照片";
    case MediaKind::Video: return "视频";
    case MediaKind::Gif: return "动图";
  }
  return "照片";
}

// Whether the history holds an entry `name` that is no folder.
bool present(const std::string& history, const std::string& name) {
  struct stat info{};
  return ::lstat((history + "/" + name).c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// The kind of the item whose photo or poster is "<capture>.jpg": that of the first media file
// beside it, as the listing finds it; Photo when there is none.
MediaKind kindBeside(const std::string& history, std::string_view capture) {
  for (const auto& format : kMediaFormats)
    if (format.kind != MediaKind::Photo && present(history, mediaName(capture, format.kind))) return format.kind;
  return MediaKind::Photo;
}

}  // namespace

ErrorOr<std::string> PhotoHistory::save(std::string capture, std::string_view event, const PhotoSource& body,
                                        std::string_view cameraFiles) {
  makeFolder();
  PendingFile photo(options_.folder, kPhotoLimit);
  if (!body([&photo](std::string_view piece) { photo.append(piece); }) || !photo.holds(MediaKind::Photo))
    return Status::InvalidArgument("照片格式无效");
  return keep(std::move(capture), event, cameraFiles, photo, MediaKind::Photo, nullptr);
}

ErrorOr<std::string> PhotoHistory::saveWithPoster(std::string capture, std::string_view event, MediaKind kind,
                                                  const PhotoSource& media, const PhotoSource& poster,
                                                  std::string_view cameraFiles) {
  makeFolder();
  const std::string invalid = std::string(noun(kind)) + "格式无效";
  if (kind == MediaKind::Photo) return Status::InvalidArgument(invalid);
  PendingFile file(options_.folder, mediaFormat(kind).limit);
  if (!media([&file](std::string_view piece) { file.append(piece); }) || !file.holds(kind))
    return Status::InvalidArgument(invalid);
  PendingFile picture(options_.folder, kPhotoLimit);
  if (!poster([&picture](std::string_view piece) { picture.append(piece); }) || !picture.holds(MediaKind::Photo))
    return Status::InvalidArgument("封面格式无效");
  return keep(std::move(capture), event, cameraFiles, picture, kind, &file);
}

ErrorOr<std::string> PhotoHistory::keep(std::string capture, std::string_view event, std::string_view cameraFiles,
                                        PendingFile& photo, MediaKind kind, PendingFile* media) {
  const std::string& history = options_.folder;
  if (capture.empty()) {
    capture = randID();
  } else if (!validCaptureID(capture)) {
    return Status::InvalidArgument("拍摄编号无效");
  }
  if (!event.empty() && !validID(event)) return Status::InvalidArgument("活动编号无效");
  const auto originals = cameraFileLines(cameraFiles);
  if (!originals) return Status::InvalidArgument("相机文件名无效");

  const std::string saved = mediaName(capture, kind);
  {
    std::lock_guard lock(saveMu_);
    const std::string name = mediaName(capture, MediaKind::Photo);
    const std::string path = history + "/" + name;
    if (present(history, name)) {
      // A retried save of the same capture is answered as if it had been saved now.
      if (sidecarText(Folder(history), name) == event && kindBeside(history, capture) == kind) return saved;
      return Status::Conflict("拍摄编号已存在");
    }
    // Without the photo there is no item: a video or GIF of the capture is what a save that
    // never finished left behind, and would be taken for this item's.
    for (const auto& format : kMediaFormats)
      if (format.kind != MediaKind::Photo && format.kind != kind) (void)::unlink(mediaPath(capture, format.kind).c_str());
    // What this save wrote, removed again when it fails.
    std::vector<std::string> written;
    const auto undo = [&written] {
      for (const auto& file : written) (void)::unlink(file.c_str());
    };
    // The sidecar goes first, so that whoever sees the photo also sees which event it belongs to.
    // Its directory entry becomes durable with the photo's, which follows in the same folder.
    if (!event.empty()) {
      if (auto status = atomic(path + std::string(kEventSidecar), event, DirectorySync::WithNextWrite); !status.ok()) {
        logLine("history: " + status.error);
        return Status::IOError("保存照片所属活动失败");
      }
      written.push_back(path + std::string(kEventSidecar));
    }
    // The originals on the camera's card; the photo is kept even when their note is not.
    if (!originals->empty()) {
      if (auto status = atomic(path + std::string(kCameraSidecar), *originals, DirectorySync::WithNextWrite);
          !status.ok()) {
        logLine("history: " + status.error);
      } else {
        written.push_back(path + std::string(kCameraSidecar));
      }
    }
    // A poster comes after its video: the photo's name is what makes the item, so whoever sees
    // the poster sees the video beside it.
    if (media) {
      if (!media->commit(mediaPath(capture, kind))) {
        undo();
        return Status::IOError("保存" + std::string(noun(kind)) + "失败");
      }
      written.push_back(mediaPath(capture, kind));
    }
    if (!photo.commit(path)) {
      undo();
      return Status::IOError(media ? "保存封面失败" : "保存照片失败");
    }
    noteAdded(name);
  }
  if (options_.onSaved) options_.onSaved(saved, event);
  return saved;
}

void PhotoHistory::noteAdded(const std::string& name) {
  std::lock_guard lock(addedMu_);
  added_.push_back(name);
}

std::string PhotoHistory::mediaPath(std::string_view capture, MediaKind kind) const {
  return options_.folder + "/" + mediaName(capture, kind);
}

void saveHistoryPhoto(PhotoHistory& history, Request& request, Response& response,
                      const std::function<void(const std::string& name, const std::string& event)>& kept) {
  const auto saved = history.save(
      request.query("capture"), request.query("event"),
      [&request](const auto& append) {
        return request.readBodyChunks(kPhotoLimit, [&append](std::string_view piece) {
          append(piece);
          return true;
        });
      },
      request.query("camera"));
  if (saved && kept) kept(*saved, request.query("event"));
  replyHistorySave(response, saved);
}

void replyHistorySave(Response& response, const ErrorOr<std::string>& saved) {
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
  const auto kind = mediaKindOfName(name);
  if (!kind || !validMediaName(name, *kind)) return Status::NotFound("照片不存在");
  // A video or GIF is one only with its poster beside it; alone it is what a save left unfinished.
  if (*kind != MediaKind::Photo && !present(options_.folder, posterName(name))) return Status::NotFound("照片不存在");
  ReadOptions read;
  if (*kind != MediaKind::Photo) read.limit = static_cast<std::size_t>(mediaFormat(*kind).limit);
  auto bytes = readFile(options_.folder + "/" + std::string(name), read);
  if (!bytes) return Status::NotFound("照片不存在");
  return std::move(*bytes);
}

ErrorOr<std::string> PhotoHistory::preview(std::string_view name) {
  makeFolder();
  // A video's or a GIF's preview is its poster's.
  const std::string photo = posterName(name);
  if (photo.empty() || (photo != name && !present(options_.folder, std::string(name))))
    return Status::NotFound("照片不存在");
  if (auto preview = cachedPreview(photo)) return std::move(*preview);
  return image(photo);
}

std::optional<std::string> PhotoHistory::itemPhoto(std::string_view name) const {
  const std::string_view capture = mediaID(name);
  if (capture.empty()) return std::nullopt;
  const auto kind = mediaKindOfName(name);
  std::string photo = mediaName(capture, MediaKind::Photo);
  // Asked by a video's name, the item must be that video's.
  if (!present(options_.folder, photo) || (*kind != MediaKind::Photo && kindBeside(options_.folder, capture) != *kind))
    return std::nullopt;
  return photo;
}

Status PhotoHistory::remove(std::string_view name) {
  makeFolder();
  const std::string& history = options_.folder;
  std::string photo;
  {
    std::lock_guard lock(saveMu_);
    auto found = itemPhoto(name);
    if (!found) return Status::NotFound("照片不存在");
    photo = std::move(*found);
    const std::string_view capture = mediaID(photo);
    // The photo goes first: the item leaves the listing at once, and whatever a failure after it
    // leaves behind is no item and is taken for none.
    if (::unlink((history + "/" + photo).c_str()) != 0) {
      logLine("history: removing " + photo + ": " + std::strerror(errno));
      return Status::IOError("删除照片失败");
    }
    std::vector<std::string> rest = {photo + std::string(kEventSidecar), photo + std::string(kCameraSidecar),
                                     photo + std::string(kHiddenSidecar)};
    for (const auto& format : kMediaFormats)
      if (format.kind != MediaKind::Photo) rest.push_back(mediaName(capture, format.kind));
    for (const auto& file : rest)
      if (::unlink((history + "/" + file).c_str()) != 0 && errno != ENOENT)
        logLine("history: removing " + file + ": " + std::strerror(errno));
    wrote_ = true;
  }
  {
    std::lock_guard lock(previewMu_);
    (void)::unlink((options_.previewFolder + "/" + photo).c_str());
  }
  const int directory = ::open(history.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    (void)::fsync(directory);
    ::close(directory);
  }
  return Status::Ok();
}

ErrorOr<std::string> PhotoHistory::screenCopy(std::string_view name, int longest) const {
  const std::string photo = posterName(name);
  if (photo.empty() || (photo != name && !present(options_.folder, std::string(name))))
    return Status::NotFound("照片不存在");
  auto bytes = image(photo);
  if (!bytes) return bytes.status();
  ScreenCopy copy = jpegScreenCopy(*bytes, longest);
  if (!copy.ok()) return Status::InvalidArgument("照片无法读取");
  return std::move(copy.jpeg);
}

Status PhotoHistory::setHidden(std::string_view name, bool hidden) {
  makeFolder();
  const std::string& history = options_.folder;
  std::string photo;
  {
    std::lock_guard lock(saveMu_);
    auto found = itemPhoto(name);
    if (!found) return Status::NotFound("照片不存在");
    photo = std::move(*found);
    const std::string sidecar = history + "/" + photo + std::string(kHiddenSidecar);
    if (present(history, photo + std::string(kHiddenSidecar)) == hidden) return Status::Ok();
    if (hidden) {
      if (auto status = atomic(sidecar, "1"); !status.ok()) {
        logLine("history: " + status.error);
        return Status::IOError("隐藏照片失败");
      }
    } else if (::unlink(sidecar.c_str()) != 0 && errno != ENOENT) {
      logLine("history: removing " + sidecar + ": " + std::strerror(errno));
      return Status::IOError("恢复照片失败");
    }
    wrote_ = true;
  }
  if (options_.onHidden) options_.onHidden(photo, sidecarText(Folder(history), photo), hidden);
  return Status::Ok();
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
    if (!entry.name.ends_with(kEventSidecar)) continue;
    const std::string_view photo = std::string_view(entry.name).substr(0, entry.name.size() - kEventSidecar.size());
    if (!photos.contains(photo) || !folder.isRegular(entry)) continue;
    if (sidecars.read(folder, entry.name, event) && validID(event)) ++counts[event];
  }
  return counts;
}

void PhotoHistory::makeFolder() const { (void)::mkdir(options_.folder.c_str(), 0700); }

namespace {

// Answers with a file of the history or a preview of the `kind` asked for, or 404 when there is
// none.
void replyMedia(ErrorOr<std::string> bytes, MediaKind kind, Response& response) {
  if (!bytes) {
    replyMissingPhoto(response);
    return;
  }
  response.status = 200;
  response.setHeader("Content-Type", contentType(kind));
  response.body = std::move(*bytes);
}

// The rest of the path after the route's prefix: the photo name, if it is one.
std::string_view nameAfter(const std::string& path, std::string_view prefix) {
  return std::string_view(path).substr(prefix.size());
}

}  // namespace

void serveHistoryImage(PhotoHistory& history, Request& request, Response& response) {
  const std::string_view name = nameAfter(request.path(), kImagePrefix);
  replyMedia(history.image(name), mediaKindOfName(name).value_or(MediaKind::Photo), response);
  answerByteRange(request, response);
}

void serveHistoryPreview(PhotoHistory& history, Request& request, Response& response) {
  replyMedia(history.preview(nameAfter(request.path(), kPreviewPrefix)), MediaKind::Photo, response);
}

void serveHistoryScreenCopy(PhotoHistory& history, Request& request, Response& response) {
  int side = kScreenSide;
  if (const std::string asked = request.query("side"); !asked.empty()) {
    const bool digits = asked.size() <= 5 && std::all_of(asked.begin(), asked.end(), [](char c) { return c >= '0' && c <= '9'; });
    side = digits ? std::stoi(asked) : 0;
    if (side < 320 || side > 3840) {
      response.error(400, "尺寸无效");
      return;
    }
  }
  auto copy = history.screenCopy(nameAfter(request.path(), kScreenPrefix), side);
  if (!copy && copy.code() != StatusCode::NotFound) return replyError(response, copy.status());
  replyMedia(std::move(copy), MediaKind::Photo, response);
}

void hideHistoryPhoto(PhotoHistory& history, Request& request, Response& response) {
  const std::string asked = request.query("hidden");
  if (asked != "1" && asked != "0") {
    response.error(400, "参数无效");
    return;
  }
  const bool hidden = asked == "1";
  if (const Status status = history.setHidden(nameAfter(request.path(), kHiddenPrefix), hidden); !status.ok()) {
    if (status.code == StatusCode::IOError) response.error(500, status.error);
    else replyError(response, status);
    return;
  }
  response.json(200, hidden ? "{\"hidden\":true}" : "{\"hidden\":false}");
}

void refuseUnknownHistoryRoute(PhotoHistory& history, Response& response) {
  history.makeFolder();
  replyUnknownRoute(response);
}

}  // namespace mirelo

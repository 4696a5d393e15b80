#include "state.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "json.h"

namespace mirelo {

std::string Paper::json() const { return encodeJSON(*this); }

bool Paper::plainData() const {
  if (plainChecked != Data.identity() || plainCheckedSize != Data.size()) {
    plain = true;
    for (const char c : std::string_view(Data)) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        plain = false;
        break;
      }
    }
    plainChecked = Data.identity();
    plainCheckedSize = Data.size();
  }
  return plain;
}

void Event::mergePapers(std::vector<Paper> added) {
  std::vector<Paper> merged = Papers ? std::move(*Papers) : std::vector<Paper>{};
  for (auto& paper : added) {
    auto same = std::find_if(merged.begin(), merged.end(), [&](const Paper& p) { return p.ID == paper.ID; });
    if (same != merged.end()) *same = std::move(paper);
    else merged.push_back(std::move(paper));
  }
  Papers = std::move(merged);
}

void State::upsertEvent(const Event& event) {
  if (!Events) Events.emplace();
  bool replaced = false;
  for (auto& stored : *Events) {
    if (stored.ID == event.ID) {
      stored = event;
      replaced = true;
    }
  }
  if (!replaced) Events->push_back(event);
}

const Event* State::findEvent(std::string_view id) const {
  if (!Events) return nullptr;
  for (const auto& event : *Events)
    if (event.ID == id) return &event;
  return nullptr;
}

namespace {

// Appends an event up to (and including) the papers' opening bracket, calling `paper` for each
// paper's text so that callers can either copy it or reference it.
template <class PaperSink>
void appendEventParts(std::string& out, const Event& event, PaperSink&& paper) {
  out += "{\"id\":";
  appendJsonString(out, event.ID);
  out += ",\"name\":";
  appendJsonString(out, event.Name);
  out += ",\"date\":";
  appendJsonString(out, event.Date);
  out += ",\"papers\":";
  if (!event.Papers) {
    out += "null";
  } else {
    out += '[';
    bool first = true;
    for (const auto& p : *event.Papers) {
      if (!first) out += ',';
      first = false;
      paper(p);
    }
    out += ']';
  }
  out += ",\"version\":";
  appendJsonString(out, event.Version);
  out += '}';
}

}  // namespace

void appendEventJSON(std::string& out, const Event& event) {
  appendEventParts(out, event, [&](const Paper& p) {
    JsonWriter writer(out);
    encodeValue(writer, p);
  });
}

std::vector<std::string_view> serializeState(const State& state, std::string& scratch) {
  // The small parts go into `scratch`; paper images are referenced where they lie. Offsets are
  // collected first because `scratch` may move while it grows.
  struct Piece {
    bool image;
    std::size_t begin, end;
    std::string_view text;
  };
  std::vector<Piece> pieces;
  std::size_t mark = 0;
  auto cut = [&] {
    if (scratch.size() > mark) pieces.push_back({false, mark, scratch.size(), {}});
    mark = scratch.size();
  };
  scratch.clear();
  scratch += "{\"events\":";
  if (!state.Events) {
    scratch += "null";
  } else {
    scratch += '[';
    bool first = true;
    for (const auto& event : *state.Events) {
      if (!first) scratch += ',';
      first = false;
      appendEventParts(scratch, event, [&](const Paper& p) {
        scratch += "{\"id\":";
        appendJsonString(scratch, p.ID);
        scratch += ",\"name\":";
        appendJsonString(scratch, p.Name);
        scratch += ",\"data\":";
        if (p.plainData()) {
          scratch += '"';
          cut();
          pieces.push_back({true, 0, 0, p.Data});
          scratch += '"';
        } else {
          appendJsonString(scratch, p.Data);
        }
        scratch += ",\"version\":";
        appendJsonString(scratch, p.Version);
        scratch += '}';
      });
    }
    scratch += ']';
  }
  scratch += ",\"config\":";
  scratch += encodeJSON(state.config);
  scratch += ",\"synced\":";
  appendJsonString(scratch, state.Synced);
  scratch += '}';
  cut();
  std::vector<std::string_view> views;
  views.reserve(pieces.size());
  for (const auto& piece : pieces) {
    if (piece.image) views.push_back(piece.text);
    else views.emplace_back(scratch.data() + piece.begin, piece.end - piece.begin);
  }
  return views;
}

std::string serializeStateText(const State& state) {
  std::string scratch;
  std::string text;
  for (auto piece : serializeState(state, scratch)) text += piece;
  return text;
}

std::string itemJSON(const item& entry) {
  std::string out = "{\"id\":";
  appendJsonString(out, entry.ID);
  out += ",\"time\":";
  appendJsonString(out, entry.Time);
  if (!entry.EventID.empty()) {
    out += ",\"eventId\":";
    appendJsonString(out, entry.EventID);
  }
  out += '}';
  return out;
}

bool validID(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

namespace {

void randomBytes(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    const ssize_t got = getrandom(bytes, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The kernel's random source does not fail on a working system; carrying on without it
      // would hand out guessable tokens.
      std::abort();
    }
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
}

}  // namespace

std::string randID() {
  static constexpr char hex[] = "0123456789abcdef";
  unsigned char bytes[16];
  randomBytes(bytes, sizeof bytes);
  std::string id(32, '0');
  for (int i = 0; i < 16; ++i) {
    id[2 * i] = hex[bytes[i] >> 4];
    id[2 * i + 1] = hex[bytes[i] & 15];
  }
  return id;
}

std::string sha256Hex(std::string_view bytes, std::size_t keepBytes) {
  static constexpr char hex[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  for (std::size_t i = 0; i < std::min<std::size_t>(keepBytes, size); ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

std::string now() {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string localTime(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::string result = text;
  long offset = local.tm_gmtoff;
  if (offset == 0) return result + "Z";
  const char sign = offset < 0 ? '-' : '+';
  offset = offset < 0 ? -offset : offset;
  std::snprintf(text, sizeof text, "%c%02ld:%02ld", sign, offset / 3600, (offset / 60) % 60);
  return result + text;
}

namespace {

std::string errnoText(const std::string& operation, const std::string& path, int error) {
  return operation + " " + path + ": " + std::strerror(error);
}

Status writeAll(int fd, const std::string& path, const std::vector<std::string_view>& pieces) {
  // writev takes at most IOV_MAX buffers a call and may write part of them.
  std::vector<iovec> vectors;
  vectors.reserve(pieces.size());
  for (auto piece : pieces)
    if (!piece.empty()) vectors.push_back({const_cast<char*>(piece.data()), piece.size()});
  std::size_t index = 0;
  while (index < vectors.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(vectors.size() - index, 1024));
    const ssize_t written = ::writev(fd, vectors.data() + index, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return Status::Error(errnoText("write", path, errno));
    }
    auto left = static_cast<std::size_t>(written);
    while (index < vectors.size() && left >= vectors[index].iov_len) left -= vectors[index++].iov_len;
    if (index < vectors.size()) {
      vectors[index].iov_base = static_cast<char*>(vectors[index].iov_base) + left;
      vectors[index].iov_len -= left;
    }
  }
  return Status::Ok();
}

}  // namespace

namespace {
Status replaceFile(const std::string& path, const std::vector<std::string_view>& pieces, DirectorySync directorySync);
}  // namespace

Status atomic(const std::string& path, std::string_view bytes) {
  return replaceFile(path, std::vector<std::string_view>{bytes}, DirectorySync::Now);
}

Status atomic(const std::string& path, std::string_view bytes, DirectorySync directorySync) {
  return replaceFile(path, std::vector<std::string_view>{bytes}, directorySync);
}

Status atomic(const std::string& path, const std::vector<std::string_view>& pieces) {
  return replaceFile(path, pieces, DirectorySync::Now);
}

namespace {

Status replaceFile(const std::string& path, const std::vector<std::string_view>& pieces, DirectorySync directorySync) {
  const std::filesystem::path target(path);
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) directory = ".";

  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    unsigned long long number = 0;
    randomBytes(&number, sizeof number);
    temporary = (directory / (".pending-" + std::to_string(number % 10000000000ULL))).string();
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Status::Error(errnoText("open", temporary, errno));
  }
  if (fd < 0) return Status::Error(errnoText("open", temporary, EEXIST));

  auto fail = [&](Status status) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return status;
  };
  // The umask could have taken bits away; the file must end 0600 whatever it was.
  if (::fchmod(fd, 0600) != 0) return fail(Status::Error(errnoText("chmod", temporary, errno)));
  if (auto status = writeAll(fd, temporary, pieces); !status.ok()) return fail(status);
  if (::fsync(fd) != 0) return fail(Status::Error(errnoText("sync", temporary, errno)));
  const int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return fail(Status::Error(errnoText("close", temporary, errno)));
  if (::rename(temporary.c_str(), path.c_str()) != 0)
    return fail(Status::Error(errnoText("rename", temporary, errno)));

  // Without this a crash right after the rename can lose the new entry. The new content is
  // already what readers see, so a failure here is not reported as a failed write.
  if (directorySync == DirectorySync::WithNextWrite) return Status::Ok();
  const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryFd >= 0) {
    (void)::fsync(directoryFd);
    ::close(directoryFd);
  }
  return Status::Ok();
}

}  // namespace

Status makeDirectories(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path target(path);
  std::filesystem::path partial;
  for (const auto& element : target) {
    partial /= element;
    if (element.empty() || element == "/" ) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return Status::Error(errnoText("mkdir", partial.string(), errno));
  }
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return Status::Error(errnoText("mkdir", path, errno));
  if (!S_ISDIR(info.st_mode)) return Status::Error(errnoText("mkdir", path, ENOTDIR));
  return Status::Ok();
}

ErrorOr<std::string> readFile(const std::string& path, ReadOptions options) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (options.followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) return Status::Error(errnoText("open", path, errno));
  std::string content;
  struct stat info{};
  if (::fstat(fd, &info) == 0 && info.st_size > 0)
    content.reserve(std::min(static_cast<std::size_t>(info.st_size), options.limit));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      return Status::Error(errnoText("read", path, error));
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    if (content.size() > options.limit) {
      ::close(fd);
      return Status::Error("read " + path + ": larger than " + std::to_string(options.limit) + " bytes");
    }
  }
  ::close(fd);
  return content;
}

}  // namespace mirelo

#include "photo_export.h"

#include "action_error.h"
#include "http_client.h"
#include "media.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

namespace mirelo::desktop {

std::string newUUID() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw ActionError("无法生成随机编号");
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0f];
  }
  return text;
}

namespace {

using Clock = std::chrono::steady_clock;

// A photo read from the service that takes longer has timed out.
constexpr auto kPhotoTimeLimit = std::chrono::seconds(25);

// The shell's one client of its service: plain HTTP on this machine, past any proxy.
HttpClient& serviceClient() {
  static HttpClient client({.timeLimit = kPhotoTimeLimit, .protocols = "http", .direct = true});
  return client;
}

}  // namespace

std::string mediaData(const std::string& serviceBase, std::string_view name, bool cloud, const std::atomic<bool>* stop) {
  const auto kind = mediaKindOfName(name);
  // The cloud album holds photos only.
  if (!kind || !validMediaName(name, *kind) || (cloud && *kind != MediaKind::Photo))
    throw ActionError("照片编号无效");
  HttpRequest request;
  // The name's characters need no escaping in a path or a query.
  request.url = serviceBase + (cloud ? "api/cloud/image?id=" + std::string(name) : "api/history/image/" + std::string(name));
  request.answerLimit = static_cast<std::size_t>(mediaFormat(*kind).limit);
  if (stop) request.cancelled = [stop] { return stop->load(); };
  const auto started = Clock::now();
  auto answer = serviceClient().perform(request);
  // Only the time limit ends an exchange that has run that long.
  if (!answer && Clock::now() - started >= kPhotoTimeLimit) throw ActionError("读取历史照片超时");
  std::string body = answer ? std::move(answer->body) : std::string();
  if (!answer || answer->cut || answer->status != 200 || !hasSignature(*kind, body))
    throw ActionError("历史照片不存在或读取失败");
  return body;
}

std::string photoData(const std::string& serviceBase, std::string_view name, bool cloud, const std::atomic<bool>* stop) {
  if (!validPhotoName(name)) throw ActionError("照片编号无效");
  return mediaData(serviceBase, name, cloud, stop);
}

int renameNoReplace(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

namespace {

ActionError systemError(int number) { return ActionError(std::strerror(number)); }

// Creates `path`, which must not exist yet, with `bytes` flushed to the disk; 0 or an errno value.
// `created` tells whether the file was made, so a failure after that can remove it.
int writeNewFile(const std::string& path, std::string_view bytes, bool& created) {
  created = false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  created = true;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      const int error = errno;
      ::close(fd);
      return error;
    }
    written += static_cast<std::size_t>(count);
  }
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace

void exportNewPhoto(std::string_view bytes, const std::string& destination, const ExclusiveRename& rename) {
  const std::filesystem::path target(destination);
  const std::string temporary = (target.parent_path() / (".Mirelo-" + newUUID() + ".tmp")).string();
  struct RemoveTemporary {
    const std::string& path;
    ~RemoveTemporary() { ::unlink(path.c_str()); }
  } cleanup{temporary};

  bool created = false;
  if (const int error = writeNewFile(temporary, bytes, created)) throw systemError(error);
  // Fails when the destination exists, even when it appeared after the caller looked.
  const int refused = rename(temporary, destination);
  if (refused == 0) return;
  if (refused != EINVAL && refused != ENOSYS && refused != EOPNOTSUPP) throw systemError(refused);
  // No exclusive rename here: O_EXCL gives the same guarantee that nothing is replaced.
  if (const int error = writeNewFile(destination, bytes, created)) {
    if (created) ::unlink(destination.c_str());
    throw systemError(error);
  }
}

ExportResult exportPhotos(const std::string& serviceBase, const std::string& folder, std::vector<std::string> names,
                          bool cloud, const std::atomic<bool>* stop) {
  ExportResult result;
  std::set<std::string> distinct;
  for (auto& name : names) {
    // A video or GIF is kept with its poster, and goes out with it.
    if (const std::string poster = posterName(name); !poster.empty()) distinct.insert(poster);
    distinct.insert(std::move(name));
  }
  for (const auto& name : distinct) {
    if (stop && stop->load()) break;
    const std::string destination = (std::filesystem::path(folder) / ("Mirelo-" + name)).string();
    struct stat existing;
    if (::lstat(destination.c_str(), &existing) == 0) {
      ++result.skipped;
      continue;
    }
    try {
      exportNewPhoto(mediaData(serviceBase, name, cloud, stop), destination);
      ++result.exported;
    } catch (const ActionError& failure) {
      result.failures.push_back(name + "：" + failure.what());
    }
  }
  return result;
}

}  // namespace mirelo::desktop

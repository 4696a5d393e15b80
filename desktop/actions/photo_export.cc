#include "photo_export.h"

#include "action_error.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>

namespace mirelo::desktop {

bool validPhotoID(std::string_view name) {
  static const std::regex pattern("^[A-Za-z0-9_-]{1,160}\\.jpg$");
  return std::regex_match(name.begin(), name.end(), pattern);
}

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

struct Download {
  std::string body;
  bool tooLarge = false;
  const std::atomic<bool>* stop = nullptr;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  auto* download = static_cast<Download*>(target);
  const std::size_t bytes = size * count;
  if (download->body.size() + bytes > kMaxPhotoBytes) {
    download->tooLarge = true;
    return 0;  // aborts the transfer
  }
  download->body.append(data, bytes);
  return bytes;
}

int progress(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* download = static_cast<Download*>(target);
  return download->stop && download->stop->load() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

}  // namespace

std::string photoData(const std::string& serviceBase, std::string_view name, bool cloud, const std::atomic<bool>* stop) {
  if (!validPhotoID(name)) throw ActionError("照片编号无效");
  // The name's characters need no escaping in a path or a query.
  const std::string url =
      serviceBase + (cloud ? "api/cloud/image?id=" + std::string(name) : "api/history/image/" + std::string(name));
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) throw ActionError("历史照片不存在或读取失败");
  Download download;
  download.stop = stop;
  CURL* curl = handle.get();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // the service is on the loopback address
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &download);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  // A request idle for 20 s, or not done within 25 s, has timed out.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 20L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 25000L);
  const CURLcode result = curl_easy_perform(curl);
  if (result == CURLE_OPERATION_TIMEDOUT) throw ActionError("读取历史照片超时");
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  const std::string& body = download.body;
  if (result != CURLE_OK || status != 200 || body.size() < 2 || static_cast<unsigned char>(body[0]) != 0xff ||
      static_cast<unsigned char>(body[1]) != 0xd8)
    throw ActionError("历史照片不存在或读取失败");
  return std::move(download.body);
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
  const std::set<std::string> distinct(names.begin(), names.end());
  for (const auto& name : distinct) {
    if (stop && stop->load()) break;
    const std::string destination = (std::filesystem::path(folder) / ("Mirelo-" + name)).string();
    struct stat existing;
    if (::lstat(destination.c_str(), &existing) == 0) {
      ++result.skipped;
      continue;
    }
    try {
      exportNewPhoto(photoData(serviceBase, name, cloud, stop), destination);
      ++result.exported;
    } catch (const ActionError& failure) {
      result.failures.push_back(name + "：" + failure.what());
    }
  }
  return result;
}

}  // namespace mirelo::desktop

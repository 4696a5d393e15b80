/*
 * Replaces files so that readers see either the old content or the new, and reads files and
 * creates folders with errors returned as Status. A replacement is written to a temporary in the
 * target's folder, synced, closed and renamed over the target, and then the folder itself may be
 * synced. That order matters: the content must be on disk before the name points to it. Reading is
 * bounded by the caller's limit.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "ids.h"

namespace mirelo {

namespace {

// Takes the error number as an argument so that callers can save `errno` before a cleanup call
// overwrites it.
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
      return Status::IOError(errnoText("write", path, errno));
    }
    // Drops the buffers written in full and moves into the one cut short. With pieces of 10, 20
    // and 5 bytes and 15 written, the first is dropped and the second continues at offset 5 with
    // 15 bytes left.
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

// On success the caller owns the closed, synced file and must rename or remove it; on failure
// after creation it is unlinked here.
ErrorOr<std::string> durableTemporary(const std::string& folder, const std::vector<std::string_view>& pieces) {
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    unsigned long long number = 0;
    randomBytes(&number, sizeof number);
    temporary = (std::filesystem::path(folder) / (".pending-" + std::to_string(number % 10000000000ULL))).string();
    // O_EXCL refuses a name already in use, so another writer's temporary is never opened; EEXIST
    // leads to a new random name, up to 100 times.
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Status::IOError(errnoText("open", temporary, errno));
  }
  if (fd < 0) return Status::IOError(errnoText("open", temporary, EEXIST));

  // Captures `fd` by reference to see whether it is still open. The Status argument is built
  // before the call, so its `errno` is read before close and unlink can change it.
  auto fail = [&](Status status) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return status;
  };
  // The umask could have taken bits away; the file must end 0600 whatever it was.
  if (::fchmod(fd, 0600) != 0) return fail(Status::IOError(errnoText("chmod", temporary, errno)));
  if (auto status = writeAll(fd, temporary, pieces); !status.ok()) return fail(status);
  if (::fsync(fd) != 0) return fail(Status::IOError(errnoText("sync", temporary, errno)));
  const int closing = fd;
  // Cleared before closing, so that `fail` cannot close the same number again after a failed
  // close, when another thread may already have been given it.
  fd = -1;
  if (::close(closing) != 0) return fail(Status::IOError(errnoText("close", temporary, errno)));
  return temporary;
}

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

// Until the rename succeeds the target is untouched, and a failed rename removes the temporary.
// The target takes on the temporary's 0600 mode, whatever it had before.
Status replaceFile(const std::string& path, const std::vector<std::string_view>& pieces, DirectorySync directorySync) {
  const std::filesystem::path target(path);
  std::filesystem::path directory = target.parent_path();
  // A bare name such as `state.json` has no parent part; the working directory is then used for
  // both the temporary and the folder sync.
  if (directory.empty()) directory = ".";

  auto temporary = durableTemporary(directory.string(), pieces);
  if (!temporary) return temporary.status();
  if (::rename(temporary->c_str(), path.c_str()) != 0) {
    // Saved first, as the unlink may overwrite `errno`.
    const int error = errno;
    ::unlink(temporary->c_str());
    return Status::IOError(errnoText("rename", *temporary, error));
  }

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

// Creates each missing level in turn: `/a/b` tries `/a`, then `/a/b`. New folders get at most mode
// 0700; existing ones keep theirs.
Status makeDirectories(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path target(path);
  std::filesystem::path partial;
  for (const auto& element : target) {
    partial /= element;
    // The root needs no creating, and a trailing slash yields an empty last element.
    if (element.empty() || element == "/" ) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return Status::IOError(errnoText("mkdir", partial.string(), errno));
  }
  // EEXIST above is also what a plain file in the way gives, so the final path is checked to be a
  // directory. A link to a directory passes, as stat follows it.
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return Status::IOError(errnoText("mkdir", path, errno));
  if (!S_ISDIR(info.st_mode)) return Status::IOError(errnoText("mkdir", path, ENOTDIR));
  return Status::Ok();
}

ErrorOr<std::string> readFile(const std::string& path, ReadOptions options) {
  // O_NOFOLLOW refuses a link only as the last part of the path; links among the folders are still
  // followed. The refusal comes back as IOError, not NotFound.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (options.followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    const int error = errno;
    return error == ENOENT ? Status::NotFound(errnoText("open", path, error)) : Status::IOError(errnoText("open", path, error));
  }
  std::string content;
  struct stat info{};
  // The reported size only guides the reservation, capped by the limit; the loop reads until end
  // of file, so a file that grows meanwhile is still held to the limit.
  if (::fstat(fd, &info) == 0 && info.st_size > 0)
    content.reserve(std::min(static_cast<std::size_t>(info.st_size), options.limit));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      ::close(fd);
      return Status::IOError(errnoText("read", path, error));
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    // Exactly `limit` bytes pass and one more fails. The test follows the append, so `content`
    // exceeds the limit by at most one buffer, 65536 bytes.
    if (content.size() > options.limit) {
      ::close(fd);
      return Status::IOError("read " + path + ": larger than " + std::to_string(options.limit) + " bytes");
    }
  }
  ::close(fd);
  return content;
}

}  // namespace mirelo

/*
 * Looks one level deep in a fixed set of folders, unlinks the regular files whose names start with
 * the pending prefix and adds up the successes. A folder that cannot be opened counts as zero, and
 * a failed unlink is passed over uncounted.
 */
#include "temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace mirelo {

namespace {

constexpr std::string_view kPrefix = ".pending-";

int removeIn(const std::string& folder) {
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) return 0;  // a folder not made yet holds nothing
  const int folderFd = ::dirfd(listing);
  int removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.substr(0, kPrefix.size()) != kPrefix) continue;
    struct stat info{};
    // Without following links, so a symlink or directory bearing the prefix stays.
    if (::fstatat(folderFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::unlinkat(folderFd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  return removed;
}

}  // namespace

int removeStaleTemporaries(const std::string& dir) {
  int removed = 0;
  for (const char* folder : {"", "/history", "/history-previews", "/outbox", "/photos"}) removed += removeIn(dir + folder);
  return removed;
}

}  // namespace mirelo

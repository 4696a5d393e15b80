// Files as every layer writes and reads them: whole replacement, folders, whole reads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "status.h"

namespace mirelo {

// The file replacement every write of the service goes through: replaces the file at `path` so
// that a reader sees the old file or the whole new one; the file ends with permission 0600 and
// the directory entry is flushed too.
Status atomic(const std::string& path, std::string_view bytes);
Status atomic(const std::string& path, const std::vector<std::string_view>& pieces);

// Whether atomic() flushes the directory after the rename. Leaving it to a later atomic() into the
// same directory saves a journal commit: that flush makes both new entries durable.
enum class DirectorySync { Now, WithNextWrite };
Status atomic(const std::string& path, std::string_view bytes, DirectorySync directorySync);

// The first half of atomic(): `pieces` in a new hidden file of `folder` (permission 0600), its
// content flushed; the file's path. Renaming it over the target finishes the replacement; the
// caller removes it when it is not used.
ErrorOr<std::string> durableTemporary(const std::string& folder, const std::vector<std::string_view>& pieces);

// Makes a directory with all missing parents, each 0700.
Status makeDirectories(const std::string& path);

struct ReadOptions {
  // Largest content accepted; a longer file fails. Default: no limit.
  std::size_t limit = static_cast<std::size_t>(-1);
  // Whether a symbolic link at `path` is followed. Default: yes.
  bool followLinks = true;
};

// The whole content of the file at `path`.
ErrorOr<std::string> readFile(const std::string& path, ReadOptions options = {});

}  // namespace mirelo

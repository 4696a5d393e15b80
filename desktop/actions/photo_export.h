// Reading photos from the service and exporting them into a folder without ever replacing a
// file that is already there.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mirelo::desktop {

// Most photos one export request may name.
inline constexpr std::size_t kMaxExportPhotos = 20000;

// Reads one file of the history from the service at `serviceBase` (ending in "/"): a photo (the
// history's copy, or the cloud album's when `cloud`), or a video or GIF of the history. The name
// is a media name and the answer begins as its kind does and stays within the kind's limit, by
// the service's own rule (media.h). Blocks for at most 25 s; never call it on the main thread.
// Throws ActionError with the operator's message. `stop`, when set, cuts a running request short.
std::string mediaData(const std::string& serviceBase, std::string_view name, bool cloud,
                      const std::atomic<bool>* stop = nullptr);
// mediaData() of a photo name only.
std::string photoData(const std::string& serviceBase, std::string_view name, bool cloud,
                      const std::atomic<bool>* stop = nullptr);

// Renames `from` to `to` unless `to` exists: 0, or the errno value of the failure. A parameter of
// the export so that tests can stand in for file systems that refuse the exclusive flag.
using ExclusiveRename = std::function<int(const std::string& from, const std::string& to)>;
// renameat2 with RENAME_NOREPLACE.
int renameNoReplace(const std::string& from, const std::string& to);

// Writes `bytes` to `destination` through a hidden temporary file in the same folder and an
// exclusive rename, so an existing file is never replaced and no partial file is ever visible.
// Where the file system has no exclusive rename (FUSE NTFS, network mounts answer EINVAL or
// ENOSYS), the destination is created with O_EXCL and written instead: still never a replaced
// file, and a failed write removes what it created. Throws ActionError with the system's message.
void exportNewPhoto(std::string_view bytes, const std::string& destination,
                    const ExclusiveRename& rename = renameNoReplace);

struct ExportResult {
  int exported = 0;
  int skipped = 0;
  std::vector<std::string> failures;  // "<name>：<message>"
};

// Exports each distinct name once, in ascending order, as "Mirelo-<name>" in `folder`, a video or
// GIF with its poster; an existing file is skipped, and a failure of one file never stops the
// others. Stops before the next file when `stop` becomes true.
ExportResult exportPhotos(const std::string& serviceBase, const std::string& folder, std::vector<std::string> names,
                          bool cloud, const std::atomic<bool>* stop = nullptr);

// A fresh random UUID text, upper-case hexadecimal with hyphens.
std::string newUUID();

}  // namespace mirelo::desktop

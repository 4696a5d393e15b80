// The photo history folder, shared by the history routes, the event summaries and the cloud
// album: which names count as photos, and how its files are read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mirelo {

// Largest photo the history takes, previews or hands to the cloud album.
inline constexpr std::int64_t kPhotoLimit = 32LL * 1024 * 1024;

// An identifier followed by ".jpg": the only names that are served, counted or uploaded.
bool validPhotoName(std::string_view name);

// Reads a whole file into `out`; false when it cannot be opened or read.
[[nodiscard]] bool readWholeFile(const std::string& path, std::string& out);

}  // namespace mirelo

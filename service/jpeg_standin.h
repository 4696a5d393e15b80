// TEMPORARY STAND-IN for the photo history's JPEG thumbnail routine, which lands separately.
// Same interface; delete this file and include "jpeg.h" once that is merged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mirelo {

inline constexpr int kThumbnailSide = 480;
inline constexpr std::int64_t kThumbnailMaxPixels = 26'000'000;
inline constexpr int kThumbnailQuality = 78;

enum class ThumbnailError { None, InvalidImage, Decode, Encode };

struct [[nodiscard]] Thumbnail {
  std::string jpeg;
  ThumbnailError error = ThumbnailError::None;
  std::string message;
  bool ok() const { return error == ThumbnailError::None; }
};

Thumbnail jpegThumbnail(std::string_view bytes);

}  // namespace mirelo

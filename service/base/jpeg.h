// JPEG thumbnails: the photo history's previews and the cloud album's upload thumbnails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "media.h"

namespace mirelo {

// Longer side of a thumbnail, in pixels.
inline constexpr int kThumbnailSide = 480;
// Largest image, width × height, that is decoded at all; larger ones are refused from their
// header so that a hostile file cannot make the service allocate gigabytes.
inline constexpr std::int64_t kThumbnailMaxPixels = 26'000'000;
inline constexpr int kThumbnailQuality = 78;

enum class ThumbnailError {
  None,
  // The header could not be read, or the image has more than kThumbnailMaxPixels pixels. The
  // one value callers test for: such a photo will never make a thumbnail.
  InvalidImage,
  // The image data failed to decode; `message` has the decoder's text.
  Decode,
  // The thumbnail failed to encode; `message` has the encoder's text.
  Encode,
};

struct [[nodiscard]] Thumbnail {
  std::string jpeg;  // baseline JPEG when ok()
  ThumbnailError error = ThumbnailError::None;
  std::string message;
  bool ok() const { return error == ThumbnailError::None; }
};

struct ImageSize {
  int width = 0;
  int height = 0;
  bool operator==(const ImageSize&) const = default;
};

// The thumbnail size of a width × height image: kept when its longer side is at most
// kThumbnailSide, else scaled so that the longer side is kThumbnailSide (integer division,
// each side at least 1).
ImageSize thumbnailSize(int width, int height);

// Largest camera still, width × height, that is shown or composed (the page's own limit).
inline constexpr std::int64_t kStillMaxPixels = 65'000'000;
// Longer side a screen copy of a still reaches at least, and its quality.
inline constexpr int kScreenSide = 1440;
inline constexpr int kScreenQuality = 90;

struct [[nodiscard]] ScreenCopy {
  std::string jpeg;     // when ok()
  ImageSize original;   // the still's own size as its frame header has it (before any Exif turn)
  ThumbnailError error = ThumbnailError::None;
  std::string message;
  bool ok() const { return error == ThumbnailError::None; }
};

// A camera still reduced for the screen at once: decoded at the smallest of the decoder's DCT
// scales (n/8) whose longer side still reaches `longest` (the still itself when it is not longer),
// encoded at kScreenQuality, 4:2:0, with the still's Exif segment, so that a browser turns the copy
// as it turns the still. Refuses more than kStillMaxPixels from the header. Thread-safe.
ScreenCopy jpegScreenCopy(std::string_view bytes, int longest = kScreenSide);

// A still decoded for composing: RGB rows, 3 bytes a pixel.
struct [[nodiscard]] DecodedStill {
  std::vector<unsigned char> rgb;
  ImageSize size;      // as decoded (a DCT scale of the original)
  ImageSize original;  // the still's own size
  // The Exif orientation (1…8; 1 also when there is none): how a browser turns the still.
  int orientation = 1;
  ThumbnailError error = ThumbnailError::None;
  std::string message;
  bool ok() const { return error == ThumbnailError::None; }
};

// A still decoded at the smallest of the decoder's DCT scales (n/8) at which it is at least
// width × height (the still itself when it is not larger). Refuses more than kStillMaxPixels from
// the header. `buffer` is taken for the pixels (one kept from an earlier still of the same size is
// not brought into memory again). Thread-safe.
DecodedStill jpegDecodeAtLeast(std::string_view bytes, int width, int height, std::vector<unsigned char> buffer = {});

// RGB rows (3 bytes a pixel) as a baseline JPEG, 4:2:0, standard Huffman tables, no metadata.
// Empty when the encoder fails. Thread-safe.
std::string jpegEncodeRGB(const unsigned char* rgb, ImageSize size, int quality);

// Reduces a JPEG to thumbnailSize() by nearest-neighbour sampling of the full-resolution pixels
// (thumbnail pixel (x, y) takes source pixel (x·w÷width, y·h÷height)) and encodes it as a
// baseline JPEG, quality kThumbnailQuality, 4:2:0, without metadata. Only the source rows that
// are sampled are colour-converted; the others are skipped. Thread-safe.
Thumbnail jpegThumbnail(std::string_view bytes);

}  // namespace mirelo

// Content sniffing of images by the WHATWG MIME Sniffing standard ("image type pattern matching
// algorithm"): the signatures of ICO/CUR, BMP, GIF, WebP, PNG and JPEG.
#pragma once

#include <cstddef>
#include <string_view>

namespace mirelo {

// Bytes of a resource's header the standard looks at.
inline constexpr std::size_t kSniffBytes = 512;

// The sniffed image type ("image/png", "image/jpeg", …), or empty when `bytes` begin with no
// image signature. Only the first kSniffBytes bytes count.
std::string_view sniffImageType(std::string_view bytes);

}  // namespace mirelo

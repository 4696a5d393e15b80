// Made-up PNG images (papers) for tests. Header-only; the caller links libpng.
#pragma once

#include <png.h>

#include <cstring>
#include <string>
#include <vector>

namespace mirelo::testkit {

// RGBA rows, 4 bytes a pixel, not premultiplied, as a PNG; empty when libpng refuses them.
inline std::string encodePng(const std::vector<unsigned char>& rgba, int width, int height) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_get_memory_size(image, size, 0, rgba.data(), 0, nullptr)) return {};
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, rgba.data(), 0, nullptr)) return {};
  png.resize(size);
  return png;
}

}  // namespace mirelo::testkit

// Made-up JPEG images for tests and benchmarks, and a plain full decoder to check results
// against. Header-only; errors in here abort, since the inputs are our own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <jpeglib.h>

namespace mirelo::testkit {

struct RgbImage {
  int width = 0;
  int height = 0;
  int components = 3;  // 3: RGB, 1: grey
  std::vector<unsigned char> pixels;
  const unsigned char* at(int x, int y) const {
    return pixels.data() + (static_cast<std::size_t>(y) * width + x) * components;
  }
};

enum class Chroma { Full444, Half420 };

inline std::string encodeJpeg(const RgbImage& image, int quality, Chroma chroma = Chroma::Half420) {
  jpeg_compress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* data = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &data, &size);
  info.image_width = static_cast<JDIMENSION>(image.width);
  info.image_height = static_cast<JDIMENSION>(image.height);
  info.input_components = image.components;
  info.in_color_space = image.components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  if (image.components == 3 && chroma == Chroma::Full444) {
    info.comp_info[0].h_samp_factor = 1;
    info.comp_info[0].v_samp_factor = 1;
  }
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = static_cast<std::size_t>(image.width) * image.components;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(image.pixels.data()) + info.next_scanline * stride;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::string out(reinterpret_cast<const char*>(data), size);
  std::free(data);
  return out;
}

// Decodes every row to RGB with the library's defaults, as a viewer would.
inline RgbImage decodeJpeg(std::string_view bytes) {
  jpeg_decompress_struct info;
  jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  RgbImage image{static_cast<int>(info.output_width), static_cast<int>(info.output_height), 3, {}};
  image.pixels.resize(static_cast<std::size_t>(image.width) * image.height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = image.pixels.data() + static_cast<std::size_t>(info.output_scanline) * image.width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return image;
}

// Width and height from a JPEG's frame header; {0, 0} when there is none.
inline std::pair<int, int> jpegDimensions(std::string_view bytes) {
  for (std::size_t i = 2; i + 9 < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) != 0xFF) return {0, 0};
    const auto marker = static_cast<unsigned char>(bytes[i + 1]);
    const auto length = (static_cast<unsigned char>(bytes[i + 2]) << 8) | static_cast<unsigned char>(bytes[i + 3]);
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      const auto height = (static_cast<unsigned char>(bytes[i + 5]) << 8) | static_cast<unsigned char>(bytes[i + 6]);
      const auto width = (static_cast<unsigned char>(bytes[i + 7]) << 8) | static_cast<unsigned char>(bytes[i + 8]);
      return {width, height};
    }
    i += 2 + static_cast<std::size_t>(length);
  }
  return {0, 0};
}

// One colour everywhere (cheap to make at any size).
inline RgbImage flatImage(int width, int height, int components = 1) {
  RgbImage image{width, height, components, {}};
  image.pixels.assign(static_cast<std::size_t>(width) * height * components, 128);
  return image;
}

// A photograph stand-in: smooth light, a few hard-edged shapes and sensor-like noise, so that
// the encoder and decoder work as hard as on a real picture.
inline RgbImage photoLikeImage(int width, int height, std::uint32_t seed = 1) {
  RgbImage image{width, height, 3, {}};
  image.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  std::uint32_t state = seed;
  auto noise = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<int>(state & 15) - 8;
  };
  unsigned char* out = image.pixels.data();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int fx = x * 256 / width, fy = y * 256 / height;
      int r = (fx + fy) / 2, g = 64 + fy / 2, b = 255 - fx;
      // Shapes: a disc and stripes with sharp edges.
      const int dx = x - width / 3, dy = y - height / 2, radius = height / 4;
      if (dx * dx + dy * dy < radius * radius) r = 230, g = 180, b = 150;
      if ((x / (width / 40 + 1)) % 7 == 0 && y > height * 2 / 3) r = g = b = 30;
      const int n = noise();
      auto clamp = [](int v) { return static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v); };
      *out++ = clamp(r + n);
      *out++ = clamp(g + n);
      *out++ = clamp(b + n);
    }
  }
  return image;
}

}  // namespace mirelo::testkit

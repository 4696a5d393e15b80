// TEMPORARY STAND-IN, see jpeg_standin.h.
#include "jpeg_standin.h"

#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace mirelo {

namespace {

// base has to stay the first member: libjpeg hands back only a pointer to it, and onError casts
// that pointer to the whole struct.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg's own error_exit ends the process. This one formats the message while the codec state
// still exists, then jumps to the setjmp in jpegThumbnail.
void onError(j_common_ptr info) {
  auto* manager = reinterpret_cast<ErrorManager*>(info->err);
  (*info->err->format_message)(info, manager->message);
  std::longjmp(manager->jump, 1);
}

// stage records how far sample() got, so the setjmp branch knows which error to report:
// InvalidImage until the size is accepted, Decode while rows are read, None at the end.
struct Sampled {
  std::vector<unsigned char> pixels;
  int width = 0, height = 0;
  ThumbnailError stage = ThumbnailError::InvalidImage;
};

// Reads the header, then the sampled rows. May longjmp through the error manager.
void sample(jpeg_decompress_struct& source, std::string_view bytes, Sampled& out) {
  jpeg_mem_src(&source, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&source, TRUE);
  const int w = static_cast<int>(source.image_width), h = static_cast<int>(source.image_height);
  if (static_cast<std::int64_t>(w) * h > kThumbnailMaxPixels || w <= 0 || h <= 0) return;
  out.stage = ThumbnailError::Decode;
  const int longer = std::max(w, h);
  // The longer side becomes 480 and the other follows: 4000 × 3000 gives 480 × 360. For 4000 × 5
  // the division yields 0, so max keeps one row.
  const int width = longer <= kThumbnailSide ? w : std::max(1, w * kThumbnailSide / longer);
  const int height = longer <= kThumbnailSide ? h : std::max(1, h * kThumbnailSide / longer);
  source.out_color_space = JCS_RGB;
  jpeg_start_decompress(&source);
  std::vector<unsigned char> row(static_cast<std::size_t>(w) * 3);
  out.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  int nextY = 0;
  // Stops once the last target row is filled, which can leave source rows unread; the caller
  // therefore destroys the decompressor without finishing it.
  for (int y = 0; y < h && nextY < height; ++y) {
    unsigned char* line = row.data();
    jpeg_read_scanlines(&source, &line, 1);
    // Nearest-row sampling: with h = 3000 and height = 360, target rows 1, 2 and 3 take source
    // rows 8, 16 and 25.
    while (nextY < height && static_cast<std::int64_t>(nextY) * h / height == y) {
      unsigned char* target = out.pixels.data() + static_cast<std::size_t>(nextY) * width * 3;
      for (int x = 0; x < width; ++x) {
        const unsigned char* in = row.data() + static_cast<std::size_t>(static_cast<std::int64_t>(x) * w / width) * 3;
        target[3 * x] = in[0];
        target[3 * x + 1] = in[1];
        target[3 * x + 2] = in[2];
      }
      ++nextY;
    }
  }
  out.width = width;
  out.height = height;
  out.stage = ThumbnailError::None;
}

}  // namespace

Thumbnail jpegThumbnail(std::string_view bytes) {
  Thumbnail result;
  Sampled sampled;
  {
    jpeg_decompress_struct source{};
    ErrorManager sourceErrors{};
    source.err = jpeg_std_error(&sourceErrors.base);
    sourceErrors.base.error_exit = onError;
    // Set before jpeg_create_decompress, since that call can already raise an error.
    if (setjmp(sourceErrors.jump)) {
      jpeg_destroy_decompress(&source);
      result.error = sampled.stage;
      result.message = sourceErrors.message;
      return result;
    }
    jpeg_create_decompress(&source);
    sample(source, bytes, sampled);
    jpeg_destroy_decompress(&source);
  }
  // Reached only when sample() returned early over the dimensions, so libjpeg has left no message.
  if (sampled.stage != ThumbnailError::None) {
    result.error = sampled.stage;
    result.message = "image too large";
    return result;
  }
  const int width = sampled.width, height = sampled.height;
  auto& pixels = sampled.pixels;

  jpeg_compress_struct target{};
  ErrorManager targetErrors{};
  target.err = jpeg_std_error(&targetErrors.base);
  targetErrors.base.error_exit = onError;
  // Null and zero make jpeg_mem_dest allocate with malloc; the caller owns the result, hence
  // std::free on both paths.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  if (setjmp(targetErrors.jump)) {
    jpeg_destroy_compress(&target);
    std::free(buffer);
    result.error = ThumbnailError::Encode;
    result.message = targetErrors.message;
    return result;
  }
  jpeg_create_compress(&target);
  jpeg_mem_dest(&target, &buffer, &size);
  target.image_width = static_cast<JDIMENSION>(width);
  target.image_height = static_cast<JDIMENSION>(height);
  target.input_components = 3;
  target.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space and reset the quality, so this call belongs between the
  // two.
  jpeg_set_defaults(&target);
  jpeg_set_quality(&target, kThumbnailQuality, TRUE);
  jpeg_start_compress(&target, TRUE);
  while (target.next_scanline < target.image_height) {
    unsigned char* line = pixels.data() + static_cast<std::size_t>(target.next_scanline) * width * 3;
    jpeg_write_scanlines(&target, &line, 1);
  }
  jpeg_finish_compress(&target);
  jpeg_destroy_compress(&target);
  // Buffer and size are final only after jpeg_finish_compress.
  result.jpeg.assign(reinterpret_cast<char*>(buffer), size);
  std::free(buffer);
  return result;
}

}  // namespace mirelo

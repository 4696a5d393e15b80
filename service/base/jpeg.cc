#include "jpeg.h"

// jpeglib.h needs size_t and FILE declared first.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

namespace mirelo {

namespace {

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back to the
// setjmp of the call that started the work. Only plain C data lives between the two.
struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void onError(j_common_ptr info) {
  auto* manager = reinterpret_cast<ErrorManager*>(info->err);
  (*info->err->format_message)(info, manager->message);
  std::longjmp(manager->jump, 1);
}

// Warnings (corrupt data that the decoder can still fill in) go nowhere: the service's log
// holds only its start-up line and fatal errors.
void onOutput(j_common_ptr) {}

void useErrorManager(jpeg_error_mgr* base, ErrorManager& manager) {
  jpeg_std_error(base);
  base->error_exit = onError;
  base->output_message = onOutput;
  manager.message[0] = '\0';
}

enum class DecodeResult { Ok, InvalidImage, Failed };

// Fills `pixels` (RGB, size.width × size.height) with the sampled source pixels.
DecodeResult decodeSampled(std::string_view bytes, std::vector<unsigned char>& pixels, ImageSize& size,
                           std::vector<unsigned char>& row, std::vector<unsigned>& columns, ErrorManager& errors) {
  jpeg_decompress_struct info;
  useErrorManager(&errors.base, errors);
  info.err = &errors.base;
  // Read after a jump back to setjmp, so it must not live in a register.
  volatile bool headerRead = false;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return headerRead ? DecodeResult::Failed : DecodeResult::InvalidImage;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  const std::uint64_t width = info.image_width, height = info.image_height;
  if (width == 0 || height == 0 || width * height > static_cast<std::uint64_t>(kThumbnailMaxPixels)) {
    jpeg_destroy_decompress(&info);
    return DecodeResult::InvalidImage;
  }
  headerRead = true;

  size = thumbnailSize(static_cast<int>(width), static_cast<int>(height));
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  row.resize(static_cast<std::size_t>(info.output_width) * 3);
  columns.resize(static_cast<std::size_t>(size.width));
  for (std::uint64_t x = 0; x < columns.size(); ++x) columns[x] = static_cast<unsigned>(x * width / size.width * 3);
  pixels.resize(static_cast<std::size_t>(size.width) * size.height * 3);

  JSAMPROW rows[1] = {row.data()};
  unsigned char* out = pixels.data();
  for (std::uint64_t y = 0; y < static_cast<std::uint64_t>(size.height); ++y) {
    const auto source = static_cast<JDIMENSION>(y * height / size.height);
    if (source > info.output_scanline) jpeg_skip_scanlines(&info, source - info.output_scanline);
    jpeg_read_scanlines(&info, rows, 1);
    for (const unsigned column : columns) {
      out[0] = row[column];
      out[1] = row[column + 1];
      out[2] = row[column + 2];
      out += 3;
    }
  }
  // The rows below the last sampled one are not needed.
  jpeg_abort_decompress(&info);
  jpeg_destroy_decompress(&info);
  return DecodeResult::Ok;
}

struct EncodeBuffer {
  unsigned char* data = nullptr;
  unsigned long size = 0;
  ~EncodeBuffer() { std::free(data); }
};

bool encode(const std::vector<unsigned char>& pixels, ImageSize size, EncodeBuffer& buffer, ErrorManager& errors) {
  jpeg_compress_struct info;
  useErrorManager(&errors.base, errors);
  info.err = &errors.base;
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer.data, &buffer.size);
  info.image_width = static_cast<JDIMENSION>(size.width);
  info.image_height = static_cast<JDIMENSION>(size.height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults: standard tables, YCbCr with 2×2 luma sampling (4:2:0), Huffman coding.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, kThumbnailQuality, TRUE);
  info.write_JFIF_header = FALSE;
  info.write_Adobe_marker = FALSE;
  jpeg_start_compress(&info, TRUE);
  const auto stride = static_cast<std::size_t>(size.width) * 3;
  while (info.next_scanline < info.image_height) {
    JSAMPROW rows[1] = {const_cast<unsigned char*>(pixels.data()) + info.next_scanline * stride};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

ImageSize thumbnailSize(int width, int height) {
  const int longer = width > height ? width : height;
  if (longer <= kThumbnailSide) return {width, height};
  const auto scale = [&](int side) {
    const auto scaled = static_cast<int>(static_cast<std::int64_t>(side) * kThumbnailSide / longer);
    return scaled < 1 ? 1 : scaled;
  };
  return {scale(width), scale(height)};
}

Thumbnail jpegThumbnail(std::string_view bytes) {
  Thumbnail result;
  ErrorManager errors;
  std::vector<unsigned char> pixels, row;
  std::vector<unsigned> columns;
  ImageSize size;
  switch (decodeSampled(bytes, pixels, size, row, columns, errors)) {
    case DecodeResult::Ok:
      break;
    case DecodeResult::InvalidImage:
      result.error = ThumbnailError::InvalidImage;
      result.message = "invalid image";
      return result;
    case DecodeResult::Failed:
      result.error = ThumbnailError::Decode;
      result.message = std::string("jpeg: ") + errors.message;
      return result;
  }
  // The source row is no longer needed; release it before the encoder allocates.
  std::vector<unsigned char>().swap(row);
  EncodeBuffer buffer;
  if (!encode(pixels, size, buffer, errors)) {
    result.error = ThumbnailError::Encode;
    result.message = std::string("jpeg: ") + errors.message;
    return result;
  }
  result.jpeg.assign(reinterpret_cast<const char*>(buffer.data), buffer.size);
  return result;
}

}  // namespace mirelo

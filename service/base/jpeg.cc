/*
 * JPEGs are decoded, shrunk and encoded with libjpeg, wholly in memory. A thumbnail is decoded at
 * full size while single source pixels are picked, then encoded; a camera still is shrunk by the
 * decoder itself, in eighths, and either returned as RGB or fed row by row into an encoder. Each
 * run installs the error manager, calls setjmp and only then creates its codec, because a failure
 * inside the library jumps back there for cleanup. When decoding, a flag set after the header
 * separates a file that is no usable image from one whose processing failed later.
 */
#include "jpeg.h"

// jpeglib.h needs size_t and FILE declared first.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

#include <jpeglib.h>

namespace mirelo {

namespace {

// libjpeg reports fatal errors through error_exit, which must not return: it jumps back to the
// setjmp of the call that started the work. Only plain C data lives between the two.
struct ErrorManager {
  // Must stay the first member: libjpeg hands back a pointer to it, which onError casts to the
  // whole ErrorManager.
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// The text is formatted before the jump, as the code at the setjmp destroys the codec and has only
// the message left to report.
void onError(j_common_ptr info) {
  auto* manager = reinterpret_cast<ErrorManager*>(info->err);
  (*info->err->format_message)(info, manager->message);
  std::longjmp(manager->jump, 1);
}

// Warnings (corrupt data that the decoder can still fill in) go nowhere: the service's log
// holds only its start-up line and fatal errors.
void onOutput(j_common_ptr) {}

// jpeg_std_error fills in every handler, so the two replacements have to follow it. In
// jpegScreenCopy one manager serves a decoder and an encoder together.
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
  // The vectors belong to the caller, so a jump back here passes over no destructor of theirs.
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return headerRead ? DecodeResult::Failed : DecodeResult::InvalidImage;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  const std::uint64_t width = info.image_width, height = info.image_height;
  // Checked before any buffer is sized from these dimensions; the 64-bit product cannot overflow.
  if (width == 0 || height == 0 || width * height > static_cast<std::uint64_t>(kThumbnailMaxPixels)) {
    jpeg_destroy_decompress(&info);
    return DecodeResult::InvalidImage;
  }
  headerRead = true;

  size = thumbnailSize(static_cast<int>(width), static_cast<int>(height));
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  // No scaling was requested, so a decoded row is as wide as the image.
  row.resize(static_cast<std::size_t>(info.output_width) * 3);
  columns.resize(static_cast<std::size_t>(size.width));
  // Byte offset of the source pixel for each thumbnail column. From 1000 columns down to 400,
  // column 3 takes pixel 3 × 1000 / 400 = 7, at byte 21.
  for (std::uint64_t x = 0; x < columns.size(); ++x) columns[x] = static_cast<unsigned>(x * width / size.width * 3);
  pixels.resize(static_cast<std::size_t>(size.width) * size.height * 3);

  JSAMPROW rows[1] = {row.data()};
  unsigned char* out = pixels.data();
  for (std::uint64_t y = 0; y < static_cast<std::uint64_t>(size.height); ++y) {
    // The thumbnail is never taller than the image, so this rises by at least one per row and the
    // decoder never has to go back, which it cannot do.
    const auto source = static_cast<JDIMENSION>(y * height / size.height);
    // From 1000 rows down to 400, thumbnail row 1 wants source row 2; after row 0 the decoder
    // stands at 1, so one row is skipped.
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

// Owns the output memory: given a null pointer, jpeg_mem_dest allocates with malloc, hence free.
// It is declared before setjmp is called, so a failed encode releases it too.
struct EncodeBuffer {
  unsigned char* data = nullptr;
  unsigned long size = 0;
  ~EncodeBuffer() { std::free(data); }
};

// Expects RGB rows packed without padding. On false the reason is in errors.message and the buffer
// holds no finished JPEG.
bool encode(const unsigned char* pixels, ImageSize size, int quality, EncodeBuffer& buffer, ErrorManager& errors) {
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
  // jpeg_set_defaults derives the file's colour space from this, so it has to be set first.
  info.in_color_space = JCS_RGB;
  // The defaults: standard tables, YCbCr with 2×2 luma sampling (4:2:0), Huffman coding.
  jpeg_set_defaults(&info);
  // TRUE limits the quantisation values to 255, as baseline JPEG requires.
  jpeg_set_quality(&info, quality, TRUE);
  // Both flags are set by jpeg_set_defaults, so they can only be cleared after it.
  info.write_JFIF_header = FALSE;
  info.write_Adobe_marker = FALSE;
  jpeg_start_compress(&info, TRUE);
  const auto stride = static_cast<std::size_t>(size.width) * 3;
  while (info.next_scanline < info.image_height) {
    // libjpeg's row type is not const, though the encoder only reads the row.
    JSAMPROW rows[1] = {const_cast<unsigned char*>(pixels) + info.next_scanline * stride};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

// The scale n/8 (n from 1 to 8) that jpegScreenCopy decodes at.
int screenScale(std::uint64_t longer, int longest) {
  // Finds the smallest scale that still reaches `longest`, rounding up as the decoder does. For
  // 6000 pixels and 1920 wanted, n = 2 gives 1500 and n = 3 gives 2250, so 3 is returned.
  for (int n = 1; n < 8; ++n)
    if ((longer * n + 7) / 8 >= static_cast<std::uint64_t>(longest)) return n;
  // A side still too short at 7/8 is decoded at full size, never enlarged.
  return 8;
}

// Starts reading a camera still: its header, with its APP1 segments kept. False, with the decoder
// destroyed, when it has no pixels or more than kStillMaxPixels. The decoder's errors jump to the
// caller's setjmp.
bool readStillHeader(jpeg_decompress_struct& in, std::string_view bytes) {
  jpeg_create_decompress(&in);
  jpeg_mem_src(&in, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  // Has to precede jpeg_read_header, which otherwise discards these segments.
  jpeg_save_markers(&in, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&in, TRUE);
  const std::uint64_t width = in.image_width, height = in.image_height;
  if (width == 0 || height == 0 || width * height > static_cast<std::uint64_t>(kStillMaxPixels)) {
    jpeg_destroy_decompress(&in);
    return false;
  }
  return true;
}

// The orientation tag of an Exif segment (after its "Exif\0\0"), 1 when it has none or is not
// readable.
int exifOrientation(const unsigned char* data, std::size_t size) {
  // Six bytes of signature plus the eight-byte TIFF header, from which the offsets below are
  // counted.
  if (size < 6 + 8) return 1;
  const unsigned char* tiff = data + 6;
  const std::size_t length = size - 6;
  // "II" means little-endian, "MM" big-endian: tag 0x0112 is stored as 12 01 in the first and 01
  // 12 in the second.
  const bool little = tiff[0] == 'I' && tiff[1] == 'I';
  if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
  const auto u16 = [&](std::size_t at) -> unsigned {
    return little ? tiff[at] | tiff[at + 1] << 8 : tiff[at] << 8 | tiff[at + 1];
  };
  const auto u32 = [&](std::size_t at) -> std::size_t {
    return little ? std::size_t(u16(at)) | std::size_t(u16(at + 2)) << 16 : std::size_t(u16(at)) << 16 | u16(at + 2);
  };
  // The directory is a two-byte count followed by twelve-byte entries, each with its tag at 0 and
  // a short value at 8. Offset and count come from the file, so they are held against the length
  // before each read.
  const std::size_t directory = u32(4);
  if (directory + 2 > length) return 1;
  const unsigned entries = u16(directory);
  for (unsigned i = 0; i < entries; ++i) {
    const std::size_t entry = directory + 2 + std::size_t(i) * 12;
    if (entry + 12 > length) return 1;
    if (u16(entry) == 0x0112) {
      const unsigned value = u16(entry + 8);
      return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
  }
  return 1;
}

}  // namespace

// Takes over the caller's buffer to reuse its capacity; result.rgb carries it back even on
// failure. The pixels stay as stored, and orientation is only reported.
DecodedStill jpegDecodeAtLeast(std::string_view bytes, int width, int height, std::vector<unsigned char> buffer) {
  DecodedStill result;
  result.rgb = std::move(buffer);
  ErrorManager errors;
  jpeg_decompress_struct in;
  useErrorManager(&errors.base, errors);
  in.err = &errors.base;
  volatile bool headerRead = false;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&in);
    result.error = headerRead ? ThumbnailError::Decode : ThumbnailError::InvalidImage;
    result.message = std::string("jpeg: ") + errors.message;
    return result;
  }
  if (!readStillHeader(in, bytes)) {
    result.error = ThumbnailError::InvalidImage;
    result.message = "invalid image";
    return result;
  }
  headerRead = true;
  const std::uint64_t stillWidth = in.image_width, stillHeight = in.image_height;
  result.original = {static_cast<int>(stillWidth), static_cast<int>(stillHeight)};
  for (jpeg_saved_marker_ptr marker = in.marker_list; marker; marker = marker->next) {
    // APP1 also carries other data, such as XMP, so the signature decides. If several segments
    // match, the last one's orientation stays.
    if (marker->marker == JPEG_APP0 + 1 && marker->data_length >= 6 && std::memcmp(marker->data, "Exif\0\0", 6) == 0)
      result.orientation = exifOrientation(marker->data, marker->data_length);
  }
  // The larger scale lets both sides reach their minimum. For a 6000 × 4000 still wanted at 1500 ×
  // 1500, the width needs 2/8 and the height 3/8; 3/8 gives 2250 × 1500.
  in.scale_num = static_cast<unsigned>(std::max(screenScale(stillWidth, width), screenScale(stillHeight, height)));
  in.scale_denom = 8;
  in.out_color_space = JCS_RGB;
  jpeg_start_decompress(&in);
  result.size = {static_cast<int>(in.output_width), static_cast<int>(in.output_height)};
  const auto stride = static_cast<std::size_t>(in.output_width) * 3;
  result.rgb.resize(stride * in.output_height);
  while (in.output_scanline < in.output_height) {
    JSAMPROW rows[1] = {result.rgb.data() + in.output_scanline * stride};
    jpeg_read_scanlines(&in, rows, 1);
  }
  jpeg_finish_decompress(&in);
  jpeg_destroy_decompress(&in);
  return result;
}

std::string jpegEncodeRGB(const unsigned char* rgb, ImageSize size, int quality) {
  ErrorManager errors;
  EncodeBuffer buffer;
  // An empty string means failure; the library's message is dropped.
  if (!encode(rgb, size, quality, buffer, errors)) return {};
  return std::string(reinterpret_cast<const char*>(buffer.data), buffer.size);
}

ScreenCopy jpegScreenCopy(std::string_view bytes, int longest) {
  ScreenCopy result;
  ErrorManager errors;
  jpeg_decompress_struct in;
  jpeg_compress_struct out;
  EncodeBuffer buffer;
  std::vector<unsigned char> row;
  useErrorManager(&errors.base, errors);
  in.err = &errors.base;
  out.err = &errors.base;
  // Read after a jump back to setjmp, so they must not live in registers.
  volatile bool headerRead = false;
  // Tells the cleanup whether the encoder exists; before jpeg_create_compress its structure is
  // uninitialised.
  volatile bool encoding = false;
  if (setjmp(errors.jump)) {
    if (encoding) jpeg_destroy_compress(&out);
    jpeg_destroy_decompress(&in);
    // An encoder failure also comes out as Decode, since the header has been read by then.
    result.error = headerRead ? ThumbnailError::Decode : ThumbnailError::InvalidImage;
    result.message = std::string("jpeg: ") + errors.message;
    return result;
  }
  if (!readStillHeader(in, bytes)) {
    result.error = ThumbnailError::InvalidImage;
    result.message = "invalid image";
    return result;
  }
  headerRead = true;
  const std::uint64_t width = in.image_width, height = in.image_height;
  result.original = {static_cast<int>(width), static_cast<int>(height)};
  in.scale_num = static_cast<unsigned>(screenScale(width > height ? width : height, longest));
  in.scale_denom = 8;
  in.out_color_space = JCS_RGB;
  jpeg_start_decompress(&in);

  jpeg_create_compress(&out);
  encoding = true;
  jpeg_mem_dest(&out, &buffer.data, &buffer.size);
  out.image_width = in.output_width;
  out.image_height = in.output_height;
  out.input_components = 3;
  out.in_color_space = JCS_RGB;
  jpeg_set_defaults(&out);
  jpeg_set_quality(&out, kScreenQuality, TRUE);
  jpeg_start_compress(&out, TRUE);
  for (jpeg_saved_marker_ptr marker = in.marker_list; marker; marker = marker->next) {
    // Keeps the still's orientation tag with the copy, whose pixels are not turned. libjpeg
    // accepts markers only between jpeg_start_compress and the first row.
    if (marker->marker == JPEG_APP0 + 1 && marker->data_length >= 6 && std::memcmp(marker->data, "Exif\0\0", 6) == 0)
      jpeg_write_marker(&out, marker->marker, marker->data, marker->data_length);
  }
  // Row by row from the decoder into the encoder: the copy is never whole in memory.
  row.resize(static_cast<std::size_t>(in.output_width) * 3);
  JSAMPROW rows[1] = {row.data()};
  while (in.output_scanline < in.output_height) {
    jpeg_read_scanlines(&in, rows, 1);
    jpeg_write_scanlines(&out, rows, 1);
  }
  jpeg_finish_compress(&out);
  jpeg_destroy_compress(&out);
  // From here a decoder error must not touch the destroyed encoder.
  encoding = false;
  jpeg_finish_decompress(&in);
  jpeg_destroy_decompress(&in);
  result.jpeg.assign(reinterpret_cast<const char*>(buffer.data), buffer.size);
  return result;
}

// Shrinks the longer side to kThumbnailSide and the other in proportion, rounding down; smaller
// images keep their size. Were the limit 400, 6000 × 4000 would become 400 × 266.
ImageSize thumbnailSize(int width, int height) {
  const int longer = width > height ? width : height;
  if (longer <= kThumbnailSide) return {width, height};
  const auto scale = [&](int side) {
    // Multiplied in 64 bits to avoid overflow. A very narrow side could round to 0, which no JPEG
    // can have, so it becomes 1.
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
  // The manager can be used again: encode resets the message and sets a new jump target, as the
  // one from decodeSampled ended with that call.
  if (!encode(pixels.data(), size, kThumbnailQuality, buffer, errors)) {
    result.error = ThumbnailError::Encode;
    result.message = std::string("jpeg: ") + errors.message;
    return result;
  }
  result.jpeg.assign(reinterpret_cast<const char*>(buffer.data), buffer.size);
  return result;
}

}  // namespace mirelo

// Any bytes as a photo or as a paper's Base64 payload: no crash; a thumbnail that is made has the
// size its source's header promises; the checking Base64 reader agrees with the decoding one.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <jpeglib.h>

#include "base64.h"
#include "jpeg.h"
#include "sniff.h"

namespace {

// Width and height from the header, as libjpeg reads it; {0, 0} when it cannot.
mirelo::ImageSize headerSize(std::string_view bytes) {
  struct Errors {
    jpeg_error_mgr base;
    jmp_buf jump;
  } errors;
  jpeg_decompress_struct info;
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = [](j_common_ptr common) { longjmp(reinterpret_cast<Errors*>(common->err)->jump, 1); };
  errors.base.output_message = [](j_common_ptr) {};
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return {};
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  const mirelo::ImageSize size{static_cast<int>(info.image_width), static_cast<int>(info.image_height)};
  jpeg_destroy_decompress(&info);
  return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Decoding a large picture of filler is slow and finds nothing new; larger than the limit is
  // refused from the header, which stays in reach.
  const auto claimed = headerSize(bytes);
  const auto area = static_cast<std::int64_t>(claimed.width) * claimed.height;
  const mirelo::Thumbnail thumbnail =
      area > 4'000'000 && area <= mirelo::kThumbnailMaxPixels ? mirelo::Thumbnail{} : mirelo::jpegThumbnail(bytes);
  if (thumbnail.ok() && !thumbnail.jpeg.empty()) {
    const auto source = claimed;
    const auto expected = mirelo::thumbnailSize(source.width, source.height);
    if (headerSize(thumbnail.jpeg) != expected) std::abort();
    if (mirelo::sniffImageType(thumbnail.jpeg) != "image/jpeg") std::abort();
  }

  std::string decoded, head;
  std::size_t decodedSize = 0;
  const bool decodes = mirelo::decodeBase64(bytes, decoded);
  const bool scans = mirelo::scanBase64(bytes, decodedSize, head, mirelo::kSniffBytes);
  if (decodes != scans) std::abort();
  if (decodes && (decodedSize != decoded.size() || head != decoded.substr(0, mirelo::kSniffBytes))) std::abort();
  (void)mirelo::sniffImageType(decoded);
  return 0;
}

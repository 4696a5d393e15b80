/*
 * A link is accepted only if it passes both a URL parse and a match of its exact text. The QR code
 * is drawn in three steps: encode to a module matrix, paint that into an 8-bit gray bitmap, and
 * compress the bitmap to PNG in memory.
 */
#include "share.h"

#include "action_error.h"

#include <boost/url/parse.hpp>
#include <png.h>
#include <qrencode.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <vector>

namespace mirelo::desktop {

bool isShareAddress(std::string_view text, std::string_view workbenchHost) {
  const auto url = boost::urls::parse_absolute_uri(text);
  if (!url || url->scheme() != "https" || url->encoded_host() != workbenchHost) return false;
  // An empty query or fragment counts too, so a bare trailing "?" is refused.
  if (url->has_port() || url->has_userinfo() || url->has_query() || url->has_fragment()) return false;
  std::string escapedHost;
  for (const char c : workbenchHost) {
    // Unescaped, a dot in the host would match any character.
    if (c == '.') escapedHost += '\\';
    escapedHost += c;
  }
  const std::regex pattern("^https://" + escapedHost + "/mirelo-client/cloud/s/[A-Za-z0-9_-]{28,65}/$");
  return std::regex_match(text.begin(), text.end(), pattern);
}

std::string shareQRCodePNG(std::string_view text) {
  constexpr int kScale = 8, kQuietModules = 4;
  const ActionError failed("无法生成二维码");
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) throw failed;
  // A 21-module code gives 29 modules with its margins, so 232 pixels a side.
  const int modules = code->width + 2 * kQuietModules;
  const int side = modules * kScale;
  // Everything starts white; only dark modules are painted, which leaves the quiet zone untouched.
  std::vector<unsigned char> pixels(static_cast<std::size_t>(side) * side, 0xff);
  for (int y = 0; y < code->width; ++y)
    for (int x = 0; x < code->width; ++x) {
      if (!(code->data[y * code->width + x] & 1)) continue;  // bit 0: dark module
      for (int dy = 0; dy < kScale; ++dy) {
        // Module (0, 0) covers rows and columns 32 to 39.
        auto* row = pixels.data() + static_cast<std::size_t>((y + kQuietModules) * kScale + dy) * side;
        std::fill_n(row + (x + kQuietModules) * kScale, kScale, 0);
      }
    }

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(side);
  image.height = static_cast<png_uint_32>(side);
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t size = 0;
  // With no buffer, libpng only reports the size needed; the second call writes the bytes and
  // updates the size to the length used.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) throw failed;
  std::string png(size, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &size, 0, pixels.data(), 0, nullptr)) throw failed;
  png.resize(size);
  return png;
}

}  // namespace mirelo::desktop

#include "sniff.h"

#include <array>

namespace mirelo {

namespace {

struct Pattern {
  std::string_view bytes;
  std::string_view mask;
  std::string_view type;
};

using namespace std::string_view_literals;

// The standard's table, in its order; a mask byte of 00 lets any byte through.
constexpr std::array<Pattern, 8> kImagePatterns = {{
    {"\x00\x00\x01\x00"sv, "\xff\xff\xff\xff"sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, "\xff\xff\xff\xff"sv, "image/x-icon"sv},
    {"BM"sv, "\xff\xff"sv, "image/bmp"sv},
    {"GIF87a"sv, "\xff\xff\xff\xff\xff\xff"sv, "image/gif"sv},
    {"GIF89a"sv, "\xff\xff\xff\xff\xff\xff"sv, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff"sv, "image/webp"sv},
    {"\x89PNG\r\n\x1a\n"sv, "\xff\xff\xff\xff\xff\xff\xff\xff"sv, "image/png"sv},
    {"\xff\xd8\xff"sv, "\xff\xff\xff"sv, "image/jpeg"sv},
}};

bool matches(std::string_view header, const Pattern& pattern) {
  if (header.size() < pattern.bytes.size()) return false;
  for (std::size_t i = 0; i < pattern.bytes.size(); ++i)
    if ((header[i] & pattern.mask[i]) != pattern.bytes[i]) return false;
  return true;
}

}  // namespace

std::string_view sniffImageType(std::string_view bytes) {
  // None of the standard's earlier rules (markup, PDF, PostScript, byte order marks) can match
  // where an image signature does, so the image table alone decides whether the type is an image.
  const auto header = bytes.substr(0, kSniffBytes);
  for (const auto& pattern : kImagePatterns)
    if (matches(header, pattern)) return pattern.type;
  return {};
}

}  // namespace mirelo

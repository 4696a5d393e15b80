#include "media.h"

#include "ids.h"
#include "sniff.h"
#include "text.h"

namespace mirelo {

static_assert(mediaFormat(MediaKind::Photo).kind == MediaKind::Photo && mediaFormat(MediaKind::Video).kind == MediaKind::Video &&
                  mediaFormat(MediaKind::Gif).kind == MediaKind::Gif,
              "the table follows the order of MediaKind");

bool hasJpegStart(std::string_view bytes) {
  // Start of image, then a marker, and something past it: enough to turn away what is plainly
  // something else.
  return bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF;
}

bool hasMp4Start(std::string_view bytes) {
  // The MIME Sniffing standard's MP4 signature: a whole "ftyp" box first whose major brand, or one
  // of whose compatible brands, begins with "mp4". Only the header a sniffer reads counts, so
  // that a body and its first bytes get the same answer.
  const std::string_view header = bytes.substr(0, kSniffBytes);
  if (header.size() < 12) return false;
  std::size_t boxSize = 0;
  for (int i = 0; i < 4; ++i) boxSize = boxSize << 8 | static_cast<unsigned char>(header[i]);
  if (header.size() < boxSize || boxSize % 4 != 0 || header.substr(4, 4) != "ftyp") return false;
  if (header.substr(8, 3) == "mp4") return true;
  // The minor version (bytes 12 to 15) is no brand.
  for (std::size_t at = 16; at < boxSize; at += 4)
    if (header.substr(at, 3) == "mp4") return true;
  return false;
}

bool hasGifStart(std::string_view bytes) { return bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a"); }

std::optional<MediaKind> mediaKindOfName(std::string_view name, SuffixCase suffixCase) {
  const auto endsIn = [&](std::string_view suffix) {
    if (suffix.empty() || name.size() < suffix.size()) return false;
    const std::string_view tail = name.substr(name.size() - suffix.size());
    return suffixCase == SuffixCase::Exact ? tail == suffix : equalsIgnoringCase(tail, suffix);
  };
  for (const auto& format : kMediaFormats)
    if (endsIn(format.suffix) || (suffixCase == SuffixCase::Camera && endsIn(format.otherSuffix))) return format.kind;
  return std::nullopt;
}

bool validMediaName(std::string_view name, MediaKind kind) {
  const std::string_view suffix = mediaFormat(kind).suffix;
  return name.ends_with(suffix) && validID(name.substr(0, name.size() - suffix.size()));
}

bool validMediaName(std::string_view name) {
  const auto kind = mediaKindOfName(name);
  return kind && validMediaName(name, *kind);
}

std::string mediaName(std::string_view id, MediaKind kind) {
  return std::string(id) + std::string(mediaFormat(kind).suffix);
}

std::string_view mediaID(std::string_view name) {
  const auto kind = mediaKindOfName(name);
  if (!kind || !validMediaName(name, *kind)) return {};
  return name.substr(0, name.size() - mediaFormat(*kind).suffix.size());
}

std::string posterName(std::string_view name) {
  const std::string_view id = mediaID(name);
  return id.empty() ? std::string() : mediaName(id, MediaKind::Photo);
}

std::optional<MediaKind> sniffMedia(std::string_view bytes) {
  for (const auto& format : kMediaFormats)
    if (format.signature(bytes)) return format.kind;
  return std::nullopt;
}

}  // namespace mirelo

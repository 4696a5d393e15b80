// The media rule: which files the service keeps, serves, counts, uploads or exports, how each
// kind is named, recognised by its first bytes, announced and bounded. Every name or body test
// asks this rule, so that a new kind is one line of the table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirelo {

enum class MediaKind {
  Photo,  // JPEG: every booth photo, and the poster of every other kind
  Video,  // MP4
  Gif,
};

// Whether a suffix is compared with letter case. Stored names are the service's own and are
// compared exactly; files made elsewhere (an older installation, a camera's card) may be in
// capitals, and a camera's card may use a kind's other suffix (".JPEG") too.
enum class SuffixCase { Exact, Any, Camera };

// The kinds' signature tests, for the table. JPEG: FF D8 FF and at least one byte more. MP4: the
// MIME Sniffing standard's, a whole "ftyp" box first (its type at offset 4) with an "mp4" brand,
// within the first kSniffBytes bytes. GIF: "GIF87a" or "GIF89a".
bool hasJpegStart(std::string_view bytes);
bool hasMp4Start(std::string_view bytes);
bool hasGifStart(std::string_view bytes);

struct MediaFormat {
  MediaKind kind;
  // Of every stored name: an identifier followed by it.
  std::string_view suffix;
  // What cameras name such files besides (".JPEG"); recognised, in any case, only in a camera's
  // names (SuffixCase::Camera). Empty when there is none.
  std::string_view otherSuffix;
  std::string_view contentType;
  // Largest file of the kind that is taken, kept, served or uploaded, in bytes.
  std::int64_t limit;
  // Whether the bytes begin as a file of the kind does.
  bool (*signature)(std::string_view bytes);
};

// One line per kind, in the order of MediaKind. A camera's still and a composed booth photo both
// stay well under 32 MiB; a few seconds of H.264 take a few MB, while GIFs of such clips reach
// 40 MB.
inline constexpr std::array<MediaFormat, 3> kMediaFormats = {{
    {MediaKind::Photo, ".jpg", ".jpeg", "image/jpeg", 32LL * 1024 * 1024, &hasJpegStart},
    {MediaKind::Video, ".mp4", "", "video/mp4", 64LL * 1024 * 1024, &hasMp4Start},
    {MediaKind::Gif, ".gif", "", "image/gif", 64LL * 1024 * 1024, &hasGifStart},
}};

constexpr const MediaFormat& mediaFormat(MediaKind kind) { return kMediaFormats[static_cast<std::size_t>(kind)]; }

// Largest photo the service takes from a page, a camera or a booth, keeps, previews or uploads.
inline constexpr std::int64_t kPhotoLimit = mediaFormat(MediaKind::Photo).limit;

// The kind whose suffix `name` ends in; none for any other name. Only the suffix is looked at.
std::optional<MediaKind> mediaKindOfName(std::string_view name, SuffixCase suffixCase = SuffixCase::Exact);
// Whether `name` is an identifier (validID) followed by the suffix of a kind, of `kind` when
// given: the only names that are stored, served, counted, uploaded or exported.
bool validMediaName(std::string_view name);
bool validMediaName(std::string_view name, MediaKind kind);
// A photo's name: an identifier followed by ".jpg". Every item of the history has one, its own or
// its poster's, and every photo uploaded, printed or exported.
inline bool validPhotoName(std::string_view name) { return validMediaName(name, MediaKind::Photo); }
// `id` followed by the suffix of `kind`.
std::string mediaName(std::string_view id, MediaKind kind);
// The identifier of a valid media name; empty for any other name.
std::string_view mediaID(std::string_view name);
// The JPEG shown where a photo is expected: the name itself for a photo, "<id>.jpg" for the
// other kinds' "<id>.<suffix>". Empty when `name` is no valid media name.
std::string posterName(std::string_view name);

// The kind whose signature the bytes begin with; none for anything else or too few bytes.
std::optional<MediaKind> sniffMedia(std::string_view bytes);
inline bool hasSignature(MediaKind kind, std::string_view bytes) { return mediaFormat(kind).signature(bytes); }
inline std::string_view contentType(MediaKind kind) { return mediaFormat(kind).contentType; }

}  // namespace mirelo

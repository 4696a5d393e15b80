/*
 * Checks the media rule against tables of names and of first bytes. Each name row gives the kind
 * of its suffix, its validity and its poster, and the name functions must agree on that row. A
 * second table repeats the type and limit of each line of kMediaFormats. Byte samples go through
 * sniffMedia and through each kind's own signature test, which must give the same answer.
 */
#include "media.h"

#include <gtest/gtest.h>

namespace mirelo {
namespace {

using namespace std::string_literals;

TEST(MediaRule, NamesKindsPostersTypesAndLimits) {
  // An identifier may have 80 characters and no more; the suffix does not count towards them.
  const std::string longest(80, 'a'), tooLong(81, 'a');
  const struct Case {
    std::string name;
    // Kept apart from `valid`: "../x.jpg" is a Photo by its suffix and still no valid name, and
    // "a.jpg.mp4" is a Video whose identifier would contain a dot.
    std::optional<MediaKind> kind;  // by the suffix alone
    bool valid;
    std::string poster;
  } cases[] = {
      {"0123abcd.jpg", MediaKind::Photo, true, "0123abcd.jpg"},
      {"ev-1_Z9.mp4", MediaKind::Video, true, "ev-1_Z9.jpg"},
      {"clip.gif", MediaKind::Gif, true, "clip.jpg"},
      {longest + ".mp4", MediaKind::Video, true, longest + ".jpg"},
      {tooLong + ".jpg", MediaKind::Photo, false, ""},
      {"../x.jpg", MediaKind::Photo, false, ""},
      {"sub/x.mp4", MediaKind::Video, false, ""},
      {"a b.gif", MediaKind::Gif, false, ""},
      {"a.jpg.mp4", MediaKind::Video, false, ""},
      {"a.jpg\n", std::nullopt, false, ""},
      {".jpg", MediaKind::Photo, false, ""},
      {"a.JPG", std::nullopt, false, ""},
      {"a.jpeg", std::nullopt, false, ""},
      {"a.mov", std::nullopt, false, ""},
      {"", std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    EXPECT_EQ(mediaKindOfName(c.name), c.kind);
    EXPECT_EQ(validMediaName(c.name), c.valid);
    EXPECT_EQ(posterName(c.name), c.poster);
    // A poster ends in the four characters ".jpg" whatever the kind, so cutting them leaves the
    // identifier: "clip.gif" has the poster "clip.jpg" and the ID "clip".
    EXPECT_EQ(mediaID(c.name), c.valid ? c.poster.substr(0, c.poster.size() - 4) : "");
    for (const auto& format : kMediaFormats)
      EXPECT_EQ(validMediaName(c.name, format.kind), c.valid && c.kind == format.kind);
    EXPECT_EQ(validPhotoName(c.name), c.valid && c.kind == MediaKind::Photo);
  }
  // Names made elsewhere may be in capitals.
  EXPECT_EQ(mediaKindOfName("SHOT.JPG", SuffixCase::Any), MediaKind::Photo);
  EXPECT_EQ(mediaKindOfName("Clip.Mp4", SuffixCase::Any), MediaKind::Video);
  // Any ignores letter case only; the other suffix needs Camera.
  EXPECT_EQ(mediaKindOfName("SHOT.JPEG", SuffixCase::Any), std::nullopt);
  // A camera's card names JPEGs ".JPEG" too; the service's own names never are.
  EXPECT_EQ(mediaKindOfName("IMG_1.JPEG", SuffixCase::Camera), MediaKind::Photo);
  EXPECT_EQ(mediaKindOfName("IMG_1.JPG", SuffixCase::Camera), MediaKind::Photo);
  EXPECT_EQ(mediaKindOfName("img_1.jpeg", SuffixCase::Exact), std::nullopt);
  EXPECT_FALSE(validMediaName("a.jpeg"));

  // Each line of the table: a name made of it is of its kind, and its type and limit are these.
  const struct Line {
    MediaKind kind;
    std::string_view type;
    std::int64_t limit;
  } lines[] = {
      {MediaKind::Photo, "image/jpeg", 32LL * 1024 * 1024},
      {MediaKind::Video, "video/mp4", 64LL * 1024 * 1024},
      {MediaKind::Gif, "image/gif", 64LL * 1024 * 1024},
  };
  // Fails when kMediaFormats gains a kind, until that kind has its line here too.
  ASSERT_EQ(std::size(lines), kMediaFormats.size());
  for (const auto& line : lines) {
    const std::string name = mediaName("capture-1", line.kind);
    SCOPED_TRACE(name);
    EXPECT_EQ(mediaKindOfName(name), line.kind);
    EXPECT_TRUE(validMediaName(name, line.kind));
    EXPECT_EQ(posterName(name), "capture-1.jpg");
    EXPECT_EQ(contentType(line.kind), line.type);
    EXPECT_EQ(mediaFormat(line.kind).limit, line.limit);
  }
  EXPECT_EQ(kPhotoLimit, 32LL * 1024 * 1024);
}

TEST(MediaRule, SignaturesSniffedFromTheFirstBytes) {
  // An "ftyp" box of 24 bytes: major brand, minor version, two compatible brands.
  const std::string isomMp4 = "\0\0\0\x18" "ftypisom\0\0\x02\0" "isommp41"s;
  // A whole box of 20 bytes (0x14) whose only brand is "qt  ", so the brand alone rules it out.
  // The literal is split because \x14 would otherwise take the "f" of "ftyp" as another hex digit.
  const std::string quickTime = "\0\0\0\x14" "ftypqt  \0\0\x02\0" "qt  "s;
  // Two rows turn on the box size: 0x40 announces 64 bytes where 24 are present, and 0x15 is 21,
  // all present but no multiple of four.
  const struct Case {
    const char* what;
    std::string bytes;
    std::optional<MediaKind> kind;
  } cases[] = {
      {"JPEG", "\xFF\xD8\xFF\xE0rest"s, MediaKind::Photo},
      {"JPEG start and one marker byte", "\xFF\xD8\xFF\xDB"s, MediaKind::Photo},
      {"JPEG start alone", "\xFF\xD8\xFF"s, std::nullopt},
      {"two JPEG bytes", "\xFF\xD8"s, std::nullopt},
      {"JPEG after a space", " \xFF\xD8\xFF\xE0"s, std::nullopt},
      {"MP4 by its major brand", "\0\0\0\x10" "ftypmp42\0\0\0\0"s + "moov"s, MediaKind::Video},
      {"MP4 by a compatible brand", isomMp4 + "\0\0\0\x08" "free"s, MediaKind::Video},
      {"QuickTime", quickTime, std::nullopt},
      {"ftyp box longer than the bytes", "\0\0\0\x40" "ftypisom\0\0\x02\0" "isommp41"s, std::nullopt},
      {"ftyp box of an odd size", "\0\0\0\x15" "ftypmp42\0\0\0\0mp41\0"s, std::nullopt},
      {"ftyp not at offset 4", "\0\0\0\x10" "xftypmp4\0\0\0\0"s, std::nullopt},
      {"MP4 cut at 11 bytes", "\0\0\0\x0c" "ftypmp4"s, std::nullopt},
      {"GIF87a", "GIF87a\x01\x00\x01\x00"s, MediaKind::Gif},
      {"GIF89a", "GIF89a"s, MediaKind::Gif},
      {"GIF88a", "GIF88a"s, std::nullopt},
      {"GIF cut", "GIF8"s, std::nullopt},
      {"PNG", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, std::nullopt},
      {"garbage", "hello, world"s, std::nullopt},
      {"nothing", ""s, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(sniffMedia(c.bytes), c.kind);
    // An empty kind equals no format's, so bytes that sniff as nothing must fail all the signature
    // tests.
    for (const auto& format : kMediaFormats) EXPECT_EQ(hasSignature(format.kind, c.bytes), c.kind == format.kind);
  }
}

}  // namespace
}  // namespace mirelo

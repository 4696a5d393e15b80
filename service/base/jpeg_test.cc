#include "jpeg.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/image_samples.h"

namespace mirelo {
namespace {

using testkit::decodeJpeg;
using testkit::encodeJpeg;
using testkit::flatImage;
using testkit::jpegDimensions;
using testkit::RgbImage;

TEST(JpegThumbnail, SizesFollowTheLongerSide) {
  struct Case {
    int width, height;
    ImageSize expected;
  };
  const Case cases[] = {
      {6000, 4000, {480, 320}}, {4000, 6000, {320, 480}}, {481, 10, {480, 9}},
      {1000, 1, {480, 1}},      {300, 200, {300, 200}},   {480, 480, {480, 480}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(thumbnailSize(c.width, c.height), c.expected);
    const Thumbnail thumbnail = jpegThumbnail(encodeJpeg(flatImage(c.width, c.height), 50));
    ASSERT_TRUE(thumbnail.ok()) << thumbnail.message;
    EXPECT_EQ(jpegDimensions(thumbnail.jpeg), std::make_pair(c.expected.width, c.expected.height));
  }
}

// The sampled source pixels form a smooth picture and every other pixel is far from its
// neighbours, so only exact nearest-neighbour sampling gives a thumbnail close to the expected one.
TEST(JpegThumbnail, PixelsAreTheNearestSourcePixels) {
  const int width = 1000, height = 700;  // 480 × 336; the sampling steps alternate 2 and 3
  const ImageSize size = thumbnailSize(width, height);
  std::vector<bool> sampledColumn(width), sampledRow(height);
  for (int x = 0; x < size.width; ++x) sampledColumn[x * width / size.width] = true;
  for (int y = 0; y < size.height; ++y) sampledRow[y * height / size.height] = true;
  RgbImage source{width, height, 3, {}};
  source.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = source.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 3;
      const int shift = sampledColumn[x] && sampledRow[y] ? 0 : 128;
      p[0] = static_cast<unsigned char>((x * 200 / width + 20 + shift) & 255);
      p[1] = static_cast<unsigned char>((y * 200 / height + 20 + shift) & 255);
      p[2] = static_cast<unsigned char>(((x + y) * 100 / (width + height) + 80 + shift) & 255);
    }
  }
  const std::string original = encodeJpeg(source, 100, testkit::Chroma::Full444);
  const RgbImage decoded = decodeJpeg(original);

  const Thumbnail thumbnail = jpegThumbnail(original);
  ASSERT_TRUE(thumbnail.ok()) << thumbnail.message;
  const RgbImage result = decodeJpeg(thumbnail.jpeg);
  ASSERT_EQ(result.width, size.width);
  ASSERT_EQ(result.height, size.height);

  // Mean absolute difference to the source sampled at (x·w÷width + offset, y·h÷height).
  auto meanError = [&](int offset) {
    double total = 0;
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        const int sx = std::min(width - 1, x * width / size.width + offset);
        const unsigned char* expected = decoded.at(sx, y * height / size.height);
        const unsigned char* got = result.at(x, y);
        for (int c = 0; c < 3; ++c) total += std::abs(int(expected[c]) - int(got[c]));
      }
    }
    return total / (size.width * size.height * 3.0);
  };
  // Within re-encoding error of the exact pixels; far from the pixels one column over.
  EXPECT_LT(meanError(0), 3.0);
  EXPECT_GT(meanError(1), 30.0);
}

TEST(JpegThumbnail, EncodesBaselineQuality78HalfChromaWithoutMetadata) {
  const Thumbnail thumbnail = jpegThumbnail(encodeJpeg(testkit::photoLikeImage(960, 640), 90));
  ASSERT_TRUE(thumbnail.ok()) << thumbnail.message;
  const std::string& jpeg = thumbnail.jpeg;
  bool sawFrame = false, sawQuantisation = false;
  for (std::size_t i = 2; i + 4 < jpeg.size();) {
    ASSERT_EQ(static_cast<unsigned char>(jpeg[i]), 0xFF);
    const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
    const std::size_t length = (static_cast<unsigned char>(jpeg[i + 2]) << 8) | static_cast<unsigned char>(jpeg[i + 3]);
    EXPECT_FALSE(marker >= 0xE0 && marker <= 0xEF) << "application marker " << int(marker);
    EXPECT_NE(marker, 0xFE) << "comment";
    if (marker == 0xDB && !sawQuantisation) {
      sawQuantisation = true;
      // The standard luminance table's first entry, 16, scaled for quality 78: 16 × 44 / 100.
      EXPECT_EQ(static_cast<unsigned char>(jpeg[i + 5]), 7);
    }
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      sawFrame = true;
      EXPECT_EQ(marker, 0xC0) << "not baseline";
      EXPECT_EQ(static_cast<unsigned char>(jpeg[i + 9]), 3);
      EXPECT_EQ(static_cast<unsigned char>(jpeg[i + 11]), 0x22) << "luma sampling";
      EXPECT_EQ(static_cast<unsigned char>(jpeg[i + 14]), 0x11) << "chroma sampling";
    }
    if (marker == 0xDA) break;
    i += 2 + length;
  }
  EXPECT_TRUE(sawFrame);
  EXPECT_TRUE(sawQuantisation);
}

// A real header with the frame size patched and no image data after it: refusing it from the
// header is the only way to get the invalid-image error, since decoding would fill the missing
// data in or fail with a decoding error.
std::string headerOnly(int width, int height) {
  std::string jpeg = encodeJpeg(flatImage(16, 16), 50);
  for (std::size_t i = 2; i + 9 < jpeg.size();) {
    const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
    const std::size_t length = (static_cast<unsigned char>(jpeg[i + 2]) << 8) | static_cast<unsigned char>(jpeg[i + 3]);
    if (marker == 0xC0) {
      jpeg[i + 5] = static_cast<char>(height >> 8);
      jpeg[i + 6] = static_cast<char>(height & 255);
      jpeg[i + 7] = static_cast<char>(width >> 8);
      jpeg[i + 8] = static_cast<char>(width & 255);
    }
    if (marker == 0xDA) return jpeg.substr(0, i + 2 + length + 4);
    i += 2 + length;
  }
  return jpeg;
}

TEST(JpegThumbnail, RefusesFromTheHeaderAlone) {
  struct Case {
    const char* name;
    std::string bytes;
    bool invalid;
  };
  const Case cases[] = {
      {"30,000,000 pixels", headerOnly(6000, 5000), true},
      {"26,005,000 pixels", headerOnly(5201, 5000), true},
      {"exactly 26,000,000 pixels", headerOnly(5200, 5000), false},
      {"not a JPEG", "\x89PNG\r\n\x1a\n", true},
      {"start of image only", "\xFF\xD8\xFF", true},
      {"empty", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Thumbnail thumbnail = jpegThumbnail(c.bytes);
    EXPECT_EQ(thumbnail.error == ThumbnailError::InvalidImage, c.invalid) << thumbnail.message;
    if (c.invalid) {
      EXPECT_TRUE(thumbnail.jpeg.empty());
    }
  }
}

// The smallest n/8 whose longer side reaches the screen side; a still no longer than it is kept.
TEST(JpegScreenCopy, DecodedAtTheSmallestScaleThatReachesTheScreen) {
  struct Case {
    int width, height;
    ImageSize expected;
  };
  const Case cases[] = {
      {6000, 4000, {1500, 1000}},  // 2/8
      {4000, 6000, {1000, 1500}},
      {5001, 3001, {1876, 1126}},  // 3/8, sides rounded up
      {2880, 16, {1440, 8}},       // 4/8 lands on the side exactly
      {1441, 900, {1441, 900}},    // 7/8 would fall short
      {1000, 700, {1000, 700}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    const ScreenCopy copy = jpegScreenCopy(encodeJpeg(flatImage(c.width, c.height, 3), 80));
    ASSERT_TRUE(copy.ok()) << copy.message;
    EXPECT_EQ(copy.original, (ImageSize{c.width, c.height}));
    EXPECT_EQ(jpegDimensions(copy.jpeg), std::make_pair(c.expected.width, c.expected.height));
    // The colour survives the reduction.
    const RgbImage shown = decodeJpeg(copy.jpeg);
    const RgbImage source = flatImage(1, 1, 3);
    for (int channel = 0; channel < 3; ++channel)
      EXPECT_NEAR(shown.pixels[channel], source.pixels[channel], 3) << "channel " << channel;
  }
}

// The copy carries the still's Exif segment, so a browser turns the copy as it turns the still.
TEST(JpegScreenCopy, KeepsTheExifSegment) {
  // "Exif", then a big-endian TIFF header and one entry: Orientation (0x0112) = 6.
  const std::string exif("Exif\0\0MM\0\x2a\0\0\0\x08\0\x01\x01\x12\0\x03\0\0\0\x01\0\x06\0\0\0\0\0\0", 32);
  const std::string segment = std::string("\xFF\xE1", 2) + static_cast<char>(0) + static_cast<char>(exif.size() + 2) + exif;
  const std::string still = encodeJpeg(flatImage(3000, 2000, 3), 80);
  const std::string turned = still.substr(0, 2) + segment + still.substr(2);
  const ScreenCopy copy = jpegScreenCopy(turned);
  ASSERT_TRUE(copy.ok()) << copy.message;
  EXPECT_NE(copy.jpeg.find(segment), std::string::npos);
  const ScreenCopy plain = jpegScreenCopy(still);
  ASSERT_TRUE(plain.ok()) << plain.message;
  EXPECT_EQ(plain.jpeg.find("Exif"), std::string::npos);
}

TEST(JpegScreenCopy, RefusesFromTheHeaderAlone) {
  const std::pair<const char*, std::string> cases[] = {
      {"65,004,000 pixels", headerOnly(6000, 10834)},
      {"not a JPEG", "\x89PNG\r\n\x1a\n"},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const ScreenCopy copy = jpegScreenCopy(bytes);
    EXPECT_EQ(copy.error, ThumbnailError::InvalidImage) << copy.message;
    EXPECT_TRUE(copy.jpeg.empty());
  }
}

}  // namespace
}  // namespace mirelo

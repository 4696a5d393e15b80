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

}  // namespace
}  // namespace mirelo

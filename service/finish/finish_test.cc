/*
 * Runs small jobs through the parser and the photo maker, on pictures built in memory: a red paper
 * with one clear window and stills of one or two flat colours. job() wraps a slot and a grade in
 * the page's JSON, parseFinishJob reads it, finishPhoto makes the JPEG, and chosen pixels are
 * compared after decoding it. The comparison has a tolerance because JPEG is lossy. Bad input is
 * checked by its status code, at the parser or at the later step that meets it.
 */
#include "finish.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "base64.h"
#include "testing/image_samples.h"
#include "testing/png_samples.h"

namespace mirelo {
namespace {

using testkit::RgbImage;

// A 40 × 20 paper, opaque red but for a clear 12 × 12 window at (4, 4).
std::string paperPNG() {
  std::vector<unsigned char> pixels(40 * 20 * 4);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 40; ++x) {
      unsigned char* p = &pixels[(y * 40 + x) * 4];
      const bool window = x >= 4 && x < 16 && y >= 4 && y < 16;
      // The clear pixels keep the red in their colour bytes, so a composition that ignored alpha
      // would show red in the window.
      p[0] = 200, p[1] = 0, p[2] = 0, p[3] = window ? 0 : 255;
    }
  return testkit::encodePng(pixels, 40, 20);
}

// A still of width × height whose left half is `left` and right half `right`.
std::string still(int width, int height, std::array<unsigned char, 3> left, std::array<unsigned char, 3> right) {
  RgbImage image{width, height, 3, {}};
  image.pixels.resize(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) std::memcpy(&image.pixels[(y * width + x) * 3], x < width / 2 ? left.data() : right.data(), 3);
  // Quality 100 without chroma subsampling keeps the edge between the halves sharp, leaving the
  // still's own encoding little part in a mismatch.
  return testkit::encodeJpeg(image, 100, testkit::Chroma::Full444);
}

// Names a single still, so 0 is the one `shot` that refers to a still. The default grade leaves
// the colours as they are.
std::string job(std::string_view slot, std::string_view grade = R"({"toned":false,"filtered":false})") {
  return std::string(R"({"width":40,"height":20,"scale":1,"mirrored":false,"stills":["s1"],"slots":[)") +
         std::string(slot) + R"(],"grade":)" + std::string(grade) + "}";
}

constexpr std::string_view kCovered = R"({"x":4,"y":4,"w":12,"h":12,"over":false,"mask":null,"shot":0,"placed":{"x":0,"y":0,"w":12,"h":12}})";

void expectNear(const unsigned char* pixel, std::array<int, 3> want, int tolerance, const char* where) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(pixel[k], want[k], tolerance) << where << " channel " << k;
}

TEST(FinishTest, MakesThePhotoOfAPaperAndItsWindows) {
  const auto paper = decodePaperPNG(paperPNG());
  ASSERT_TRUE(paper.ok()) << paper.error();
  const std::string blue = still(48, 48, {40, 120, 200}, {40, 120, 200});
  const std::string halves = still(24, 12, {0, 0, 0}, {255, 255, 255});
  // An inverting table of two entries an axis, red fastest.
  std::string inverse = R"({"size":2,"table":[)";
  // Bit `axis` of i tells which end of that axis entry i is on, so red changes fastest: entry 0 is
  // 255,255,255 and entry 1 is 0,255,255. The blue still's 40,120,200 thus becomes 215,135,55.
  for (int i = 0; i < 8; ++i)
    for (int axis = 0; axis < 3; ++axis) inverse += std::string(i || axis ? "," : "") + ((i >> axis & 1) ? "0" : "255");
  inverse += "]}";
  // `at` is in paper pixels. One stop of exposure doubles 40,120,200 to 80,240,400, the last
  // clipped to 255. In the contained cases the 24 × 12 still is drawn at half size from row 3 of a
  // window that starts at row 4, so it covers paper rows 7 to 12: (10, 5) is in the band above it
  // and (6, 10) in its left half.
  struct Case {
    const char* name;
    std::string job;
    const std::string* still;
    std::array<int, 2> at;
    std::array<int, 3> want;
  } cases[] = {
      {"still in the paper's window", job(kCovered), &blue, {10, 10}, {40, 120, 200}},
      {"the paper around it", job(kCovered), &blue, {30, 10}, {200, 0, 0}},
      {"mono look", job(kCovered, R"({"toned":true,"filtered":false,"look":{"preset":"mono","presetStrength":100},"tone":{}})"),
       &blue, {10, 10}, {109, 109, 109}},
      {"exposure one stop", job(kCovered, R"({"toned":true,"look":{"preset":"original"},"tone":{"exposure":1}})"), &blue,
       {10, 10}, {80, 240, 255}},
      {"colour table", job(kCovered, R"({"toned":false,"filtered":true,"strength":1,"lut":)" + inverse + "}"), &blue,
       {10, 10}, {215, 135, 55}},
      {"window without a still", job(R"({"x":4,"y":4,"w":12,"h":12,"shot":-1,"placed":null})"), &blue, {10, 10},
       {231, 231, 225}},
      {"contained, white band above",
       job(R"({"x":4,"y":4,"w":12,"h":12,"shot":0,"placed":{"x":0,"y":3,"w":12,"h":6}})"), &halves, {10, 5},
       {255, 255, 255}},
      {"contained, left half",
       job(R"({"x":4,"y":4,"w":12,"h":12,"shot":0,"placed":{"x":0,"y":3,"w":12,"h":6}})"), &halves, {6, 10}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto parsed = parseFinishJob(c.job);
    ASSERT_TRUE(parsed.ok()) << c.name << ": " << parsed.error();
    // No decoded stills are passed, so finishPhoto has to decode the JPEG itself.
    auto photo = finishPhoto(*parsed, {*c.still}, *paper);
    ASSERT_TRUE(photo.ok()) << c.name << ": " << photo.error();
    const RgbImage image = testkit::decodeJpeg(*photo);
    ASSERT_EQ(image.width, 40);
    ASSERT_EQ(image.height, 20);
    expectNear(image.at(c.at[0], c.at[1]), c.want, 4, c.name);
  }
}

TEST(FinishTest, AMirroredPhotoShowsTheStillTurnedAbout) {
  const auto paper = decodePaperPNG(paperPNG());
  ASSERT_TRUE(paper.ok());
  std::string text = job(R"({"x":4,"y":4,"w":12,"h":12,"shot":0,"placed":{"x":0,"y":3,"w":12,"h":6}})");
  // 16 is the length of the replaced text, quotes and colon included.
  text.replace(text.find("\"mirrored\":false"), 16, "\"mirrored\":true");
  auto parsed = parseFinishJob(text);
  ASSERT_TRUE(parsed.ok());
  auto photo = finishPhoto(*parsed, {still(24, 12, {0, 0, 0}, {255, 255, 255})}, *paper);
  ASSERT_TRUE(photo.ok());
  const RgbImage image = testkit::decodeJpeg(*photo);
  // Column 6 is 2 into the window and mirrored shows the still's column 9 of 12, in the white
  // half; column 13 is 9 in and shows column 2, in the black half. The window itself stays at x =
  // 4, or column 6 would be the paper's red.
  expectNear(image.at(6, 10), {255, 255, 255}, 4, "left");
  expectNear(image.at(13, 10), {0, 0, 0}, 4, "right");
}

TEST(FinishTest, RefusesWhatItCannotMake) {
  // Each job breaks one rule: `shot` 1 where there is one still, a window ending at 30 + 12 = 42
  // on a paper 40 wide, a mask of 3 bytes where 12 × 12 needs 144. The film texture is well
  // formed, hence Refused rather than InvalidArgument.
  struct Case {
    const char* name;
    std::string job;
    StatusCode code;
  } cases[] = {
      {"not JSON", "{", StatusCode::InvalidArgument},
      {"still out of range", job(R"({"x":4,"y":4,"w":12,"h":12,"shot":1,"placed":{"x":0,"y":0,"w":12,"h":12}})"),
       StatusCode::InvalidArgument},
      {"a window off the paper", job(R"({"x":30,"y":4,"w":12,"h":12,"shot":-1})"), StatusCode::InvalidArgument},
      {"shown without a placement", job(R"({"x":4,"y":4,"w":12,"h":12,"shot":0})"), StatusCode::InvalidArgument},
      {"mask of the wrong size", job(R"({"x":4,"y":4,"w":12,"h":12,"shot":-1,"mask":")" + encodeBase64("abc") + "\"}"),
       StatusCode::InvalidArgument},
      {"film texture", job(kCovered, R"({"filtered":true,"strength":1,"lut":null,"texture":{"grain":1}})"),
       StatusCode::Refused},
  };
  for (const auto& c : cases) {
    auto parsed = parseFinishJob(c.job);
    ASSERT_FALSE(parsed.ok()) << c.name;
    EXPECT_EQ(parsed.code(), c.code) << c.name;
  }
  EXPECT_FALSE(decodePaperPNG("not a png").ok());
  // The parser sees only the still's id, so this job passes it and the bad bytes come to light in
  // finishPhoto.
  auto parsed = parseFinishJob(job(kCovered));
  ASSERT_TRUE(parsed.ok());
  const auto paper = decodePaperPNG(paperPNG());
  ASSERT_TRUE(paper.ok());
  EXPECT_EQ(finishPhoto(*parsed, {"not a jpeg"}, *paper).code(), StatusCode::InvalidArgument);
}

}  // namespace
}  // namespace mirelo

#include "faces.h"

#include "share.h"
#include "testing/device_host.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace mirelo::desktop {
namespace {

namespace json = boost::json;
using testkit::call;
using testkit::MemorySettings;
using testkit::TestHost;

// A real portrait shipped by Debian (python3-imageio): one frontal face, 512 × 512.
constexpr const char* kPortrait = "/usr/lib/python3/dist-packages/imageio/resources/images/astronaut.png";

std::string portraitJPEG() {
  const cv::Mat picture = cv::imread(kPortrait, cv::IMREAD_COLOR);
  if (picture.empty()) throw std::runtime_error(std::string("cannot read ") + kPortrait);
  std::vector<unsigned char> out;
  cv::imencode(".jpg", picture, out, {cv::IMWRITE_JPEG_QUALITY, 85});
  return {out.begin(), out.end()};
}

TEST(FaceLandmarks, CoordinateConversion) {
  const BottomLeftBox box{0.2, 0.3, 0.4, 0.5};
  const struct {
    FaceRect got, expected;
  } cases[] = {
      {faceRectangle(box), {0.2, 0.2, 0.4, 0.5}},
      {faceRectangle({0, 0, 1, 1}), {0, 0, 1, 1}},
      // A region spanning x 0.1…0.3 and y 0.6…0.7 of the box, grown by the eye margin.
      {featureRectangle(box, {0.1, 0.6, 0.2, 0.1}, kEyeMargin), {0.222, 0.3275, 0.116, 0.095}},
      {featureRectangle(box, {0, 0, 1, 1}, 0), {0.2, 0.2, 0.4, 0.5}},
      {featureRectangle({0, 0, 1, 1}, {0.5, 0.5, 0, 0}, kNoseMargin), {0.475, 0.475, 0.05, 0.05}},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(c.got.x, c.expected.x, 1e-12);
    EXPECT_NEAR(c.got.y, c.expected.y, 1e-12);
    EXPECT_NEAR(c.got.w, c.expected.w, 1e-12);
    EXPECT_NEAR(c.got.h, c.expected.h, 1e-12);
  }
  EXPECT_EQ(facesToJSON({{{0.2, 0.2, 0.4, 0.5}, {{0.25, 0.3, 0.1, 0.05}}}}),
            json::parse(R"([{"face":{"x":0.2,"y":0.2,"w":0.4,"h":0.5},"protect":[{"x":0.25,"y":0.3,"w":0.1,"h":0.05}]}])"));
}

TEST(FaceLandmarks, RequestSizeAndEncoding) {
  const std::string exact(700'000, 'A'), over(700'004, 'A');
  EXPECT_TRUE(decodeFaceRequest(exact));
  EXPECT_FALSE(decodeFaceRequest(over));
  const struct {
    std::string text;
    bool valid;
  } cases[] = {{"aGVsbG8=", true}, {"aGVs\nbG8=", false}, {"aGVs bG8=", false}, {"aGVsbG8", false}, {"aGVs-G8=", false}};
  for (const auto& c : cases) EXPECT_EQ(decodeFaceRequest(c.text).has_value(), c.valid) << c.text;
}

TEST(FaceLandmarks, ARealPortrait) {
  FaceDetector detector("/usr/share/opencv4");
  const auto faces = detector.detect(portraitJPEG());
  ASSERT_EQ(faces.size(), 1u);
  const FaceRect& face = faces[0].face;
  // The astronaut's face lies in the upper middle of the picture.
  EXPECT_GT(face.x, 0.25);
  EXPECT_LT(face.x + face.w, 0.75);
  EXPECT_LT(face.y + face.h, 0.6);
  // Both eyes, both brows, the lips and the nose; each inside the face box, the left eye on
  // the picture's left, the brows above the eyes, the nose above the lips.
  ASSERT_EQ(faces[0].protect.size(), 6u);
  for (const FaceRect& box : faces[0].protect) {
    EXPECT_GE(box.x, face.x);
    EXPECT_LE(box.x + box.w, face.x + face.w);
    EXPECT_GE(box.y, face.y);
    EXPECT_LE(box.y + box.h, face.y + face.h);
  }
  const auto& p = faces[0].protect;
  EXPECT_LT(p[0].x, p[1].x);
  EXPECT_LT(p[2].y, p[0].y);
  EXPECT_LT(p[3].y, p[1].y);
  EXPECT_LT(p[5].y, p[4].y);
  EXPECT_GT(p[4].y, p[0].y + p[0].h);

  // Larger pictures are analysed on a 512-pixel thumbnail and find the same face.
  const cv::Mat large = cv::imread(kPortrait, cv::IMREAD_COLOR);
  cv::Mat doubled;
  cv::resize(large, doubled, {}, 2.5, 2.5, cv::INTER_CUBIC);
  std::vector<unsigned char> encoded;
  cv::imencode(".jpg", doubled, encoded);
  const auto again = detector.detect({reinterpret_cast<const char*>(encoded.data()), encoded.size()});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NEAR(again[0].face.x, face.x, 0.03);
  EXPECT_NEAR(again[0].face.w, face.w, 0.03);

  EXPECT_TRUE(detector.detect("not a picture").empty());
  EXPECT_TRUE(FaceDetector("/nonexistent").detect(portraitJPEG()).empty());
}

// Pictures made from the portrait: the face box is about (173, 65) 100 × 100, the eyes centred
// near (201, 101) and (247, 103), the smile around (223, 145).
cv::Mat neutralMouth(cv::Mat picture) {
  cv::Mat mouth = picture(cv::Rect(192, 128, 64, 34));
  cv::GaussianBlur(mouth, mouth, {0, 0}, 9);
  cv::GaussianBlur(mouth, mouth, {0, 0}, 9);
  return picture;
}
cv::Mat glasses(cv::Mat picture, bool dark) {
  for (const cv::Point centre : {cv::Point(201, 101), cv::Point(247, 103)}) {
    if (dark) {
      cv::ellipse(picture, centre, {16, 11}, 0, 0, 360, {25, 25, 25}, cv::FILLED, cv::LINE_AA);
    } else {
      cv::circle(picture, centre, 16, {50, 50, 50}, 1, cv::LINE_AA);
    }
  }
  cv::line(picture, {217, 101}, {231, 103}, {50, 50, 50}, dark ? 3 : 1, cv::LINE_AA);
  return picture;
}
// Eight guests in two rows on a 2048 × 1024 picture: about 48 pixels a face on the thumbnail.
cv::Mat group(const cv::Mat& portrait) {
  cv::Mat picture(1024, 2048, CV_8UC3, cv::Scalar(90, 110, 130));
  cv::Mat head;
  cv::resize(portrait(cv::Rect(123, 15, 200, 200)), head, {}, 1.9, 1.9, cv::INTER_AREA);
  for (int row = 0; row < 2; ++row) {
    for (int i = 0; i < 4; ++i) head.copyTo(picture(cv::Rect(40 + i * 400 + row * 180, 60 + row * 520, head.cols, head.rows)));
  }
  return picture;
}

TEST(FaceLandmarks, PicturesAndFacesFound) {
  const cv::Mat portrait = cv::imread(kPortrait, cv::IMREAD_COLOR);
  ASSERT_FALSE(portrait.empty());
  const cv::Mat cat = cv::imread("/usr/lib/python3/dist-packages/imageio/resources/images/chelsea.png", cv::IMREAD_COLOR);
  ASSERT_FALSE(cat.empty());
  const struct {
    const char* name;
    cv::Mat picture;
    std::size_t faces;
  } cases[] = {
      {"smiling portrait", portrait, 1},
      {"neutral mouth: the smile cascade misses, the lips are estimated", neutralMouth(portrait.clone()), 1},
      {"thin glasses", glasses(portrait.clone(), false), 1},
      {"dark glasses: no eye found, both estimated", glasses(portrait.clone(), true), 1},
      {"group of eight, faces too small for the eye cascade", group(portrait), 8},
      {"a cat", cat, 0},
      {"an empty wall", cv::Mat(600, 800, CV_8UC3, cv::Scalar(120, 140, 160)), 0},
  };
  FaceDetector detector("/usr/share/opencv4");
  for (const auto& c : cases) {
    std::vector<unsigned char> encoded;
    cv::imencode(".jpg", c.picture, encoded, {cv::IMWRITE_JPEG_QUALITY, 83});
    const auto faces = detector.detect({reinterpret_cast<const char*>(encoded.data()), encoded.size()});
    ASSERT_EQ(faces.size(), c.faces) << c.name;
    for (const Face& face : faces) {
      // Every face carries all six regions, found or estimated, where a frontal face has them:
      // eyes left and right of the middle, brows above the eyes, the nose above the lips, and
      // the lips below the eyes, all within the face box (the margins may reach a little out).
      ASSERT_EQ(face.protect.size(), 6u) << c.name;
      const FaceRect& f = face.face;
      const auto& p = face.protect;
      for (const FaceRect& box : p) {
        EXPECT_GE(box.x, f.x - 0.05 * f.w) << c.name;
        EXPECT_LE(box.x + box.w, f.x + 1.05 * f.w) << c.name;
        EXPECT_GE(box.y, f.y - 0.05 * f.h) << c.name;
        EXPECT_LE(box.y + box.h, f.y + 1.05 * f.h) << c.name;
      }
      EXPECT_LT(p[0].x + p[0].w / 2, f.x + f.w / 2) << c.name;
      EXPECT_GT(p[1].x + p[1].w / 2, f.x + f.w / 2) << c.name;
      EXPECT_LT(p[2].y, p[0].y) << c.name;
      EXPECT_LT(p[3].y, p[1].y) << c.name;
      EXPECT_LT(p[5].y, p[4].y) << c.name;
      EXPECT_GT(p[4].y, p[0].y + p[0].h) << c.name;
    }
  }
}

TEST(FaceLandmarks, ThroughTheAction) {
  TestHost host;
  MemorySettings settings;
  DeviceActions actions(host, settings);
  const std::string portrait = portraitJPEG();

  // Bytes after the picture's end are ignored by the decoder: 525,000 bytes are 700,000 Base64
  // characters, the largest request, and it is analysed.
  std::string padded = portrait;
  ASSERT_LT(padded.size(), 525'000u);
  padded.resize(525'000, '\0');
  const std::string largest = encodeBase64(padded);
  ASSERT_EQ(largest.size(), 700'000u);
  Reply reply = call(actions, host, {{"action", "faceLandmarks"}, {"jpeg", largest}});
  ASSERT_TRUE(reply.ok) << reply.error;
  ASSERT_EQ(reply.result.as_array().size(), 1u);
  const auto& face = reply.result.as_array()[0].as_object();
  EXPECT_EQ(face.size(), 2u);
  EXPECT_EQ(face.at("protect").as_array().size(), 6u);
  for (const char* key : {"x", "y", "w", "h"}) EXPECT_TRUE(face.at("face").at(key).is_double()) << key;

  padded.resize(525'003, '\0');
  const struct {
    json::value jpeg;
    std::string error;
  } refused[] = {
      {json::string(encodeBase64(padded)), "人脸检测画面无效"},  // 700,004 characters
      {json::string(largest + "A"), "人脸检测画面无效"},         // 700,001
      {"aGVs\nbG8=", "人脸检测画面无效"},
      {5, "人脸检测画面无效"},
      {nullptr, "人脸检测画面无效"},
  };
  for (const auto& r : refused) {
    json::object message{{"action", "faceLandmarks"}};
    if (!r.jpeg.is_null()) message["jpeg"] = r.jpeg;
    reply = call(actions, host, message);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, r.error);
  }

  reply = call(actions, host, {{"action", "faceLandmarks"}, {"jpeg", encodeBase64("hello, not a picture")}});
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.result, json::array());
}

}  // namespace
}  // namespace mirelo::desktop

#include "faces.h"

#include "base64.h"
#include "media.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace mirelo::desktop {

namespace json = boost::json;

FaceRect faceRectangle(BottomLeftBox box) { return {box.x, 1 - (box.y + box.height), box.width, box.height}; }

FaceRect featureRectangle(BottomLeftBox box, BottomLeftBox extent, double margin) {
  const double x0 = box.x + (extent.x - margin) * box.width;
  const double y0 = box.y + (extent.y - margin) * box.height;
  const double w = (extent.width + 2 * margin) * box.width;
  const double h = (extent.height + 2 * margin) * box.height;
  return {x0, 1 - (y0 + h), w, h};
}

namespace {

json::object rectangleJSON(const FaceRect& rect) {
  return {{"x", rect.x}, {"y", rect.y}, {"w", rect.w}, {"h", rect.h}};
}

}  // namespace

json::array facesToJSON(const std::vector<Face>& faces) {
  json::array list;
  for (const auto& face : faces) {
    json::array protect;
    for (const auto& rect : face.protect) protect.push_back(rectangleJSON(rect));
    list.push_back(json::object{{"face", rectangleJSON(face.face)}, {"protect", std::move(protect)}});
  }
  return list;
}

std::optional<std::string> decodeFaceRequest(std::string_view text) {
  // The shared decoder skips line breaks; this request allows none.
  if (text.size() > kMaxFaceRequestBytes || text.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  std::string bytes;
  if (!decodeBase64(text, bytes)) return std::nullopt;
  return bytes;
}

// ---- Detection --------------------------------------------------------------------------------

struct FaceDetector::Cascades {
  cv::CascadeClassifier face, confirm, eye, glasses, mouth;
};

FaceDetector::FaceDetector(std::string cascadeDirectory) : directory_(std::move(cascadeDirectory)) {}
FaceDetector::~FaceDetector() = default;

namespace {

// Width and height from a JPEG's frame header; empty when there is none before the scan.
std::optional<cv::Size> jpegSize(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  if (!hasSignature(MediaKind::Photo, bytes)) return std::nullopt;
  std::size_t at = 2;
  while (at + 4 <= size) {
    if (data[at] != 0xff) return std::nullopt;
    const unsigned char marker = data[at + 1];
    if (marker == 0xff) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd7)) {  // no length
      at += 2;
      continue;
    }
    const std::size_t length = (std::size_t{data[at + 2]} << 8) | data[at + 3];
    const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
    if (frame) {
      if (at + 9 > size) return std::nullopt;
      return cv::Size((data[at + 7] << 8) | data[at + 8], (data[at + 5] << 8) | data[at + 6]);
    }
    if (marker == 0xda || length < 2) return std::nullopt;
    at += 2 + length;
  }
  return std::nullopt;
}

// The grey picture the cascades look at: at most kFaceThumbnailSide pixels on its longer side.
// JPEGs are decoded at the smallest scale (1/2, 1/4, 1/8) that still covers the thumbnail.
cv::Mat thumbnail(std::string_view encoded) {
  int mode = cv::IMREAD_GRAYSCALE;
  if (const auto size = jpegSize(encoded)) {
    const int longer = std::max(size->width, size->height);
    if (longer <= 0) return {};
    if (longer >= 8 * kFaceThumbnailSide) {
      mode = cv::IMREAD_REDUCED_GRAYSCALE_8;
    } else if (longer >= 4 * kFaceThumbnailSide) {
      mode = cv::IMREAD_REDUCED_GRAYSCALE_4;
    } else if (longer >= 2 * kFaceThumbnailSide) {
      mode = cv::IMREAD_REDUCED_GRAYSCALE_2;
    }
  }
  const cv::Mat buffer(1, static_cast<int>(encoded.size()), CV_8U, const_cast<char*>(encoded.data()));
  cv::Mat picture;
  try {
    picture = cv::imdecode(buffer, mode);
  } catch (const cv::Exception&) {
    return {};
  }
  if (picture.empty()) return {};
  const int longer = std::max(picture.cols, picture.rows);
  if (longer <= kFaceThumbnailSide) return picture;
  const double scale = static_cast<double>(kFaceThumbnailSide) / longer;
  const cv::Size target(std::max(1, static_cast<int>(std::lround(picture.cols * scale))),
                        std::max(1, static_cast<int>(std::lround(picture.rows * scale))));
  cv::Mat small;
  cv::resize(picture, small, target, 0, 0, cv::INTER_AREA);
  return small;
}

// Of the candidates found in `area` (a part of the face), the one whose centre lies nearest the
// expected centre; coordinates come back in the picture's frame.
std::optional<cv::Rect> nearest(const std::vector<cv::Rect>& found, cv::Rect area, cv::Point2d expected) {
  std::optional<cv::Rect> best;
  double bestDistance = std::numeric_limits<double>::max();
  for (auto candidate : found) {
    candidate.x += area.x;
    candidate.y += area.y;
    const double dx = candidate.x + candidate.width / 2.0 - expected.x;
    const double dy = candidate.y + candidate.height / 2.0 - expected.y;
    const double distance = dx * dx + dy * dy;
    if (distance < bestDistance) {
      bestDistance = distance;
      best = candidate;
    }
  }
  return best;
}

std::optional<cv::Rect> findIn(cv::CascadeClassifier& cascade, const cv::Mat& grey, cv::Rect area, cv::Point2d expected,
                               int neighbours, cv::Size smallest) {
  area &= cv::Rect(0, 0, grey.cols, grey.rows);
  if (area.width < smallest.width || area.height < smallest.height) return std::nullopt;
  std::vector<cv::Rect> found;
  cascade.detectMultiScale(grey(area), found, 1.1, neighbours, 0, smallest);
  return nearest(found, area, expected);
}

cv::Rect2d toDouble(const cv::Rect& r) { return {double(r.x), double(r.y), double(r.width), double(r.height)}; }

// Where the eyes and the mouth of a frontal face are, as boxes like the cascades' own.
struct Features {
  cv::Rect2d leftEye, rightEye, mouth;
};

// Estimates for what the cascades did not find, from the face box and what they did find. The
// eye cascade's box is about a quarter of the face wide, centred at 30 % and 70 % of the face's
// width and 38 % of its height; a missing eye mirrors the one found across the face's middle.
// The mouth sits below the eye line by about the eye distance, about as wide as that distance.
Features estimateFeatures(const cv::Rect& f, std::optional<cv::Rect> left, std::optional<cv::Rect> right,
                          std::optional<cv::Rect> mouth) {
  const double fw = f.width, fh = f.height;
  const double eyeSide = fw * 0.25;
  const auto eyeAt = [&](double cx, double cy) { return cv::Rect2d(cx - eyeSide / 2, cy - eyeSide / 2, eyeSide, eyeSide); };
  const auto mirrored = [&](const cv::Rect& eye) {
    const double cx = 2 * (f.x + fw / 2) - (eye.x + eye.width / 2.0);
    return cv::Rect2d(cx - eye.width / 2.0, eye.y, eye.width, eye.height);
  };
  Features features;
  features.leftEye = left ? toDouble(*left) : right ? mirrored(*right) : eyeAt(f.x + 0.3 * fw, f.y + 0.38 * fh);
  features.rightEye = right ? toDouble(*right) : left ? mirrored(*left) : eyeAt(f.x + 0.7 * fw, f.y + 0.38 * fh);
  if (mouth) {
    features.mouth = toDouble(*mouth);
  } else {
    const cv::Point2d l = (features.leftEye.tl() + features.leftEye.br()) / 2, r = (features.rightEye.tl() + features.rightEye.br()) / 2;
    const double distance = std::max(r.x - l.x, fw * 0.2);
    const double width = distance * 0.95, height = distance * 0.45;
    const double cx = (l.x + r.x) / 2, cy = std::min((l.y + r.y) / 2 + distance * 1.05, f.y + fh - height / 2);
    features.mouth = cv::Rect2d(cx - width / 2, cy - height / 2, width, height);
  }
  return features;
}

}  // namespace

std::vector<Face> FaceDetector::detect(std::string_view encoded) {
  if (loadFailed_) return {};
  if (!cascades_) {
    auto loaded = std::make_unique<Cascades>();
    const bool ok = loaded->face.load(directory_ + "/lbpcascades/lbpcascade_frontalface.xml") &&
                    loaded->confirm.load(directory_ + "/haarcascades/haarcascade_frontalface_alt2.xml") &&
                    loaded->eye.load(directory_ + "/haarcascades/haarcascade_eye.xml") &&
                    loaded->glasses.load(directory_ + "/haarcascades/haarcascade_eye_tree_eyeglasses.xml") &&
                    loaded->mouth.load(directory_ + "/haarcascades/haarcascade_smile.xml");
    if (!ok) {
      loadFailed_ = true;
      return {};
    }
    cascades_ = std::move(loaded);
  }

  const cv::Mat picture = thumbnail(encoded);
  if (picture.empty()) return {};
  cv::Mat grey;
  cv::equalizeHist(picture, grey);
  const double width = grey.cols, height = grey.rows;

  std::vector<cv::Rect> faceBoxes;
  // Down to the LBP cascade's own window, so that the guests at the back of a group are found;
  // steps of 1.2 between scales keep a 512-pixel picture inside the live retouch's budget.
  const int smallestFace = std::max(24, std::min(grey.cols, grey.rows) / 20);
  cascades_->face.detectMultiScale(grey, faceBoxes, 1.2, 3, 0, cv::Size(smallestFace, smallestFace));

  std::vector<Face> faces;
  for (const cv::Rect& f : faceBoxes) {
    const double fw = f.width, fh = f.height;
    // Eyes sit in the upper half of a frontal face box, one on each side of its middle; the
    // mouth in its lower third, around the middle. Glasses hide eyes from the plain eye
    // cascade, so the one trained with glasses gets a second try.
    const cv::Size smallestEye(std::max(8, f.width / 8), std::max(8, f.width / 8));
    const auto eye = [&](int left, double expectedX) {
      const cv::Rect area(left, f.y + f.height / 6, f.width / 2, f.height * 4 / 10);
      const cv::Point2d expected{f.x + expectedX * fw, f.y + 0.38 * fh};
      auto found = findIn(cascades_->eye, grey, area, expected, 3, smallestEye);
      if (!found) found = findIn(cascades_->glasses, grey, area, expected, 3, smallestEye);
      return found;
    };
    const auto leftEye = eye(f.x, 0.3);
    const auto rightEye = eye(f.x + f.width / 2, 0.7);
    const auto mouth =
        findIn(cascades_->mouth, grey, cv::Rect(f.x + f.width / 5, f.y + f.height * 6 / 10, f.width * 3 / 5, f.height * 4 / 10),
               {f.x + 0.5 * fw, f.y + 0.8 * fh}, 8, cv::Size(std::max(12, f.width / 5), std::max(6, f.height / 10)));
    // A face too small or too blurred for both its eyes is kept only when a second, independent
    // cascade sees a face there too; a lone false face of the first would otherwise be retouched.
    if (!leftEye || !rightEye) {
      const int grow = f.width / 4;
      const cv::Rect around = cv::Rect(f.x - grow, f.y - grow, f.width + 2 * grow, f.height + 2 * grow) &
                              cv::Rect(0, 0, grey.cols, grey.rows);
      std::vector<cv::Rect> confirmed;
      cascades_->confirm.detectMultiScale(grey(around), confirmed, 1.1, 3, 0, cv::Size(f.width * 2 / 3, f.height * 2 / 3));
      if (confirmed.empty()) continue;
    }
    const Features found = estimateFeatures(f, leftEye, rightEye, mouth);

    // The face box in fractions of the picture from the bottom left, and each feature as its
    // extent within that box, also from the bottom left: the frame the margins are defined in.
    const BottomLeftBox box{f.x / width, 1 - (f.y + fh) / height, fw / width, fh / height};
    const auto extentOf = [&](double left, double top, double right, double bottom) {
      return BottomLeftBox{(left - f.x) / fw, 1 - (bottom - f.y) / fh, (right - left) / fw, (bottom - top) / fh};
    };
    const auto extent = [&](const cv::Rect2d& r) { return extentOf(r.x, r.y, r.x + r.width, r.y + r.height); };

    Face face;
    face.face = faceRectangle(box);
    // The eye cascade's box is about square around the eye, its upper quarter reaching the brow.
    // Eyes proper: the middle half of the box's height.
    const auto eyeProper = [](const cv::Rect2d& eye) {
      return cv::Rect2d(eye.x, eye.y + eye.height * 0.25, eye.width, eye.height * 0.5);
    };
    face.protect.push_back(featureRectangle(box, extent(eyeProper(found.leftEye)), kEyeMargin));
    face.protect.push_back(featureRectangle(box, extent(eyeProper(found.rightEye)), kEyeMargin));
    // No cascade finds eyebrows: each brow is taken as a band as wide as its eye box (a little
    // wider outward) lying just above the eye, a quarter of the eye box high, where the brow
    // sits on a frontal face.
    const auto brow = [](const cv::Rect2d& eye, double outward) {
      const double grow = eye.width * 0.15;
      const double left = eye.x - (outward < 0 ? grow : 0);
      return cv::Rect2d(left, eye.y, eye.width + grow, eye.height * 0.25);
    };
    face.protect.push_back(featureRectangle(box, extent(brow(found.leftEye, -1)), kEyebrowMargin));
    face.protect.push_back(featureRectangle(box, extent(brow(found.rightEye, 1)), kEyebrowMargin));
    face.protect.push_back(featureRectangle(box, extent(found.mouth), kLipsMargin));
    // Nor is there a nose cascade: the nose runs from the eyes' centre line down to the top of
    // the mouth, centred between the eye centres, as wide as the gap between the eyes' inner
    // halves (about a third of the distance between the eye centres on each side of the middle).
    const double leftCentreX = found.leftEye.x + found.leftEye.width / 2, rightCentreX = found.rightEye.x + found.rightEye.width / 2;
    const double eyeLine = (found.leftEye.y + found.leftEye.height / 2 + found.rightEye.y + found.rightEye.height / 2) / 2;
    const double middle = (leftCentreX + rightCentreX) / 2, halfWidth = (rightCentreX - leftCentreX) / 3;
    const double noseBottom = std::max(eyeLine + 1.0, found.mouth.y);
    face.protect.push_back(
        featureRectangle(box, extentOf(middle - halfWidth, eyeLine, middle + halfWidth, noseBottom), kNoseMargin));
    faces.push_back(std::move(face));
  }
  return faces;
}

}  // namespace mirelo::desktop

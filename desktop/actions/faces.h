// Face landmarks for the shooting page's retouch: per face its box and the boxes of the
// features the retouch must leave alone, found by OpenCV's cascades on a thumbnail.
#pragma once

#include <boost/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirelo::desktop {

// A rectangle as fractions of the analysed picture, origin top left, y growing downward.
struct FaceRect {
  double x = 0, y = 0, w = 0, h = 0;
};

struct Face {
  FaceRect face;
  // Left eye, right eye, left eyebrow, right eyebrow, outer lips, nose: each only when found.
  std::vector<FaceRect> protect;
};

// ---- Coordinates ------------------------------------------------------------------------------
// Detectors report a face box in fractions of the picture with the origin at the bottom left,
// and each landmark region as the extent of its points in fractions of that box, also from
// the bottom left. These turn them into the page's rectangles.

struct BottomLeftBox {
  double x = 0, y = 0, width = 0, height = 0;
};

// The face's rectangle: x = B.minX, y = 1 − B.maxY.
FaceRect faceRectangle(BottomLeftBox box);
// A region spanning `extent` (fractions of `box`) grown by `margin` (a fraction of the face box)
// on every side.
FaceRect featureRectangle(BottomLeftBox box, BottomLeftBox extent, double margin);

// Margins added around each region, as fractions of the face box.
inline constexpr double kEyeMargin = 0.045;
inline constexpr double kEyebrowMargin = 0.025;
inline constexpr double kLipsMargin = 0.044;
inline constexpr double kNoseMargin = 0.025;

// The reply of faceLandmarks: a list of {face, protect} objects.
boost::json::array facesToJSON(const std::vector<Face>& faces);

// Longest side of the picture the detector looks at.
inline constexpr int kFaceThumbnailSide = 512;
// Largest Base64 text a faceLandmarks request may carry.
inline constexpr std::size_t kMaxFaceRequestBytes = 700'000;

// Decodes the Base64 text of a faceLandmarks request: at most kMaxFaceRequestBytes, the
// standard alphabet with padding, no white space. Empty when it is not such a text.
std::optional<std::string> decodeFaceRequest(std::string_view text);

// Finds frontal faces and, on each, the eyes and the mouth; what the cascades miss (eyes behind
// glasses or too small, a mouth that does not smile) is estimated from the face box, so every
// face found carries all six protected regions. Loads its cascades once; not safe for concurrent
// use (the shell runs it on one serial worker).
class FaceDetector {
 public:
  // `cascadeDirectory`: the folder holding haarcascades/ and lbpcascades/ (opencv-data).
  explicit FaceDetector(std::string cascadeDirectory);
  ~FaceDetector();
  FaceDetector(const FaceDetector&) = delete;
  FaceDetector& operator=(const FaceDetector&) = delete;

  // The faces in an encoded picture (JPEG, or any format OpenCV reads), analysed on a thumbnail
  // of at most kFaceThumbnailSide pixels on its longer side. A picture that does not decode, or
  // cascades that cannot be loaded, give no faces.
  std::vector<Face> detect(std::string_view encoded);

 private:
  struct Cascades;
  std::string directory_;
  std::unique_ptr<Cascades> cascades_;  // loaded on first use
  bool loadFailed_ = false;
};

}  // namespace mirelo::desktop

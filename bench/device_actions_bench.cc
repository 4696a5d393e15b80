// The shell's device actions in process, median of N runs each:
//   faceLandmarks on a 512-pixel JPEG portrait (the detection the live retouch waits for),
//   shareQRCode of a share link (QR code, PNG and Base64), cropForPrint of a 24-megapixel photo.
//
//   bench-device-actions PORTRAIT [N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "faces.h"
#include "testing/image_samples.h"
#include "printing.h"
#include "testing/testkit.h"
#include "share.h"

using mirelo::testkit::medianMilliseconds;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORTRAIT [N]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::stoi(argv[2]) : 30;
  using namespace mirelo::desktop;

  cv::Mat portrait = cv::imread(argv[1], cv::IMREAD_COLOR);
  if (portrait.empty()) throw std::runtime_error("cannot read the portrait");
  const double scale = 512.0 / std::max(portrait.cols, portrait.rows);
  cv::resize(portrait, portrait, {}, scale, scale, cv::INTER_AREA);
  std::vector<unsigned char> encoded;
  cv::imencode(".jpg", portrait, encoded, {cv::IMWRITE_JPEG_QUALITY, 85});
  const std::string jpeg(encoded.begin(), encoded.end());
  FaceDetector detector("/usr/share/opencv4");
  std::size_t faces = detector.detect(jpeg).size();  // loads the cascades
  const double faceTime = medianMilliseconds(runs, [&] { faces = detector.detect(jpeg).size(); });
  std::printf("faceLandmarks %dx%d: median %.1f ms (%zu face) (goal: under 60 ms)\n", portrait.cols, portrait.rows,
              faceTime, faces);

  const std::string url = "https://workbench.norvane.example/mirelo-client/cloud/s/" + std::string(43, 'k') + "/";
  std::size_t pngSize = 0;
  const double qrTime = medianMilliseconds(runs * 10, [&] { pngSize = mirelo::encodeBase64(shareQRCodePNG(url)).size(); });
  std::printf("shareQRCode: median %.2f ms (%zu Base64 characters)\n", qrTime, pngSize);

  const std::string photo = mirelo::testkit::encodeJpeg(mirelo::testkit::photoLikeImage(6000, 4000), 92);
  std::size_t croppedSize = 0;
  const double cropTime =
      medianMilliseconds(std::max(3, runs / 5), [&] { croppedSize = cropForPrint(photo, {300, 300}).size(); });
  std::printf("cropForPrint 6000x4000 to square paper: median %.0f ms (%.1f MB in, %.1f MB out)\n", cropTime,
              photo.size() / 1e6, croppedSize / 1e6);
  return 0;
}

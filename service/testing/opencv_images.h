// Test support: small JPEGs made and measured with OpenCV (for the tests that link it).
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <string>
#include <utility>
#include <vector>

namespace mirelo::testkit {

// A width × height JPEG whose left quarter is black and the rest light grey.
inline std::string jpegOfSize(int width, int height) {
  cv::Mat picture(height, width, CV_8UC3, cv::Scalar(230, 230, 230));
  picture(cv::Rect(0, 0, width / 4, height)).setTo(cv::Scalar(0, 0, 0));
  std::vector<unsigned char> out;
  cv::imencode(".jpg", picture, out, {cv::IMWRITE_JPEG_QUALITY, 95});
  return {out.begin(), out.end()};
}

inline cv::Mat decoded(const std::string& bytes) {
  return cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, const_cast<char*>(bytes.data())),
                      cv::IMREAD_GRAYSCALE);
}

inline std::pair<int, int> jpegSize(const std::string& bytes) {
  const cv::Mat picture = decoded(bytes);
  return {picture.cols, picture.rows};
}

inline double meanOfColumn(const std::string& bytes, int column) {
  const cv::Mat picture = decoded(bytes);
  return cv::mean(picture.col(column))[0];
}

}  // namespace mirelo::testkit

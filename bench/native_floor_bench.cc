// The native floor for a camera still's way to the saved photo: the still decoded with
// libjpeg-turbo, each window filled with it scaled to cover the window (centred, cut to the
// window), the paper drawn over with its alpha, and the paper-sized result encoded as a q97 JPEG
// (4:2:0, as the page's canvas encoder writes it). What the page does in the browser, done as
// directly as native code does it, so that the page's time reads as a ratio to this one.
//
//   bench-native-floor STILL.jpg PAPER.png X,Y,W,H... [--runs N] [--json] [--out PREFIX]
//
// With --out each floor's photo is written to PREFIX-scaled.jpg and PREFIX-full.jpg, to be
// looked at or compared with the page's.
//
// Two floors: the still decoded with the JPEG's DCT scaling at the smallest factor that still
// covers every window, and decoded at full size. Scaling is bilinear (OpenCV's fixed-point
// INTER_LINEAR): at the scaled decode's 0.8 it reads every source pixel; at full size's 0.4 it
// samples rather than averages. OpenCV's area filter, at these ratios that are not whole numbers,
// took several times longer than the decode and encode together, which would be no floor. One
// thread throughout, as the page's save runs in one worker. Prints the median of each step and of
// the whole over N runs (default 7), and the whole's processor time.
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

struct Window {
  int x, y, width, height;
};

struct Rgba {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;  // 4 bytes a pixel, the paper's alpha in the fourth
};

std::string readFile(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error(std::string("cannot read ") + path);
  return {std::istreambuf_iterator<char>(file), {}};
}

Rgba readPNG(const char* path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path)) throw std::runtime_error(image.message);
  image.format = PNG_FORMAT_RGBA;
  Rgba paper{static_cast<int>(image.width), static_cast<int>(image.height),
             std::vector<unsigned char>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, paper.pixels.data(), 0, nullptr)) throw std::runtime_error(image.message);
  return paper;
}

// The placement the page gives a picture of sw × sh in a w × h window with the "cover" fit.
struct Placed {
  double x, y, width, height;
};
Placed cover(double sw, double sh, double w, double h) {
  const double scale = std::max(w / sw, h / sh);
  return {(w - sw * scale) / 2, (h - sh * scale) / 2, sw * scale, sh * scale};
}

struct Steps {
  double decode, compose, encode, total, processor;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

using Clock = std::chrono::steady_clock;
double since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// This thread's processor time in milliseconds: beside the wall clock, which a busy machine stretches.
double threadMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

class Floor {
 public:
  Floor(const std::string& still, const Rgba& paper, std::vector<Window> windows)
      : m_still(still), m_paper(paper), m_windows(std::move(windows)) {
    m_decoder = tjInitDecompress();
    m_encoder = tjInitCompress();
    int subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(m_decoder, bytes(), m_still.size(), &m_stillWidth, &m_stillHeight, &subsampling,
                            &colorspace) != 0)
      throw std::runtime_error(tjGetErrorStr2(m_decoder));
    m_canvas.resize(static_cast<std::size_t>(paper.width) * paper.height * 4);
    m_jpeg = tjAlloc(static_cast<int>(tjBufSize(paper.width, paper.height, TJSAMP_420)));
  }
  ~Floor() {
    tjFree(m_jpeg);
    tjDestroy(m_encoder);
    tjDestroy(m_decoder);
  }

  int stillWidth() const { return m_stillWidth; }
  int stillHeight() const { return m_stillHeight; }

  // The smallest DCT scaling factor whose picture is at least as large as every window's cover.
  tjscalingfactor coveringFactor() const {
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    tjscalingfactor best{1, 1};
    for (int i = 0; i < count; ++i) {
      const tjscalingfactor f = factors[i];
      if (f.num > f.denom || f.num * best.denom >= best.num * f.denom) continue;
      const bool covers = std::all_of(m_windows.begin(), m_windows.end(), [&](const Window& w) {
        const Placed placed = cover(m_stillWidth, m_stillHeight, w.width, w.height);
        return TJSCALED(m_stillWidth, f) >= std::ceil(placed.width - 1e-9) &&
               TJSCALED(m_stillHeight, f) >= std::ceil(placed.height - 1e-9);
      });
      if (covers) best = f;
    }
    return best;
  }

  Steps run(tjscalingfactor factor) {
    const auto start = Clock::now();
    const double processor = threadMilliseconds();
    const int width = TJSCALED(m_stillWidth, factor);
    const int height = TJSCALED(m_stillHeight, factor);
    m_decoded.resize(static_cast<std::size_t>(width) * height * 4);
    if (tjDecompress2(m_decoder, bytes(), m_still.size(), m_decoded.data(), width, 0, height, TJPF_RGBX, 0) != 0)
      throw std::runtime_error(tjGetErrorStr2(m_decoder));
    const double decode = since(start);

    const auto composing = Clock::now();
    compose(width, height);
    const double compose = since(composing);

    const auto encoding = Clock::now();
    unsigned long size = tjBufSize(m_paper.width, m_paper.height, TJSAMP_420);
    if (tjCompress2(m_encoder, m_canvas.data(), m_paper.width, 0, m_paper.height, TJPF_RGBX, &m_jpeg, &size,
                    TJSAMP_420, 97, TJFLAG_NOREALLOC) != 0)
      throw std::runtime_error(tjGetErrorStr2(m_encoder));
    m_jpegSize = size;
    const double encode = since(encoding);
    return {decode, compose, encode, since(start), threadMilliseconds() - processor};
  }

  std::size_t jpegSize() const { return m_jpegSize; }
  void writeJPEG(const std::string& path) const {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(m_jpeg), static_cast<std::streamsize>(m_jpegSize));
    if (!file) throw std::runtime_error("cannot write " + path);
  }

 private:
  const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(m_still.data()); }

  void compose(int width, int height) {
    std::memset(m_canvas.data(), 255, m_canvas.size());
    const cv::Mat decoded(height, width, CV_8UC4, m_decoded.data());
    cv::Mat canvas(m_paper.height, m_paper.width, CV_8UC4, m_canvas.data());
    for (const Window& w : m_windows) {
      // The part of the still the centred cover shows, to the nearest pixel of the decoded picture.
      const Placed placed = cover(width, height, w.width, w.height);
      const double scale = placed.width / width;
      const int left = std::clamp(static_cast<int>(std::lround(-placed.x / scale)), 0, width);
      const int right = std::clamp(static_cast<int>(std::lround((w.width - placed.x) / scale)), left + 1, width);
      const int top = std::clamp(static_cast<int>(std::lround(-placed.y / scale)), 0, height);
      const int bottom = std::clamp(static_cast<int>(std::lround((w.height - placed.y) / scale)), top + 1, height);
      cv::Mat into = canvas(cv::Rect(w.x, w.y, w.width, w.height));
      cv::resize(decoded(cv::Rect(left, top, right - left, bottom - top)), into, into.size(), 0, 0, cv::INTER_LINEAR);
    }
    // The paper over it all; most of a paper is fully opaque or fully clear, which costs a copy or nothing.
    const unsigned char* paper = m_paper.pixels.data();
    unsigned char* out = m_canvas.data();
    const std::size_t pixels = static_cast<std::size_t>(m_paper.width) * m_paper.height;
    for (std::size_t i = 0; i < pixels; ++i, paper += 4, out += 4) {
      const unsigned alpha = paper[3];
      if (alpha == 0) continue;
      if (alpha == 255) {
        std::memcpy(out, paper, 3);
        continue;
      }
      for (int c = 0; c < 3; ++c) out[c] = static_cast<unsigned char>((paper[c] * alpha + out[c] * (255 - alpha) + 127) / 255);
    }
  }

  const std::string& m_still;
  const Rgba& m_paper;
  const std::vector<Window> m_windows;
  tjhandle m_decoder = nullptr;
  tjhandle m_encoder = nullptr;
  int m_stillWidth = 0, m_stillHeight = 0;
  std::vector<unsigned char> m_decoded;
  std::vector<unsigned char> m_canvas;
  unsigned char* m_jpeg = nullptr;
  std::size_t m_jpegSize = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<Window> windows;
  int runs = 7;
  bool json = false;
  std::string out;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    Window w{};
    if (argument == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::stoi(argv[++i]));
    } else if (argument == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (argument == "--json") {
      json = true;
    } else if (std::sscanf(argv[i], "%d,%d,%d,%d", &w.x, &w.y, &w.width, &w.height) == 4) {
      windows.push_back(w);
    } else {
      files.push_back(argv[i]);
    }
  }
  if (files.size() != 2 || windows.empty()) {
    std::fprintf(stderr, "usage: %s STILL.jpg PAPER.png X,Y,W,H... [--runs N] [--json] [--out PREFIX]\n", argv[0]);
    return 2;
  }
  try {
    cv::setNumThreads(0);  // OpenCV's own thread pool off: one thread, as the page has
    const std::string still = readFile(files[0]);
    const Rgba paper = readPNG(files[1]);
    for (const Window& w : windows)
      if (w.x < 0 || w.y < 0 || w.width < 1 || w.height < 1 || w.x + w.width > paper.width ||
          w.y + w.height > paper.height)
        throw std::runtime_error("a window lies outside the paper");
    Floor floor(still, paper, windows);
    const tjscalingfactor scaled = floor.coveringFactor();
    struct Path {
      const char* name;
      tjscalingfactor factor;
    };
    const Path paths[] = {{"scaled", scaled}, {"full", {1, 1}}};
    if (json) std::printf("[");
    for (std::size_t p = 0; p < std::size(paths); ++p) {
      const Path& path = paths[p];
      floor.run(path.factor);  // warms the buffers and the code, as the page's runs follow a first one
      std::vector<double> decode, compose, encode, total, processor;
      for (int i = 0; i < runs; ++i) {
        const Steps steps = floor.run(path.factor);
        decode.push_back(steps.decode);
        compose.push_back(steps.compose);
        encode.push_back(steps.encode);
        total.push_back(steps.total);
        processor.push_back(steps.processor);
      }
      if (!out.empty()) floor.writeJPEG(out + "-" + path.name + ".jpg");
      const int width = TJSCALED(floor.stillWidth(), path.factor);
      const int height = TJSCALED(floor.stillHeight(), path.factor);
      if (json) {
        std::printf("%s{\"path\":\"%s\",\"scale\":\"%d/%d\",\"width\":%d,\"height\":%d,\"decode\":%.1f,"
                    "\"compose\":%.1f,\"encode\":%.1f,\"total\":%.1f,\"cpu\":%.1f,\"bytes\":%zu}",
                    p ? "," : "", path.name, path.factor.num, path.factor.denom, width, height, median(decode),
                    median(compose), median(encode), median(total), median(processor), floor.jpegSize());
      } else {
        std::printf("native floor, still decoded at %d/%d (%d × %d), %d runs, medians: decode %.0f ms, compose %.0f ms, "
                    "encode %.0f ms (%.1f MB); total %.0f ms (%.0f ms of CPU)\n",
                    path.factor.num, path.factor.denom, width, height, runs, median(decode), median(compose),
                    median(encode), floor.jpegSize() / 1048576.0, median(total), median(processor));
      }
    }
    if (json) std::printf("]\n");
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench-native-floor: %s\n", error.what());
    return 1;
  }
  return 0;
}

// Framed animations: encodeAnimation on a 3 s boomerang of 960 × 640 live-view frames and a
// 12-frame stop-motion at 1080 × 720, against the ffmpeg command line encoding the same frames
// from a file (the floor); medians of rounds taken in turns, sizes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "animation.h"
#include "subprocess.h"
#include "testing/image_samples.h"
#include "testing/testkit.h"

namespace {

using namespace mirelo;
using Clock = std::chrono::steady_clock;

// Camera-like frames: smooth light that moves, hard-edged shapes and sensor noise, and a white
// border where a paper would lie over the picture.
std::vector<std::string> cameraFrames(int width, int height, int count) {
  std::mt19937 noise(7);
  std::vector<std::string> frames;
  for (int index = 0; index < count; ++index) {
    testkit::RgbImage image{width, height, 3, {}};
    image.pixels.resize(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        unsigned char* p = image.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 3;
        const bool border = x < width / 20 || x > width * 19 / 20 || y < height / 20 || y > height * 17 / 20;
        if (border) {
          p[0] = p[1] = p[2] = 245;
          continue;
        }
        const int light = (x + index * 6) * 160 / width + y * 60 / height;
        const bool shape = ((x - index * 4) / 90 + y / 90) % 3 == 0;
        // Live view comes JPEG-compressed from the camera, which smooths most sensor noise away.
        const int grain = static_cast<int>(noise() % 7) - 3;
        p[0] = static_cast<unsigned char>(std::clamp(light + (shape ? 60 : 0) + grain, 0, 255));
        p[1] = static_cast<unsigned char>(std::clamp(light / 2 + 40 + grain, 0, 255));
        p[2] = static_cast<unsigned char>(std::clamp(200 - light / 2 + (shape ? -50 : 0) + grain, 0, 255));
      }
    frames.push_back(testkit::encodeJpeg(image, 90));
  }
  return frames;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

struct Figures {
  double project = 0;
  double floor = 0;
  std::size_t bytes = 0;
};

Figures measure(const AnimationFrames& frames, const std::string& folder, int rounds) {
  const std::string input = folder + "/floor.mjpeg";
  {
    std::ofstream file(input, std::ios::binary);
    for (const auto& jpeg : frames.jpegs) file << jpeg;
  }
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.3f", frames.framesPerSecond);
  SpawnOptions floor;
  floor.arguments = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "2", "-f", "mjpeg",
                     "-framerate", rate, "-i", input, "-an", "-c:v", "libx264", "-preset", "veryfast", "-crf", "23",
                     "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-y", folder + "/floor.mp4"};
  std::vector<double> ours, theirs;
  Figures figures;
  for (int round = 0; round < rounds; ++round) {
    auto started = Clock::now();
    auto encoded = encodeAnimation(frames, AnimationFormat::Mp4, {.scratchFolder = folder});
    ours.push_back(seconds(started));
    if (!encoded) {
      std::fprintf(stderr, "encode failed: %s\n", encoded.status().error.c_str());
      std::exit(1);
    }
    figures.bytes = encoded->size();
    started = Clock::now();
    // The floor reads the frames from a file already written, as the command line would.
    auto run = runWithLimit(floor, std::chrono::seconds(60));
    theirs.push_back(seconds(started));
    if (!run || !run->status.success()) {
      std::fprintf(stderr, "ffmpeg failed\n");
      std::exit(1);
    }
  }
  figures.project = median(ours);
  figures.floor = median(theirs);
  return figures;
}

void report(const char* what, const Figures& figures, double goalSeconds, double goalMegabytes) {
  std::printf("%-44s encodeAnimation %4.0f ms  ffmpeg %4.0f ms  ratio %.2f×  %.2f MB  (goals < %.0f ms, < %.1f MB)\n",
              what, figures.project * 1000, figures.floor * 1000, figures.project / figures.floor,
              figures.bytes / 1e6, goalSeconds * 1000, goalMegabytes);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  testkit::TempDir folder("mirelo-bench-animation-");

  // 44 recorded frames, played forward and back: 86 frames, 3.4 s at 25 fps.
  const auto recorded = cameraFrames(960, 640, 44);
  AnimationFrames boomerang{.framesPerSecond = 25};
  for (const auto index : boomerangOrder(recorded.size())) boomerang.jpegs.push_back(recorded[index]);
  report("boomerang 960 × 640, 86 frames at 25 fps", measure(boomerang, folder.path(), rounds), 1.0, 1.0);

  AnimationFrames stopMotion{.jpegs = cameraFrames(1080, 720, 12), .framesPerSecond = 4};
  report("stop-motion 1080 × 720, 12 frames at 4 fps", measure(stopMotion, folder.path(), rounds), 0.6, 0.5);
  std::printf("(medians of %d rounds taken in turns; the floor is the same encoder settings from the command line)\n", rounds);
}

// The service's own way from a camera still to the finished photo (POST /api/history/finish
// without the request and the save): the still decoded at the DCT scale its windows need, placed
// to cover each window, graded, the paper laid over and the photo encoded at q97, in one thread,
// for 80-still-to-saved.mjs to set beside the native floor.
//
//   bench-finish STILL.jpg PAPER.png X,Y,W,H... [--runs N] [--look] [--json]
//
// --look grades with a colour preset at full strength and an exposure, as a booth with a look on.
// Prints the median over N runs (default 7) of the whole and of its processor time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "finish.h"

namespace {

std::string readFile(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error(std::string("cannot read ") + path);
  return {std::istreambuf_iterator<char>(file), {}};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double cpuMilliseconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mirelo;
  int runs = 7;
  bool look = false, json = false;
  std::vector<const char*> files;
  std::vector<FinishSlot> slots;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    FinishSlot slot;
    if (argument == "--runs" && i + 1 < argc) runs = std::max(1, std::stoi(argv[++i]));
    else if (argument == "--look") look = true;
    else if (argument == "--json") json = true;
    else if (std::sscanf(argv[i], "%d,%d,%d,%d", &slot.x, &slot.y, &slot.w, &slot.h) == 4) slots.push_back(slot);
    else files.push_back(argv[i]);
  }
  if (files.size() != 2 || slots.empty()) {
    std::fprintf(stderr, "usage: %s STILL.jpg PAPER.png X,Y,W,H... [--runs N] [--look] [--json]\n", argv[0]);
    return 2;
  }
  try {
    const std::string still = readFile(files[0]);
    const auto paper = decodePaperPNG(readFile(files[1]));
    if (!paper) throw std::runtime_error(paper.error());
    const DecodedStill header = jpegDecodeAtLeast(still, 1, 1);
    if (!header.ok()) throw std::runtime_error(header.message);
    FinishJob job;
    job.width = paper->width;
    job.height = paper->height;
    job.stills = {"still"};
    for (auto& slot : slots) {
      // Cover, centred, as the page places a shot in a window that it fills.
      const double scale = std::max(double(slot.w) / header.original.width, double(slot.h) / header.original.height);
      const double w = header.original.width * scale, h = header.original.height * scale;
      slot.shot = 0;
      slot.placed = FinishBox{(slot.w - w) / 2, (slot.h - h) / 2, w, h};
    }
    job.slots = slots;
    if (look) {
      job.grade.toned = true;
      job.grade.preset = "cinema";
      job.grade.exposure = 0.3;
    }
    std::vector<double> total, processor;
    std::size_t bytes = 0;
    for (int i = 0; i <= runs; ++i) {
      const auto started = std::chrono::steady_clock::now();
      const double cpu = cpuMilliseconds();
      auto photo = finishPhoto(job, {still}, *paper);
      if (!photo) throw std::runtime_error(photo.error());
      bytes = photo->size();
      // The first run warms the buffers and the code, as the service's photos follow a first one.
      if (i == 0) continue;
      total.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
      processor.push_back(cpuMilliseconds() - cpu);
    }
    if (json)
      std::printf("{\"look\":%s,\"total\":%.1f,\"cpu\":%.1f,\"bytes\":%zu}\n", look ? "true" : "false", median(total),
                  median(processor), bytes);
    else
      std::printf("service finish%s, %d runs, medians: total %.0f ms (%.0f ms of CPU, %.1f MB)\n", look ? " with a look" : "",
                  runs, median(total), median(processor), bytes / 1048576.0);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench-finish: %s\n", error.what());
    return 1;
  }
  return 0;
}

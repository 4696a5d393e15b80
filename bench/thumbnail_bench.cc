// Thumbnail speed and memory on a 24-megapixel photo.
//
//   bench-thumbnail make FILE        writes a photo-like 6000 × 4000 JPEG (quality 92)
//   bench-thumbnail run FILE [N]     median time of N thumbnails in this process, and the
//                                           memory the thumbnail needs beyond the file's bytes
//   bench-thumbnail once FILE        one thumbnail (for hyperfine beside djpeg/vipsthumbnail)
//   bench-thumbnail rss CMD ARGS…    peak resident memory of a command, in MiB
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/image_samples.h"
#include "jpeg.h"

namespace {

long statusKiB(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

// The file's bytes, mapped rather than copied, as djpeg streams its input rather than holding a
// copy: the comparison is of the decoding, not of how the file is read.
std::string_view mapFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat info{};
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    std::perror(path);
    std::exit(1);
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  ::close(fd);
  if (data == MAP_FAILED) {
    std::perror(path);
    std::exit(1);
  }
  return {static_cast<const char*>(data), size};
}

int make(const char* path) {
  const std::string jpeg = mirelo::testkit::encodeJpeg(mirelo::testkit::photoLikeImage(6000, 4000), 92);
  std::ofstream(path, std::ios::binary).write(jpeg.data(), static_cast<std::streamsize>(jpeg.size()));
  std::printf("wrote %s: 6000x4000, %.1f MB\n", path, jpeg.size() / 1e6);
  return 0;
}

int run(const char* path, int count) {
  const std::string_view bytes = mapFile(path);
  // Resident memory with the file loaded; what a thumbnail adds shows in the high-water mark.
  const long before = statusKiB("VmRSS:");
  std::vector<double> times;
  std::size_t size = 0;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const mirelo::Thumbnail thumbnail = mirelo::jpegThumbnail(bytes);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!thumbnail.ok()) {
      std::fprintf(stderr, "thumbnail failed: %s\n", thumbnail.message.c_str());
      return 1;
    }
    size = thumbnail.jpeg.size();
  }
  const long peak = statusKiB("VmHWM:");
  std::sort(times.begin(), times.end());
  std::printf("jpegThumbnail in process: median %.1f ms, best %.1f ms over %d runs; thumbnail %zu bytes; "
              "extra memory %.1f MiB\n",
              times[times.size() / 2], times.front(), count, size, (peak - before) / 1024.0);
  return 0;
}

int once(const char* path) {
  const std::string_view bytes = mapFile(path);
  return mirelo::jpegThumbnail(bytes).ok() ? 0 : 1;
}

int rss(char** command) {
  const pid_t child = fork();
  if (child == 0) {
    execvp(command[0], command);
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  std::printf("%s: peak resident memory %.1f MiB\n", command[0], usage.ru_maxrss / 1024.0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "make") return make(argv[2]);
  if (mode == "run") return run(argv[2], argc > 3 ? std::atoi(argv[3]) : 15);
  if (mode == "once") return once(argv[2]);
  if (mode == "rss") return rss(argv + 2);
  std::fprintf(stderr, "usage: %s make|run|once FILE, or rss COMMAND…\n", argv[0]);
  return 2;
}

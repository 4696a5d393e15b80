// Times every GET of a path over one keep-alive connection, optionally while another
// connection keeps taking stills, and prints the distribution.
//
//   bench-frame-latency PORT SECONDS [PATH] [--stills TOKEN]
//
// Answers 200 (a frame) and 503 (no frame at hand, as while the camera takes a still) are timed
// apart: a quick refusal is no fast frame. With --stills, requests answered while a still was
// under way are reported separately, and the number of stills done beside the number expected.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// Sends one request and reads its answer (Content-Length bodies only). Returns the status.
int exchange(int fd, const std::string& request, std::string& buffer) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
  char chunk[256 * 1024];
  std::size_t headEnd;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return -1;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
  const int status = std::atoi(buffer.c_str() + 9);
  std::size_t length = 0;
  const auto field = buffer.find("Content-Length: ");
  if (field != std::string::npos && field < headEnd) length = std::strtoul(buffer.c_str() + field + 16, nullptr, 10);
  const std::size_t total = headEnd + 4 + length;
  while (buffer.size() < total) {
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return -1;
    buffer.append(chunk, static_cast<std::size_t>(got));
  }
  buffer.erase(0, total);
  return status;
}

void report(const char* label, std::vector<double> milliseconds, double seconds) {
  if (milliseconds.empty()) {
    std::printf("%-14s no requests\n", label);
    return;
  }
  std::sort(milliseconds.begin(), milliseconds.end());
  const auto at = [&](double q) { return milliseconds[std::min(milliseconds.size() - 1, static_cast<std::size_t>(q * milliseconds.size()))]; };
  const auto over = std::count_if(milliseconds.begin(), milliseconds.end(), [](double v) { return v > 10; });
  std::printf("%-14s %8zu requests", label, milliseconds.size());
  if (seconds > 0) std::printf(" %9.0f/s", milliseconds.size() / seconds);
  std::printf("  p50 %.3f ms  p99 %.3f ms  max %.3f ms  over 10 ms: %ld\n", at(0.5), at(0.99), milliseconds.back(),
              static_cast<long>(over));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench-frame-latency PORT SECONDS [PATH] [--stills TOKEN]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const double seconds = std::atof(argv[2]);
  std::string path = "/api/usb/frame", token;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--stills") == 0 && i + 1 < argc) token = argv[++i];
    else path = argv[i];
  }
  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string get = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";

  std::atomic<bool> running{true}, stillUnderWay{false};
  std::atomic<int> stills{0}, stillFailures{0};
  // A still takes the fake camera 0.8 s (FAKE_CAMERA_STILL_DELAY_MS in bench/lib/frame-route.sh) and the
  // task waits 0.3 s between stills.
  constexpr double kStillSeconds = 0.8, kSettleSeconds = 0.3;
  std::thread stillTask;
  if (!token.empty()) {
    stillTask = std::thread([&] {
      const int fd = connectTo(port);
      const std::string post = "POST /api/usb/still HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                               "\r\nX-Mirelo-Token: " + token + "\r\nContent-Length: 0\r\n\r\n";
      std::string buffer;
      while (running) {
        // Let the live view settle between stills, as a booth does between shots.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stillUnderWay = true;
        const int status = exchange(fd, post, buffer);
        stillUnderWay = false;
        ++stills;
        if (status != 200) ++stillFailures;
        if (status < 0) break;
      }
      ::close(fd);
    });
  }

  const int fd = connectTo(port);
  std::string buffer;
  // By status: [0] 200, [1] 503, [2] anything else.
  std::vector<double> all[3], duringStills[3];
  int failed = 0;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    const bool during = stillUnderWay;
    const auto sent = Clock::now();
    const int status = exchange(fd, get, buffer);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    if (status < 0) {
      ++failed;
      break;
    }
    const int kind = status == 200 ? 0 : status == 503 ? 1 : 2;
    all[kind].push_back(ms);
    if (during && stillUnderWay) duringStills[kind].push_back(ms);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  running = false;
  if (stillTask.joinable()) stillTask.join();
  ::close(fd);

  report("200 frames", all[0], elapsed);
  report("503 no frame", all[1], elapsed);
  if (!all[2].empty()) report("other status", all[2], elapsed);
  if (!token.empty()) {
    report("200 in stills", duringStills[0], 0);
    report("503 in stills", duringStills[1], 0);
    std::printf("stills done: %d in %.1f s (failed %d); about %.0f expected at %.1f s a still and %.1f s between\n",
                stills.load() - stillFailures.load(), elapsed, stillFailures.load(),
                elapsed / (kStillSeconds + kSettleSeconds), kStillSeconds, kSettleSeconds);
  }
  std::printf("answers: 200 × %zu, 503 × %zu, other %zu, broken %d\n", all[0].size(), all[1].size(), all[2].size(), failed);
  return failed ? 1 : 0;
}

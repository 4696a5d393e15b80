// Raw bytes as a client's side of a connection, through the HTTP server into the request gate:
// no crash, no hang.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <thread>

#include "app.h"
#include "ids.h"

namespace {

mirelo::App& app() {
  static mirelo::App* instance = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("mirelo-fuzz-" + mirelo::randID());
    std::filesystem::create_directories(dir / "photos");
    std::filesystem::create_directories(dir / "outbox");
    auto* created = new mirelo::App({.mode = mirelo::Mode::Client, .dir = dir.string(), .port = "8768",
                                     .token = "0123456789abcdef0123456789abcdef"});
    mirelo::State state;
    state.Events.emplace();
    created->adoptState(std::move(state));
    return created;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  // The client side: send everything, then read whatever comes back so the server never blocks.
  std::thread client([&] {
    std::size_t sent = 0;
    while (sent < size) {
      const ssize_t n = ::send(fds[0], data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[0], SHUT_WR);
    char sink[65536];
    while (::recv(fds[0], sink, sizeof sink, 0) > 0) {
    }
  });
  mirelo::ServerLimits limits;
  limits.header = limits.request = limits.write = std::chrono::milliseconds(200);
  mirelo::serveConnection(fds[1], limits, [](mirelo::Request& request, mirelo::Response& response) {
    app().ServeHTTP(request, response);
  });
  ::shutdown(fds[1], SHUT_RDWR);
  client.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}

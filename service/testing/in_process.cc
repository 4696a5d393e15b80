/*
 * Answers HTTP requests from an App inside the test's own process, over Unix socket pairs. The
 * constructor prepares the data folder, builds the App and gives it a state; after that each
 * request gets a pair of its own, with serveConnection on one end passing requests to the App. One
 * path collects the whole answer and parses it, the other hands back a Stream that keeps the
 * connection and is read piece by piece. A Stream must be destroyed before its service, because
 * its thread calls into the service's App.
 */
#include "testing/in_process.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "app.h"

namespace mirelo::testkit {

namespace {

// The ports the programs listen on by default; here only the text the gate compares.
std::string nominalPort(Mode mode) { return mode == Mode::Backend ? "8767" : "8768"; }

// Both ends of a socket pair, closed together.
struct SocketPair {
  int client = -1;
  int server = -1;
  SocketPair() {
    int fds[2];
    // Close-on-exec keeps both ends out of programs the test spawns meanwhile.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair: " + std::string(std::strerror(errno)));
    client = fds[0];
    server = fds[1];
  }
  ~SocketPair() {
    ::close(client);
    ::close(server);
  }
  // A copy would close the same descriptor numbers twice, and the second close could hit one that
  // has since been reused.
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;
};

}  // namespace

InProcessService::InProcessService(Mode mode, UsbCameraOptions camera, AnimationEncoderOptions animation)
    : data_("mirelo-in-process-"),
      host_("127.0.0.1:" + nominalPort(mode)),
      token_("0123456789abcdef0123456789abcdef") {
  for (const auto* folder : {"photos", "outbox"}) fs::create_directories(data_ / folder);
  // The App gets the same port text and token that the requests carry, so the two must change
  // together.
  app_ = std::make_unique<App>(AppOptions{
      .mode = mode, .dir = data_.path(), .port = nominalPort(mode), .token = token_, .camera = std::move(camera),
                                          .animation = std::move(animation)});
  app_->adoptState(State{});
}

// Defined here because deleting the App needs its full type, which the header only declares.
// Members go in reverse order, so the App ends before its data folder is removed.
InProcessService::~InProcessService() = default;

HttpReply InProcessService::request(std::string_view method, std::string_view target, std::string_view body,
                                    const Headers& extra) const {
  return exchange(requestHead(method, target, body.size(), host_, token_, extra) + std::string(body));
}

HttpReply InProcessService::requestAsGiven(std::string_view method, std::string_view target, std::string_view body,
                                           const Headers& headers) const {
  // Written out by hand because requestHead would add Origin and the token to a POST.
  std::string bytes = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + host_ + "\r\n";
  for (const auto& [name, value] : headers) bytes += name + ": " + value + "\r\n";
  bytes += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return exchange(bytes + std::string(body));
}

// Reads until the end of the stream, so it returns only once the server thread has shut its end
// down. The pair is declared before the threads and both are joined here, so no descriptor is
// closed while in use.
HttpReply InProcessService::exchange(const std::string& bytes) const {
  SocketPair pair;
  // The server, the sender and the reader each have a thread, so neither side waits on the
  // other however large the request or the answer.
  std::thread server([&] {
    serveConnection(pair.server, ServerLimits{}, [this](Request& request, Response& response) {
      app_->ServeHTTP(request, response);
    });
    ::shutdown(pair.server, SHUT_RDWR);
  });
  std::thread sender([&] {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(pair.client, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      // A server may answer without taking the whole body. The sender then just stops, and the
      // answer is still read below.
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  });
  std::string answer;
  char chunk[65536];
  for (ssize_t n; (n = ::recv(pair.client, chunk, sizeof chunk, 0)) > 0;) answer.append(chunk, static_cast<std::size_t>(n));
  // Done with the connection, as a client is once it has its answer: a server that drains an
  // unread body before it closes stops waiting then.
  ::shutdown(pair.client, SHUT_WR);
  sender.join();
  server.join();
  return parseReply(answer);
}

std::unique_ptr<InProcessService::Stream> InProcessService::open(std::string_view target, const Headers& extra,
                                                                  int sendBuffer) const {
  // The constructor is private, which make_unique could not reach.
  std::unique_ptr<Stream> stream(new Stream);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    throw std::runtime_error("socketpair: " + std::string(std::strerror(errno)));
  // From here the stream owns both ends, so its destructor closes them when a later step throws.
  stream->client_ = fds[0];
  stream->server_ = fds[1];
  if (sendBuffer > 0) ::setsockopt(stream->server_, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  const std::string head = requestHead("GET", target, 0, host_, token_, extra);
  // The head goes out before the server thread exists, so it has to fit the socket's buffer; a
  // partial send counts as a failure.
  if (::send(stream->client_, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size()))
    throw std::runtime_error("send: " + std::string(std::strerror(errno)));
  stream->thread_ = std::thread([this, fd = stream->server_] {
    serveConnection(fd, ServerLimits{}, [this](Request& request, Response& response) { app_->ServeHTTP(request, response); });
    ::shutdown(fd, SHUT_RDWR);
  });
  return stream;
}

InProcessService::Stream::~Stream() {
  // The server notices the client gone at its next look and ends the answer.
  ::shutdown(client_, SHUT_RDWR);
  // There is no thread to join when open() threw before starting it. Joining comes before the
  // closes because the thread still uses server_.
  if (thread_.joinable()) thread_.join();
  ::close(client_);
  ::close(server_);
}

bool InProcessService::Stream::fill(Clock::time_point deadline) {
  if (ended_) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{client_, POLLIN, 0};
    // A timeout or an interrupted wait goes round again, and the time left is worked out anew, so
    // the deadline still holds.
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[16384];
    const ssize_t got = ::recv(client_, chunk, sizeof chunk, 0);
    if (got <= 0) {
      ended_ = true;
      return false;
    }
    received_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }
}

const std::string& InProcessService::Stream::readUntil(std::string_view text, std::chrono::milliseconds limit) {
  // The search covers everything received, so a text split over two reads is found, and one that
  // came during an earlier call matches at once.
  return readUntil([text](const std::string& received) { return received.find(text) != std::string::npos; }, limit);
}

const std::string& InProcessService::Stream::readUntil(const std::function<bool(const std::string&)>& done,
                                                       std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Testing `done` first avoids waiting for bytes that are not needed. The result is the same
  // string on a match, an end or a timeout, so the caller checks it.
  while (!done(received_) && fill(deadline)) {
  }
  return received_;
}

bool InProcessService::Stream::readToEnd(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (fill(deadline)) {
  }
  return ended_;
}

}  // namespace mirelo::testkit

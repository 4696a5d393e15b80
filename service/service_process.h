// Black-box access to a real service program for tests and benchmarks: starts the program on a
// free loopback port with its own data directory and MIRELO_NO_OPEN, waits until GET /api/ready
// answers 204, learns the request token from a served page, and speaks raw HTTP/1.1 to it with
// the Host, Origin and X-Mirelo-Token that the gate wants, on kept-alive connections where a
// benchmark wants them; the process id is at hand for measurements. Header-only, so that any
// test or benchmark can include it without joining the service library. Failures throw
// std::runtime_error.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace mirelo::blackbox {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  Headers headers;
  std::string body;

  // A header's value (name compared without regard to case); empty when absent.
  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < key.size() && same; ++i)
        same = std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
      if (same) return value;
    }
    return {};
  }
};

// One HTTP/1.1 connection to 127.0.0.1:port, kept open between requests.
class HttpConnection {
 public:
  explicit HttpConnection(int port, std::chrono::milliseconds timeout = std::chrono::seconds(120)) : timeout_(timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      const int error = errno;
      ::close(fd_);
      fd_ = -1;
      throw std::runtime_error(std::string("connect: ") + std::strerror(error));
    }
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~HttpConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Sends `head` (request line and headers, ending in an empty line) and `body`, then reads one
  // answer. A server that answers before it has read the whole body (a refused upload) still has
  // its answer read.
  HttpReply exchange(std::string_view head, std::string_view body) {
    sendAll(head);
    if (!body.empty()) sendAll(body);
    return readReply();
  }

  int fd() const { return fd_; }

 private:
  void sendAll(std::string_view data) {
    while (!data.empty() && !sendFailed_) {
      pollfd entry{fd_, POLLOUT, 0};
      if (::poll(&entry, 1, static_cast<int>(timeout_.count())) <= 0) throw std::runtime_error("send: timed out");
      const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        // The server stopped reading; its answer may be waiting.
        sendFailed_ = true;
        return;
      }
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  // Reads more bytes into buffer_; false at the end of the stream.
  bool fill() {
    pollfd entry{fd_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(timeout_.count()));
    if (ready <= 0) throw std::runtime_error("receive: timed out");
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  HttpReply readReply() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) throw std::runtime_error("receive: connection closed before an answer");
    HttpReply reply;
    std::istringstream lines(buffer_.substr(0, end));
    std::string line;
    std::getline(lines, line);
    if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0) throw std::runtime_error("receive: bad status line " + line);
    reply.status = std::stoi(line.substr(9, 3));
    std::optional<std::size_t> length;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers.emplace_back(line.substr(0, colon), value);
    }
    buffer_.erase(0, end + 4);
    if (auto text = reply.header("Content-Length"); !text.empty()) length = std::stoull(text);
    if (reply.status == 204 || reply.status == 304) length = 0;
    if (length) {
      while (buffer_.size() < *length)
        if (!fill()) throw std::runtime_error("receive: connection closed inside the body");
      reply.body = buffer_.substr(0, *length);
      buffer_.erase(0, *length);
    } else {
      while (fill()) {
      }
      reply.body = std::move(buffer_);
      buffer_.clear();
    }
    return reply;
  }

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
  bool sendFailed_ = false;
};

// A free TCP port on the loopback address (free when asked; the program binds it moments later).
inline int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("bind: " + std::string(std::strerror(errno)));
  }
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

class ServiceProcess {
 public:
  struct Options {
    // Path of the program (MIRELO_SERVICE_BIN or MIRELO_BACKEND_BIN in the tests).
    std::string binary;
    // Data directory. Default: a new temporary one, removed when the process object goes.
    std::string dataDir;
    // Extra environment, NAME=value.
    std::vector<std::string> environment;
  };

  explicit ServiceProcess(std::string binary) : ServiceProcess(Options{.binary = std::move(binary)}) {}

  explicit ServiceProcess(Options options) : options_(std::move(options)) {
    char pattern[] = "/tmp/mirelo-service-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    scratch_ = pattern;
    if (options_.dataDir.empty()) options_.dataDir = scratch_ + "/data";
    start();
  }

  ~ServiceProcess() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Ends the program (SIGTERM, then SIGKILL after 10 s) and waits for it.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  // Stops the program and starts it again on the same data directory (a new port and token).
  void restart() {
    stop();
    start();
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& token() const { return token_; }
  const std::string& dataDir() const { return options_.dataDir; }
  std::string path(std::string_view name) const { return options_.dataDir + "/" + std::string(name); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "http://" + host(); }
  // What the program wrote to standard output and standard error.
  std::string log() const {
    std::ifstream file(scratch_ + "/service.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  // The request head the gate accepts: Host, and for POST the Origin and token. `extra` headers
  // are added as given.
  std::string head(std::string_view method, std::string_view target, std::size_t bodySize, const Headers& extra = {},
                   bool close = true) const {
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + host() + "\r\n";
    if (method == "POST") {
      text += "Origin: " + origin() + "\r\nX-Mirelo-Token: " + token_ + "\r\n";
    }
    for (const auto& [name, value] : extra) text += name + ": " + value + "\r\n";
    if (method != "GET" || bodySize > 0) text += "Content-Length: " + std::to_string(bodySize) + "\r\n";
    if (close) text += "Connection: close\r\n";
    text += "\r\n";
    return text;
  }

  HttpReply request(std::string_view method, std::string_view target, std::string_view body = {},
                    const Headers& extra = {}) const {
    HttpConnection connection(port_);
    return connection.exchange(head(method, target, body.size(), extra), body);
  }
  HttpReply get(std::string_view target) const { return request("GET", target); }
  HttpReply post(std::string_view target, std::string_view body, const Headers& extra = {}) const {
    return request("POST", target, body, extra);
  }

 private:
  void start() {
    port_ = freePort();
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable) {
      const std::string_view entry = *variable;
      if (entry.starts_with("MIRELO_")) continue;
      environment.emplace_back(entry);
    }
    environment.push_back("MIRELO_DATA=" + options_.dataDir);
    environment.push_back("MIRELO_PORT=" + std::to_string(port_));
    environment.push_back("MIRELO_NO_OPEN=1");
    for (const auto& extra : options_.environment) environment.push_back(extra);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = options_.binary;
    char* argv[] = {program.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string logPath = scratch_ + "/service.log";
    posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int result = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) throw std::runtime_error("spawn " + program + ": " + std::strerror(result));

    waitReady();
    const std::string page = get("/standalone").body;
    const std::string marker = "const TOKEN = \"";
    const auto begin = page.find(marker);
    const auto end = begin == std::string::npos ? begin : page.find('"', begin + marker.size());
    if (end == std::string::npos) throw std::runtime_error("no request token in the served page");
    token_ = page.substr(begin + marker.size(), end - begin - marker.size());
  }

  void waitReady() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the service ended at start: " + log());
      }
      try {
        if (get("/api/ready").status == 204) return;
      } catch (const std::runtime_error&) {
        // Not listening yet.
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the service did not get ready: " + log());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  Options options_;
  std::string scratch_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string token_;
};

}  // namespace mirelo::blackbox

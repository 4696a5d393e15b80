// Test support: the real service binary, started from a temporary folder on a free port, and a
// raw HTTP/1.1 client for it.
#pragma once

#include "test_process.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "subprocess.h"

extern char** environ;

namespace mirelo::usbtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A folder under the system's temporary directory, removed with its content.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/mirelo-test-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string readText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream out;
  out << file.rdbuf();
  return out.str();
}

// Hard-links `from` to `to`, or copies it when they lie on different file systems.
inline void placeFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

struct Reply {
  int status = 0;  // 0: no (complete) answer
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (strcasecmp(key.c_str(), std::string(name).c_str()) == 0) return value;
    return {};
  }
};

// One client connection to 127.0.0.1.
class Connection {
 public:
  explicit Connection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
  }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
      const ssize_t wrote = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (wrote <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return fd_ >= 0;
  }

  // Reads one answer with a Content-Length body (or none for 204).
  Reply read(std::chrono::milliseconds limit = 60s) {
    Reply reply;
    const auto deadline = Clock::now() + limit;
    std::string head;
    std::size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(deadline)) return reply;
    head = buffer_.substr(0, headEnd);
    buffer_.erase(0, headEnd + 4);
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    if (line.size() < 12) return reply;
    const int status = std::atoi(line.c_str() + 9);
    std::size_t length = 0;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers.emplace_back(line.substr(0, colon), value);
      if (strcasecmp(line.substr(0, colon).c_str(), "Content-Length") == 0) length = std::stoul(value);
    }
    while (buffer_.size() < length)
      if (!fill(deadline)) return reply;
    reply.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    reply.status = status;
    return reply;
  }

 private:
  bool fill(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (fd_ < 0 || left <= 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

struct ServiceOptions {
  // The service program to copy; its folder gets USB/ as below.
  std::string program = MIRELO_SERVICE_BIN;
  // Placed at USB/gphoto2 beside the copy; empty leaves the tool out.
  std::string cameraTool;
  // Added to the test's own environment (NAME=value).
  std::vector<std::string> environment;
};

// The service binary copied into a temporary folder and started with MIRELO_DATA there,
// MIRELO_NO_OPEN=1 and a free port. Killed at the end of the test unless it exited.
class Service {
 public:
  explicit Service(ServiceOptions options) {
    fs::create_directories(root() + "/bin/USB/camlibs");
    fs::create_directories(root() + "/bin/USB/iolibs");
    fs::create_directories(root() + "/tmp");
    placeFile(options.program, root() + "/bin/" + fs::path(options.program).filename().string());
    if (!options.cameraTool.empty()) placeFile(options.cameraTool, root() + "/bin/USB/gphoto2");
    for (int attempt = 0; attempt < 5 && !ready(); ++attempt) launch(options);
    if (!ready()) throw std::runtime_error("service did not come up");
    token_ = findToken(get("/standalone").body);
  }

  // Ends the service the way the desktop shell does, so that it stops its camera tool.
  ~Service() {
    if (!process_) return;
    process_->signal(SIGTERM);
    process_->waitFor(20s);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& root() const { return dir_.path(); }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  Subprocess& process() { return *process_; }

  std::string request(std::string_view method, std::string_view path) const {
    std::string text = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                       std::to_string(port_) + "\r\n";
    if (method == "POST") {
      text += "Origin: http://127.0.0.1:" + std::to_string(port_) + "\r\nX-Mirelo-Token: " + token_ +
              "\r\nContent-Length: 0\r\n";
    }
    return text + "\r\n";
  }
  Reply exchange(std::string_view method, std::string_view path, std::chrono::milliseconds limit = 60s) const {
    Connection connection(port_);
    if (!connection.send(request(method, path))) return {};
    return connection.read(limit);
  }
  Reply get(std::string_view path) const { return exchange("GET", path); }
  Reply post(std::string_view path, std::chrono::milliseconds limit = 60s) const { return exchange("POST", path, limit); }

 private:
  bool ready() const { return process_ && !process_->waitFor(0ms) && exchange("GET", "/api/ready", 2s).status == 204; }

  void launch(const ServiceOptions& options) {
    process_.reset();
    port_ = testing::freePort();
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    environment.push_back("MIRELO_PORT=" + std::to_string(port_));
    environment.push_back("MIRELO_DATA=" + root() + "/data");
    environment.push_back("MIRELO_NO_OPEN=1");
    environment.push_back("TMPDIR=" + root() + "/tmp");
    for (const auto& entry : options.environment) environment.push_back(entry);
    std::string error;
    process_ = Subprocess::spawn({.arguments = {root() + "/bin/" + fs::path(options.program).filename().string()},
                                  .environment = environment,
                                  .standardOutput = Output::Inherit},
                                 error);
    if (!process_) throw std::runtime_error(error);
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      if (process_->waitFor(0ms)) return;  // the port was taken meanwhile: try another
      if (exchange("GET", "/api/ready", 2s).status == 204) return;
      std::this_thread::sleep_for(20ms);
    }
  }

  // The request token as the service writes it into the pages: the first run of 32 lowercase
  // hexadecimal digits, whatever the page calls its constant.
  static std::string findToken(const std::string& page) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < page.size(); ++i) {
      const char c = page[i];
      run = ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) ? run + 1 : 0;
      if (run == 32) return page.substr(i - 31, 32);
    }
    return {};
  }

  TempDir dir_;
  int port_ = 0;
  std::string token_;
  std::unique_ptr<Subprocess> process_;
};

// Polls `condition` until it holds or `limit` passes; returns whether it held.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 30s) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace mirelo::usbtest

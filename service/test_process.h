// Test support: starts the real service programs on free ports with a temporary data directory
// and talks raw HTTP to them. Header-only so that it stays out of the service library.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace mirelo::testing {

// The caller owns the directory and has to remove it. Two random numbers in the name keep parallel
// runs apart, as create_directories also accepts a directory that already exists.
inline std::string temporaryDirectory(const std::string& prefix) {
  std::random_device random;
  auto dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(random()) + std::to_string(random()));
  std::filesystem::create_directories(dir);
  return dir.string();
}

// Binds to port 0 so that the system picks an unused port, then asks the socket which one it got.
// The socket is closed before returning, so that the program under test can bind the port itself.
inline int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A file that cannot be opened gives an empty string.
inline std::string readWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), {}};
}

struct HttpReply {
  int status = 0;  // 0: no answer (connection closed or reset)
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;
  // The name must be given in lower case. A missing header and an empty one both return an empty
  // string.
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
};

// Sends raw bytes to 127.0.0.1:port and reads until the peer closes or `timeout` passes. The
// request should carry "Connection: close" unless the test wants to see the connection kept.
inline std::string exchangeRaw(int port, const std::string& bytes, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                               bool* reset = nullptr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return {};
  }
  std::size_t sent = 0;
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  if (reset) *reset = false;
  while (std::chrono::steady_clock::now() < deadline) {
    // Write readiness is requested only while bytes remain; an idle socket is nearly always
    // writable, and poll would otherwise return at once and spin. Reading goes on during sending,
    // so an answer that comes before a large request is complete is still collected.
    pollfd entry{fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
    // The short wait of 100 ms lets the loop check the deadline even when the peer stays silent.
    if (::poll(&entry, 1, 100) <= 0) continue;
    if (entry.revents & POLLOUT) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end
      // the whole test program.
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    // Hang-up and error also lead to recv, which returns any data still queued before it reports
    // the end.
    if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      // Zero means an orderly close and a negative value an error. Either way the bytes received
      // so far are returned.
      if (n < 0 && reset) *reset = errno == ECONNRESET;
      break;
    }
  }
  ::close(fd);
  return answer;
}

inline HttpReply parseReply(const std::string& raw) {
  HttpReply reply;
  reply.raw = raw;
  const auto end = raw.find("\r\n\r\n");
  // Anything without this prefix or without a complete header block keeps status 0, with the text
  // still available in raw.
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return reply;
  // Nine is the length of the prefix, and atoi stops at the space: "HTTP/1.1 204 No Content" gives
  // 204.
  reply.status = std::atoi(raw.c_str() + 9);
  std::size_t line = raw.find("\r\n") + 2;
  while (line < end) {
    const auto next = raw.find("\r\n", line);
    const auto colon = raw.find(':', line);
    // A line without a colon finds one in a later line or none at all, both beyond next, and is
    // skipped.
    if (colon < next) {
      std::string name = raw.substr(line, colon - line);
      // The cast to unsigned char is needed because tolower is undefined for negative values other
      // than EOF.
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = raw.substr(colon + 1, next - colon - 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // When a header is repeated, the last value wins.
      reply.headers[name] = value;
    }
    line = next + 2;
  }
  // The body is taken as sent; a chunked transfer encoding would remain visible in it.
  reply.body = raw.substr(end + 4);
  return reply;
}

// A service program running on its own port and data directory; killed when destroyed.
class ServiceProcess {
 public:
  struct Options {
    std::string binary;
    std::string dataDir;  // empty: a new temporary directory, removed afterwards
    std::map<std::string, std::string> env;
    bool waitReady = true;
  };

  explicit ServiceProcess(Options options) : options_(std::move(options)) {
    // Ownership is settled before the empty name is filled in, since afterwards the two cases look
    // alike.
    ownsData_ = options_.dataDir.empty();
    if (ownsData_) options_.dataDir = temporaryDirectory("mirelo-test-");
    port_ = freePort();
    start();
  }
  ~ServiceProcess() {
    // The process has to be gone before its files are removed, or it could still write to them.
    stop();
    std::filesystem::remove(logPath_);
    if (ownsData_) std::filesystem::remove_all(options_.dataDir);
  }

  int port() const { return port_; }
  const std::string& dataDir() const { return options_.dataDir; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "http://" + host(); }
  std::string log() const { return readWhole(logPath_); }

  // Waits for the process to end by itself; returns its exit status, or nullopt on time-out.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // Death by a signal is reported the way a shell does it: SIGKILL, number 9, gives 137. The
        // result is kept, so later calls return it although the child has been reaped.
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (exitStatus_) return exitStatus_;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  void signal(int number) {
    // The check matters because kill with -1 would signal every process the user may reach.
    if (pid_ > 0) ::kill(pid_, number);
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // The request token as written into the pages.
  std::string token() {
    // Fetched once and then cached. The first run of 32 hexadecimal digits in the page is taken;
    // if there is none, the next call tries again.
    if (token_.empty()) {
      const auto page = get("/standalone").body;
      std::smatch match;
      if (std::regex_search(page, match, std::regex("[0-9a-f]{32}"))) token_ = match.str();
    }
    return token_;
  }

  HttpReply request(const std::string& method, const std::string& target, const std::string& body = {},
                    std::vector<std::pair<std::string, std::string>> headers = {}, bool withHost = true) {
    std::string raw = method + " " + target + " HTTP/1.1\r\n";
    if (withHost) raw += "Host: " + host() + "\r\n";
    for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
    // A POST states its length even when the body is empty, so the server knows that nothing
    // follows.
    if (!body.empty() || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    // Asking for the close is what lets exchangeRaw return when the answer ends, without waiting
    // for its time-out.
    raw += "Connection: close\r\n\r\n" + body;
    return parseReply(exchangeRaw(port_, raw));
  }
  HttpReply get(const std::string& target) { return request("GET", target); }
  // A POST as the pages send it: right Origin and token.
  HttpReply post(const std::string& target, const std::string& body = {},
                 std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Added after the caller's headers without replacing any, so a caller's own Origin would be
    // sent as well.
    headers.emplace_back("Origin", origin());
    headers.emplace_back("X-Mirelo-Token", token());
    return request("POST", target, body, headers);
  }

 private:
  void start() {
    logPath_ = options_.dataDir + ".log";
    // Later assignments win: the inherited environment comes first, then the fixed settings, then
    // the test's own values.
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry; ++entry) {
      std::string text = *entry;
      const auto equals = text.find('=');
      if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    env["MIRELO_PORT"] = std::to_string(port_);
    env["MIRELO_DATA"] = options_.dataDir;
    env["MIRELO_NO_OPEN"] = "1";
    for (const auto& [name, value] : options_.env) env[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    // The pointers refer into entries, so that vector must be complete before they are taken and
    // must live until the spawn call returns.
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{options_.binary.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard error goes to the log; standard output is inherited from the test.
    posix_spawn_file_actions_addopen(&actions, 2, logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn(&pid_, options_.binary.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (!options_.waitReady) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (get("/api/ready").status == 204) return;
      // Ends the wait early when the program has exited, for example after refusing its settings.
      // The status stays stored for the test's own waitExit call.
      if (waitExit(std::chrono::milliseconds(1))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  Options options_;
  bool ownsData_ = false;
  int port_ = 0;
  // -1 means that there is no child left to signal or reap.
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  std::string logPath_;
  std::string token_;
};

}  // namespace mirelo::testing

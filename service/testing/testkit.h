// Test support for the tests and benchmarks: temporary folders, a raw HTTP/1.1 client, one
// launcher for any program (the service programs on a free port with their own data folder,
// ready and with their request token learnt; or any other tool with its own environment), and
// `eventually`. Header-only, so that it stays out of the service library. Failures of the
// support itself throw std::runtime_error.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace mirelo::testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

// ---- Files ---------------------------------------------------------------------------------------

inline std::string readText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline void writeText(const fs::path& path, std::string_view text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!file) throw std::runtime_error("write " + path.string());
}

// A new folder under the system's temporary directory (TMPDIR), named after `prefix`.
inline std::string temporaryDirectory(const std::string& prefix = "mirelo-test-") {
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  return pattern;
}

// A temporary folder removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "mirelo-test-") : path_(temporaryDirectory(prefix)) {}
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return fs::path(path_) / name; }

 private:
  std::string path_;
};

// ---- Raw HTTP --------------------------------------------------------------------------------------

// A free TCP port on the loopback address (free when asked; a program binds it moments later).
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

struct HttpReply {
  int status = 0;  // 0: no (complete) answer
  Headers headers;
  std::string body;
  // The whole answer as received, when read by exchangeRaw.
  std::string raw;

  // A header's value (name compared without regard to case); empty when absent.
  std::string header(std::string_view name) const {
    for (const auto& [key, value] : headers)
      if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    return {};
  }
};

// Sends raw bytes to 127.0.0.1:port and reads until the peer closes or `timeout` passes. The
// request should carry "Connection: close" unless the test wants to see the connection kept.
inline std::string exchangeRaw(int port, const std::string& bytes, std::chrono::milliseconds timeout = 20s,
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
  const auto deadline = Clock::now() + timeout;
  char buffer[65536];
  if (reset) *reset = false;
  while (Clock::now() < deadline) {
    pollfd entry{fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    if (entry.revents & POLLOUT) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && reset) *reset = errno == ECONNRESET;
      break;
    }
  }
  ::close(fd);
  return answer;
}

// The first answer in `raw`: status, headers and everything after the head as the body.
inline HttpReply parseReply(const std::string& raw) {
  HttpReply reply;
  reply.raw = raw;
  const auto end = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return reply;
  reply.status = std::atoi(raw.c_str() + 9);
  std::size_t line = raw.find("\r\n") + 2;
  while (line < end) {
    const auto next = raw.find("\r\n", line);
    const auto colon = raw.find(':', line);
    if (colon < next) {
      std::string value = raw.substr(colon + 1, next - colon - 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers.emplace_back(raw.substr(line, colon - line), value);
    }
    line = next + 2;
  }
  reply.body = raw.substr(end + 4);
  return reply;
}

// One HTTP/1.1 connection to 127.0.0.1:port, kept open between requests.
class Connection {
 public:
  // Throws when nobody listens, unless `mayFail`: then connected() tells.
  explicit Connection(int port, std::chrono::milliseconds timeout = 120s, bool mayFail = false) : timeout_(timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      const int error = errno;
      close();
      if (mayFail) return;
      throw std::runtime_error(std::string("connect: ") + std::strerror(error));
    }
    int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  bool connected() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Sends bytes; false when the peer stopped reading or the connection is gone.
  bool send(std::string_view data) {
    while (fd_ >= 0 && !data.empty()) {
      pollfd entry{fd_, POLLOUT, 0};
      if (::poll(&entry, 1, static_cast<int>(timeout_.count())) <= 0) return false;
      const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return fd_ >= 0;
  }

  // Sends `head` (request line and headers, ending in an empty line) and `body`, then reads one
  // answer, which throws when none comes. A server that answers before it has read the whole
  // body (a refused upload) still has its answer read.
  HttpReply exchange(std::string_view head, std::string_view body) {
    if (send(head) && !body.empty()) send(body);
    auto reply = read(timeout_);
    if (reply.status == 0) throw std::runtime_error("receive: no answer");
    return reply;
  }

  // Reads one answer; status 0 when none came complete within `limit`. Without a
  // Content-Length the body runs to the end of the stream.
  HttpReply read(std::chrono::milliseconds limit = 60s) {
    HttpReply reply;
    const auto deadline = Clock::now() + limit;
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(deadline)) return reply;
    std::istringstream lines(buffer_.substr(0, end));
    std::string line;
    std::getline(lines, line);
    if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0) return reply;
    const int status = std::atoi(line.c_str() + 9);
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers.emplace_back(line.substr(0, colon), value);
    }
    buffer_.erase(0, end + 4);
    std::optional<std::size_t> length;
    if (auto text = reply.header("Content-Length"); !text.empty()) length = std::stoull(text);
    if (status == 204 || status == 304) length = 0;
    if (length) {
      while (buffer_.size() < *length)
        if (!fill(deadline)) return reply;
      reply.body = buffer_.substr(0, *length);
      buffer_.erase(0, *length);
    } else {
      while (fill(deadline)) {
      }
      reply.body = std::move(buffer_);
      buffer_.clear();
    }
    reply.status = status;
    return reply;
  }

 private:
  // Reads more bytes; false at the end of the stream or at the deadline.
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
  std::chrono::milliseconds timeout_;
  std::string buffer_;
};

// ---- Waiting ---------------------------------------------------------------------------------------

// Polls `condition` until it holds or `limit` passes; returns whether it held. A condition that
// throws (a program not listening yet) counts as not holding.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 30s) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    try {
      if (condition()) return true;
    } catch (const std::exception&) {
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Processor time, user and system, that a process has used so far, in seconds (from /proc).
// Benchmarks print it beside wall-clock figures, which a busy machine stretches.
inline double processCpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) user = std::stoull(field);
    if (index == 15) {
      system = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---- Programs --------------------------------------------------------------------------------------

struct ProgramOptions {
  // The program and its arguments; the program is a path (no search of PATH).
  std::vector<std::string> command;
  // Added to the test's own environment (an empty value is set empty, which the programs read
  // as unset).
  std::map<std::string, std::string> env;
  // Where standard output and error go (appended). Default: a file in the program's scratch
  // folder, read by log().
  std::string log;

  // A service program (Mirelo-Service and its kin): it gets MIRELO_PORT (a free port, unless
  // `env` names one), MIRELO_DATA, MIRELO_NO_OPEN and a TMPDIR of its own, and the test's own
  // MIRELO_ variables are left out.
  bool service = false;
  // The service's data folder. Default: "data" in the scratch folder.
  std::string dataDir;
  // Whether to wait until GET /api/ready answers 204 and learn the request token from a served
  // page; throws when the program ends or is not ready within 60 s.
  bool waitReady = true;
  // Copies the service program into the scratch folder with this camera tool at USB/gphoto2
  // beside it (and empty camlibs and iolibs); "" with `cameraFolder` lays out the folders alone.
  std::string cameraTool;
  bool cameraFolder = false;
};

// A program started for a test, in a process group of its own. Destroying it ends it: SIGTERM,
// then SIGKILL after 20 s.
class Program {
 public:
  explicit Program(ProgramOptions options) : options_(std::move(options)) {
    scratch_ = temporaryDirectory("mirelo-program-");
    if (options_.log.empty()) options_.log = scratch_ + "/program.log";
    if (options_.service) {
      if (options_.dataDir.empty()) options_.dataDir = scratch_ + "/data";
      fs::create_directories(scratch_ + "/tmp");
      if (!options_.cameraTool.empty() || options_.cameraFolder) placeCameraTool();
    }
    start();
  }

  // A service program with the defaults above.
  static ProgramOptions service(std::string binary, std::string dataDir = {}) {
    ProgramOptions options;
    options.command = {std::move(binary)};
    options.service = true;
    options.dataDir = std::move(dataDir);
    return options;
  }

  ~Program() {
    stop();
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& scratch() const { return scratch_; }
  const std::string& dataDir() const { return options_.dataDir; }
  std::string path(std::string_view name) const { return options_.dataDir + "/" + std::string(name); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "http://" + host(); }
  // What the program wrote to standard output and standard error.
  std::string log() const { return readText(options_.log); }

  void signal(int number) {
    if (pid_ > 0) ::kill(-pid_, number);
  }

  // Waits for the program to end by itself; its exit status (128 + the signal when a signal
  // ended it), or nothing when it still runs after `timeout`.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (reap(false)) return exitStatus_;
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }
  // Whether the program has ended; reaps it when it has.
  bool exited() { return reap(false); }

  // Ends the program (SIGTERM, then SIGKILL after 20 s) and waits for it.
  void stop() {
    if (pid_ <= 0) return;
    signal(SIGTERM);
    if (!waitExit(20s)) {
      signal(SIGKILL);
      reap(true);
    }
  }

  // Stops the program and starts it again (a service on the same data folder, with a new port
  // and token).
  void restart() {
    stop();
    start();
  }

  // The request head the gate accepts: Host, and for POST the Origin and token. `extra` headers
  // are added as given; `withHost` false leaves the Host out.
  std::string head(std::string_view method, std::string_view target, std::size_t bodySize, const Headers& extra = {},
                   bool close = true, bool withHost = true) const {
    std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    if (withHost) text += "Host: " + host() + "\r\n";
    if (method == "POST") text += "Origin: " + origin() + "\r\nX-Mirelo-Token: " + token_ + "\r\n";
    for (const auto& [name, value] : extra) text += name + ": " + value + "\r\n";
    if (method != "GET" || bodySize > 0) text += "Content-Length: " + std::to_string(bodySize) + "\r\n";
    if (close) text += "Connection: close\r\n";
    return text + "\r\n";
  }

  // One request on a connection of its own, as the pages send it.
  HttpReply request(std::string_view method, std::string_view target, std::string_view body = {},
                    const Headers& extra = {}) const {
    Connection connection(port_);
    return connection.exchange(head(method, target, body.size(), extra), body);
  }
  HttpReply get(std::string_view target) const { return request("GET", target); }
  HttpReply post(std::string_view target, std::string_view body = {}, const Headers& extra = {}) const {
    return request("POST", target, body, extra);
  }
  // A request sent exactly as given: `headers` only (plus Host unless `withHost` is false), no
  // Origin or token; the raw answer is kept in the reply.
  HttpReply requestAsGiven(const std::string& method, const std::string& target, const std::string& body,
                           const Headers& headers, bool withHost = true) const {
    std::string raw = method + " " + target + " HTTP/1.1\r\n";
    if (withHost) raw += "Host: " + host() + "\r\n";
    for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
    if (!body.empty() || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "Connection: close\r\n\r\n" + body;
    return parseReply(exchangeRaw(port_, raw));
  }

 private:
  void placeCameraTool() {
    const std::string bin = scratch_ + "/bin";
    fs::create_directories(bin + "/USB/camlibs");
    fs::create_directories(bin + "/USB/iolibs");
    const std::string copy = bin + "/" + fs::path(options_.command.at(0)).filename().string();
    place(options_.command[0], copy);
    if (!options_.cameraTool.empty()) place(options_.cameraTool, bin + "/USB/gphoto2");
    options_.command[0] = copy;
  }

  // Hard-links `from` to `to`, or copies it when they lie on different file systems.
  static void place(const std::string& from, const std::string& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  }

  bool reap(bool block) {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, block ? 0 : WNOHANG) != pid_) return false;
    pid_ = -1;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  void start() {
    const bool choosePort = options_.service && !options_.env.contains("MIRELO_PORT");
    // A port found free may be taken before the service binds it: try another then.
    for (int attempt = 0; attempt < (choosePort ? 5 : 1); ++attempt) {
      port_ = choosePort ? freePort() : (options_.env.contains("MIRELO_PORT") ? std::stoi(options_.env["MIRELO_PORT"]) : 0);
      spawn();
      if (!options_.service || !options_.waitReady) return;
      if (waitReady()) break;
      if (attempt + 1 == (choosePort ? 5 : 1)) throw std::runtime_error("the service did not get ready: " + log());
    }
    // Empty when the page holds none in that form (a backend's own stored token may differ).
    token_ = findToken(get("/standalone").body);
  }

  void spawn() {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view text(*entry);
      const auto equals = text.find('=');
      if (equals == std::string_view::npos) continue;
      if (options_.service && text.starts_with("MIRELO_")) continue;
      env[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    if (options_.service) {
      env["MIRELO_PORT"] = std::to_string(port_);
      env["MIRELO_DATA"] = options_.dataDir;
      env["MIRELO_NO_OPEN"] = "1";
      env["TMPDIR"] = scratch_ + "/tmp";
    }
    for (const auto& [name, value] : options_.env) env[name] = value;
    std::vector<std::string> envText;
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    std::vector<char*> envp, argv;
    for (auto& text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> command = options_.command;
    for (auto& text : command) argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, options_.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The tests block no signals, but a runner might; the child starts with a clean mask, in a
    // process group of its own so that stopping it stops what it started.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    const int result = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    exitStatus_.reset();
    if (result != 0) {
      pid_ = -1;
      throw std::runtime_error("spawn " + command[0] + ": " + std::strerror(result));
    }
  }

  // False when the program ended first (its port was taken meanwhile) or did not get ready.
  bool waitReady() {
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      if (exited()) return false;
      Connection probe(port_, 2s, true);
      if (probe.connected() && probe.send(head("GET", "/api/ready", 0)) && probe.read(2s).status == 204) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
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

  ProgramOptions options_;
  std::string scratch_;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  int port_ = 0;
  std::string token_;
};

// Runs a program to its end; returns its exit status. Its output goes to `log`.
inline int run(const std::vector<std::string>& command, const fs::path& log) {
  Program program({.command = command, .log = log.string()});
  return program.waitExit(std::chrono::hours(1)).value_or(-1);
}

}  // namespace mirelo::testkit

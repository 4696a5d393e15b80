// Test support: child processes (the real service binaries, nginx), temporary folders, free
// loopback ports and a plain HTTP client that sends exactly the headers it is given.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace mirelo::testing {

namespace fs = std::filesystem;

inline std::string readText(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

inline void writeText(const fs::path& path, std::string_view text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!file) throw std::runtime_error("write " + path.string());
}

// A folder under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "mirelo-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  fs::path path_;
};

// A port that was free a moment ago. The kernel hands out ephemeral ports in turn, so another
// process rarely takes it before the caller binds it; callers that start a server retry anyway.
inline int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

struct HttpReply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};

// One request on a fresh connection to 127.0.0.1:port. No header is added but Content-Length.
inline HttpReply httpRequest(int port, std::string_view method, std::string_view target,
                             const std::vector<std::pair<std::string, std::string>>& headers, std::string body = {}) {
  namespace http = boost::beast::http;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  http::request<http::string_body> request(http::string_to_verb(method), std::string(target), 11);
  for (const auto& [name, value] : headers) request.set(name, value);
  if (!body.empty() || method == "POST") {
    request.body() = std::move(body);
    request.prepare_payload();
  }
  http::write(socket, request);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  if (method == "HEAD") parser.skip(true);
  http::read(socket, buffer, parser);
  HttpReply reply;
  reply.status = static_cast<int>(parser.get().result_int());
  reply.body = std::move(parser.get().body());
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = std::string(field.value());
  }
  boost::system::error_code ignored;
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  return reply;
}

// A child process with its own environment; its standard output and error go to `log`.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extraEnv,
               const fs::path& log) {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry; ++entry) {
      std::string_view text(*entry);
      const auto equals = text.find('=');
      if (equals != std::string_view::npos) env[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    for (const auto& [name, value] : extraEnv) {
      if (value.empty()) env.erase(name);
      else env[name] = value;
    }
    std::vector<std::string> envText;
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    std::vector<char*> envp, args;
    for (auto& text : envText) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& text : argvCopy) args.push_back(text.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // The tests block no signals, but a runner might; the child starts with a clean mask.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    const int result = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(result));
  }
  ~ChildProcess() { stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Whether the process has ended; reaps it when it has.
  bool exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }

  // Waits for the process to end; returns its exit status (-1 when a signal ended it).
  int wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // SIGTERM, then SIGKILL after 10 s; waits for the process.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!exited()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  pid_t pid_ = -1;
};

// Runs a program to its end; returns its exit status. Its output goes to `log`.
inline int run(const std::vector<std::string>& argv, const fs::path& log) {
  return ChildProcess(argv, {}, log).wait();
}

// Polls until `ready` holds, the process ends or 20 s pass.
template <class Ready>
bool waitUntil(ChildProcess& process, Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      if (ready()) return true;
    } catch (const std::exception&) {
      // not listening yet
    }
    if (process.exited()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A real service binary on a free loopback port with its own data directory (MIRELO_NO_OPEN set).
class ServiceProcess {
 public:
  enum class Build { Client, Backend };

  // `dataDir` may already hold files (a state.json to start from); it must outlive the process.
  ServiceProcess(Build build, fs::path dataDir, std::map<std::string, std::string> env = {})
      : build_(build), dataDir_(std::move(dataDir)) {
    const std::string binary = build == Build::Backend ? MIRELO_BACKEND_BIN : MIRELO_SERVICE_BIN;
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = freePort();
      env["MIRELO_PORT"] = std::to_string(port_);
      env["MIRELO_DATA"] = dataDir_.string();
      env["MIRELO_NO_OPEN"] = "1";
      log_ = dataDir_.parent_path() / (dataDir_.filename().string() + "-" + std::to_string(port_) + ".log");
      process_ = std::make_unique<ChildProcess>(std::vector<std::string>{binary}, env, log_);
      if (waitUntil(*process_, [&] { return get("/api/ready").status == 204; })) break;
      process_.reset();
    }
    if (!process_) throw std::runtime_error("service did not start: " + readText(log_));
    token_ = build == Build::Backend ? readText(dataDir_ / "token") : scrapeToken();
  }

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "http://" + host(); }
  const std::string& token() const { return token_; }
  const fs::path& dataDir() const { return dataDir_; }
  std::string log() const { return readText(log_); }
  void stop() { process_->stop(); }

  HttpReply get(std::string_view target, std::vector<std::pair<std::string, std::string>> headers = {}) const {
    headers.emplace_back("Host", host());
    return httpRequest(port_, "GET", target, headers);
  }
  // A POST as the pages send it: Origin and request token.
  HttpReply post(std::string_view target, std::string body,
                 std::vector<std::pair<std::string, std::string>> headers = {}) const {
    headers.emplace_back("Host", host());
    headers.emplace_back("Origin", origin());
    headers.emplace_back("X-Mirelo-Token", token_);
    return httpRequest(port_, "POST", target, headers, std::move(body));
  }

 private:
  // The served page is the built-in one with the token in place of its placeholder.
  std::string scrapeToken() const {
    const std::string source = readText(fs::path(MIRELO_SOURCE_DIR) / "service/web/standalone.html");
    const std::string served = get("/standalone").body;
    const auto at = source.find("__TOKEN__");
    if (at == std::string::npos || served.size() < at + 32) throw std::runtime_error("no token in /standalone");
    return served.substr(at, 32);
  }

  Build build_;
  fs::path dataDir_;
  fs::path log_;
  int port_ = 0;
  std::string token_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace mirelo::testing

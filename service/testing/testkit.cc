/*
 * Runs programs for tests, speaks HTTP to them over loopback, and helps with files, waiting and
 * timing. A Program spawns its command in a process group of its own; for a service it also
 * settles the port, polls /api/ready until that answers 204, and takes from the /standalone page
 * the token that later POST heads carry. Ordinary requests go through requestHead and a
 * Connection, which buffers input and cuts one answer at a time from it. Requests sent exactly as
 * given go through exchangeRaw and parseReply instead.
 */
#include "testkit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>

extern char** environ;

namespace mirelo::testkit {

// ---- Files ---------------------------------------------------------------------------------------

std::string readText(const fs::path& path) {
  // A file that cannot be opened reads as an empty string, not an error, so a log that does not
  // exist yet can be asked for.
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void writeText(const fs::path& path, std::string_view text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(text.data(), static_cast<std::streamsize>(text.size()));
  // A failed open is caught here too, since writing to an unopened stream fails.
  if (!file) throw std::runtime_error("write " + path.string());
}

std::string temporaryDirectory(const std::string& prefix) {
  // mkdtemp replaces the six X characters in place, so it needs a writable string, and that string
  // is then the folder's name.
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
  return pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code form keeps the destructor from throwing; a folder that cannot be removed is
  // left behind silently.
  fs::remove_all(path_, ec);
}

namespace {

// chattr's own exit status; its complaints are not the test's.
bool changeAttributes(const char* change, const std::string& path) {
  return run({"/usr/bin/chattr", change, path}, "/dev/null") == 0;
}

}  // namespace

Immutable::Immutable(std::string path) : path_(std::move(path)) {
  // The attribute needs privileges and a file system that supports it, so applied_ records whether
  // it was really set.
  applied_ = fs::exists("/usr/bin/chattr") && changeAttributes("+i", path_);
}

// Has to come before the file is deleted, since an immutable file cannot be removed. A second call
// does nothing, because applied_ is false by then.
void Immutable::release() {
  if (applied_) changeAttributes("-i", path_);
  applied_ = false;
}

// ---- Raw HTTP --------------------------------------------------------------------------------------

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port asks the kernel to pick a free one, which getsockname reads back. The socket
  // is closed before returning, so nothing reserves the port; Program::start() tries again if it
  // is lost.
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

std::string HttpReply::header(std::string_view name) const {
  // Names match without regard to case, and the first match wins. The lengths are compared first
  // because strncasecmp looks at name.size() characters only: "Content" would otherwise match
  // "Content-Length". A missing header and an empty one both give an empty string.
  for (const auto& [key, value] : headers)
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  return {};
}

// Sends the bytes unchanged and returns whatever came back by the server's close or the timeout,
// even a partial answer. A refused connection gives an empty string.
std::string exchangeRaw(int port, const std::string& bytes, std::chrono::milliseconds timeout, bool* reset) {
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
    // Writability is asked for only while bytes remain; an idle socket is nearly always writable,
    // and poll would then return at once each time round.
    pollfd entry{fd, static_cast<short>(POLLIN | (sent < bytes.size() ? POLLOUT : 0)), 0};
    if (::poll(&entry, 1, 100) <= 0) continue;
    if (entry.revents & POLLOUT) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      // A failed send does not end the loop: the server may have answered before taking the whole
      // request, and that answer is still to be read.
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      // Zero bytes is an orderly close; only a read that fails with ECONNRESET counts as a reset.
      if (n < 0 && reset) *reset = errno == ECONNRESET;
      break;
    }
  }
  ::close(fd);
  return answer;
}

HttpReply parseReply(const std::string& raw) {
  HttpReply reply;
  reply.raw = raw;
  const auto end = raw.find("\r\n\r\n");
  // Without a full HTTP/1.1 head, only `raw` is filled in.
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return reply;
  // Nine is the length of "HTTP/1.1 ", and atoi stops at the first character that is not a digit:
  // "HTTP/1.1 404 Not Found" gives 404.
  reply.status = std::atoi(raw.c_str() + 9);
  std::size_t line = raw.find("\r\n") + 2;
  while (line < end) {
    // The blank line closes the last header as well, so a line end is always found here; for that
    // last header it equals `end`.
    const auto next = raw.find("\r\n", line);
    const auto colon = raw.find(':', line);
    // A colon past the line's end belongs to a later header or the body, so a line without one is
    // skipped.
    if (colon < next) {
      std::string value = raw.substr(colon + 1, next - colon - 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers.emplace_back(raw.substr(line, colon - line), value);
    }
    line = next + 2;
  }
  reply.body = raw.substr(end + 4);
  // A streamed answer comes in chunks: the body is what they carry.
  if (reply.header("Transfer-Encoding") == "chunked") {
    std::string body;
    std::size_t at = 0;
    while (at < reply.body.size()) {
      const auto lineEnd = reply.body.find("\r\n", at);
      if (lineEnd == std::string::npos) break;
      // The size is hexadecimal and strtoul stops at the carriage return: "1a" gives 26. A zero
      // size marks the end.
      const std::size_t size = std::strtoul(reply.body.c_str() + at, nullptr, 16);
      if (size == 0) break;
      body.append(reply.body, lineEnd + 2, size);
      // Steps over the size line, the data and the line break after it. For
      // "5\r\nhello\r\n0\r\n\r\n", lineEnd is 1, the data starts at 3, and the next size line is
      // at 1 + 2 + 5 + 2 = 10. If the last chunk was cut short, append takes what is there and the
      // loop ends.
      at = lineEnd + 2 + size + 2;
    }
    reply.body = std::move(body);
  }
  return reply;
}

std::string pageToken(std::string_view page) {
  // The tag is matched character for character, so the page must write it in just this form. No
  // tag, or no closing quote, gives an empty token.
  static constexpr std::string_view kMeta = "<meta name=\"mirelo-token\" content=\"";
  const auto start = page.find(kMeta);
  if (start == std::string_view::npos) return {};
  const auto value = start + kMeta.size();
  const auto end = page.find('"', value);
  return end == std::string_view::npos ? std::string() : std::string(page.substr(value, end - value));
}

Connection::Connection(int port, std::chrono::milliseconds timeout, bool mayFail) : timeout_(timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    close();
    // Leaves an object without a connection, on which send() and fill() fail at once; waitReady()
    // counts on this while nothing listens yet.
    if (mayFail) return;
    throw std::runtime_error(std::string("connect: ") + std::strerror(error));
  }
  // exchange() sends head and body separately; without this option the kernel could hold back a
  // small second piece until the first is acknowledged.
  int on = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}
void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  // The -1 makes a second close harmless and marks the object as unconnected.
  fd_ = -1;
}


bool Connection::send(std::string_view data) {
  while (fd_ >= 0 && !data.empty()) {
    pollfd entry{fd_, POLLOUT, 0};
    // The timeout applies to each wait, not the whole transfer, so a slow receiver that keeps
    // taking data does not fail.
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

HttpReply Connection::exchange(std::string_view head, std::string_view body) {
  // A failed send is not reported here, since the server may have answered and closed without
  // reading the whole body; read() then decides.
  if (send(head) && !body.empty()) send(body);
  auto reply = read(timeout_);
  if (reply.status == 0) throw std::runtime_error("receive: no answer");
  return reply;
}

// Takes one answer off the front of buffer_ and leaves what follows for the next call. The status
// is set last, so an answer cut off by the deadline or a close keeps its initial status, even when
// headers were already parsed.
HttpReply Connection::read(std::chrono::milliseconds limit) {
  HttpReply reply;
  const auto deadline = Clock::now() + limit;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return reply;
  std::istringstream lines(buffer_.substr(0, end));
  std::string line;
  std::getline(lines, line);
  // Twelve characters are the least that hold a version and a three-digit status, as in "HTTP/1.1
  // 204".
  if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0) return reply;
  const int status = std::atoi(line.c_str() + 9);
  while (std::getline(lines, line)) {
    // getline splits at the line feed only, which leaves the carriage return behind.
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
  // These statuses never carry a body, whatever the headers say; waiting for one would last until
  // the deadline.
  if (status == 204 || status == 304) length = 0;
  if (length) {
    while (buffer_.size() < *length)
      if (!fill(deadline)) return reply;
    reply.body = buffer_.substr(0, *length);
    // Only the declared length is removed: with 30 bytes buffered and a length of 20, the last 10
    // stay as the start of the next answer.
    buffer_.erase(0, *length);
  } else {
    // Without a length the body runs until the server closes or the deadline passes.
    while (fill(deadline)) {
    }
    reply.body = std::move(buffer_);
    buffer_.clear();
  }
  reply.status = status;
  return reply;
}

// Adds the bytes of one receive to buffer_. False covers a closed connection, an error and a
// passed deadline alike.
bool Connection::fill(Clock::time_point deadline) {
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

// ---- Waiting ---------------------------------------------------------------------------------------

double processCpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  // The second field is the command name in parentheses, which may itself hold spaces and
  // parentheses. Reading therefore starts after the last ")" and its space, at field 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int index = 3; fields >> field; ++index) {
    // Fields 14 and 15 are the user and system time in clock ticks; at 100 ticks a second, 200 +
    // 50 of them make 2.5 seconds.
    if (index == 14) user = std::stoull(field);
    if (index == 15) {
      system = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---- Programs --------------------------------------------------------------------------------------

Program::Program(ProgramOptions options) : options_(std::move(options)) {
  scratch_ = temporaryDirectory("mirelo-program-");
  // A default log or data folder lies in the scratch folder and goes with it; paths given by the
  // caller outlive the Program.
  if (options_.log.empty()) options_.log = scratch_ + "/program.log";
  if (options_.service) {
    if (options_.dataDir.empty()) options_.dataDir = scratch_ + "/data";
    fs::create_directories(scratch_ + "/tmp");
    // Must come before start(), as it changes the command that is run.
    if (!options_.cameraTool.empty() || options_.cameraFolder) placeCameraTool();
  }
  start();
}

ProgramOptions Program::service(std::string binary, std::string dataDir) {
  ProgramOptions options;
  options.command = {std::move(binary)};
  options.service = true;
  options.dataDir = std::move(dataDir);
  return options;
}

Program::~Program() {
  // The process goes first, since it may still be writing into the scratch folder.
  stop();
  std::error_code ec;
  fs::remove_all(scratch_, ec);
}

void Program::signal(int number) {
  // A negative number addresses the whole process group. The check matters: with pid_ at -1 the
  // target would be process 1, and with 0 the test's own group.
  if (pid_ > 0) ::kill(-pid_, number);
}

std::optional<int> Program::waitExit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Looking before checking the time means a zero timeout still notices a process that has
    // ended. The status is kept, so later calls return it again.
    if (reap(false)) return exitStatus_;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

void Program::stop() {
  if (pid_ <= 0) return;
  signal(SIGTERM);
  if (!waitExit(20s)) {
    signal(SIGKILL);
    // SIGKILL cannot be caught or ignored, so the blocking wait comes to an end.
    reap(true);
  }
}

// Keeps the options, and with them the data folder and the log, which is appended to. A service
// whose port was not fixed may come back on another one, and its token is read again.
void Program::restart() {
  stop();
  start();
}

std::string Program::head(std::string_view method, std::string_view target, std::size_t bodySize, const Headers& extra,
                          bool close, bool withHost) const {
  return requestHead(method, target, bodySize, host(), token_, extra, close, withHost);
}

HttpReply Program::request(std::string_view method, std::string_view target, std::string_view body,
                           const Headers& extra) const {
  Connection connection(port_);
  return connection.exchange(head(method, target, body.size(), extra), body);
}

HttpReply Program::requestAsGiven(const std::string& method, const std::string& target, const std::string& body,
                                  const Headers& headers, bool withHost) const {
  std::string raw = method + " " + target + " HTTP/1.1\r\n";
  if (withHost) raw += "Host: " + host() + "\r\n";
  for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
  // A POST states its length even when it is 0, while other methods do so only with a body.
  if (!body.empty() || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // exchangeRaw reads until the server closes, so the request has to ask for that.
  raw += "Connection: close\r\n\r\n" + body;
  return parseReply(exchangeRaw(port_, raw));
}

namespace {

// Hard-links `from` to `to`, or copies it when they lie on different file systems.
void place(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace

// Puts the service's binary and a USB folder side by side under scratch_/bin and makes the command
// point there. Without a cameraTool the folders are still made, but hold no gphoto2.
void Program::placeCameraTool() {
  const std::string bin = scratch_ + "/bin";
  fs::create_directories(bin + "/USB/camlibs");
  fs::create_directories(bin + "/USB/iolibs");
  const std::string copy = bin + "/" + fs::path(options_.command.at(0)).filename().string();
  place(options_.command[0], copy);
  if (!options_.cameraTool.empty()) place(options_.cameraTool, bin + "/USB/gphoto2");
  options_.command[0] = copy;
}

bool Program::reap(bool block) {
  // Nothing running counts as reaped, so waitExit() returns the stored status at once.
  if (pid_ <= 0) return true;
  int status = 0;
  if (::waitpid(pid_, &status, block ? 0 : WNOHANG) != pid_) return false;
  // Once waited for, the number may go to another process, so it is forgotten before anything can
  // signal it.
  pid_ = -1;
  // Death by a signal is reported as shells do it: SIGKILL, number 9, gives 137.
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return true;
}

void Program::start() {
  // A port set by the caller is used as it stands and gets a single attempt.
  const bool choosePort = options_.service && !options_.env.contains("MIRELO_PORT");
  // A port found free may be taken before the service binds it: try another then.
  for (int attempt = 0; attempt < (choosePort ? 5 : 1); ++attempt) {
    port_ = choosePort ? freePort() : (options_.env.contains("MIRELO_PORT") ? std::stoi(options_.env["MIRELO_PORT"]) : 0);
    spawn();
    // Plain programs, and services told not to wait, return right after the spawn, without a token
    // being read.
    if (!options_.service || !options_.waitReady) return;
    if (waitReady()) break;
    if (attempt + 1 == (choosePort ? 5 : 1)) throw std::runtime_error("the service did not get ready: " + log());
  }
  // Empty when the page carries none (a backend's own stored token may differ).
  token_ = pageToken(get("/standalone").body);
}

void Program::spawn() {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // MIRELO_ variables of the test's own environment are dropped, so settings of the surrounding
    // shell do not reach the service.
    if (options_.service && text.starts_with("MIRELO_")) continue;
    env[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
  if (options_.service) {
    env["MIRELO_PORT"] = std::to_string(port_);
    env["MIRELO_DATA"] = options_.dataDir;
    env["MIRELO_NO_OPEN"] = "1";
    env["TMPDIR"] = scratch_ + "/tmp";
  }
  // Applied last, so the caller's values win over both the inherited ones and those set above.
  for (const auto& [name, value] : options_.env) env[name] = value;
  std::vector<std::string> envText;
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  std::vector<char*> envp, argv;
  // The pointers lead into envText, which must be complete by now, as growing it could move the
  // strings. It and `command` have to live until the spawn.
  for (auto& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> command = options_.command;
  for (auto& text : command) argv.push_back(text.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Appending keeps the output of earlier starts when the program is restarted.
  posix_spawn_file_actions_addopen(&actions, 1, options_.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Comes after descriptor 1 is opened, so errors land in the same log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // The tests block no signals, but a runner might; the child starts with a clean mask, in a
  // process group of its own so that stopping it stops what it started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Zero gives the child a new group numbered by its own pid, which is what signal() addresses.
  posix_spawnattr_setpgroup(&attributes, 0);
  // The mask and the group take effect only when their flags are set.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  // The path is not searched for, so commands need a full or relative path.
  const int result = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  exitStatus_.reset();
  // posix_spawn returns the error number itself rather than setting errno.
  if (result != 0) {
    pid_ = -1;
    throw std::runtime_error("spawn " + command[0] + ": " + std::strerror(result));
  }
}

bool Program::waitReady() {
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    // A service that has already ended, for instance because its port was taken, fails at once
    // instead of using up the minute.
    if (exited()) return false;
    Connection probe(port_, 2s, true);
    if (probe.connected() && probe.send(head("GET", "/api/ready", 0)) && probe.read(2s).status == 204) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string requestHead(std::string_view method, std::string_view target, std::size_t bodySize, const std::string& host,
                        const std::string& token, const Headers& extra, bool close, bool withHost) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (withHost) text += "Host: " + host + "\r\n";
  // Only a POST carries Origin and the token, so other methods that need them must pass them in
  // `extra`.
  if (method == "POST") text += "Origin: http://" + host + "\r\nX-Mirelo-Token: " + token + "\r\n";
  for (const auto& [name, value] : extra) text += name + ": " + value + "\r\n";
  // A GET without a body has no length line; another method states 0 when its body is empty.
  if (method != "GET" || bodySize > 0) text += "Content-Length: " + std::to_string(bodySize) + "\r\n";
  if (close) text += "Connection: close\r\n";
  return text + "\r\n";
}

int run(const std::vector<std::string>& command, const fs::path& log) {
  Program program({.command = command, .log = log.string()});
  // A command still running after an hour gives -1, and the Program's destructor then stops it.
  // Output is appended to the log, so repeated runs on one file add up.
  return program.waitExit(std::chrono::hours(1)).value_or(-1);
}

double medianMilliseconds(int runs, const std::function<void()>& work) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  // For an even count this is the upper of the two middle values: of 4 runs, the third fastest.
  // `runs` must be at least 1, or there is no element to return.
  return times[times.size() / 2];
}

}  // namespace mirelo::testkit

// Test support for the tests and benchmarks: temporary folders, a guard that makes a folder
// unwritable even for root, a raw HTTP/1.1 client, one launcher for any program (the service
// programs on a free port with their own data folder, ready and with their request token learnt;
// or any other tool with its own environment), and `eventually`. A library of its own
// (mirelo-testkit), free of the service's code. Failures of the support itself throw
// std::runtime_error.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

namespace mirelo::testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

// ---- Files ---------------------------------------------------------------------------------------

std::string readText(const fs::path& path);
void writeText(const fs::path& path, std::string_view text);

// A new folder under the system's temporary directory (TMPDIR), named after `prefix`. Prefer
// TempDir, which removes it again.
std::string temporaryDirectory(const std::string& prefix = "mirelo-test-");

// A temporary folder removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "mirelo-test-") : path_(temporaryDirectory(prefix)) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return fs::path(path_) / name; }

 private:
  std::string path_;
};

// Makes a file or folder immutable (chattr +i), which refuses every write, root's included, and
// makes it mutable again when it goes, however the test ends. Where the file system or the
// user cannot (no chattr, no CAP_LINUX_IMMUTABLE), applied() is false and nothing changed; a
// test then skips.
class Immutable {
 public:
  explicit Immutable(std::string path);
  ~Immutable() { release(); }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool applied() const { return applied_; }
  // Makes it mutable again before the guard goes.
  void release();

 private:
  std::string path_;
  bool applied_ = false;
};

// ---- Raw HTTP --------------------------------------------------------------------------------------

// A free TCP port on the loopback address (free when asked; a program binds it moments later).
int freePort();

struct HttpReply {
  int status = 0;  // 0: no (complete) answer
  Headers headers;
  std::string body;
  // The whole answer as received, when read by exchangeRaw.
  std::string raw;

  // A header's value (name compared without regard to case); empty when absent.
  std::string header(std::string_view name) const;
};

// Sends raw bytes to 127.0.0.1:port and reads until the peer closes or `timeout` passes. The
// request should carry "Connection: close" unless the test wants to see the connection kept.
std::string exchangeRaw(int port, const std::string& bytes, std::chrono::milliseconds timeout = 20s,
                        bool* reset = nullptr);

// The first answer in `raw`: status, headers and everything after the head as the body.
HttpReply parseReply(const std::string& raw);

// The request token a served page carries in <meta name="mirelo-token" content="…">; empty when
// it has none.
std::string pageToken(std::string_view page);

// One HTTP/1.1 connection to 127.0.0.1:port, kept open between requests.
class Connection {
 public:
  // Throws when nobody listens, unless `mayFail`: then connected() tells.
  explicit Connection(int port, std::chrono::milliseconds timeout = 120s, bool mayFail = false);
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }
  bool connected() const { return fd_ >= 0; }
  void close();

  // Sends bytes; false when the peer stopped reading or the connection is gone.
  bool send(std::string_view data);

  // Sends `head` (request line and headers, ending in an empty line) and `body`, then reads one
  // answer, which throws when none comes. A server that answers before it has read the whole
  // body (a refused upload) still has its answer read.
  HttpReply exchange(std::string_view head, std::string_view body);

  // Reads one answer; status 0 when none came complete within `limit`. Without a
  // Content-Length the body runs to the end of the stream.
  HttpReply read(std::chrono::milliseconds limit = 60s);

 private:
  // Reads more bytes; false at the end of the stream or at the deadline.
  bool fill(Clock::time_point deadline);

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
double processCpuSeconds(pid_t pid);

// The median wall-clock time of `runs` calls of `work`, in milliseconds.
double medianMilliseconds(int runs, const std::function<void()>& work);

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
  explicit Program(ProgramOptions options);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // A service program with the defaults above.
  static ProgramOptions service(std::string binary, std::string dataDir = {});

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  const std::string& scratch() const { return scratch_; }
  const std::string& dataDir() const { return options_.dataDir; }
  std::string path(std::string_view name) const { return options_.dataDir + "/" + std::string(name); }
  // The address the service answers to: its port, or the site's it shares with other nodes
  // (MIRELO_SITE_PORT).
  std::string host() const {
    const auto site = options_.env.find("MIRELO_SITE_PORT");
    return "127.0.0.1:" + (site != options_.env.end() && !site->second.empty() ? site->second : std::to_string(port_));
  }
  std::string origin() const { return "http://" + host(); }
  // What the program wrote to standard output and standard error.
  std::string log() const { return readText(options_.log); }

  void signal(int number);

  // Waits for the program to end by itself; its exit status (128 + the signal when a signal
  // ended it), or nothing when it still runs after `timeout`.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 10s);
  // Whether the program has ended; reaps it when it has.
  bool exited() { return reap(false); }

  // Ends the program (SIGTERM, then SIGKILL after 20 s) and waits for it.
  void stop();

  // Stops the program and starts it again (a service on the same data folder, with a new port
  // and token).
  void restart();

  // The request head the gate accepts: Host, and for POST the Origin and token. `extra` headers
  // are added as given; `withHost` false leaves the Host out.
  std::string head(std::string_view method, std::string_view target, std::size_t bodySize, const Headers& extra = {},
                   bool close = true, bool withHost = true) const;

  // One request on a connection of its own, as the pages send it.
  HttpReply request(std::string_view method, std::string_view target, std::string_view body = {},
                    const Headers& extra = {}) const;
  HttpReply get(std::string_view target) const { return request("GET", target); }
  HttpReply post(std::string_view target, std::string_view body = {}, const Headers& extra = {}) const {
    return request("POST", target, body, extra);
  }
  // A request sent exactly as given: `headers` only (plus Host unless `withHost` is false), no
  // Origin or token; the raw answer is kept in the reply.
  HttpReply requestAsGiven(const std::string& method, const std::string& target, const std::string& body,
                           const Headers& headers, bool withHost = true) const;

 private:
  void placeCameraTool();
  bool reap(bool block);
  void start();
  void spawn();
  // False when the program ended first (its port was taken meanwhile) or did not get ready.
  bool waitReady();

  ProgramOptions options_;
  std::string scratch_;
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  int port_ = 0;
  std::string token_;
};

// The request head the gate accepts from a page at `host`: Host, and for POST the Origin and
// `token`; `extra` headers as given.
std::string requestHead(std::string_view method, std::string_view target, std::size_t bodySize, const std::string& host,
                        const std::string& token, const Headers& extra = {}, bool close = true, bool withHost = true);

// Runs a program to its end; returns its exit status. Its output goes to `log`.
int run(const std::vector<std::string>& command, const fs::path& log);

}  // namespace mirelo::testkit

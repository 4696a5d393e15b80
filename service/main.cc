// Mirelo-Service: the booth's local service (client mode) or the publishing server (backend
// mode), fixed when the program is built.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app.h"
#include "log.h"

#ifndef MIRELO_MODE
#define MIRELO_MODE "client"
#endif

extern char** environ;

namespace mirelo {
namespace {

constexpr std::string_view kMode = MIRELO_MODE;
constexpr auto kCloudPassEvery = std::chrono::seconds(60);

[[noreturn]] void fatal(std::string_view text) {
  logLine(text);
  std::_Exit(1);
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool spawnDetached(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The browser's chatter does not belong in the service's log.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int result = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) return false;
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  return true;
}

// Opens the origin in a Chromium-family browser, else in the desktop's default browser.
void openBrowser(const std::string& origin) {
  for (const char* browser : {"chromium", "google-chrome"}) {
    std::vector<std::string> arguments{browser};
    // Chromium refuses to start as root without this.
    if (geteuid() == 0) arguments.emplace_back("--no-sandbox");
    arguments.push_back(origin);
    if (spawnDetached(arguments)) return;
  }
  spawnDetached({"xdg-open", origin});
}

std::string dataDirectory() {
  if (auto data = environment("MIRELO_DATA"); !data.empty()) return data;
  std::string config = environment("XDG_CONFIG_HOME");
  if (config.empty()) {
    const std::string home = environment("HOME");
    if (home.empty()) fatal("neither $XDG_CONFIG_HOME nor $HOME are defined");
    config = home + "/.config";
  }
  return config + "/Mirelo/" + std::string(kMode);
}

// Reads a whole file. Returns false with the error text; `missing` tells a file that is not there.
bool readFile(const std::string& path, std::string& out, std::string& error, bool& missing) {
  missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    error = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat info{};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) out.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[1 << 16];
  for (;;) {
    const std::size_t room = out.capacity() - out.size();
    if (room > 0) {
      // Read straight into the string's spare room.
      const std::size_t before = out.size();
      out.resize(out.capacity());
      const ssize_t got = ::read(fd, out.data() + before, room);
      out.resize(before + (got > 0 ? static_cast<std::size_t>(got) : 0));
      if (got == 0) break;
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        error = "read " + path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
      }
      continue;
    }
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = "read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return true;
}

State loadState(const std::string& dir) {
  State state;
  auto text = std::make_shared<std::string>();
  std::string error;
  bool missing = false;
  if (!readFile(dir + "/state.json", *text, error, missing)) {
    if (!missing) fatal(error);
  } else if (!mirelo::loadState(std::move(text), state, &error)) {
    fatal(error);
  }
  if (!state.Events) state.Events.emplace();
  return state;
}

std::string backendToken(const std::string& dir) {
  std::string token, error;
  bool missing = false;
  // An empty token would let every request through the checks that compare against it.
  if (readFile(dir + "/token", token, error, missing) && !token.empty()) return token;
  token = randID();
  if (auto status = atomic(dir + "/token", token); !status.ok()) fatal(status.error);
  return token;
}

// Runs a cloud pass every minute; a pass that overruns lets one tick wait and drops the rest.
void startCloudTask(App& app) {
  std::thread([&app] {
    auto next = std::chrono::steady_clock::now() + kCloudPassEvery;
    for (;;) {
      std::this_thread::sleep_until(next);
      app.syncCloudPhotos();
      const auto finished = std::chrono::steady_clock::now();
      next += kCloudPassEvery;
      while (next + kCloudPassEvery <= finished) next += kCloudPassEvery;
    }
  }).detach();
}

void startSignalTask(App& app, sigset_t signals) {
  std::thread([&app, signals] {
    int number = 0;
    sigwait(&signals, &number);
    app.stopCamera();
    // Answers already under way (a still) get a moment to go out.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::fflush(stderr);
    std::_Exit(0);
  }).detach();
}

int run() {
  const Mode mode = kMode == "backend" ? Mode::Backend : Mode::Client;
  // Every thread inherits this mask, so only the signal task sees SIGTERM and SIGINT.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::string port = environment("MIRELO_PORT");
  if (port.empty()) port = mode == Mode::Backend ? "8767" : "8768";
  const bool openBrowsers = environment("MIRELO_NO_OPEN").empty();
  const std::string dir = dataDirectory();
  for (const auto& folder : {dir, dir + "/photos", dir + "/outbox"})
    if (auto status = makeDirectories(folder); !status.ok()) fatal(status.error);

  State state = loadState(dir);
  const std::string token = mode == Mode::Backend ? backendToken(dir) : randID();
  App app({.mode = mode, .dir = dir, .port = port, .token = token});
  app.s = std::move(state);

  Server server(ServerLimits{}, [&app](Request& request, Response& response) { app.ServeHTTP(request, response); });
  if (auto error = server.listen(port); !error.empty()) {
    if (openBrowsers) openBrowser(app.origin);
    fatal(error);
  }
  logLine("Mirelo " + std::string(kMode) + " " + app.origin);
  startSignalTask(app, signals);
  if (openBrowsers) openBrowser(app.origin);
  if (mode == Mode::Client) startCloudTask(app);
  fatal(server.serve());
}

}  // namespace
}  // namespace mirelo

int main() { return mirelo::run(); }

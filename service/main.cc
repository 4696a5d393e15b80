// Mirelo-Service: the booth's local service (client mode) or the publishing server (backend
// mode), fixed when the program is built.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app.h"
#include "database_state.h"
#include "log.h"
#include "temporaries.h"
#include "files.h"
#include "ids.h"

#ifndef MIRELO_MODE
#define MIRELO_MODE "client"
#endif

// Only the simulator-bound test programs set this; the shipped ones keep the built-in origin.
#ifdef MIRELO_TEST_WORKBENCH_ORIGIN
#define MIRELO_PROGRAM_WORKBENCH_ORIGIN MIRELO_TEST_WORKBENCH_ORIGIN
#else
#define MIRELO_PROGRAM_WORKBENCH_ORIGIN MIRELO_WORKBENCH_ORIGIN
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
  // The service blocks SIGTERM and SIGINT in every thread and ignores SIGPIPE; the browser must
  // start with neither.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int number : {SIGTERM, SIGINT, SIGPIPE}) sigaddset(&defaults, number);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int result = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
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

// The booth's buttons. The test programs read a folder of pipes instead, when told to: each
// pipe is a device named after its file, without USB ids.
TriggerSourceOptions triggerSource() {
#ifdef MIRELO_TEST_INPUT_FOLDER
  if (auto folder = environment("MIRELO_TEST_INPUT_FOLDER"); !folder.empty())
    return {.folder = folder,
            .watch = TriggerSourceOptions::Watch::Folder,
            .identify = [](int, const std::string& path) -> ErrorOr<InputIdentity> {
              return InputIdentity{.name = path.substr(path.rfind('/') + 1)};
            }};
#endif
  return {};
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

State startState(const std::string& dir) {
  auto state = readStateFile(dir + "/state.json");
  if (!state) fatal(state.error());
  if (!state->Events) state->Events.emplace();
  return std::move(*state);
}

std::string backendToken(const std::string& dir) {
  // An empty token would let every request through the checks that compare against it; a token
  // that cannot be read is replaced.
  if (auto stored = readFile(dir + "/token"); stored && !stored->empty()) return std::move(*stored);
  const std::string token = randID();
  if (auto status = atomic(dir + "/token", token); !status.ok()) fatal(status.error);
  return token;
}

// The backend's shared state: the schema brought up to date, a file-based backend's state moved in
// on the first start, the sync key the nodes share. A database that is not there yet (starting
// beside this node) is waited for a while.
std::string openDatabase(const std::shared_ptr<Database>& database, const std::string& dir, const State& files) {
  const bool hasFiles = ::access((dir + "/state.json").c_str(), F_OK) == 0 ||
                        ::access((dir + "/fleet.json").c_str(), F_OK) == 0 ||
                        ::access((dir + "/token").c_str(), F_OK) == 0;
  std::string fileToken;
  if (auto stored = readFile(dir + "/token"); stored && !stored->empty()) fileToken = std::move(*stored);
  const auto fleet = Fleet(dir + "/fleet.json").entries();
  std::string token;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto before = migrate(*database, [&](DatabaseConnection& db, int) -> Status {
      if (hasFiles) {
        auto imported = importFiles(db, files, fleet, fileToken);
        if (!imported) return imported.status();
        if (*imported)
          logLine("moved this folder's state into the database: " + std::to_string(files.Events ? files.Events->size() : 0) +
                  " events, " + std::to_string(fleet.size()) + " booths, the sync key");
      }
      auto key = sharedSyncKey(db, fileToken.empty() ? randID() : fileToken);
      if (!key) return key.status();
      token = std::move(*key);
      return Status::Ok();
    });
    if (before) {
      if (*before < schemaVersion())
        logLine("database schema " + std::to_string(*before) + " → " + std::to_string(schemaVersion()));
      return token;
    }
    if (before.code() != StatusCode::Unavailable || std::chrono::steady_clock::now() > deadline)
      fatal("database: " + before.error());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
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
    // The pages' streams end first, so that their connections are closed, not cut, at the exit.
    app.stopNews();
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

  // Before anything is served, so that no write of this run can be under way.
  if (const int removed = removeStaleTemporaries(dir); removed > 0)
    logLine("removed " + std::to_string(removed) + " temporary files left by interrupted writes");
  State state = startState(dir);
  std::shared_ptr<Database> database;
  std::string token;
  std::string sitePort;
  PhotoStoreConfig photoStore;
  if (mode == Mode::Backend) {
    auto url = databaseURL([](const char* name) { return environment(name); }, dir + "/database.conf");
    if (!url) fatal(url.error());
    if (!url->empty()) {
      database = std::make_shared<Database>(DatabaseOptions{.url = std::move(*url)});
      token = openDatabase(database, dir, state);
      logLine("state kept in the database");
    } else {
      token = backendToken(dir);
    }
    // Nodes of one site behind one front all answer to the site's address.
    sitePort = environment("MIRELO_SITE_PORT");
    auto config = photoStoreConfig([](const char* name) { return environment(name); }, dir + "/photo-store.conf");
    if (!config) fatal(config.error());
    photoStore = std::move(*config);
    if (photoStore.s3) logLine("photos go to " + photoStore.settings.endpoint + "/" + photoStore.settings.bucket);
  } else {
    token = randID();
  }
  // Set member by member: from a designated temporary, GCC 12 at -O3 warns that the camera's
  // tool path may be used uninitialised.
  AppOptions options;
  options.mode = mode;
  options.dir = dir;
  options.port = port;
  options.sitePort = sitePort;
  options.token = token;
  options.workbenchOrigin = MIRELO_PROGRAM_WORKBENCH_ORIGIN;
  options.photoStore = std::move(photoStore);
  options.triggers = triggerSource();
  App app(std::move(options));
  app.adoptState(std::move(state));
  if (database)
    if (auto status = app.keepStateIn(std::make_unique<DatabaseStateKeeping>(database),
                                      std::make_unique<DatabaseFleetKeeping>(database));
        !status.ok())
      fatal("database: " + status.error);

  Server server(ServerLimits{}, [&app](Request& request, Response& response) { app.ServeHTTP(request, response); });
  if (auto error = server.listen(port); !error.empty()) {
    if (openBrowsers) openBrowser(app.site().origin);
    fatal(error);
  }
  logLine("Mirelo " + std::string(kMode) + " " + app.site().origin);
  startSignalTask(app, signals);
  if (openBrowsers) openBrowser(app.site().origin);
  if (mode == Mode::Client) {
    app.resumeSignIn();
    startCloudTask(app);
    app.startReporting();
    app.startLocalShare();
  }
  fatal(server.serve());
}

}  // namespace
}  // namespace mirelo

int main() { return mirelo::run(); }

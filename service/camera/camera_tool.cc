/*
 * Finds the gphoto2 program, builds its environment and starts it in the ways the service needs.
 * Each run takes its environment from CameraTool::environment(), which lays the configured entries
 * over cameraEnvironment(), itself the service's own environment with the driver folders replaced.
 * query() locates the tool itself, while startLiveView(), reset() and run() take a path the caller
 * already has. Apart from these, releaseSystemCamera() ends the desktop's camera daemon, looking
 * through /proc first.
 */
#include "camera_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string_view>

extern char** environ;

namespace mirelo {

namespace {

// The daemon that claims PTP cameras on this desktop.
constexpr const char* kCameraDaemon = "gvfsd-gphoto2";
constexpr std::string_view kToolMissing = "USB 相机组件不可用";

bool present(const std::string& path) {
  struct stat info{};
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

}  // namespace

// readlink() adds no terminating zero, so the path is built from the returned length. If the link
// cannot be read the result is empty, which locate() reports as no tool. An executable at
// /opt/app/service gives /opt/app/USB/gphoto2.
std::string toolBesideExecutable() {
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return {};
  const std::string executable(self, static_cast<std::size_t>(length));
  return executable.substr(0, executable.rfind('/')) + "/USB/gphoto2";
}

std::vector<std::string> cameraEnvironment(const std::string& tool) {
  const std::string folder = tool.substr(0, tool.rfind('/'));
  std::vector<std::string> out;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text = *entry;
    // Inherited values are left out, not just followed by the new ones: with a name listed twice,
    // which entry the tool sees would depend on how it looks it up.
    if (text.starts_with("CAMLIBS=") || text.starts_with("IOLIBS=")) continue;
    out.emplace_back(text);
  }
  out.push_back("CAMLIBS=" + folder + "/camlibs");
  out.push_back("IOLIBS=" + folder + "/iolibs");
  return out;
}

namespace {

// Whether a process whose name is `name` (as the kernel keeps it, at most 15 bytes) runs, read
// from /proc: a few hundred small reads instead of starting a program that reads the same.
// True when /proc cannot be read, so that the caller falls back to asking.
bool processNamed(std::string_view name) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* directory = proc >= 0 ? ::fdopendir(proc) : nullptr;
  if (!directory) {
    // The descriptor belongs to the directory stream only once fdopendir() succeeds; until then it
    // is closed here, afterwards closedir() closes it.
    if (proc >= 0) ::close(proc);
    return true;
  }
  bool found = false;
  char comm[32];
  while (const dirent* entry = ::readdir(directory)) {
    // Only process folders begin with a digit from 1 to 9; the rest of /proc is passed over.
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string path = std::string(entry->d_name) + "/comm";
    const int file = ::openat(proc, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) continue;  // ended meanwhile
    const ssize_t got = ::read(file, comm, sizeof comm);
    ::close(file);
    // A process can also end between the open and the read, which then yields nothing.
    if (got <= 0) continue;
    std::string_view text(comm, static_cast<std::size_t>(got));
    // The kernel ends the name with a newline, which would spoil the exact comparison.
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text == name) {
      found = true;
      break;
    }
  }
  ::closedir(directory);
  return found;
}

}  // namespace

void releaseSystemCamera() {
  // Usually no daemon runs: then nothing is started. pkill still does the killing, and the
  // choice of whose daemon to end, when one does.
  if (!processNamed(kCameraDaemon)) return;
  // processNamed() looks at every user's processes, but -U limits the kill to this user's, so
  // pkill may find nothing to end. -x asks for the whole name, not a part of it.
  auto process = Subprocess::spawn(
      {.arguments = {"/usr/bin/pkill", "-KILL", "-U", std::to_string(::getuid()), "-x", kCameraDaemon}});
  if (process) (*process)->wait();
}

// ---- CameraTool ---------------------------------------------------------------------------------

CameraTool::CameraTool(CameraToolOptions options) : options_(std::move(options)) {}

std::string CameraTool::locate() const { return present(options_.path) ? options_.path : std::string(); }

std::vector<std::string> CameraTool::environment(const std::string& tool) const {
  std::vector<std::string> out = cameraEnvironment(tool);
  for (const auto& entry : options_.environment) {
    // The name keeps its '=', so an entry for CAMLIBS replaces "CAMLIBS=…" but not a longer name
    // such as "CAMLIBS_X=…". Of two configured entries with one name, the later wins, as the
    // earlier is erased from the list too.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(out, [&](const std::string& inherited) { return inherited.starts_with(name); });
    out.push_back(entry);
  }
  return out;
}

// Error output stays out of the pipe, since messages mixed into it would land among the JPEG
// bytes. No time limit is set here; ending the process is left to whoever holds it.
ErrorOr<std::unique_ptr<Subprocess>> CameraTool::startLiveView(const std::string& tool) const {
  return Subprocess::spawn({.arguments = {tool, "--capture-movie", "--stdout"},
                            .environment = environment(tool),
                            .standardOutput = Output::Pipe,
                            .standardError = Output::Inherit});
}

bool CameraTool::reset(const std::string& tool, std::chrono::milliseconds limit) const {
  const auto run = runWithLimit(
      {.arguments = {tool, "--reset"}, .environment = environment(tool), .standardError = Output::Inherit}, limit);
  // A run that did not start, one killed at the limit and one that ended with a failure all give
  // false.
  return run && !run->killed && run->status.success();
}

ErrorOr<BoundedRun> CameraTool::run(const std::string& tool, std::vector<std::string> arguments,
                                    const std::string& folder, RunLimits limits) const {
  arguments.insert(arguments.begin(), tool);
  return runUntil({.arguments = std::move(arguments),
                   .environment = environment(tool),
                   .directory = folder,
                   .standardError = Output::SameAsOutput},
                  limits);
}

ErrorOr<ToolResult> CameraTool::query(std::vector<std::string> arguments, std::chrono::milliseconds limit) const {
  const std::string tool = locate();
  if (tool.empty()) return Status::NotFound(std::string(kToolMissing));
  arguments.insert(arguments.begin(), tool);
  // Unlike run(), which keeps truncated output, a query that prints more than kOutputLimit comes
  // back as an error.
  return runToEnd({.arguments = std::move(arguments),
                   .environment = environment(tool),
                   .standardError = Output::SameAsOutput},
                  limit, kOutputLimit);
}

}  // namespace mirelo

#include "usb.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "ids.h"
#include "jpeg.h"
#include "text.h"
#include "frame_cutter.h"
#include "log.h"
#include "files.h"
#include "json.h"

extern char** environ;

namespace mirelo {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kToolMissing = "USB 相机组件不可用";
constexpr std::string_view kResetFailed = "USB 相机连接重置失败，请检查电源或其他占用相机的软件";
constexpr std::string_view kNoPicture = "未收到 USB 相机画面，请检查相机是否开机后重新连接";
constexpr std::string_view kPreviewFailed = "USB 相机取景失败，请确认相机开机、未被照片导入程序或桌面的相机自动挂载（gvfs）占用，并重新连接。";
constexpr std::string_view kPreviewStopped = "USB 相机已停止";
constexpr std::string_view kNotReady = "相机画面已中断，请重新连接后拍摄";
constexpr std::string_view kNoFolder = "无法创建相机下载目录";
constexpr std::string_view kShutterBusy = "相机未能释放快门。请确认镜头已转到拍摄位置并能对焦，然后再试";
constexpr std::string_view kCaptureTimeout = "读取相机照片超时";
constexpr std::string_view kCaptureFailed = "相机拍照或下载失败，请重试或在设置中改用快速取帧";
constexpr std::string_view kNoJPEG = "没有收到 JPEG 照片，请将相机画质设置为 JPEG 或 RAW + JPEG";
constexpr std::string_view kWaiting = "正在等待 USB 相机画面…";
constexpr std::string_view kCancelled = "拍照请求已取消";
constexpr std::string_view kNoFocus = "相机未能对焦，请再拍一次";
constexpr std::string_view kNotConnected = "相机未连接";
constexpr std::string_view kConnecting = "正在连接相机…";
constexpr std::string_view kTakingStill = "正在拍摄";
constexpr std::string_view kFramesStopped = "相机画面停止，正在重新连接";
constexpr std::string_view kLooking = "相机已断开，正在重新连接";
constexpr std::string_view kPowerOffKept = "未能关闭相机的自动关机，请在相机菜单中关闭";

// The daemon that claims PTP cameras on this desktop.
constexpr const char* kCameraDaemon = "gvfsd-gphoto2";

constexpr std::size_t kReadBuffer = 64 * 1024;
constexpr auto kPreviewWait = 2300ms;
constexpr auto kPreviewPoll = 60ms;
constexpr auto kResetLimit = 12s;
constexpr auto kInterruptWait = 5s;
constexpr auto kCaptureLimit = 19s;
// How often a capture looks at its deadline and its asker.
constexpr auto kCapturePoll = 50ms;
// A capture that failed while the camera answered is tried once more after this pause, if the
// still's time allows a whole new attempt.
constexpr auto kCaptureRetryPause = 300ms;
constexpr auto kRetryRoom = 5s;
// The supervisor: how often it looks, how long frames may stop before the camera counts as
// lost, its back-off between searches, and how long it looks without any page asking.
constexpr auto kWatchEvery = 250ms;
constexpr auto kStallLimit = 3s;
constexpr auto kFirstFrameWait = 8s;
constexpr auto kFirstSearch = 500ms;
constexpr auto kLongestSearch = 5s;
constexpr auto kUnwatched = 60s;
constexpr auto kConfigLimit = 5s;
// Time a still whose download failed has to come from the card.
constexpr auto kCardFetchLimit = 10s;
// Output of a capture kept for the log; the tool is chatty only when something is wrong.
constexpr std::size_t kCaptureOutputLimit = 64 * 1024;

std::string temporaryDirectory() {
  const char* value = std::getenv("TMPDIR");
  return value && *value ? value : "/tmp";
}

// The first downloaded file, in name order, that is a JPEG of acceptable size. RAW files and
// anything else the camera delivered are passed over.
bool pickJPEG(const std::string& folder, std::string& jpeg) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string lower = lowercase(name);
    if (!lower.ends_with(".jpg") && !lower.ends_with(".jpeg")) continue;
    const std::string path = folder + "/" + name;
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (info.st_size > kPhotoLimit) continue;
    auto content = readFile(path, {.limit = static_cast<std::size_t>(kPhotoLimit), .followLinks = false});
    if (!content || !hasJpegSignature(*content)) continue;
    jpeg = std::move(*content);
    return true;
  }
  return false;
}

std::string oneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

// ---- The tool and its environment ---------------------------------------------------------------

std::string cameraTool() {
  char self[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return {};
  const std::string executable(self, static_cast<std::size_t>(length));
  const std::string candidate = executable.substr(0, executable.rfind('/')) + "/USB/gphoto2";
  struct stat info{};
  if (::stat(candidate.c_str(), &info) != 0) return {};
  return candidate;
}

std::vector<std::string> cameraEnvironment(const std::string& tool) {
  const std::string folder = tool.substr(0, tool.rfind('/'));
  std::vector<std::string> out;
  for (char** entry = environ; *entry; ++entry) {
    const std::string_view text = *entry;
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
    if (proc >= 0) ::close(proc);
    return true;
  }
  bool found = false;
  char comm[32];
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const std::string path = std::string(entry->d_name) + "/comm";
    const int file = ::openat(proc, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) continue;  // ended meanwhile
    const ssize_t got = ::read(file, comm, sizeof comm);
    ::close(file);
    if (got <= 0) continue;
    std::string_view text(comm, static_cast<std::size_t>(got));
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
  auto process = Subprocess::spawn(
      {.arguments = {"/usr/bin/pkill", "-KILL", "-U", std::to_string(::getuid()), "-x", kCameraDaemon}});
  if (process) (*process)->wait();
}

// ---- LiveView -----------------------------------------------------------------------------------

void LiveView::beginLocked(Process process) {
  cmd_ = std::move(process.cmd);
  done_ = std::move(process.done);
  frame_.reset();
  err_.clear();
  last_ = {};
}

bool LiveView::store(const Subprocess* from, std::string frame, std::string* spare) {
  // Made shareable before the lock, so that the frame route never waits for an allocation.
  auto stored = std::make_shared<std::string>(std::move(frame));
  bool accepted = false;
  {
    std::lock_guard lock(mu);
    if (cmd_ && cmd_.get() == from) {
      frame_.swap(stored);
      last_ = Clock::now();
      accepted = true;
    }
  }
  // `stored` now holds a frame that no new reader can reach. Once no frame answer holds it
  // either, its storage is nobody's; the fence orders the last answer's reads before our reuse.
  if (spare && stored && stored.use_count() == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    *spare = std::move(*stored);
  }
  return accepted;
}

void LiveView::ended(const Subprocess* from, const ExitStatus& status) {
  std::lock_guard lock(mu);
  if (!cmd_ || cmd_.get() != from) return;
  cmd_.reset();
  err_ = status.success() ? kPreviewStopped : kPreviewFailed;
}

LiveView::Process LiveView::take() {
  Process taken;
  std::shared_ptr<std::string> dropped;
  std::lock_guard lock(mu);
  taken.cmd = std::move(cmd_);
  cmd_.reset();
  taken.done = done_;
  dropped = std::move(frame_);
  frame_.reset();
  return taken;
}

LiveView::Snapshot LiveView::snapshot() const {
  Snapshot view;
  const auto now = Clock::now();
  std::lock_guard lock(mu);
  view.frame = frame_;
  view.stamped = last_ != Clock::time_point{};
  view.age = now - last_;
  view.running = cmd_ != nullptr;
  view.err = err_;
  return view;
}

// ---- UsbCamera ----------------------------------------------------------------------------------

UsbCamera::UsbCamera(UsbCameraOptions options) : options_(std::move(options)) { status_.reason = kNotConnected; }

UsbCamera::~UsbCamera() {
  stop();
  std::unique_lock lock(readersMu_);
  readersDone_.wait(lock, [this] { return readers_ == 0; });
}

void UsbCamera::turnOffAutoPowerOff() {
  const std::string tool = cameraTool();
  if (tool.empty()) return;
  releaseSystemCamera();
  auto spawned = Subprocess::spawn({.arguments = {tool, "--quiet", "--set-config", "autopoweroff=0"},
                                    .environment = cameraEnvironment(tool),
                                    .standardOutput = Output::Pipe,
                                    .standardError = Output::SameAsOutput});
  if (!spawned) return;
  Subprocess* process = spawned->get();
  const auto deadline = Clock::now() + kConfigLimit;
  std::string output;
  char buffer[4096];
  while (process->output() >= 0 && Clock::now() < deadline) {
    pollfd entry{process->output(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(kCapturePoll.count())) <= 0) continue;
    const ssize_t got = ::read(process->output(), buffer, sizeof buffer);
    if (got > 0 && output.size() < kCaptureOutputLimit) output.append(buffer, static_cast<std::size_t>(got));
    else if (got == 0 || (got < 0 && errno != EINTR)) process->closeOutput();
  }
  auto status = process->waitFor(std::chrono::milliseconds(100));
  if (!status) {
    process->signal(SIGKILL);
    status = process->wait();
  }
  // A camera without the setting has nothing to turn off; one that refuses it is worth a word.
  if (status->success() || output.find("not found") != std::string::npos) {
    liveNote_.clear();
  } else {
    logLine("usb: auto power-off: " + oneLine(output));
    liveNote_ = kPowerOffKept;
  }
}

Status UsbCamera::start() {
  asked();
  std::lock_guard operation(operationMu_);
  if (live_.snapshot().fresh()) {
    superviseInBackground();
    return Status::Ok();
  }
  setStatus("connecting", kConnecting);
  turnOffAutoPowerOff();
  auto status = bringUpPreview(true);
  if (!status.ok()) {
    // A camera that would not reset is there but refuses; otherwise none answered.
    setStatus(status.error == kResetFailed ? "faulted" : "absent", status.error);
    return status;
  }
  setStatus("live", liveNote_);
  superviseInBackground();
  return status;
}

void UsbCamera::stop() {
  endSupervision();
  std::lock_guard operation(operationMu_);
  stopPreview();
  setStatus("absent", kNotConnected);
}

CameraStatus UsbCamera::status() const {
  asked();
  std::lock_guard lock(statusMu_);
  return status_;
}

void UsbCamera::setStatus(std::string_view state, std::string_view reason) {
  std::lock_guard lock(statusMu_);
  if (status_.state == state && status_.reason == reason) return;
  if (status_.state != state) status_.since = std::chrono::system_clock::now();
  status_.state = state;
  status_.reason = reason;
  if (options_.onStatus) options_.onStatus(status_);
}

// REQUIRES: operationMu_ held, so that starts come one at a time.
void UsbCamera::superviseInBackground() {
  std::thread ended;
  {
    std::lock_guard lock(superviseMu_);
    if (supervising_) return;
    ended = std::move(supervisor_);
  }
  // A supervisor that ended never waits long for operationMu_, so it is joined at once.
  if (ended.joinable()) ended.join();
  std::lock_guard lock(superviseMu_);
  supervising_ = true;
  supervisor_ = std::thread(&UsbCamera::supervise, this);
}

void UsbCamera::endSupervision() {
  std::thread ending;
  {
    std::lock_guard lock(superviseMu_);
    supervising_ = false;
    ending = std::move(supervisor_);
  }
  superviseWake_.notify_all();
  if (ending.joinable() && ending.get_id() != std::this_thread::get_id()) ending.join();
  else if (ending.joinable()) ending.detach();
}

bool UsbCamera::pause(Clock::duration delay) {
  std::unique_lock lock(superviseMu_);
  superviseWake_.wait_for(lock, delay, [this] { return !supervising_; });
  if (!supervising_) return false;
  // Nobody has asked for frames or the status for a while: the page is gone.
  if (Clock::now().time_since_epoch().count() - askedAt_.load(std::memory_order_relaxed) >
      std::chrono::duration_cast<Clock::duration>(kUnwatched).count()) {
    supervising_ = false;
    return false;
  }
  return true;
}

bool UsbCamera::lockForSupervisor(std::unique_lock<std::timed_mutex>& operation) {
  for (;;) {
    {
      std::lock_guard lock(superviseMu_);
      if (!supervising_) {
        if (operation.owns_lock()) operation.unlock();
        return false;
      }
    }
    if (operation.owns_lock()) return true;
    (void)operation.try_lock_for(kWatchEvery);
  }
}

void UsbCamera::dropSupervision() {
  {
    std::lock_guard lock(superviseMu_);
    supervising_ = false;
  }
  superviseWake_.notify_all();
}

void UsbCamera::supervise() {
  // When a running live view without any frame yet was first seen; zero when there is none.
  Clock::time_point waitingSince{};
  // Whether the camera was lost and has not shown a frame since; then the next search is due
  // at nextSearch, after a back-off of `delay`.
  bool searching = false;
  auto delay = std::chrono::duration_cast<Clock::duration>(kFirstSearch);
  Clock::time_point nextSearch{};
  Clock::duration next = kWatchEvery;
  while (pause(next)) {
    next = kWatchEvery;
    std::unique_lock<std::timed_mutex> operation(operationMu_, std::defer_lock);
    if (!lockForSupervisor(operation)) return;
    const auto view = live_.snapshot();
    const auto now = Clock::now();
    bool stalled = !view.running;
    if (view.running && view.stamped) {
      waitingSince = {};
      stalled = view.age >= kStallLimit;
    } else if (view.running) {
      // A tool just started may take its time for the first frame.
      if (waitingSince == Clock::time_point{}) waitingSince = now;
      stalled = now - waitingSince >= (searching ? kFirstFrameWait : kStallLimit);
    }
    if (!stalled) {
      if (searching && view.stamped) {
        searching = false;
        logLine("usb: camera back");
        setStatus("live", liveNote_);
      }
      continue;
    }
    waitingSince = {};
    if (!searching) {
      const std::string why = view.running ? std::string(kFramesStopped) : view.err.empty() ? std::string(kLooking) : view.err;
      logLine("usb: camera lost: " + why);
      setStatus("lost", why);
      stopPreview();
      // Looks for the camera again until it is back: 0.5 s, doubling up to 5 s, then every 5 s.
      searching = true;
      delay = std::chrono::duration_cast<Clock::duration>(kFirstSearch);
      nextSearch = now + delay;
      next = delay;
      continue;
    }
    if (view.running) stopPreview();  // started, but silent
    else if (!view.err.empty()) setStatus("lost", view.err);
    if (now < nextSearch) {
      next = nextSearch - now;
      continue;
    }
    // The live view starts and the watch above says live at its first frame.
    turnOffAutoPowerOff();
    delay = std::min<Clock::duration>(delay * 2, kLongestSearch);
    nextSearch = Clock::now() + delay;
    if (auto status = startPreview(Reset::No); !status.ok()) {
      setStatus("lost", status.error);
      next = delay;
    }
  }
}

Status UsbCamera::bringUpPreview(bool allowReset, int attempts) {
  if (attempts == 0) attempts = allowReset ? 3 : 2;
  std::string lastError;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const Reset reset = allowReset && attempt == 2 ? Reset::Yes : Reset::No;
    if (auto status = startPreview(reset); !status.ok()) {
      lastError = status.error;
      continue;
    }
    const auto deadline = Clock::now() + kPreviewWait;
    for (;;) {
      const auto view = live_.snapshot();
      if (view.fresh()) return Status::Ok();
      if (!view.running) {
        // Possibly empty: then the attempt counts as one without a picture.
        lastError = view.err;
        break;
      }
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(kPreviewPoll);
    }
    stopPreview();
  }
  return Status::Error(lastError.empty() ? std::string(kNoPicture) : lastError);
}

// Runs under `operation`, so nothing else starts a process meanwhile and `cmd` can only be
// cleared behind its back. The field lock is therefore taken only to look and to record: the
// frame route answers at once while the tool is reset or started.
Status UsbCamera::startPreview(Reset reset) {
  {
    std::lock_guard lock(live_.mu);
    if (live_.runningLocked()) return Status::Ok();
  }
  const std::string tool = cameraTool();
  if (tool.empty()) return Status::Error(std::string(kToolMissing));
  SpawnOptions preview{.arguments = {tool, "--capture-movie", "--stdout"},
                       .environment = cameraEnvironment(tool),
                       .standardOutput = Output::Pipe,
                       .standardError = Output::Inherit};
  releaseSystemCamera();
  if (reset == Reset::Yes) {
    const auto run = runWithLimit(
        {.arguments = {tool, "--reset"}, .environment = preview.environment, .standardError = Output::Inherit},
        kResetLimit);
    if (!run || run->killed || !run->status.success()) return Status::Error(std::string(kResetFailed));
    releaseSystemCamera();
  }
  auto spawned = Subprocess::spawn(preview);
  if (!spawned) return spawned.status();
  std::shared_ptr<Subprocess> process = std::move(*spawned);

  std::promise<void> done;
  {
    std::lock_guard lock(live_.mu);
    live_.beginLocked({.cmd = process, .done = done.get_future().share()});
  }
  {
    std::lock_guard readers(readersMu_);
    ++readers_;
  }
  std::thread(&UsbCamera::readLiveView, this, std::move(process), std::move(done)).detach();
  return Status::Ok();
}

void UsbCamera::readLiveView(std::shared_ptr<Subprocess> process, std::promise<void> done) {
  {
    std::vector<char> buffer(kReadBuffer);
    FrameCutter cutter;
    std::string spare;
    const FrameCutter::Sink store = [&](std::string&& frame) {
      live_.store(process.get(), std::move(frame), &spare);
      cutter.recycle(std::move(spare));
    };
    for (;;) {
      const ssize_t got = ::read(process->output(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      cutter.append(std::string_view(buffer.data(), static_cast<std::size_t>(got)), store);
    }
  }
  process->closeOutput();
  live_.ended(process.get(), process->wait());
  process.reset();
  done.set_value();
  std::lock_guard readers(readersMu_);
  if (--readers_ == 0) readersDone_.notify_all();
}

void UsbCamera::stopPreview() {
  auto [cmd, done] = live_.take();
  if (!cmd) return;
  cmd->signal(SIGINT);
  if (done.wait_for(kInterruptWait) == std::future_status::ready) return;
  cmd->signal(SIGKILL);
  done.wait();
}

ErrorOr<std::string> UsbCamera::still(const std::function<bool()>& cancelled, std::string* cameraFile) {
  std::string file;
  std::lock_guard operation(operationMu_);
  if (!live_.snapshot().ready()) return Status::Error(std::string(kNotReady));
  const std::string tool = cameraTool();
  if (tool.empty()) return Status::Error(std::string(kToolMissing));

  std::string pattern = temporaryDirectory() + "/mirelo-camera-XXXXXX";
  if (!::mkdtemp(pattern.data())) return Status::Error(std::string(kNoFolder));
  const std::string folder = pattern;

  setStatus("busy", kTakingStill);
  stopPreview();
  const auto deadline = Clock::now() + kCaptureLimit;
  auto photo = cancelled() ? ErrorOr<std::string>(Status::Error(std::string(kCancelled)))
                           : capture(tool, folder, deadline, cancelled, file);
  // A camera that refused (no focus, busy, a failed capture) gets one more try; one that ran out
  // of time or delivered no JPEG would only fail the same way again.
  const auto retryable = [](const std::string& error) {
    return error == kNoFocus || error == kShutterBusy || error == kCaptureFailed;
  };
  // A shot that reached the card is never taken again.
  if (!photo && file.empty() && retryable(photo.error()) && !cancelled() && deadline - Clock::now() > kRetryRoom) {
    logLine("usb: still failed, trying once more: " + photo.error());
    std::this_thread::sleep_for(kCaptureRetryPause);
    std::error_code ignored;
    for (std::filesystem::directory_iterator it(folder, ignored), end; !ignored && it != end; it.increment(ignored))
      std::filesystem::remove_all(it->path(), ignored);
    if (!cancelled()) photo = capture(tool, folder, deadline, cancelled, file);
  }

  // The answer waits for the live view, so the page polls frames again as soon as it has its
  // photo; nobody waits for a cancelled one.
  if (!cancelled()) {
    if (auto status = bringUpPreview(false); !status.ok()) {
      logLine("usb: live view after still: " + status.error);
      // The supervisor finds it gone and looks for it.
      setStatus("lost", status.error);
    } else {
      setStatus("live", liveNote_);
    }
  } else {
    // The asker has gone: nobody looks for the camera any more.
    dropSupervision();
    setStatus("absent", kNotConnected);
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (cameraFile) *cameraFile = photo ? file : std::string();
  return photo;
}

namespace {

// Runs the tool in `folder` until it ends, the deadline passes or the asker goes; its output
// (standard error included, up to a limit) is kept in `output`. No status when it was killed.
std::optional<ExitStatus> runTool(const std::string& tool, std::vector<std::string> arguments, const std::string& folder,
                                  Clock::time_point deadline, const std::function<bool()>& cancelled,
                                  std::string& output) {
  arguments.insert(arguments.begin(), tool);
  auto spawned = Subprocess::spawn({.arguments = std::move(arguments),
                                    .environment = cameraEnvironment(tool),
                                    .directory = folder,
                                    .standardOutput = Output::Pipe,
                                    .standardError = Output::SameAsOutput});
  if (!spawned) {
    output = spawned.error();
    return std::nullopt;
  }
  std::optional<ExitStatus> status;
  Subprocess* process = spawned->get();
  bool killed = false;
  const auto killWhenDue = [&] {
    if (!killed && (Clock::now() >= deadline || cancelled())) {
      process->signal(SIGKILL);
      killed = true;
    }
  };
  char buffer[16 * 1024];
  while (process->output() >= 0 && !killed) {
    pollfd entry{process->output(), POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(kCapturePoll.count())) > 0) {
      const ssize_t got = ::read(process->output(), buffer, sizeof buffer);
      if (got > 0) {
        const std::size_t room = kCaptureOutputLimit - std::min(output.size(), kCaptureOutputLimit);
        output.append(buffer, std::min(static_cast<std::size_t>(got), room));
      } else if (got == 0 || errno != EINTR) {
        process->closeOutput();
      }
    }
    killWhenDue();
  }
  while (!(status = process->waitFor(kCapturePoll))) killWhenDue();
  if (killed) return std::nullopt;
  return status;
}

}  // namespace

std::string cameraFileOf(std::string_view output) {
  constexpr std::string_view kBefore = "New file is in location ", kAfter = " on the camera";
  std::string found;
  bool jpeg = false;
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (line.starts_with(kBefore) && line.ends_with(kAfter)) {
      line = line.substr(kBefore.size(), line.size() - kBefore.size() - kAfter.size());
    } else if (!line.starts_with('/') || line.find(' ') != std::string_view::npos) {
      continue;  // under --quiet the tool prints the bare path
    }
    const auto slash = line.rfind('/');
    if (slash == std::string_view::npos || slash + 1 == line.size()) continue;
    if (std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
      continue;
    // RAW + JPEG leaves two files; the JPEG is the one the page gets.
    const std::string lower = lowercase(std::string(line));
    const bool isJpeg = lower.ends_with(".jpg") || lower.ends_with(".jpeg");
    if (found.empty() || isJpeg || !jpeg) {
      found = line;
      jpeg = isJpeg;
    }
  }
  return found;
}

ErrorOr<std::string> UsbCamera::capture(const std::string& tool, const std::string& folder,
                                        Clock::time_point deadline, const std::function<bool()>& cancelled,
                                        std::string& cameraFile) {
  releaseSystemCamera();
  std::string output;
  // The memory card as the target, and --keep: the original stays on the card as the backup.
  const auto status = runTool(tool, {"--quiet", "--set-config", "capturetarget=1", "--capture-image-and-download",
                                     "--keep", "--filename", "capture.%C"},
                              folder, deadline, cancelled, output);
  const bool timedOut = !status && (Clock::now() >= deadline || cancelled());
  cameraFile = cameraFileOf(output);
  std::string jpeg;
  if (status && status->success()) {
    if (!pickJPEG(folder, jpeg)) return Status::Error(std::string(kNoJPEG));
    return jpeg;
  }
  logLine("usb: still: " + oneLine(output));
  if (!cameraFile.empty() && !cancelled()) {
    // The shutter fired and the file is on the card: it is fetched from there by its name
    // rather than lost, in time of its own when the capture ran out of it.
    const auto slash = cameraFile.rfind('/');
    const std::string cardFolder = slash == 0 ? "/" : cameraFile.substr(0, slash);
    logLine("usb: still not downloaded, fetching it from the card: " + cameraFile);
    std::error_code ignored;
    for (std::filesystem::directory_iterator it(folder, ignored), end; !ignored && it != end; it.increment(ignored))
      std::filesystem::remove_all(it->path(), ignored);
    std::string fetched;
    const auto got = runTool(tool, {"--quiet", "--folder", cardFolder, "--get-file", cameraFile.substr(slash + 1),
                                    "--filename", "capture.%C"},
                             folder, std::max(deadline, Clock::now() + kCardFetchLimit), cancelled, fetched);
    if (got && got->success() && pickJPEG(folder, jpeg)) return jpeg;
    logLine("usb: fetch from the card: " + oneLine(fetched));
  }
  if (output.find("Device Busy") != std::string::npos) return Status::Error(std::string(kShutterBusy));
  if (lowercase(output).find("focus") != std::string::npos) return Status::Error(std::string(kNoFocus));
  if (timedOut) return Status::Error(std::string(kCaptureTimeout));
  return Status::Error(std::string(kCaptureFailed));
}

// ---- Routes -------------------------------------------------------------------------------------

void serveUsbFrame(const UsbCamera& usb, Response& response) {
  usb.asked();
  // Only the field lock is taken, and only to copy a reference: a slow client never holds it,
  // and a still in progress never blocks this route.
  const auto view = usb.frame();
  if (view.fresh()) {
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(view.age).count();
    response.status = 200;
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("X-Mirelo-Frame-Age", std::to_string(age));
    response.setHeader("Content-Type", "image/jpeg");
    response.body.assign(*view.frame);
    return;
  }
  response.error(503, view.err.empty() ? kWaiting : view.err);
}

void startUsbLiveView(UsbCamera& usb, Response& response) {
  if (auto status = usb.start(); !status.ok()) {
    response.error(503, status.error);
    return;
  }
  response.json(200, R"({"started":true})");
}

void stopUsbLiveView(UsbCamera& usb, Response& response) {
  usb.stop();
  response.json(200, R"({"stopped":true})");
}

void takeUsbStill(UsbCamera& usb, Request& request, Response& response) {
  std::string cameraFile;
  auto photo = usb.still([&request] { return request.clientGone(); }, &cameraFile);
  if (!photo) {
    response.error(503, photo.error());
    return;
  }
  response.status = 200;
  // Where the original stays on the camera's card.
  if (!cameraFile.empty()) response.setHeader("X-Camera-File", cameraFile);
  response.setHeader("Cache-Control", "no-store");
  response.setHeader("Content-Type", "image/jpeg");
  response.body = *photo;
  response.setHeader("X-Still-Id", usb.keepStill(std::move(*photo)));
}

std::string UsbCamera::keepStill(std::string bytes) {
  // A group's last still and the one before it are all a page asks for; a few more cover a
  // second page.
  constexpr std::size_t kKept = 4;
  std::string id = randID();
  auto kept = std::make_shared<const std::string>(std::move(bytes));
  std::lock_guard lock(stillsMu_);
  stills_.emplace_back(id, std::move(kept));
  while (stills_.size() > kKept) stills_.pop_front();
  return id;
}

std::shared_ptr<const std::string> UsbCamera::keptStill(std::string_view id) const {
  std::lock_guard lock(stillsMu_);
  for (const auto& [keptId, bytes] : stills_)
    if (keptId == id) return bytes;
  return nullptr;
}

void serveUsbStillScreen(const UsbCamera& usb, Request& request, Response& response) {
  const auto still = usb.keptStill(request.query("still"));
  if (!still) {
    response.error(404, "没有这张相机照片");
    return;
  }
  auto copy = jpegScreenCopy(*still);
  if (!copy.ok()) {
    response.error(422, "相机照片无法读取或超过 6500 万像素");
    return;
  }
  response.status = 200;
  response.setHeader("Cache-Control", "no-store");
  response.setHeader("Content-Type", "image/jpeg");
  response.setHeader("X-Still-Width", std::to_string(copy.original.width));
  response.setHeader("X-Still-Height", std::to_string(copy.original.height));
  response.body = std::move(copy.jpeg);
}

}  // namespace mirelo

namespace mirelo {

std::string cameraStatusText(const CameraStatus& status) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(status.since);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(status.since.time_since_epoch()).count() % 1000;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis));
  std::string body = "{\"state\":";
  appendJsonString(body, status.state);
  body += ",\"reason\":";
  appendJsonString(body, status.reason);
  body += ",\"since\":";
  appendJsonString(body, std::string(stamp) + fraction);
  body += "}";
  return body;
}

void replyUsbStatus(const UsbCamera& usb, Response& response) {
  response.setHeader("Cache-Control", "no-store");
  response.json(200, cameraStatusText(usb.status()));
}

}  // namespace mirelo

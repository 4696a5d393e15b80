#include "usb.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "files.h"
#include "frame_cutter.h"
#include "ids.h"
#include "media.h"
#include "log.h"
#include "text.h"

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
constexpr std::string_view kCancelled = "拍照请求已取消";
constexpr std::string_view kNoFocus = "相机未能对焦，请再拍一次";
constexpr std::string_view kNotConnected = "相机未连接";
constexpr std::string_view kConnecting = "正在连接相机…";
constexpr std::string_view kTakingStill = "正在拍摄";
constexpr std::string_view kPowerOffKept = "未能关闭相机的自动关机，请在相机菜单中关闭";

constexpr std::size_t kReadBuffer = 64 * 1024;

std::string temporaryDirectory(const std::string& chosen) {
  if (!chosen.empty()) return chosen;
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
    if (mediaKindOfName(name, SuffixCase::Camera) != MediaKind::Photo) continue;
    const std::string path = folder + "/" + name;
    struct stat info{};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (info.st_size > kPhotoLimit) continue;
    auto content = readFile(path, {.limit = static_cast<std::size_t>(kPhotoLimit), .followLinks = false});
    if (!content || !hasSignature(MediaKind::Photo, *content)) continue;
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

// ---- LiveView -----------------------------------------------------------------------------------

void LiveView::beginLocked(Process process) {
  loseRecordingLocked();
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
      // The recording shares the frame: it stays unchanged, and is not reused below while kept.
      if (recording_ && !recording_->add(frame_, last_)) recording_.reset();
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
  loseRecordingLocked();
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
  loseRecordingLocked();
  return taken;
}

void LiveView::loseRecordingLocked() {
  if (recording_) recording_->lose();
  recording_.reset();
}

Status LiveView::record(std::shared_ptr<LiveRecording> recording) {
  const auto now = Clock::now();
  std::lock_guard lock(mu);
  if (!cmd_ || !frame_ || last_ == Clock::time_point{} || now - last_ >= kFresh)
    return Status::Unavailable(std::string(kRecordingLost));
  if (recording_) return Status::Conflict(std::string(kRecordingBusy));
  recording_ = std::move(recording);
  return Status::Ok();
}

void LiveView::endRecording(const LiveRecording* recording) {
  std::lock_guard lock(mu);
  if (recording_.get() == recording) recording_.reset();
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

std::string_view cameraStateName(CameraState state) {
  switch (state) {
    case CameraState::Absent: return "absent";
    case CameraState::Connecting: return "connecting";
    case CameraState::Live: return "live";
    case CameraState::Busy: return "busy";
    case CameraState::Lost: return "lost";
    case CameraState::Faulted: return "faulted";
  }
  return "absent";
}

UsbCamera::UsbCamera(UsbCameraOptions options) : options_(std::move(options)), tool_(options_.tool) {
  status_.reason = kNotConnected;
}

UsbCamera::~UsbCamera() {
  stop();
  std::unique_lock lock(readersMu_);
  readersDone_.wait(lock, [this] { return readers_ == 0; });
}

void UsbCamera::turnOffAutoPowerOff() {
  if (tool_.locate().empty()) return;
  releaseSystemCamera();
  const auto run = tool_.query({"--quiet", "--set-config", "autopoweroff=0"}, options_.configLimit);
  // A camera without the setting has nothing to turn off; one that refuses it is worth a word.
  if (run && (run->status.success() || run->output.find("not found") != std::string::npos)) {
    liveNote_.clear();
  } else {
    logLine("usb: auto power-off: " + (run ? oneLine(run->output) : run.error()));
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
  setStatus(CameraState::Connecting, kConnecting);
  turnOffAutoPowerOff();
  auto status = bringUpPreview(true);
  if (!status.ok()) {
    // A camera that would not reset is there but refuses; otherwise none answered.
    setStatus(status.error == kResetFailed ? CameraState::Faulted : CameraState::Absent, status.error);
    return status;
  }
  setStatus(CameraState::Live, liveNote_);
  superviseInBackground();
  return status;
}

void UsbCamera::stop() {
  endSupervision();
  std::lock_guard operation(operationMu_);
  stopPreview();
  setStatus(CameraState::Absent, kNotConnected);
}

CameraStatus UsbCamera::status() const {
  asked();
  std::lock_guard lock(statusMu_);
  return status_;
}

void UsbCamera::setStatus(CameraState state, std::string_view reason) {
  CameraStatus changed;
  {
    std::lock_guard lock(statusMu_);
    if (status_.state == state && status_.reason == reason) return;
    if (status_.state != state) status_.since = std::chrono::system_clock::now();
    status_.state = state;
    status_.reason = reason;
    changed = status_;
  }
  if (options_.onStatusChanged) options_.onStatusChanged(changed);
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
    const auto deadline = Clock::now() + options_.previewWait;
    for (;;) {
      const auto view = live_.snapshot();
      if (view.fresh()) return Status::Ok();
      if (!view.running) {
        // Possibly empty: then the attempt counts as one without a picture.
        lastError = view.err;
        break;
      }
      if (Clock::now() >= deadline) break;
      std::this_thread::sleep_for(options_.previewPoll);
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
  const std::string tool = tool_.locate();
  if (tool.empty()) return Status::Error(std::string(kToolMissing));
  releaseSystemCamera();
  if (reset == Reset::Yes) {
    if (!tool_.reset(tool, options_.resetLimit)) return Status::Error(std::string(kResetFailed));
    releaseSystemCamera();
  }
  auto spawned = tool_.startLiveView(tool);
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
  if (done.wait_for(options_.interruptWait) == std::future_status::ready) return;
  cmd->signal(SIGKILL);
  done.wait();
}

ErrorOr<std::string> UsbCamera::still(const std::function<bool()>& cancelled, std::string* cameraFile) {
  std::string file;
  std::lock_guard operation(operationMu_);
  if (!live_.snapshot().ready()) return Status::Error(std::string(kNotReady));
  const std::string tool = tool_.locate();
  if (tool.empty()) return Status::Error(std::string(kToolMissing));

  std::string pattern = temporaryDirectory(options_.temporaryFolder) + "/mirelo-camera-XXXXXX";
  if (!::mkdtemp(pattern.data())) return Status::Error(std::string(kNoFolder));
  const std::string folder = pattern;

  setStatus(CameraState::Busy, kTakingStill);
  stopPreview();
  const auto deadline = Clock::now() + options_.captureLimit;
  auto photo = cancelled() ? ErrorOr<std::string>(Status::Error(std::string(kCancelled)))
                           : capture(tool, folder, deadline, cancelled, file);
  // A camera that refused (no focus, busy, a failed capture) gets one more try; one that ran out
  // of time or delivered no JPEG would only fail the same way again.
  const auto retryable = [](const std::string& error) {
    return error == kNoFocus || error == kShutterBusy || error == kCaptureFailed;
  };
  // A shot that reached the card is never taken again.
  if (!photo && file.empty() && retryable(photo.error()) && !cancelled() && deadline - Clock::now() > options_.retryRoom) {
    logLine("usb: still failed, trying once more: " + photo.error());
    std::this_thread::sleep_for(options_.captureRetryPause);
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
      setStatus(CameraState::Lost, status.error);
    } else {
      setStatus(CameraState::Live, liveNote_);
    }
  } else {
    // The asker has gone: nobody looks for the camera any more.
    dropSupervision();
    setStatus(CameraState::Absent, kNotConnected);
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (cameraFile) *cameraFile = photo ? file : std::string();
  return photo;
}

ErrorOr<BoundedRun> UsbCamera::runTool(const std::string& tool, std::vector<std::string> arguments,
                                       const std::string& folder, Clock::time_point deadline,
                                       const std::function<bool()>& cancelled) const {
  return tool_.run(tool, std::move(arguments), folder,
                   {.deadline = deadline,
                    .outputLimit = CameraTool::kOutputLimit,
                    .cancelled = cancelled,
                    .checkEvery = options_.capturePoll});
}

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
    const bool isJpeg = mediaKindOfName(line, SuffixCase::Camera) == MediaKind::Photo;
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
  // The memory card as the target, and --keep: the original stays on the card as the backup.
  const auto run = runTool(tool, {"--quiet", "--set-config", "capturetarget=1", "--capture-image-and-download",
                                  "--keep", "--filename", "capture.%C"},
                           folder, deadline, cancelled);
  // A run that could not start says why in place of the tool's output.
  const std::string output = run ? run->output : run.error();
  const bool timedOut = run && run->killed();
  cameraFile = cameraFileOf(output);
  std::string jpeg;
  if (run && !run->killed() && run->status.success()) {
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
    const auto got = runTool(tool, {"--quiet", "--folder", cardFolder, "--get-file", cameraFile.substr(slash + 1),
                                    "--filename", "capture.%C"},
                             folder, std::max(deadline, Clock::now() + options_.cardFetchLimit), cancelled);
    if (got && !got->killed() && got->status.success() && pickJPEG(folder, jpeg)) return jpeg;
    logLine("usb: fetch from the card: " + oneLine(got ? got->output : got.error()));
  }
  if (output.find("Device Busy") != std::string::npos) return Status::Error(std::string(kShutterBusy));
  if (lowercase(output).find("focus") != std::string::npos) return Status::Error(std::string(kNoFocus));
  if (timedOut) return Status::Error(std::string(kCaptureTimeout));
  return Status::Error(std::string(kCaptureFailed));
}

// ---- Recordings of the live view -------------------------------------------------------------

ErrorOr<RecordedFrames> UsbCamera::record(std::chrono::milliseconds length, const std::function<bool()>& cancelled) {
  asked();
  if (length < kRecordingShortest || length > kRecordingLongest)
    return Status::InvalidArgument("动图时长须在 " + std::to_string(kRecordingShortest.count()) + " 到 " +
                                   std::to_string(kRecordingLongest.count()) + " 毫秒之间");
  auto recording = std::make_shared<LiveRecording>(length, options_.recordingGap);
  if (auto status = live_.record(recording); !status.ok()) return status;
  auto frames = recording->wait(cancelled, options_.capturePoll);
  live_.endRecording(recording.get());
  return frames;
}

// ---- Stills kept for their screen copies ----------------------------------------------------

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

}  // namespace mirelo

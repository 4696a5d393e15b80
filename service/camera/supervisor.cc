// The supervisor of a running live view: when the tool ends or its frames stop, it looks for
// the camera again with back-off until the camera is back, the live view is stopped, or no page
// asks for it any more. It runs on a thread of its own and takes the operation lock only while
// it looks, so a start, a stop or a still waits at most one look.
#include <thread>

#include "log.h"
#include "usb.h"

namespace mirelo {

namespace {

constexpr std::string_view kFramesStopped = "相机画面停止，正在重新连接";
constexpr std::string_view kLooking = "相机已断开，正在重新连接";

}  // namespace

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
      std::chrono::duration_cast<Clock::duration>(options_.unwatched).count()) {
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
    (void)operation.try_lock_for(options_.watchEvery);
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
  auto delay = std::chrono::duration_cast<Clock::duration>(options_.firstSearch);
  Clock::time_point nextSearch{};
  Clock::duration next = options_.watchEvery;
  while (pause(next)) {
    next = options_.watchEvery;
    std::unique_lock<std::timed_mutex> operation(operationMu_, std::defer_lock);
    if (!lockForSupervisor(operation)) return;
    const auto view = live_.snapshot();
    const auto now = Clock::now();
    bool stalled = !view.running;
    if (view.running && view.stamped) {
      waitingSince = {};
      stalled = view.age >= options_.stallLimit;
    } else if (view.running) {
      // A tool just started may take its time for the first frame.
      if (waitingSince == Clock::time_point{}) waitingSince = now;
      stalled = now - waitingSince >= (searching ? options_.firstFrameWait : options_.stallLimit);
    }
    if (!stalled) {
      if (searching && view.stamped) {
        searching = false;
        logLine("usb: camera back");
        setStatus(CameraState::Live, liveNote_);
      }
      continue;
    }
    waitingSince = {};
    if (!searching) {
      const std::string why = view.running ? std::string(kFramesStopped) : view.err.empty() ? std::string(kLooking) : view.err;
      logLine("usb: camera lost: " + why);
      setStatus(CameraState::Lost, why);
      stopPreview();
      // Looks for the camera again until it is back: after firstSearch, doubling up to
      // longestSearch, then every longestSearch.
      searching = true;
      delay = std::chrono::duration_cast<Clock::duration>(options_.firstSearch);
      nextSearch = now + delay;
      next = delay;
      continue;
    }
    if (view.running) stopPreview();  // started, but silent
    else if (!view.err.empty()) setStatus(CameraState::Lost, view.err);
    if (now < nextSearch) {
      next = nextSearch - now;
      continue;
    }
    // The live view starts and the watch above says live at its first frame.
    turnOffAutoPowerOff();
    delay = std::min<Clock::duration>(delay * 2, options_.longestSearch);
    nextSearch = Clock::now() + delay;
    if (auto status = startPreview(Reset::No); !status.ok()) {
      setStatus(CameraState::Lost, status.error);
      next = delay;
    }
  }
}

}  // namespace mirelo

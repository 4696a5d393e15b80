// The USB camera bridge: one camera driven through the outside tool gphoto2, which lies in a
// folder "USB" beside the service executable with its driver folders "camlibs" and "iolibs".
// Live view is a child writing concatenated JPEG images to a pipe; a reader task keeps the
// newest one. A still stops the live view, captures into a temporary folder and brings the
// live view back before it answers. Stills go to the camera's memory card and stay there.
//
// Once live, a supervisor watches the live view: when the tool ends or its frames stop, it
// looks for the camera again with back-off until the camera is back or the live view is
// stopped, and says where it stands in status().
#pragma once

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http.h"
#include "status.h"
#include "subprocess.h"

namespace mirelo {

// Path of USB/gphoto2 beside the running executable, or empty when it is not there.
std::string cameraTool();
// The service's environment with CAMLIBS and IOLIBS pointing into the tool's folder; these two
// win over inherited values.
std::vector<std::string> cameraEnvironment(const std::string& tool);
// Ends the desktop daemon that claims PTP cameras as soon as they are plugged in. Its outcome
// does not matter: usually none runs.
void releaseSystemCamera();

// What the live view has delivered, under the controller's field lock `mu`. Output of a process
// that was stopped or replaced never reaches `frame` or `err`.
class LiveView {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kFresh = std::chrono::seconds(1);

  // A consistent copy of the fields, taken under mu.
  struct Snapshot {
    std::shared_ptr<const std::string> frame;  // null or empty when there is none
    bool stamped = false;                      // whether `last` is set
    Clock::duration age{};                     // time since `last`
    bool running = false;                      // whether `cmd` is set
    std::string err;

    // The frame may be served: a process runs and its newest frame is younger than a second.
    bool fresh() const { return running && frame && !frame->empty() && stamped && age < kFresh; }
    // The live view may be stopped for a still: the frame bytes do not matter here.
    bool ready() const { return running && stamped && age < kFresh; }
  };

  // The running process and its end signal, as stopPreview takes them.
  struct Process {
    std::shared_ptr<Subprocess> cmd;
    std::shared_future<void> done;
  };

  // Guards every field below. Taken after the controller's operation lock, and only briefly:
  // never across a child's start or run. The reader and the frame route take only this one.
  mutable std::mutex mu;

  // REQUIRES: mu held.
  bool runningLocked() const { return cmd_ != nullptr; }
  // Makes `process` the live view with no frame and no error. REQUIRES: mu held.
  void beginLocked(Process process);

  // Stores `frame` if `from` is still the running process. With `spare`, the storage of a frame
  // that nobody holds any more (the replaced one, or `frame` itself when refused) is moved there
  // for reuse.
  bool store(const Subprocess* from, std::string frame, std::string* spare = nullptr);
  // Records that `from` ended by itself, if it is still the running process.
  void ended(const Subprocess* from, const ExitStatus& status);
  // Clears `cmd` and `frame` and hands over what ran; `last` and `err` stay.
  Process take();
  Snapshot snapshot() const;

 private:
  std::shared_ptr<Subprocess> cmd_;          // GUARDED_BY(mu)
  std::shared_future<void> done_;            // GUARDED_BY(mu)
  std::shared_ptr<std::string> frame_;       // GUARDED_BY(mu); never changed while shared
  Clock::time_point last_{};                 // GUARDED_BY(mu); zero until a frame of cmd_
  std::string err_;                          // GUARDED_BY(mu)
};

// Where the camera stands, as the supervisor last saw it.
struct CameraStatus {
  // absent | connecting | live | busy (a still in progress) | lost (was there, gone now)
  // | faulted (present but refusing)
  std::string state = "absent";
  // Why, in the operator's words; empty when there is nothing to say.
  std::string reason;
  // When `state` began.
  std::chrono::system_clock::time_point since = std::chrono::system_clock::now();
};

struct UsbCameraOptions {
  // Told every change of status(), in order, with the camera's status lock held: it must be quick
  // and must not ask the camera.
  std::function<void(const CameraStatus&)> onStatus;
};

class UsbCamera {
 public:
  explicit UsbCamera(UsbCameraOptions options = {});
  // Stops the live view and waits for its reader.
  ~UsbCamera();
  UsbCamera(const UsbCamera&) = delete;
  UsbCamera& operator=(const UsbCamera&) = delete;

  // Brings the live view up (three attempts, the last after a device reset); success returns
  // at once when it is already fresh.
  Status start();
  // Ends the live view; waits for a running start or still first.
  void stop();
  // Takes a full-resolution photo. `cancelled` tells whether the asker has gone away; it bounds
  // the capture together with a 19 s limit. The live view comes back before this returns,
  // unless the asker has gone.
  // Fails with the message that tells the operator why there is no photo. `cameraFile`, when
  // given, receives the photo's path on the camera's card (empty when the tool did not say).
  ErrorOr<std::string> still(const std::function<bool()>& cancelled, std::string* cameraFile = nullptr);

  // The last few stills handed out, by a fresh id, for their screen copies.
  std::string keepStill(std::string bytes);
  std::shared_ptr<const std::string> keptStill(std::string_view id) const;

  LiveView::Snapshot frame() const { return live_.snapshot(); }
  CameraStatus status() const;
  // Records that a page still asks for the camera; a supervisor nobody asks for stops looking.
  void asked() const { askedAt_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Reset { No, Yes };
  void setStatus(std::string_view state, std::string_view reason);
  // Asks the camera not to power itself off; records in liveNote_ when it refused.
  // REQUIRES: operationMu_ held.
  void turnOffAutoPowerOff();
  void superviseInBackground();
  void endSupervision();
  void supervise();
  // Waits up to `delay` unless the supervision ends meanwhile; false when it ended.
  bool pause(Clock::duration delay);
  // Takes operationMu_ for the supervisor unless the supervision ends first.
  bool lockForSupervisor(std::unique_lock<std::timed_mutex>& operation);
  // Ends the supervision without waiting for its thread. REQUIRES: operationMu_ held.
  void dropSupervision();
  Status bringUpPreview(bool allowReset, int attempts = 0);
  Status startPreview(Reset reset);
  void stopPreview();
  void readLiveView(std::shared_ptr<Subprocess> process, std::promise<void> done);
  // `cameraFile` receives the new file's path on the card once the tool names it.
  ErrorOr<std::string> capture(const std::string& tool, const std::string& folder, Clock::time_point deadline,
                               const std::function<bool()>& cancelled, std::string& cameraFile);

  // Serialises start, stop and still (the latter until its live view is back). The supervisor
  // only ever tries it for a while, so that a thread holding it may join the supervisor.
  std::timed_mutex operationMu_;
  LiveView live_;

  // Reader tasks still running, so the destructor can wait for them.
  std::mutex readersMu_;
  std::condition_variable readersDone_;
  int readers_ = 0;  // GUARDED_BY(readersMu_)

  // What the live state says besides: an auto power-off the camera kept. GUARDED_BY(operationMu_)
  std::string liveNote_;
  const UsbCameraOptions options_;
  mutable std::mutex statusMu_;
  CameraStatus status_;  // GUARDED_BY(statusMu_)

  // The supervisor: taken before operationMu_, never inside it.
  std::mutex superviseMu_;
  std::condition_variable superviseWake_;
  bool supervising_ = false;  // GUARDED_BY(superviseMu_)
  std::thread supervisor_;    // GUARDED_BY(superviseMu_)
  mutable std::atomic<Clock::rep> askedAt_{0};

  mutable std::mutex stillsMu_;
  std::deque<std::pair<std::string, std::shared_ptr<const std::string>>> stills_;  // GUARDED_BY(stillsMu_)
};

// The path on the camera of the new file the tool's capture output names ("New file is in
// location <path> on the camera", or the bare path under --quiet); the JPEG's when there are
// several; empty when none.
std::string cameraFileOf(std::string_view output);

// GET /api/usb/frame: the newest live view frame, or why there is none.
void serveUsbFrame(const UsbCamera& usb, Response& response);
// POST /api/usb/start, /api/usb/stop and /api/usb/still; a still's answer names its original
// on the camera's card in X-Camera-File and its screen copy's id in X-Still-Id.
void startUsbLiveView(UsbCamera& usb, Response& response);
void stopUsbLiveView(UsbCamera& usb, Response& response);
void takeUsbStill(UsbCamera& usb, Request& request, Response& response);
// GET /api/usb/still/screen?still=ID: a kept still reduced for the screen (jpegScreenCopy), with
// the still's own size in X-Still-Width and X-Still-Height.
void serveUsbStillScreen(const UsbCamera& usb, Request& request, Response& response);
// {state, reason, since} as JSON text.
std::string cameraStatusText(const CameraStatus& status);
// GET /api/usb/status: {state, reason, since}.
void replyUsbStatus(const UsbCamera& usb, Response& response);

}  // namespace mirelo

// The USB camera bridge: one camera driven through the outside tool gphoto2 (camera_tool.h).
// Live view is a child writing concatenated JPEG images to a pipe; a reader task keeps the
// newest one. A still stops the live view, captures into a temporary folder and brings the
// live view back before it answers. Stills go to the camera's memory card and stay there.
//
// Once live, a supervisor (supervisor.cc) watches the live view: when the tool ends or its
// frames stop, it looks for the camera again with back-off until the camera is back or the live
// view is stopped, and says where it stands in status(). The routes are in usb_routes.h.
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

#include "camera_tool.h"
#include "recording.h"
#include "status.h"
#include "subprocess.h"

namespace mirelo {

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

  // Hands each frame stored from now on to `recording`, and tells it when the live view ends or
  // is stopped. Unavailable (kRecordingLost) without a fresh live view, Conflict (kRecordingBusy)
  // while another recording runs.
  Status record(std::shared_ptr<LiveRecording> recording);
  // Hands no more frames to `recording`, if it is still the one.
  void endRecording(const LiveRecording* recording);

 private:
  // Tells the recording that the live view it records ended. REQUIRES: mu held.
  void loseRecordingLocked();

  std::shared_ptr<Subprocess> cmd_;          // GUARDED_BY(mu)
  std::shared_future<void> done_;            // GUARDED_BY(mu)
  std::shared_ptr<std::string> frame_;       // GUARDED_BY(mu); never changed while shared
  Clock::time_point last_{};                 // GUARDED_BY(mu); zero until a frame of cmd_
  std::string err_;                          // GUARDED_BY(mu)
  std::shared_ptr<LiveRecording> recording_; // GUARDED_BY(mu)
};

// Where the camera stands, as the supervisor last saw it.
enum class CameraState {
  Absent,      // no live view: never started, stopped, or no camera answered a start
  Connecting,  // a start is under way
  Live,        // frames come
  Busy,        // a still in progress
  Lost,        // was there, gone now; the supervisor looks for it again
  Faulted,     // present but refusing (it would not reset)
};

// The state's name in /api/usb/status: "absent", "connecting", "live", "busy", "lost", "faulted".
std::string_view cameraStateName(CameraState state);

struct CameraStatus {
  CameraState state = CameraState::Absent;
  // Why, in the operator's words; empty when there is nothing to say.
  std::string reason;
  // When `state` began.
  std::chrono::system_clock::time_point since = std::chrono::system_clock::now();
};

struct UsbCameraOptions {
  // The camera tool and the environment of its runs. Default: USB/gphoto2 beside the running
  // executable.
  CameraToolOptions tool;
  // Where a still's download folder is made. Default: empty, meaning $TMPDIR, else /tmp.
  std::string temporaryFolder;

  // Starting the live view (each start makes three attempts, a restart after a still two):
  // how long an attempt waits for its first fresh frame, and how often it looks meanwhile.
  // Default: 2.3 s and 60 ms.
  std::chrono::milliseconds previewWait{2300};
  std::chrono::milliseconds previewPoll{60};
  // Time the device reset before a start's last attempt may take. Default: 12 s.
  std::chrono::milliseconds resetLimit{12000};
  // Time the live view has to end after its interrupt before it is killed. Default: 5 s.
  std::chrono::milliseconds interruptWait{5000};

  // A still: the time its capture may take, a second try included. Default: 19 s.
  std::chrono::milliseconds captureLimit{19000};
  // How often a capture looks at its deadline and its asker. Default: 50 ms.
  std::chrono::milliseconds capturePoll{50};
  // A capture that failed while the camera answered is tried once more after this pause, if
  // at least `retryRoom` of the capture's time is left. Default: 300 ms and 5 s.
  std::chrono::milliseconds captureRetryPause{300};
  std::chrono::milliseconds retryRoom{5000};
  // Time a still whose download failed has to come from the card. Default: 10 s.
  std::chrono::milliseconds cardFetchLimit{10000};
  // Time the tool may take to turn the camera's auto power-off off. Default: 5 s.
  std::chrono::milliseconds configLimit{5000};

  // A recording of the live view: how long its frames may stop before it fails. A live view
  // sends 10 to 60 frames a second. Default: 500 ms.
  std::chrono::milliseconds recordingGap{500};

  // The supervisor: how often it looks at the live view. Default: 250 ms.
  std::chrono::milliseconds watchEvery{250};
  // How long frames may stop, or a new live view may go without its first one, before the
  // camera counts as lost. Default: 3 s.
  std::chrono::milliseconds stallLimit{3000};
  // Time a live view started while looking for a lost camera has for its first frame.
  // Default: 8 s.
  std::chrono::milliseconds firstFrameWait{8000};
  // Pauses between looks for a lost camera: the first, doubling up to the longest.
  // Default: 500 ms and 5 s.
  std::chrono::milliseconds firstSearch{500};
  std::chrono::milliseconds longestSearch{5000};
  // How long the supervisor keeps looking when no page asks for frames or the status: the
  // page is gone then. Default: 60 s.
  std::chrono::milliseconds unwatched{60000};

  // Told of every change of the camera's status (its state or its reason), in order, from the
  // thread that changed it and under the camera's operation lock: it may read status() but must
  // not start, stop or take a still. Default: nobody.
  std::function<void(const CameraStatus&)> onStatusChanged;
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

  // Records `length` of the live view (kRecordingShortest to kRecordingLongest, at most
  // kRecordingMaxFrames frames and kRecordingMaxBytes), from the next frame on. InvalidArgument
  // for another length; the errors of LiveRecording::wait and LiveView::record otherwise. Takes
  // no operation lock: the live view and its frame route go on meanwhile, and a still taken
  // meanwhile ends the recording (kRecordingLost).
  ErrorOr<RecordedFrames> record(std::chrono::milliseconds length, const std::function<bool()>& cancelled);

  // The last few stills handed out, by a fresh id, for their screen copies.
  std::string keepStill(std::string bytes);
  std::shared_ptr<const std::string> keptStill(std::string_view id) const;

  LiveView::Snapshot frame() const { return live_.snapshot(); }
  const CameraTool& tool() const { return tool_; }
  CameraStatus status() const;
  // Records that a page still asks for the camera; a supervisor nobody asks for stops looking.
  void asked() const { askedAt_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

 private:
  using Clock = std::chrono::steady_clock;
  enum class Reset { No, Yes };
  // Records the status and tells onStatusChanged when it changed. REQUIRES: operationMu_ held,
  // so that changes are told in the order they happened.
  void setStatus(CameraState state, std::string_view reason);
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
  // Runs the tool in `folder` until it ends, the deadline passes or the asker goes.
  ErrorOr<BoundedRun> runTool(const std::string& tool, std::vector<std::string> arguments, const std::string& folder,
                              Clock::time_point deadline, const std::function<bool()>& cancelled) const;

  // Constant after construction.
  const UsbCameraOptions options_;
  const CameraTool tool_;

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

}  // namespace mirelo

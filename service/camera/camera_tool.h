// The outside tool gphoto2 that drives the camera: where it lies (a folder "USB" beside the
// service executable, with its driver folders "camlibs" and "iolibs"), the environment of every
// run, and the runs the service makes of it: the live view, a still's capture, the setting and
// reading of the configuration, and the summary. Every run is bounded in time, and all but the
// live view read their output to a limit.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "status.h"
#include "subprocess.h"

namespace mirelo {

// Path of USB/gphoto2 beside the running executable, whether or not it is there.
std::string toolBesideExecutable();
// The service's environment with CAMLIBS and IOLIBS pointing into the tool's folder; these two
// win over inherited values.
std::vector<std::string> cameraEnvironment(const std::string& tool);
// Ends the desktop daemon that claims PTP cameras as soon as they are plugged in. Its outcome
// does not matter: usually none runs.
void releaseSystemCamera();

struct CameraToolOptions {
  // Where the tool lies; every use looks whether it is there, so a tool put in place later is
  // found. Default: USB/gphoto2 beside the running executable.
  std::string path = toolBesideExecutable();
  // NAME=value entries for every run's environment, winning over the inherited ones and over
  // CAMLIBS and IOLIBS (a tool's own settings, such as its debug output). Default: none.
  std::vector<std::string> environment;
};

class CameraTool {
 public:
  // Output of a run kept for its reader; the tool is chatty only when something is wrong.
  static constexpr std::size_t kOutputLimit = 64 * 1024;

  explicit CameraTool(CameraToolOptions options = {});

  // The tool's path, or empty when it is not there.
  std::string locate() const;
  // The environment of a run of the tool at `tool`.
  std::vector<std::string> environment(const std::string& tool) const;

  // The live view: concatenated JPEG images on the process's standard output until it is
  // interrupted; its error output goes to the service's.
  ErrorOr<std::unique_ptr<Subprocess>> startLiveView(const std::string& tool) const;
  // Resets the camera's USB connection, its error output going to the service's; false when
  // the run could not start, failed or overran `limit`.
  bool reset(const std::string& tool, std::chrono::milliseconds limit) const;
  // One run in `folder` within `limits` (a still's capture, its fetch from the card), standard
  // error with the output; the output is kept however it ended. Fails when it could not start.
  ErrorOr<BoundedRun> run(const std::string& tool, std::vector<std::string> arguments, const std::string& folder,
                          RunLimits limits) const;
  // One run to its end within `limit` (the configuration, the summary), standard error with
  // the output. NotFound when the tool is not there; otherwise as runToEnd.
  ErrorOr<ToolResult> query(std::vector<std::string> arguments, std::chrono::milliseconds limit) const;

 private:
  const CameraToolOptions options_;
};

}  // namespace mirelo

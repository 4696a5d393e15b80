#include "app.h"

#include <openssl/crypto.h>

#include <thread>

#include "paper_ledger.h"
#include "printer_health.h"
#include "printer_state.h"

namespace mirelo {

namespace {

Site siteOf(AppOptions& options) {
  const std::string host = "127.0.0.1:" + options.port;
  return {.mode = options.mode,
          .dir = std::move(options.dir),
          .host = host,
          .origin = "http://" + host,
          .token = std::move(options.token),
          .workbenchOrigin = std::move(options.workbenchOrigin)};
}

// The camera's part of the booth's health report: the supervisor's state goes into the reason.
CameraHealth cameraHealth(const CameraStatus& camera) {
  CameraHealth health;
  const std::string state(cameraStateName(camera.state));
  const std::string reason = camera.reason.empty() ? state : state + "：" + camera.reason;
  if (camera.state == CameraState::Live || camera.state == CameraState::Busy || camera.state == CameraState::Connecting) {
    health.state = "running";
  } else if (camera.state == CameraState::Lost || camera.state == CameraState::Faulted) {
    health.state = "error";
    health.reason = reason;
    health.lastError = camera.reason;
  } else {
    health.state = "stopped";
    health.reason = camera.reason;
  }
  return health;
}

// The camera as the App runs it: each change of its status is told to the App.
UsbCameraOptions cameraOptions(UsbCameraOptions options, std::function<void(const CameraStatus&)> onStatusChanged) {
  options.onStatusChanged = std::move(onStatusChanged);
  return options;
}

}  // namespace

App::App(AppOptions options)
    : site_(siteOf(options)),
      store_(site_.path("state.json")),
      // The camera tells each change of its status; the App passes it on while it stands (the
      // camera's stop as it is destroyed may still tell one, after the others are gone).
      usb_(cameraOptions(std::move(options.camera), [this](const CameraStatus& status) { cameraChanged(status); })),
      // A sign-in and a kept photo each start a cloud sync run.
      account_({.workbenchOrigin = site_.workbenchOrigin,
                .onSignedIn = [this] { cloud_.startSync(); },
                // A booth's sign-in survives a restart of the service; a backend has none.
                .sessionFile = site_.backend() ? std::string() : site_.path("workbench-session.json")}),
      history_({.folder = site_.path("history"),
                .previewFolder = site_.path("history-previews"),
                .olderPhotoFolders = {site_.path("outbox"), site_.path("photos")},
                .onSaved = [this] { cloud_.startSync(); }}),
      cloud_({.workbenchOrigin = site_.workbenchOrigin, .enabled = !site_.backend()}, account_, history_),
      check_(usb_, cloud_, site_.path(""), history_.folder(), MIRELO_RELEASE_DATE),
      fleet_(site_.path("fleet.json")),
      reporter_(site_, store_,
                {.printer = [dir = site_.dir] { return printerHealth(dir); },
                 .history = [this] { return historyHealth(history_); }}),
      photos_(makePhotoStore(options.photoStore, site_.path("photos"))) {
  reporter_.tellCamera(cameraHealth(usb_.status()));
  check_.setPrinterSource([dir = site_.dir](const std::string& asked) {
    const std::string queue = validQueueName(asked) ? asked : boothQueue(dir);
    return printerLine(printerCheckLine(queue, queue.empty() ? std::nullopt : paperLeft(dir, queue)));
  });
  standing_ = true;
}

App::~App() { standing_ = false; }

void App::cameraChanged(const CameraStatus& status) {
  if (!standing_) return;
  reporter_.tellCamera(cameraHealth(status));
}

void App::resumeSignIn() {
  if (!account_.resumeSignIn()) return;
  // The lists and the first sync need the workbench, which may be slow or out of reach: neither
  // holds up the start.
  std::thread([this] {
    (void)account_.refresh();
    cloud_.startSync();
  }).detach();
}

bool sameSecret(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

}  // namespace mirelo

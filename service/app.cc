#include "app.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "paper_ledger.h"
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

// What the booth's subsystems know of its health now, in the report's words: the camera's
// supervisor state goes into the reason.
BoothHealth boothHealth(const UsbCamera& usb, PhotoHistory& history, const std::string& dir) {
  BoothHealth health;
  const CameraStatus camera = usb.status();
  const std::string reason = camera.reason.empty() ? camera.state : camera.state + "：" + camera.reason;
  if (camera.state == "live" || camera.state == "busy" || camera.state == "connecting") {
    health.cameraState = "running";
  } else if (camera.state == "lost" || camera.state == "faulted") {
    health.cameraState = "error";
    health.cameraReason = reason;
    health.lastError = camera.reason;
  } else {
    health.cameraState = "stopped";
    health.cameraReason = camera.reason;
  }
  if (const std::string queue = boothQueue(dir); !queue.empty()) {
    health.paperLeft = paperLeft(dir, queue).value_or(-1);
    try {
      const PrinterStatus printer = printerStatus(queue);
      if (!printer.ready()) {
        health.printerState = "error";
        health.printerReason = queue + "：" + describeTroubles(printer.troubles, printer.message);
      } else {
        health.printerState = printer.state == "processing" ? "printing" : "ready";
        health.printerReason = queue;
      }
    } catch (const PrinterError& error) {
      health.printerState = "error";
      health.printerReason = queue + "：" + error.what();
    }
  }
  const auto photos = history.listing();
  if (!photos.empty()) health.event = photos.front().EventID;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm today{};
  localtime_r(&seconds, &today);
  today.tm_hour = today.tm_min = today.tm_sec = 0;
  const auto midnight = std::chrono::system_clock::from_time_t(std::mktime(&today));
  health.photosToday = std::count_if(photos.begin(), photos.end(), [&](const item& photo) { return photo.stamp >= midnight; });
  return health;
}

}  // namespace

App::App(AppOptions options)
    : site_(siteOf(options)),
      store_(site_.path("state.json")),
      // A sign-in and a kept photo each start a cloud sync run.
      account_({.workbenchOrigin = site_.workbenchOrigin, .onSignedIn = [this] { cloud_.startSync(); }}),
      history_({.folder = site_.path("history"),
                .previewFolder = site_.path("history-previews"),
                .olderPhotoFolders = {site_.path("outbox"), site_.path("photos")},
                .onSaved = [this] { cloud_.startSync(); }}),
      cloud_({.workbenchOrigin = site_.workbenchOrigin, .enabled = !site_.backend()}, account_, history_),
      check_(usb_, cloud_, site_.path(""), history_.folder(), MIRELO_RELEASE_DATE),
      fleet_(site_.path("fleet.json")),
      reporter_(site_, store_, {.health = [this] { return boothHealth(usb_, history_, site_.dir); }}),
      photos_(makePhotoStore(options.photoStore, site_.path("photos"))) {
  check_.setPrinterSource([dir = site_.dir](const std::string& asked) {
    const std::string queue = validQueueName(asked) ? asked : boothQueue(dir);
    return printerLine(printerCheckLine(queue, queue.empty() ? std::nullopt : paperLeft(dir, queue)));
  });
}

App::~App() = default;

bool sameSecret(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

}  // namespace mirelo

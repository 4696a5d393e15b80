#include "app.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <ctime>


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

// What the booth's subsystems know of its health now. The printer's fields stay unknown until
// the printing ledger is wired in here.
BoothHealth boothHealth(const UsbCamera& usb, PhotoHistory& history) {
  BoothHealth health;
  const auto camera = usb.frame();
  if (camera.running) {
    health.cameraState = "running";
  } else if (!camera.err.empty()) {
    health.cameraState = "error";
    health.cameraReason = camera.err;
    health.lastError = camera.err;
  } else {
    health.cameraState = "stopped";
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
      fleet_(site_.path("fleet.json")),
      reporter_(site_, store_, {.health = [this] { return boothHealth(usb_, history_); }}),
      photos_(makePhotoStore(options.photoStore, site_.path("photos"))) {}

App::~App() = default;

bool sameSecret(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

}  // namespace mirelo

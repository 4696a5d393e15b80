#include "app.h"

#include "pages.h"

#include <openssl/crypto.h>

#include <thread>

#include "news_route.h"
#include "usb_routes.h"
#include "paper_ledger.h"
#include "printer_health.h"
#include "printer_state.h"

namespace mirelo {

namespace {

Site siteOf(AppOptions& options) {
  const std::string host = "127.0.0.1:" + (options.sitePort.empty() ? options.port : options.sitePort);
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

// The encoder as the App runs it: its files in the history folder unless a folder is chosen.
AnimationEncoderOptions animationOptions(AnimationEncoderOptions options, const std::string& history) {
  if (options.scratchFolder.empty()) options.scratchFolder = history;
  return options;
}

// How often a watched print queue is asked: the scheduler does not tell.
constexpr auto kPrinterWatchEvery = std::chrono::seconds(5);

// A print queue's state as the pages show it, in the words of the shell's printerStatus action,
// with the paper left in it.
std::string printerNews(const std::string& dir, const std::string& queue) {
  boost::json::object news{{"printer", queue}};
  try {
    const PrinterStatus status = printerStatus(queue);
    news["available"] = true;
    news["ready"] = status.ready();
    news["stopped"] = status.stopped() || !status.accepting;
    news["state"] = status.state;
    news["text"] = describeTroubles(status.troubles);
    news["message"] = status.message;
  } catch (const PrinterError& error) {
    news["available"] = false;
    news["message"] = error.what();
  }
  boost::json::value paper;
  if (parseFirstValue(paperLedgerText(dir, queue), paper).ok()) news["paper"] = std::move(paper);
  return boost::json::serialize(news);
}

// A video or GIF is told by its poster, which stands for it wherever a photo is expected, with
// the media's own name beside it.
std::string photoNews(const std::string& saved, std::string_view event) {
  boost::json::object news{{"event", event}};
  const std::string poster = posterName(saved);
  if (poster != saved) news["media"] = saved;
  news["photo"] = poster;
  return boost::json::serialize(news);
}

}  // namespace

App::App(AppOptions options)
    : site_(siteOf(options)),
      printers_(news_, kPrinterNews, kPrinterWatchEvery, [dir = site_.dir](const std::string& queue) { return printerNews(dir, queue); }),
      store_(site_.path("state.json")),
      // The camera tells each change of its status, to the pages' news and the booth's health
      // report (its stop as it is destroyed may still tell one, after the reporter is gone).
      usb_(cameraOptions(std::move(options.camera), [this](const CameraStatus& status) { cameraChanged(status); })),
      // A sign-in and a kept photo each start a cloud sync run.
      account_({.workbenchOrigin = site_.workbenchOrigin,
                .onSignedIn = [this] { cloud_.startSync(); },
                // A booth's sign-in survives a restart of the service; a backend has none.
                .sessionFile = site_.backend() ? std::string() : site_.path("workbench-session.json")}),
      history_({.folder = site_.path("history"),
                .previewFolder = site_.path("history-previews"),
                .olderPhotoFolders = {site_.path("outbox"), site_.path("photos")},
                .onSaved =
                    [this](const std::string& photo, std::string_view event) {
                      news_.publish(kPhotoNews, photoNews(photo, event));
                      cloud_.startSync();
                    },
                .onHidden =
                    [this](const std::string& photo, std::string_view event, bool hidden) {
                      news_.publish(kHiddenNews, boost::json::serialize(boost::json::object{
                                                     {"event", event}, {"photo", photo}, {"hidden", hidden}}));
                    }}),
      cloud_({.workbenchOrigin = site_.workbenchOrigin, .enabled = !site_.backend()}, account_, history_),
      check_(usb_, cloud_, site_.path(""), history_.folder(), MIRELO_RELEASE_DATE),
      fleet_(site_.path("fleet.json")),
      reporter_(site_, store_,
                {.printer = [dir = site_.dir] { return printerHealth(dir); },
                 .history = [this] { return historyHealth(history_); }}),
      photos_(makePhotoStore(options.photoStore, site_.path("photos"))),
      animation_(animationOptions(std::move(options.animation), history_.folder())),
      shares_(site_.path("shares.json")),
      shareRequests_(kSharePageRequestsPerMinute),
      sharePage_({.page = builtinPages().at("web/share.html"),
                  .folder = options.photoStore.s3 ? std::string() : site_.path("photos"),
                  // A guest's phone fetches the photo from the bucket itself, for a short while.
                  .presign = options.photoStore.s3
                                 ? std::function<std::string(const std::string&)>(
                                       [settings = options.photoStore.settings](const std::string& name) {
                                         return presignedPhotoGet(settings, name, kSharePresignedFor);
                                       })
                                 : nullptr}),
      localShare_(site_, history_.folder(), builtinPages().at("web/share.html")),
      triggers_(site_.path(kTriggerMapFile), site_.path(kTriggerKeyFile), std::move(options.triggers),
                [this](TriggerAction action, const TriggerDevice& device) {
                  news_.publish(kTriggerNews, triggerNews(action, device.name));
                }) {
  reporter_.tellCamera(cameraHealth(usb_.status()));
  // A page that starts listening learns where the camera stands before anything changes.
  news_.publish(kCameraNews, cameraStatusText(usb_.status()));
  check_.setPrinterSource([dir = site_.dir](const std::string& asked) {
    const std::string queue = validQueueName(asked) ? asked : boothQueue(dir);
    return printerLine(printerCheckLine(queue, queue.empty() ? std::nullopt : paperLeft(dir, queue)));
  });
  // A backend has no buttons.
  if (!site_.backend()) triggers_.start();
  standing_ = true;
}

App::~App() {
  standing_ = false;
  triggers_.stop();
}

void App::cameraChanged(const CameraStatus& status) {
  // The news outlives the camera; the reporter does not.
  news_.publish(kCameraNews, cameraStatusText(status));
  if (standing_) reporter_.tellCamera(cameraHealth(status));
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

void App::streamNews(Request& request, Response& response) {
  // A GET like the pages' others, but it tells what happens in the booth: only a page of ours
  // may follow it. A same-origin fetch sends no Origin; any other page's would name itself.
  const std::string origin = request.header("Origin");
  if ((!origin.empty() && origin != site_.origin) || !sameSecret(request.header("X-Mirelo-Token"), site_.token)) {
    response.error(403, "无效请求");
    return;
  }
  std::shared_ptr<void> watching;
  if (const std::string queue = request.query("printer"); validQueueName(queue)) watching = printers_.watch(queue);
  mirelo::streamNews(news_, request, response, std::move(watching));
}

void App::printerChanged() { printers_.refresh(); }

bool sameSecret(std::string_view presented, std::string_view expected) {
  // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must leave
  // here.
  if (presented.size() != expected.size()) return false;
  return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

}  // namespace mirelo

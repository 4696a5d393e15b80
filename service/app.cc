#include "app.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "news_route.h"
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

// The printer's state as a device check line: what to do with each kind of trouble.
CheckLine printerLine(const PrinterCheck& found) {
  CheckLine line{.key = "printer", .level = "green", .text = found.detail};
  if (found.ok) {
    if (found.warning) {
      line.level = "amber";
      line.action = "准备好备用的相纸和色带";
    }
    return line;
  }
  line.level = "red";
  if (found.stopped) {
    line.action = "排除故障后点「已处理，继续打印」";
    line.resumable = true;
  } else if (found.detail.ends_with("请补充相纸后重置计数")) {
    line.action = "补充相纸后在打印设置中重置计数";
  } else if (found.detail == "未选择默认打印机") {
    line.action = "在打印设置中选择默认打印机";
  } else {
    line.action = "检查打印机的电源和连接，以及系统打印队列";
  }
  return line;
}

// The queue the booth prints to: the one whose paper is counted, else the scheduler's default.
std::string reportedQueue(const std::string& dir) {
  for (const auto& [queue, count] : readPaperLedger(dir).printers)
    if (count.loaded > 0) return queue;
  return defaultQueue();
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
  if (const std::string queue = reportedQueue(dir); !queue.empty()) {
    health.paperLeft = paperLeft(dir, queue).value_or(-1);
    try {
      const PrinterStatus printer = printerStatus(queue);
      std::vector<std::string> blocking = printer.troubles;
      std::erase_if(blocking, [](const std::string& text) { return !blocksPrinting(text); });
      if (printer.stopped() || !printer.accepting || !blocking.empty()) {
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

// How often a watched print queue is asked: the scheduler does not tell.
constexpr auto kPrinterWatchEvery = std::chrono::seconds(5);

// A print queue's state as the pages show it, in the words of the shell's printerStatus action,
// with the paper left in it.
std::string printerNews(const std::string& dir, const std::string& queue) {
  boost::json::object news{{"printer", queue}};
  try {
    const PrinterStatus status = printerStatus(queue);
    std::vector<std::string> blocking = status.troubles;
    std::erase_if(blocking, [](const std::string& text) { return !blocksPrinting(text); });
    news["available"] = true;
    news["ready"] = blocking.empty() && status.accepting;
    news["stopped"] = status.stopped() || !status.accepting;
    news["state"] = status.state;
    news["text"] = describeTroubles(status.troubles, status.message);
    news["message"] = status.message;
  } catch (const PrinterError& error) {
    news["available"] = false;
    news["message"] = error.what();
  }
  boost::json::value paper;
  if (parseFirstValue(paperLedgerText(dir, queue), paper).ok()) news["paper"] = std::move(paper);
  return boost::json::serialize(news);
}

std::string photoNews(const std::string& photo, std::string_view event) {
  return boost::json::serialize(boost::json::object{{"event", event}, {"photo", photo}});
}

}  // namespace

App::App(AppOptions options)
    : site_(siteOf(options)),
      printers_(news_, kPrinterNews, kPrinterWatchEvery, [dir = site_.dir](const std::string& queue) { return printerNews(dir, queue); }),
      store_(site_.path("state.json")),
      usb_({.onStatus = [this](const CameraStatus& status) { news_.publish(kCameraNews, cameraStatusText(status)); }}),
      // A sign-in and a kept photo each start a cloud sync run.
      account_({.workbenchOrigin = site_.workbenchOrigin, .onSignedIn = [this] { cloud_.startSync(); }}),
      history_({.folder = site_.path("history"),
                .previewFolder = site_.path("history-previews"),
                .olderPhotoFolders = {site_.path("outbox"), site_.path("photos")},
                .onSaved =
                    [this](const std::string& photo, std::string_view event) {
                      news_.publish(kPhotoNews, photoNews(photo, event));
                      cloud_.startSync();
                    }}),
      cloud_({.workbenchOrigin = site_.workbenchOrigin, .enabled = !site_.backend()}, account_, history_),
      check_(usb_, cloud_, site_.path(""), history_.folder(), MIRELO_RELEASE_DATE),
      fleet_(site_.path("fleet.json")),
      reporter_(site_, store_, {.health = [this] { return boothHealth(usb_, history_, site_.dir); }}),
      photos_(makePhotoStore(options.photoStore, site_.path("photos"))) {
  // A page that starts listening learns where the camera stands before anything changes.
  news_.publish(kCameraNews, cameraStatusText(usb_.status()));
  check_.setPrinterSource([dir = site_.dir](const std::string& asked) {
    const std::string queue = validQueueName(asked) ? asked : defaultQueue();
    return printerLine(printerCheckLine(queue, queue.empty() ? std::nullopt : paperLeft(dir, queue)));
  });
}

App::~App() = default;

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
  if (presented.size() != expected.size()) return false;
  return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

}  // namespace mirelo

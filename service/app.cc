#include "app.h"

#include <openssl/crypto.h>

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
      check_(usb_, cloud_, site_.path(""), history_.folder(), MIRELO_RELEASE_DATE) {
  check_.setPrinterSource([dir = site_.dir](const std::string& asked) {
    const std::string queue = validQueueName(asked) ? asked : defaultQueue();
    return printerLine(printerCheckLine(queue, queue.empty() ? std::nullopt : paperLeft(dir, queue)));
  });
}

App::~App() = default;

bool sameSecret(std::string_view presented, std::string_view expected) {
  if (presented.size() != expected.size()) return false;
  return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

}  // namespace mirelo

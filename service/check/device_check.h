// The device check before an event: one line per device (camera, printer, storage, cloud,
// clock), each green, amber or red with the reason and what to do. Every line comes from a
// small source of its own; the sources run side by side, so the whole check takes as long as
// its slowest line, and a source that overruns the limit is reported as such.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cloud.h"
#include "http.h"
#include "printer_state.h"
#include "usb.h"

namespace mirelo {

struct CheckLine {
  std::string key;    // camera | printer | storage | cloud | clock
  std::string level;  // green | amber | red
  std::string text;   // what was found
  std::string action; // what to do; empty when nothing is needed
  std::string detail;  // the device's own words (English, say), shown apart from the text; may be empty
  bool resumable = false;  // printer: a stopped queue the page may resume
};

using CheckSource = std::function<CheckLine()>;
// The printer's line for a queue; an empty queue means the scheduler's default.
using PrinterSource = std::function<CheckLine(const std::string& queue)>;

// Runs every source on a thread of its own and returns their lines in the sources' order; a
// source without an answer after `limit` gives an amber line under its key.
std::vector<CheckLine> runChecks(const std::vector<std::pair<std::string, CheckSource>>& sources,
                                 std::chrono::milliseconds limit);

// The lines of what is known without asking any device.
CheckLine storageLine(std::uint64_t freeBytes, std::uint64_t photoBytes);
CheckLine clockLine(std::chrono::system_clock::time_point now, std::string_view buildDate);
CheckLine cloudLine(const CloudSummary& summary);
// The printer's line until the application sets a source of its own.
CheckLine printerNotChecked();
// The printer's line from the queue's state: what to do for each reason it does not print.
CheckLine printerLine(const PrinterCheck& found);
// The camera's line: from the supervisor while the live view runs, else from the tool's
// summary of the camera (bounded by `limit`).
CheckLine cameraLine(const UsbCamera& camera, std::chrono::milliseconds limit);

std::string encodeCheckLines(const std::vector<CheckLine>& lines);

class DeviceCheck {
 public:
  // `dataFolder` is where the photos go; `buildDate` is "YYYY-MM-DD".
  DeviceCheck(const UsbCamera& camera, const CloudAlbum& cloud, std::string dataFolder, std::string historyFolder,
              std::string buildDate);

  // Replaces the printer's source (the default says it was not checked).
  void setPrinterSource(PrinterSource source);
  // `printerQueue`: the queue the booth prints to, when the page knows it.
  std::vector<CheckLine> run(const std::string& printerQueue = {}) const;

 private:
  const UsbCamera& camera_;
  const CloudAlbum& cloud_;
  const std::string dataFolder_, historyFolder_, buildDate_;
  mutable std::mutex mu_;
  PrinterSource printer_;  // GUARDED_BY(mu_)
};

// GET /api/device-check[?printer=QUEUE]: {"lines": [{key, level, text, action, detail?, resumable?}, …]}.
void replyDeviceCheck(const DeviceCheck& check, Request& request, Response& response);

}  // namespace mirelo

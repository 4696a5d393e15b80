// Booth health: what each booth tells its backend about itself every 30 s, and the backend's
// keeping of the last report per booth for the fleet view.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "route.h"
#include "store.h"

namespace mirelo {

// What the booth's own subsystems know about its health, from a source the app sets. A count or
// amount that nothing measures yet is -1; a state that nothing watches yet is "unknown".
struct BoothHealth {
  // "running" while the live view runs, "stopped", or "error" with the reason.
  std::string cameraState = "unknown";
  std::string cameraReason;
  // From the printing ledger once it is wired in: "ready", "printing", "error", "unknown".
  std::string printerState = "unknown";
  std::string printerReason;
  std::int64_t paperLeft = -1;
  std::int64_t printedToday = -1;
  std::int64_t photosToday = -1;
  // The event the booth shot last.
  std::string event;
  std::string lastError;
};

struct CameraReport {
  static constexpr bool jsonRecord = true;
  std::string state;
  std::string reason;
  template <class Visitor>
  void fields(Visitor& v) {
    v("state", state);
    v("reason", reason);
  }
};

struct PrinterReport {
  static constexpr bool jsonRecord = true;
  std::string state;
  std::string reason;
  std::int64_t paperLeft = -1;
  template <class Visitor>
  void fields(Visitor& v) {
    v("state", state);
    v("reason", reason);
    v("paperLeft", paperLeft);
  }
};

struct BacklogReport {
  static constexpr bool jsonRecord = true;
  std::int64_t count = 0;
  std::int64_t bytes = 0;
  template <class Visitor>
  void fields(Visitor& v) {
    v("count", count);
    v("bytes", bytes);
  }
};

// The report as sent and as kept: only these fields, whatever else a sender adds.
struct BoothReport {
  static constexpr bool jsonRecord = true;
  std::string boothId;
  std::string name;
  std::string version;
  std::string event;
  CameraReport camera;
  PrinterReport printer;
  BacklogReport backlog;
  std::int64_t photosToday = -1;
  std::int64_t printedToday = -1;
  std::int64_t freeDisk = -1;
  std::string lastError;
  template <class Visitor>
  void fields(Visitor& v) {
    v("boothId", boothId);
    v("name", name);
    v("version", version);
    v("event", event);
    v("camera", camera);
    v("printer", printer);
    v("backlog", backlog);
    v("photosToday", photosToday);
    v("printedToday", printedToday);
    v("freeDisk", freeDisk);
    v("lastError", lastError);
  }
};

// Largest report body accepted.
constexpr std::int64_t kReportBytes = 16 * 1024;
// Booths kept; a new one beyond this pushes out the one heard from longest ago.
constexpr std::size_t kFleetBooths = 500;
// Silence after which a booth's row turns amber, then red.
constexpr auto kSilentAmber = std::chrono::seconds(90);
constexpr auto kSilentRed = std::chrono::minutes(3);

// The backend's last report of each booth and when it came, kept in `file` (fleet.json) so a
// restart forgets no booth. Thread-safe.
class Fleet {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  explicit Fleet(std::string file, Now now = [] { return std::chrono::system_clock::now(); });

  // Keeps `report` as its booth's last, arrived now.
  Status record(const BoothReport& report);
  // The fleet as GET /api/fleet answers: every booth with its report, arrival, silence and
  // status ("ok", "attention", "amber", "red"), those that need someone first.
  std::string json() const;

 private:
  struct Entry {
    static constexpr bool jsonRecord = true;
    BoothReport report;
    std::int64_t arrived = 0;  // milliseconds since the epoch
    template <class Visitor>
    void fields(Visitor& v) {
      v("report", report);
      v("arrived", arrived);
    }
  };
  Status save(const std::map<std::string, Entry>& booths) const;

  const std::string file_;
  const Now now_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> booths_;  // GUARDED_BY(mu_), by booth id
};

// POST /api/report (backend, with the sync key): a booth's report, kept or refused.
void receiveBoothReport(Fleet& fleet, Request& request, Response& response);
// GET /api/fleet (backend).
void replyFleet(const Fleet& fleet, Response& response);

// The booth's side: a report every 30 s, and at once when the camera's or printer's state
// changes, to the backend the link is set to; nothing while none is set. The health source is
// polled every second.
struct BoothReporterOptions {
  std::function<BoothHealth()> health;
  std::chrono::milliseconds every = std::chrono::seconds(30);
  std::chrono::milliseconds poll = std::chrono::seconds(1);
};

class BoothReporter {
 public:
  BoothReporter(const Site& site, Store& store, BoothReporterOptions options);
  ~BoothReporter();
  BoothReporter(const BoothReporter&) = delete;
  BoothReporter& operator=(const BoothReporter&) = delete;

  void start();
  // The report this booth would send now.
  BoothReport report();

 private:
  BoothReport reportOf(const BoothHealth& health);
  void loop();
  Status send(const BoothReport& report);

  const Site& site_;
  Store& store_;
  const BoothReporterOptions options_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // GUARDED_BY(mu_)
  std::thread thread_;
};

// The booth's id, made at the first start of an installation and kept in `booth-id`.
std::string boothId(const Site& site);

}  // namespace mirelo

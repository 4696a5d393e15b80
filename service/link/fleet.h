// Booth health: what each booth tells its backend about itself every 30 s, and the backend's
// keeping of the last report per booth for the fleet view (fleet.json).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "health.h"
#include "route.h"
#include "store.h"

namespace mirelo {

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

// The fleet file's layout: {"version": 1, "booths": [...]}. A file of earlier releases is the
// bare list of booths, and reads the same.
inline constexpr int kFleetVersion = 1;

// Where the fleet's reports are kept when not in fleet.json: a store that several backend nodes
// share (the database), asked at every report and every view.
class FleetKeeping {
 public:
  virtual ~FleetKeeping() = default;
  // Keeps `report` (its JSON) as the booth's last, arrived at `arrived` (milliseconds since the
  // epoch); beyond `limit` booths the one heard from longest ago goes.
  virtual Status keep(const std::string& boothId, const std::string& report, std::int64_t arrived, std::size_t limit) = 0;
  // Every booth's last report (JSON) and its arrival.
  virtual ErrorOr<std::vector<std::pair<std::string, std::int64_t>>> all() = 0;
};

// The backend's last report of each booth and when it came, kept in `file` (fleet.json) so a
// restart forgets no booth, or in a shared keeping once keepIn() names one. Thread-safe.
class Fleet {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;
  explicit Fleet(std::string file, Now now = [] { return std::chrono::system_clock::now(); });

  // Keeps the reports in `keeping` from now on; before the first report.
  void keepIn(std::unique_ptr<FleetKeeping> keeping) { keeping_ = std::move(keeping); }
  // Keeps `report` as its booth's last, arrived now.
  Status record(const BoothReport& report);
  // The fleet as GET /api/fleet answers: every booth with its report, arrival, silence and
  // status ("ok", "attention", "amber", "red"), those that need someone first.
  ErrorOr<std::string> json() const;
  // The reports read from the file, as JSON with their arrivals (for an import).
  std::vector<std::pair<std::string, std::int64_t>> entries() const;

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
  struct FleetFile {
    static constexpr bool jsonRecord = true;
    std::int64_t version = 0;
    std::vector<Entry> booths;
    template <class Visitor>
    void fields(Visitor& v) {
      v("version", version);
      v("booths", booths);
    }
  };
  Status save(const std::map<std::string, Entry>& booths) const;
  static std::string view(const std::map<std::string, Entry>& booths, std::int64_t now);

  std::unique_ptr<FleetKeeping> keeping_;

  const std::string file_;
  const Now now_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> booths_;  // GUARDED_BY(mu_), by booth id
};

// POST /api/report (backend, with the sync key): a booth's report, kept or refused.
void receiveBoothReport(Fleet& fleet, Request& request, Response& response);
// GET /api/fleet (backend).
void replyFleet(const Fleet& fleet, Response& response);

// The booth's side: a report every 30 s to the backend the link is set to, nothing while none
// is set. Each part comes from the library that knows it. The printer's part asks the print
// scheduler, so it is asked at the 30 s beat only; the camera tells its changes (tellCamera), and
// a changed camera state is reported at once.
struct BoothReporterOptions {
  // Asked at each beat.
  std::function<PrinterHealth()> printer;
  std::function<HistoryHealth()> history;
  // The camera's state where the camera does not tell it: read at every look (in memory, cheap).
  std::function<CameraHealth()> camera;
  std::chrono::milliseconds every = std::chrono::seconds(30);
  // How often the reporter looks whether a backend is set now and whether the camera changed.
  std::chrono::milliseconds poll = std::chrono::seconds(1);
};

class BoothReporter {
 public:
  BoothReporter(const Site& site, Store& store, BoothReporterOptions options);
  ~BoothReporter();
  BoothReporter(const BoothReporter&) = delete;
  BoothReporter& operator=(const BoothReporter&) = delete;

  void start();
  // The camera's part, told by the camera when its state changes; cheap, from any thread.
  void tellCamera(CameraHealth camera);
  // The report this booth would send now.
  BoothReport report();

 private:
  struct Link {
    std::string server, token;
  };
  BoothReport reportOf(const CameraHealth& camera, const PrinterHealth& printer, const HistoryHealth& history);
  // The camera's part now, with whether a changed state waits to be reported.
  std::pair<CameraHealth, bool> camera();
  // The backend the link is set to; none while it is not.
  std::optional<Link> link();
  void loop();
  Status send(const Link& link, const BoothReport& report);

  const Site& site_;
  Store& store_;
  const BoothReporterOptions options_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // GUARDED_BY(mu_)
  CameraHealth camera_;    // GUARDED_BY(mu_)
  bool cameraTold_ = false;  // GUARDED_BY(mu_): a changed state waits to be reported
  std::thread thread_;
};

// The booth's id, made at the first start of an installation and kept in `booth-id`.
std::string boothId(const Site& site);

}  // namespace mirelo

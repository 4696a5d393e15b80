/*
 * Carries booth health in both directions: a booth's background thread gathers camera, printer,
 * outbox and disk figures and posts them as JSON, and the backend stores the last report per booth
 * and ranks the booths for display. On the backend, receiveBoothReport checks a body and hands it
 * to Fleet, which writes to its own file or to a shared keeping; replyFleet reads from the same
 * place. On the booth, one mutex guards the camera state and the stop flag, and the thread lets go
 * of it before it gathers or sends anything. A shared keeping has to be set before the first
 * report, because it is read without a lock.
 */
#include "fleet.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "files.h"
#include "http_client.h"
#include "ids.h"
#include "link.h"
#include "log.h"

#ifndef MIRELO_VERSION
#define MIRELO_VERSION "dev"
#endif

namespace mirelo {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Below this many sheets a printer needs someone soon.
constexpr std::int64_t kPaperLow = 20;

// Wall-clock time, not a steady clock, because arrivals are stored and compared again after a
// restart.
std::int64_t millisecondsOf(std::chrono::system_clock::time_point time) {
  return duration_cast<milliseconds>(time.time_since_epoch()).count();
}

// How urgently a booth needs someone: a lower rank comes first.
enum class Need { Red = 0, Amber = 1, Attention = 2, Ok = 3 };

// Silence outranks what the last report said, since that report is by then out of date: a booth
// silent for 95 s with a printer error is Amber, not Attention. A negative paperLeft means unknown
// and does not count as low; 19 sheets is low, 20 is not.
Need needOf(const BoothReport& report, milliseconds silent) {
  if (silent >= kSilentRed) return Need::Red;
  if (silent >= kSilentAmber) return Need::Amber;
  if (report.camera.state == "error" || report.printer.state == "error" ||
      (report.printer.paperLeft >= 0 && report.printer.paperLeft < kPaperLow) || !report.lastError.empty())
    return Need::Attention;
  return Need::Ok;
}

std::string_view needName(Need need) {
  switch (need) {
    case Need::Red: return "red";
    case Need::Amber: return "amber";
    case Need::Attention: return "attention";
    case Need::Ok: break;
  }
  return "ok";
}

}  // namespace

// ---- Backend -----------------------------------------------------------------------------------

Fleet::Fleet(std::string file, Now now) : file_(std::move(file)), now_(std::move(now)) {
  // A file that can't be read leaves the fleet empty without a log line, as at a first start; one
  // that is read but does not decode is logged and also leaves it empty.
  const auto text = readFile(file_);
  if (!text) return;
  // Earlier releases kept the bare list.
  std::vector<Entry> entries;
  boost::json::value parsed;
  FleetFile stored;
  Status status = parseFirstValue(*text, parsed);
  if (status.ok() && parsed.is_array()) {
    if (!decodeValue(parsed, entries)) status = Status::Error("json: value does not fit the record");
  } else if (status.ok()) {
    if (decodeValue(parsed, stored)) entries = std::move(stored.booths);
    else status = Status::Error("json: value does not fit the record");
  }
  if (!status.ok()) {
    logLine("fleet: " + file_ + " ignored: " + status.error);
    return;
  }
  // The move is only a cast until the assignment runs, so the key is still read from an intact
  // entry. If an id occurs twice, the later entry stays.
  for (auto& entry : entries)
    if (validID(entry.report.boothId)) booths_[entry.report.boothId] = std::move(entry);
}

Status Fleet::record(const BoothReport& report) {
  // With a shared keeping neither booths_ nor the file is touched, and the keeping applies the
  // booth limit itself.
  if (keeping_) return keeping_->keep(report.boothId, encodeJSON(report), millisecondsOf(now_()), kFleetBooths);
  std::lock_guard lock(mu_);
  // The fleet view shows only what a restart would find: a report that could not be stored is
  // refused, and the booths stay as they were.
  auto next = booths_;
  next[report.boothId] = Entry{.report = report, .arrived = millisecondsOf(now_())};
  // A known booth replaces its own entry, so only a new id can grow the map: the 501st booth makes
  // this loop drop the entry with the smallest arrival.
  while (next.size() > kFleetBooths) {
    auto oldest = std::min_element(next.begin(), next.end(),
                                   [](const auto& a, const auto& b) { return a.second.arrived < b.second.arrived; });
    next.erase(oldest);
  }
  if (auto status = save(next); !status.ok()) return status;
  booths_ = std::move(next);
  return Status::Ok();
}

// Writes the map it is given rather than booths_, so record() can store a candidate before
// adopting it. The map's keys are not written; the constructor rebuilds them from each report's
// boothId.
Status Fleet::save(const std::map<std::string, Entry>& booths) const {
  FleetFile stored{.version = kFleetVersion};
  stored.booths.reserve(booths.size());
  for (const auto& [id, entry] : booths) stored.booths.push_back(entry);
  std::string out;
  JsonWriter writer(out);
  encodeValue(writer, stored);
  return atomic(file_, out);
}

// Reads booths_ alone, so once a shared keeping is set this still gives what the constructor
// loaded from the file.
std::vector<std::pair<std::string, std::int64_t>> Fleet::entries() const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, std::int64_t>> entries;
  for (const auto& [id, entry] : booths_) entries.emplace_back(encodeJSON(entry.report), entry.arrived);
  return entries;
}

ErrorOr<std::string> Fleet::json() const {
  const std::int64_t now = millisecondsOf(now_());
  if (!keeping_) {
    std::lock_guard lock(mu_);
    return view(booths_, now);
  }
  // The keeping is asked each time, so reports that reached other nodes show up too. The map built
  // from the answer is local and needs no lock.
  auto kept = keeping_->all();
  if (!kept) return kept.status();
  std::map<std::string, Entry> booths;
  for (const auto& [text, arrived] : *kept) {
    boost::json::value parsed;
    Entry entry{.arrived = arrived};
    // A kept text that does not decode drops that booth from the view instead of failing the whole
    // answer.
    if (parseFirstValue(text, parsed).ok() && decodeValue(parsed, entry.report)) booths[entry.report.boothId] = entry;
  }
  return view(booths, now);
}

// Takes no lock itself: json() holds mu_ when it passes booths_. The rows point into the map,
// which must stay unchanged until the text is written.
std::string Fleet::view(const std::map<std::string, Entry>& booths, std::int64_t now) {
  struct Row {
    const Entry* entry;
    milliseconds silent;
    Need need;
  };
  std::string out;
  std::vector<Row> rows;
  rows.reserve(booths.size());
  for (const auto& [id, entry] : booths) {
    // An arrival later than now, as after the clock was set back, counts as zero silence.
    const milliseconds silent(std::max<std::int64_t>(0, now - entry.arrived));
    rows.push_back({&entry, silent, needOf(entry.report, silent)});
  }
  // Those that need someone first; among equals the longest silent, then by name.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.need != b.need) return a.need < b.need;
    if (a.silent != b.silent) return a.silent > b.silent;
    return a.entry->report.name < b.entry->report.name;
  });
  JsonWriter writer(out);
  writer.beginObject().key("now").integer(now).key("booths").beginArray();
  for (const auto& row : rows) {
    writer.beginObject()
        .key("arrived").integer(row.entry->arrived)
        .key("silentSeconds").integer(row.silent.count() / 1000)
        .key("status").string(needName(row.need))
        .key("report");
    encodeValue(writer, row.entry->report);
    writer.endObject();
  }
  writer.endArray().endObject();
  return out;
}

void receiveBoothReport(Fleet& fleet, Request& request, Response& response) {
  // A declared length over the limit is refused unread; the read's own limit catches the rest.
  if (request.contentLength() > kReportBytes) {
    response.error(413, "设备报告过大");
    return;
  }
  BoothReport report;
  // The id is checked here because it becomes the key under which the report is kept.
  if (!readJSON(request, report, kReportBytes) || !validID(report.boothId)) {
    response.error(400, "设备报告无效");
    return;
  }
  if (auto status = fleet.record(report); !status.ok()) {
    replyError(response, status);
    return;
  }
  response.status = 204;
  response.hasBody = false;
}

void replyFleet(const Fleet& fleet, Response& response) {
  auto view = fleet.json();
  if (!view) {
    replyError(response, view.status());
    return;
  }
  response.json(200, std::move(*view));
}

// ---- Booth -------------------------------------------------------------------------------------

std::string boothId(const Site& site) {
  const std::string path = site.path("booth-id");
  // A stored id that fails validID is replaced by a new one, under which the backend sees a
  // different booth.
  if (auto stored = readFile(path); stored && validID(*stored)) return std::move(*stored);
  std::string id = randID();
  if (auto status = atomic(path, id); !status.ok()) logLine("booth id not kept: " + status.error);
  return id;
}

namespace {

// The operator's name for the booth ("booth-name" in the data folder), else the machine's.
std::string boothName(const Site& site) {
  if (auto named = readFile(site.path("booth-name")); named && !named->empty()) {
    std::string name = std::move(*named);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    // A name file holding nothing but line ends falls through to the host name.
    if (!name.empty()) return name.substr(0, 200);
  }
  // The zeroed array and the length one short of it keep the name terminated even when gethostname
  // cuts it.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) return host;
  return {};
}

BacklogReport outboxBacklog(const Site& site) {
  BacklogReport backlog;
  for (const auto& name : outboxPhotos(site)) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(site.path("outbox/" + name), ec);
    // A photo may leave the outbox between the listing and this look; it is then left out of both
    // count and bytes.
    if (ec) continue;
    ++backlog.count;
    backlog.bytes += static_cast<std::int64_t>(size);
  }
  return backlog;
}

std::int64_t freeDisk(const Site& site) {
  struct statvfs about {};
  if (::statvfs(site.dir.c_str(), &about) != 0) return -1;
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1,000,000 blocks of
  // 4096 bytes give 4,096,000,000. Both are widened first so that the product is formed in 64
  // bits.
  return static_cast<std::int64_t>(about.f_bavail) * static_cast<std::int64_t>(about.f_frsize);
}

}  // namespace

BoothReporter::BoothReporter(const Site& site, Store& store, BoothReporterOptions options)
    : site_(site), store_(store), options_(std::move(options)) {}

BoothReporter::~BoothReporter() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex so that the loop can't check the flag, miss the notification and then
    // sleep on. The join also waits for a send under way.
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BoothReporter::start() { thread_ = std::thread([this] { loop(); }); }

void BoothReporter::tellCamera(CameraHealth camera) {
  std::lock_guard lock(mu_);
  if (camera.state == camera_.state && camera.reason == camera_.reason && camera.lastError == camera_.lastError)
    return;
  // Only a new state asks for an early report; a new reason or lastError is stored and goes with
  // the next one. The flag stays up until loop() clears it.
  cameraTold_ = cameraTold_ || camera.state != camera_.state;
  camera_ = std::move(camera);
  if (cameraTold_) wake_.notify_all();
}

std::pair<CameraHealth, bool> BoothReporter::camera() {
  // tellCamera() takes mu_ itself, so it has to run before the lock below. Polling through it
  // gives a polled camera the same change detection as one that tells.
  if (options_.camera) tellCamera(options_.camera());
  std::lock_guard lock(mu_);
  return {camera_, cameraTold_};
}

BoothReport BoothReporter::report() {
  return reportOf(camera().first, options_.printer ? options_.printer() : PrinterHealth{},
                  options_.history ? options_.history() : HistoryHealth{});
}

BoothReport BoothReporter::reportOf(const CameraHealth& camera, const PrinterHealth& printer,
                                    const HistoryHealth& history) {
  return {.boothId = boothId(site_),
          .name = boothName(site_),
          .version = MIRELO_VERSION,
          .event = history.event,
          .camera = {.state = camera.state, .reason = camera.reason},
          .printer = {.state = printer.state, .reason = printer.reason, .paperLeft = printer.paperLeft},
          .backlog = outboxBacklog(site_),
          .photosToday = history.photosToday,
          .printedToday = printer.printedToday,
          .freeDisk = freeDisk(site_),
          .lastError = camera.lastError};
}

// Copies the address and token under the store's mutex, so the lock is not held during the
// request. Read anew for each report, so a changed setting takes effect without a restart.
std::optional<BoothReporter::Link> BoothReporter::link() {
  std::lock_guard lock(store_.mutex());
  const Config& config = store_.state().config;
  if (!validServer(config.Server)) return std::nullopt;
  return Link{config.Server, config.Token};
}

Status BoothReporter::send(const Link& link, const BoothReport& report) {
  auto options = backendLinkOptions(link.token);
  options.timeLimit = std::chrono::seconds(10);
  HttpClient remote(std::move(options));
  const std::string body = encodeJSON(report);
  auto answer = remote.perform(
      {.method = "POST", .url = link.server + "/api/report", .headers = {"Content-Type: application/json"}, .body = {body}});
  if (!answer) return answer.status();
  // 204 is what receiveBoothReport answers once a report is kept; any other status counts as a
  // failure.
  if (answer->status != 204) return Status::Error("report answered " + std::to_string(answer->status));
  return Status::Ok();
}

void BoothReporter::loop() {
  using Clock = std::chrono::steady_clock;
  // Due at once, and moved on only after a send to a backend. While none is set it stays in the
  // past, so the first look that finds one reports immediately.
  auto due = Clock::now();
  // The printer's part of the last beat, reused for a report between beats.
  std::optional<PrinterHealth> printer;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // camera() and the block below lock mu_ again, and a send can take seconds during which
    // tellCamera() must not block.
    lock.unlock();
    const auto [now, told] = camera();
    const bool beat = Clock::now() >= due;
    if (beat || told) {
      const auto backend = link();
      {
        // Until a backend is set there is nobody to tell; the first report, due at once, goes
        // when one is. A state told meanwhile waits for the next look.
        std::lock_guard reported(mu_);
        // Cleared only if the state about to be sent is still the current one. If the camera went
        // from one state to another since camera() returned, the flag stays and the next pass
        // reports the newer state.
        if (!backend || camera_.state == now.state) cameraTold_ = false;
      }
      if (backend) {
        if (beat || !printer) printer = options_.printer ? options_.printer() : PrinterHealth{};
        // A failed report is not retried early: the next one is due in 30 s anyway.
        const Status status =
            send(*backend, reportOf(now, *printer, options_.history ? options_.history() : HistoryHealth{}));
        if (!status.ok()) logLine("report: " + status.error);
        // A report sent early for the camera leaves the beat where it was. The interval runs from
        // the end of the send, failed or not.
        if (beat) due = Clock::now() + options_.every;
      }
    }
    lock.lock();
    // The condition is tested before sleeping, so a change told during the send starts the next
    // pass without delay. Otherwise the wait ends after the poll interval for another look.
    wake_.wait_for(lock, options_.poll, [this] { return stopping_ || cameraTold_; });
  }
}

}  // namespace mirelo

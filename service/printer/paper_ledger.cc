/*
 * Keeps the paper counts, the prints per event, the day's total and the booth's queue in one JSON
 * file, with nothing cached between calls. A handler that changes something checks its request,
 * reads the whole ledger, alters that copy and writes all of it back through storeLedger; two such
 * rounds at once would lose a change, hence the lock asked of the caller. Reading the file is
 * lenient and drops bad fields, while a bad request gets a 400. allowPrint only asks whether the
 * paper suffices; countPrintedPaper subtracts it afterwards.
 */
#include "paper_ledger.h"

#include <boost/json.hpp>

#include <charconv>
#include <ctime>

#include "files.h"
#include "ids.h"
#include "json.h"
#include "log.h"
#include "printer_state.h"

namespace mirelo {

namespace json = boost::json;

namespace {

constexpr std::int64_t kRequestLimit = 4096;

// The integer within low…high, or nothing for a null pointer, another type or a number outside, so
// the result of if_contains can be passed straight in. Boost.JSON parses 3.0 as a double, so it is
// refused just like "3". `high` must not be negative, as it is compared unsigned below.
std::optional<int> smallInteger(const json::value* value, int low, int high) {
  if (!value) return std::nullopt;
  std::int64_t number;
  if (value->is_int64()) {
    number = value->get_int64();
  } else if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(high)) {
    // The unsigned comparison comes before this cast, so a number beyond int64 cannot wrap to a
    // negative one.
    number = static_cast<std::int64_t>(value->get_uint64());
  } else {
    return std::nullopt;
  }
  // Checked while still 64 bits wide: narrowed first, 4294967297 would become 1 and pass.
  if (number < low || number > high) return std::nullopt;
  return static_cast<int>(number);
}

// Today's date by the local clock, as the ledger keeps it.
std::string localDay() {
  const std::time_t seconds = std::time(nullptr);
  std::tm local{};
  localtime_r(&seconds, &local);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &local);
  return day;
}

// Replaces the whole file. On failure the caller's `ledger` already holds the change, so it must
// look at the status before reporting those numbers as stored.
Status storeLedger(const Site& site, const PaperLedger& ledger) {
  return atomic(site.path(kPaperLedgerFile), encodePaperLedger(ledger));
}

json::object countReply(const PaperLedger& ledger, const std::string& printer) {
  const auto found = ledger.printers.find(printer);
  // A printer without an entry answers as zeros with "counted" false, not as an error.
  const PaperCount count = found == ledger.printers.end() ? PaperCount{} : found->second;
  json::object events;
  // The events are those of the whole booth, whichever printer is asked about.
  for (const auto& [event, prints] : ledger.eventPrints) events[event] = prints;
  return {{"printer", printer},          {"loaded", count.loaded},
          {"left", count.left},          {"counted", count.loaded > 0},
          {"low", paperLow(count)},      {"events", std::move(events)}};
}

// `out` is touched only on success. JSON that is not an object, such as [1], fails like unreadable
// text, and the caller words the error.
bool readBody(Request& request, json::object& out) {
  std::string body;
  json::value parsed;
  if (!request.readBody(kRequestLimit, body) || !parseFirstValue(body, parsed).ok() || !parsed.is_object())
    return false;
  out = std::move(parsed.get_object());
  return true;
}

// A missing key and a value that is no string both read as "", so the callers need only one check.
std::string textField(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// A print's request {printer, copies, …}, checked; none when it was refused (and answered).
struct PrintBody {
  // Kept whole because countPrintedPaper still takes "photo" and "event" from it.
  json::object body;
  std::string printer;
  int copies = 1;
};

// On nullopt the response is already written and the caller must just return. The name is checked
// before the copies, so a request wrong in both hears about the printer.
std::optional<PrintBody> readPrint(Request& request, Response& response) {
  json::object body;
  if (!readBody(request, body)) {
    response.error(400, "打印份数无效");
    return std::nullopt;
  }
  std::string printer = textField(body, "printer");
  const auto copies = smallInteger(body.if_contains("copies"), 1, 10);
  if (!validQueueName(printer)) {
    response.error(400, "打印机名称无效");
    return std::nullopt;
  }
  if (!copies) {
    response.error(400, "打印份数无效");
    return std::nullopt;
  }
  return PrintBody{std::move(body), std::move(printer), *copies};
}

}  // namespace

// The maps are sorted, so equal ledgers give equal text. The queue and the day are left out while
// empty, which readPaperLedger turns back into the same empty fields.
std::string encodePaperLedger(const PaperLedger& ledger) {
  std::string out;
  JsonWriter writer(out);
  writer.beginObject().key("version").integer(kPaperLedgerVersion).key("printers").beginObject();
  for (const auto& [name, count] : ledger.printers)
    writer.key(name).beginObject().key("loaded").integer(count.loaded).key("left").integer(count.left).endObject();
  writer.endObject().key("events").beginObject();
  for (const auto& [event, prints] : ledger.eventPrints) writer.key(event).integer(prints);
  writer.endObject();
  if (!ledger.queue.empty()) writer.key("queue").string(ledger.queue);
  if (!ledger.printedDay.empty())
    writer.key("today").beginObject().key("day").string(ledger.printedDay).key("printed").integer(ledger.printedOnDay).endObject();
  writer.endObject();
  return out;
}

// A new day needs no reset: yesterday's total simply stops matching the date and reads as 0.
int printedToday(const PaperLedger& ledger) { return ledger.printedDay == localDay() ? ledger.printedOnDay : 0; }

// Each part is taken on its own, so one bad entry does not cost the others. Whatever is skipped
// here is also gone from the file after the next store, since that writes only what the ledger
// holds.
PaperLedger readPaperLedger(const std::string& dir) {
  PaperLedger ledger;
  const auto text = readFile(dir + "/" + kPaperLedgerFile);
  json::value parsed;
  if (!text || !parseFirstValue(*text, parsed).ok() || !parsed.is_object()) return ledger;
  const auto& root = parsed.get_object();
  if (const auto* printers = root.if_contains("printers"); printers && printers->is_object()) {
    for (const auto& [name, entry] : printers->get_object()) {
      if (!entry.is_object()) continue;
      const auto loaded = smallInteger(entry.get_object().if_contains("loaded"), 0, kMaxPaperLoad);
      const auto left = smallInteger(entry.get_object().if_contains("left"), 0, kMaxPaperLoad);
      // Both numbers are needed for an entry. `left` is capped at `loaded`: 50 left of 36 reads as
      // 36.
      if (loaded && left) ledger.printers[std::string(name)] = {*loaded, std::min(*left, *loaded)};
    }
  }
  if (const auto* events = root.if_contains("events"); events && events->is_object()) {
    for (const auto& [event, prints] : events->get_object())
      if (const auto number = smallInteger(&prints, 0, INT32_MAX)) ledger.eventPrints[std::string(event)] = *number;
  }
  if (const auto* queue = root.if_contains("queue"); queue && queue->is_string() && validQueueName(queue->get_string()))
    ledger.queue = queue->get_string();
  if (const auto* today = root.if_contains("today"); today && today->is_object()) {
    const auto* day = today->get_object().if_contains("day");
    const auto printed = smallInteger(today->get_object().if_contains("printed"), 0, INT32_MAX);
    // A total without its day could not be told from today's, so the two are taken together or not
    // at all.
    if (day && day->is_string() && printed) {
      ledger.printedDay = day->get_string();
      ledger.printedOnDay = *printed;
    }
  }
  return ledger;
}

std::optional<int> paperLeft(const std::string& dir, const std::string& printer) {
  const PaperLedger ledger = readPaperLedger(dir);
  const auto found = ledger.printers.find(printer);
  // Keeps "no count" apart from "used up", which is a plain 0.
  if (found == ledger.printers.end() || found->second.loaded == 0) return std::nullopt;
  return found->second.left;
}

// Multiplies rather than divides so that nothing is rounded away: of 36 loaded, 3 left is low (30
// <= 36) and 4 is not (40 > 36). Without the first test an unloaded printer would be low, as 0 <=
// 0.
bool paperLow(const PaperCount& count) { return count.loaded > 0 && count.left * 10 <= count.loaded; }

std::string boothQueue(const std::string& dir) {
  std::string queue = readPaperLedger(dir).queue;
  return queue.empty() ? defaultQueue() : queue;
}

std::string printRefusal(const PaperLedger& ledger, const std::string& printer, int copies) {
  // A printer with no count is never refused, and the last sheets may be used up: with 3 left, 3
  // copies go and 4 do not.
  const auto found = ledger.printers.find(printer);
  if (found != ledger.printers.end() && found->second.loaded > 0 && found->second.left < copies)
    return "请补充相纸后在 设置 → 打印 中重置计数";
  return {};
}

bool acceptPrinterName(std::string_view name, Response& response, bool mayBeEmpty) {
  if ((mayBeEmpty && name.empty()) || validQueueName(name)) return true;
  response.error(400, "打印机名称无效");
  return false;
}

std::string paperLedgerText(const std::string& dir, const std::string& printer) {
  return json::serialize(countReply(readPaperLedger(dir), printer));
}

void replyPaperLedger(const Site& site, Request& request, Response& response) {
  const std::string printer = request.query("printer");
  if (!validQueueName(printer)) {
    response.error(400, "打印机名称无效");
    return;
  }
  const PaperLedger ledger = readPaperLedger(site.dir);
  json::object reply = countReply(ledger, printer);
  if (const std::string asked = request.query("copies"); !asked.empty()) {
    int copies = 0;
    // The whole text must be the number: from_chars stops at the x of "2x", and takes neither a
    // leading space nor a plus sign.
    const auto [end, failed] = std::from_chars(asked.data(), asked.data() + asked.size(), copies);
    if (failed != std::errc() || end != asked.data() + asked.size() || copies < 1 || copies > 10) {
      response.error(400, "打印份数无效");
      return;
    }
    reply["refusal"] = printRefusal(ledger, printer, copies);
  }
  response.json(200, json::serialize(reply));
}

void setBoothQueue(const Site& site, Request& request, Response& response) {
  json::object body;
  if (!readBody(request, body) || !validQueueName(textField(body, "printer"))) {
    response.error(400, "打印机名称无效");
    return;
  }
  PaperLedger ledger = readPaperLedger(site.dir);
  ledger.queue = textField(body, "printer");
  if (auto status = storeLedger(site, ledger); !status.ok()) {
    replyFailure(response, status, "相纸计数保存失败");
    return;
  }
  response.json(200, json::serialize(json::object{{"printer", ledger.queue}}));
}

void allowPrint(const Site& site, Request& request, Response& response) {
  const auto print = readPrint(request, response);
  if (!print) return;
  const std::string& printer = print->printer;
  PaperLedger ledger = readPaperLedger(site.dir);
  // Comes before the queue is changed, so a refused print leaves the booth's queue as it was.
  if (const std::string refusal = printRefusal(ledger, printer, print->copies); !refusal.empty()) {
    response.error(409, refusal);
    return;
  }
  // The queue a print goes to is the booth's, also when the shell could not say so when it was
  // chosen. Not knowing it is no reason to refuse the print.
  if (ledger.queue != printer) {
    ledger.queue = printer;
    if (auto status = storeLedger(site, ledger); !status.ok()) logLine("booth queue not kept: " + status.error);
  }
  response.json(200, json::serialize(countReply(ledger, printer)));
}

void loadPrinterPaper(const Site& site, Request& request, Response& response) {
  json::object body;
  if (!readBody(request, body)) {
    response.error(400, "相纸数量无效");
    return;
  }
  const std::string printer = textField(body, "printer");
  const auto loaded = smallInteger(body.if_contains("loaded"), 0, kMaxPaperLoad);
  if (!acceptPrinterName(printer, response)) return;
  if (!loaded) {
    response.error(400, "相纸数量无效");
    return;
  }
  PaperLedger ledger = readPaperLedger(site.dir);
  // 0 removes the entry, so paperLeft gives nullopt and printRefusal lets prints through again.
  if (*loaded == 0) {
    ledger.printers.erase(printer);
  } else {
    // A refill replaces the count rather than adding to it: loading 54 with 10 left gives 54.
    ledger.printers[printer] = {*loaded, *loaded};
  }
  if (auto status = storeLedger(site, ledger); !status.ok()) {
    replyFailure(response, status, "相纸计数保存失败");
    return;
  }
  response.json(200, json::serialize(countReply(ledger, printer)));
}

void countPrintedPaper(const Site& site, Request& request, Response& response, const PhotoEvent& eventOf) {
  const auto print = readPrint(request, response);
  if (!print) return;
  const std::string& printer = print->printer;
  const auto copies = print->copies;
  const std::string photo = textField(print->body, "photo");
  std::string event = textField(print->body, "event");
  // The photo's event wins over one named in the request.
  if (!photo.empty() && eventOf) {
    // A photo filed under no proper event still counts its paper.
    event = eventOf(photo);
    if (!validID(event)) event.clear();
  }
  // By now only an event the request itself named can be invalid here, and that refuses the whole
  // count before anything is read or stored.
  if (!event.empty() && !validID(event)) {
    replyBadEventID(response);
    return;
  }
  PaperLedger ledger = readPaperLedger(site.dir);
  // A printer without an entry gets none here; its prints still count for the event and the day.
  if (auto found = ledger.printers.find(printer); found != ledger.printers.end())
    found->second.left = std::max(0, found->second.left - copies);
  if (!event.empty()) ledger.eventPrints[event] += copies;
  // Must run before printedDay is set, because printedToday compares the old day. With 40 copies
  // from yesterday and 2 now this gives 2; the other way round it would give 42.
  ledger.printedOnDay = printedToday(ledger) + copies;
  ledger.printedDay = localDay();
  if (auto status = storeLedger(site, ledger); !status.ok()) {
    replyFailure(response, status, "相纸计数保存失败");
    return;
  }
  response.json(200, json::serialize(countReply(ledger, printer)));
}

}  // namespace mirelo

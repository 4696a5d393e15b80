#include "paper_ledger.h"

#include <boost/json.hpp>

#include "files.h"
#include "ids.h"
#include "printer_state.h"

namespace mirelo {

namespace json = boost::json;

namespace {

constexpr std::int64_t kRequestLimit = 4096;

std::optional<int> smallInteger(const json::value* value, int low, int high) {
  if (!value) return std::nullopt;
  std::int64_t number;
  if (value->is_int64()) {
    number = value->get_int64();
  } else if (value->is_uint64() && value->get_uint64() <= static_cast<std::uint64_t>(high)) {
    number = static_cast<std::int64_t>(value->get_uint64());
  } else {
    return std::nullopt;
  }
  if (number < low || number > high) return std::nullopt;
  return static_cast<int>(number);
}

json::object encodeLedger(const PaperLedger& ledger) {
  json::object printers, events;
  for (const auto& [name, count] : ledger.printers)
    printers[name] = json::object{{"loaded", count.loaded}, {"left", count.left}};
  for (const auto& [event, prints] : ledger.eventPrints) events[event] = prints;
  return {{"printers", std::move(printers)}, {"events", std::move(events)}};
}

Status storeLedger(const Site& site, const PaperLedger& ledger) {
  return atomic(site.path(kPaperLedgerFile), json::serialize(encodeLedger(ledger)));
}

json::object countReply(const PaperLedger& ledger, const std::string& printer) {
  const auto found = ledger.printers.find(printer);
  const PaperCount count = found == ledger.printers.end() ? PaperCount{} : found->second;
  json::object events;
  for (const auto& [event, prints] : ledger.eventPrints) events[event] = prints;
  return {{"printer", printer},          {"loaded", count.loaded},
          {"left", count.left},          {"counted", count.loaded > 0},
          {"low", paperLow(count)},      {"events", std::move(events)}};
}

bool readBody(Request& request, json::object& out) {
  std::string body;
  json::value parsed;
  if (!request.readBody(kRequestLimit, body) || !parseFirstValue(body, parsed).ok() || !parsed.is_object())
    return false;
  out = std::move(parsed.get_object());
  return true;
}

std::string textField(const json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

}  // namespace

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
      if (loaded && left) ledger.printers[std::string(name)] = {*loaded, std::min(*left, *loaded)};
    }
  }
  if (const auto* events = root.if_contains("events"); events && events->is_object()) {
    for (const auto& [event, prints] : events->get_object())
      if (const auto number = smallInteger(&prints, 0, INT32_MAX)) ledger.eventPrints[std::string(event)] = *number;
  }
  return ledger;
}

std::optional<int> paperLeft(const std::string& dir, const std::string& printer) {
  const PaperLedger ledger = readPaperLedger(dir);
  const auto found = ledger.printers.find(printer);
  if (found == ledger.printers.end() || found->second.loaded == 0) return std::nullopt;
  return found->second.left;
}

bool paperLow(const PaperCount& count) { return count.loaded > 0 && count.left * 10 <= count.loaded; }

std::string paperLedgerText(const std::string& dir, const std::string& printer) {
  return json::serialize(countReply(readPaperLedger(dir), printer));
}

void replyPaperLedger(const Site& site, Request& request, Response& response) {
  const std::string printer = request.query("printer");
  if (!validQueueName(printer)) {
    response.error(400, "打印机名称无效");
    return;
  }
  response.json(200, paperLedgerText(site.dir, printer));
}

void loadPrinterPaper(const Site& site, Request& request, Response& response) {
  json::object body;
  if (!readBody(request, body)) {
    response.error(400, "相纸数量无效");
    return;
  }
  const std::string printer = textField(body, "printer");
  const auto loaded = smallInteger(body.if_contains("loaded"), 0, kMaxPaperLoad);
  if (!validQueueName(printer)) {
    response.error(400, "打印机名称无效");
    return;
  }
  if (!loaded) {
    response.error(400, "相纸数量无效");
    return;
  }
  PaperLedger ledger = readPaperLedger(site.dir);
  if (*loaded == 0) {
    ledger.printers.erase(printer);
  } else {
    ledger.printers[printer] = {*loaded, *loaded};
  }
  if (auto status = storeLedger(site, ledger); !status.ok()) {
    replyFailure(response, status, "相纸计数保存失败");
    return;
  }
  response.json(200, json::serialize(countReply(ledger, printer)));
}

void countPrintedPaper(const Site& site, Request& request, Response& response) {
  json::object body;
  if (!readBody(request, body)) {
    response.error(400, "打印份数无效");
    return;
  }
  const std::string printer = textField(body, "printer");
  const std::string event = textField(body, "event");
  const auto copies = smallInteger(body.if_contains("copies"), 1, 10);
  if (!validQueueName(printer)) {
    response.error(400, "打印机名称无效");
    return;
  }
  if (!copies) {
    response.error(400, "打印份数无效");
    return;
  }
  if (!event.empty() && !validID(event)) {
    replyBadEventID(response);
    return;
  }
  PaperLedger ledger = readPaperLedger(site.dir);
  if (auto found = ledger.printers.find(printer); found != ledger.printers.end())
    found->second.left = std::max(0, found->second.left - *copies);
  if (!event.empty()) ledger.eventPrints[event] += *copies;
  if (auto status = storeLedger(site, ledger); !status.ok()) {
    replyFailure(response, status, "相纸计数保存失败");
    return;
  }
  response.json(200, json::serialize(countReply(ledger, printer)));
}

}  // namespace mirelo

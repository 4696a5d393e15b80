/*
 * Builds IPP requests, sends them through libcups and turns the answers into plain structs, with
 * failures thrown as PrinterError. A status query goes from newRequest through cupsDoRequest to
 * the keywords, text and number readers, and troubleTexts then derives the operator's wording.
 * Administrative operations share administer, which resumePrinter calls three times in a row. The
 * outcome of a request is held by libcups as the calling thread's last error, so failed and
 * lastError have to run before that thread sends another request. printerCheckLine sits on top and
 * folds a queue's status and the paper count into one line.
 */
#include "printer_state.h"

#include <cups/cups.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "log.h"
#include "text.h"

namespace mirelo {

namespace {

using Response = std::unique_ptr<ipp_t, decltype(&ippDelete)>;

std::string printerURI(const std::string& queue) {
  char uri[HTTP_MAX_URI];
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0, "/printers/%s",
                   queue.c_str());
  return uri;
}

// The caller owns the returned request until it passes it to cupsDoRequest, which frees it whether
// or not the request succeeds. `uriName` is "printer-uri" or "job-uri", matching the kind of
// object `uri` names.
ipp_t* newRequest(ipp_op_t operation, const std::string& uriName, const std::string& uri) {
  ipp_t* request = ippNewRequest(operation);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, uriName.c_str(), nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  return request;
}

// Logs `text` unless it is what was logged last under `key`: the queues are asked every few seconds.
void logChange(const std::string& key, const std::string& text) {
  static std::mutex mu;
  static std::map<std::string, std::string> said;  // GUARDED_BY(mu): key → text logged last
  // Held through logLine as well, so lines from several threads appear in the order the map was
  // updated.
  const std::lock_guard lock(mu);
  auto [at, added] = said.try_emplace(key, text);
  // A first empty text is remembered but not logged. For the texts "", "offline", "offline", ""
  // under one key, the log gets "offline" and then "-", which marks the end of the trouble.
  if (added ? text.empty() : at->second == text) return;
  at->second = text;
  logLine(key + ": " + (text.empty() ? "-" : text));
}

// The successful IPP statuses are the lowest values, so an answer that merely ignored or
// substituted some attributes still counts as success.
bool failed() { return cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE; }

std::string lastError() {
  // libcups reports a scheduler it cannot reach with the socket's errno text ("Bad file
  // descriptor"), which tells the operator nothing.
  if (cupsLastError() == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE) return "打印服务未运行，请启动 CUPS 打印服务后重试";
  // Its other texts are English: the log keeps them, the operator reads ours.
  if (const char* text = cupsLastErrorString(); text && *text) logChange("cups", text);
  return "系统打印服务不可用";
}

// IPP sends the keyword "none" when there is nothing to report; dropping it lets callers treat an
// empty vector as "no reasons". A missing attribute has a count of 0 and gives the same result.
std::vector<std::string> keywords(ipp_t* response, const char* name) {
  std::vector<std::string> out;
  ipp_attribute_t* attribute = ippFindAttribute(response, name, IPP_TAG_ZERO);
  for (int i = 0, n = ippGetCount(attribute); i < n; ++i) {
    const char* value = ippGetString(attribute, i, nullptr);
    if (value && std::string_view(value) != "none") out.emplace_back(value);
  }
  return out;
}

std::string text(ipp_t* response, const char* name) {
  ipp_attribute_t* attribute = ippFindAttribute(response, name, IPP_TAG_ZERO);
  const char* value = attribute ? ippGetString(attribute, 0, nullptr) : nullptr;
  return value ? value : "";
}

// `fallback` covers an attribute that is absent from the response, not one holding an unexpected
// value.
int number(ipp_t* response, const char* name, int fallback) {
  ipp_attribute_t* attribute = ippFindAttribute(response, name, IPP_TAG_ZERO);
  return attribute ? ippGetInteger(attribute, 0) : fallback;
}

// A request the scheduler answers without asking for a password: the booth has nobody to type one.
const char* noPassword(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

bool refused(ipp_status_t status) {
  return status == IPP_STATUS_ERROR_FORBIDDEN || status == IPP_STATUS_ERROR_NOT_AUTHENTICATED ||
         status == IPP_STATUS_ERROR_NOT_AUTHORIZED;
}

// Sends an administrative operation on `queue`; true when done, false when the scheduler does not
// know it. Throws PrinterError on any other failure.
bool administer(ipp_op_t operation, const std::string& queue) {
  // libcups keeps the password callback per thread, so it is set on each call, whichever thread
  // that runs on. The default callback would prompt on the terminal and wait.
  cupsSetPasswordCB2(noPassword, nullptr);
  ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, newRequest(operation, "printer-uri", printerURI(queue)), "/admin/"));
  const ipp_status_t status = cupsLastError();
  // Refusals and unsupported operations also satisfy failed(), so both are tested first; otherwise
  // the advice on gaining permission would be replaced by the general text.
  if (refused(status)) throw PrinterError(adminRefusal(cupsUser()));
  if (status == IPP_STATUS_ERROR_OPERATION_NOT_SUPPORTED) return false;
  if (failed()) throw PrinterError(lastError());
  return true;
}

}  // namespace

// Works on the troubles already stored and sends no request, so the result is as old as the status
// itself.
std::vector<std::string> PrinterStatus::blockingTroubles() const {
  std::vector<std::string> out;
  std::copy_if(troubles.begin(), troubles.end(), std::back_inserter(out),
               [](const std::string& text) { return blocksPrinting(text); });
  return out;
}

PrinterStatus printerStatus(const std::string& queue) {
  ipp_t* request = newRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, "printer-uri", printerURI(queue));
  static const char* const kWanted[] = {"printer-state",  "printer-state-reasons", "printer-state-message",
                                        "printer-is-accepting-jobs", "queued-job-count", "marker-names",
                                        "marker-levels"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", std::size(kWanted), nullptr,
                kWanted);
  // The request is used up here; the response belongs to the unique_ptr and is freed on the
  // throwing paths too.
  const Response response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/"), ippDelete);
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) throw PrinterError("打印机不可用");
  if (failed() || !response) throw PrinterError(lastError());

  PrinterStatus status;
  status.queue = queue;
  switch (number(response.get(), "printer-state", IPP_PSTATE_IDLE)) {
    case IPP_PSTATE_PROCESSING: status.state = "processing"; break;
    case IPP_PSTATE_STOPPED: status.state = "stopped"; break;
    default: status.state = "idle"; break;
  }
  status.reasons = keywords(response.get(), "printer-state-reasons");
  status.message = text(response.get(), "printer-state-message");
  ipp_attribute_t* accepting = ippFindAttribute(response.get(), "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
  // A missing attribute reads as not accepting, which makes ready() false and fails the device
  // check.
  status.accepting = accepting && ippGetBoolean(accepting, 0);
  status.queuedJobs = number(response.get(), "queued-job-count", 0);
  ipp_attribute_t* names = ippFindAttribute(response.get(), "marker-names", IPP_TAG_ZERO);
  ipp_attribute_t* levels = ippFindAttribute(response.get(), "marker-levels", IPP_TAG_INTEGER);
  for (int i = 0, n = ippGetCount(names); i < n; ++i) {
    const char* name = ippGetString(names, i, nullptr);
    // Names and levels are parallel lists matched by index. With four names and three levels, the
    // fourth marker gets -1. A null name still adds an entry.
    status.markers.push_back({name ? name : "", i < ippGetCount(levels) ? ippGetInteger(levels, i) : -1});
  }
  status.troubles = troubleTexts(status.state, status.reasons);
  // The queue is part of the key, so alternating queries of two queues do not each look like a
  // change.
  logChange("printer " + queue, schedulerWords(status.reasons, status.message));
  return status;
}

std::optional<int> jobNumber(std::string_view jobID, std::string_view queue) {
  // For "photo-12" and queue "photo", the size 8 exceeds 6 and the character at index 5 is '-',
  // leaving "12". The size test also guarantees at least one digit position and keeps the index in
  // range.
  if (jobID.size() <= queue.size() + 1 || !jobID.starts_with(queue) || jobID[queue.size()] != '-') return std::nullopt;
  const std::string_view digits = jobID.substr(queue.size() + 1);
  // Nine digits reach at most 999999999, which fits a 32-bit int, so stoi cannot throw.
  // "photo-2-7" is not a job of "photo", because "2-7" contains a dash.
  if (digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoi(std::string(digits));
}

JobStatus jobStatus(const std::string& queue, int id) {
  ipp_t* request = newRequest(IPP_OP_GET_JOB_ATTRIBUTES, "job-uri", "ipp://localhost/jobs/" + std::to_string(id));
  static const char* const kWanted[] = {"job-state", "job-state-reasons", "job-printer-state-reasons",
                                        "job-printer-state-message", "job-printer-uri"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", std::size(kWanted), nullptr,
                kWanted);
  const Response response(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/jobs/"), ippDelete);
  JobStatus status;
  // An unknown job is a normal result, returned with `known` false and an empty state, so
  // finished() is false for it as well.
  if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return status;
  if (failed() || !response) throw PrinterError(lastError());
  // A number reused by another queue's job is not this job.
  const std::string printer = text(response.get(), "job-printer-uri");
  // The leading "/printers/" stops queue "photo" from matching a job of "bigphoto". A response
  // without the attribute also counts as unknown.
  if (!printer.ends_with("/printers/" + queue)) return status;
  status.known = true;
  switch (number(response.get(), "job-state", IPP_JSTATE_PENDING)) {
    case IPP_JSTATE_HELD: status.state = "held"; break;
    case IPP_JSTATE_PROCESSING: status.state = "processing"; break;
    case IPP_JSTATE_STOPPED: status.state = "stopped"; break;
    case IPP_JSTATE_CANCELED: status.state = "canceled"; break;
    case IPP_JSTATE_ABORTED: status.state = "aborted"; break;
    case IPP_JSTATE_COMPLETED: status.state = "completed"; break;
    default: status.state = "pending"; break;
  }
  status.reasons = keywords(response.get(), "job-state-reasons");
  status.printerReasons = keywords(response.get(), "job-printer-state-reasons");
  status.printerMessage = text(response.get(), "job-printer-state-message");
  return status;
}

std::string adminRefusal(std::string_view user) {
  return "系统不允许当前用户（" + std::string(user) +
         "）管理打印机，请在系统打印队列中恢复，或由管理员把该用户加入 lpadmin 组（sudo usermod -aG lpadmin " +
         std::string(user) + "）后重新登录";
}

void resumePrinter(const std::string& queue) {
  // Resuming is the one step that must be supported: a false result here becomes an error, while
  // the release below may be skipped. A throw in a later step leaves the earlier ones in effect.
  if (!administer(IPP_OP_RESUME_PRINTER, queue)) throw PrinterError(lastError());
  administer(IPP_OP_CUPS_ACCEPT_JOBS, queue);
  // Older schedulers do not know the operation; their stopped queue held nothing back.
  administer(IPP_OP_RELEASE_HELD_NEW_JOBS, queue);
}

PrinterCheck printerCheckLine(const std::string& queue, std::optional<int> paperLeft) {
  using Why = PrinterCheck::Why;
  // `ok` starts false and `why` starts as NoQueue, so the early return for an empty queue name
  // sets nothing but the text.
  PrinterCheck line{.name = "打印机"};
  if (queue.empty()) {
    line.detail = "未选择默认打印机";
    return line;
  }
  PrinterStatus status;
  try {
    status = printerStatus(queue);
  } catch (const PrinterError& error) {
    line.detail = queue + "：" + error.what();
    line.why = Why::Unreachable;
    return line;
  }
  std::vector<std::string> problems = status.blockingTroubles();
  // Put in front so the operator reads the refusal before the other troubles.
  if (!status.accepting) problems.insert(problems.begin(), "不接受新任务");
  if (!problems.empty()) {
    line.detail = queue + "：" + describeTroubles(problems);
    line.schedulerWords = schedulerWords(status.reasons, status.message);
    // Stopped wins over Trouble when both apply, since a stopped or refusing queue is what
    // resumePrinter acts on.
    line.why = status.stopped() || !status.accepting ? Why::Stopped : Why::Trouble;
    return line;
  }
  // Reached once the queue itself has no blocking problem, so a printer fault is reported ahead of
  // the count. Zero and negative counts both mean used up; nullopt skips the test.
  if (paperLeft && *paperLeft <= 0) {
    line.detail = queue + "：计数的相纸已用完";
    line.why = Why::PaperOut;
    return line;
  }
  line.ok = true;
  line.why = Why::Ready;
  line.detail = queue + "：就绪";
  if (paperLeft) line.detail += "，相纸剩余 " + std::to_string(*paperLeft) + " 张";
  // A low supply still prints; the check says so without failing.
  if (!status.troubles.empty()) {
    line.detail += "（" + describeTroubles(status.troubles) + "）";
    line.schedulerWords = schedulerWords(status.reasons, status.message);
    line.why = Why::LowSupply;
  }
  return line;
}

bool validQueueName(std::string_view name) {
  // The name travels in JSON and in IPP, both of which carry text only as UTF-8.
  if (name.empty() || name.size() > 127 || !validUTF8(name)) return false;
  // The bytes are read as unsigned because UTF-8 bytes from 0x80 up would be negative in a signed
  // char, pass the `c <= ' '` test and make every non-ASCII name invalid.
  for (const unsigned char c : name)
    if (c <= ' ' || c == 0x7f || c == '/' || c == '#' || c == '\\' || c == '"' || c == '\'') return false;
  return true;
}

std::string defaultQueue() {
  cups_dest_t* dest = cupsGetNamedDest(CUPS_HTTP_DEFAULT, nullptr, nullptr);
  if (!dest) return {};
  // The name is copied before cupsFreeDests releases the destination that owns it.
  std::string name = dest->name ? dest->name : "";
  cupsFreeDests(1, dest);
  return name;
}

}  // namespace mirelo

/*
 * Answers the page's device messages: each one is looked up in a table, has its fields checked,
 * and then runs on the main thread, a worker thread or the serial face queue. The check functions
 * turn loose JSON into typed requests, so the methods of Core start from fields of known type and
 * range. Core owns the printing tools, the service connection, the face detector and the threads,
 * and hands results of background work back to the main thread. The default printer lives in
 * Settings and is read again by each action that needs it. Shutdown raises one shared flag before
 * the threads are stopped.
 */
#include "device_actions.h"

#include "action_error.h"
#include "faces.h"
#include "photo_export.h"
#include "printing.h"
#include "service_link.h"
#include "settings.h"
#include "share.h"
#include "workers.h"
#include "ids.h"
#include "media.h"

#include <boost/url/parse.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>

namespace mirelo::desktop {

namespace json = boost::json;

namespace {

// setPrinter writes this key and the other default-printer actions read it, so a changed key would
// make them lose the saved choice.
constexpr const char* kDefaultPrinterKey = "mirelo.defaultPrinter";

// Null stands both for a missing field and for one that is not a string. The pointer leads into
// the message, so callers copy the text before it has to outlive the message.
const json::string* textField(const json::object& message, std::string_view key) {
  const auto* value = message.if_contains(key);
  return value ? value->if_string() : nullptr;
}

// Only a JSON true counts. A missing field, the number 1 and the text "true" all read as false.
bool booleanField(const json::object& message, std::string_view key) {
  const auto* value = message.if_contains(key);
  return value && value->is_bool() && value->get_bool();
}

// Whole numbers only: 2 and 2.0 count, 2.5 and true do not.
std::optional<std::int64_t> integerField(const json::object& message, std::string_view key) {
  const auto* value = message.if_contains(key);
  if (!value) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64()) {
    const auto number = value->get_uint64();
    // Anything above INT64_MAX, such as 9223372036854775808, is refused here because it has no
    // signed 64-bit counterpart.
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value->is_double()) {
    const double number = value->get_double();
    // Doubles below 1e15 hold whole numbers exactly and fit the integer type, so the cast changes
    // nothing. 2.0 gives 2; 2.5 differs from its truncated value 2 and is refused, as is 1e15
    // itself.
    if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 1e15)
      return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

json::array textList(const std::vector<std::string>& texts) {
  json::array list;
  for (const auto& text : texts) list.emplace_back(text);
  return list;
}

// The `error` of a service's error reply, or `fallback` when it has none.
std::string errorText(std::string_view body, std::string_view fallback) {
  // Parsing with an error code does not throw on malformed JSON, so a body that is plain text or
  // HTML ends in the fallback.
  boost::system::error_code failed;
  const json::value parsed = json::parse(body, failed);
  const auto* object = failed ? nullptr : parsed.if_object();
  const auto* error = object ? object->if_contains("error") : nullptr;
  return error && error->is_string() && !error->get_string().empty() ? std::string(error->get_string())
                                                                     : std::string(fallback);
}

// A checked print order. An empty media means that no paper was chosen, which printPhoto accepts
// unless fill is set.
struct PrintRequest {
  std::string photoId;
  int copies = 1;
  std::string media;
  bool fill = false;
  bool cloud = false;
};

}  // namespace

std::string workbenchHostOf(std::string_view origin) {
  const auto url = boost::urls::parse_absolute_uri(origin);
  return url ? std::string(url->encoded_host()) : std::string();
}

std::string builtInWorkbenchHost() { return workbenchHostOf(MIRELO_WORKBENCH_ORIGIN); }

struct DeviceActions::Core final : Workers {
  // The parameter config has been moved from once the member is set, and it hides the member's
  // name, hence this->config. The member must stay declared before tools, service and faces, which
  // are built from it.
  Core(DeviceHost& host, Settings& settings, DeviceConfig config)
      : host(host), settings(settings), config(std::move(config)), tools(this->config.toolDirectory),
        service(this->config.serviceBase), faces(this->config.cascadeDirectory) {
    if (this->config.workbenchHost.empty()) this->config.workbenchHost = builtInWorkbenchHost();
  }

  // The flag comes first, so that work still running can see it and no late reply is posted while
  // the two thread owners are being stopped.
  void shutdown() {
    stopping = true;
    faceAnalysis.stop();
    background.stop();
  }

  // Hands a reply to the main thread; after shutdown it is dropped.
  void answer(const ReplyHandler& reply, Reply value) {
    if (stopping) return;
    // The lambda is mutable because it moves the reply value out again when it runs.
    host.runOnMain([reply, value = std::move(value)]() mutable { reply(std::move(value)); });
  }

  // Workers: printing, job status and export on threads of their own, faces in the serial queue.
  void offMain(Thread thread, std::function<Reply()> work, ReplyHandler reply) override {
    // The work runs on the background thread; only its finished reply crosses to the main thread,
    // through answer.
    auto task = [this, reply = std::move(reply), work = std::move(work)] { answer(reply, work()); };
    if (thread == Thread::Queue) {
      faceAnalysis.run(std::move(task));
    } else {
      background.run(std::move(task));
    }
  }

  // ---- The actions, after their checks -------------------------------------------------------

  Reply printers() {
    const auto names = tools.printerNames();
    const std::string selected = settings.text(kDefaultPrinterKey);
    // The saved name is returned even when its queue is gone. With "Booth" saved and only "Office"
    // listed, available is false and selected is still "Booth".
    return Reply::success(json::object{
        {"available", contains(names, selected)}, {"printers", textList(names)}, {"selected", selected}});
  }

  Reply setPrinter(const std::string& name) {
    // The name is compared with a fresh list before it is saved, so an unknown queue leaves the
    // previous choice in place.
    if (!contains(tools.printerNames(), name)) throw ActionError("该打印机已不可用，请重新选择");
    settings.setText(kDefaultPrinterKey, name);
    // The service's checks and reports follow the booth's queue. One that cannot be told now
    // learns it from the next print, which names the queue again.
    (void)service.post("api/printer/queue", json::serialize(json::object{{"printer", name}}));
    return Reply::success(json::object{{"selected", name}});
  }

  Reply printOptions() {
    const std::string printer = settings.text(kDefaultPrinterKey);
    bool available = false;
    if (!printer.empty()) {
      try {
        available = contains(tools.printerNames(), printer);
      } catch (const ActionError&) {
        // A queue that cannot be listed is not available.
      }
    }
    // Media is asked for only when the queue was found in the list; otherwise the page gets an
    // empty list.
    const auto media = available ? tools.mediaOptions(printer) : std::vector<std::string>();
    return Reply::success(json::object{{"available", available}, {"media", textList(media)}, {"printer", printer}});
  }

  Reply printPhoto(const PrintRequest& request) {
    const std::string printer = settings.text(kDefaultPrinterKey);
    if (printer.empty() || !contains(tools.printerNames(), printer))
      throw ActionError("请先在右上角选择可用的默认打印机");
    if (!request.media.empty() && !contains(tools.mediaOptions(printer), request.media))
      throw ActionError("打印机不支持所选纸张，请重新选择");
    // Filling crops the photo to the proportions of a sheet, so it needs a named paper whose size
    // can be looked up.
    if (request.fill && request.media.empty()) throw ActionError("铺满裁边前请选择纸张尺寸");
    // The paper is asked about before the photo is fetched, so a refusal ends the action without
    // loading or cropping anything.
    allowPrint(printer, request.copies);
    std::string photo = photoData(config.serviceBase, request.photoId, request.cloud, &stopping);
    if (request.fill) photo = cropForPrint(photo, paperSize(printer, request.media));

    // Each print gets its own folder name. mkdir fails on a path that already exists, so the photo
    // is written only into a folder this call has just created.
    const auto folder = std::filesystem::temp_directory_path() / ("Mirelo-Print-" + newUUID());
    // Only this user may read the photo while it waits for lp.
    if (::mkdir(folder.c_str(), 0700) != 0) throw ActionError(std::strerror(errno));
    // Removes the folder on each way out, including an exception from the export or from lp. It
    // must stay in scope until tools.run has returned, since lp is given the file's path. The
    // error_code form keeps remove_all from reporting a failure by an exception inside a
    // destructor.
    struct RemoveFolder {
      const std::filesystem::path& path;
      ~RemoveFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
      }
    } cleanup{folder};
    const std::string file = (folder / mediaName("Mirelo", MediaKind::Photo)).string();
    exportNewPhoto(photo, file);
    const std::string output = tools.run("lp", lpArguments(printer, request.copies, request.media, file));
    // Counted only after lp has returned normally; an exception on the way here leaves the paper
    // count as it was.
    countPrint(printer, request);
    return Reply::success(
        json::object{{"job", output}, {"jobID", jobIDFromOutput(output, printer)}, {"printer", printer}});
  }

  // The paper ledger's word before a print: the service refuses when the paper counted in the
  // queue runs out. Without its word nothing is printed, as the count could not follow.
  void allowPrint(const std::string& printer, int copies) {
    auto answer = service.post("api/printer/print",
                               json::serialize(json::object{{"copies", copies}, {"printer", printer}}));
    // Three outcomes: no answer at all stops the print with a general text, status 200 lets it go
    // on, and another status stops it with the service's own error text if it sent one.
    if (!answer) throw ActionError("无法读取相纸计数，请稍后重试");
    if (answer->status == 200) return;
    throw ActionError(errorText(answer->body, "无法读取相纸计数，请稍后重试"));
  }

  // Counts the submitted copies, under the photo's event. The job is in the queue by now, so a
  // count that cannot be kept does not fail the print.
  void countPrint(const std::string& printer, const PrintRequest& request) {
    (void)service.post("api/printer/paper/count",
                       json::serialize(json::object{
                           {"copies", request.copies}, {"photo", request.photoId}, {"printer", printer}}));
  }

  Reply printJobStatus(const std::string& printer, const std::string& jobID) {
    const JobState state = PrintTools::jobStatus(printer, jobID);
    return Reply::success(json::object{{"jobState", state.jobState}, {"message", state.message}, {"state", state.state}});
  }

  // The default queue as the scheduler reports it; an unreadable queue is a reply, not a failure.
  Reply printerState() {
    const std::string printer = settings.text(kDefaultPrinterKey);
    // Without a saved printer there is nothing to ask the scheduler. This reply has no message
    // field, unlike the one for a queue that could not be read.
    if (printer.empty()) return Reply::success(json::object{{"available", false}, {"printer", ""}});
    PrinterStatus status;
    try {
      status = printerStatus(printer);
    } catch (const PrinterError& error) {
      return Reply::success(json::object{{"available", false}, {"message", error.what()}, {"printer", printer}});
    }
    json::array markers;
    for (const auto& marker : status.markers) markers.push_back(json::object{{"level", marker.level}, {"name", marker.name}});
    // stopped is wider than the scheduler's own state: a queue that runs but does not accept jobs
    // is reported with accepting false and stopped true.
    return Reply::success(json::object{
        {"accepting", status.accepting},
        {"available", true},
        {"markers", std::move(markers)},
        {"message", status.message},
        {"printer", printer},
        {"queuedJobs", status.queuedJobs},
        {"ready", status.ready()},
        {"reasons", textList(status.reasons)},
        {"state", status.state},
        {"stopped", status.stopped() || !status.accepting},
        {"text", describeTroubles(status.troubles)},
        {"troubles", textList(status.troubles)},
    });
  }

  Reply resumeDefaultPrinter() {
    const std::string printer = settings.text(kDefaultPrinterKey);
    if (printer.empty()) throw ActionError("请先在右上角选择可用的默认打印机");
    try {
      resumePrinter(printer);
    } catch (const PrinterError& error) {
      // Here a PrinterError does fail the action, because the operator asked for a change that did
      // not happen. After success the state is read anew, so the page sees what the queue really
      // reports.
      throw ActionError(error.what());
    }
    return printerState();
  }

  Reply faceLandmarks(const std::string& jpeg) {
    std::vector<Face> found;
    try {
      // On an exception the assignment never happens and found stays empty, so the page gets the
      // same empty array as for a picture without faces. The detector loads its cascades on first
      // use without a lock, which is why this must stay on the serial queue.
      found = faces.detect(jpeg);
    } catch (const std::exception&) {
      // A failed analysis finds no faces.
    }
    return Reply::success(facesToJSON(found));
  }

  Reply exportInto(const std::string& folder, std::vector<std::string> names, bool cloud) {
    // The stop flag goes along by address, so a long export can notice a shutdown between its
    // steps.
    const ExportResult result = exportPhotos(config.serviceBase, folder, std::move(names), cloud, &stopping);
    return Reply::success(json::object{
        {"exported", result.exported}, {"failures", textList(result.failures)}, {"skipped", result.skipped}});
  }

  DeviceHost& host;
  Settings& settings;
  DeviceConfig config;
  // Order matters below: members are destroyed in reverse, so the two thread owners go before the
  // detector, the flag, the service and the tools their tasks use.
  const PrintTools tools;
  ServiceLink service;
  std::atomic<bool> stopping{false};
  FaceDetector faces;             // used only on faceAnalysis
  SerialQueue faceAnalysis;       // face landmarks, one at a time in arrival order
  BackgroundThreads background;   // printing, job status, export
};

// ---- The checks: the message's fields, in the order the page learns of their errors ----------

namespace {

ErrorOr<std::string> checkFaceRequest(const Message& message) {
  const auto* text = textField(message.fields, "jpeg");
  // A missing field, a non-string and text that cannot be decoded all end in the same error.
  auto bytes = text ? decodeFaceRequest(*text) : std::nullopt;
  if (!bytes) return Status::Error("人脸检测画面无效");
  return std::move(*bytes);
}

ErrorOr<std::string> checkShareAddress(const Message& message, const std::string& workbenchHost) {
  const auto* url = textField(message.fields, "url");
  if (!url || !isShareAddress(*url, workbenchHost)) return Status::Error("分享链接无效");
  return std::string(*url);
}

ErrorOr<std::string> checkPrinterName(const Message& message) {
  // Any string passes, even an empty one; whether such a queue exists is decided later on the
  // worker by setPrinter.
  const auto* name = textField(message.fields, "name");
  if (!name) return Status::Error("请选择打印机");
  return std::string(*name);
}

ErrorOr<PrintRequest> checkPrintRequest(const Message& message) {
  const auto& fields = message.fields;
  PrintRequest request;
  const auto* photoId = textField(fields, "photoId");
  if (!photoId || !validPhotoName(*photoId)) return Status::Error("照片编号无效");
  request.photoId = *photoId;
  const auto copies = integerField(fields, "copies");
  // Accepts 1 to 10, so 2.0 passes as 2 while 0, 11 and 2.5 are refused. The range also makes the
  // narrowing to int below exact.
  if (!copies || *copies < 1 || *copies > 10) return Status::Error("打印份数必须为 1–10 份");
  request.copies = static_cast<int>(*copies);
  if (const auto* media = textField(fields, "media")) request.media = *media;
  const auto* scaling = textField(fields, "scaling");
  // A missing or non-string scaling means "fit". Other texts must match exactly, so "Fill" is
  // refused.
  const std::string_view layout = scaling ? std::string_view(*scaling) : "fit";
  if (layout != "fit" && layout != "fill") return Status::Error("不支持的打印版式");
  request.fill = layout == "fill";
  request.cloud = booleanField(fields, "cloud");
  return request;
}

struct JobRequest {
  std::string printer;
  std::string jobID;
};

ErrorOr<JobRequest> checkJobRequest(const Message& message) {
  const auto* printer = textField(message.fields, "printer");
  const auto* jobID = textField(message.fields, "jobID");
  // Both pointers are tested before they are used, and the job ID is judged against its printer. A
  // name with a leading dash is refused because a command-line tool would take it for an option.
  if (!printer || printer->starts_with("-") || !jobID || !validJobID(*jobID, *printer))
    return Status::Error("无效的打印任务");
  return JobRequest{std::string(*printer), std::string(*jobID)};
}

struct ExportRequest {
  std::vector<std::string> names;
  bool cloud = false;
};

ErrorOr<ExportRequest> checkExportRequest(const Message& message) {
  const auto* field = message.fields.if_contains("photoIds");
  const auto* list = field ? field->if_array() : nullptr;
  ExportRequest request;
  // The null test must come first. The loop stops at the first bad name, and one such name refuses
  // the whole request, so nothing is exported in part.
  bool valid = list && !list->empty() && list->size() <= kMaxExportPhotos;
  for (std::size_t i = 0; valid && i < list->size(); ++i) {
    const auto* name = (*list)[i].if_string();
    // A video or GIF is exported with its poster.
    valid = name && validMediaName(*name);
    if (valid) request.names.emplace_back(*name);
  }
  // The limit is written out in this text, so a new value of kMaxExportPhotos needs a new text
  // too.
  if (!valid) return Status::Error("请选择需要导出的照片，单次最多20000张");
  request.cloud = booleanField(message.fields, "cloud");
  return request;
}

}  // namespace

// ---- The table ---------------------------------------------------------------------------------

ActionTable DeviceActions::deviceActions(const std::shared_ptr<Core>& shared) {
  // A plain pointer is enough for the table's own lines, as DeviceActions holds both the table and
  // the Core.
  Core* core = shared.get();
  const auto shareAddress = [core](const Message& message) {
    return checkShareAddress(message, core->config.workbenchHost);
  };
  // The chooser answers on the main thread, perhaps after the actions are gone.
  const std::weak_ptr<Core> weak = shared;
  return ActionTable({
      action("faceLandmarks", Thread::Queue, checkFaceRequest,
             [core](const std::string& jpeg) { return core->faceLandmarks(jpeg); }),
      action("shareQRCode", Thread::Main, shareAddress,
             [](const std::string& url) {
               // The PNG is binary, so it travels as Base64 text inside the JSON reply.
               return Reply::success(json::object{{"png", encodeBase64(shareQRCodePNG(url))}});
             }),
      action("copyShareURL", Thread::Main, shareAddress,
             [core](const std::string& url) {
               return Reply::success(json::object{{"ok", core->host.copyToClipboard(url)}});
             }),
      action("printers", Thread::Worker, noFields, [core](NoFields) { return core->printers(); }),
      action("setPrinter", Thread::Worker, checkPrinterName,
             [core](const std::string& name) { return core->setPrinter(name); }),
      action("printPhoto", Thread::Worker, checkPrintRequest,
             [core](const PrintRequest& request) { return core->printPhoto(request); }),
      action("printOptions", Thread::Worker, noFields, [core](NoFields) { return core->printOptions(); }),
      action("printJobStatus", Thread::Worker, checkJobRequest,
             [core](const JobRequest& job) { return core->printJobStatus(job.printer, job.jobID); }),
      action("printerStatus", Thread::Worker, noFields, [core](NoFields) { return core->printerState(); }),
      action("resumePrinter", Thread::Worker, noFields, [core](NoFields) { return core->resumeDefaultPrinter(); }),
      // The operator picks the folder first; the photos are then written on a worker.
      action("exportPhotos", Thread::Main, checkExportRequest,
             [core, weak](ExportRequest& request) -> Outcome {
               // The request is moved along from the table to the chooser's callback and then to
               // the worker, so the list of names is not copied on the way.
               return Later([core, weak, request = std::move(request)](ReplyHandler reply) mutable {
                 core->host.chooseExportFolder([weak, reply = std::move(reply), request = std::move(request)](
                                                   std::optional<std::string> folder) mutable {
                   const auto alive = weak.lock();
                   // The lock keeps the Core alive for the rest of this callback. If it is gone or
                   // stopping, the reply is dropped, as answer does.
                   if (!alive || alive->stopping) return;
                   if (!folder) {
                     // Cancelling is a normal result for the page, not an error.
                     reply(Reply::success(json::object{{"cancelled", true}}));
                     return;
                   }
                   Core* core = alive.get();
                   core->offMain(
                       Thread::Worker,
                       [core, folder = std::move(*folder), request = std::move(request)]() mutable {
                         return core->exportInto(folder, std::move(request.names), request.cloud);
                       },
                       std::move(reply));
                 });
               });
             }),
  });
}

DeviceActions::DeviceActions(DeviceHost& host, Settings& settings, DeviceConfig config)
    : core_(std::make_shared<Core>(host, settings, std::move(config))), actions_(deviceActions(core_)) {}

// The threads must be stopped while the Core still exists, because their tasks hold plain pointers
// to it.
DeviceActions::~DeviceActions() { core_->shutdown(); }

bool DeviceActions::handleDeviceAction(const json::object& message, ReplyHandler reply) {
  // The Core is passed as the Workers through which the table runs its off-main actions. The
  // result tells the shell whether the message was taken or is left for its own actions.
  return actions_.dispatch({message, {}}, std::move(reply), core_.get());
}

}  // namespace mirelo::desktop

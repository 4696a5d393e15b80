#include "device_actions.h"

#include "action_error.h"
#include "faces.h"
#include "photo_export.h"
#include "printing.h"
#include "settings.h"
#include "share.h"
#include "workers.h"
#include "ids.h"

#include <boost/url/parse.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>

namespace mirelo::desktop {

namespace json = boost::json;

namespace {

constexpr const char* kDefaultPrinterKey = "mirelo.defaultPrinter";

const json::string* textField(const json::object& message, std::string_view key) {
  const auto* value = message.if_contains(key);
  return value ? value->if_string() : nullptr;
}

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
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value->is_double()) {
    const double number = value->get_double();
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

struct PrintRequest {
  std::string photoId;
  int copies = 1;
  std::string media;
  bool fill = false;
  bool cloud = false;
};

}  // namespace

std::string builtInWorkbenchHost() {
  const auto url = boost::urls::parse_absolute_uri(MIRELO_WORKBENCH_ORIGIN);
  return url ? std::string(url->encoded_host()) : std::string();
}

struct DeviceActions::Core {
  Core(DeviceHost& host, Settings& settings, DeviceConfig config)
      : host(host), settings(settings), config(std::move(config)), tools(this->config.toolDirectory),
        faces(this->config.cascadeDirectory) {
    if (this->config.workbenchHost.empty()) this->config.workbenchHost = builtInWorkbenchHost();
  }

  void shutdown() {
    stopping = true;
    faceAnalysis.stop();
    background.stop();
  }

  // Hands a reply to the main thread; after shutdown it is dropped.
  void answer(const ReplyHandler& reply, Reply value) {
    if (stopping) return;
    host.runOnMain([reply, value = std::move(value)]() mutable { reply(std::move(value)); });
  }

  // Runs `work` on a background thread and answers with its result or its ActionError.
  void inBackground(ReplyHandler reply, std::function<Reply()> work) {
    background.run([this, reply = std::move(reply), work = std::move(work)] {
      Reply value;
      try {
        value = work();
      } catch (const ActionError& error) {
        value = Reply::failure(error.what());
      } catch (const std::exception& error) {
        value = Reply::failure(error.what());
      }
      answer(reply, std::move(value));
    });
  }

  // ---- The actions, after their checks -------------------------------------------------------

  Reply printers() {
    const auto names = tools.printerNames();
    const std::string selected = settings.text(kDefaultPrinterKey);
    return Reply::success(json::object{
        {"available", contains(names, selected)}, {"printers", textList(names)}, {"selected", selected}});
  }

  Reply setPrinter(const std::string& name) {
    if (!contains(tools.printerNames(), name)) throw ActionError("该打印机已不可用，请重新选择");
    settings.setText(kDefaultPrinterKey, name);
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
    const auto media = available ? tools.mediaOptions(printer) : std::vector<std::string>();
    return Reply::success(json::object{{"available", available}, {"media", textList(media)}, {"printer", printer}});
  }

  Reply printPhoto(const PrintRequest& request) {
    const std::string printer = settings.text(kDefaultPrinterKey);
    if (printer.empty() || !contains(tools.printerNames(), printer))
      throw ActionError("请先在右上角选择可用的默认打印机");
    if (!request.media.empty() && !contains(tools.mediaOptions(printer), request.media))
      throw ActionError("打印机不支持所选纸张，请重新选择");
    if (request.fill && request.media.empty()) throw ActionError("铺满裁边前请选择纸张尺寸");
    std::string photo = photoData(config.serviceBase, request.photoId, request.cloud, &stopping);
    if (request.fill) photo = cropForPrint(photo, paperSize(printer, request.media));

    const auto folder = std::filesystem::temp_directory_path() / ("Mirelo-Print-" + newUUID());
    // Only this user may read the photo while it waits for lp.
    if (::mkdir(folder.c_str(), 0700) != 0) throw ActionError(std::strerror(errno));
    struct RemoveFolder {
      const std::filesystem::path& path;
      ~RemoveFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
      }
    } cleanup{folder};
    const std::string file = (folder / "Mirelo.jpg").string();
    exportNewPhoto(photo, file);
    const std::string output = tools.run("lp", lpArguments(printer, request.copies, request.media, file));
    return Reply::success(
        json::object{{"job", output}, {"jobID", jobIDFromOutput(output, printer)}, {"printer", printer}});
  }

  Reply printJobStatus(const std::string& printer, const std::string& jobID) {
    const JobState state = tools.jobStatus(printer, jobID);
    return Reply::success(json::object{{"message", state.message}, {"state", state.state}});
  }

  Reply exportInto(const std::string& folder, std::vector<std::string> names, bool cloud) {
    const ExportResult result = exportPhotos(config.serviceBase, folder, std::move(names), cloud, &stopping);
    return Reply::success(json::object{
        {"exported", result.exported}, {"failures", textList(result.failures)}, {"skipped", result.skipped}});
  }

  DeviceHost& host;
  Settings& settings;
  DeviceConfig config;
  const PrintTools tools;
  std::atomic<bool> stopping{false};
  FaceDetector faces;             // used only on faceAnalysis
  SerialQueue faceAnalysis;       // face landmarks, one at a time in arrival order
  BackgroundThreads background;   // printing, job status, export
};

DeviceActions::DeviceActions(DeviceHost& host, Settings& settings, DeviceConfig config)
    : core_(std::make_shared<Core>(host, settings, std::move(config))) {}

DeviceActions::~DeviceActions() { core_->shutdown(); }

bool DeviceActions::handleDeviceAction(const json::object& message, ReplyHandler reply) {
  const auto* actionField = textField(message, "action");
  if (!actionField) return false;
  const std::string_view action = *actionField;
  Core& core = *core_;

  if (action == "faceLandmarks") {
    const auto* text = textField(message, "jpeg");
    auto bytes = text ? decodeFaceRequest(*text) : std::nullopt;
    if (!bytes) {
      reply(Reply::failure("人脸检测画面无效"));
      return true;
    }
    core.faceAnalysis.run([&core, reply = std::move(reply), bytes = std::move(*bytes)] {
      std::vector<Face> faces;
      try {
        faces = core.faces.detect(bytes);
      } catch (const std::exception&) {
        // A failed analysis finds no faces.
      }
      core.answer(reply, Reply::success(facesToJSON(faces)));
    });
    return true;
  }

  if (action == "shareQRCode" || action == "copyShareURL") {
    const auto* url = textField(message, "url");
    if (!url || !isShareAddress(*url, core.config.workbenchHost)) {
      reply(Reply::failure("分享链接无效"));
      return true;
    }
    if (action == "copyShareURL") {
      reply(Reply::success(json::object{{"ok", core.host.copyToClipboard(std::string(*url))}}));
      return true;
    }
    try {
      reply(Reply::success(json::object{{"png", encodeBase64(shareQRCodePNG(*url))}}));
    } catch (const ActionError& error) {
      reply(Reply::failure(error.what()));
    }
    return true;
  }

  if (action == "printers") {
    core.inBackground(std::move(reply), [&core] { return core.printers(); });
    return true;
  }

  if (action == "setPrinter") {
    const auto* name = textField(message, "name");
    if (!name) {
      reply(Reply::failure("请选择打印机"));
      return true;
    }
    core.inBackground(std::move(reply), [&core, name = std::string(*name)] { return core.setPrinter(name); });
    return true;
  }

  if (action == "printPhoto") {
    PrintRequest request;
    const auto* photoId = textField(message, "photoId");
    if (!photoId || !validPhotoName(*photoId)) {
      reply(Reply::failure("照片编号无效"));
      return true;
    }
    request.photoId = *photoId;
    const auto copies = integerField(message, "copies");
    if (!copies || *copies < 1 || *copies > 10) {
      reply(Reply::failure("打印份数必须为 1–10 份"));
      return true;
    }
    request.copies = static_cast<int>(*copies);
    if (const auto* media = textField(message, "media")) request.media = *media;
    const auto* scaling = textField(message, "scaling");
    const std::string_view layout = scaling ? std::string_view(*scaling) : "fit";
    if (layout != "fit" && layout != "fill") {
      reply(Reply::failure("不支持的打印版式"));
      return true;
    }
    request.fill = layout == "fill";
    request.cloud = booleanField(message, "cloud");
    core.inBackground(std::move(reply), [&core, request] { return core.printPhoto(request); });
    return true;
  }

  if (action == "printOptions") {
    core.inBackground(std::move(reply), [&core] { return core.printOptions(); });
    return true;
  }

  if (action == "printJobStatus") {
    const auto* printer = textField(message, "printer");
    const auto* jobID = textField(message, "jobID");
    if (!printer || printer->starts_with("-") || !jobID || !validJobID(*jobID, *printer)) {
      reply(Reply::failure("无效的打印任务"));
      return true;
    }
    core.inBackground(std::move(reply), [&core, printer = std::string(*printer), jobID = std::string(*jobID)] {
      return core.printJobStatus(printer, jobID);
    });
    return true;
  }

  if (action == "exportPhotos") {
    const auto* field = message.if_contains("photoIds");
    const auto* list = field ? field->if_array() : nullptr;
    std::vector<std::string> names;
    bool valid = list && !list->empty() && list->size() <= kMaxExportPhotos;
    for (std::size_t i = 0; valid && i < list->size(); ++i) {
      const auto* name = (*list)[i].if_string();
      valid = name && validPhotoName(*name);
      if (valid) names.emplace_back(*name);
    }
    if (!valid) {
      reply(Reply::failure("请选择需要导出的照片，单次最多20000张"));
      return true;
    }
    const bool cloud = booleanField(message, "cloud");
    std::weak_ptr<Core> weak = core_;
    core.host.chooseExportFolder([weak, reply = std::move(reply), names = std::move(names),
                                  cloud](std::optional<std::string> folder) mutable {
      const auto alive = weak.lock();
      if (!alive || alive->stopping) return;
      if (!folder) {
        reply(Reply::success(json::object{{"cancelled", true}}));
        return;
      }
      Core* core = alive.get();
      core->inBackground(std::move(reply), [core, folder = std::move(*folder), names = std::move(names), cloud] {
        return core->exportInto(folder, names, cloud);
      });
    });
    return true;
  }

  return false;
}

}  // namespace mirelo::desktop

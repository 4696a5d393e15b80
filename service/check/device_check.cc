/*
 * Examines the camera, printer, disk space, cloud album and clock side by side and returns the
 * findings as JSON lines graded green, amber or red. A request enters at replyDeviceCheck, which
 * calls run; run builds one source per subject and hands them to runChecks, which gives each its
 * own thread and waits for them up to a shared limit. A source that misses the limit is replaced
 * by an amber placeholder, so the reply carries a line for each subject, in a fixed order. The
 * line builders turn a status or measurement into wording, a level and, where something needs
 * doing, an action.
 */
#include "device_check.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "json.h"
#include "media.h"
#include "text.h"

namespace mirelo {

namespace {

using Clock = std::chrono::steady_clock;

// Below these many photos at the current size the storage line turns red, then amber.
constexpr std::uint64_t kStorageRed = 100, kStorageAmber = 1000;
// A photo's size when the history holds none yet: a composed JPEG at the usual size.
constexpr std::uint64_t kPhotoGuess = 2 * 1024 * 1024;
// A cloud backlog above this many photos is worth a look before the event.
constexpr std::int64_t kBacklogAmber = 20;

std::string lineFor(std::string_view label, std::string_view text) {
  return std::string(label) + "：" + std::string(text);
}

// The tool's output to its end, or empty when it failed, could not start or overran `limit`.
std::string toolOutput(const CameraTool& tool, std::vector<std::string> arguments, std::chrono::milliseconds limit) {
  const auto run = tool.query(std::move(arguments), limit);
  return run && run->status.success() ? run->output : std::string();
}

// The value of a "Name: value" line of the tool's summary.
std::string summaryValue(const std::string& summary, std::string_view name) {
  std::size_t at = 0;
  while (at < summary.size()) {
    std::size_t end = summary.find('\n', at);
    // A last line without a newline ends at the text's end; `at` then moves past the size and the
    // loop stops.
    if (end == std::string::npos) end = summary.size();
    std::string_view line(summary.data() + at, end - at);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The colon must follow the name directly, so "Model" does not match a line such as "Model
    // Name: X". Testing the name first also keeps substr within the line.
    if (line.starts_with(name) && line.substr(name.size()).starts_with(":")) {
      line.remove_prefix(name.size() + 1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
      return std::string(line);
    }
    at = end + 1;
  }
  return {};
}

// A card with fewer pictures or bytes left than these is nearly full.
constexpr long long kCardImagesAmber = 100;
constexpr std::uint64_t kCardBytesAmber = 1024ull * 1024 * 1024;

// Counts in units of 1024³ bytes, so 31807766528 gives "29.6 GB". Even the largest 64-bit value
// needs only 16 characters, well within the buffer.
std::string gigabytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f GB", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
  return text;
}

// What the camera reports about its card and settings, added to its line: the capture target,
// the card's free space and the auto power-off; each only where the camera answers it.
void addCameraDetails(const CameraTool& tool, const std::string& summary, Clock::time_point deadline,
                      CheckLine& line) {
  std::vector<std::string> actions;
  // Time left until the shared deadline, held at zero once it has passed. Both config queries draw
  // on it, so a slow first query shortens the second.
  const auto left = [deadline] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  };
  const std::string target = summaryValue(toolOutput(tool, {"--get-config", "capturetarget"}, left()), "Current");
  if (!target.empty()) {
    const std::string lower = lowercase(target);
    // "Memory card" passes here and adds no action. Any other reported target, named as RAM or
    // not, adds one and so turns the line amber.
    if (lower.find("card") != std::string::npos) {
      line.text += "，拍摄存到存储卡";
    } else {
      line.text += lower.find("ram") != std::string::npos ? "，拍摄只存在相机内存" : "，拍摄存到 " + target;
      actions.push_back("插入存储卡，并在相机菜单中把拍摄保存位置设为存储卡，原图才会留在卡上");
    }
  }
  // "Free Space (Bytes): 31807766528 (30334 MB)" and "Free Space (Images): 2400", or -1.
  const std::string freeBytes = summaryValue(summary, "Free Space (Bytes)");
  const std::string freeImages = summaryValue(summary, "Free Space (Images)");
  // A leading digit is required, which turns away "-1" before the unsigned parse could wrap it
  // into a huge number.
  if (!freeBytes.empty() && std::isdigit(static_cast<unsigned char>(freeBytes.front()))) {
    // Parsing stops at the first non-digit, so the " (30334 MB)" after the byte count is ignored.
    const std::uint64_t bytes = std::strtoull(freeBytes.c_str(), nullptr, 10);
    // An absent image count becomes -1, the same as the camera's own "unknown", and is then left
    // out of both the text and the limit test.
    const long long images = freeImages.empty() ? -1 : std::strtoll(freeImages.c_str(), nullptr, 10);
    line.text += "，存储卡剩余 " + gigabytes(bytes);
    if (images >= 0) line.text += "（约 " + std::to_string(images) + " 张）";
    // Either limit is enough: 5 GB free with room for 80 pictures still counts as nearly full.
    if (bytes < kCardBytesAmber || (images >= 0 && images < kCardImagesAmber)) {
      line.text += "，存储卡将满";
      actions.push_back("更换存储卡，或导出后清理卡上的旧照片");
    }
  }
  const std::string powerOff = summaryValue(toolOutput(tool, {"--get-config", "autopoweroff"}, left()), "Current");
  if (!powerOff.empty()) {
    const std::string lower = lowercase(powerOff);
    // Auto power-off is reported for information only. It adds no action, so it cannot change the
    // level.
    if (lower == "0" || lower == "off" || lower == "disable" || lower == "never") line.text += "，自动关机已关闭";
    else line.text += "，自动关机：" + powerOff + "（连接时会尝试关闭）";
  }
  if (actions.empty()) return;
  // Reached only when there is something to do, so amber comes with at least one action; otherwise
  // the caller's level stands.
  line.level = "amber";
  for (const auto& action : actions) line.action += (line.action.empty() ? "" : "；") + action;
}

// The average size of the history's photos, or a guess when there are none.
std::uint64_t photoSize(const std::string& folder) {
  std::uint64_t total = 0, count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (mediaKindOfName(it->path().filename().string(), SuffixCase::Any) != MediaKind::Photo) continue;
    std::error_code sizeError;
    const auto size = it->file_size(sizeError);
    // A file that vanishes or can't be read between listing and sizing is left out of both total
    // and count, so it doesn't skew the average.
    if (sizeError) continue;
    total += size;
    ++count;
  }
  return count ? total / count : kPhotoGuess;
}

}  // namespace

// Lines come back in the order of `sources`, not the order of finishing. A source must not throw,
// since an exception leaving its thread would end the process.
std::vector<CheckLine> runChecks(const std::vector<std::pair<std::string, CheckSource>>& sources,
                                 std::chrono::milliseconds limit) {
  // Shared with the threads, which may outlive this call when a source overruns.
  struct Results {
    std::mutex mu;
    std::condition_variable done;
    std::vector<std::optional<CheckLine>> lines;
    std::size_t left = 0;
  };
  auto results = std::make_shared<Results>();
  results->lines.resize(sources.size());
  results->left = sources.size();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // Each thread owns a share of the results and a copy of its source, so neither depends on this
    // call's stack or on the caller's vector. Detaching is what lets the call return while a slow
    // source is still running.
    std::thread([results, i, source = sources[i].second] {
      // Runs before the lock is taken, so a slow source holds up neither the others nor the
      // waiting caller.
      CheckLine line = source();
      std::lock_guard lock(results->mu);
      results->lines[i] = std::move(line);
      if (--results->left == 0) results->done.notify_all();
    }).detach();
  }
  std::unique_lock lock(results->mu);
  // The count is tested before sleeping and after each wake-up, so threads that finish before the
  // wait begins are not missed. With no sources it returns at once.
  results->done.wait_for(lock, limit, [&] { return results->left == 0; });
  std::vector<CheckLine> out;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (results->lines[i]) {
      out.push_back(*results->lines[i]);
      // The key from `sources` replaces whatever the source set, so finished and placeholder lines
      // are named alike.
      out.back().key = sources[i].first;
    } else {
      out.push_back({sources[i].first, "amber", "检查未能及时完成", "稍后再检查一次"});
    }
  }
  return out;
}

// With 1 GiB free and 2 MiB photos this gives 512, which is amber; exactly 1000 is green. The
// divisor is at least 1 because a history of empty files averages zero.
CheckLine storageLine(std::uint64_t freeBytes, std::uint64_t photoBytes) {
  const std::uint64_t photos = freeBytes / std::max<std::uint64_t>(photoBytes, 1);
  const std::string text = "数据文件夹还可存约 " + std::to_string(photos) + " 张照片";
  if (photos < kStorageRed) return {"storage", "red", text + "，空间将满", "删除或导出旧照片，腾出磁盘空间"};
  if (photos < kStorageAmber) return {"storage", "amber", text, "活动较长时请先腾出磁盘空间"};
  return {"storage", "green", text, ""};
}

// `buildDate` must be a zero-padded year-month-day like `today`. The local date is compared, and
// the build day itself passes.
CheckLine clockLine(std::chrono::system_clock::time_point now, std::string_view buildDate) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  char today[16];
  std::strftime(today, sizeof today, "%Y-%m-%d", &local);
  // Dates in this form compare as text.
  if (std::string_view(today) < buildDate)
    return {"clock", "red", std::string("系统时间 ") + today + " 早于本程序的发布日期", "在系统设置中校准日期和时间"};
  return {"clock", "green", std::string("系统时间 ") + today, ""};
}

// The order of the tests sets the priority: signed out, then a reported issue, then not yet
// checked, and only then the size of the backlog.
CheckLine cloudLine(const CloudSummary& summary) {
  if (!summary.signedIn) return {"cloud", "amber", "未登录云端账号，照片不会上传到云相册", "在首页登录账号"};
  // Total 120, synced 90 and excluded 5 leave 25 waiting, which is above the amber limit; exactly
  // 20 stays green. Clamping keeps a negative count out of the text when the figures don't add up.
  const std::int64_t backlog = std::max<std::int64_t>(0, summary.total - summary.synced - summary.excluded);
  const std::string waiting = "待上传 " + std::to_string(backlog) + " 张";
  if (!summary.issue.empty()) return {"cloud", "red", lineFor("云端不可用", summary.issue) + "，" + waiting, "检查网络连接后重试上传"};
  if (!summary.checked) return {"cloud", "amber", "已登录，尚未连上云相册，" + waiting, "稍后再检查一次"};
  if (backlog > kBacklogAmber) return {"cloud", "amber", "已登录，云端可达，" + waiting, "保持网络连接，等待上传完成"};
  return {"cloud", "green", "已登录，云端可达，" + waiting, ""};
}

CheckLine printerNotChecked() { return {"printer", "amber", "未检查打印机", "在拍摄页的 设置 → 打印 中确认默认打印机"}; }

CheckLine printerLine(const PrinterCheck& found) {
  using Why = PrinterCheck::Why;
  // The level starts from `ok` alone; only low supply overrides it below. The other cases add an
  // action, and a ready printer needs none.
  CheckLine line{.key = "printer", .level = found.ok ? "green" : "red", .text = found.detail, .detail = found.schedulerWords};
  switch (found.why) {
    case Why::Ready: break;
    case Why::LowSupply:
      line.level = "amber";
      line.action = "准备好备用的相纸和色带";
      break;
    case Why::Stopped:
      line.action = "排除故障后点「已处理，继续打印」";
      // Set only for a stopped printer, the one case whose action tells the user to press the
      // continue button.
      line.resumable = true;
      break;
    case Why::PaperOut: line.action = "补充相纸后在拍摄页的 设置 → 打印 中重置计数"; break;
    case Why::NoQueue: line.action = "在拍摄页的 设置 → 打印 中选择默认打印机"; break;
    case Why::Unreachable:
    case Why::Trouble: line.action = "检查打印机的电源和连接，以及系统打印队列"; break;
  }
  return line;
}

// A live, busy, lost or connecting camera is answered from its status alone. The command-line tool
// runs only in the remaining states, to find out whether a camera is attached.
CheckLine cameraLine(const UsbCamera& camera, std::chrono::milliseconds limit) {
  const CameraStatus status = camera.status();
  if (status.state == CameraState::Live || status.state == CameraState::Busy) {
    std::string text = "相机已连接，正在取景";
    if (!status.reason.empty() && status.state == CameraState::Live) text += "；" + status.reason;
    return {"camera", status.reason.empty() ? "green" : "amber", text, status.reason.empty() ? "" : "在相机菜单中关闭自动关机"};
  }
  if (status.state == CameraState::Lost || status.state == CameraState::Connecting)
    return {"camera", "red", lineFor("相机已断开", status.reason), "检查数据线和相机电源，相机回来后会自动重新连接"};
  const CameraTool& tool = camera.tool();
  if (tool.locate().empty()) return {"camera", "red", "USB 相机组件不可用", "重新安装本程序"};
  // Taken before the summary is read, so the summary's time counts against the details: if it uses
  // 3 of 4 seconds, the config queries share the last one.
  const auto deadline = Clock::now() + limit;
  const std::string summary = toolOutput(tool, {"--summary"}, limit);
  const std::string model = summaryValue(summary, "Model");
  // A failed or timed-out summary is empty too, so it ends here just like a missing camera.
  if (model.empty()) return {"camera", "red", "未检测到相机", "连接相机数据线并开机，关闭占用相机的其他软件"};
  std::string text = lineFor("相机", model);
  if (const auto battery = summaryValue(summary, "Battery Level"); !battery.empty()) text += "，电量 " + battery;
  CheckLine line{"camera", "green", text, ""};
  addCameraDetails(tool, summary, deadline, line);
  return line;
}

// Key, level, text and action are written even when empty, while `detail` and `resumable` appear
// only when set. Readers must treat their absence as empty and false.
std::string encodeCheckLines(const std::vector<CheckLine>& lines) {
  std::string out = "{\"lines\":[";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const CheckLine& line = lines[i];
    if (i) out += ',';
    out += "{\"key\":";
    appendJsonString(out, line.key);
    out += ",\"level\":";
    appendJsonString(out, line.level);
    out += ",\"text\":";
    appendJsonString(out, line.text);
    out += ",\"action\":";
    appendJsonString(out, line.action);
    if (!line.detail.empty()) {
      out += ",\"detail\":";
      appendJsonString(out, line.detail);
    }
    if (line.resumable) out += ",\"resumable\":true";
    out += '}';
  }
  return out + "]}";
}

DeviceCheck::DeviceCheck(const UsbCamera& camera, const CloudAlbum& cloud, std::string dataFolder,
                         std::string historyFolder, std::string buildDate)
    : camera_(camera),
      cloud_(cloud),
      dataFolder_(std::move(dataFolder)),
      historyFolder_(std::move(historyFolder)),
      buildDate_(std::move(buildDate)),
      printer_([](const std::string&) { return printerNotChecked(); }) {}

void DeviceCheck::setPrinterSource(PrinterSource source) {
  std::lock_guard lock(mu_);
  // An empty source falls back to the "not checked" line, so `printer_` can be called without a
  // test.
  printer_ = source ? std::move(source) : PrinterSource([](const std::string&) { return printerNotChecked(); });
}

std::vector<CheckLine> DeviceCheck::run(const std::string& printerQueue) const {
  using namespace std::chrono_literals;
  PrinterSource printer;
  {
    // Only the copy is made under the lock. The check may be slow, and a source replaced meanwhile
    // affects the next run, not this one.
    std::lock_guard lock(mu_);
    printer = printer_;
  }
  // Holds its own copies of the paths, because its thread may still be running after `run` has
  // returned.
  const auto storage = [folder = dataFolder_, history = historyFolder_] {
    struct statvfs info{};
    if (::statvfs(folder.c_str(), &info) != 0)
      return CheckLine{"storage", "red", "无法读取数据文件夹的剩余空间", "检查数据文件夹所在的磁盘"};
    // Counts the blocks open to unprivileged users, in fragment-size units. Widening before the
    // multiplication keeps large disks from overflowing where the fields are 32-bit.
    return storageLine(static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize, photoSize(history));
  };
  // The camera's 4 seconds end before the overall 4.5, leaving it time to report its own finding
  // instead of the generic placeholder. The camera and cloud sources use `this`, so the object
  // must outlive their threads, including any that overrun.
  return runChecks({{"camera", [this] { return cameraLine(camera_, 4s); }},
                    {"printer", [printer, printerQueue] { return printer(printerQueue); }},
                    {"storage", storage},
                    {"cloud", [this] { return cloudLine(cloud_.summary(std::nullopt)); }},
                    {"clock", [date = buildDate_] { return clockLine(std::chrono::system_clock::now(), date); }}},
                   4500ms);
}

void replyDeviceCheck(const DeviceCheck& check, Request& request, Response& response) {
  // The answer describes this moment only, so a stored copy must not be served for a later check.
  // The call blocks until the sources finish or the limit passes.
  response.setHeader("Cache-Control", "no-store");
  response.json(200, encodeCheckLines(check.run(request.query("printer"))));
}

}  // namespace mirelo

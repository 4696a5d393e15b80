// The operator's words for the printer-state-reasons keywords (RFC 8011 and the PWG's keyword
// registry, as libcups' catalogue lists them). The scheduler's own texts are English and stay out
// of what the operator reads; the keywords and the scheduler's message go to the log and the
// device check's detail instead.
#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <set>
#include <string>

#include "printer_state.h"

namespace mirelo {

namespace {

// How a keyword weighs on printing.
enum class Weight {
  Stops,  // the queue does not print, whatever the ending says (printers say "media-empty-warning")
  // "fuser-over-temp" and "fuser-over-temp-error" are shown as trouble, while
  // "fuser-over-temp-warning" is dropped by troubleOf.
  Fault,  // a fault of the device: it stops, unless the printer itself calls it a warning or report
  // Shown whatever the ending, but sorted behind the rest, and blocksPrinting is false for its
  // text.
  Warns,  // it prints, but someone should look soon
  // Left out by troubleOf, though reasonText still has words for it.
  Note,   // a passing state nobody acts on
};

// A row of either table. In kReasons the keyword is a whole one without its ending; in kConditions
// it is only the part after a unit's name, and the text is put behind that unit's name.
struct Reason {
  std::string_view keyword;
  std::string_view text;
  Weight weight;
};

constexpr std::string_view kPaused = "已暂停";
// Shared by the rows "other" and "unknown" and by the fallback in troubleOf, so that several of
// them together show as one trouble.
constexpr std::string_view kOther = "其他故障";

// In the order the troubles are shown: what stops the prints first, the queue's own state, the
// device's faults, then what only warns.
constexpr std::array kReasons = {
    Reason{"media-empty", "缺纸", Weight::Stops},
    Reason{"media-needed", "缺纸", Weight::Stops},
    Reason{"media-path-input-empty", "缺纸", Weight::Stops},
    Reason{"input-manual-input-request", "缺纸", Weight::Stops},
    Reason{"media-path-input-request", "缺纸", Weight::Stops},
    Reason{"material-empty", "缺纸", Weight::Stops},
    Reason{"material-needed", "缺纸", Weight::Stops},
    Reason{"media-jam", "卡纸", Weight::Stops},
    Reason{"media-path-jam", "卡纸", Weight::Stops},
    Reason{"media-path-input-jam", "卡纸", Weight::Stops},
    Reason{"media-path-output-jam", "卡纸", Weight::Stops},
    Reason{"input-media-tray-jam", "卡纸", Weight::Stops},
    Reason{"output-media-tray-jam", "卡纸", Weight::Stops},
    Reason{"extruder-jam", "卡纸", Weight::Stops},
    Reason{"marker-supply-empty", "色带/墨水用尽", Weight::Stops},
    Reason{"toner-empty", "色带/墨水用尽", Weight::Stops},
    Reason{"marker-ink-empty", "色带/墨水用尽", Weight::Stops},
    Reason{"marker-print-ribbon-empty", "色带/墨水用尽", Weight::Stops},
    Reason{"developer-empty", "色带/墨水用尽", Weight::Stops},
    Reason{"marker-developer-empty", "色带/墨水用尽", Weight::Stops},
    Reason{"marker-supply-missing", "未装色带/墨盒", Weight::Stops},
    Reason{"marker-ink-missing", "未装色带/墨盒", Weight::Stops},
    Reason{"marker-print-ribbon-missing", "未装色带/墨盒", Weight::Stops},
    Reason{"marker-toner-missing", "未装色带/墨盒", Weight::Stops},
    Reason{"marker-toner-cartridge-missing", "未装色带/墨盒", Weight::Stops},
    Reason{"marker-developer-missing", "未装色带/墨盒", Weight::Stops},
    Reason{"marker-waste-full", "废墨仓已满", Weight::Stops},
    Reason{"marker-waste-ink-receptacle-full", "废墨仓已满", Weight::Stops},
    Reason{"marker-waste-toner-receptacle-full", "废墨仓已满", Weight::Stops},
    Reason{"marker-waste-missing", "未装废墨仓", Weight::Stops},
    Reason{"marker-waste-ink-receptacle-missing", "未装废墨仓", Weight::Stops},
    Reason{"marker-waste-toner-receptacle-missing", "未装废墨仓", Weight::Stops},
    Reason{"door-open", "机盖打开", Weight::Stops},
    Reason{"cover-open", "机盖打开", Weight::Stops},
    Reason{"interlock-open", "机盖打开", Weight::Stops},
    Reason{"input-tray-missing", "未装纸盒", Weight::Stops},
    Reason{"media-path-media-tray-missing", "未装纸盒", Weight::Stops},
    Reason{"input-pick-roller-missing", "未装搓纸轮", Weight::Stops},
    Reason{"media-path-pick-roller-missing", "未装搓纸轮", Weight::Stops},
    Reason{"output-tray-missing", "未装出纸盒", Weight::Stops},
    Reason{"output-area-full", "出纸口已满，请取走照片", Weight::Stops},
    Reason{"media-path-output-full", "出纸口已满，请取走照片", Weight::Stops},
    Reason{"media-path-media-tray-full", "出纸口已满，请取走照片", Weight::Stops},
    Reason{"offline", "打印机未连接", Weight::Stops},
    Reason{"connecting-to-device", "打印机未连接", Weight::Stops},
    Reason{"timed-out", "打印机未连接", Weight::Stops},
    Reason{"shutdown", "打印机已关机", Weight::Stops},
    Reason{"power-down", "打印机已关机", Weight::Stops},
    Reason{"deactivated", "打印机已停用", Weight::Stops},
    Reason{"spool-area-full", "系统打印队列空间已满", Weight::Stops},
    Reason{"hold-new-jobs", "新任务被系统暂缓", Weight::Stops},
    Reason{"paused", kPaused, Weight::Stops},
    Reason{"moving-to-paused", "正在暂停", Weight::Stops},
    Reason{"stopping", "正在停止", Weight::Stops},
    Reason{"input-cannot-feed-size-selected", "纸盒中没有所选尺寸的相纸", Weight::Stops},
    Reason{"input-media-size-change", "请换上所选尺寸的相纸", Weight::Stops},
    Reason{"input-media-type-change", "请换上所选类型的相纸", Weight::Stops},
    Reason{"input-media-color-change", "请换上所选颜色的相纸", Weight::Stops},
    Reason{"input-media-weight-change", "请换上所选厚度的相纸", Weight::Stops},
    Reason{"input-media-form-parts-change", "请换上所选类型的相纸", Weight::Stops},
    Reason{"media-path-cannot-duplex-media-selected", "所选相纸不能双面打印", Weight::Stops},
    Reason{"other", kOther, Weight::Stops},
    Reason{"unknown", kOther, Weight::Stops},
    // Faults of the device's parts.
    Reason{"fuser-over-temp", "定影器温度过高", Weight::Fault},
    Reason{"fuser-under-temp", "定影器温度过低", Weight::Fault},
    Reason{"marker-fuser-missing", "未装定影器", Weight::Fault},
    Reason{"marker-fuser-thermistor-failure", "定影器故障", Weight::Fault},
    Reason{"marker-fuser-timing-failure", "定影器故障", Weight::Fault},
    Reason{"marker-opc-missing", "未装感光鼓", Weight::Fault},
    Reason{"opc-life-over", "感光鼓寿命已尽", Weight::Fault},
    Reason{"marker-cleaner-missing", "未装清洁组件", Weight::Fault},
    Reason{"cleaner-life-over", "清洁组件寿命已尽", Weight::Fault},
    Reason{"lamp-at-eol", "灯管寿命已尽", Weight::Fault},
    Reason{"lamp-failure", "灯管故障", Weight::Fault},
    Reason{"laser-at-eol", "激光器寿命已尽", Weight::Fault},
    Reason{"laser-failure", "激光器故障", Weight::Fault},
    Reason{"motor-failure", "电机故障", Weight::Fault},
    Reason{"fan-failure", "风扇故障", Weight::Fault},
    Reason{"camera-failure", "打印机内部摄像头故障", Weight::Fault},
    Reason{"media-path-failure", "走纸通道故障", Weight::Fault},
    Reason{"media-path-input-feed-error", "进纸故障", Weight::Fault},
    Reason{"media-path-output-feed-error", "出纸故障", Weight::Fault},
    Reason{"media-path-pick-roller-failure", "搓纸轮故障", Weight::Fault},
    Reason{"media-path-pick-roller-life-over", "搓纸轮寿命已尽", Weight::Fault},
    Reason{"input-pick-roller-failure", "搓纸轮故障", Weight::Fault},
    Reason{"input-pick-roller-life-over", "搓纸轮寿命已尽", Weight::Fault},
    Reason{"input-media-tray-failure", "纸盒故障", Weight::Fault},
    Reason{"input-media-tray-feed-error", "进纸故障", Weight::Fault},
    Reason{"input-tray-elevation-failure", "纸盒故障", Weight::Fault},
    Reason{"input-tray-position-failure", "纸盒故障", Weight::Fault},
    Reason{"output-media-tray-failure", "出纸盒故障", Weight::Fault},
    Reason{"output-media-tray-feed-error", "出纸故障", Weight::Fault},
    Reason{"output-mailbox-select-failure", "出纸盒故障", Weight::Fault},
    Reason{"fax-modem-missing", "未装传真模块", Weight::Fault},
    Reason{"fax-modem-life-over", "传真模块寿命已尽", Weight::Fault},
    Reason{"fax-modem-turned-off", "传真模块已关闭", Weight::Fault},
    Reason{"interpreter-resource-unavailable", "打印机缺少所需资源", Weight::Fault},
    Reason{"printer-manual-reset", "打印机需要手动重启", Weight::Fault},
    Reason{"chamber-failure", "打印仓故障", Weight::Fault},
    Reason{"chamber-temperature-high", "打印仓温度过高", Weight::Fault},
    Reason{"chamber-temperature-low", "打印仓温度过低", Weight::Fault},
    Reason{"extruder-failure", "喷头故障", Weight::Fault},
    Reason{"extruder-temperature-high", "喷头温度过高", Weight::Fault},
    Reason{"extruder-temperature-low", "喷头温度过低", Weight::Fault},
    Reason{"platform-failure", "打印平台故障", Weight::Fault},
    Reason{"platform-temperature-high", "打印平台温度过高", Weight::Fault},
    Reason{"platform-temperature-low", "打印平台温度过低", Weight::Fault},
    // What still prints.
    Reason{"media-low", "相纸不足", Weight::Warns},
    Reason{"material-low", "相纸不足", Weight::Warns},
    Reason{"marker-supply-low", "色带/墨水不足", Weight::Warns},
    Reason{"marker-supply-almost-empty", "色带/墨水不足", Weight::Warns},
    Reason{"toner-low", "色带/墨水不足", Weight::Warns},
    Reason{"marker-ink-almost-empty", "色带/墨水不足", Weight::Warns},
    Reason{"marker-print-ribbon-almost-empty", "色带/墨水不足", Weight::Warns},
    Reason{"developer-low", "色带/墨水不足", Weight::Warns},
    Reason{"marker-developer-almost-empty", "色带/墨水不足", Weight::Warns},
    Reason{"marker-waste-almost-full", "废墨仓将满", Weight::Warns},
    Reason{"marker-waste-ink-receptacle-almost-full", "废墨仓将满", Weight::Warns},
    Reason{"marker-waste-toner-receptacle-almost-full", "废墨仓将满", Weight::Warns},
    Reason{"output-area-almost-full", "出纸口将满", Weight::Warns},
    Reason{"media-path-media-tray-almost-full", "出纸口将满", Weight::Warns},
    Reason{"stopped-partly", "打印机部分停用", Weight::Warns},
    Reason{"opc-near-eol", "感光鼓寿命将尽", Weight::Warns},
    Reason{"cleaner-life-almost-over", "清洁组件寿命将尽", Weight::Warns},
    Reason{"lamp-near-eol", "灯管寿命将尽", Weight::Warns},
    Reason{"laser-near-eol", "激光器寿命将尽", Weight::Warns},
    Reason{"media-path-pick-roller-life-warn", "搓纸轮寿命将尽", Weight::Warns},
    Reason{"input-pick-roller-life-warn", "搓纸轮寿命将尽", Weight::Warns},
    Reason{"fax-modem-life-almost-over", "传真模块寿命将尽", Weight::Warns},
    Reason{"media-drying", "等待相纸晾干", Weight::Warns},
    Reason{"power-up", "打印机正在开机", Weight::Warns},
    Reason{"chamber-cooling", "打印仓正在降温", Weight::Warns},
    Reason{"chamber-heating", "打印仓正在加热", Weight::Warns},
    Reason{"extruder-cooling", "喷头正在降温", Weight::Warns},
    Reason{"extruder-heating", "喷头正在加热", Weight::Warns},
    Reason{"platform-cooling", "打印平台正在降温", Weight::Warns},
    Reason{"platform-heating", "打印平台正在加热", Weight::Warns},
    // Passing states.
    Reason{"interlock-closed", "机盖已关闭", Weight::Note},
    Reason{"configuration-change", "打印机配置已更改", Weight::Note},
    Reason{"identify-printer-requested", "正在识别打印机", Weight::Note},
    Reason{"printer-nms-reset", "打印机已被远程重启", Weight::Note},
    Reason{"printer-ready-to-print", "打印机就绪", Weight::Note},
    Reason{"marker-adjusting-print-quality", "正在调整打印质量", Weight::Note},
    Reason{"fax-modem-turned-on", "传真模块已开启", Weight::Note},
    Reason{"alert-removal-of-binary-change-entry", "打印机记录已更新", Weight::Note},
    Reason{"interpreter-cartridge-added", "已加装字体卡", Weight::Note},
    Reason{"interpreter-cartridge-deleted", "已移除字体卡", Weight::Note},
    Reason{"interpreter-complex-page-encountered", "页面复杂，打印较慢", Weight::Note},
    Reason{"interpreter-memory-decrease", "打印机内存已减少", Weight::Note},
    Reason{"interpreter-memory-increase", "打印机内存已增加", Weight::Note},
    Reason{"interpreter-resource-added", "打印机已添加资源", Weight::Note},
    Reason{"interpreter-resource-deleted", "打印机已删除资源", Weight::Note},
};

// The finishing units a printer may have; each reports the same conditions under its own name
// ("stapler-jam", "folder-cover-open").
struct Unit {
  // Without the dash that must follow it in a keyword. No prefix plus dash begins another prefix,
  // so at most one unit fits a keyword.
  std::string_view prefix;
  std::string_view name;
};
constexpr std::array kUnits = {
    Unit{"bander", "捆扎器"},           Unit{"binder", "装订器"},        Unit{"die-cutter", "模切器"},
    Unit{"folder", "折页器"},           Unit{"imprinter", "印记器"},     Unit{"inserter", "插页器"},
    Unit{"make-envelope", "制封器"},    Unit{"perforater", "打孔器"},    Unit{"puncher", "冲孔器"},
    Unit{"separation-cutter", "分切器"}, Unit{"sheet-rotator", "翻页器"}, Unit{"slitter", "纵切器"},
    Unit{"stacker", "堆叠器"},          Unit{"stapler", "订书器"},       Unit{"stitcher", "骑马订器"},
    Unit{"subunit", "附件"},            Unit{"trimmer", "裁边器"},       Unit{"wrapper", "包装器"},
};
// Compared as a whole, so "empty" does not catch "almost-empty". The order of these rows does not
// affect the order of display, since every unit's trouble gets kUnitOrder.
constexpr std::array kConditions = {
    Reason{"jam", "卡纸", Weight::Stops},
    Reason{"empty", "耗材用尽", Weight::Stops},
    Reason{"full", "已满", Weight::Stops},
    Reason{"at-limit", "已达上限", Weight::Stops},
    Reason{"cover-open", "盖板打开", Weight::Stops},
    Reason{"interlock-open", "盖板打开", Weight::Stops},
    Reason{"opened", "盖板打开", Weight::Stops},
    Reason{"missing", "未安装", Weight::Stops},
    Reason{"offline", "未连接", Weight::Stops},
    Reason{"turned-off", "已关闭", Weight::Stops},
    Reason{"memory-exhausted", "内存不足", Weight::Fault},
    Reason{"motor-failure", "电机故障", Weight::Fault},
    Reason{"over-temperature", "温度过高", Weight::Fault},
    Reason{"under-temperature", "温度过低", Weight::Fault},
    Reason{"thermistor-failure", "温度传感器故障", Weight::Fault},
    Reason{"timing-failure", "定时故障", Weight::Fault},
    Reason{"life-over", "寿命已尽", Weight::Fault},
    Reason{"recoverable-failure", "故障，可重启恢复", Weight::Fault},
    Reason{"recoverable-storage", "存储故障，可重启恢复", Weight::Fault},
    Reason{"unrecoverable-failure", "故障", Weight::Fault},
    Reason{"unrecoverable-storage", "存储故障", Weight::Fault},
    Reason{"almost-empty", "耗材将尽", Weight::Warns},
    Reason{"almost-full", "将满", Weight::Warns},
    Reason{"near-limit", "接近上限", Weight::Warns},
    Reason{"life-almost-over", "寿命将尽", Weight::Warns},
    Reason{"warming-up", "正在预热", Weight::Warns},
    Reason{"cooling-down", "正在降温", Weight::Warns},
    Reason{"added", "已加装", Weight::Note},
    Reason{"removed", "已拆除", Weight::Note},
    Reason{"closed", "已关闭盖板", Weight::Note},
    Reason{"cover-closed", "已关闭盖板", Weight::Note},
    Reason{"interlock-closed", "已关闭盖板", Weight::Note},
    Reason{"configuration-change", "配置已更改", Weight::Note},
    Reason{"power-saver", "处于省电状态", Weight::Note},
    Reason{"resource-added", "已添加耗材", Weight::Note},
    Reason{"resource-removed", "已取出耗材", Weight::Note},
    Reason{"turned-on", "已开启", Weight::Note},
};

// Where a finishing unit's troubles stand in the order: after every trouble of the table.
constexpr std::size_t kUnitOrder = kReasons.size();

// What a lookup yields: the words to show, and the two values troubleTexts sorts by.
struct Found {
  std::string text;
  Weight weight = Weight::Note;
  // The row's index in kReasons, kUnitOrder for a finishing unit, or one more than that for a
  // keyword nobody knows.
  std::size_t order = 0;  // its place in the order the troubles are shown
};

// None and Error are treated alike; only Warning and Report soften a keyword.
enum class Ending { None, Error, Warning, Report };

Ending endingOf(std::string_view keyword) {
  if (keyword.ends_with("-error")) return Ending::Error;
  if (keyword.ends_with("-warning")) return Ending::Warning;
  if (keyword.ends_with("-report")) return Ending::Report;
  return Ending::None;
}

// Takes off one ending at most, and returns a view into the caller's text, which must outlive it.
std::string_view withoutEnding(std::string_view keyword) {
  for (const std::string_view ending : {"-error", "-warning", "-report"})
    if (keyword.ends_with(ending)) return keyword.substr(0, keyword.size() - ending.size());
  return keyword;
}

// Expects lower case. The table of whole keywords is tried first and its index becomes the order;
// only then is the text split into a unit and a condition. "folder-cover-open" has no row of its
// own, so it splits into "folder" and "cover-open" and gives "折页器盖板打开".
std::optional<Found> lookUp(std::string_view base) {
  for (std::size_t i = 0; i < kReasons.size(); ++i)
    if (kReasons[i].keyword == base) return Found{std::string(kReasons[i].text), kReasons[i].weight, i};
  for (const auto& unit : kUnits) {
    // The length test comes before the index: it makes sure there is a character at the dash's
    // place and at least one behind it, so neither "folder" nor "folder-" gets further.
    if (!base.starts_with(unit.prefix) || base.size() <= unit.prefix.size() + 1 || base[unit.prefix.size()] != '-')
      continue;
    const std::string_view condition = base.substr(unit.prefix.size() + 1);
    for (const auto& entry : kConditions)
      if (entry.keyword == condition) return Found{std::string(unit.name) + std::string(entry.text), entry.weight, kUnitOrder};
  }
  // Also reached by a known unit with an unknown condition, which troubleOf then treats like any
  // unnamed keyword.
  return std::nullopt;
}

// A keyword as the table knows it: case aside ("subunit-timing-Failure" is in the registry), and
// whole before its ending is taken off ("stapler-unrecoverable-storage-error" is a name of its own).
std::optional<Found> known(std::string_view keyword) {
  std::string lower(keyword);
  // Taken as unsigned char because std::tolower is undefined for negative values, which plain char
  // can hold for bytes above 127.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (auto found = lookUp(lower)) return found;
  // "media-empty-warning" has no row as it stands and is found here as "media-empty".
  return lookUp(withoutEnding(lower));
}

// What a present keyword adds to the troubles; nullopt when it adds nothing.
std::optional<Found> troubleOf(std::string_view keyword) {
  // The ending has to be read from the full keyword, since the row that known returns no longer
  // tells whether there was one.
  const Ending ending = endingOf(keyword);
  const bool mild = ending == Ending::Warning || ending == Ending::Report;
  if (auto found = known(keyword)) {
    // Dropped even with the ending "-error": a Note is never a trouble.
    if (found->weight == Weight::Note) return std::nullopt;
    // A device that calls its own fault a warning still prints; it is nobody's trouble yet.
    if (found->weight == Weight::Fault && mild) return std::nullopt;
    // Stops and Warns arrive here with any ending, so "media-empty-report" still stops the prints
    // and "media-low-report" still warns.
    return found;
  }
  // The scheduler's notes on its own setup, and an unnamed warning or report, trouble nobody; an
  // unnamed keyword without an ending is an error, as IPP reads it.
  if (keyword.starts_with("cups-") || mild) return std::nullopt;
  // Stops, so that a condition without a row is shown and blocks rather than passing unnoticed.
  // Its order puts it behind the finishing units' troubles of the same rank.
  return Found{std::string(kOther), Weight::Stops, kUnitOrder + 1};
}

// The first sort key. Stops and Fault share rank 0 and are told apart by their order alone. The
// rank matters for units and unnamed keywords, whose order is higher than any row's: "stapler-jam"
// still comes before "media-low", because 0 sorts before 1 whatever the order.
int rank(Weight weight) { return weight == Weight::Warns ? 1 : 0; }

// Every text that only warns, the finishing units' included.
const std::set<std::string, std::less<>>& warningTexts() {
  // Built once, on the first call, and deliberately kept on the heap without a delete, so the set
  // stays valid for calls made while static objects are being destroyed. The initialisation of a
  // local static is thread-safe, and the set is only read afterwards.
  static const auto* const texts = [] {
    auto* out = new std::set<std::string, std::less<>>;
    for (const auto& entry : kReasons)
      if (entry.weight == Weight::Warns) out->emplace(entry.text);
    // A unit's text is joined here exactly as lookUp joins it. The two must stay alike, or
    // blocksPrinting would take a unit's warning for something that stops the prints.
    for (const auto& unit : kUnits)
      for (const auto& entry : kConditions)
        if (entry.weight == Weight::Warns) out->insert(std::string(unit.name) + std::string(entry.text));
    return out;
  }();
  return *texts;
}

}  // namespace

// Words for a single keyword, whatever its weight or ending, so Notes and softened faults get a
// text here that troubleTexts would leave out. Empty when neither table knows the keyword.
std::string reasonText(std::string_view keyword) {
  const auto found = known(keyword);
  return found ? found->text : std::string();
}

// Turns the scheduler's keywords into texts to show, each once and the most pressing first. For
// "media-low", "stapler-jam" and "media-empty" the sort keys are (1, its row), (0, kUnitOrder) and
// (0, 0), so the result is "缺纸", "订书器卡纸", "相纸不足".
std::vector<std::string> troubleTexts(std::string_view state, const std::vector<std::string>& reasons) {
  std::vector<Found> found;
  for (const auto& reason : reasons)
    if (auto trouble = troubleOf(reason)) found.push_back(std::move(*trouble));
  // A stopped queue is paused, whether or not the scheduler says so.
  if (state == "stopped") found.push_back(*known("paused"));
  // Stable, because troubles of finishing units with the same rank have equal keys and should keep
  // the order they were reported in.
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::pair(rank(a.weight), a.order) < std::pair(rank(b.weight), b.order);
  });
  std::vector<std::string> out;
  // Compares texts, not keywords: "media-empty" and "media-needed" both say "缺纸" and show once.
  // Running after the sort, it keeps the most pressing place of a repeated text.
  for (auto& trouble : found)
    if (std::find(out.begin(), out.end(), trouble.text) == out.end()) out.push_back(std::move(trouble.text));
  return out;
}

// Works on the shown text, since the keyword is gone by then. A text must therefore not be shared
// by a Warns row and a row that stops, or the stopping one would count as a warning. A text found
// in no table blocks.
bool blocksPrinting(std::string_view trouble) { return !warningTexts().contains(trouble); }

// Keeps the order it is given and joins with the Chinese list comma, as in "缺纸、机盖打开". No troubles
// give an empty line, which printerHealth replaces with words of its own.
std::string describeTroubles(const std::vector<std::string>& troubles) {
  std::string line;
  for (const auto& trouble : troubles) {
    if (!line.empty()) line += "、";
    line += trouble;
  }
  return line;
}

// The untranslated counterpart of describeTroubles: keywords as they came, endings included,
// separated by spaces, such as media-empty-error offline.
std::string schedulerWords(const std::vector<std::string>& reasons, std::string_view message) {
  std::string words;
  for (const auto& reason : reasons) {
    if (!words.empty()) words += " ";
    words += reason;
  }
  // The quotes set the message apart from the keywords before it; with no keywords it stands alone
  // and unquoted.
  if (!message.empty()) words += words.empty() ? std::string(message) : " \"" + std::string(message) + "\"";
  return words;
}

}  // namespace mirelo

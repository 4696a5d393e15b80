/*
 * Checks how printer states and reason keywords become the Chinese texts an operator reads, and
 * which of those texts hold up printing. Tables of cases run a state and its keywords through
 * troubleTexts, single keywords through reasonText, and whole PrinterStatus values through
 * blockingTroubles and ready. One test reads the keyword catalogue installed with CUPS, so its
 * result also depends on the machine it runs on. The last tests cover job ids, the advice on
 * permissions and a scheduler that does not answer.
 */
#include "printer_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>

namespace mirelo {
namespace {

using Texts = std::vector<std::string>;

// Tells English left in a text from Chinese. In the C locale isalpha accepts only ASCII letters,
// so the UTF-8 bytes of Chinese characters, all 0x80 or above, do not count.
bool hasLatinLetter(std::string_view text) {
  // The parameter is unsigned char because isalpha is undefined for negative values other than
  // EOF, which UTF-8 bytes become where char is signed.
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return std::isalpha(c); });
}

// Vectors compare element by element, so each row fixes the order and the number of texts as well
// as their wording. A stopped state adds "已暂停" even without reasons, and the reason "paused"
// beside it does not add a second one.
TEST(PrinterReasons, OperatorTextsOfAStateInTableOrder) {
  const struct {
    std::string state;
    Texts reasons;
    Texts troubles;
  } cases[] = {
      {"idle", {}, {}},
      {"stopped", {}, {"已暂停"}},
      {"stopped", {"paused"}, {"已暂停"}},
      {"idle", {"media-empty-error"}, {"缺纸"}},
      {"idle", {"media-needed-warning"}, {"缺纸"}},
      {"stopped", {"paused", "media-jam-error"}, {"卡纸", "已暂停"}},
      {"idle", {"marker-supply-empty-error"}, {"色带/墨水用尽"}},
      {"idle", {"marker-supply-low-report"}, {"色带/墨水不足"}},
      {"idle", {"offline-report"}, {"打印机未连接"}},
      {"processing", {"connecting-to-device"}, {"打印机未连接"}},
      {"idle", {"timed-out"}, {"打印机未连接"}},
      {"idle", {"door-open-error", "cover-open-warning"}, {"机盖打开"}},
      // Each text once, whatever the number of reasons behind it.
      {"stopped", {"media-empty-error", "media-needed-error", "paused"}, {"缺纸", "已暂停"}},
      // What stops comes before what warns, whatever the order the scheduler sends.
      {"idle", {"toner-low-report", "output-area-full-error"}, {"出纸口已满，请取走照片", "色带/墨水不足"}},
      // A device's fault stops it unless the device calls it a warning.
      {"idle", {"fuser-over-temp-error"}, {"定影器温度过高"}},
      {"idle", {"fuser-over-temp"}, {"定影器温度过高"}},
      {"idle", {"fuser-over-temp-warning"}, {}},
      {"idle", {"stapler-jam-error", "stapler-almost-empty-warning"}, {"订书器卡纸", "订书器耗材将尽"}},
      // An error the table does not name is "其他故障"; unnamed warnings and reports, passing
      // states and the scheduler's notes on its own setup are nobody's trouble.
      {"idle", {"com.example-heater-error"}, {"其他故障"}},
      {"idle", {"com.example-heater"}, {"其他故障"}},
      {"stopped", {"com.example-heater-error", "other"}, {"已暂停", "其他故障"}},
      {"idle", {"spool-area-full"}, {"系统打印队列空间已满"}},
      {"idle",
       {"com.example-heater-warning", "com.example-note-report", "cups-missing-filter-warning",
        "cups-insecure-filter-error", "printer-ready-to-print", "interlock-closed-report"},
       {}},
  };
  for (const auto& c : cases) {
    const Texts shown = troubleTexts(c.state, c.reasons);
    // The reasons are printed on failure because the rows have no names of their own.
    EXPECT_EQ(shown, c.troubles) << testing::PrintToString(c.reasons);
    for (const auto& text : shown) EXPECT_FALSE(hasLatinLetter(text)) << text;
  }
}

// The keywords IPP names, and one of each kind of finishing unit, as the operator reads them.
TEST(PrinterReasons, EveryKnownKeywordInTheOperatorsWords) {
  // The text here is what reasonText gives for one keyword, with no printer state involved.
  const struct {
    const char* keyword;
    const char* text;
  } cases[] = {
      {"media-empty", "缺纸"},
      {"media-needed", "缺纸"},
      {"media-jam", "卡纸"},
      {"media-low", "相纸不足"},
      {"toner-low", "色带/墨水不足"},
      {"toner-empty", "色带/墨水用尽"},
      {"marker-supply-low", "色带/墨水不足"},
      {"marker-supply-empty", "色带/墨水用尽"},
      {"marker-waste-full", "废墨仓已满"},
      {"marker-waste-almost-full", "废墨仓将满"},
      {"door-open", "机盖打开"},
      {"cover-open", "机盖打开"},
      {"interlock-open", "机盖打开"},
      {"input-tray-missing", "未装纸盒"},
      {"output-tray-missing", "未装出纸盒"},
      {"output-area-full", "出纸口已满，请取走照片"},
      {"output-area-almost-full", "出纸口将满"},
      {"offline", "打印机未连接"},
      {"connecting-to-device", "打印机未连接"},
      {"timed-out", "打印机未连接"},
      {"paused", "已暂停"},
      {"moving-to-paused", "正在暂停"},
      {"shutdown", "打印机已关机"},
      {"spool-area-full", "系统打印队列空间已满"},
      {"stopped-partly", "打印机部分停用"},
      {"stopping", "正在停止"},
      {"other", "其他故障"},
      {"fuser-over-temp", "定影器温度过高"},
      {"fuser-under-temp", "定影器温度过低"},
      {"developer-low", "色带/墨水不足"},
      {"developer-empty", "色带/墨水用尽"},
      {"opc-near-eol", "感光鼓寿命将尽"},
      {"opc-life-over", "感光鼓寿命已尽"},
      {"interpreter-resource-unavailable", "打印机缺少所需资源"},
      {"stapler-jam", "订书器卡纸"},
      {"subunit-timing-Failure", "附件定时故障"},
      {"folder-unrecoverable-storage-error", "折页器存储故障"},
      // The endings IPP puts on a keyword say how bad it is, not what it is.
      {"media-empty-error", "缺纸"},
      {"media-low-warning", "相纸不足"},
      {"marker-supply-low-report", "色带/墨水不足"},
  };
  for (const auto& c : cases) EXPECT_EQ(reasonText(c.keyword), c.text) << c.keyword;
  // An unknown keyword gives an empty text here, even with an error ending; the fallback "其他故障"
  // appears only in what troubleTexts returns.
  EXPECT_EQ(reasonText("com.example-heater-error"), "");
  EXPECT_EQ(reasonText("cups-missing-filter-warning"), "");
}

// Every keyword of libcups' own catalogue of printer-state-reasons has Chinese: whatever a
// printer reports, the operator reads no English.
TEST(PrinterReasons, LibcupsCatalogueHasNoKeywordWithoutChinese) {
  std::ifstream catalogue("/usr/share/cups/locale/en/cups_en.po");
  // scripts/setup installs cups-common: without its catalogue this test has nothing to hold.
  ASSERT_TRUE(catalogue) << "libcups' catalogue (cups-common) is not installed";
  // Includes the opening quote of the msgid, so only entries whose id begins with this group name
  // match.
  const std::string_view prefix = "msgid \"printer-state-reasons.";
  int keywords = 0;
  for (std::string line; std::getline(catalogue, line);) {
    // The prefix does not end in a quote, so a line that passes both checks is longer than the
    // prefix and the length computed below cannot wrap around.
    if (!line.starts_with(prefix) || !line.ends_with('"')) continue;
    // Drops the 29 characters of the prefix and the closing quote: for media-jam the line has 39
    // characters, and 39 - 29 - 1 leaves the 9 of the keyword.
    const std::string keyword = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    // "none" is IPP's way of saying there is no reason, so it needs no text and is not counted.
    if (keyword == "none") continue;
    ++keywords;
    const std::string text = reasonText(keyword);
    EXPECT_FALSE(text.empty()) << keyword;
    EXPECT_FALSE(hasLatinLetter(text)) << keyword << " " << text;
    // Each keyword is also tried bare and with each severity ending, since the ending can change
    // what troubleTexts shows. An empty result passes, as a warning may be left out.
    for (const char* ending : {"", "-error", "-warning", "-report"})
      for (const auto& shown : troubleTexts("idle", {keyword + ending})) EXPECT_FALSE(hasLatinLetter(shown)) << keyword;
  }
  // Without a minimum, a catalogue whose lines no longer match the prefix would skip every check
  // above and still pass.
  EXPECT_GT(keywords, 100);
}

TEST(PrinterReasons, OneLineForTheOperatorAndTheSchedulersWordsApart) {
  EXPECT_EQ(describeTroubles({}), "");
  EXPECT_EQ(describeTroubles({"缺纸", "已暂停"}), "缺纸、已暂停");
  EXPECT_EQ(schedulerWords({}, ""), "");
  // Reasons are joined by spaces and the message follows in quotes; with no reasons, the message
  // stands alone without quotes.
  EXPECT_EQ(schedulerWords({"media-empty-error", "paused"}, "out of paper"), "media-empty-error paused \"out of paper\"");
  EXPECT_EQ(schedulerWords({}, "out of paper"), "out of paper");
  // The argument is the operator's text, not the keyword, so rewording a text can change whether
  // it blocks.
  EXPECT_FALSE(blocksPrinting("色带/墨水不足"));
  EXPECT_FALSE(blocksPrinting("订书器耗材将尽"));
  EXPECT_TRUE(blocksPrinting("缺纸"));
  EXPECT_TRUE(blocksPrinting("其他故障"));
}

// A printer can be unready with nothing to show for it: the "refusing jobs" row has no blocking
// text, yet ready is false because accepting is false. An empty blocking list is therefore not
// enough to go ahead.
TEST(PrinterReasons, WhatKeepsAQueueFromPrinting) {
  const struct {
    const char* what;
    std::string state;
    Texts reasons;
    bool accepting;
    // Holds just the troubles that block: low ink has a text in troubleTexts but leaves this list
    // empty and the printer ready.
    Texts blocking;
    bool ready;
  } cases[] = {
      {"idle", "idle", {}, true, {}, true},
      {"stopped without a reason", "stopped", {}, true, {"已暂停"}, false},
      {"paused", "stopped", {"paused"}, true, {"已暂停"}, false},
      {"out of paper", "stopped", {"media-empty-error"}, true, {"缺纸", "已暂停"}, false},
      {"jammed", "idle", {"media-jam-error"}, true, {"卡纸"}, false},
      {"low ink only warns", "idle", {"toner-low-report"}, true, {}, true},
      {"a finisher running low only warns", "idle", {"stapler-almost-empty-warning"}, true, {}, true},
      {"offline", "processing", {"offline-report"}, true, {"打印机未连接"}, false},
      {"refusing jobs", "idle", {}, false, {}, false},
      {"an unknown error", "idle", {"com.example-heater-error"}, true, {"其他故障"}, false},
      {"an unknown warning", "idle", {"com.example-heater-warning"}, true, {}, true},
  };
  for (const auto& c : cases) {
    PrinterStatus status{.state = c.state, .reasons = c.reasons, .accepting = c.accepting};
    // The troubles are filled in by hand from the same state and reasons, before either method is
    // asked.
    status.troubles = troubleTexts(status.state, status.reasons);
    EXPECT_EQ(status.blockingTroubles(), c.blocking) << c.what;
    EXPECT_EQ(status.ready(), c.ready) << c.what;
  }
}

TEST(PrinterReasons, JobNumbersAndTheAdministratorsAdvice) {
  EXPECT_EQ(jobNumber("booth-12", "booth"), 12);
  // The number must be all digits after exactly the queue's name and a hyphen. The last id has ten
  // digits and is refused although 1234567890 would fit a 32-bit int.
  for (const char* id : {"booth-", "booth-1a", "boothx-1", "other-3", "booth-1234567890"})
    EXPECT_EQ(jobNumber(id, "booth"), std::nullopt) << id;
  const std::string advice = adminRefusal("guest");
  EXPECT_NE(advice.find("lpadmin"), std::string::npos);
  // The account name passed in ends up in the command, ready to be copied.
  EXPECT_NE(advice.find("usermod -aG lpadmin guest"), std::string::npos);
}

// The variable belongs to the whole process, so it is removed at the end to keep later tests from
// inheriting the dead address.
TEST(PrinterReasons, AnUnreachableSchedulerIsAnError) {
  ::setenv("CUPS_SERVER", "127.0.0.1:1", 1);
  // The same failure reaches callers in two ways: printerStatus throws, while printerCheckLine
  // returns a line that is not ok and starts with the queue's name.
  EXPECT_THROW(printerStatus("booth"), PrinterError);
  const PrinterCheck line = printerCheckLine("booth", 5);
  EXPECT_FALSE(line.ok);
  EXPECT_TRUE(line.detail.starts_with("booth：")) << line.detail;
  // With no queue name the line says that no printer is chosen, even while the scheduler is out of
  // reach.
  EXPECT_EQ(printerCheckLine("", std::nullopt).detail, "未选择默认打印机");
  ::unsetenv("CUPS_SERVER");
}

}  // namespace
}  // namespace mirelo

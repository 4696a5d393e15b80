#include "printer_state.h"

#include <gtest/gtest.h>

namespace mirelo {
namespace {

using Texts = std::vector<std::string>;

TEST(PrinterReasons, OperatorTextsOfAStateInTableOrder) {
  const struct {
    std::string state;
    Texts reasons;
    std::string message;
    Texts troubles;
  } cases[] = {
      {"idle", {}, "", {}},
      {"stopped", {}, "paper out", {"已暂停"}},
      {"stopped", {"paused"}, "", {"已暂停"}},
      {"idle", {"media-empty-error"}, "", {"缺纸"}},
      {"idle", {"media-needed-warning"}, "", {"缺纸"}},
      {"stopped", {"paused", "media-jam-error"}, "", {"卡纸", "已暂停"}},
      {"idle", {"marker-supply-empty-error"}, "", {"色带/墨水用尽"}},
      {"idle", {"marker-supply-low-report"}, "", {"色带/墨水不足"}},
      {"idle", {"offline-report"}, "", {"打印机未连接"}},
      {"processing", {"connecting-to-device"}, "", {"打印机未连接"}},
      {"idle", {"timed-out"}, "", {"打印机未连接"}},
      {"idle", {"door-open-error", "cover-open-warning"}, "", {"机盖打开"}},
      // Each text once, whatever the number of reasons behind it.
      {"stopped", {"media-empty-error", "media-needed-error", "paused"}, "", {"缺纸", "已暂停"}},
      // An error the table does not name carries the scheduler's message; warnings, reports and
      // the scheduler's notes on its own setup are nobody's trouble.
      {"idle", {"fuser-over-temp-error"}, "heater too hot", {"其他故障：heater too hot"}},
      {"idle", {"spool-area-full"}, "", {"其他故障"}},
      {"idle", {"fuser-over-temp-warning", "cups-missing-filter-warning", "cups-insecure-filter-error"}, "x", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(troubleTexts(c.state, c.reasons, c.message), c.troubles) << c.message;
}

TEST(PrinterReasons, OneLineForTheFooter) {
  EXPECT_EQ(describeTroubles({}, "paper out"), "");
  EXPECT_EQ(describeTroubles({"缺纸", "已暂停"}, "out of paper"), "缺纸、已暂停（out of paper）");
  EXPECT_EQ(describeTroubles({"已暂停", "其他故障：heater"}, "heater"), "已暂停、其他故障：heater");
  EXPECT_FALSE(blocksPrinting("色带/墨水不足"));
  EXPECT_TRUE(blocksPrinting("缺纸"));
}

TEST(PrinterReasons, WhatKeepsAQueueFromPrinting) {
  const struct {
    const char* what;
    std::string state;
    Texts reasons;
    bool accepting;
    Texts blocking;
    bool ready;
  } cases[] = {
      {"idle", "idle", {}, true, {}, true},
      {"stopped without a reason", "stopped", {}, true, {"已暂停"}, false},
      {"paused", "stopped", {"paused"}, true, {"已暂停"}, false},
      {"out of paper", "stopped", {"media-empty-error"}, true, {"缺纸", "已暂停"}, false},
      {"jammed", "idle", {"media-jam-error"}, true, {"卡纸"}, false},
      {"low ink only warns", "idle", {"toner-low-report"}, true, {}, true},
      {"offline", "processing", {"offline-report"}, true, {"打印机未连接"}, false},
      {"refusing jobs", "idle", {}, false, {}, false},
      {"an unknown error", "idle", {"fuser-over-temp-error"}, true, {"其他故障"}, false},
      {"an unknown warning", "idle", {"fuser-over-temp-warning"}, true, {}, true},
  };
  for (const auto& c : cases) {
    PrinterStatus status{.state = c.state, .reasons = c.reasons, .accepting = c.accepting};
    status.troubles = troubleTexts(status.state, status.reasons, status.message);
    EXPECT_EQ(status.blockingTroubles(), c.blocking) << c.what;
    EXPECT_EQ(status.ready(), c.ready) << c.what;
  }
}

TEST(PrinterReasons, JobNumbersAndTheAdministratorsAdvice) {
  EXPECT_EQ(jobNumber("booth-12", "booth"), 12);
  for (const char* id : {"booth-", "booth-1a", "boothx-1", "other-3", "booth-1234567890"})
    EXPECT_EQ(jobNumber(id, "booth"), std::nullopt) << id;
  const std::string advice = adminRefusal("guest");
  EXPECT_NE(advice.find("lpadmin"), std::string::npos);
  EXPECT_NE(advice.find("usermod -aG lpadmin guest"), std::string::npos);
}

TEST(PrinterReasons, AnUnreachableSchedulerIsAnError) {
  ::setenv("CUPS_SERVER", "127.0.0.1:1", 1);
  EXPECT_THROW(printerStatus("booth"), PrinterError);
  const PrinterCheck line = printerCheckLine("booth", 5);
  EXPECT_FALSE(line.ok);
  EXPECT_TRUE(line.detail.starts_with("booth：")) << line.detail;
  EXPECT_EQ(printerCheckLine("", std::nullopt).detail, "未选择默认打印机");
  ::unsetenv("CUPS_SERVER");
}

}  // namespace
}  // namespace mirelo

/*
 * Drives a running service over HTTP and also reads its ledger file directly, so both the replies
 * and what is stored are checked. Within a test the steps build on each other: each expected
 * number follows from the loads and counts before it. The last test needs no service and checks
 * the file's layout alone.
 */
#include "paper_ledger.h"

#include <gtest/gtest.h>

#include "testing/testkit.h"

namespace mirelo {
namespace {

using testkit::Program;

TEST(PrinterPaper, CountsDownSurvivesARestartAndRefills) {
  Program service(Program::service(MIRELO_SERVICE_BIN));
  // Asks afresh on each call. It uses EXPECT because gtest's ASSERT macros return void and cannot
  // stand in a lambda that returns a value.
  const auto ledger = [&service] {
    const auto reply = service.get("/api/printer/paper?printer=booth");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return boost::json::parse(reply.body).as_object();
  };
  EXPECT_EQ(ledger().at("counted"), false);
  // Nothing loaded is nullopt, not 0.
  EXPECT_EQ(paperLeft(service.dataDir(), "booth"), std::nullopt);

  ASSERT_EQ(service.post("/api/printer/paper", R"({"printer":"booth","loaded":36})").status, 200);
  ASSERT_EQ(service.post("/api/printer/paper/count", R"({"printer":"booth","copies":3,"event":"ev1"})").status, 200);
  auto now = ledger();
  // 36 - 3 = 33, and 330 is far above 36, so no warning yet.
  EXPECT_EQ(now.at("left"), 33);
  EXPECT_EQ(now.at("loaded"), 36);
  EXPECT_EQ(now.at("low"), false);
  EXPECT_EQ(now.at("events"), (boost::json::object{{"ev1", 3}}));

  // Only what is in the file can outlive this.
  service.restart();
  EXPECT_EQ(ledger().at("left"), 33);
  EXPECT_EQ(paperLeft(service.dataDir(), "booth"), 33);

  // At a tenth left it warns; it never counts below nothing.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(service.post("/api/printer/paper/count", R"({"printer":"booth","copies":10,"event":"ev1"})").status, 200);
  // Three counts of 10 bring 33 down to 3; 3 * 10 <= 36 sets the warning.
  now = ledger();
  EXPECT_EQ(now.at("left"), 3);
  EXPECT_EQ(now.at("low"), true);
  // 5 copies with 3 left stop at 0 instead of -2. No event is named, so the event's total below
  // stays at 3 + 30 = 33.
  ASSERT_EQ(service.post("/api/printer/paper/count", R"({"printer":"booth","copies":5})").status, 200);
  EXPECT_EQ(ledger().at("left"), 0);
  EXPECT_EQ(paperLeft(service.dataDir(), "booth"), 0);
  EXPECT_EQ(ledger().at("events"), (boost::json::object{{"ev1", 33}}));

  ASSERT_EQ(service.post("/api/printer/paper", R"({"printer":"booth","loaded":54})").status, 200);
  EXPECT_EQ(ledger().at("left"), 54);

  // One request for each check: a load below and above the range (10001 is one past
  // kMaxPaperLoad), a bad queue name, zero copies, and an event that is no valid ID.
  const struct {
    std::string target, body, error;
  } refused[] = {
      {"/api/printer/paper", R"({"printer":"booth","loaded":-1})", "相纸数量无效"},
      {"/api/printer/paper", R"({"printer":"booth","loaded":10001})", "相纸数量无效"},
      {"/api/printer/paper", R"({"printer":"a/b","loaded":36})", "打印机名称无效"},
      {"/api/printer/paper/count", R"({"printer":"booth","copies":0})", "打印份数无效"},
      {"/api/printer/paper/count", R"({"printer":"booth","copies":1,"event":"../x"})", "活动编号无效"},
  };
  for (const auto& r : refused) {
    const auto reply = service.post(r.target, r.body);
    EXPECT_EQ(reply.status, 400) << r.body;
    EXPECT_NE(reply.body.find(r.error), std::string::npos) << reply.body;
  }
  // The refused requests, the two counts among them, left the stored number alone.
  EXPECT_EQ(ledger().at("left"), 54);
}

// The shell asks before each print and counts it after; the queue it prints to becomes the
// booth's. A short count refuses the print and counts nothing.
TEST(PrinterPaper, PrintGate) {
  Program service(Program::service(MIRELO_SERVICE_BIN));
  // Reads the file rather than a reply, so it proves that the queue was stored.
  const auto queue = [&service] { return readPaperLedger(service.dataDir()).queue; };
  const auto ask = [&service](int copies) {
    return service.post("/api/printer/print", R"({"printer":"booth","copies":)" + std::to_string(copies) + "}");
  };
  const auto left = [&service] {
    return boost::json::parse(service.get("/api/printer/paper?printer=booth").body).at("left").as_int64();
  };
  EXPECT_EQ(queue(), "");
  ASSERT_EQ(ask(2).status, 200) << "nothing counted: nothing refused";
  EXPECT_EQ(queue(), "booth");
  // Moves the queue away from "booth", so that the next allowed print has something to change
  // back.
  ASSERT_EQ(service.post("/api/printer/queue", R"({"printer":"kiosk"})").status, 200);
  EXPECT_EQ(queue(), "kiosk");

  ASSERT_EQ(service.post("/api/printer/paper", R"({"printer":"booth","loaded":3})").status, 200);
  // Exactly as many copies as are left still go, and asking takes nothing off the count.
  ASSERT_EQ(ask(3).status, 200);
  EXPECT_EQ(queue(), "booth");
  ASSERT_EQ(service.post("/api/printer/paper/count", R"({"printer":"booth","copies":2,"photo":"none.jpg"})").status, 200);
  EXPECT_EQ(left(), 1) << "a print counts once";
  // The two prints asked for above, of 2 and 3 copies, are not in the total; only the counted 2
  // are.
  EXPECT_EQ(printedToday(readPaperLedger(service.dataDir())), 2);
  // 1 is left, so 2 copies are one too many.
  const auto refused = ask(2);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(boost::json::parse(refused.body), (boost::json::object{{"error", "请补充相纸后在 设置 → 打印 中重置计数"}}));
  EXPECT_EQ(left(), 1) << "a refused print counts nothing";
  // The query gives the same refusal as the print would get, but as a field of a 200 reply.
  EXPECT_EQ(boost::json::parse(service.get("/api/printer/paper?printer=booth&copies=2").body).at("refusal"),
            "请补充相纸后在 设置 → 打印 中重置计数");
  EXPECT_EQ(boost::json::parse(service.get("/api/printer/paper?printer=booth&copies=1").body).at("refusal"), "");

  // 11 copies is one past the limit, and an empty queue name is refused like a malformed one.
  const struct {
    std::string target, body, error;
  } invalid[] = {
      {"/api/printer/print", R"({"printer":"a b","copies":1})", "打印机名称无效"},
      {"/api/printer/print", R"({"printer":"booth","copies":11})", "打印份数无效"},
      {"/api/printer/queue", R"({"printer":""})", "打印机名称无效"},
  };
  for (const auto& r : invalid) {
    const auto reply = service.post(r.target, r.body);
    EXPECT_EQ(reply.status, 400) << r.body;
    EXPECT_NE(reply.body.find(r.error), std::string::npos) << reply.body;
  }
  // Neither the bad queue request nor the refused prints moved the queue.
  EXPECT_EQ(queue(), "booth");
}

// A ledger of an earlier release has no version and reads the same; what is stored now says its
// layout.
TEST(PrinterPaper, FilesWithAndWithoutAVersion) {
  testkit::TempDir dir;
  testkit::writeText(dir / kPaperLedgerFile, R"({"printers":{"booth":{"loaded":36,"left":30}},"events":{"ev1":6}})");
  const PaperLedger old = readPaperLedger(dir.path());
  EXPECT_EQ(old.printers.at("booth").left, 30);
  EXPECT_EQ(old.eventPrints.at("ev1"), 6);
  // The file has no "queue" key, which reads as none named yet.
  EXPECT_EQ(old.queue, "");

  const auto stored = boost::json::parse(encodePaperLedger(old)).as_object();
  EXPECT_EQ(stored.at("version"), kPaperLedgerVersion);
  // Round trip: what encodePaperLedger writes must be readable by readPaperLedger.
  testkit::writeText(dir / kPaperLedgerFile, encodePaperLedger(old));
  EXPECT_EQ(readPaperLedger(dir.path()).printers.at("booth").loaded, 36);
}

}  // namespace
}  // namespace mirelo

#include "device_check.h"

#include <gtest/gtest.h>

#include "json.h"
#include "testing/cups_server.h"
#include "testing/testkit.h"

namespace mirelo {
namespace {

using namespace std::chrono_literals;

// 64 bits wide on purpose: 5000 * kMiB is 5242880000, which no longer fits in 32 bits.
constexpr std::uint64_t kMiB = 1024 * 1024;

// The count is the free space divided by the photo size, so 5000 MiB at 2 MiB a photo gives 2500.
// The rows expect red at 99 photos, amber at 500 and green at 2500; where the level changes in
// between is not pinned down here.
TEST(DeviceCheck, StorageLineCountsPhotosAtTheCurrentSize) {
  const struct {
    std::uint64_t freeBytes, photoBytes;
    std::string_view level, text;
  } cases[] = {
      {0, 2 * kMiB, "red", "数据文件夹还可存约 0 张照片，空间将满"},
      {99 * 2 * kMiB, 2 * kMiB, "red", "数据文件夹还可存约 99 张照片，空间将满"},
      {500 * kMiB, kMiB, "amber", "数据文件夹还可存约 500 张照片"},
      {5000 * kMiB, 2 * kMiB, "green", "数据文件夹还可存约 2500 张照片"},
  };
  for (const auto& c : cases) {
    const CheckLine line = storageLine(c.freeBytes, c.photoBytes);
    EXPECT_EQ(line.key, "storage");
    EXPECT_EQ(line.level, c.level) << c.text;
    EXPECT_EQ(line.text, c.text);
    // A green line must carry no action, while a red or amber one must tell the operator what to
    // do.
    EXPECT_EQ(line.action.empty(), c.level == "green") << c.text;
  }
}

// The dates lie far on either side of today, so the result does not depend on the day the test
// runs.
TEST(DeviceCheck, ClockBeforeTheBuildDateIsRed) {
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(clockLine(now, "2000-01-01").level, "green");
  const CheckLine early = clockLine(now, "2999-01-01");
  EXPECT_EQ(early.level, "red");
  EXPECT_FALSE(early.action.empty());
}

TEST(DeviceCheck, SlowSourceIsReportedWithoutHoldingUpTheOthers) {
  // Both sources leave the key empty, and the expectations below show that runChecks fills it in
  // from the source's name.
  const auto lines = runChecks({{"fast", [] { return CheckLine{"", "green", "ok", ""}; }},
                                {"slow", [] {
                                   // Sleeps well beyond the 200 ms limit, so the green line
                                   // returned afterwards must not show up; an amber one takes its
                                   // place.
                                   std::this_thread::sleep_for(3s);
                                   return CheckLine{"", "green", "late", ""};
                                 }}},
                               200ms);
  // ASSERT rather than EXPECT, because the lines below index the vector and would read past its
  // end if it were shorter.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].key, "fast");
  EXPECT_EQ(lines[0].text, "ok");
  EXPECT_EQ(lines[1].key, "slow");
  EXPECT_EQ(lines[1].level, "amber");
}

// The route on a booth with the fake camera in the given state.
std::map<std::string, std::pair<std::string, std::string>> checkLines(const std::map<std::string, std::string>& env,
                                                                      const std::string& query = "",
                                                                      bool* resumable = nullptr,
                                                                      std::map<std::string, std::string>* actions = nullptr) {
  auto options = testkit::Program::service(MIRELO_SERVICE_BIN);
  options.cameraTool = MIRELO_FAKE_CAMERA_BIN;
  options.cameraFolder = true;
  options.env = env;
  // Each call starts its own service, so the environment of one case cannot reach the next.
  testkit::Program service(options);
  const auto reply = service.get("/api/device-check" + query);
  // Searches the raw text, so it is true when any line is resumable, and it relies on JSON written
  // without a space after the colon.
  if (resumable) *resumable = reply.body.find("\"resumable\":true") != std::string::npos;
  EXPECT_EQ(reply.status, 200) << reply.body;
  boost::json::value parsed;
  EXPECT_TRUE(parseFirstValue(reply.body, parsed).ok()) << reply.body;
  std::map<std::string, std::pair<std::string, std::string>> out;
  // Keeps the order of the reply, and a key sent twice, both of which the sorted map would hide.
  std::vector<std::string> keys;
  for (const auto& line : parsed.at("lines").as_array()) {
    const std::string key(line.at("key").as_string());
    keys.push_back(key);
    out[key] = {std::string(line.at("level").as_string()), std::string(line.at("text").as_string())};
    if (actions) (*actions)[key] = line.at("action").as_string();
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"camera", "printer", "storage", "cloud", "clock"}));
  return out;
}

// No camera, and no print scheduler to ask (an address nothing answers on).
TEST(DeviceCheck, RouteSaysWhatIsMissing) {
  const struct {
    const char* name;
    std::map<std::string, std::string> env;
    std::string_view cameraLevel, cameraText;
    // What to do, for an amber camera line.
    std::string_view cameraAction = {};
  } cases[] = {
      {"no camera", {{"FAKE_CAMERA_ABSENT", "1"}, {"CUPS_SERVER", "127.0.0.1:1"}}, "red", "未检测到相机"},
      {"camera present", {{"CUPS_SERVER", "127.0.0.1:1"}}, "green", "相机：Fake Camera，电量 80%"},
      {"card and settings reported",
       {{"CUPS_SERVER", "127.0.0.1:1"},
        {"FAKE_CAMERA_CAPTURETARGET", "card"},
        {"FAKE_CAMERA_CARD_FREE_BYTES", "32212254720"},
        {"FAKE_CAMERA_CARD_FREE_IMAGES", "2400"},
        {"FAKE_CAMERA_AUTOPOWEROFF_CURRENT", "0"}},
       "green",
       "相机：Fake Camera，电量 80%，拍摄存到存储卡，存储卡剩余 30.0 GB（约 2400 张），自动关机已关闭"},
      {"card nearly full",
       {{"CUPS_SERVER", "127.0.0.1:1"}, {"FAKE_CAMERA_CAPTURETARGET", "card"}, {"FAKE_CAMERA_CARD_FREE_BYTES", "524288000"}},
       "amber",
       "相机：Fake Camera，电量 80%，拍摄存到存储卡，存储卡剩余 0.5 GB，存储卡将满",
       "更换存储卡，或导出后清理卡上的旧照片"},
      {"target is the camera's RAM",
       {{"CUPS_SERVER", "127.0.0.1:1"}, {"FAKE_CAMERA_CAPTURETARGET", "ram"}, {"FAKE_CAMERA_AUTOPOWEROFF_CURRENT", "1 minute"}},
       "amber",
       "相机：Fake Camera，电量 80%，拍摄只存在相机内存，自动关机：1 minute（连接时会尝试关闭）",
       "插入存储卡，并在相机菜单中把拍摄保存位置设为存储卡，原图才会留在卡上"},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> actions;
    const auto lines = checkLines(c.env, "", nullptr, &actions);
    EXPECT_EQ(lines.at("camera"), std::make_pair(std::string(c.cameraLevel), std::string(c.cameraText))) << c.name;
    if (c.cameraLevel != "red") {
      EXPECT_EQ(actions.at("camera"), c.cameraAction) << c.name;
    }
    EXPECT_EQ(lines.at("printer"), std::make_pair(std::string("red"), std::string("未选择默认打印机"))) << c.name;
    EXPECT_EQ(actions.at("printer"), "在拍摄页的 设置 → 打印 中选择默认打印机") << c.name;
    EXPECT_EQ(lines.at("cloud").first, "amber") << c.name << ": not signed in";
    EXPECT_EQ(lines.at("clock").first, "green") << c.name;
  }
}

// The printer line of the queue the page names, on a private scheduler: ready, then stopped the
// way a printer out of paper stops it, which the page may resume.
// What the operator is asked to do names a place they can reach from where the check runs; the
// scheduler's words go apart from the operator's text.
TEST(DeviceCheck, PrinterLineSaysWhereToActAndKeepsTheSchedulersWordsApart) {
  using Why = PrinterCheck::Why;
  const struct {
    PrinterCheck found;
    const char* level;
    const char* action;
  } cases[] = {
      {{.name = "打印机", .ok = true, .detail = "booth：就绪", .why = Why::Ready}, "green", ""},
      {{.name = "打印机", .detail = "booth：计数的相纸已用完", .why = Why::PaperOut}, "red",
       "补充相纸后在拍摄页的 设置 → 打印 中重置计数"},
      {{.name = "打印机", .detail = "未选择默认打印机", .why = Why::NoQueue}, "red", "在拍摄页的 设置 → 打印 中选择默认打印机"},
      {{.name = "打印机", .detail = "booth：缺纸、已暂停", .schedulerWords = "media-empty-error paused", .why = Why::Stopped},
       "red", "排除故障后点「已处理，继续打印」"},
  };
  for (const auto& c : cases) {
    const CheckLine line = printerLine(c.found);
    EXPECT_EQ(line.level, c.level) << c.found.detail;
    EXPECT_EQ(line.action, c.action) << c.found.detail;
    EXPECT_EQ(line.text, c.found.detail);
    EXPECT_EQ(line.detail, c.found.schedulerWords);
  }
  const std::string encoded = encodeCheckLines({printerLine(cases[3].found), printerLine(cases[0].found)});
  EXPECT_NE(encoded.find(R"("detail":"media-empty-error paused")"), std::string::npos) << encoded;
  EXPECT_EQ(encoded.find("detail", encoded.find("booth：就绪")), std::string::npos) << encoded;
}

// The printer line of the queue the page names, on a private scheduler: ready, then stopped the
// way a printer out of paper stops it, which the page may resume.
TEST(DeviceCheck, PrinterLineFollowsTheQueue) {
  testkit::CupsServer cups;
  cups.addQueue("booth");
  // Must come after the CupsServer above: a std::string cannot be built from the null pointer that
  // getenv returns for an unset variable.
  const std::map<std::string, std::string> env{{"CUPS_SERVER", std::getenv("CUPS_SERVER")}};
  // Starts as true, so the EXPECT_FALSE below proves that checkLines wrote to it.
  bool resumable = true;
  auto lines = checkLines(env, "?printer=booth", &resumable);
  EXPECT_EQ(lines.at("printer"), std::make_pair(std::string("green"), std::string("booth：就绪")));
  EXPECT_FALSE(resumable);

  cups.pause("booth", "media-empty");
  // A new service asks the same scheduler, so the paused state it reports must come from the queue
  // itself.
  lines = checkLines(env, "?printer=booth", &resumable);
  EXPECT_EQ(lines.at("printer").first, "red");
  EXPECT_NE(lines.at("printer").second.find("已暂停"), std::string::npos) << lines.at("printer").second;
  EXPECT_TRUE(resumable);
}

}  // namespace
}  // namespace mirelo

/*
 * Checks printing from the text parsers up to jobs in a running scheduler. The first tests call
 * the free functions with tables of input and expected result and need no printer. The field
 * checks go through DeviceActions with a service address and tool folder that cannot answer. The
 * two fixtures each start one CupsServer for their whole suite, and their tests share it, so most
 * of them add queues under names of their own. Scheduler results arrive late, so those tests poll
 * until a state is reached or a deadline passes.
 */
#include "printing.h"

#include "testing/cups_server.h"
#include "testing/device_host.h"
#include "testing/opencv_images.h"

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace mirelo::desktop {
namespace {

namespace json = boost::json;
using testkit::call;
using testkit::MemorySettings;
using testkit::TestHost;

// ---- Reading the tools' output ---------------------------------------------------------------

TEST(PrintOutput, QueueNamesAreSortedWithoutEmptyLines) {
  // The order and the dropped empty lines are both checked: "Zeta" comes first in the output and
  // last in the result, and the last case has no final newline.
  const struct {
    std::string output;
    std::vector<std::string> names;
  } cases[] = {
      {"Zeta\nAlpha\n\n", {"Alpha", "Zeta"}},
      {"", {}},
      {"booth\n\npaused", {"booth", "paused"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePrinterNames(c.output), c.names) << c.output;
}

// Each case settles one rule. The default star may stand on any name, and "*Custom" loses it
// before it is compared, so it is dropped like the others. "Big+Roll" and "Fünf" fall out for
// characters outside the plain set. Whichever of the media and PageSize lines comes first supplies
// the names, and the keyword's case does not matter.
TEST(PrintOutput, PaperNamesComeFromTheFirstPageSizeOrMediaLine) {
  const struct {
    std::string output;
    std::vector<std::string> media;
  } cases[] = {
      {"PageSize/Media Size: *A4 Letter Custom.WIDTHxHEIGHT\n", {"A4", "Letter", "Custom.WIDTHxHEIGHT"}},
      {"PageSize/Media Size: A4 Custom custom CUSTOM *Custom 4x6\n", {"A4", "4x6"}},
      {"PageSize/Media Size: A4 Big+Roll 9x11 Fünf\n", {"A4", "9x11"}},
      {"media/Media: A6 *5x7\nPageSize/Media Size: A4\n", {"A6", "5x7"}},
      {"PageSize/Media Size: A4\nmedia/Media: A6\n", {"A4"}},
      {"Duplex/Double-Sided: None *DuplexNoTumble\nPAGESIZE: Letter\n", {"Letter"}},
      {"InputSlot/Media Source: *Auto Main\n", {}},
      {"PageSize/Media Size:\nmedia: A5\n", {"A5"}},  // a line without values is skipped
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseMediaOptions(c.output), c.media) << c.output;
}

TEST(PrintOutput, JobIdentifiers) {
  EXPECT_EQ(jobIDFromOutput("request id is Canon-12 (1 file(s))", "Canon"), "Canon-12");
  // A letter after the digits spoils the whole word; it is not cut down to "Canon-12".
  EXPECT_EQ(jobIDFromOutput("request id is Canon-12a (1 file(s))", "Canon"), "");
  EXPECT_EQ(jobIDFromOutput("request id is Canon- (1 file(s))", "Canon"), "Canon-");
  EXPECT_EQ(jobIDFromOutput("request id is Other-3 (1 file(s))", "Canon"), "");

  // The identifier must be the queue's name, a hyphen and digits to the end. "Canon--7" fails
  // because "-7" is left after the prefix, and "Canon-" because nothing is left.
  const struct {
    std::string printer, jobID;
    bool valid;
  } cases[] = {
      {"Canon", "Canon-7", true},  {"Canon", "Canon-", false}, {"Canon", "Canon-12a", false},
      {"Canon", "Other-7", false}, {"Canon", "Canon7", false},  {"Canon", "Canon--7", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validJobID(c.jobID, c.printer), c.valid) << c.jobID;
}

TEST(PrintOutput, LpArguments) {
  // The parentheses around the vector keep the macro from splitting its arguments at the commas.
  // Copies are passed as text, and the file comes after the options.
  EXPECT_EQ(lpArguments("Canon", 2, "A6", "/tmp/x/Mirelo.jpg"),
            (std::vector<std::string>{"-d", "Canon", "-n", "2", "-o", "fit-to-page", "-t", "Mirelo 照片", "-o",
                                      "media=A6", "/tmp/x/Mirelo.jpg"}));
  // With no paper name both "-o" and its value are left out, not just the value.
  EXPECT_EQ(lpArguments("Canon", 1, "", "/f.jpg"),
            (std::vector<std::string>{"-d", "Canon", "-n", "1", "-o", "fit-to-page", "-t", "Mirelo 照片", "/f.jpg"}));
}

TEST(PrintOutput, JobStatesFromTheScheduler) {
  PrinterStatus fine;
  fine.state = "idle";
  // A queue that has stopped with two blocking troubles. The finished jobs tested against it must
  // keep their own result.
  PrinterStatus out = fine;
  out.state = "stopped";
  out.message = "out of paper";
  out.troubles = {"缺纸", "已暂停"};
  // A queue with a warning that does not block: a pending job behind it still counts as queued.
  PrinterStatus low = fine;
  low.troubles = {"色带/墨水不足"};
  // Builds a known job. The second argument holds the device's reasons, which may reach the
  // operator's text; the third is the scheduler's message, which must not.
  const auto job = [](std::string state, std::vector<std::string> printerReasons = {}, std::string message = "") {
    return JobStatus{.known = true, .state = std::move(state), .reasons = {}, .printerReasons = std::move(printerReasons),
                     .printerMessage = std::move(message)};
  };
  const struct {
    JobStatus job;
    PrinterStatus printer;
    std::string state, message;
  } cases[] = {
      // A job the scheduler forgot has left the queue, whatever the printer says.
      {JobStatus{}, out, "ended", "已离开系统队列，请核对出纸"},
      {job("completed"), out, "ended", "已打印"},
      {job("canceled"), fine, "ended", "已取消"},
      {job("aborted", {"marker-supply-empty-error"}, "ribbon is empty"), fine, "ended", "打印失败：色带/墨水用尽"},
      // The scheduler's own message is English: it stays out of the operator's text.
      {job("aborted", {}, "Filter failed"), fine, "ended", "打印失败"},
      {job("aborted"), fine, "ended", "打印失败"},
      {job("pending"), out, "error", "缺纸、已暂停"},
      {job("held"), out, "error", "缺纸、已暂停"},
      {job("pending"), fine, "queued", "排队中"},
      {job("pending"), low, "queued", "排队中"},
      {job("held"), fine, "queued", "等待放行"},
      {job("processing"), fine, "printing", "系统报告正在打印"},
      {job("stopped", {}, "Filter failed"), fine, "error", "任务已停止"},
      {job("stopped", {"media-jam-error"}, "Jammed"), fine, "error", "任务已停止：卡纸"},
  };
  // The printed state and message name the case that failed, since the whole table runs through
  // one loop.
  for (const auto& c : cases) {
    const JobState state = classifyJob(c.job, c.printer);
    EXPECT_EQ(state.state, c.state) << c.job.state << " " << c.message;
    EXPECT_EQ(state.message, c.message) << c.job.state;
    // The scheduler's own word is passed on unchanged, also when the shown state differs, such as
    // "pending" under "error".
    EXPECT_EQ(state.jobState, c.job.known ? c.job.state : "gone");
  }
}

TEST(PrintOutput, ToolRunner) {
  // Trimming touches just the two ends: the leading blanks and the last newline go, the newline
  // between the two streams stays. Both streams share one pipe, so the text arrives in the order
  // it was written.
  EXPECT_EQ(runTool("/bin/sh", {"-c", "printf '  out\\n'; printf 'err\\n' >&2"}), "out\nerr");
  // Holds whatever locale the test itself runs in, because the inherited values are removed first.
  EXPECT_EQ(runTool("/bin/sh", {"-c", "printf '%s %s' \"$LC_ALL\" \"$LANG\""}), "C C");
  // Failure text keeps its blanks and newline, unlike the output of a tool that succeeds. A silent
  // failure gets the general message.
  const struct {
    std::string script, message;
  } failures[] = {
      {"printf ' lpstat: No destinations \\n'; exit 1", " lpstat: No destinations \n"},
      {"exit 3", "系统打印服务不可用"},
      {"printf '\\377\\376'; exit 1", "系统打印服务不可用"},  // not UTF-8: no text
  };
  for (const auto& f : failures) {
    try {
      runTool("/bin/sh", {"-c", f.script});
      // Reached when runTool returns although the script failed; without it a missing exception
      // would pass unnoticed.
      ADD_FAILURE() << f.script;
    } catch (const ActionError& error) {
      EXPECT_EQ(std::string(error.what()), f.message);
    }
  }
  // The program cannot be started at all. The text then comes from the system, so the exception's
  // type is all that is checked.
  EXPECT_THROW(runTool("/nonexistent/lpstat", {"-e"}), ActionError);
}

// ---- Crop for "fill" -------------------------------------------------------------------------

TEST(CropForPrint, Rectangles) {
  // Square paper has the ratio 1, so a 3000 × 2000 photo keeps 2000 columns from (3000 - 2000) / 2
  // = 500. The square photo takes the ratio 432 / 288 = 1.5: its crop is 1333.33 high from 333.33,
  // which grows to the rows 333 up to 1667, a height of 1334.
  const struct {
    int width, height;
    PaperSize paper;
    CropRect crop;
  } cases[] = {
      {3000, 2000, {288, 432}, {0, 0, 3000, 2000}},     // 4 × 6 inch keeps the whole photo
      {3000, 2000, {432, 288}, {0, 0, 3000, 2000}},     // either way round
      {3000, 2000, {300, 300}, {500, 0, 2000, 2000}},   // square paper: the centred square
      {2000, 3000, {595, 842}, {0, 84, 2000, 2832}},    // portrait on A4: 2000 × 2830.25 from 84.87
      {2000, 2000, {288, 432}, {0, 333, 2000, 1334}},   // a square photo counts as landscape
      {2000, 3000, {288, 432}, {0, 0, 2000, 3000}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cropRectangle(c.width, c.height, c.paper), c.crop) << c.width << "x" << c.height;
}

// Runs the real decoder and encoder and then measures the result, so it covers the row and column
// handling that the rectangle table cannot.
TEST(CropForPrint, EncodesTheCentredCrop) {
  const std::string photo = testkit::jpegOfSize(600, 400);
  const std::string cropped = cropForPrint(photo, {300, 300});
  EXPECT_EQ(testkit::jpegSize(cropped), (std::pair{400, 400}));
  // The height is 400 × 842 / 595 = 566.05, starting at 16.97. Rounding outward takes rows 16 up
  // to 584, which makes 568.
  EXPECT_EQ(testkit::jpegSize(cropForPrint(testkit::jpegOfSize(400, 600), {595, 842})), (std::pair{400, 568}));
  // The photo's left quarter (150 columns) is dark; the crop starts at column 100.
  EXPECT_LT(testkit::meanOfColumn(cropped, 40), 30);
  // The dark part ends at column 150 of the photo, which is column 50 of the crop. Sampling at 40
  // and 60 leaves ten columns on either side, so blur from the compression at the edge does not
  // decide the test.
  EXPECT_GT(testkit::meanOfColumn(cropped, 60), 200);

  // A paper with a zero side is refused before the photo is looked at. The second input begins
  // like a JPEG and then breaks off, so the decoder fails while the stage is still Reading.
  const struct {
    std::string bytes;
    PaperSize paper;
    std::string message;
  } failures[] = {
      {photo, {0, 432}, "当前驱动无法读取这款纸张的尺寸，请改用完整适配或选另一种纸张"},
      {"\xff\xd8 not a picture", {288, 432}, "无法读取照片用于裁切"},
  };
  for (const auto& f : failures) {
    try {
      (void)cropForPrint(f.bytes, f.paper);
      ADD_FAILURE() << f.message;
    } catch (const ActionError& error) {
      EXPECT_EQ(std::string(error.what()), f.message);
    }
  }
}

// The sample holds the line forms the parser has to tell apart: a keyword that merely contains the
// wanted one, names with and without a display text, a quotation mark inside a display text before
// the colon, and a value with one number instead of two.
TEST(CropForPrint, PaperDimensionsOfAPPD) {
  const std::string ppd =
      "*DefaultPaperDimension: Letter\n"
      "*PaperDimension 3x5/3x5: \"216 360\"\n"
      "*PaperDimension 4x6/4 x 6\": \"288 432\"\n"
      "*PaperDimension A4: \"595.28 841.89\"\n"
      "*PaperDimension Bad/Bad: \"12\"\n";
  // "4" must not match the entry "4x6", since names are compared whole. "Bad" is found but
  // malformed, "A5" is absent, and both give zero.
  const struct {
    std::string media;
    double width, height;
  } cases[] = {{"4x6", 288, 432}, {"A4", 595.28, 841.89}, {"3x5", 216, 360}, {"Bad", 0, 0}, {"A5", 0, 0}, {"4", 0, 0}};
  for (const auto& c : cases) {
    const PaperSize size = paperDimension(ppd, c.media);
    EXPECT_DOUBLE_EQ(size.width, c.width) << c.media;
    EXPECT_DOUBLE_EQ(size.height, c.height) << c.media;
  }
}

// ---- Field checks --------------------------------------------------------------------------

// Every check is answered at once, before any tool or download runs: the actions are pointed at
// no service and no tools, so only a check can have produced the reply.
TEST(PrintActions, FieldChecksInTableOrder) {
  TestHost host;
  MemorySettings settings;
  DeviceActions actions(host, settings, {.serviceBase = "http://127.0.0.1:9/", .toolDirectory = "/nonexistent"});
  const json::object good = {{"action", "printPhoto"}, {"photoId", "a.jpg"}, {"copies", 1}};
  // Starts from a message that passes the field checks, then applies the changes and the removals.
  // Each case thus differs from a good message just where it says so.
  const auto with = [&](json::object changes, std::initializer_list<std::string_view> remove = {}) {
    json::object message = good;
    for (auto& [key, value] : changes) message[key] = value;
    for (const auto key : remove) message.erase(key);
    return message;
  };
  // Copies must be a whole number from 1 to 10: a fraction, a string and a boolean are refused
  // like a missing field. "-Canon" with "-Canon-1" satisfies validJobID, so that refusal comes
  // from the queue name's leading hyphen.
  const struct {
    json::object message;
    std::string error;
  } cases[] = {
      {with({{"photoId", "a.png"}, {"copies", 0}}), "照片编号无效"},  // the first check wins
      {with({}, {"photoId"}), "照片编号无效"},
      {with({{"photoId", 7}}), "照片编号无效"},
      {with({{"copies", 0}}), "打印份数必须为 1–10 份"},
      {with({{"copies", 11}}), "打印份数必须为 1–10 份"},
      {with({{"copies", 2.5}}), "打印份数必须为 1–10 份"},
      {with({{"copies", "2"}}), "打印份数必须为 1–10 份"},
      {with({{"copies", true}}), "打印份数必须为 1–10 份"},
      {with({}, {"copies"}), "打印份数必须为 1–10 份"},
      {with({{"scaling", "stretch"}}), "不支持的打印版式"},
      {{{"action", "setPrinter"}}, "请选择打印机"},
      {{{"action", "setPrinter"}, {"name", 3}}, "请选择打印机"},
      {{{"action", "printJobStatus"}, {"printer", "Canon"}, {"jobID", "Canon-"}}, "无效的打印任务"},
      {{{"action", "printJobStatus"}, {"printer", "Canon"}, {"jobID", "Canon-12a"}}, "无效的打印任务"},
      {{{"action", "printJobStatus"}, {"printer", "-Canon"}, {"jobID", "-Canon-1"}}, "无效的打印任务"},
      {{{"action", "printJobStatus"}, {"printer", "Canon"}}, "无效的打印任务"},
  };
  for (const auto& c : cases) {
    // Stays empty unless the callback runs during the call itself, which is how the test tells an
    // immediate answer from a later one.
    std::optional<Reply> reply;
    ASSERT_TRUE(actions.handleDeviceAction(c.message, [&](Reply r) { reply = std::move(r); }));
    ASSERT_TRUE(reply) << json::serialize(c.message) << " was not answered at once";
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->error, c.error) << json::serialize(c.message);
  }
  // 2.0 is a whole number; a missing scaling means "fit". Past the checks the action runs, and
  // fails here for want of a default printer.
  for (const auto& message : {with({{"copies", 2.0}}), with({{"scaling", 5}})})
    EXPECT_EQ(call(actions, host, message).error, "请先在右上角选择可用的默认打印机");
  // An action this class does not handle returns false and must leave the callback alone, so that
  // another handler can answer it.
  EXPECT_FALSE(actions.handleDeviceAction({{"action", "status"}}, [](Reply) { ADD_FAILURE(); }));
}

// ---- Against a real scheduler ----------------------------------------------------------------

class RealCups : public ::testing::Test {
 protected:
  // Runs once for the suite. The tests share the two queues, so a job left behind by one test is
  // still there for the next.
  static void SetUpTestSuite() {
    cups_ = new testkit::CupsServer();
    cups_->addQueue("booth");
    cups_->addQueue("paused");
    cups_->pause("paused", "paper out");
    // A history with one photo, read by the actions as the shell reads it.
    data_ = new testkit::TempDir("mirelo-print-data-");
    std::filesystem::create_directories(*data_ / "history");
    std::ofstream(*data_ / "history" / kPhoto, std::ios::binary) << testkit::jpegOfSize(900, 600);
    service_ = new mirelo::testkit::Program(mirelo::testkit::Program::service(MIRELO_SERVICE_BIN, data_->path()));
    // The actions' temporary print folders go here, so the test sees every one of them.
    scratch_ = new testkit::TempDir("mirelo-print-tmp-");
    ::setenv("TMPDIR", scratch_->path().c_str(), 1);
  }
  static void TearDownTestSuite() {
    // The service goes before the data folder it was started on, and TMPDIR is cleared before its
    // folder is removed.
    delete service_;
    delete cups_;
    ::unsetenv("TMPDIR");
    delete data_;
    delete scratch_;
  }

  // The tool folder is not set, so the default of DeviceConfig applies and the tests use the tools
  // found there.
  DeviceConfig config() const { return {.serviceBase = service_->origin() + "/"}; }

  static constexpr const char* kPhoto = "20260101-120000-ab.jpg";
  // Pointers, because the objects are made in SetUpTestSuite and destroyed in TearDownTestSuite,
  // not at program start and exit.
  static testkit::CupsServer* cups_;
  static mirelo::testkit::Program* service_;
  static testkit::TempDir *data_, *scratch_;
};
testkit::CupsServer* RealCups::cups_ = nullptr;
mirelo::testkit::Program* RealCups::service_ = nullptr;
testkit::TempDir* RealCups::data_ = nullptr;
testkit::TempDir* RealCups::scratch_ = nullptr;

TEST_F(RealCups, QueuesPapersAndAJobToItsEnd) {
  TestHost host;
  MemorySettings settings;
  DeviceActions actions(host, settings, config());

  // The settings are new, so no printer is selected yet: the queues are listed, but "selected" is
  // empty and "available" is false.
  Reply reply = call(actions, host, {{"action", "printers"}});
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.result.at("printers"), (json::array{"booth", "paused"}));
  EXPECT_EQ(reply.result.at("selected"), "");
  EXPECT_EQ(reply.result.at("available"), false);
  EXPECT_EQ(call(actions, host, {{"action", "printOptions"}}).result,
            (json::object{{"available", false}, {"media", json::array()}, {"printer", ""}}));

  // Queue names are compared with their case, so "Booth" is not "booth". The refused name must not
  // reach the settings, which the next line checks.
  EXPECT_EQ(call(actions, host, {{"action", "setPrinter"}, {"name", "Booth"}}).error, "该打印机已不可用，请重新选择");
  EXPECT_EQ(settings.text("mirelo.defaultPrinter"), "");
  EXPECT_EQ(call(actions, host, {{"action", "setPrinter"}, {"name", "booth"}}).result, (json::object{{"selected", "booth"}}));
  EXPECT_EQ(settings.text("mirelo.defaultPrinter"), "booth");

  reply = call(actions, host, {{"action", "printOptions"}});
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.result.at("available"), true);
  const auto& media = reply.result.at("media").as_array();
  for (const char* paper : {"4x6", "5x7", "A6", "A4", "Letter"})
    EXPECT_NE(std::find(media.begin(), media.end(), json::value(paper)), media.end()) << paper;
  // The custom size stays as the tool names it; only a bare "Custom" is dropped.
  EXPECT_EQ(media.back(), "Custom.WIDTHxHEIGHT");
  // PPD sizes are in points, 72 to the inch: 4 × 72 = 288 and 6 × 72 = 432.
  EXPECT_DOUBLE_EQ(paperSize("booth", "4x6").width, 288);
  EXPECT_DOUBLE_EQ(paperSize("booth", "4x6").height, 432);
  // The request for this queue's PPD fails, and the caller sees a zero size and no exception.
  EXPECT_DOUBLE_EQ(paperSize("nosuchqueue", "4x6").width, 0);

  // "fill" needs a paper name, since the crop follows the paper's proportions. The failure cases
  // below reuse this message.
  const json::object print = {{"action", "printPhoto"}, {"photoId", kPhoto}, {"copies", 2},
                              {"media", "4x6"},         {"scaling", "fill"}};
  reply = call(actions, host, print);
  ASSERT_TRUE(reply.ok) << reply.error;
  EXPECT_EQ(reply.result.at("printer"), "booth");
  const std::string jobID(reply.result.at("jobID").as_string());
  EXPECT_TRUE(validJobID(jobID, "booth")) << reply.result;
  EXPECT_NE(std::string(reply.result.at("job").as_string()).find(jobID), std::string::npos);
  // Six characters are skipped, the length of "booth-", which leaves the scheduler's job number.
  const auto job = cups_->jobAttributes(std::stoi(jobID.substr(6)));
  EXPECT_EQ(job.at("copies"), "2");
  EXPECT_EQ(job.at("job-name"), "Mirelo 照片");
  EXPECT_EQ(job.at("fit-to-page"), "true");

  // The job goes through the queue and leaves it; until then it is queued or printing.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Starts empty so the loop runs at least once and `reply` holds a job status afterwards.
  std::string state;
  while (state != "ended" && std::chrono::steady_clock::now() < deadline) {
    reply = call(actions, host, {{"action", "printJobStatus"}, {"printer", "booth"}, {"jobID", jobID}});
    state = reply.result.at("state").as_string();
    // An "error" state stops the test here instead of being polled until the deadline.
    ASSERT_TRUE(state == "queued" || state == "printing" || state == "ended") << reply.result;
    if (state != "ended") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // If the deadline passed first, `reply` still holds the last unfinished state and this
  // comparison shows it.
  EXPECT_EQ(reply.result, (json::object{{"jobState", "completed"}, {"message", "已打印"}, {"state", "ended"}}));

  // No temporary print folder is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(scratch_->path()));

  // Each case changes one field of the message that printed above, so the error can be put down to
  // that field.
  const struct {
    json::object changes;
    std::string error;
  } failures[] = {
      {{{"media", "Poster"}}, "打印机不支持所选纸张，请重新选择"},
      {{{"media", ""}}, "铺满裁边前请选择纸张尺寸"},
      {{{"photoId", "missing.jpg"}}, "历史照片不存在或读取失败"},
  };
  for (const auto& f : failures) {
    // A new copy for each case, so one case's change does not carry over into the next.
    json::object message = print;
    for (const auto& [key, value] : f.changes) message[key] = value;
    EXPECT_EQ(call(actions, host, message).error, f.error) << json::serialize(message);
  }
}

TEST_F(RealCups, APausedQueueAndUnreadableQueues) {
  TestHost host;
  MemorySettings settings;
  DeviceActions actions(host, settings, config());
  ASSERT_TRUE(call(actions, host, {{"action", "setPrinter"}, {"name", "paused"}}).ok);
  // A paused queue still accepts jobs: the print action succeeds, and the trouble first shows when
  // the job's status is asked for.
  const Reply printed = call(actions, host, {{"action", "printPhoto"}, {"photoId", kPhoto}, {"copies", 1}});
  ASSERT_TRUE(printed.ok) << printed.error;
  const std::string jobID(printed.result.at("jobID").as_string());
  // The scheduler calls the job "pending". It becomes an error because classifyJob puts the
  // queue's blocking troubles before a waiting job.
  EXPECT_EQ(call(actions, host, {{"action", "printJobStatus"}, {"printer", "paused"}, {"jobID", jobID}}).result,
            (json::object{{"jobState", "pending"}, {"message", "已暂停"}, {"state", "error"}}));

  // "gone-1" is a well-formed identifier for the queue "gone", so it passes the field check and
  // the failure comes from reading the queue. The empty jobState means nothing was read.
  EXPECT_EQ(call(actions, host, {{"action", "printJobStatus"}, {"printer", "gone"}, {"jobID", "gone-1"}}).result,
            (json::object{{"jobState", ""}, {"message", "暂时无法读取打印队列：打印机不可用"}, {"state", "error"}}));

  // Without the tools job status still comes from the scheduler, and the lists fail plainly.
  DeviceActions toolless(host, settings, {.serviceBase = config().serviceBase, .toolDirectory = "/nonexistent"});
  const Reply status = call(toolless, host, {{"action", "printJobStatus"}, {"printer", "paused"}, {"jobID", jobID}});
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(status.result.at("state"), "error");
  EXPECT_EQ(status.result.at("message"), "已暂停") << status.result;
  // A failing queue list is reported as an error, while the paper list below turns the same kind
  // of failure into an empty choice.
  EXPECT_FALSE(call(toolless, host, {{"action", "printers"}}).ok);
  EXPECT_EQ(call(toolless, host, {{"action", "printOptions"}}).result,
            (json::object{{"available", false}, {"media", json::array()}, {"printer", "paused"}}));
}

// ---- A scheduler whose test backend reports troubles ------------------------------------------

class PrinterTroubles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cups_ = new testkit::CupsServer(); }
  static void TearDownTestSuite() { delete cups_; }

  // Waits until `done` holds for the reply of `message`; the last reply.
  static Reply until(DeviceActions& actions, TestHost& host, const json::object& message,
                     const std::function<bool(const json::value&)>& done) {
    // The deadline only ends the polling. On a timeout the last reply is returned as it is, so
    // callers have to check its contents and not take the return as success.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      const Reply reply = call(actions, host, message);
      // A refused action is returned at once, since asking again would just use up the time.
      if (!reply.ok || done(reply.result) || std::chrono::steady_clock::now() > deadline) return reply;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Asks without naming a queue, so the test has to select one with setPrinter first.
  static Reply printerUntil(DeviceActions& actions, TestHost& host, const std::function<bool(const json::value&)>& done) {
    return until(actions, host, {{"action", "printerStatus"}}, done);
  }
  static Reply jobUntil(DeviceActions& actions, TestHost& host, const std::string& queue, int id,
                        const std::function<bool(const json::value&)>& done) {
    return until(actions, host, {{"action", "printJobStatus"}, {"printer", queue}, {"jobID", queue + "-" + std::to_string(id)}},
                 done);
  }
  // Works on printer replies, and `ended` on job replies; both kinds carry a "state" field but
  // with different values.
  static bool stopped(const json::value& reply) { return reply.at("state") == "stopped"; }
  static bool ended(const json::value& reply) { return reply.at("state") == "ended"; }

  static testkit::CupsServer* cups_;
};
testkit::CupsServer* PrinterTroubles::cups_ = nullptr;

// The texts are compared as arrays, so their order counts too: the paused text follows paper, jam,
// empty ribbon and cover, and precedes low supply and the remaining reasons. A reason with no text
// of its own is shown as "其他故障".
TEST_F(PrinterTroubles, ReasonsTheBackendReportsAsTheOperatorReadsThem) {
  const struct {
    std::string backend;
    json::array troubles;
  } cases[] = {
      {"4 media-empty-error", {"缺纸", "已暂停"}},
      {"4 media-needed-error", {"缺纸", "已暂停"}},
      {"4 media-jam-error", {"卡纸", "已暂停"}},
      {"4 marker-supply-empty-error", {"色带/墨水用尽", "已暂停"}},
      {"4 marker-supply-low-warning", {"已暂停", "色带/墨水不足"}},
      // Reported while the backend still tries to reach the printer; gone when it gives up.
      {"wait offline-report", {"打印机未连接"}},
      {"4 cover-open-error", {"机盖打开", "已暂停"}},
      {"4 fuser-over-temp-error heater too hot", {"已暂停", "定影器温度过高"}},
      {"4 com.example-heater-error heater too hot", {"已暂停", "其他故障"}},
  };
  TestHost host;
  MemorySettings settings;
  DeviceActions actions(host, settings);
  // The jobs are submitted to all the queues before the first wait, so the backends work side by
  // side and the second loop waits less.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string queue = "trouble" + std::to_string(i);
    cups_->addTestQueue(queue);
    cups_->trouble(queue, cases[i].backend);
    cups_->submit(queue);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string queue = "trouble" + std::to_string(i);
    ASSERT_TRUE(call(actions, host, {{"action", "setPrinter"}, {"name", queue}}).ok);
    // In this table the backends set up with "4 " leave the queue stopped; the "wait" one keeps
    // trying and does not.
    const bool stops = cases[i].backend.starts_with("4 ");
    // Waits for the troubles and the stopped state together, because a reason can show up before
    // the queue has stopped.
    const Reply reply = printerUntil(actions, host, [&](const json::value& status) {
      return status.at("troubles") == cases[i].troubles && stopped(status) == stops;
    });
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.result.at("troubles"), cases[i].troubles) << cases[i].backend << " " << reply.result;
    EXPECT_EQ(reply.result.at("stopped"), stops) << cases[i].backend;
    EXPECT_EQ(reply.result.at("ready"), false);
    // The job stays in the queue in each case, whether the queue stopped or is still trying.
    EXPECT_EQ(reply.result.at("queuedJobs"), 1);
  }
}

TEST_F(PrinterTroubles, AStoppedQueueResumesAndItsWaitingJobsPrint) {
  TestHost host;
  MemorySettings settings;
  DeviceActions actions(host, settings);
  cups_->addTestQueue("refill");
  cups_->trouble("refill", "4 media-empty-error out of paper");
  // This job meets the empty printer and stops the queue. The second is submitted after the stop
  // and never reaches the device until the queue resumes.
  const int first = cups_->submit("refill");
  ASSERT_TRUE(call(actions, host, {{"action", "setPrinter"}, {"name", "refill"}}).ok);
  // Has to finish before the jobs are looked at; until the queue stops, the first one may still be
  // processing.
  Reply printer = printerUntil(actions, host, stopped);
  ASSERT_TRUE(printer.ok) << printer.error;
  // The operator reads Chinese; the scheduler's words stay in the reply for the log.
  EXPECT_EQ(printer.result.at("text"), "缺纸、已暂停") << printer.result;
  EXPECT_EQ(printer.result.at("message"), "out of paper") << printer.result;
  const int second = cups_->submit("refill");
  for (const int id : {first, second})
    EXPECT_EQ(call(actions, host, {{"action", "printJobStatus"}, {"printer", "refill"}, {"jobID", "refill-" + std::to_string(id)}}).result,
              (json::object{{"jobState", "pending"}, {"message", "缺纸、已暂停"}, {"state", "error"}}));

  // The device check's line says the same.
  const PrinterCheck before = printerCheckLine("refill", 30);
  EXPECT_FALSE(before.ok);
  EXPECT_EQ(before.detail, "refill：缺纸、已暂停");
  // The scheduler's reasons, followed by its message in quotation marks, kept apart from the
  // operator's text in `detail`.
  EXPECT_EQ(before.schedulerWords, "media-empty-error paused \"out of paper\"");

  // The operator loads paper and presses "已处理，继续打印".
  cups_->trouble("refill", "");
  const Reply resumed = call(actions, host, {{"action", "resumePrinter"}});
  ASSERT_TRUE(resumed.ok) << resumed.error;
  EXPECT_EQ(resumed.result.at("accepting"), true);
  // The resumed queue may already be working on a job or may be idle, so just the stopped state is
  // ruled out.
  EXPECT_NE(resumed.result.at("state"), "stopped") << resumed.result;
  // Neither job is submitted again: both keep their numbers through the stop and print once the
  // queue runs.
  for (const int id : {first, second}) {
    const Reply job = jobUntil(actions, host, "refill", id, ended);
    EXPECT_EQ(job.result, (json::object{{"jobState", "completed"}, {"message", "已打印"}, {"state", "ended"}}));
  }
  // The last job can be complete a moment before the queue reports ready, so this is polled as
  // well.
  printer = printerUntil(actions, host, [](const json::value& reply) { return reply.at("ready") == true; });
  EXPECT_EQ(printer.result.at("troubles"), json::array()) << printer.result;
  EXPECT_EQ(printer.result.at("queuedJobs"), 0);
  const PrinterCheck after = printerCheckLine("refill", 30);
  EXPECT_TRUE(after.ok);
  EXPECT_EQ(after.detail, "refill：就绪，相纸剩余 30 张");
  // A count of zero fails the check even though the printer itself is ready.
  EXPECT_EQ(printerCheckLine("refill", 0).detail, "refill：计数的相纸已用完");
  EXPECT_FALSE(printerCheckLine("refill", 0).ok);
}

TEST_F(PrinterTroubles, AbortedAndCancelledJobsAndJobsNoLongerKnown) {
  TestHost host;
  MemorySettings settings;
  DeviceActions actions(host, settings);
  cups_->addTestQueue("faulty", true);
  cups_->trouble("faulty", "1 marker-supply-empty-error ribbon is empty");
  // The trouble is set before this line submits the job, so the backend's first attempt already
  // fails.
  const Reply aborted = jobUntil(actions, host, "faulty", cups_->submit("faulty"), ended);
  EXPECT_EQ(aborted.result.at("jobState"), "aborted") << aborted.result;
  // The cause is the text for the device's reason; the backend's English words "ribbon is empty"
  // do not appear.
  EXPECT_EQ(aborted.result.at("message"), "打印失败：色带/墨水用尽") << aborted.result;

  cups_->addTestQueue("jammed");
  cups_->trouble("jammed", "4 media-jam-error");
  const int id = cups_->submit("jammed");
  ASSERT_TRUE(call(actions, host, {{"action", "setPrinter"}, {"name", "jammed"}}).ok);
  // The queue must have stopped before the cancel, so that the job is certainly still waiting and
  // cannot finish first.
  ASSERT_TRUE(printerUntil(actions, host, stopped).ok);
  cups_->cancel(id);
  EXPECT_EQ(jobUntil(actions, host, "jammed", id, ended).result,
            (json::object{{"jobState", "canceled"}, {"message", "已取消"}, {"state", "ended"}}));

  // A number the scheduler never gave out, and one of another queue.
  EXPECT_EQ(call(actions, host, {{"action", "printJobStatus"}, {"printer", "jammed"}, {"jobID", "jammed-99999"}}).result,
            (json::object{{"jobState", "gone"}, {"message", "已离开系统队列，请核对出纸"}, {"state", "ended"}}));
  // The number exists but belongs to the queue "jammed". Asked for under "faulty" it counts as
  // unknown, so one queue never shows another's job.
  EXPECT_EQ(call(actions, host, {{"action", "printJobStatus"}, {"printer", "faulty"}, {"jobID", "faulty-" + std::to_string(id)}})
                .result.at("jobState"),
            "gone");
}

}  // namespace
}  // namespace mirelo::desktop

#include "usb.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "app.h"
#include "base64.h"
#include "frames.h"
#include "json.h"
#include "testing/image_samples.h"
#include "testing/png_samples.h"
#include "testing/in_process.h"
#include "testing/testkit.h"

namespace mirelo {
namespace {

using namespace std::chrono_literals;
using Reply = testkit::HttpReply;
using testkit::Program;
using testkit::ProgramOptions;

constexpr std::string_view kWaiting = "正在等待 USB 相机画面…";

std::string errorReply(std::string_view message) {
  std::string text = "{\"error\":";
  appendJsonString(text, message);
  return text + "}\n";
}

std::unique_ptr<Subprocess> sleeper() {
  auto process = Subprocess::spawn({.arguments = {"/bin/sleep", "30"}});
  EXPECT_TRUE(process) << process.error();
  return process ? std::move(*process) : nullptr;
}

// ---- Which process may store frames and record its end ------------------------------------------

TEST(LiveView, OnlyTheRunningProcessStoresFramesAndItsEnd) {
  LiveView live;
  std::shared_ptr<Subprocess> first = sleeper(), second = sleeper();
  const ExitStatus exited0{ExitStatus::Kind::Exited, 0}, exited1{ExitStatus::Kind::Exited, 1},
      killed{ExitStatus::Kind::Signaled, SIGKILL};
  const auto begin = [&](const std::shared_ptr<Subprocess>& process) {
    std::lock_guard lock(live.mu);
    live.beginLocked({.cmd = process});
  };

  begin(first);
  EXPECT_FALSE(live.snapshot().fresh()) << "no frame yet after a start";
  EXPECT_TRUE(live.store(first.get(), "one"));
  EXPECT_EQ(*live.snapshot().frame, "one");
  EXPECT_TRUE(live.snapshot().fresh());

  // The storage of a replaced frame comes back for reuse only when no answer holds it.
  std::string spare;
  auto held = live.snapshot().frame;
  EXPECT_TRUE(live.store(first.get(), "one again", &spare));
  EXPECT_EQ(spare.capacity(), std::string().capacity()) << "an answer still sends it";
  EXPECT_EQ(*held, "one");
  held.reset();
  EXPECT_TRUE(live.store(first.get(), std::string(1000, 'x'), &spare));
  EXPECT_EQ(spare, "one again");

  // A stop clears the frame and keeps the time; a late frame of the stopped process is lost.
  EXPECT_EQ(live.take().cmd, first);
  EXPECT_FALSE(live.store(first.get(), "late"));
  live.ended(first.get(), exited1);
  auto view = live.snapshot();
  EXPECT_FALSE(view.running);
  EXPECT_FALSE(view.frame);
  EXPECT_TRUE(view.stamped);
  EXPECT_EQ(view.err, "") << "a stopped process records no end";

  // A replaced process cannot reach the new one's fields.
  begin(first);
  live.take();
  begin(second);
  EXPECT_FALSE(live.store(first.get(), "stale"));
  live.ended(first.get(), exited0);
  EXPECT_TRUE(live.store(second.get(), "two"));
  view = live.snapshot();
  EXPECT_EQ(*view.frame, "two");
  EXPECT_EQ(view.err, "");
  EXPECT_TRUE(view.running);

  // The running process ending by itself: the frame stays but is not fresh any more.
  const std::pair<ExitStatus, std::string_view> ends[] = {
      {exited0, "USB 相机已停止"},
      {exited1, "USB 相机取景失败，请确认相机开机、未被照片导入程序或桌面的相机自动挂载（gvfs）占用，并重新连接。"},
      {killed, "USB 相机取景失败，请确认相机开机、未被照片导入程序或桌面的相机自动挂载（gvfs）占用，并重新连接。"},
  };
  for (const auto& [status, message] : ends) {
    begin(second);
    ASSERT_TRUE(live.store(second.get(), "three"));
    live.ended(second.get(), status);
    view = live.snapshot();
    EXPECT_EQ(view.err, message);
    EXPECT_FALSE(view.running);
    EXPECT_FALSE(view.fresh());
    EXPECT_FALSE(view.ready());
  }
  begin(second);
  EXPECT_EQ(live.snapshot().err, "") << "a start empties the error";
}

// ---- The real service with the fake camera tool -------------------------------------------------

constexpr std::string_view kMovie = "--capture-movie --stdout";
constexpr std::string_view kReset = "--reset";
constexpr std::string_view kCapture =
    "--quiet --set-config capturetarget=1 --capture-image-and-download --keep --filename capture.%C";
constexpr std::string_view kPowerOff = "--quiet --set-config autopoweroff=0";

struct Camera {
  std::vector<std::string> environment;
  bool withTool = true;
};

// The fake tool's control file, which the tool rereads while it streams.
std::string controlPath(const testkit::TempDir& folder) { return folder.path() + "/control"; }

// The camera's timings for tests: each a fraction of its default, in the same proportions where
// the supervisor weighs one against another, so a test waits a fraction of a real camera's time.
// The limits a fake tool never reaches stay generous, so a busy machine does not trip them.
UsbCameraOptions shortTimings() {
  return {.previewWait = 800ms,
          .previewPoll = 10ms,
          .resetLimit = 3s,
          .interruptWait = 500ms,
          .captureLimit = 2500ms,
          .capturePoll = 10ms,
          .captureRetryPause = 30ms,
          .retryRoom = 500ms,
          .cardFetchLimit = 3s,
          .configLimit = 3s,
          .watchEvery = 25ms,
          .stallLimit = 1000ms,
          .firstFrameWait = 3s,
          .firstSearch = 50ms,
          .longestSearch = 300ms};
}

// Where the service runs: in the test's own process with the short timings, or as the program
// with the fake tool at its place beside it and a real camera's timings, for what only the
// program does (finding its tool, its signals, a client that goes away).
enum class Run { InProcess, Program };

// The service with the fake tool, which logs each of its starts.
class CameraService {
 public:
  explicit CameraService(Camera camera = {}, Run run = Run::InProcess) {
    std::filesystem::create_directories(temporaryFolder());
    std::vector<std::string> environment = std::move(camera.environment);
    environment.push_back("FAKE_CAMERA_LOG=" + logPath());
    environment.push_back("FAKE_CAMERA_CONTROL=" + controlPath(logs_));
    if (run == Run::Program) {
      ProgramOptions options = Program::service(MIRELO_SERVICE_BIN);
      options.cameraTool = camera.withTool ? MIRELO_FAKE_CAMERA_BIN : "";
      options.cameraFolder = true;
      for (const auto& entry : environment) options.env[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
      program_.emplace(std::move(options));
      return;
    }
    UsbCameraOptions options = shortTimings();
    options.tool = {.path = camera.withTool ? MIRELO_FAKE_CAMERA_BIN : logs_.path() + "/USB/gphoto2",
                    .environment = std::move(environment)};
    options.temporaryFolder = temporaryFolder();
    inProcess_.emplace(Mode::Client, std::move(options));
  }

  // REQUIRES: Run::Program.
  Program& program() { return *program_; }
  Reply get(std::string_view path) { return program_ ? program_->get(path) : inProcess_->get(path); }
  Reply post(std::string_view path, std::string_view body = {}) {
    return program_ ? program_->post(path, body) : inProcess_->post(path, body);
  }
  // A file in the service's data folder.
  std::string dataPath(std::string_view name) const {
    return program_ ? program_->path(name) : inProcess_->dataDir() + "/" + std::string(name);
  }
  std::string log() const { return testkit::readText(logPath()); }
  // Arguments of each start of the tool, without the environment it logged.
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
      line = line.substr(0, line.find(" CAMLIBS="));
      // The auto power-off setting before each connection is checked on its own.
      if (line != kPowerOff) out.push_back(line);
    }
    return out;
  }
  // Where a still's download folder is made.
  std::string temporaryFolder() const { return program_ ? program_->scratch() + "/tmp" : logs_.path() + "/tmp"; }
  // The service's App, to give it a state before its first request. REQUIRES: Run::InProcess.
  App& app() { return inProcess_->app(); }
  // Switches the running tool's faults (see tools/fake-camera).
  void control(std::string_view lines) const { testkit::writeText(controlPath(logs_), lines); }

 private:
  std::string logPath() const { return logs_.path() + "/camera.log"; }

  testkit::TempDir logs_;  // before the service, which needs its path
  std::optional<Program> program_;
  std::optional<testkit::InProcessService> inProcess_;
};

// Frames: status, age and the number the fake tool put into each.
struct FrameReply {
  int status;
  long age;
  long number;
  std::string body;
};

FrameReply frame(CameraService& camera) {
  const Reply reply = camera.get("/api/usb/frame");
  FrameReply out{reply.status, -1, -1, reply.body};
  if (reply.status == 200) {
    EXPECT_EQ(reply.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    out.age = std::stol(reply.header("X-Mirelo-Frame-Age"));
    out.number = fake::commentNumber(reply.body, "mirelo-frame");
  }
  return out;
}

long count(const std::vector<std::string>& runs, std::string_view run) {
  return std::count(runs.begin(), runs.end(), std::string(run));
}


// ---- Releasing the camera from the desktop's daemon -------------------------------------------

TEST(ReleaseSystemCamera, EndsOurDaemonAndLeavesOtherProcesses) {
  // A stand-in daemon: the kernel names a process after the file it was started from.
  testkit::TempDir folder;
  const std::string daemon = (folder / "gvfsd-gphoto2").string();
  std::filesystem::create_symlink("/bin/sleep", daemon);
  auto started = Subprocess::spawn({.arguments = {daemon, "30"}});
  ASSERT_TRUE(started) << started.error();
  std::unique_ptr<Subprocess> bystander = sleeper();
  ASSERT_TRUE(bystander);

  // Wait until the stand-in has left the program that started it and bears its own name.
  const std::string comm = "/proc/" + std::to_string((*started)->pid()) + "/comm";
  for (int i = 0; i < 500 && testkit::readText(comm) != "gvfsd-gphoto2\n"; ++i) std::this_thread::sleep_for(10ms);

  releaseSystemCamera();
  const auto ended = (*started)->waitFor(5000ms);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->kind, ExitStatus::Kind::Signaled);
  EXPECT_EQ(ended->code, SIGKILL);
  EXPECT_FALSE(bystander->waitFor(0ms));
  releaseSystemCamera();  // none left: nothing to do
}

TEST(UsbCamera, TellsEveryChangeOfItsStatusInOrder) {
  const struct {
    const char* name;
    std::string tool;
    std::vector<std::string> told;
  } cases[] = {
      {"a camera that keeps its auto power-off",
       MIRELO_FAKE_CAMERA_BIN,
       {"connecting 正在连接相机…", "live 未能关闭相机的自动关机，请在相机菜单中关闭", "absent 相机未连接"}},
      {"no tool", "/nonexistent/USB/gphoto2",
       {"connecting 正在连接相机…", "absent USB 相机组件不可用", "absent 相机未连接"}},
  };
  for (const auto& c : cases) {
    testkit::TempDir folder;
    std::mutex mu;
    std::vector<std::string> told;
    UsbCameraOptions options = shortTimings();
    options.tool = {.path = c.tool,
                    .environment = {"FAKE_CAMERA_AUTOPOWEROFF=refuse", "FAKE_CAMERA_CONTROL=" + controlPath(folder)}};
    options.onStatusChanged = [&](const CameraStatus& status) {
      std::lock_guard lock(mu);
      told.push_back(std::string(cameraStateName(status.state)) + " " + status.reason);
    };
    {
      UsbCamera camera(options);
      const bool started = camera.start().ok();
      EXPECT_EQ(started, c.told[1].starts_with("live")) << c.name;
      // A start while fresh changes nothing.
      if (started) {
        EXPECT_TRUE(camera.start().ok()) << c.name;
      }
      camera.stop();
    }
    std::lock_guard lock(mu);
    EXPECT_EQ(told, c.told) << c.name;
  }
}

// The fake tool at its place, in the modes that `environment` chooses.
Camera fakeCamera(std::vector<std::string> environment = {}) { return {.environment = std::move(environment)}; }

TEST(UsbRoutes, LiveViewServesNumberedFreshFramesUntilStopped) {
  // The program finds its tool beside itself and gives it its driver folders.
  CameraService camera(fakeCamera(), Run::Program);
  EXPECT_EQ(frame(camera).status, 503);
  EXPECT_EQ(camera.get("/api/usb/frame").body, errorReply(kWaiting));

  const Reply started = camera.post("/api/usb/start");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body, "{\"started\":true}\n");

  // A second of polling: every answer is fresh and the numbers move on.
  std::vector<long> numbers;
  const auto until = std::chrono::steady_clock::now() + 1s;
  while (std::chrono::steady_clock::now() < until) {
    const auto reply = frame(camera);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_GE(reply.age, 0);
    EXPECT_LE(reply.age, 999);
    EXPECT_GT(reply.number, 0);
    numbers.push_back(reply.number);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  EXPECT_GT(numbers.back() - numbers.front(), 5) << "frames keep coming";

  // A start while fresh returns at once and leaves the running process alone.
  EXPECT_EQ(camera.post("/api/usb/start").status, 200);
  EXPECT_EQ(count(camera.runs(), kMovie), 1);
  EXPECT_NE(camera.log().find("CAMLIBS=" + camera.program().scratch() + "/bin/USB/camlibs IOLIBS=" +
                              camera.program().scratch() + "/bin/USB/iolibs"),
            std::string::npos)
      << camera.log();

  // Other methods on these paths belong to nobody.
  EXPECT_EQ(camera.get("/api/usb/start").status, 404);
  EXPECT_EQ(camera.post("/api/usb/frame").status, 404);

  for (int round = 0; round < 2; ++round) {
    const Reply stopped = camera.post("/api/usb/stop");
    EXPECT_EQ(stopped.status, 200);
    EXPECT_EQ(stopped.body, "{\"stopped\":true}\n");
    EXPECT_EQ(camera.get("/api/usb/frame").body, errorReply(kWaiting)) << "a stop leaves no error";
  }
}

TEST(UsbRoutes, StopKillsAToolThatIgnoresTheInterrupt) {
  CameraService camera(fakeCamera({"FAKE_CAMERA_PREVIEW=stubborn"}));
  ASSERT_EQ(camera.post("/api/usb/start").status, 200);
  const Reply stopped = camera.post("/api/usb/stop");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(camera.get("/api/usb/frame").body, errorReply(kWaiting));
  // The next start gets a process of its own.
  EXPECT_EQ(camera.post("/api/usb/start").status, 200);
  EXPECT_EQ(count(camera.runs(), kMovie), 2);
}

TEST(UsbRoutes, StaleFrameIsRefusedAndBlocksStills) {
  CameraService camera(fakeCamera({"FAKE_CAMERA_PREVIEW=stall", "FAKE_CAMERA_FRAMES=5"}));
  ASSERT_EQ(camera.post("/api/usb/start").status, 200);
  FrameReply reply{};
  long newest = 0;
  ASSERT_TRUE(testkit::eventually([&] {
    reply = frame(camera);
    if (reply.status == 200) {
      EXPECT_LE(reply.age, 999);
      newest = reply.number;
    }
    return reply.status == 503;
  }));
  EXPECT_EQ(newest, 5);
  EXPECT_EQ(reply.body, errorReply(kWaiting));

  const Reply still = camera.post("/api/usb/still");
  EXPECT_EQ(still.status, 503);
  EXPECT_EQ(still.body, errorReply("相机画面已中断，请重新连接后拍摄"));
  EXPECT_EQ(count(camera.runs(), kCapture), 0) << "the camera is left alone";
  EXPECT_EQ(count(camera.runs(), kMovie), 1);
}

struct StartCase {
  const char* name;
  Camera camera;
  std::string_view message;
  // The tool's starts, in order.
  std::vector<std::string_view> runs;
  // The frame route's answer afterwards.
  std::string_view frameMessage = kWaiting;
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.name; }

class StartFailure : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartFailure, AnswersWithTheReason) {
  const StartCase& c = GetParam();
  CameraService camera(c.camera);
  const Reply reply = camera.post("/api/usb/start");
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, errorReply(c.message));
  const auto runs = camera.runs();
  EXPECT_EQ(std::vector<std::string>(c.runs.begin(), c.runs.end()), runs);
  EXPECT_EQ(camera.get("/api/usb/frame").body, errorReply(c.frameMessage));
}

constexpr std::string_view kPreviewFailed = "USB 相机取景失败，请确认相机开机、未被照片导入程序或桌面的相机自动挂载（gvfs）占用，并重新连接。";

INSTANTIATE_TEST_SUITE_P(
    UsbRoutes, StartFailure,
    ::testing::Values(
        StartCase{"ToolMissing", {.withTool = false}, "USB 相机组件不可用", {}},
        StartCase{"NeverAFrame",
                  fakeCamera({"FAKE_CAMERA_PREVIEW=silent"}),
                  "未收到 USB 相机画面，请检查相机是否开机后重新连接",
                  {kMovie, kMovie, kReset, kMovie}},
        StartCase{"ToolExitsZero",
                  fakeCamera({"FAKE_CAMERA_PREVIEW=exit0"}),
                  "USB 相机已停止",
                  {kMovie, kMovie, kReset, kMovie},
                  "USB 相机已停止"},
        StartCase{"ToolFails",
                  fakeCamera({"FAKE_CAMERA_PREVIEW=fail"}),
                  kPreviewFailed,
                  {kMovie, kMovie, kReset, kMovie},
                  kPreviewFailed},
        StartCase{"ResetFails",
                  fakeCamera({"FAKE_CAMERA_PREVIEW=silent", "FAKE_CAMERA_RESET=fail"}),
                  "USB 相机连接重置失败，请检查电源或其他占用相机的软件",
                  {kMovie, kMovie, kReset}}),
    [](const auto& info) { return std::string(info.param.name); });

struct StillCase {
  const char* name;
  std::string mode;
  // Empty for success.
  std::string_view message;
  // A camera that refused is asked once more.
  int captures = 1;
};

void PrintTo(const StillCase& c, std::ostream* out) { *out << c.name; }

class Still : public ::testing::TestWithParam<StillCase> {};

TEST_P(Still, AnswersAndBringsTheLiveViewBackFirst) {
  const StillCase& c = GetParam();
  CameraService camera(fakeCamera({"FAKE_CAMERA_STILL=" + c.mode}));
  ASSERT_EQ(camera.post("/api/usb/start").status, 200);

  const Reply reply = camera.post("/api/usb/still");
  // The live view is back before the answer: the next frame is fresh, from a new process.
  const FrameReply after = frame(camera);
  if (c.message.empty()) {
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "image/jpeg");
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    EXPECT_GT(fake::commentNumber(reply.body, "mirelo-still"), 0) << "the camera's JPEG, not a live-view frame";
    // Its screen copy, by the id the answer names; the still's own size beside it.
    const Reply screen = camera.get("/api/usb/still/screen?still=" + reply.header("X-Still-Id"));
    EXPECT_EQ(screen.status, 200) << screen.body;
    EXPECT_EQ(testkit::jpegDimensions(screen.body), std::make_pair(1500, 1000));
    EXPECT_EQ(std::make_pair(screen.header("X-Still-Width"), screen.header("X-Still-Height")), std::make_pair(std::string("3000"), std::string("2000")));
    EXPECT_EQ(camera.get("/api/usb/still/screen?still=" + std::string(32, '0')).status, 404);
  } else {
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, errorReply(c.message));
  }
  EXPECT_EQ(after.status, 200) << after.body;
  EXPECT_GT(after.number, 0);
  std::vector<std::string> runs{std::string(kMovie)};
  runs.insert(runs.end(), c.captures, std::string(kCapture));
  runs.emplace_back(kMovie);
  EXPECT_EQ(camera.runs(), runs);
  EXPECT_TRUE(std::filesystem::is_empty(camera.temporaryFolder())) << "the download folder is removed";
}

INSTANTIATE_TEST_SUITE_P(
    UsbRoutes, Still,
    ::testing::Values(
        StillCase{"Jpeg", "jpeg", ""},
        StillCase{"RawPassedOverForJpeg", "raw+jpeg", ""},
        StillCase{"OnlyRaw", "raw", "没有收到 JPEG 照片，请将相机画质设置为 JPEG 或 RAW + JPEG"},
        StillCase{"JpgNameWithoutJpeg", "notjpeg", "没有收到 JPEG 照片，请将相机画质设置为 JPEG 或 RAW + JPEG"},
        StillCase{"DeviceBusy", "busy", "相机未能释放快门。请确认镜头已转到拍摄位置并能对焦，然后再试", 2},
        StillCase{"ToolFails", "fail", "相机拍照或下载失败，请重试或在设置中改用快速取帧", 2},
        StillCase{"PastTheLimit", "hang", "读取相机照片超时"}),
    [](const auto& info) { return std::string(info.param.name); });

// A paper of 300 × 200, opaque grey but for a clear window of 150 × 100 at (30, 40), as a data URL.
std::string windowPaperURL() {
  std::vector<unsigned char> pixels(300 * 200 * 4);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 300; ++x) {
      unsigned char* p = &pixels[(y * 300 + x) * 4];
      p[0] = p[1] = p[2] = 90;
      p[3] = x >= 30 && x < 180 && y >= 40 && y < 140 ? 0 : 255;
    }
  return "data:image/png;base64," + encodeBase64(testkit::encodePng(pixels, 300, 200));
}

double meanOver(const testkit::RgbImage& image, int left, int top, int width, int height) {
  double sum = 0;
  for (int y = top; y < top + height; ++y)
    for (int x = left; x < left + width; ++x)
      for (int k = 0; k < image.components; ++k) sum += image.at(x, y)[k];
  return sum / (static_cast<double>(width) * height * image.components);
}

TEST(UsbRoutes, FinishedPhotoIsMadeFromTheStillTheServiceHandedOut) {
  CameraService camera(fakeCamera());
  State state;
  state.Events = std::vector<Event>{{.ID = "e1", .Name = "e1", .Papers = std::vector<Paper>{{.ID = "p1", .Data = windowPaperURL()}}}};
  camera.app().adoptState(std::move(state));
  ASSERT_EQ(camera.post("/api/usb/start").status, 200);
  const Reply still = camera.post("/api/usb/still");
  ASSERT_EQ(still.status, 200) << still.body;
  const std::string id = still.header("X-Still-Id");
  const auto job = [](std::string_view stillId, std::string_view grade = R"({"toned":false,"filtered":false})") {
    return std::string(R"({"width":300,"height":200,"scale":1,"mirrored":false,"stills":[")") + std::string(stillId) +
           R"("],"slots":[{"x":30,"y":40,"w":150,"h":100,"over":false,"mask":null,"shot":0,)" +
           R"("placed":{"x":0,"y":0,"w":150,"h":100}}],"grade":)" + std::string(grade) + "}";
  };
  const std::string capture = std::string(31, 'f') + "1";
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    int status;
  } refused[] = {
      {"a still not held", "event=e1&paper=p1", job(std::string(32, '0')), 404},
      {"a paper not in the event", "event=e1&paper=p9", job(id), 404},
      {"an event not in the state", "event=e9&paper=p1", job(id), 404},
      {"a malformed job", "event=e1&paper=p1", "{\"width\":0}", 400},
      {"a grade the page makes", "event=e1&paper=p1", job(id, R"({"filtered":true,"strength":1,"texture":{"grain":1}})"), 501},
  };
  for (const auto& c : refused) {
    const Reply reply = camera.post("/api/history/finish?capture=" + capture + "&" + c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    EXPECT_FALSE(std::filesystem::exists(camera.dataPath("history/" + capture + ".jpg"))) << c.name;
  }

  // Without a capture id the photo is answered and kept nowhere; a job may carry its own paper.
  std::string carried = job(id);
  carried.insert(carried.size() - 1, ",\"paper\":\"" + windowPaperURL() + "\"");
  const Reply answered = camera.post("/api/history/finish", carried);
  ASSERT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(answered.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(testkit::jpegDimensions(answered.body), std::make_pair(300, 200));
  EXPECT_EQ(camera.get("/api/history").body, "[]\n");

  const Reply made = camera.post("/api/history/finish?capture=" + capture + "&event=e1&paper=p1", job(id));
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body, "{\"id\":\"" + capture + ".jpg\"}\n");
  EXPECT_EQ(testkit::readText(camera.dataPath("history/" + capture + ".jpg.event")), "e1");
  const auto photo = testkit::decodeJpeg(testkit::readText(camera.dataPath("history/" + capture + ".jpg")));
  ASSERT_EQ(photo.width, 300);
  ASSERT_EQ(photo.height, 200);
  // The paper around the window, and in it the still reduced to the window's size: the photo's
  // (40, 50) 130 × 80 is the window's (10, 10), which shows the still's (200, 200) 2600 × 1600
  // (the fake camera's picture differs from run to run, so only the same area compares).
  EXPECT_NEAR(meanOver(photo, 200, 10, 90, 20), 90, 1.5);
  EXPECT_NEAR(meanOver(photo, 40, 50, 130, 80), meanOver(testkit::decodeJpeg(still.body), 200, 200, 2600, 1600), 6);
}

// Waits until the fake tool has logged a capture, i.e. a still is under way.
bool captureUnderWay(CameraService& camera) {
  return testkit::eventually([&] { return count(camera.runs(), kCapture) == 1; });
}

TEST(UsbRoutes, StillWhoseClientLeftDoesNotBringTheLiveViewBack) {
  CameraService camera(fakeCamera({"FAKE_CAMERA_STILL=hang"}), Run::Program);
  ASSERT_EQ(camera.post("/api/usb/start").status, 200);
  {
    testkit::Connection client(camera.program().port());
    ASSERT_TRUE(client.send(camera.program().head("POST", "/api/usb/still", 0, {}, false)));
    ASSERT_TRUE(captureUnderWay(camera));
  }
  // A stop waits for the still to finish.
  const auto stopAsked = std::chrono::steady_clock::now();
  EXPECT_EQ(camera.post("/api/usb/stop").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, 15s) << "the capture was ended, not waited out";
  EXPECT_EQ(camera.runs(), (std::vector<std::string>{std::string(kMovie), std::string(kCapture)}));
  EXPECT_EQ(camera.get("/api/usb/frame").body, errorReply(kWaiting));
  EXPECT_TRUE(std::filesystem::is_empty(camera.temporaryFolder()));
}

TEST(UsbRoutes, TerminationDuringAStillSendsItsAnswerAndExitsZero) {
  CameraService camera(fakeCamera({"FAKE_CAMERA_STILL_DELAY_MS=1500"}), Run::Program);
  ASSERT_EQ(camera.post("/api/usb/start").status, 200);
  testkit::Connection client(camera.program().port());
  ASSERT_TRUE(client.send(camera.program().head("POST", "/api/usb/still", 0, {}, false)));
  ASSERT_TRUE(captureUnderWay(camera));
  camera.program().signal(SIGTERM);

  const Reply reply = client.read();
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_GT(fake::commentNumber(reply.body, "mirelo-still"), 0);
  const auto status = camera.program().waitExit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << "exit " << *status;
}

// ---- The supervisor: faults of a camera that comes back ------------------------------------------

// Records each change of the camera's state as /api/usb/status reports it, until destroyed.
class StatusRecorder {
 public:
  explicit StatusRecorder(CameraService& camera) : thread_([this, &camera] {
    while (!done_) {
      const Reply reply = camera.get("/api/usb/status");
      boost::json::value parsed;
      if (reply.status == 200 && parseFirstValue(reply.body, parsed).ok()) {
        const auto& object = parsed.as_object();
        EXPECT_TRUE(object.at("since").as_string().ends_with("Z"));
        const std::string state(object.at("state").as_string());
        std::lock_guard lock(mu_);
        if (seen_.empty() || seen_.back() != state) seen_.push_back(state);
        if (state == "lost" && reason_.empty()) reason_ = object.at("reason").as_string();
      } else {
        ADD_FAILURE() << reply.status << " " << reply.body;
      }
      std::this_thread::sleep_for(40ms);
    }
  }) {}
  ~StatusRecorder() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::string lostReason() {
    std::lock_guard lock(mu_);
    return reason_;
  }

 private:
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::string reason_;
  std::thread thread_;
};

struct FaultCase {
  const char* name;
  // Faults chosen before the start.
  std::vector<std::string> environment;
  // Written to the control file once live: the camera goes away while it streams.
  std::string unplug;
  // Stills asked for after that.
  int stills;
  // The states /api/usb/status went through from live on.
  std::vector<std::string> states;
  // Stills answered with a photo, and the captures the tool was asked for.
  int saved;
  long captures;
  // What the stills that gave no photo said.
  std::vector<std::string_view> failures = {};
  // Stills fetched again from the card by their name after their download failed.
  long cardFetches = 0;
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

class CameraFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CameraFault, StatusSequenceLiveViewAndStills) {
  const FaultCase& c = GetParam();
  CameraService camera(fakeCamera(c.environment));
  ASSERT_EQ(camera.post("/api/usb/start").status, 200);
  StatusRecorder recorder(camera);
  ASSERT_TRUE(testkit::eventually([&] { return !recorder.seen().empty(); }));
  if (!c.unplug.empty()) {
    camera.control(c.unplug);
    ASSERT_TRUE(testkit::eventually([&] { return recorder.seen().size() >= 2; })) << "the loss is seen";
    // Back without a start from anyone: frames again from a new process.
    ASSERT_TRUE(testkit::eventually([&] { return recorder.seen().back() == "live" && frame(camera).status == 200; },
                                    90s));
    EXPECT_FALSE(recorder.lostReason().empty());
  }
  int saved = 0;
  std::vector<std::string> failures;
  for (int i = 0; i < c.stills; ++i) {
    const Reply reply = camera.post("/api/usb/still");
    if (reply.status == 200) {
      // Every answer is the camera's photo or says why there is none: nothing is lost unsaid.
      EXPECT_GT(fake::commentNumber(reply.body, "mirelo-still"), 0);
      ++saved;
      // The answer names the original on the card, and the saved photo's sidecar keeps it.
      const std::string file = reply.header("X-Camera-File");
      EXPECT_TRUE(std::regex_match(file, std::regex(R"(/store_00010001/DCIM/100CANON/IMG_\d{4}\.JPG)"))) << file;
      const std::string capture = std::string(31, 'c') + std::to_string(i);
      ASSERT_EQ(camera.post("/api/history/save?capture=" + capture + "&camera=" + file, reply.body).status, 200);
      EXPECT_EQ(testkit::readText(camera.dataPath("history/" + capture + ".jpg.camera")), file + "\n");
    } else {
      EXPECT_EQ(reply.status, 503);
      boost::json::value parsed;
      ASSERT_TRUE(parseFirstValue(reply.body, parsed).ok()) << reply.body;
      failures.emplace_back(parsed.as_object().at("error").as_string());
    }
    // The next shot waits for the live view, as the page's shutter does.
    EXPECT_TRUE(testkit::eventually([&] { return recorder.seen().back() == "live"; }));
  }
  // The live view is back after the stills, and stays usable.
  EXPECT_TRUE(testkit::eventually([&] { return frame(camera).status == 200; }));
  // Each still has answered by now; its last state is the one the recorder sees next.
  EXPECT_TRUE(testkit::eventually([&] { return recorder.seen().back() == "live"; }));
  recorder.stop();
  EXPECT_EQ(recorder.seen(), c.states);
  EXPECT_EQ(saved, c.saved);
  EXPECT_EQ(count(camera.runs(), kCapture), c.captures);
  EXPECT_EQ(failures, std::vector<std::string>(c.failures.begin(), c.failures.end()));
  const auto runs = camera.runs();
  EXPECT_EQ(std::count_if(runs.begin(), runs.end(), [](const auto& run) { return run.find("--get-file") != run.npos; }),
            c.cardFetches);
}

constexpr std::string_view kNoFocus = "相机未能对焦，请再拍一次";

INSTANTIATE_TEST_SUITE_P(
    Usb, CameraFault,
    ::testing::Values(
        // Away for a few searches, and for several times the longest pause between them.
        FaultCase{"UnpluggedBrieflyThenBack", {}, "FAKE_CAMERA_UNPLUG_MS=300\n", 1, {"live", "lost", "live", "busy", "live"}, 1, 1},
        FaultCase{"UnpluggedPastTheLongestSearchThenBack",
                  {},
                  "FAKE_CAMERA_UNPLUG_MS=" + std::to_string((shortTimings().longestSearch * 7).count()) + "\n",
                  1,
                  {"live", "lost", "live", "busy", "live"},
                  1,
                  1},
        FaultCase{"FocusFailsOnce", {"FAKE_CAMERA_FOCUS_FAIL=1"}, "", 1, {"live", "busy", "live"}, 1, 2},
        // The second still after two failed captures works: no replug needed.
        FaultCase{"FocusFailsTwice", {"FAKE_CAMERA_FOCUS_FAIL=2"}, "", 2, {"live", "busy", "live", "busy", "live"}, 1, 3, {kNoFocus}},
        // A still as long as frames may stop before the camera counts as lost.
        FaultCase{"LateStill", {"FAKE_CAMERA_STILL_DELAY_MS=" + std::to_string(shortTimings().stallLimit.count())}, "", 1,
                  {"live", "busy", "live"}, 1, 1},
        FaultCase{"BusyOnce", {"FAKE_CAMERA_BUSY=1"}, "", 1, {"live", "busy", "live"}, 1, 2},
        // The shutter fired but the download failed: the still comes from the card, not a retake.
        FaultCase{"DownloadFailsOnce", {"FAKE_CAMERA_DOWNLOAD_FAIL=1"}, "", 1, {"live", "busy", "live"}, 1, 1, {}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Recording the live view for a boomerang --------------------------------------------------

struct RecordingCase {
  const char* name;
  std::vector<std::string> environment;
  std::string target;
  // Written to the control file while the recording runs: a fault of the camera meanwhile.
  std::string fault;
  int status;
  // The error, or the frames the answer holds at least and at most.
  std::string_view error;
  std::size_t fewest = 0, most = 0;
  // Whether the live view is started first.
  bool live = true;
};

void PrintTo(const RecordingCase& c, std::ostream* out) { *out << c.name; }

class Recording : public ::testing::TestWithParam<RecordingCase> {};

TEST_P(Recording, AnswersTheFramesOrWhyNone) {
  const RecordingCase& c = GetParam();
  CameraService camera(fakeCamera(c.environment));
  if (c.live) {
    ASSERT_EQ(camera.post("/api/usb/start").status, 200);
  }
  std::thread fault;
  if (!c.fault.empty()) {
    fault = std::thread([&] {
      std::this_thread::sleep_for(300ms);
      camera.control(c.fault);
    });
  }
  const Reply reply = camera.post(c.target);
  if (fault.joinable()) fault.join();
  ASSERT_EQ(reply.status, c.status) << reply.body;
  if (c.status != 200) {
    EXPECT_EQ(reply.body, errorReply(c.error));
    EXPECT_EQ(reply.header("X-Frame-Lengths"), "");
    return;
  }
  EXPECT_EQ(reply.header("Cache-Control"), "no-store");
  // The body cut by the lengths gives whole frames, each a new one: numbered one after the other.
  const auto numbers = [](const std::string& list) {
    std::vector<long> out;
    std::istringstream items(list);
    for (std::string item; std::getline(items, item, ',');) out.push_back(std::stol(item));
    return out;
  };
  const std::vector<long> lengths = numbers(reply.header("X-Frame-Lengths")), times = numbers(reply.header("X-Frame-Times"));
  ASSERT_EQ(lengths.size(), times.size());
  EXPECT_GE(lengths.size(), c.fewest);
  EXPECT_LE(lengths.size(), c.most);
  EXPECT_EQ(times.front(), 0);
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  std::size_t at = 0;
  long previous = -1;
  for (const long signedLength : lengths) {
    const auto length = static_cast<std::size_t>(signedLength);
    ASSERT_LE(at + length, reply.body.size());
    const std::string_view jpeg(reply.body.data() + at, length);
    EXPECT_TRUE(jpeg.starts_with("\xFF\xD8\xFF") && jpeg.ends_with("\xFF\xD9"));
    const long number = fake::commentNumber(jpeg, "mirelo-frame");
    if (previous >= 0) {
      EXPECT_EQ(number, previous + 1);
    }
    previous = number;
    at += length;
  }
  EXPECT_EQ(at, reply.body.size());
  // The live view goes on as before.
  EXPECT_EQ(frame(camera).status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Usb, Recording,
    ::testing::Values(
        // A second at the fake camera's 30 frames a second; a loaded machine may lose a few.
        RecordingCase{"ASecond", {}, "/api/usb/record?ms=1000", "", 200, "", 15, 31},
        // 60 frames a second for 4 s would be 240: the frames' bound ends it.
        RecordingCase{"FramesBound", {"FAKE_CAMERA_FPS=60"}, "/api/usb/record?ms=4000", "", 200, "", 96, 96},
        RecordingCase{"TooLong", {}, "/api/usb/record?ms=4001", "", 400, "动图时长须在 500 到 4000 毫秒之间"},
        RecordingCase{"TooShort", {}, "/api/usb/record?ms=100", "", 400, "动图时长须在 500 到 4000 毫秒之间"},
        RecordingCase{"NoLength", {}, "/api/usb/record?ms=2s", "", 400, "动图时长须在 500 到 4000 毫秒之间"},
        RecordingCase{"NoLiveView", {}, "/api/usb/record?ms=1000", "", 503, kRecordingLost, 0, 0, false},
        // Frames stop for longer than the gap allowed, and come again.
        RecordingCase{"Gap", {}, "/api/usb/record?ms=2000", "FAKE_CAMERA_PAUSE_MS=800\n", 503, kRecordingGap},
        RecordingCase{"CameraLost", {}, "/api/usb/record?ms=2000", "FAKE_CAMERA_UNPLUG_MS=3000\n", 503, kRecordingLost}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsbRoutes, OneRecordingAtATime) {
  CameraService camera(fakeCamera());
  ASSERT_EQ(camera.post("/api/usb/start").status, 200);
  Reply first;
  std::thread running([&] { first = camera.post("/api/usb/record?ms=1500"); });
  std::this_thread::sleep_for(300ms);
  const Reply second = camera.post("/api/usb/record?ms=1000");
  running.join();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, errorReply(kRecordingBusy));
}

TEST(UsbRoutes, AutoPowerOffIsTurnedOffOnConnectOrTheStatusSaysSo) {
  const struct {
    std::string_view mode, reason;
  } cases[] = {
      {"ok", ""},
      {"missing", ""},
      {"refuse", "未能关闭相机的自动关机，请在相机菜单中关闭"},
  };
  for (const auto& c : cases) {
    CameraService camera(fakeCamera({"FAKE_CAMERA_AUTOPOWEROFF=" + std::string(c.mode)}));
    ASSERT_EQ(camera.post("/api/usb/start").status, 200) << c.mode;
    boost::json::value parsed;
    ASSERT_TRUE(parseFirstValue(camera.get("/api/usb/status").body, parsed).ok());
    EXPECT_EQ(parsed.at("state").as_string(), "live") << c.mode;
    EXPECT_EQ(parsed.at("reason").as_string(), c.reason) << c.mode;
    EXPECT_NE(camera.log().find(std::string(kPowerOff) + " CAMLIBS="), std::string::npos) << c.mode;
  }
}

TEST(UsbRoutes, StatusBeforeAnyStartAndAfterAStop) {
  CameraService camera(fakeCamera());
  const auto state = [&] {
    boost::json::value parsed;
    const Reply reply = camera.get("/api/usb/status");
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(parseFirstValue(reply.body, parsed).ok()) << reply.body;
    const auto& object = parsed.as_object();
    return std::string(object.at("state").as_string()) + " " + std::string(object.at("reason").as_string());
  };
  EXPECT_EQ(state(), "absent 相机未连接");
  ASSERT_EQ(camera.post("/api/usb/start").status, 200);
  EXPECT_EQ(state(), "live ");
  ASSERT_EQ(camera.post("/api/usb/stop").status, 200);
  EXPECT_EQ(state(), "absent 相机未连接");
}

}  // namespace
}  // namespace mirelo

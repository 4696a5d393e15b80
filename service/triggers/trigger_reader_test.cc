// The booth's buttons against fake input devices: named pipes in a watched folder, written with
// the kernel's own event records, standing for the devices this machine does not have.
#include "trigger_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "app.h"
#include "files.h"
#include "json.h"
#include "news_hub.h"
#include "testing/in_process.h"
#include "testing/testkit.h"
#include "triggers.h"

namespace mirelo {
namespace {

using namespace std::chrono_literals;
using testkit::eventually;
using testkit::TempDir;

// A device plugged into `folder`: a pipe made beside it and moved in whole, so that the reader
// never sees a node half made; its presses stay in the pipe until the reader opens it.
class FakeDevice {
 public:
  FakeDevice(const TempDir& root, std::string name) : path_((root / "input" / name).string()) {
    const std::string staging = (root / ("staging-" + name)).string();
    EXPECT_EQ(mkfifo(staging.c_str(), 0600), 0);
    // Read and write, so that opening does not wait for a reader.
    fd_ = open(staging.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(rename(staging.c_str(), path_.c_str()), 0);
  }
  ~FakeDevice() { unplug(); }

  // A press and its release of `code` at `at` on the device's clock.
  void press(int code, std::chrono::milliseconds at) {
    const auto record = [&](int type, int eventCode, int value) {
      input_event event{};
      event.input_event_sec = at.count() / 1000;
      event.input_event_usec = (at.count() % 1000) * 1000;
      event.type = static_cast<std::uint16_t>(type);
      event.code = static_cast<std::uint16_t>(eventCode);
      event.value = value;
      return event;
    };
    const input_event events[] = {record(EV_KEY, code, 1), record(EV_SYN, SYN_REPORT, 0), record(EV_KEY, code, 0),
                                  record(EV_SYN, SYN_REPORT, 0)};
    ASSERT_EQ(write(fd_, events, sizeof events), static_cast<ssize_t>(sizeof events));
  }
  // The node goes first, as udev removes it, then the device's end.
  void unplug() {
    if (fd_ < 0) return;
    unlink(path_.c_str());
    close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The devices a test plugs in: a USB foot switch and a big button known by its name alone.
ErrorOr<InputIdentity> fakeIdentity(int, const std::string& path) {
  const std::string name = path.substr(path.rfind('/') + 1);
  if (name.starts_with("event-foot")) return InputIdentity{.name = "FootSwitch", .vendor = 0x0c45, .product = 0x7403};
  if (name.starts_with("event-button")) return InputIdentity{.name = "Big Button"};
  if (name.starts_with("event-keyboard")) return InputIdentity{.name = "Keyboard", .vendor = 0x046d, .product = 0xc31c};
  return Status::NotFound(path + ": no keys");
}

TriggerSourceOptions fakeSource(const TempDir& root) {
  std::filesystem::create_directory(root / "input");
  return {.folder = (root / "input").string(), .watch = TriggerSourceOptions::Watch::Folder, .identify = fakeIdentity};
}

const TriggerMap kMap{{
    {.device = "0c45:7403", .code = KEY_B, .action = "capture"},
    {.device = "Big Button", .code = KEY_ENTER, .action = "confirm"},
    {.device = "Big Button", .code = KEY_RIGHT, .action = "next"},
}};

// The actions the news carries, in order: `count` of them, and any that came with them (one
// too many shows).
std::vector<std::string> actionsIn(NewsListener& listener, std::size_t count) {
  std::vector<std::string> actions;
  std::vector<NewsEvent> events;
  const auto take = [&](std::chrono::milliseconds wait) {
    events.clear();
    const auto waited = listener.next(events, wait);
    for (const auto& event : events) {
      if (event.kind != "trigger") continue;
      boost::json::value parsed;
      EXPECT_TRUE(parseFirstValue(event.data, parsed).ok());
      actions.push_back(std::string(parsed.at("action").as_string()) + "@" + std::string(parsed.at("device").as_string()));
    }
    return waited != NewsListener::Wait::Ended;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (actions.size() < count && std::chrono::steady_clock::now() < deadline)
    if (!take(200ms)) return actions;
  take(50ms);
  return actions;
}

bool seen(const TriggerReader& reader, std::string_view name) {
  const auto devices = reader.devices();
  return std::any_of(devices.begin(), devices.end(), [&](const TriggerDevice& device) { return device.name == name; });
}

TEST(TriggerReader, PressesBecomeActionsOnTheNewsInOrderOnceEach) {
  TempDir root;
  NewsHub news;
  auto subscription = news.subscribe("");
  TriggerReader reader(fakeSource(root), kMap, [&](TriggerAction action, const TriggerDevice& device) {
    news.publish(kTriggerNews, triggerNews(action, device.name));
  });
  auto foot = std::make_unique<FakeDevice>(root, "event-foot");
  reader.start();
  FakeDevice button(root, "event-button");  // plugged in after the start

  struct Press {
    FakeDevice* device;
    int code;
    std::chrono::milliseconds at;
    const char* why;  // for the reader of the table
  };
  const Press presses[] = {
      {foot.get(), KEY_B, 1000ms, "mapped"},
      {foot.get(), KEY_B, 1020ms, "a bounce within the debounce time: nothing"},
      {foot.get(), KEY_B, 1060ms, "still bouncing, measured from the last contact: nothing"},
      {foot.get(), KEY_A, 1200ms, "an unmapped key: nothing"},
      {foot.get(), KEY_B, 1300ms, "a new press after a quiet spell"},
  };
  for (const auto& press : presses) press.device->press(press.code, press.at);
  EXPECT_EQ(actionsIn(subscription->listener(), 2), (std::vector<std::string>{"capture@FootSwitch", "capture@FootSwitch"}));

  ASSERT_TRUE(eventually([&] { return seen(reader, "Big Button"); }, 20s)) << "the device plugged in later";
  button.press(KEY_RIGHT, 10ms);
  button.press(KEY_RIGHT, 20ms);  // a bounce
  button.press(KEY_B, 500ms);     // the foot switch's key, not this device's
  button.press(KEY_ENTER, 600ms);
  EXPECT_EQ(actionsIn(subscription->listener(), 2), (std::vector<std::string>{"next@Big Button", "confirm@Big Button"}));

  // Unplugged, then plugged in again: the same key works with no restart.
  foot->unplug();
  ASSERT_TRUE(eventually([&] { return !seen(reader, "FootSwitch"); }, 20s));
  foot = std::make_unique<FakeDevice>(root, "event-foot");
  foot->press(KEY_B, 100ms);  // the new device's clock starts again: not a bounce of the old one
  EXPECT_EQ(actionsIn(subscription->listener(), 1), (std::vector<std::string>{"capture@FootSwitch"}));
  button.press(KEY_RIGHT, 900ms);
  EXPECT_EQ(actionsIn(subscription->listener(), 1), (std::vector<std::string>{"next@Big Button"}))
      << "nothing else came before it";
}

TEST(TriggerReader, ClaimsOnlyTheMappedDevicesAndSaysWhyAGrabFailed) {
  TempDir root;
  const auto source = fakeSource(root);
  FakeDevice foot(root, "event-foot");
  FakeDevice keyboard(root, "event-keyboard");
  FakeDevice other(root, "event-sensor");  // no keys: not a trigger
  TriggerReader reader(source, kMap, {});
  reader.start();
  ASSERT_TRUE(eventually([&] { return reader.devices().size() == 2; }, 20s));
  const auto devices = reader.devices();
  ASSERT_EQ(devices[0].name, "FootSwitch");
  EXPECT_EQ(devices[0].id, "0c45:7403");
  // A pipe is no input device: the kernel refuses the grab, and the settings say so.
  EXPECT_FALSE(devices[0].grabbed);
  EXPECT_EQ(devices[0].grabError, std::string("无法独占此设备：") + std::strerror(ENOTTY));
  EXPECT_EQ(devices[1].name, "Keyboard");
  EXPECT_EQ(devices[1].grabError, "") << "a device no binding names is left to the desktop";

  // A new mapping that names the keyboard asks for it too, before setMap returns; the foot
  // switch is let go.
  reader.setMap({{{.device = "046d:c31c", .code = KEY_SPACE, .action = "capture"}}});
  EXPECT_EQ(reader.devices()[1].grabError, std::string("无法独占此设备：") + std::strerror(ENOTTY));
  EXPECT_EQ(reader.devices()[0].grabError, "");
}

TEST(TriggerReader, LearnsTheNextKeyWithoutActingOnIt) {
  TempDir root;
  int actions = 0;
  TriggerReader reader(fakeSource(root), kMap, [&](TriggerAction, const TriggerDevice&) { ++actions; });
  FakeDevice foot(root, "event-foot");
  reader.start();
  ASSERT_TRUE(eventually([&] { return seen(reader, "FootSwitch"); }, 20s));
  std::thread presser([&] {
    std::this_thread::sleep_for(100ms);
    foot.press(KEY_B, 1000ms);
  });
  const auto key = reader.learn(20s);
  presser.join();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->device, "0c45:7403");
  EXPECT_EQ(key->code, KEY_B);
  EXPECT_EQ(actions, 0) << "the press that was learnt starts nothing";
}

// The mapping through the settings' routes: stored whole with its version, refused whole.
TEST(TriggerRoutes, SavesTheMappingAtomicallyAndRefusesABadOneWhole) {
  testkit::InProcessService service;
  const std::string file = service.dataDir() + "/triggers.json";
  const std::string good = R"({"bindings":[{"device":"0c45:7403","code":48,"action":"capture"}]})";
  ASSERT_EQ(service.post("/api/triggers", good).status, 200);
  const auto stored = readFile(file);
  ASSERT_TRUE(stored.ok());
  boost::json::value parsed;
  ASSERT_TRUE(parseFirstValue(*stored, parsed).ok());
  EXPECT_EQ(parsed.at("version"), 1);
  EXPECT_EQ(parsed.at("bindings").at(0).at("action"), "capture");

  const struct {
    const char* body;
    const char* error;
  } refused[] = {
      {R"({"bindings":[{"device":"0c45:7403","code":48,"action":"explode"}]})", "动作无效"},
      {R"({"bindings":[{"device":"","code":48,"action":"capture"}]})", "设备无效"},
      {R"({"bindings":[{"device":"0c45:7403","code":99999,"action":"capture"}]})", "按键无效"},
      {R"({"bindings":"all"})", "按键设置无效"},
  };
  for (const auto& [body, error] : refused) {
    const auto reply = service.post("/api/triggers", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_NE(reply.body.find(error), std::string::npos) << reply.body;
    EXPECT_EQ(readFile(file).value(), *stored) << "the stored mapping is kept: " << body;
  }
  const auto state = service.get("/api/triggers");
  EXPECT_EQ(state.status, 200);
  EXPECT_NE(state.body.find(R"("action":"capture")"), std::string::npos);
  EXPECT_EQ(service.requestAsGiven("POST", "/api/triggers", good).status, 403) << "the page token is asked";
}

// The HTTP trigger: only a key made in the settings and not revoked presses the shutter, once a
// request, and no more often than the limit.
TEST(HttpTrigger, OnlyALiveKeyPressesAndEachRefusalStartsNothing) {
  testkit::InProcessService service;
  auto subscription = service.app().news().subscribe("");
  const auto made = [&] {
    const auto reply = service.post("/api/triggers/keys");
    EXPECT_EQ(reply.status, 200) << reply.body;
    boost::json::value parsed;
    EXPECT_TRUE(parseFirstValue(reply.body, parsed).ok());
    return std::pair{std::string(parsed.at("id").as_string()), std::string(parsed.at("key").as_string())};
  };
  const auto [revokedId, revokedKey] = made();
  const auto [id, key] = made();
  ASSERT_EQ(service.post("/api/triggers/keys/revoke", R"({"id":")" + revokedId + R"("})").status, 200);
  const auto stored = readFile(service.dataDir() + "/trigger-keys.json");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->find(key), std::string::npos) << "only the key's hash is kept";
  EXPECT_NE(stored->find(R"("version":1)"), std::string::npos);

  const std::string capture = R"({"action":"capture"})";
  const testkit::Headers pageHeaders = {{"Origin", "http://" + service.host()}, {"X-Mirelo-Token", service.token()}};
  const struct {
    testkit::Headers headers;
    const char* who;
  } refused[] = {
      {{}, "no key"},
      {{{"Authorization", "Bearer " + std::string(32, '0')}}, "a wrong key"},
      {pageHeaders, "the page's token alone"},
      {{{"Authorization", "Bearer " + service.token()}}, "the page's token as a key"},
      {{{"Authorization", "Bearer " + revokedKey}}, "a revoked key"},
      {{{"Authorization", key}}, "the key without Bearer"},
  };
  for (const auto& [headers, who] : refused) {
    const auto reply = service.requestAsGiven("POST", "/api/trigger", capture, headers);
    EXPECT_EQ(reply.status, 401) << who;
    EXPECT_EQ(reply.body, "{\"error\":\"未授权\"}\n") << who;
  }
  const testkit::Headers withKey = {{"Authorization", "Bearer " + key}};
  EXPECT_EQ(service.requestAsGiven("POST", "/api/trigger", R"({"action":"explode"})", withKey).status, 400);
  EXPECT_EQ(service.requestAsGiven("POST", "/api/trigger", capture, withKey).status, 202);
  EXPECT_EQ(actionsIn(subscription->listener(), 1), (std::vector<std::string>{"capture@HTTP"}))
      << "one press, and nothing from the refused ones";

  // Past the limit within its window: refused, and again nothing starts.
  for (std::size_t i = 1; i < kHttpTriggerLimit; ++i)
    EXPECT_EQ(service.requestAsGiven("POST", "/api/trigger", R"({"action":"next"})", withKey).status, 202);
  EXPECT_EQ(service.requestAsGiven("POST", "/api/trigger", capture, withKey).status, 429);
  EXPECT_EQ(actionsIn(subscription->listener(), kHttpTriggerLimit - 1),
            std::vector<std::string>(kHttpTriggerLimit - 1, "next@HTTP"));
}

}  // namespace
}  // namespace mirelo

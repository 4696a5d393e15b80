/*
 * Feeds JSON messages to a Bridge and checks the replies, then checks the free policy functions
 * against tables of addresses. The fixture joins the bridge to a recording fake host and to a
 * device handler that answers a single action. A message goes in through send, and errorOf or
 * resultOf turns the collected replies into one value to compare. Every TEST_F starts with a fresh
 * fixture, but the rows of a table share it, so state set by one row is seen by the next.
 */
#include "bridge.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace mirelo::desktop {
namespace {

namespace json = boost::json;

// Stands in for the window and the system: it answers from plain fields that a test sets
// beforehand and records what the bridge asked for.
struct FakeHost : BridgeHost {
  bool splash = true;
  std::vector<std::string> readyPaths;
  CameraAccess access = CameraAccess::Authorized;
  // Holds the callback of a camera request until a test runs it; empty means that nobody was
  // asked.
  std::function<void()> pendingCameraAnswer;
  int settingsOpened = 0;
  bool isFullscreen = false;
  // Empty until setNightMode is called, which keeps "never set" apart from "set to light".
  std::optional<bool> nightMode;

  bool homeReady(std::string_view path) override {
    readyPaths.emplace_back(path);
    // The answer is the inverse of the field: with the splash still up (true) the page is told
    // reveal false.
    return !splash;
  }
  CameraAccess cameraAccess() override { return access; }
  void requestCameraAccess(std::function<void()> answered) override { pendingCameraAnswer = std::move(answered); }
  bool openCameraSettings() override {
    ++settingsOpened;
    return true;
  }
  bool fullscreen() override { return isFullscreen; }
  void toggleFullscreen() override { isFullscreen = !isFullscreen; }
  void setNightMode(bool dark) override { nightMode = dark; }
  std::vector<std::string> shooting;
  bool offline = false;
  bool offlineEntry() override { return offline; }
  void setOfflineEntry(bool chosen) override { offline = chosen; }
  void rememberShooting(const std::string& event, const std::string& paper) override {
    shooting.push_back(event + "/" + paper);
  }
};

// The order of the members matters: they are built from top to bottom, the bridge is given host by
// reference, and its handler writes to deviceActionsSeen, so both stand before it.
struct BridgeTest : ::testing::Test {
  FakeHost host;
  std::vector<std::string> deviceActionsSeen;
  Bridge bridge{host,
                [this](const json::object& message, ReplyHandler reply) {
                  // Both at and as_string throw when the action is missing or not a text, so this
                  // line relies on the bridge checking the body before it offers the message here.
                  const std::string action(message.at("action").as_string());
                  deviceActionsSeen.push_back(action);
                  // Returning false without touching reply leaves the message, and the duty to
                  // answer it, to the bridge's own actions.
                  if (action != "printers") return false;
                  reply(Reply::success(json::object{{"printers", json::array{}}}));
                  return true;
                },
                "http://127.0.0.1:18776/"};
  const Sender home{true, "http://127.0.0.1:18776/"};

  // Sends one message and returns its answers (one, or none while it is pending).
  std::vector<Reply> send(const Sender& sender, std::string_view body) {
    // Shared with the callback because a camera request may be answered after send has returned.
    // The caller gets a copy, so a reply that arrives later does not show up in it.
    auto answers = std::make_shared<std::vector<Reply>>();
    json::error_code error;
    // With an error code, parse yields null instead of throwing on text that is not JSON; that is
    // how the "undefined" row reaches the bridge as a null body.
    json::value value = json::parse(body, error);
    bridge.receive(sender, value, [answers](Reply reply) { answers->push_back(std::move(reply)); });
    return *answers;
  }
  static std::string errorOf(const std::vector<Reply>& answers) {
    // Asking for exactly one entry makes a missing reply, a second reply or an unexpected success
    // all fail the comparison, which checks the one-reply rule along the way.
    return answers.size() == 1 && !answers[0].ok ? answers[0].error : "(not one error)";
  }
  static json::value resultOf(const std::vector<Reply>& answers) {
    return answers.size() == 1 && answers[0].ok ? answers[0].result : json::value("(not one result)");
  }
};

TEST_F(BridgeTest, RefusesForeignSendersAndMalformedBodies) {
  struct Case {
    const char* name;
    Sender sender;
    const char* body;
  } cases[] = {
      {"sub-frame of the same origin", {false, "http://127.0.0.1:18776/"}, R"({"action":"status"})"},
      {"localhost instead of 127.0.0.1", {true, "http://localhost:18776/"}, R"({"action":"status"})"},
      {"another port", {true, "http://127.0.0.1:8768/"}, R"({"action":"status"})"},
      {"default port", {true, "http://127.0.0.1/"}, R"({"action":"status"})"},
      {"another site", {true, "https://example.com/"}, R"({"action":"status"})"},
      {"no address", {true, "about:blank"}, R"({"action":"status"})"},
      {"body not an object", {true, "http://127.0.0.1:18776/"}, R"(["status"])"},
      {"body not JSON", {true, "http://127.0.0.1:18776/"}, "undefined"},
      {"action missing", {true, "http://127.0.0.1:18776/"}, R"({"dark":true})"},
      {"action not a text", {true, "http://127.0.0.1:18776/"}, R"({"action":7})"},
  };
  // A malformed body from the right page gets the same text as a foreign sender, so one
  // expectation serves all rows.
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(send(c.sender, c.body)), "不允许的来源") << c.name;
  }
  // The device handler must not even see a refused message: the checks run before it is asked.
  EXPECT_TRUE(deviceActionsSeen.empty());
  EXPECT_TRUE(host.readyPaths.empty());
}

TEST_F(BridgeTest, DeviceActionsComeFirstThenPermissionActions) {
  EXPECT_EQ(resultOf(send(home, R"({"action":"printers"})")), json::parse(R"({"printers":[]})"));
  EXPECT_EQ(errorOf(send(home, R"({"action":"launchRockets"})")), "不支持的权限操作");
  EXPECT_EQ(resultOf(send(home, R"({"action":"status"})")), json::parse(R"({"allowed":true,"camera":"已允许"})"));
  // The unknown action and status are in the list too, since the handler is offered a message
  // before the bridge looks at its own table.
  EXPECT_EQ(deviceActionsSeen, (std::vector<std::string>{"printers", "launchRockets", "status"}));
}

// The rows are a sequence on one host and cannot be reordered freely. The fullscreen row turns the
// status from false to true, and offlineEntry still reads false until the row that stores true;
// the refused "yes" lies between them.
TEST_F(BridgeTest, PermissionActions) {
  struct Case {
    const char* body;
    const char* result;  // or the error text when it starts with "!"
  } cases[] = {
      {R"({"action":"status"})", R"({"allowed":true,"camera":"已允许"})"},
      {R"({"action":"settings"})", R"({"allowed":true,"camera":"已允许"})"},
      {R"({"action":"request"})", R"({"allowed":true,"camera":"已允许"})"},
      {R"({"action":"fullscreenStatus"})", R"({"fullscreen":false})"},
      {R"({"action":"fullscreen"})", R"({"ok":true})"},
      {R"({"action":"fullscreenStatus"})", R"({"fullscreen":true})"},
      {R"({"action":"appearance","dark":"true"})", "!显示模式无效"},
      {R"({"action":"appearance"})", "!显示模式无效"},
      {R"({"action":"appearance","dark":true})", R"({"ok":true})"},
      {R"({"action":"homeReady","extra":1})", R"({"reveal":false})"},
      {R"({"action":"offlineEntry"})", R"({"offline":false})"},
      {R"({"action":"offlineEntry","chosen":"yes"})", "!离线选择无效"},
      {R"({"action":"offlineEntry","chosen":true})", R"({"offline":true})"},
      {R"({"action":"offlineEntry"})", R"({"offline":true})"},
  };
  for (const auto& c : cases) {
    auto answer = send(home, c.body);
    if (c.result[0] == '!') {
      EXPECT_EQ(errorOf(answer), c.result + 1) << c.body;
    } else {
      EXPECT_EQ(resultOf(answer), json::parse(c.result)) << c.body;
    }
  }
  // Access is Authorized throughout, so status and request answer from it directly and the
  // settings row alone opens the settings.
  EXPECT_EQ(host.settingsOpened, 1);
  EXPECT_EQ(host.nightMode, true);
  EXPECT_EQ(host.readyPaths, std::vector<std::string>{"/"});
}

TEST_F(BridgeTest, HomeReadyPassesTheSendersPath) {
  host.splash = false;
  EXPECT_EQ(resultOf(send({true, "http://127.0.0.1:18776/camera?event=a"}, R"({"action":"homeReady"})")),
            json::parse(R"({"reveal":true})"));
  // The query is cut off: "/camera?event=a" arrives at the host as "/camera".
  EXPECT_EQ(host.readyPaths, std::vector<std::string>{"/camera"});
}

// Both the sender's page and the two texts count. The last row repeats the accepted body from the
// home page, whose path is "/", and is refused for that alone.
TEST_F(BridgeTest, OnlyAnEventsShootingPageTellsItsPaper) {
  const Sender camera{true, "http://127.0.0.1:18776/camera?event=gala"};
  struct Case {
    const Sender* sender;
    const char* body;
    bool accepted;
  } cases[] = {
      {&camera, R"({"action":"shootingPaper","event":"gala","paper":"p1"})", true},
      {&camera, R"({"action":"shootingPaper","event":"gala","paper":""})", false},
      {&camera, R"({"action":"shootingPaper","event":"gala"})", false},
      {&camera, R"({"action":"shootingPaper","event":7,"paper":"p1"})", false},
      {&home, R"({"action":"shootingPaper","event":"gala","paper":"p1"})", false},
  };
  for (const auto& c : cases) {
    auto answer = send(*c.sender, c.body);
    if (c.accepted) {
      EXPECT_EQ(resultOf(answer), json::parse(R"({"ok":true})")) << c.body;
    } else {
      EXPECT_EQ(errorOf(answer), kBadShootingPaper) << c.body;
    }
  }
  // One entry for five messages shows that the refused rows never reached the host.
  EXPECT_EQ(host.shooting, std::vector<std::string>{"gala/p1"});
}

TEST_F(BridgeTest, CameraRequestRepliesAfterTheAnswerOrAtOnce) {
  struct Case {
    BridgeHost::CameraAccess before, after;
    bool asks;
    const char* result;
  } cases[] = {
      {BridgeHost::CameraAccess::NotDetermined, BridgeHost::CameraAccess::Authorized, true, R"({"allowed":true,"camera":"已允许"})"},
      {BridgeHost::CameraAccess::NotDetermined, BridgeHost::CameraAccess::Denied, true, R"({"allowed":false,"camera":"已拒绝"})"},
      {BridgeHost::CameraAccess::Denied, BridgeHost::CameraAccess::Denied, false, R"({"allowed":false,"camera":"已拒绝"})"},
      {BridgeHost::CameraAccess::Restricted, BridgeHost::CameraAccess::Restricted, false, R"({"allowed":false,"camera":"受限"})"},
  };
  for (const auto& c : cases) {
    host.access = c.before;
    // Cleared for each row, so that a callback left by an earlier row cannot pass for a new
    // request in the rows that must not ask.
    host.pendingCameraAnswer = nullptr;
    std::vector<Reply> answer;
    // Capturing the local answer by reference works because a pending callback is run before the
    // row ends.
    bridge.receive(home, json::parse(R"({"action":"request"})"), [&](Reply a) { answer.push_back(std::move(a)); });
    EXPECT_EQ(answer.size(), c.asks ? 0u : 1u);
    EXPECT_EQ(static_cast<bool>(host.pendingCameraAnswer), c.asks);
    if (c.asks) {
      // The callback carries no result, so the bridge has to read cameraAccess again when it runs.
      // The new state is therefore set first; a reply built from the old one would not match the
      // row.
      host.access = c.after;
      host.pendingCameraAnswer();
    }
    EXPECT_EQ(resultOf(answer), json::parse(c.result));
  }
}

// The current page decides first: from the home page or an empty address nothing here is refused,
// while from /camera both other paths of the service and other sites are. A changed query, such as
// an added paper, stays on the page.
TEST(Policy, AKioskKeepsAGuestOnTheShootingPage) {
  struct Case {
    const char* current;
    const char* target;
    bool refused;
  } cases[] = {
      {"http://127.0.0.1:18776/camera?event=gala", "http://127.0.0.1:18776/", true},
      {"http://127.0.0.1:18776/camera?event=gala", "http://127.0.0.1:18776/?account=login", true},
      {"http://127.0.0.1:18776/camera?event=gala", "http://127.0.0.1:18776/standalone", true},
      {"http://127.0.0.1:18776/camera?event=gala", "http://127.0.0.1:18776/assets/luts/NOTICE.txt", true},
      {"http://127.0.0.1:18776/camera?event=gala", "https://example.org/", true},
      {"http://127.0.0.1:18776/camera?event=gala", "http://127.0.0.1:18776/camera?event=gala", false},
      {"http://127.0.0.1:18776/camera?event=gala", "http://127.0.0.1:18776/camera?event=gala&paper=p2", false},
      // The home page, before an event was chosen, is the operator's.
      {"http://127.0.0.1:18776/", "http://127.0.0.1:18776/camera?event=gala", false},
      {"", "http://127.0.0.1:18776/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kioskRefuses(c.current, c.target), c.refused) << c.current << " → " << c.target;
}

// The same foreign address appears twice to show that the click alone decides between the browser
// and dropping it. A click does not help "not a url", which has no host to open.
TEST(Policy, NavigationsNewContentAndCapture) {
  const Origin base{"127.0.0.1", 18776};
  struct Case {
    const char* address;
    bool linkClicked;
    NavigationPolicy policy;
  } cases[] = {
      {"http://127.0.0.1:18776/camera?event=a", false, NavigationPolicy::Allow},
      {"http://127.0.0.1:18776/", true, NavigationPolicy::Allow},
      {"about:blank", false, NavigationPolicy::Allow},
      {"blob:http://127.0.0.1:18776/4b0c", false, NavigationPolicy::Allow},
      {"http://localhost:18776/", false, NavigationPolicy::Cancel},
      {"http://127.0.0.1:8768/", false, NavigationPolicy::Cancel},
      {"https://127.0.0.1:18776/", false, NavigationPolicy::Cancel},
      {"data:text/html,hi", false, NavigationPolicy::Cancel},
      {"https://example.com/album", false, NavigationPolicy::Cancel},  // redirects, form posts, scripts
      {"https://example.com/album", true, NavigationPolicy::OpenInBrowser},
      {"not a url", true, NavigationPolicy::Cancel},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(navigationPolicy(c.address, base, c.linkClicked), c.policy) << c.address;
  }

  // Video alone passes; adding audio refuses the whole request. Hosts are compared as written, so
  // localhost does not count as 127.0.0.1.
  EXPECT_TRUE(grantCapture("http://127.0.0.1:18776/camera", base, true, false));
  EXPECT_FALSE(grantCapture("http://127.0.0.1:18776/camera", base, true, true));
  EXPECT_FALSE(grantCapture("http://127.0.0.1:18776/camera", base, false, true));
  EXPECT_FALSE(grantCapture("http://localhost:18776/camera", base, true, false));
}

}  // namespace
}  // namespace mirelo::desktop

// The shell's action tables: every line reachable by its name, through the bridge, and a message
// dispatched to the line it names and to no other.
#include "actions.h"
#include "bridge.h"
#include "device_actions.h"
#include "testing/device_host.h"

#include <gtest/gtest.h>

#include <any>
#include <set>

namespace mirelo::desktop {
namespace {

namespace json = boost::json;
using testkit::MemorySettings;
using testkit::TestHost;

struct IdleBridgeHost : BridgeHost {
  bool homeReady(std::string_view) override { return false; }
  CameraAccess cameraAccess() override { return CameraAccess::Authorized; }
  void requestCameraAccess(std::function<void()>) override {}
  bool openCameraSettings() override { return false; }
  bool fullscreen() override { return false; }
  void toggleFullscreen() override {}
  void setNightMode(bool) override {}
  void rememberShooting(const std::string&, const std::string&) override {}
  bool offlineEntry() override { return false; }
  void setOfflineEntry(bool) override {}
};

// A copy of `table` whose checks only record which line ran and refuse, so nothing is run.
ActionTable probeOf(const ActionTable& table, std::vector<std::string>& reached) {
  std::vector<Action> lines = table.actions();
  for (auto& line : lines) {
    line.check = [&reached, name = line.name](const Message&) -> ErrorOr<std::any> {
      reached.push_back(name);
      return Status::Error("probe");
    };
  }
  return ActionTable(std::move(lines));
}

struct ActionTables : ::testing::Test {
  TestHost host;
  MemorySettings settings;
  DeviceActions device{host, settings, {.serviceBase = "http://127.0.0.1:9/"}};
  IdleBridgeHost bridgeHost;
  Bridge bridge{bridgeHost,
                [this](const json::object& message, ReplyHandler reply) {
                  return device.handleDeviceAction(message, std::move(reply));
                },
                "http://127.0.0.1:18776/"};
};

TEST_F(ActionTables, EveryLineIsReachable) {
  // The bridge offers a message to the device actions first, so a name in both tables would
  // never reach the bridge's own line; a name twice in one table never reaches its second line.
  std::set<std::string> names;
  for (const ActionTable* table : {&device.actions(), &bridge.actions()}) {
    for (const auto& line : table->actions()) {
      EXPECT_FALSE(line.name.empty());
      EXPECT_TRUE(names.insert(line.name).second) << line.name << " is named twice";
      EXPECT_TRUE(line.check && line.run) << line.name;
      EXPECT_EQ(table->find(line.name), &line) << line.name;
    }
  }
  EXPECT_EQ(names.size(), 21u) << "eleven device actions and ten of the bridge's own";
}

TEST_F(ActionTables, AMessageReachesTheLineItNames) {
  for (const ActionTable* table : {&device.actions(), &bridge.actions()}) {
    std::vector<std::string> reached;
    const ActionTable probe = probeOf(*table, reached);
    for (const auto& line : table->actions()) {
      reached.clear();
      std::vector<Reply> replies;
      const json::object message{{"action", line.name}};
      EXPECT_TRUE(probe.dispatch({message, "/"}, [&](Reply reply) { replies.push_back(std::move(reply)); }))
          << line.name;
      EXPECT_EQ(reached, std::vector<std::string>{line.name});
      ASSERT_EQ(replies.size(), 1u) << line.name;
      EXPECT_EQ(replies[0].error, "probe") << line.name;
    }
    // Names no line has, or no name at all: not taken, nothing answered.
    for (const auto& message : {json::object{{"action", "launchRockets"}}, json::object{{"action", "Printers"}},
                                json::object{{"action", 7}}, json::object{}}) {
      reached.clear();
      bool answered = false;
      EXPECT_FALSE(probe.dispatch({message, "/"}, [&](Reply) { answered = true; })) << json::serialize(message);
      EXPECT_TRUE(reached.empty());
      EXPECT_FALSE(answered);
    }
  }
}

}  // namespace
}  // namespace mirelo::desktop

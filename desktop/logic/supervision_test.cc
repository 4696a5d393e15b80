/*
 * Tests the restart policy on its own and then the supervisor over a fake platform with a
 * hand-driven clock. Delayed actions wait in a map ordered by due time until run reaches them, and
 * probes wait until answerProbes gives them a status. A test ends the service by calling exited,
 * moves the clock to let the restart happen, and reads spawns, reloads, alerts and log lines to
 * see what was done.
 */
#include "supervision.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

namespace mirelo::desktop {
namespace {

TEST(RestartPolicy, DoublesTheDelayAndGivesUpAfterFiveTriesWithinTwoMinutes) {
  struct Case {
    double at;
    std::optional<double> delay;
  } cases[] = {
      {0, 0.5}, {1, 1}, {3, 2}, {6, 4}, {11, 8},
      {20, std::nullopt},   // a sixth end within two minutes of the first try
      {119, std::nullopt},
      {120, 8},              // the first try has left the window: one try is free again
      {121, 8},
      {122, std::nullopt},
      {400, 0.5},            // a quiet spell starts over
  };
  RestartPolicy policy;
  // The rows share one policy and build on each other. At 120 the try of 0 leaves the window, four
  // remain and the delay is 8; at 122 the tries of 3, 6, 11, 120 and 121 fill it again.
  for (const auto& c : cases) EXPECT_EQ(policy.exited(c.at), c.delay) << "at " << c.at;
}

// A platform with a hand-driven clock whose service starts when asked and records the rest.
struct FakeServicePlatform : ServicePlatform {
  double now = 100;
  std::multimap<double, std::function<void()>> delayed;
  std::vector<double> spawns;  // when the service was started
  bool spawnFails = false;
  int stops = 0;
  std::vector<std::string> log, alerts;
  std::vector<std::function<void(int)>> probes;
  int reloads = 0;

  double uptime() override { return now; }
  // Stored under the absolute due time, so a delay counts from the moment it was asked for.
  void after(double seconds, std::function<void()> action) override { delayed.emplace(now + seconds, std::move(action)); }
  void get(const std::string& address, double, std::function<void(int)> done) override {
    EXPECT_EQ(address, "http://127.0.0.1:18776/api/ready");
    probes.push_back(std::move(done));
  }
  bool spawnService(std::string& error) override {
    if (spawnFails) {
      error = "No such file or directory";
      return false;
    }
    spawns.push_back(now);
    return true;
  }
  void stopService() override { ++stops; }
  void appendToLog(const std::string& line) override { log.push_back(line); }
  std::string logPath() override { return "/state/client-desktop.log"; }
  void reloadPage() override { ++reloads; }
  void alert(const std::string& title, const std::string& message) override { alerts.push_back(title + "/" + message); }

  // Runs what falls due within the next `seconds`, in order.
  void run(double seconds) {
    const double end = now + seconds;
    while (!delayed.empty() && delayed.begin()->first <= end + 1e-9) {
      // Taken out of the map before it runs, because the action may add new ones, which also run
      // if they fall due in time.
      auto due = delayed.extract(delayed.begin());
      // The clock stands at the action's own time while it runs, so spawn times and follow-up
      // delays are exact.
      now = due.key();
      due.mapped()();
    }
    now = end;
  }
  void answerProbes(int status) {
    // The list is emptied first, so a probe is answered once and a new one waits for the next
    // call.
    for (auto& probe : std::exchange(probes, {})) probe(status);
  }
};

constexpr const char* kGaveUp = "本地服务已停止/本地服务接连意外退出，已不再重新启动。请查看日志：/state/client-desktop.log";

struct ServiceSupervisorTest : ::testing::Test {
  FakeServicePlatform platform;
  ServiceSupervisor supervisor{platform, "http://127.0.0.1:18776/"};
};

TEST_F(ServiceSupervisorTest, RestartsAfterADoublingDelayAndGivesUpAfterFiveTriesInTwoMinutes) {
  // An empty optional means the service started.
  ASSERT_FALSE(supervisor.start());
  std::vector<double> delays;
  for (int end = 0; end < 6; ++end) {
    const double endedAt = platform.now;
    const size_t spawned = platform.spawns.size();
    supervisor.exited("signal 9");
    // 20 s outlasts the longest delay of 8 s. The six ends fall between 100 and 200, all inside
    // one 120 s window.
    platform.run(20);
    // The sixth end starts nothing, so it adds no delay to the list.
    if (platform.spawns.size() > spawned) delays.push_back(platform.spawns.back() - endedAt);
  }
  EXPECT_EQ(delays, (std::vector<double>{0.5, 1, 2, 4, 8}));
  EXPECT_EQ(platform.alerts, std::vector<std::string>{kGaveUp});
  ASSERT_EQ(platform.log.size(), 6u);
  EXPECT_EQ(platform.log[0], "---- Mirelo: the service ended (signal 9); it is started again");
  EXPECT_EQ(platform.log[5], "---- Mirelo: the service ended (signal 9); too many ends in a row, it is not started again");
  EXPECT_FALSE(supervisor.running());
}

TEST_F(ServiceSupervisorTest, ARestartThatAnswersReloadsThePageOnce) {
  supervisor.start();
  supervisor.exited("status 1");
  platform.run(0.5);
  // One spawn from start and one from the restart that fell due after 0.5 s.
  ASSERT_EQ(platform.spawns.size(), 2u);
  // Not answering yet: probed again until it does, and the page is loaded again only then.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(platform.probes.size(), 1u);
    platform.answerProbes(0);
    platform.run(ServiceSupervisor::kProbeSpacing);
  }
  EXPECT_EQ(platform.reloads, 0);
  platform.answerProbes(204);
  EXPECT_EQ(platform.reloads, 1);
  // A 204 ends the probing, so nothing is left to fall due.
  platform.run(30);
  EXPECT_TRUE(platform.probes.empty());
  EXPECT_EQ(platform.reloads, 1);
}

TEST_F(ServiceSupervisorTest, ARestartThatNeverAnswersStopsProbingAndKeepsThePage) {
  supervisor.start();
  supervisor.exited("status 1");
  platform.run(0.5);
  // Probing stops by itself after about 90 answers, 16 s at 0.18 s apart; 200 is only a bound for
  // the loop.
  for (int i = 0; i < 200 && !platform.probes.empty(); ++i) {
    platform.answerProbes(0);
    platform.run(ServiceSupervisor::kProbeSpacing);
  }
  EXPECT_TRUE(platform.probes.empty());
  EXPECT_EQ(platform.reloads, 0);
  // The restart came at 100.5, so probing may go on to 116.5, with a second allowed for the last
  // step.
  EXPECT_LE(platform.now, 100 + 0.5 + ServiceSupervisor::kReadyTimeout + 1);
}

TEST_F(ServiceSupervisorTest, AStartThatFailsOnRestartTellsTheOperator) {
  supervisor.start();
  platform.spawnFails = true;
  supervisor.exited("signal 11");
  // The restart falls due at 0.5 s and fails. It is not tried again, although the policy has tries
  // left.
  platform.run(1);
  EXPECT_EQ(platform.alerts, std::vector<std::string>{kGaveUp});
  EXPECT_FALSE(supervisor.running());
}

TEST_F(ServiceSupervisorTest, QuittingStopsTheServiceAndNothingRestartsIt) {
  struct Case {
    const char* name;
    std::function<void(FakeServicePlatform&, ServiceSupervisor&)> beforeQuit;
    // How often stopService is expected: 0 while a restart waits, since no process is running
    // then.
    int stops;
  } cases[] = {
      {"while it runs", [](FakeServicePlatform&, ServiceSupervisor&) {}, 1},
      {"while a restart waits", [](FakeServicePlatform&, ServiceSupervisor& s) { s.exited("signal 9"); }, 0},
      {"while the restarted one is probed",
       [](FakeServicePlatform& p, ServiceSupervisor& s) {
         s.exited("signal 9");
         p.run(0.5);
       },
       1},
  };
  for (auto& c : cases) {
    FakeServicePlatform platform;
    ServiceSupervisor supervisor(platform, "http://127.0.0.1:18776/");
    supervisor.start();
    c.beforeQuit(platform, supervisor);
    const size_t spawned = platform.spawns.size();
    supervisor.stop();
    EXPECT_EQ(platform.stops, c.stops) << c.name;
    // The process ending because it was stopped is no reason to start it again.
    supervisor.exited("signal 15");
    // In the last case a probe is still open, and its 204 must not reload the page after the stop.
    platform.answerProbes(204);
    // Lets the restart left waiting in the second case fall due, which must start nothing.
    platform.run(30);
    EXPECT_EQ(platform.spawns.size(), spawned) << c.name;
    EXPECT_EQ(platform.reloads, 0) << c.name;
    EXPECT_TRUE(platform.alerts.empty()) << c.name;
    // The one line allowed is from an end before the stop; the end reported after it is not
    // logged.
    EXPECT_LE(platform.log.size(), 1u) << c.name;
  }
}

}  // namespace
}  // namespace mirelo::desktop

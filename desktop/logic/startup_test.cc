/*
 * Drives Startup through a fake platform whose clock moves only when a test calls run. Requests
 * are recorded rather than sent, and a test plays the service by answering the latest one with a
 * status, then plays the web view by calling navigationFinished or navigationFailed. The usual
 * path is launched, one tick to send the first probe, a 204 to cause the load, then the page's
 * load and its ready in either order. The checks read what the platform recorded: addresses, bar
 * values, alerts and scripts.
 */
#include "startup.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace mirelo::desktop {
namespace {

// A platform with a hand-driven clock that records what start-up asks of it.
struct FakePlatform : StartupPlatform {
  // Starts away from zero, so code that took uptime for the time since launch would show up.
  double now = 100;
  bool ticking = false;
  struct Probe {
    double sentAt;
    std::string address;
    double timeout;
    // Empty once answered, which is how the tests tell an outstanding request from a finished one.
    std::function<void(int)> done;
  };
  std::vector<Probe> probes;
  std::vector<std::string> loads;
  std::vector<double> progress;
  bool splash = true;
  std::vector<std::string> alerts;
  std::vector<std::string> scripts;

  double uptime() override { return now; }
  void startTicks() override { ticking = true; }
  void stopTicks() override { ticking = false; }
  void get(const std::string& address, double timeout, std::function<void(int)> done) override {
    probes.push_back({now, address, timeout, std::move(done)});
  }
  NavigationId load(const std::string& address) override {
    loads.push_back(address);
    // Handles count from 1, so the first load is navigation 1, the number the tests pass back. 0
    // is left free because it names no navigation.
    return loads.size();
  }
  void showProgress(double value) override { progress.push_back(value); }
  void removeSplash() override { splash = false; }
  void alert(const std::string& title, const std::string& message) override { alerts.push_back(title + "/" + message); }
  void evaluate(const std::string& script) override { scripts.push_back(script); }

  // Advances the clock tick by tick for `seconds`, running the timer.
  void run(Startup& startup, double seconds) {
    const double end = now + seconds;
    // The small allowance keeps the last tick from being lost when repeated additions of 0.025
    // land just above the end.
    while (now + Startup::kTick <= end + 1e-9) {
      now += Startup::kTick;
      // Checked at each step, so the ticks cease as soon as start-up calls stopTicks, even in the
      // middle of a run.
      if (ticking) startup.tick();
    }
  }
  void answerProbe(int status) {
    // The callback is taken out before it is called, because answering can send a new request:
    // that grows the vector and may move its elements. It also means a request is answered once.
    auto done = std::exchange(probes.back().done, nullptr);
    done(status);
  }
};

struct StartupTest : ::testing::Test {
  FakePlatform platform;
  // Declared after platform, which it refers to, so it is built later and destroyed first.
  Startup startup{platform, "http://127.0.0.1:18776/"};
};

TEST_F(StartupTest, ProbesAtOnceThenAtMostOneInFlightAndSpacedApart) {
  startup.launched();
  platform.run(startup, Startup::kTick);
  ASSERT_EQ(platform.probes.size(), 1u);
  EXPECT_EQ(platform.probes[0].address, "http://127.0.0.1:18776/api/ready");
  EXPECT_DOUBLE_EQ(platform.probes[0].timeout, 1.5);

  // An outstanding probe holds back the next one however long it takes.
  platform.run(startup, 1.0);
  EXPECT_EQ(platform.probes.size(), 1u);
  platform.answerProbe(0);
  // The spacing ran out long ago, so the answer alone was holding the next probe back and one tick
  // is enough to send it.
  platform.run(startup, Startup::kTick);
  EXPECT_EQ(platform.probes.size(), 2u);

  // Answered at once, the next one still waits 0.18 s from the previous send; a 200 is not ready.
  for (int i = 0; i < 20; ++i) {
    // Rounds in which no new probe was sent are skipped, since calling the emptied callback would
    // throw.
    if (platform.probes.back().done) platform.answerProbe(i % 2 ? 200 : 0);
    platform.run(startup, 0.1);
  }
  // Ticks come every 0.025 s, so a spacing of 0.18 s works out at 0.2 s, or about ten probes in
  // these two seconds. Eight leaves some slack.
  EXPECT_GE(platform.probes.size(), 8u);
  for (size_t i = 1; i < platform.probes.size(); ++i) {
    EXPECT_GE(platform.probes[i].sentAt - platform.probes[i - 1].sentAt, Startup::kProbeSpacing - 1e-9);
  }
  EXPECT_TRUE(platform.loads.empty());
  EXPECT_TRUE(platform.splash);
}

TEST_F(StartupTest, NoProbesOnceTheHomePageLoads) {
  startup.launched();
  platform.run(startup, Startup::kTick);
  platform.answerProbe(204);
  ASSERT_EQ(platform.loads, std::vector<std::string>{"http://127.0.0.1:18776/"});
  // Two seconds would have room for about ten more probes, but a navigation under way stops them.
  platform.run(startup, 2);
  EXPECT_EQ(platform.probes.size(), 1u);
}

TEST_F(StartupTest, RevealsTheMomentTheHomePageHasLoadedAndIsReady) {
  // Whichever comes second, the page's load or its ready, takes the splash away there and then:
  // no minimum time, no easing of the bar, no delay, however early the page is ready.
  struct Case {
    const char* name;
    bool readyFirst;
    double secondAfter;  // seconds of ticks between the first and the second event
  } cases[] = {
      {"ready before the load finished, at once", true, 0},
      {"ready before the load finished, the load a moment later", true, Startup::kTick},
      {"loaded, then ready a moment later", false, 3 * Startup::kTick},
      {"loaded, then ready much later", false, 5},
  };
  for (const auto& c : cases) {
    // Fresh objects for each case hide the fixture's, because a start-up runs only once.
    FakePlatform platform;
    Startup startup(platform, "http://127.0.0.1:18776/");
    startup.launched();
    platform.run(startup, Startup::kTick);
    platform.answerProbe(204);
    if (c.readyFirst) {
      EXPECT_FALSE(startup.homeReady("/")) << c.name;
    } else {
      startup.navigationFinished(1);
    }
    platform.run(startup, c.secondAfter);
    // One of the two events has happened by now, and the ticks run since then must not have taken
    // the splash away.
    EXPECT_TRUE(platform.splash) << c.name << ": not before both";
    EXPECT_TRUE(platform.scripts.empty()) << c.name;

    const double at = platform.now;
    if (c.readyFirst) {
      startup.navigationFinished(1);
    } else {
      EXPECT_FALSE(startup.homeReady("/")) << c.name << ": the shell has the page reveal itself";
    }
    // No tick runs between the second event and these checks, so the splash has to go inside the
    // event's own call.
    EXPECT_FALSE(platform.splash) << c.name;
    EXPECT_EQ(platform.now, at) << c.name;
    EXPECT_FALSE(platform.ticking) << c.name;
    EXPECT_EQ(startup.progress(), 1) << c.name;
    EXPECT_EQ(platform.scripts, std::vector<std::string>{"window.MireloEntry?.reveal()"}) << c.name;
    EXPECT_TRUE(platform.alerts.empty()) << c.name;
    // A later ready (the page shown again) finds the splash gone: the page reveals itself.
    EXPECT_TRUE(startup.homeReady("/")) << c.name;
    // Still one script: the shell does not ask for a second reveal.
    EXPECT_EQ(platform.scripts.size(), 1u) << c.name;

    // The bar eased upwards, short of full until it was set full.
    for (size_t i = 1; i + 1 < platform.progress.size(); ++i) {
      EXPECT_GE(platform.progress[i], platform.progress[i - 1]) << c.name;
      // The loop leaves out the last entry, which is the 1 shown at the reveal.
      EXPECT_LT(platform.progress[i], 1) << c.name;
    }
  }
}

TEST_F(StartupTest, ProgressTargetsFollowThePhase) {
  struct Case {
    const char* phase;
    // Moves start-up on from the phase before. The cases share one Startup, so their order
    // matters.
    std::function<void()> enter;
    double target;
  } cases[] = {
      {"waiting for the service", [] {}, 0.64},
      {"home page loading", [&] { platform.answerProbe(204); }, 0.82},
      {"home page loaded", [&] { startup.navigationFinished(1); }, 0.93},
      {"shooting page says ready: not the home page", [&] { startup.homeReady("/camera"); }, 0.93},
  };
  startup.launched();
  platform.run(startup, Startup::kTick);
  for (auto& c : cases) {
    c.enter();
    // Three seconds are 120 ticks, and the widest gap, 0 to 0.64, closes in about 31. All four
    // phases take some 12 s, which stays inside the 16 s timeout.
    platform.run(startup, 3);
    EXPECT_NEAR(startup.progress(), c.target, 1e-9) << c.phase;
  }
  // A ready from /camera does not count as the home page's, so the splash is still up although the
  // page has loaded.
  EXPECT_TRUE(platform.splash);
}

TEST_F(StartupTest, AnotherStartPageIsReadyOnceLoaded) {
  startup.startAt("camera?event=gala&paper=p1&connect=usb");
  startup.launched();
  platform.run(startup, Startup::kTick);
  // The 204 does not load the page yet: it sends a second request, to see whether the start page
  // exists.
  platform.answerProbe(204);
  ASSERT_EQ(platform.probes.back().address, "http://127.0.0.1:18776/camera?event=gala&paper=p1&connect=usb");
  // This answers the page check, not api/ready, so the status that counts is 200.
  platform.answerProbe(200);
  EXPECT_EQ(platform.loads, std::vector<std::string>{"http://127.0.0.1:18776/camera?event=gala&paper=p1&connect=usb"});
  platform.run(startup, 2);
  EXPECT_TRUE(platform.splash) << "not before it has loaded";
  // No homeReady is sent in this test; startAt has already marked the page as ready.
  startup.navigationFinished(1);
  platform.run(startup, 2);
  EXPECT_FALSE(platform.splash);
  EXPECT_TRUE(platform.alerts.empty());
  // Home, asked for later, is the home page.
  startup.goHome();
  // goHome loads the base address alone, whatever start page was set.
  EXPECT_EQ(platform.loads.back(), "http://127.0.0.1:18776/");
}

TEST_F(StartupTest, AStartPageThatIsGoneGivesWayToTheHomePage) {
  startup.startAt("camera?event=deleted");
  startup.launched();
  platform.run(startup, Startup::kTick);
  platform.answerProbe(204);
  // Any status but 200 drops the start page. The home page is then loaded without a check of its
  // own.
  platform.answerProbe(404);
  EXPECT_EQ(platform.loads, std::vector<std::string>{"http://127.0.0.1:18776/"});
  startup.navigationFinished(1);
  platform.run(startup, 2);
  // Had the fallback kept the readiness startAt gave the deleted page, the splash would have gone
  // on load alone.
  EXPECT_TRUE(platform.splash) << "the home page says when it is ready";
  startup.homeReady("/");
  platform.run(startup, 2);
  EXPECT_FALSE(platform.splash);
}

TEST_F(StartupTest, FailuresEndStartupWithTheirAlert) {
  struct Case {
    const char* name;
    // Takes the platform and start-up as arguments, since each case gets a new pair made in the
    // loop below.
    std::function<void(FakePlatform&, Startup&)> act;
    std::string alert;
  } cases[] = {
      {"no 204 within 16 s",
       [](FakePlatform& p, Startup& s) {
         // At most 100 rounds of 0.2 s, 20 s in all, so the loop ends even if the timeout never
         // comes.
         for (int i = 0; i < 100 && p.splash; ++i) {
           // A 200 means the service is not ready. Answering keeps the probes coming, so the
           // timeout is tested with a service that responds.
           if (!p.probes.empty() && p.probes.back().done) p.answerProbe(200);
           p.run(s, 0.2);
         }
       },
       "Mirelo 启动失败/客户端未能完成启动，请检查是否已有客户端运行。"},
      {"home page never ready",
       [](FakePlatform& p, Startup& s) {
         p.run(s, Startup::kTick);
         p.answerProbe(204);
         s.navigationFinished(1);
         // The timeout counts from launch and not from the load, so 17 s more is past 16 s.
         p.run(s, 17);
       },
       "Mirelo 启动失败/客户端未能完成启动，请检查是否已有客户端运行。"},
      {"home page fails to load",
       [](FakePlatform& p, Startup& s) {
         p.run(s, Startup::kTick);
         p.answerProbe(204);
         s.navigationFailed(1, "Could not connect");
       },
       "Mirelo 启动失败/首页未能打开：Could not connect"},
  };
  for (auto& c : cases) {
    FakePlatform platform;
    Startup startup(platform, "http://127.0.0.1:18776/");
    startup.launched();
    c.act(platform, startup);
    EXPECT_EQ(platform.alerts, std::vector<std::string>{c.alert}) << c.name;
    EXPECT_FALSE(platform.splash) << c.name;
    EXPECT_FALSE(platform.ticking) << c.name;
    // No second attempt, and later navigations show nothing.
    platform.run(startup, 20);
    // navigation_ went back to 0 when start-up ended, so no handle matches it.
    startup.navigationFailed(2, "later");
    EXPECT_EQ(platform.alerts.size(), 1u) << c.name;
  }
}

TEST_F(StartupTest, LaunchFailureAlertsWithoutTicking) {
  // launched was never called, so there is no timer to stop, but the splash must still go.
  startup.launchFailed("No such file or directory");
  EXPECT_EQ(platform.alerts, std::vector<std::string>{"Mirelo 启动失败/本地服务启动失败：No such file or directory"});
  EXPECT_FALSE(platform.ticking);
  EXPECT_FALSE(platform.splash);
}

TEST_F(StartupTest, ProbeAnswerAfterTheControllerIsGoneDoesNothing) {
  // Held by pointer so that it can be destroyed while the platform still keeps its callback.
  auto owned = std::make_unique<Startup>(platform, "http://127.0.0.1:18776/");
  owned->launched();
  platform.run(*owned, Startup::kTick);
  owned.reset();
  // The callback's weak pointer no longer locks, so it returns before touching the destroyed
  // object.
  platform.answerProbe(204);
  EXPECT_TRUE(platform.loads.empty());
}

}  // namespace
}  // namespace mirelo::desktop

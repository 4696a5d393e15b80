/*
 * Runs start-up as a state machine fed by ticks, probe answers, navigation results and the page's
 * homeReady. A tick probes api/ready, a 204 leads to a page load whose handle is kept in
 * navigation_, and the splash goes once pageFinished_ and homeReady_ both hold. Success and
 * failure both end in removeStartup, after which late ticks and answers find splash_ false and
 * start nothing.
 */
#include "startup.h"

#include <algorithm>

namespace mirelo::desktop {

namespace {
constexpr const char* kTimedOut = "客户端未能完成启动，请检查是否已有客户端运行。";
constexpr const char* kLaunchFailed = "本地服务启动失败：";
constexpr const char* kHomeFailed = "首页未能打开：";
}  // namespace

Startup::Startup(StartupPlatform& platform, std::string base) : platform_(platform), base_(std::move(base)) {}

void Startup::launched() {
  started_ = platform_.uptime();
  ticking_ = true;
  platform_.startTicks();
}

void Startup::launchFailed(std::string_view description) {
  showError(std::string(kLaunchFailed).append(description));
}

void Startup::tick() {
  if (!splash_ || !ticking_) return;
  const double now = platform_.uptime();
  const double elapsed = now - started_;
  if (elapsed > kTimeout) {
    showError(kTimedOut);
    return;
  }
  // The bar eases towards the current phase's target and never passes it.
  const double target = pageFinished_ ? 0.93 : navigation_ != 0 ? 0.82 : 0.64;
  // Covers 15% of the remaining gap per tick: from 0 towards 0.64 the first step is 0.096. The
  // 0.002 minimum lets the bar reach the target instead of creeping up to it for ever.
  progress_ = std::min(target, progress_ + std::max(0.002, (target - progress_) * 0.15));
  platform_.showProgress(progress_);
  if (navigation_ == 0 && !probeInFlight_ && now >= nextProbe_) {
    nextProbe_ = now + kProbeSpacing;
    probe();
  }
}

void Startup::probe() {
  probeInFlight_ = true;
  platform_.get(base_ + "api/ready", kProbeTimeout, [weak = std::weak_ptr(self_)](int status) {
    auto self = weak.lock();
    if (!self) return;
    Startup& startup = **self;
    startup.probeInFlight_ = false;
    if (startup.splash_ && startup.navigation_ == 0 && status == 204) startup.openStartPage();
  });
}

void Startup::goHome() {
  const NavigationId navigation = platform_.load(base_);
  // With the splash gone navigation_ stays 0, so a later home page that fails to load raises no
  // start-up alert.
  if (splash_) navigation_ = navigation;
}

void Startup::startAt(std::string page) {
  startPage_ = std::move(page);
  homeReady_ = !startPage_.empty();
}

// A start page that is not there (its event was deleted) gives way to the home page.
void Startup::openStartPage() {
  if (startPage_.empty()) {
    goHome();
    return;
  }
  // navigation_ is still 0 while the page is checked, so this flag is what keeps tick from sending
  // another probe.
  probeInFlight_ = true;
  platform_.get(base_ + startPage_, kProbeTimeout, [weak = std::weak_ptr(self_)](int status) {
    auto self = weak.lock();
    if (!self) return;
    Startup& startup = **self;
    startup.probeInFlight_ = false;
    if (!startup.splash_ || startup.navigation_ != 0) return;
    // Clearing the start page also clears homeReady_, so the home page has to report ready itself.
    if (status != 200) startup.startAt("");
    startup.navigation_ = startup.platform_.load(startup.base_ + startup.startPage_);
  });
}

void Startup::navigationFinished(NavigationId navigation) {
  if (navigation == 0 || navigation != navigation_) return;
  pageFinished_ = true;
  revealWhenReady();
}

void Startup::navigationFailed(NavigationId navigation, std::string_view description) {
  if (navigation != 0 && navigation == navigation_) showError(std::string(kHomeFailed).append(description));
}

bool Startup::homeReady(std::string_view path) {
  // Read before revealWhenReady can clear splash_; otherwise the call that takes the splash away
  // would answer true and the page would be revealed twice.
  const bool revealed = !splash_;
  if (path == "/") homeReady_ = true;
  revealWhenReady();
  return revealed;
}

void Startup::revealWhenReady() {
  if (!splash_ || !pageFinished_ || !homeReady_) return;
  progress_ = 1;
  platform_.showProgress(progress_);
  removeStartup();
  platform_.evaluate("window.MireloEntry?.reveal()");
}

void Startup::removeStartup() {
  if (ticking_) {
    ticking_ = false;
    platform_.stopTicks();
  }
  if (splash_) {
    splash_ = false;
    platform_.removeSplash();
  }
  navigation_ = 0;
}

void Startup::showError(const std::string& message) {
  // Start-up ends before the alert opens, so events arriving while it is shown cannot raise a
  // second one.
  removeStartup();
  platform_.alert(kAlertTitle, message);
}

}  // namespace mirelo::desktop

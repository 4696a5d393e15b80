// The shell's start-up: wait for the local service, load its home page, wait until the page says
// it is ready, then take the splash away at once: no minimum time, no easing to a full bar, no
// delay, since every one of them is time the operator spends looking at a splash over a page
// that is already there. Plain logic over an injected platform, so it runs (and is tested)
// without a window system.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace mirelo::desktop {

// A start-up navigation handle; 0 names no navigation (one the page started by itself).
using NavigationId = unsigned long;

// What start-up needs from the platform. Abstract so tests drive it with a fake clock; the real
// one is made of GLib timers, libsoup and the web view. Every call happens on the main thread.
class StartupPlatform {
 public:
  virtual ~StartupPlatform() = default;
  // Seconds of a monotonic clock (never wall-clock time).
  virtual double uptime() = 0;
  // Calls Startup::tick every Startup::kTick seconds until stopTicks.
  virtual void startTicks() = 0;
  virtual void stopTicks() = 0;
  // An HTTP GET that gives up after `timeout` seconds; `done` gets the status, or 0 when no HTTP
  // answer came (refused, timed out).
  virtual void get(const std::string& address, double timeout, std::function<void(int status)> done) = 0;
  // Loads `address` into the web view; the handle comes back with its finish or failure.
  virtual NavigationId load(const std::string& address) = 0;
  virtual void showProgress(double progress) = 0;
  virtual void removeSplash() = 0;
  // A modal alert; start-up is already over when it shows.
  virtual void alert(const std::string& title, const std::string& message) = 0;
  // Evaluates a script in the page; the result is ignored.
  virtual void evaluate(const std::string& script) = 0;
};

class Startup {
 public:
  static constexpr double kTick = 0.025;
  static constexpr double kTimeout = 16;
  static constexpr double kProbeSpacing = 0.18;
  static constexpr double kProbeTimeout = 1.5;

  // `base` is the service's base address, "http://127.0.0.1:<port>/".
  Startup(StartupPlatform& platform, std::string base);

  // The child process was launched: the clock starts and the first tick probes at once.
  void launched();
  // The child could not be launched; `description` is the system's text.
  void launchFailed(std::string_view description);
  // One tick of the start-up timer.
  void tick();
  void navigationFinished(NavigationId navigation);
  void navigationFailed(NavigationId navigation, std::string_view description);
  // The page at `path` sent homeReady; the answer is the reply's `reveal`: true when the splash
  // was already gone (the page reveals itself), false when it showed (start-up takes it away,
  // now if the page has also loaded, and has the page reveal itself).
  bool homeReady(std::string_view path);
  // Loads the home page; during start-up it becomes the start-up navigation.
  void goHome();
  // Start-up opens `page` (an address relative to `base`, "" for the home page) instead of the
  // home page. Another page than the home page is ready once it has loaded: only the home page
  // says homeReady. Call before `launched`.
  void startAt(std::string page);

  bool splashShown() const { return splash_; }
  double progress() const { return progress_; }
  bool probeInFlight() const { return probeInFlight_; }

  static constexpr const char* kAlertTitle = "Mirelo 启动失败";

 private:
  void probe();
  void openStartPage();
  // Takes the splash away and has the page reveal itself, once the start page has loaded and is ready.
  void revealWhenReady();
  void removeStartup();
  void showError(const std::string& message);

  StartupPlatform& platform_;
  const std::string base_;
  std::string startPage_;
  bool splash_ = true;
  bool ticking_ = false;
  NavigationId navigation_ = 0;
  double started_ = 0;
  double nextProbe_ = 0;
  bool probeInFlight_ = false;
  bool pageFinished_ = false;
  bool homeReady_ = false;
  double progress_ = 0;
  // Callbacks that outlive this object (probe answers) hold it weakly.
  std::shared_ptr<Startup*> self_ = std::make_shared<Startup*>(this);
};

}  // namespace mirelo::desktop

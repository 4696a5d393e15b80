// Keeping the local service running: when it ends unexpectedly the shell starts it again after a
// back-off that doubles from half a second, and gives up after a few tries within a window of
// time, telling the operator where the log is. Plain logic over an injected platform, as start-up
// is, so it is tested with a fake clock.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mirelo::desktop {

class RestartPolicy {
 public:
  static constexpr double kFirstDelay = 0.5;
  static constexpr int kTries = 5;
  static constexpr double kWindow = 120;

  // The service ended unexpectedly at `now` (seconds of a monotonic clock): the delay before the
  // next try, or nullopt when kTries restarts already happened within the last kWindow seconds.
  std::optional<double> exited(double now);

 private:
  std::deque<double> restarts_;  // when each recent try was decided
};

// What supervision needs from the platform; every call happens on the main thread.
class ServicePlatform {
 public:
  virtual ~ServicePlatform() = default;
  // Seconds of a monotonic clock.
  virtual double uptime() = 0;
  // Runs `action` once, `seconds` from now.
  virtual void after(double seconds, std::function<void()> action) = 0;
  // An HTTP GET that gives up after `timeout` seconds; `done` gets the status, or 0.
  virtual void get(const std::string& address, double timeout, std::function<void(int status)> done) = 0;
  // Starts the service's process; false with the system's text in `error` when it cannot.
  virtual bool spawnService(std::string& error) = 0;
  // Asks the running service to end and waits for it.
  virtual void stopService() = 0;
  // One line for the end of the service's log.
  virtual void appendToLog(const std::string& line) = 0;
  virtual std::string logPath() = 0;
  // The page is loaded again: the service it talked to is a new one.
  virtual void reloadPage() = 0;
  virtual void alert(const std::string& title, const std::string& message) = 0;
};

class ServiceSupervisor {
 public:
  static constexpr double kReadyTimeout = 16;
  static constexpr double kProbeSpacing = 0.18;
  static constexpr double kProbeTimeout = 1.5;
  static constexpr const char* kStopped = "本地服务已停止";
  static constexpr const char* kStoppedDetail = "本地服务接连意外退出，已不再重新启动。请查看日志：";

  ServiceSupervisor(ServicePlatform& platform, std::string base);

  // Starts the service; the system's text when it could not be started.
  std::optional<std::string> start();
  // The service's process ended by itself; `how` says how ("signal 9", "status 1").
  void exited(const std::string& how);
  // The shell quits: the service is stopped and never started again.
  void stop();

  bool running() const { return running_; }

 private:
  void restart(unsigned generation);
  void reloadWhenReady(unsigned generation, double giveUp);

  ServicePlatform& platform_;
  const std::string base_;
  RestartPolicy restarts_;
  bool running_ = false;
  bool stopped_ = false;
  unsigned generation_ = 0;  // counts the service's ends; a pending restart or probe of an older one does nothing
  std::shared_ptr<ServiceSupervisor*> self_ = std::make_shared<ServiceSupervisor*>(this);
};

}  // namespace mirelo::desktop

/*
 * Restarts the service after each unexpected end and reloads the page once the new process
 * answers. An end goes from exited through the policy's delay to restart, which spawns and then
 * probes until a 204 or the give-up time. Delayed actions and probe answers carry the generation
 * they were made for, and a newer end or a stop makes them void.
 */
#include "supervision.h"

#include <cmath>

namespace mirelo::desktop {

std::optional<double> RestartPolicy::exited(double now) {
  while (!restarts_.empty() && restarts_.front() <= now - kWindow) restarts_.pop_front();
  // A refused end is not recorded, so it does not put off the moment when a try is free again.
  if (static_cast<int>(restarts_.size()) >= kTries) return std::nullopt;
  // The count of tries still in the window sets the delay: none gives 0.5 s, four give 0.5 * 16 =
  // 8 s.
  const double delay = kFirstDelay * std::ldexp(1.0, static_cast<int>(restarts_.size()));
  restarts_.push_back(now);
  return delay;
}

ServiceSupervisor::ServiceSupervisor(ServicePlatform& platform, std::string base)
    : platform_(platform), base_(std::move(base)) {}

std::optional<std::string> ServiceSupervisor::start() {
  std::string error;
  running_ = platform_.spawnService(error);
  if (!running_) return error;
  return std::nullopt;
}

void ServiceSupervisor::exited(const std::string& how) {
  if (stopped_) return;
  running_ = false;
  const unsigned generation = ++generation_;
  const auto delay = restarts_.exited(platform_.uptime());
  platform_.appendToLog("---- Mirelo: the service ended (" + how + ")" +
                        (delay ? "; it is started again" : "; too many ends in a row, it is not started again"));
  if (!delay) {
    platform_.alert(kStopped, kStoppedDetail + platform_.logPath());
    return;
  }
  platform_.after(*delay, [weak = std::weak_ptr(self_), generation] {
    if (auto self = weak.lock()) (*self)->restart(generation);
  });
}

void ServiceSupervisor::restart(unsigned generation) {
  if (stopped_ || generation != generation_) return;
  if (const auto error = start()) {
    platform_.appendToLog("---- Mirelo: the service could not be started again: " + *error);
    platform_.alert(kStopped, kStoppedDetail + platform_.logPath());
    return;
  }
  reloadWhenReady(generation, platform_.uptime() + kReadyTimeout);
}

// The page stays while the service is away; once the new one answers the page is loaded again,
// so its actions work again.
void ServiceSupervisor::reloadWhenReady(unsigned generation, double giveUp) {
  platform_.get(base_ + "api/ready", kProbeTimeout, [weak = std::weak_ptr(self_), generation, giveUp](int status) {
    auto self = weak.lock();
    if (!self) return;
    ServiceSupervisor& supervisor = **self;
    // The answer may belong to a process that has since ended; acting on it would reload the page
    // too early.
    if (supervisor.stopped_ || generation != supervisor.generation_ || !supervisor.running_) return;
    if (status == 204) {
      supervisor.platform_.reloadPage();
      return;
    }
    if (supervisor.platform_.uptime() >= giveUp) return;
    supervisor.platform_.after(kProbeSpacing, [weak, generation, giveUp] {
      if (auto again = weak.lock()) (*again)->reloadWhenReady(generation, giveUp);
    });
  });
}

void ServiceSupervisor::stop() {
  if (stopped_) return;
  // Set before stopService, so an end reported because of the stop is ignored by exited.
  stopped_ = true;
  ++generation_;
  // While a restart is waiting there is no process to stop.
  if (running_) platform_.stopService();
  running_ = false;
}

}  // namespace mirelo::desktop

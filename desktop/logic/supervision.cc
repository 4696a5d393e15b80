/*
 * Counts the restarts still inside the sliding window to pick the delay; a refused call is not
 * recorded, so it prolongs nothing.
 */
#include "supervision.h"

#include <cmath>

namespace mirelo::desktop {

std::optional<double> RestartPolicy::exited(double now) {
  while (!restarts_.empty() && restarts_.front() <= now - kWindow) restarts_.pop_front();
  if (static_cast<int>(restarts_.size()) >= kTries) return std::nullopt;
  const double delay = kFirstDelay * std::ldexp(1.0, static_cast<int>(restarts_.size()));
  restarts_.push_back(now);
  return delay;
}

}  // namespace mirelo::desktop

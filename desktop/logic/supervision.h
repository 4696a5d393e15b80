// When the shell restarts its service after the service ended unexpectedly: a back-off that
// doubles from half a second, and a limit on the tries within a window of time, after which the
// shell gives up and tells the operator.
#pragma once

#include <deque>
#include <optional>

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

}  // namespace mirelo::desktop

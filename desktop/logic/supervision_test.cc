#include "supervision.h"

#include <gtest/gtest.h>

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
  for (const auto& c : cases) EXPECT_EQ(policy.exited(c.at), c.delay) << "at " << c.at;
}

}  // namespace
}  // namespace mirelo::desktop

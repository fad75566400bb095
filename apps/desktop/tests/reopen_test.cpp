#include "shell/reopen.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;

TEST(ReopenBudget, AtMostThreeReloadsInAnyMinute) {
  struct Case {
    const char* what;
    std::vector<std::chrono::milliseconds> at;  // since the first end of the web process
    std::vector<bool> taken;
  };
  const Case cases[] = {
      {"three at once, the fourth refused", {0ms, 1ms, 2ms, 3ms}, {true, true, true, false}},
      {"refused until the first leaves the minute", {0ms, 10s, 20s, 59999ms, 60s}, {true, true, true, false, true}},
      {"a refusal is not counted", {0ms, 1ms, 2ms, 3ms, 4ms, 60001ms}, {true, true, true, false, false, true}},
      {"spread out, never refused", {0ms, 30s, 60s, 90s, 120s, 150s}, {true, true, true, true, true, true}},
  };
  for (const auto& c : cases) {
    ReopenBudget budget;
    const auto start = ReopenBudget::Clock::time_point{} + 1h;
    for (std::size_t i = 0; i < c.at.size(); ++i) {
      EXPECT_EQ(budget.take(start + c.at[i]), c.taken[i]) << c.what << ", reload " << i + 1;
    }
  }
}

}  // namespace
}  // namespace velmora::desktop

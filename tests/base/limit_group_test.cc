#include "base/limit_group.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

TEST(LimitGroupTest, QuotaIsATenthOfTheRateButNeverZero) {
  const std::pair<unsigned, int> cases[] = {
      {10000, 1000}, {15, 1}, {5, 1}, {0, 1}, {1000000, 100000}};
  for (auto [rate, quota] : cases) {
    auto* g = new LimitGroup(rate);
    EXPECT_EQ(g->quota, quota) << rate;
    EXPECT_EQ(g->Allowance(), static_cast<unsigned>(quota)) << rate;
    atom_release(g);
  }
}

TEST(LimitGroupTest, HandsOutTheRestOfAWindowThenWaitsForTheNext) {
  auto* g = new LimitGroup(10000);
  EXPECT_EQ(g->Allowance(), 1000u);
  timeval first = g->window_start;
  g->Incr(400);
  EXPECT_EQ(g->Allowance(), 600u);
  g->Incr(600);
  EXPECT_EQ(g->Allowance(), 1000u);  // sleeps out the spent window
  long gap = (g->window_start.tv_sec - first.tv_sec) * 1000L +
             (g->window_start.tv_usec - first.tv_usec) / 1000L;
  EXPECT_GE(gap, 95);
  EXPECT_EQ(g->count, 0);
  atom_release(g);
}

}  // namespace

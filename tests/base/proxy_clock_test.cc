#include "base/proxy_clock.h"

#include <gtest/gtest.h>

#include <ctime>

#include "core/options.h"

namespace {

class ShiftedClock : public testing::Test {
 protected:
  void SetUp() override { saved_ = gmtoffset; }
  void TearDown() override { gmtoffset = saved_; }
  int saved_ = 0;
};

TEST_F(ShiftedClock, UtcTimeAddsAndLocalMktimeSubtractsTheOffset) {
  gmtoffset = 7200;
  long out = 0;
  time_t before = std::time(nullptr);
  long shifted = utc_time(&out);
  time_t after = std::time(nullptr);
  EXPECT_EQ(out, shifted);
  EXPECT_GE(shifted, before + 7200);
  EXPECT_LE(shifted, after + 7200);
  EXPECT_GE(utc_time(nullptr), shifted);

  time_t t = 1700000000;
  tm local{};
  localtime_r(&t, &local);
  EXPECT_EQ(local_mktime(&local), t - 7200);
}

}  // namespace

#include "base/timeval.h"

#include <gtest/gtest.h>

#include "heap_text.h"

namespace {

TEST(Timeval, DifferencesAndOrder) {
  timeval a{10, 900000}, b{12, 100000};
  EXPECT_EQ(timeval_diff_us(a, b), 1200000);
  EXPECT_EQ(timeval_diff_us(b, a), -1200000);
  EXPECT_EQ(timeval_diff_ms(a, b), 1200);
  timeval far{5000000000LL, 0}, zero{0, 0};
  EXPECT_EQ(timeval_diff_us(zero, far), 5000000000000000LL);  // needs 64 bits
  EXPECT_EQ(timeval_cmp(a, b), -1);
  EXPECT_EQ(timeval_cmp(b, a), 1);
  EXPECT_EQ(timeval_cmp(a, a), 0);
  timeval c{10, 950000};
  EXPECT_EQ(timeval_cmp(a, c), -1);
}

TEST(Timeval, IntervalText) {
  struct Case {
    timeval t;
    const char* text;
  } cases[] = {
      {{0, 0}, "00:00:00.00"},
      {{3723, 450000}, "01:02:03.45"},
      {{90000, 999999}, "25:00:00.99"},
      {{-61, 0}, "-00:01:01.00"},
  };
  for (const Case& c : cases) EXPECT_EQ(take(timeval_to_string(&c.t)), c.text);
  EXPECT_EQ(timeval_to_string(nullptr), nullptr);
}

}  // namespace

#include "base/size_text.h"

#include <gtest/gtest.h>

#include <climits>

#include "heap_text.h"

namespace {

TEST(Filesize, Thresholds) {
  struct Case {
    unsigned n;
    const char* text;
  } cases[] = {
      {0, "0.0 B"},
      {1023, "1023.0 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {UINT_MAX, "4.0 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(take(filesize(c.n)), c.text) << c.n;
}

TEST(SFilesize, SignedMagnitudeAndUnit) {
  struct Case {
    int n;
    double value;
    int unit;
  } cases[] = {
      {0, 0, 'B'},
      {1023, 1023, 'B'},
      {-1023, -1023, 'B'},
      {-2048, -2, 'K'},
      {3 * 1048576, 3, 'M'},
      {-3 * 1048576, -3, 'M'},
      {INT_MAX, INT_MAX / 1073741824.0, 'G'},
      {INT_MIN, -2, 'G'},
  };
  for (const Case& c : cases) {
    int unit = 0;
    EXPECT_DOUBLE_EQ(s_filesize(c.n, unit), c.value) << c.n;
    EXPECT_EQ(unit, c.unit) << c.n;
  }
}

TEST(UnitToString, KnownAndUnknown) {
  EXPECT_STREQ(unit_to_string('B'), "B");
  EXPECT_STREQ(unit_to_string('K'), "KB");
  EXPECT_STREQ(unit_to_string('M'), "MB");
  EXPECT_STREQ(unit_to_string('G'), "GB");
  EXPECT_STREQ(unit_to_string('T'), "U");
}

}  // namespace

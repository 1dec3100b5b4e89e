/*
 * Checks the allocation wrappers: xmalloc returns zero-filled memory, xstrndup copies at most n
 * bytes, xstrdup passes null through, and a zero-sized request ends the process with status 0.
 */
#include "mem.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

TEST(Mem, XmallocZeroFills) {
  char* p = xmalloc(64);
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(p[i], 0);
  free(p);
}

TEST(Mem, XstrndupCopiesAtMostN) {
  char* p = xstrndup("abcdef", 3);
  EXPECT_STREQ(p, "abc");
  free(p);
  p = xstrndup("ab", 10);
  EXPECT_STREQ(p, "ab");
  free(p);
  EXPECT_EQ(xstrdup(nullptr), nullptr);
}

TEST(MemDeathTest, ZeroSizedRequestStopsTheProcess) {
  // EXPECT_EXIT runs each call in a child process, so the exit does not end the test run itself.
  EXPECT_EXIT(xmalloc(0), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(xrealloc(nullptr, 0), testing::ExitedWithCode(0), "");
}

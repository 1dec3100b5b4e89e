#include "harness.h"

#include <gtest/gtest.h>

namespace {

// Tools such as the HTML checker's Java are named as a shell would name them; a program named
// without a path must be found on PATH, or every check built on it quietly reports it missing.
TEST(Run, FindsAProgramNamedWithoutAPathOnPath) {
  qvtest::RunResult result = qvtest::run({"sh", "-c", "echo found; exit 3"});
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.out, "found\n");
  EXPECT_EQ(qvtest::run({"/bin/sh", "-c", "exit 4"}).status, 4);
}

}  // namespace

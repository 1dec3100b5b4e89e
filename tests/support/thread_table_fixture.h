// What the tests of the thread table share, in core and in the worker loop that hands
// connections to it: a small table set up afresh for each test, its entries counted by state,
// and the native log the table complains into.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace qvtest {

// The table's entries by state (indexed by THREAD_FREE ... as thread_report counts them).
std::array<int, 5> thread_counts();

// The native log is opened once and kept open, so the whole test program shares one file; each
// check reads what was appended since it started.
const std::string& native_log_path();

class LogTail {
 public:
  LogTail();
  std::string text() const;

 private:
  size_t offset_;
};

// A table of 8 entries with a 5 s idle time-out, logging to native_log_path(); the globals come
// back afterwards.
class ThreadTableTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  int saved_maxthreads_ = 0;
  int saved_timeout_ = 0;
};

}  // namespace qvtest

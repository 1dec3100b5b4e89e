#include "thread_table_fixture.h"

#include <cstdio>

#include "core/log.h"
#include "core/options.h"
#include "core/threads.h"
#include "harness.h"

namespace qvtest {

std::array<int, 5> thread_counts() {
  thread_repo_t r;
  thread_report(&r);
  return {r.count[0], r.count[1], r.count[2], r.count[3], r.count[4]};
}

const std::string& native_log_path() {
  static TempDir dir;
  static std::string path = dir.file("native.log");
  return path;
}

LogTail::LogTail() : offset_(read_file(native_log_path()).size()) {}

std::string LogTail::text() const {
  return read_file(native_log_path()).substr(offset_);
}

void ThreadTableTest::SetUp() {
  std::snprintf(options().native_log_file, sizeof options().native_log_file, "%s",
                native_log_path().c_str());
  saved_maxthreads_ = options().max_threads;
  saved_timeout_ = options().thread_timeout;
  options().max_threads = 8;
  options().thread_timeout = 5;
  threads_init();
}

void ThreadTableTest::TearDown() {
  options().max_threads = saved_maxthreads_;
  options().thread_timeout = saved_timeout_;
}

}  // namespace qvtest

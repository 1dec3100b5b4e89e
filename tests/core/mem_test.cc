/*
 * Tests the allocation wrappers in two ways. The first tests call xmalloc, xrealloc, xstrdup and
 * xstrndup directly and check zero filling, kept contents and cut copies. The last two tests run a
 * zero-sized request, or a direct call to out_of_memory, inside a child from qvtest::fork_child so
 * that the test process itself survives. Each child points the native log (and, for the zero-size
 * cases, the PID file) into a qvtest::TempDir through options() before the call. The parent then
 * checks the exit status, standard output, standard error, the log text and whether the PID file
 * is still there.
 */
#include "core/mem.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include "core/options.h"
#include "harness.h"

namespace {

TEST(Mem, XmallocZeroFills) {
  // Every byte is checked, from a single byte up to 64 KiB.
  for (unsigned size : {1u, 64u, 65536u}) {
    char* p = xmalloc(size);
    ASSERT_NE(p, nullptr);
    for (unsigned i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << "size " << size << " byte " << i;
    free(p);
  }
}

TEST(Mem, XreallocOfNullZeroFillsAndGrowingKeepsTheContents) {
  char* p = xrealloc(nullptr, 100);
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0);
  memset(p, 'q', 100);
  // Only the first 100 bytes are checked after growing; the bytes that growing adds are not
  // checked here.
  p = xrealloc(p, 200000);
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 'q');
  free(p);
}

TEST(Mem, XstrdupAndXstrndup) {
  // A null source gives null back rather than stopping.
  EXPECT_EQ(xstrdup(nullptr), nullptr);
  char* p = xstrdup("proxy");
  EXPECT_STREQ(p, "proxy");
  free(p);
  p = xstrndup("abcdef", 3);
  EXPECT_STREQ(p, "abc");
  free(p);
  // A count past the terminator stops at the terminator, so "ab" with 5 copies just "ab".
  p = xstrndup("ab", 5);
  EXPECT_STREQ(p, "ab");
  free(p);
  // A count of zero still returns an allocated empty string, which must be freed.
  p = xstrndup("abc", 0);
  EXPECT_STREQ(p, "");
  free(p);
}

// A child that makes a zero-sized request, with a native log and a PID file
// in a temporary directory.
struct ZeroRequestCase {
  // Becomes the test name suffix through the generator passed to INSTANTIATE_TEST_SUITE_P.
  const char* name;
  // The function name the log line must show after "in function".
  const char* function;
  // Runs only in the child, where it is expected never to return.
  std::function<void()> request;
};

class ZeroRequestTest : public testing::TestWithParam<ZeroRequestCase> {};

TEST_P(ZeroRequestTest, StopsTheProcessThroughTheFatalAssertion) {
  const ZeroRequestCase& c = GetParam();
  qvtest::TempDir dir;
  std::string log = dir.file("native.log");
  // The file is created with content so that its removal by the fatal path can be seen.
  std::string pid = dir.write("quorvelin.pid", "1\n");
  pid_t child = qvtest::fork_child(
      [&] {
        snprintf(options().native_log_file, sizeof options().native_log_file, "%s", log.c_str());
        snprintf(options().pid_file, sizeof options().pid_file, "%s", pid.c_str());
        options().daemonize = 1;
        c.request();
        // Printed only if the request returns, which would make the standard output check fail.
        puts("survived");
      },
      dir.file("out"), dir.file("err"));
  // A failure, for whoever waits on the process, with the reason on standard error.
  EXPECT_EQ(qvtest::wait_child(child), 1);
  EXPECT_EQ(qvtest::read_file(dir.file("out")), "\nSystem Unstable: Please Restart\n");
  // rfind with position 0 is a starts-with check, so standard error may carry more after the
  // message.
  EXPECT_EQ(qvtest::read_file(dir.file("err")).rfind("System Unstable: Please Restart\n", 0), 0u)
      << qvtest::read_file(dir.file("err"));
  std::string text = qvtest::read_file(log);
  // In std::regex's default grammar '.' does not match a newline, so each ".*" only spans a prefix
  // within one line and the three lines must be consecutive; the src/mem line number is matched by
  // [0-9]+.
  std::regex expected(std::string("advice: System Unstable: Please Restart\n") +
                      ".*advice: ASSERTION: src/mem:[0-9]+ in function " + c.function +
                      "\n.*advice: Stopping after a fatal error\n");
  EXPECT_TRUE(std::regex_search(text, expected)) << text;
  // The PID file written above must be gone after the fatal stop.
  EXPECT_FALSE(qvtest::file_exists(pid));
}

INSTANTIATE_TEST_SUITE_P(Cases, ZeroRequestTest,
                         testing::Values(ZeroRequestCase{"Xmalloc", "xmalloc", [] { xmalloc(0); }},
                                         ZeroRequestCase{"XreallocOfNull", "xrealloc",
                                                         [] { xrealloc(nullptr, 0); }},
                                         ZeroRequestCase{"XreallocOfABlock", "xrealloc",
                                                         [] { xrealloc(xmalloc(8), 0); }}),
                         [](const testing::TestParamInfo<ZeroRequestCase>& info) {
                           // Gives names such as Cases/ZeroRequestTest.XreallocOfABlock.
                           return std::string(info.param.name);
                         });

TEST(OutOfMemory, LogsAndAborts) {
  qvtest::TempDir dir;
  std::string log = dir.file("native.log");
  pid_t child = qvtest::fork_child(
      [&] {
        snprintf(options().native_log_file, sizeof options().native_log_file, "%s", log.c_str());
        // Called directly, so no real allocation failure is needed.
        out_of_memory();
      },
      dir.file("out"), dir.file("err"));
  // Without the fault handlers of the signal unit the abort kills.
  EXPECT_EQ(qvtest::wait_child(child), 128 + SIGABRT);
  // The line carries the error level before the advice prefix.
  EXPECT_TRUE(std::regex_search(
      qvtest::read_file(log),
      std::regex("error: advice: Out of memory: src/mem:[0-9]+ in function out_of_memory\n")));
}

}  // namespace

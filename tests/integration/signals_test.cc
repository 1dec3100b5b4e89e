// Signals sent to the real daemon binary: the orderly stop of a daemon with
// its PID file, log rotation, hang-up and the test signal of a foreground
// process that goes on, and a fault that ends it with a back-trace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using qvtest::read_file;

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

class SignalsTest : public testing::Test {
 protected:
  // The daemon loses its parent at start-up; as a subreaper this program
  // inherits it and can read its exit status.
  static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

  void SetUp() override {
    config_ = dir_.copy_sample("quorvelin.xml");
    section_ = dir_.copy_sample("section.xml");
  }

  std::vector<std::string> command(std::vector<std::string> extra) const {
    std::vector<std::string> argv = {
        qvtest::daemon_path(), "-c", config_, "-s", section_, "-l", log_path()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  std::string log_path() const { return dir_.file("native.log"); }
  std::string log() const { return read_file(log_path()); }

  bool log_shows(const std::string& line) const {
    return qvtest::eventually([&] { return contains(log(), line); });
  }

  qvtest::TempDir dir_;
  std::string config_;
  std::string section_;
};

TEST_F(SignalsTest, TermStopsTheDaemonAndRemovesItsPidFile) {
  std::string pidfile = dir_.file("q.pid");
  auto started = qvtest::run(command({"-p", pidfile}));
  ASSERT_EQ(started.status, 0) << started.err;
  pid_t pid = 0;
  ASSERT_TRUE(qvtest::eventually([&] {
    pid = static_cast<pid_t>(std::atoi(read_file(pidfile).c_str()));
    return pid > 0 && contains(log(), "started, process " + std::to_string(pid));
  }));

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = -1;
  ASSERT_TRUE(qvtest::eventually([&] {
    int st;
    if (waitpid(pid, &st, WNOHANG) != pid) return false;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }));
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(qvtest::file_exists(pidfile));
  EXPECT_TRUE(contains(log(), "advice: Received TERM Signal to EXIT"));
}

TEST_F(SignalsTest, ForegroundProcessGoesOnAfterRotationHangupAndTestSignal) {
  qvtest::Process p(command({"-f", "-j", "2"}), dir_.file("stdout"));
  ASSERT_TRUE(log_shows("started, process"));

  p.signal(SIGUSR1);
  std::string rotated;
  ASSERT_TRUE(qvtest::eventually([&] {
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      std::string name = entry.path().filename();
      if (std::regex_match(name, std::regex("[0-9]{14}-native\\.log"))) rotated = name;
    }
    return !rotated.empty();
  }));
  std::string old_log = read_file(dir_.file(rotated));
  EXPECT_TRUE(contains(old_log, "started, process"));
  EXPECT_TRUE(contains(old_log, "advice: Recieved Signal for Log Rotation"));

  p.signal(SIGHUP);
  ASSERT_TRUE(log_shows("advice: Received HUP Signal for cleaning cache and closing all FDs"));
  p.signal(SIGUSR2);
  ASSERT_TRUE(log_shows("advice: Received Test Signal for USR2"));
  EXPECT_TRUE(p.running());
  // The new log started after the rotation.
  EXPECT_FALSE(contains(log(), "started, process"));

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10), 0);
}

TEST_F(SignalsTest, SegmentationFaultEndsWithStatusOneAndABacktraceInTheLog) {
  qvtest::Process p(command({"-f"}), dir_.file("stdout"));
  ASSERT_TRUE(log_shows("started, process"));
  p.signal(SIGSEGV);
  EXPECT_EQ(p.wait(10), 1);

  std::string text = log();
  size_t message = text.find("advice: Received Signal for Segmentation violation");
  ASSERT_NE(message, std::string::npos) << text;
  // backtrace_symbols_fd lines, "object(symbol+offset)[address]", before it.
  static const std::regex frame(R"(\(.*\)\s*\[0x[0-9a-f]+\])");
  std::istringstream before(text.substr(0, message));
  int frames = 0;
  for (std::string line; std::getline(before, line);)
    if (std::regex_search(line, frame)) ++frames;
  EXPECT_GE(frames, 2) << text;
}

}  // namespace

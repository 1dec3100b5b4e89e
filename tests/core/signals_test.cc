// Signal handling and the orderly stop, exercised in forked children of the
// test process: each child logs to a native log in a temporary directory,
// has a PID file, registers shutdown steps and starts the signal thread as
// the daemon does; the test sends real signals or makes the child fail.
#include "core/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/mem.h"
#include "core/options.h"
#include "core/threads.h"
#include "harness.h"

namespace {

using qvtest::read_file;

void set_path(char* dest, size_t size, const std::string& value) {
  snprintf(dest, size, "%s", value.c_str());
}

void append_line(const std::string& path, const std::string& line) {
  std::ofstream(path, std::ios::app) << line << "\n";
}

size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Lines that backtrace_symbols_fd writes: "object(symbol+offset)[address]".
size_t backtrace_lines(const std::string& text) {
  static const std::regex frame(R"(\(.*\)\s*\[0x[0-9a-f]+\])");
  size_t n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (std::regex_search(line, frame)) ++n;
  return n;
}

// One child process and its files.
class Child {
 public:
  Child() = default;
  explicit Child(bool with_log) : with_log_(with_log) {}

  std::string log() const { return read_file(dir_.file("native.log")); }
  std::string out() const { return read_file(dir_.file("out")); }
  std::string err() const { return read_file(dir_.file("err")); }
  std::string steps() const { return read_file(dir_.file("steps")); }
  std::string marker(const std::string& name) const { return dir_.file(name); }
  bool pidfile_exists() const { return qvtest::file_exists(dir_.file("quorvelin.pid")); }
  bool ready() const { return qvtest::file_exists(dir_.file("ready")); }

  // Starts the child: `before_init` runs after the signals are blocked and
  // before the handlers and the signal thread exist, `after_init` once they
  // run; then the child waits for signals.
  void start(const std::function<void(const Child&)>& after_init,
             const std::function<void(const Child&)>& before_init = nullptr) {
    pid_ = qvtest::fork_child(
        [&] {
          prepare();
          signals_block();
          if (before_init) before_init(*this);
          signals_init();
          thread_create_internal(signal_thread, nullptr);
          append_line(dir_.file("ready"), "");
          if (after_init) after_init(*this);
          for (;;) pause();
        },
        dir_.file("out"), dir_.file("err"));
    ASSERT_GT(pid_, 0);
  }

  void start_and_wait_ready(const std::function<void(const Child&)>& after_init = nullptr) {
    start(after_init);
    ASSERT_TRUE(qvtest::eventually([this] { return ready(); }));
  }

  void signal(int sig) const { kill(pid_, sig); }
  int wait() { return qvtest::wait_child(pid_); }
  bool running() const { return kill(pid_, 0) == 0 && !exited(); }

  // Appends `line` to the steps file from a shutdown step.
  void record_step(const std::string& line) const { append_line(dir_.file("steps"), line); }

 private:
  bool exited() const {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  // Registered out of order: the steps must still run listeners first.
  void prepare() const {
    if (with_log_)
      set_path(options().native_log_file, sizeof options().native_log_file,
               dir_.file("native.log"));
    set_path(options().pid_file, sizeof options().pid_file, dir_.file("quorvelin.pid"));
    options().daemonize = 1;
    append_line(options().pid_file, std::to_string(getpid()));
    signals_on_stop(StopStep::site_categories, [this] { record_step("site_categories"); });
    signals_on_stop(StopStep::listeners, [this] { record_step("listeners"); });
    signals_on_stop(StopStep::cache, [this] { record_step("cache"); });
    signals_on_hangup([this] { record_step("hangup"); });
    signals_on_rotate([this] { record_step("rotate"); });
    putlog(0, "child started");
  }

  qvtest::TempDir dir_;
  bool with_log_ = true;
  pid_t pid_ = -1;
};

const std::string kAllSteps = "listeners\ncache\nsite_categories\n";

void write_to_unreadable_page() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile char*>(page) = 1;
}

void segfault_in_worker() {
  std::thread(write_to_unreadable_page).join();
}

// Each row: what the child does once running (or the signal it is sent),
// the exit status, and the lines the native log must hold.
struct StopCase {
  const char* name;
  int signal;  // sent by the test when not 0
  std::function<void()> act;
  int status;
  std::vector<std::string> log_lines;
  bool backtrace;
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << c.name;
}

class StopTest : public testing::TestWithParam<StopCase> {};

TEST_P(StopTest, RunsTheShutdownStepsRemovesThePidFileAndExits) {
  const StopCase& c = GetParam();
  Child child;
  child.start_and_wait_ready([&](const Child&) {
    if (c.act) c.act();
  });
  if (c.signal != 0) child.signal(c.signal);
  EXPECT_EQ(child.wait(), c.status);
  std::string log = child.log();
  for (const auto& line : c.log_lines) EXPECT_EQ(count_of(log, line), 1u) << line << "\n" << log;
  EXPECT_EQ(child.steps(), kAllSteps);
  EXPECT_FALSE(child.pidfile_exists());
  // Everything went to the native log; anything here is a stray report.
  EXPECT_EQ(child.err(), "");
  if (c.backtrace) {
    EXPECT_GE(backtrace_lines(log), 3u) << log;
    // The trace comes before the signal's own line.
    size_t frame = log.find(")[0x");
    EXPECT_LT(frame, log.find(c.log_lines.back()));
  } else {
    EXPECT_EQ(backtrace_lines(log), 0u) << log;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopTest,
    testing::Values(
        StopCase{
            "TermSignal", SIGTERM, nullptr, 0, {"advice: Received TERM Signal to EXIT"}, false},
        StopCase{"OrderlyStopCall",
                 0,
                 [] { sigterm(); },
                 0,
                 {"advice: Received Signal for Termination"},
                 false},
        StopCase{"SegmentationFault",
                 0,
                 segfault_in_worker,
                 1,
                 {"advice: Received Signal for Segmentation violation"},
                 true},
        StopCase{
            "Abort", 0, [] { abort(); }, 0, {"error: advice: Received Signal for IOT trap "}, true},
        StopCase{"OutOfMemory",
                 0,
                 [] { out_of_memory(); },
                 0,
                 {"error: advice: Out of memory: src/mem:", "in function out_of_memory",
                  "error: advice: Received Signal for IOT trap "},
                 true}),
    [](const testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

TEST(FaultStop, WithoutANativeLogTheTraceGoesToStandardError) {
  Child child(false);
  child.start_and_wait_ready([](const Child&) { segfault_in_worker(); });
  EXPECT_EQ(child.wait(), 1);
  EXPECT_GE(backtrace_lines(child.err()), 3u) << child.err();
  EXPECT_EQ(child.steps(), kAllSteps);
}

TEST(OrderlyStop, ConcurrentCallersRunItOnce) {
  Child child;
  child.start_and_wait_ready([](const Child& self) {
    // Each caller's thread id, set just before it calls; 0 until then.
    std::array<std::atomic<pid_t>, 3> caller_tids{};
    // The first step keeps the stop running until every other caller has arrived and is asleep
    // waiting for the exit; if they do not all get there in time, the steps say so.
    signals_on_stop(StopStep::listeners, [&self, &caller_tids] {
      self.record_step("slow");
      const pid_t running = qvtest::current_tid();
      for (auto& tid : caller_tids) {
        bool arrived = qvtest::eventually([&] { return tid.load() != 0; }) &&
                       (tid.load() == running || qvtest::wait_asleep(tid.load()));
        if (!arrived) self.record_step("a caller did not arrive");
      }
    });
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i)
      callers.emplace_back([&caller_tids, i] {
        caller_tids[i] = qvtest::current_tid();
        sigterm();
      });
    for (auto& t : callers) t.join();
  });
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.steps(), "listeners\nslow\ncache\nsite_categories\n");
  EXPECT_EQ(count_of(child.log(), "Received Signal for Termination"), 1u);
}

TEST(OrderlyStop, AStepThatFailsAnAssertionEndsTheProcessAtOnce) {
  Child child;
  child.start_and_wait_ready([](const Child&) {
    signals_on_stop(StopStep::cache, [] { xmalloc(0); });
    sigterm();
  });
  EXPECT_EQ(child.wait(), 0);
  // The step after the failing one never ran.
  EXPECT_EQ(child.steps(), "listeners\ncache\n");
  EXPECT_NE(child.log().find("ASSERTION: src/mem:"), std::string::npos);
  EXPECT_FALSE(child.pidfile_exists());
}

TEST(FaultStop, ALockHeldByTheFaultingThreadCannotHangTheStop) {
  Child child;
  child.start_and_wait_ready([](const Child&) {
    static std::mutex step_lock;
    fault_stop_timeout = 1;
    signals_on_stop(StopStep::listeners, [] { std::lock_guard<std::mutex> hold(step_lock); });
    std::thread([] {
      step_lock.lock();
      write_to_unreadable_page();
    }).join();
  });
  EXPECT_EQ(child.wait(), 1);
  EXPECT_EQ(child.steps(), "listeners\n");
  EXPECT_NE(child.log().find("Received Signal for Segmentation violation"), std::string::npos);
  EXPECT_FALSE(child.pidfile_exists());
}

TEST(Hangup, RunsTheShutdownStepsAndTheHangupActionsAndTheProcessGoesOn) {
  Child child;
  child.start_and_wait_ready();
  child.signal(SIGHUP);
  ASSERT_TRUE(qvtest::eventually([&] { return child.steps() == kAllSteps + "hangup\n"; }))
      << child.steps();
  EXPECT_TRUE(child.running());
  EXPECT_TRUE(child.pidfile_exists());
  EXPECT_EQ(
      count_of(child.log(), "advice: Received HUP Signal for cleaning cache and closing all FDs"),
      1u);

  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(child.steps(), kAllSteps + "hangup\n" + kAllSteps);
}

TEST(UserSignals, TestSignalOnlyLogs) {
  Child child;
  child.start_and_wait_ready();
  child.signal(SIGUSR2);
  ASSERT_TRUE(qvtest::eventually([&] {
    return child.log().find("advice: Received Test Signal for USR2") != std::string::npos;
  }));
  EXPECT_TRUE(child.running());
  EXPECT_EQ(child.steps(), "");
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
}

TEST(UserSignals, RotationHandsTheLogOverAndTheProcessGoesOn) {
  Child child;
  child.start_and_wait_ready([](const Child&) {
    options().old_logs = 2;
    putlog(0, "before rotation");
  });
  ASSERT_TRUE(
      qvtest::eventually([&] { return child.log().find("before rotation") != std::string::npos; }));
  child.signal(SIGUSR1);
  ASSERT_TRUE(qvtest::eventually([&] { return child.steps() == "rotate\n"; })) << child.steps();

  // The old log now carries a 14-digit time stamp before its name.
  std::vector<std::string> rotated;
  for (const auto& entry : std::filesystem::directory_iterator(
           std::filesystem::path(child.marker("native.log")).parent_path())) {
    std::string name = entry.path().filename();
    if (std::regex_match(name, std::regex("[0-9]{14}-native\\.log"))) rotated.push_back(name);
  }
  ASSERT_EQ(rotated.size(), 1u);
  std::string old_log = read_file(child.marker(rotated[0]));
  EXPECT_NE(old_log.find("before rotation"), std::string::npos);
  EXPECT_NE(old_log.find("advice: Recieved Signal for Log Rotation"), std::string::npos);

  EXPECT_TRUE(child.running());
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  std::string new_log = child.log();
  EXPECT_EQ(new_log.find("before rotation"), std::string::npos);
  EXPECT_NE(new_log.find("Received TERM Signal to EXIT"), std::string::npos);
}

// Writes to a pipe whose reading end is closed; returns the errno of each.
std::vector<int> broken_pipe_writes(int count) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  close(fds[0]);
  std::vector<int> errors;
  for (int i = 0; i < count; ++i) {
    errno = 0;
    ssize_t n = write(fds[1], "x", 1);
    errors.push_back(n < 0 ? errno : 0);
  }
  close(fds[1]);
  return errors;
}

TEST(BrokenPipe, EachOneLogsOneErrorLineAndTheWriteFails) {
  Child child;
  child.start_and_wait_ready([](const Child& self) {
    std::thread([&self] {
      for (int e : broken_pipe_writes(3)) append_line(self.marker("errors"), strerror(e));
    }).join();
  });
  const std::string line = "error: advice: Received Signal for Broken pipe";
  ASSERT_TRUE(qvtest::eventually([&] { return count_of(child.log(), line) >= 3; })) << child.log();
  EXPECT_EQ(read_file(child.marker("errors")),
            std::string(strerror(EPIPE)) + "\n" + strerror(EPIPE) + "\n" + strerror(EPIPE) + "\n");
  EXPECT_TRUE(child.running());
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(count_of(child.log(), line), 3u);
}

TEST(EarlySignals, WaitForTheSignalThreadAndABrokenPipeIsHarmless) {
  Child child;
  child.start(nullptr, [](const Child& self) {
    // Before the handlers exist: SIGPIPE must not kill, and a TERM sent now
    // is held until the signal thread takes it.
    append_line(self.marker("early"), strerror(broken_pipe_writes(1).at(0)));
    append_line(self.marker("blocked"), "");
    qvtest::eventually([] {
      sigset_t pending;
      sigpending(&pending);
      return sigismember(&pending, SIGTERM) == 1;
    });
  });
  ASSERT_TRUE(qvtest::eventually([&] { return qvtest::file_exists(child.marker("blocked")); }));
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(read_file(child.marker("early")), std::string(strerror(EPIPE)) + "\n");
  EXPECT_NE(child.log().find("Received TERM Signal to EXIT"), std::string::npos);
  EXPECT_EQ(child.log().find("Broken pipe"), std::string::npos);
  EXPECT_EQ(child.steps(), kAllSteps);
}

}  // namespace

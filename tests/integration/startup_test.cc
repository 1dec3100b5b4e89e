// Start-up of the real daemon binary: command line, help and version, file
// checks, daemon mode with its PID file, the foreground mode, argument
// wiping, the user and group switch and the feed file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

using qvtest::read_file;

const char* const HELP_OPTION_LINES =
    " -c <file>            : location of config file (required)\n"
    " -s <file>            : location of section file (required)\n"
    " -l <file>            : file to log activity to (native log)\n"
    " -a <file>            : alternate format log file (access log)\n"
    " -e <file>            : alternate format log file (extended log)\n"
    " -H <hostname>        : proxy's hostname (overrides configuration file)\n"
    " -L <ip:port>         : specify address and port to listen on\n"
    " -m <dir>             : module directory\n"
    " -p <file>            : PID file\n"
    " -u <username>        : run as alternate user\n"
    " -g <groupname>       : run in alternate group\n"
    " -x <pam>             : set the file containing PAM directives (default: quorvelin) \n"
    "                        a name is a service of the system's PAM configuration; a path "
    "(with '/') names a service file, whose directory then holds the PAM configuration\n"
    " -P <size:age>        : set the maximum size and age of the password_cache (default: "
    "8111:600)\n"
    " -t <max_threads>     : specify the maximum number of allowed concurrent threads (less "
    "than: 16384)\n"
    " -z <stack_size>      : specify the base value for thread stacksize (Default of 20, sets the "
    "stack size to 1048576) \n"
    " -T <thread_timeout>  : specify the time in seconds for a thread to wait for another "
    "connection (default: 1)\n"
    " -C <socket_timeout>  : specify the minimum time in seconds for a Client socket to be "
    "presumed available (default: 1)\n"
    " -b <SND_BUF:RCV_BUF> : specify the TCP Send and Receive Buffer sizes (default: 0:0)\n"
    " -k <keepidle_time:keepalive_intvl:keepalive_count>  : specify the TCP Keepalive parameters "
    "(default: 900:75:9)\n"
    " -o <overload_factor> : overload factor (default: 1)\n"
    " -J <log_size_limit>  : log file size limit in bytes (default: 52428800)\n"
    " -j <process_old_logs>: specify action to take when log file size exceeds log_size_limit "
    "(default: 0)\n"
    " Add any of the following to specify action to take when log file size exceeds "
    "log_size_limit:\n"
    " 0 = Delete old log files\n"
    " 1 = Compress old log files using gzip\n"
    " 2 = Do nothing, leave old log files, as they are\n"
    " -f                   : don't daemonize (log written to stdout)\n"
    " -h                   : show this help, message and exit \n"
    " -v                   : show quorvelin version, and exit \n"
    " -d <level>           : set log level (default: 134217727)\n"
    "\n"
    " Add any of the following to specify logging detail:\n"
    "         1 = requests\n"
    "         2 = network\n"
    "         4 = url filtering\n"
    "         8 = header filtering\n"
    "        16 = mime filtering\n"
    "        32 = cookie filtering\n"
    "        64 = redirections\n"
    "       128 = templates\n"
    "       256 = keyword filtering\n"
    "       512 = rewriting\n"
    "      1024 = limits\n"
    "      2048 = caching\n"
    "      4096 = prefetching\n"
    "      8192 = ICP\n"
    "     16384 = forwarding\n"
    "     65536 = antivirus\n"
    "    131072 = external parsers\n"
    "    262144 = ICAP\n"
    "    524288 = DNS blacklist\n"
    "   1048576 = URL blacklist\n"
    "   2097152 = URL commands\n"
    "   4194304 = modules\n"
    "   8388608 = security\n"
    "  16777216 = warnings\n"
    "  33554432 = errors\n"
    "  67108864 = profiles\n"
    " 134217728 = debug\n";

std::string expected_help() {
  // The banner and usage lines come first, and the usage line holds the daemon's path as passed in
  // argv[0]; HELP_OPTION_LINES is appended unchanged, so any change to an option's wording in the
  // daemon must be made here too.
  return "quorvelin - HTTP and FTP proxy server\n"
         " - VERSION - NTLM.RC.4.3.8.8 - BUILD - 20140705\n"
         "\nUsage: " +
         qvtest::daemon_path() + " [options]\n\n" + HELP_OPTION_LINES;
}

// Alive and not a zombie waiting to be reaped.
bool process_alive(pid_t pid) {
  // An empty read means /proc has no entry for the id, so the process is gone.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  // The state letter follows the last ')' and one space, as in "123 (quorvelin) S 1 ...", where
  // paren+2 is 'S'; rfind is used because the command name in the parentheses may itself hold ')'.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// The id a PID file holds, or 0.
pid_t pid_in_file(const std::string& path) {
  std::string text = read_file(path);
  // atoi gives 0 for "garbage" and -1 for "-1", so callers that need a real process test for a
  // value above 0.
  return text.empty() ? 0 : static_cast<pid_t>(std::atoi(text.c_str()));
}

// A process id that no longer exists.
pid_t dead_pid() {
  // The child exits at once and is reaped before returning, so at return no process holds the id
  // this function hands back.
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  int st;
  waitpid(pid, &st, 0);
  return pid;
}

class StartupTest : public testing::Test {
 protected:
  // Daemons lose their parent at start-up; as a subreaper this test program
  // inherits them, so it can see their exit status and reap them.
  static void SetUpTestSuite() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

  // Each test gets fresh copies of the sample configuration and section file in its own temporary
  // directory, so a test that edits or breaks them cannot affect the next.
  void SetUp() override {
    config_ = dir_.copy_sample("quorvelin.xml");
    section_ = dir_.copy_sample("section.xml");
  }

  // Each daemon recorded by start_daemon gets SIGTERM first and SIGKILL only if it is still alive
  // when the wait of 5 given to eventually runs out; reap_exited then collects the zombies that
  // the subreaper inherited.
  void TearDown() override {
    for (pid_t pid : daemons_) {
      if (!process_alive(pid)) continue;
      kill(pid, SIGTERM);
      if (!qvtest::eventually([pid] { return !process_alive(pid); }, 5)) kill(pid, SIGKILL);
    }
    reap_exited();
  }

  // The command line with the two required files, then `extra`.
  std::vector<std::string> command(std::vector<std::string> extra) const {
    // The required -c and -s come first, so a test's `extra` options are appended after them.
    std::vector<std::string> argv = {qvtest::daemon_path(), "-c", config_, "-s", section_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }

  // Starts a daemon that writes `pidfile`; returns its id once the file names
  // a live process different from `previous`.
  pid_t start_daemon(const std::string& pidfile, pid_t previous = 0) {
    // run returns once the starting process exits; the daemon keeps running, so its id is read
    // from the PID file below.
    auto r = qvtest::run(command({"-l", dir_.file("native.log"), "-p", pidfile}));
    EXPECT_EQ(r.status, 0) << r.err;
    pid_t pid = 0;
    // Polling is needed because the daemon writes the file after the starter returns; the check
    // against `previous` keeps an id left by an earlier daemon from being taken for the new one.
    bool up = qvtest::eventually([&] {
      pid = pid_in_file(pidfile);
      return pid > 0 && pid != previous && process_alive(pid);
    });
    EXPECT_TRUE(up) << "PID file: " << read_file(pidfile);
    // Only daemons that came up are recorded, so TearDown stops exactly those.
    if (up) daemons_.push_back(pid);
    return up ? pid : 0;
  }

  // Waits for an orphaned child to end with a non-zero status; returns it
  // with its id, or -1 when none did.
  static std::pair<pid_t, int> wait_failed_orphan() {
    // The {0, -1} default is what callers see when eventually gives up without finding a failed
    // child.
    std::pair<pid_t, int> found{0, -1};
    qvtest::eventually([&] {
      int st;
      pid_t pid;
      // WNOHANG drains every child that has already exited without blocking; children that ended
      // with status 0 are reaped and skipped, and the first non-zero exit ends the search.
      while ((pid = waitpid(-1, &st, WNOHANG)) > 0) {
        if (WIFEXITED(st) && WEXITSTATUS(st) != 0) {
          found = {pid, WEXITSTATUS(st)};
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Collects every already exited child without blocking, so zombies of inherited daemon processes
  // do not pile up between rounds.
  static void reap_exited() {
    int st;
    while (waitpid(-1, &st, WNOHANG) > 0) {
    }
  }

  // Stops a foreground daemon with the orderly stop; its exit status.
  static int stop(qvtest::Process& p) {
    // A status of -1 from wait(10) means the process did not end in time; it is then killed, and
    // the -1 is returned, so callers that expect 0 fail.
    p.signal(SIGTERM);
    int status = p.wait(10);
    if (status == -1) p.signal(SIGKILL);
    return status;
  }

  // Temporary directory holding this test's copies of the samples, logs, PID files and captured
  // output.
  qvtest::TempDir dir_;
  std::string config_;
  std::string section_;
  // Ids of the daemons started by start_daemon, for TearDown to stop.
  std::vector<pid_t> daemons_;
};

TEST_F(StartupTest, HelpAndVersion) {
  // Help goes to standard error with exit status 0, and nothing goes to standard output.
  auto help = qvtest::run({qvtest::daemon_path(), "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, expected_help());
  EXPECT_EQ(help.out, "");

  // With no options at all, the daemon prints the same help and exit status as with -h.
  auto bare = qvtest::run({qvtest::daemon_path()});
  EXPECT_EQ(bare.status, 0);
  EXPECT_EQ(bare.err, expected_help());

  auto version = qvtest::run({qvtest::daemon_path(), "-v"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quorvelin - VERSION - NTLM.RC.4.3.8.8 - BUILD - 20140705\n");
  EXPECT_EQ(version.err, "");
}

TEST_F(StartupTest, PasswordCacheWithoutColonShowsHelpAndFails) {
  // A -P value without the colon separating size and age is not reported as a range error; the
  // daemon prints the full help and exits with 1.
  auto r = qvtest::run(command({"-P", "100"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, expected_help());
}

TEST_F(StartupTest, RefusedStartsSayWhyOnStandardError) {
  std::string missing = dir_.file("absent.xml");
  // config_ is a regular file, so a path that continues through it fails stat with ENOTDIR even
  // though its first part exists.
  std::string through_file = config_ + "/inside.xml";  // a path that cannot be stat'ed
  const struct {
    std::vector<std::string> argv;
    std::string err;
  } cases[] = {
      {{qvtest::daemon_path(), "-s", section_}, "config file option missing\n"},
      {{qvtest::daemon_path(), "-c", config_}, "section file option missing\n"},
      {{qvtest::daemon_path(), "-c", missing, "-s", section_}, "couldn't stat " + missing + "\n"},
      {{qvtest::daemon_path(), "-c", through_file, "-s", section_},
       "couldn't stat " + through_file + "\n"},
      {{qvtest::daemon_path(), "-c", config_, "-s", missing}, "couldn't stat " + missing + "\n"},
      {command({"-t", "0"}), "-t 0: out of range (1 to 16384)\n"},
      {command({"-t", "-2"}), "-t -2: out of range (1 to 16384)\n"},
      // Every numeric option: a value that does not read, or does not fit, stops the start.
      {command({"-f", "-d", "0x0FFFFFFFq"}),
       "-d 0x0FFFFFFFq: not a number (write it in decimal, or in hexadecimal after 0x)\n"},
      {command({"-f", "-d", "0x100000000"}), "-d 0x100000000: out of range (0 to 2147483647)\n"},
      {command({"-f", "-z", "31"}), "-z 31: out of range (0 to 30)\n"},
      {command({"-f", "-T", "1s"}),
       "-T 1s: not a number (write it in decimal, or in hexadecimal after 0x)\n"},
      {command({"-f", "-C", "-1"}), "-C -1: out of range (0 to 2147483647)\n"},
      {command({"-f", "-o", "x"}),
       "-o x: not a number (write it in decimal, or in hexadecimal after 0x)\n"},
      {command({"-f", "-b", "8192:big"}),
       "-b 8192:big: receive buffer: not a number (write it in decimal, or in hexadecimal after "
       "0x)\n"},
      {command({"-f", "-k", "60:0:5"}), "-k 60:0:5: interval: out of range (1 to 32767)\n"},
      {command({"-f", "-P", "100:"}),
       "-P 100:: age: not a number (write it in decimal, or in hexadecimal after 0x)\n"},
      {command({"-f", "-J", "1M"}),
       "-J 1M: not a number (write it in decimal, or in hexadecimal after 0x)\n"},
      {command({"-f", "-j", "9"}), "-j 9: out of range (0 to 2)\n"},
      {command({"-f", "-u", "no_such_user_qv"}), "getpwnam: unknown user\n"},
      {command({"-f", "-g", "no_such_group_qv"}), "getgrnam: unknown group\n"},
      // In daemon mode too, while the terminal can still show it.
      {command({"-u", "no_such_user_qv", "-p", dir_.file("q.pid")}), "getpwnam: unknown user\n"},
      {command({"-g", "no_such_group_qv", "-p", dir_.file("q.pid")}), "getgrnam: unknown group\n"},
  };
  // Each case must exit with status 1 and print exactly the expected text on standard error, with
  // nothing more.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    auto r = qvtest::run(c.argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
  // The two daemon-mode cases passed -p q.pid; no file there shows that they stop before the PID
  // file is written.
  EXPECT_FALSE(qvtest::file_exists(dir_.file("q.pid")));
}

// A start that fails after the command line was read (a configuration the loader refuses, a
// broken section-definition file) is a failure for whoever started the process, in the
// foreground and as a daemon, with the reason on standard error.
TEST_F(StartupTest, ARefusedConfigurationFailsTheStartWithItsReason) {
  // Both files are cut off in the middle of an element, so the XML parsers reject them.
  const std::string broken_config = dir_.write("broken.xml", "<quorvelin><general>");
  const std::string broken_section = dir_.write("broken-section.xml", "<sections><section");
  // A port another program holds: not one client could be accepted.
  const int busy = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(busy, 0);
  // Value-initialised, so sin_port is 0 and bind lets the kernel choose a free port on loopback;
  // getsockname then reads back which one it chose.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t len = sizeof any;
  ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr*>(&any), &len), 0);
  const std::string port = std::to_string(ntohs(any.sin_port));
  std::string sample = read_file(config_);
  // 17 is the length of "<port>3128</port>" (6 + 4 + 7); if the sample lacked that text, find
  // would return npos and replace would throw.
  sample.replace(sample.find("<port>3128</port>"), 17, "<port>" + port + "</port>");
  const std::string taken = dir_.write("taken.xml", sample);
  const struct {
    const char* what;
    std::string config;
    std::string section;
    std::string err;
  } files[] = {
      {"configuration", broken_config, section_, "broken.xml"},
      {"section definitions", config_, broken_section, "Error when parsing section.xml"},
      {"a listening port in use", taken, section_, "failed to bind to 127.0.0.1:" + port},
  };
  for (const auto& f : files) {
    // Every broken input is tried in both modes, because a daemon must report a failure that
    // happens after the fork back to the process that started it.
    for (bool daemon : {false, true}) {
      SCOPED_TRACE(std::string(f.what) + (daemon ? " as a daemon" : " in the foreground"));
      std::vector<std::string> argv = {
          qvtest::daemon_path(), "-c", f.config, "-s", f.section, "-l", dir_.file("native.log")};
      // Only daemon mode gets -p, so the check after the loop proves that no failed daemon start
      // left a PID file.
      if (daemon) {
        argv.insert(argv.end(), {"-p", dir_.file("q.pid")});
      } else {
        argv.push_back("-f");
      }
      auto r = qvtest::run(argv);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_NE(r.err.find(f.err), std::string::npos) << r.err;
      // Daemon-mode rounds leave orphaned children behind, reaped here before the next round.
      reap_exited();
    }
  }
  // The socket stays open through all rounds, so the port is held every time the "taken"
  // configuration is tried.
  close(busy);
  EXPECT_FALSE(qvtest::file_exists(dir_.file("q.pid")));
}

TEST_F(StartupTest, AHexadecimalLogMaskIsTakenAsWritten) {
  // 0x0FFFFFFF is every category with debug; read as decimal it used to become 0, which
  // writes nothing but advice lines.
  std::string log = dir_.file("native.log");
  // -f keeps the daemon in the foreground so Process holds its real id; its standard output is
  // captured in the stdout file.
  qvtest::Process p(command({"-f", "-l", log, "-d", "0x0FFFFFFF"}), dir_.file("stdout"));
  ASSERT_TRUE(qvtest::eventually(
      [&] { return read_file(log).find("started, process") != std::string::npos; }));
  EXPECT_TRUE(qvtest::eventually([&] {
    // A line from the network category shows that the hexadecimal mask was applied with its low
    // bits set.
    return read_file(log).find("network: proxy hostname: ") != std::string::npos;
  })) << read_file(log);
  EXPECT_EQ(stop(p), 0);
}

TEST_F(StartupTest, TheDebugLevelLogsTheRequestPipeline) {
  std::string log = dir_.file("native.log");
  qvtest::Process p(command({"-f", "-l", log, "-d", "0x0FFFFFFF"}), dir_.file("stdout"));
  // One line per handler, in request order: the access rules come before the URL filter, and
  // the cache's lookup is there with its subsystem.
  ASSERT_TRUE(qvtest::eventually([&] {
    // Waiting for the cache lookup line means the earlier pipeline lines are already in the log
    // when it is read once below.
    return read_file(log).find("pipeline: cache_lookup") != std::string::npos;
  })) << read_file(log);
  const std::string text = read_file(log);
  const size_t access = text.find("pipeline: access ");
  const size_t checks = text.find("pipeline: request_checks ");
  ASSERT_NE(access, std::string::npos) << text;
  ASSERT_NE(checks, std::string::npos) << text;
  EXPECT_LT(access, checks);
  const size_t lookup = text.find("pipeline: cache_lookup");
  // The lookup line runs up to the next newline; if it were the last line, find would return npos
  // and substr would stop at the end of the text.
  const std::string line = text.substr(lookup, text.find('\n', lookup) - lookup);
  EXPECT_NE(line.find("lookup"), std::string::npos);
  EXPECT_NE(line.find("cache"), std::string::npos);
  EXPECT_EQ(stop(p), 0);
}

TEST_F(StartupTest, WithoutTheDebugLevelThePipelineIsNotLogged) {
  std::string log = dir_.file("native.log");
  // No -d, so the default level applies; the check below is made as soon as the start line
  // appears.
  qvtest::Process p(command({"-f", "-l", log}), dir_.file("stdout"));
  ASSERT_TRUE(qvtest::eventually(
      [&] { return read_file(log).find("started, process") != std::string::npos; }));
  EXPECT_EQ(read_file(log).find("pipeline: "), std::string::npos);
  EXPECT_EQ(stop(p), 0);
}

TEST_F(StartupTest, ForegroundWritesNoPidFileAndHidesItsArguments) {
  std::string log = dir_.file("native.log");
  std::string pidfile = dir_.file("q.pid");
  // -p is given on purpose: in the foreground the daemon must ignore it.
  std::vector<std::string> argv = command({"-f", "-l", log, "-p", pidfile});
  qvtest::Process p(argv, dir_.file("stdout"));
  ASSERT_TRUE(qvtest::eventually(
      [&] { return read_file(log).find("started, process") != std::string::npos; }));
  EXPECT_TRUE(p.running());
  EXPECT_NE(read_file(log).find("started, process " + std::to_string(p.pid())), std::string::npos);
  EXPECT_FALSE(qvtest::file_exists(pidfile));
  // The log goes to standard output as well.
  EXPECT_NE(read_file(dir_.file("stdout")).find("started, process"), std::string::npos);

  // /proc cmdline separates arguments with NUL bytes; after the program name and its NUL only NUL
  // bytes may follow, which shows that the arguments were overwritten while their length stayed
  // the same.
  std::string cmdline = read_file("/proc/" + std::to_string(p.pid()) + "/cmdline");
  std::string program = qvtest::daemon_path();
  ASSERT_GT(cmdline.size(), program.size());
  EXPECT_EQ(cmdline.substr(0, program.size() + 1), program + '\0');
  EXPECT_EQ(cmdline.find_first_not_of('\0', program.size()), std::string::npos)
      << "arguments still visible";

  EXPECT_EQ(stop(p), 0);
}

TEST_F(StartupTest, DaemonWritesPidFileAndASecondStartIsRefused) {
  std::string pidfile = dir_.file("q.pid");
  pid_t first = start_daemon(pidfile);
  ASSERT_GT(first, 0);
  // The file holds the decimal id and a newline, with nothing else.
  EXPECT_EQ(read_file(pidfile), std::to_string(first) + "\n");
  std::string proc = "/proc/" + std::to_string(first);
  // readlink does not add a terminator; the zeroed buffer and the size - 1 limit keep cwd a valid
  // C string.
  char cwd[256] = {};
  ASSERT_GT(readlink((proc + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
  EXPECT_STREQ(cwd, "/");
  // A session of its own, which it does not lead, so no terminal can claim it.
  EXPECT_NE(getsid(first), getsid(0));
  EXPECT_NE(getsid(first), first);
  // The intermediate processes of the daemon start have exited and are collected here, so
  // wait_failed_orphan later sees only the refused start.
  reap_exited();

  // The starting process waits for the daemon's start-up and reports its failure.
  auto second = qvtest::run(command({"-l", dir_.file("native.log"), "-p", pidfile}));
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("PID file " + pidfile + " names the running process " +
                            std::to_string(first)),
            std::string::npos)
      << second.err;
  // The refused daemon child is orphaned and reaches this subreaper, which sees that it exited
  // with 1 and that it is not the running daemon.
  auto [refused, status] = wait_failed_orphan();
  EXPECT_EQ(status, 1);
  EXPECT_NE(refused, first);
  EXPECT_TRUE(process_alive(first));
  // The refusal leaves the first daemon's PID file untouched.
  EXPECT_EQ(read_file(pidfile), std::to_string(first) + "\n");
  EXPECT_NE(
      read_file(dir_.file("native.log"))
          .find("PID file " + pidfile + " names the running process " + std::to_string(first)),
      std::string::npos);

  // The orderly stop removes the PID file.
  ASSERT_EQ(kill(first, SIGTERM), 0);
  int st = 0;
  ASSERT_EQ(waitpid(first, &st, 0), first);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_FALSE(qvtest::file_exists(pidfile));
}

TEST_F(StartupTest, StaleOrGarbagePidFileIsReplaced) {
  std::string pidfile = dir_.file("q.pid");
  // A reaped process's id, text that does not parse, an empty file, zero and a negative id: each
  // must count as no running daemon.
  const std::string contents[] = {std::to_string(dead_pid()) + "\n", "garbage\n", "", "0\n",
                                  "-1\n"};
  for (const std::string& content : contents) {
    SCOPED_TRACE("PID file held: " + content);
    dir_.write("q.pid", content);
    // For the dead-id case start_daemon keeps polling until the file names a live process, so the
    // old id is never returned.
    pid_t pid = start_daemon(pidfile);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(read_file(pidfile), std::to_string(pid) + "\n");
    // Each daemon is stopped before the next round; otherwise the next start would find a live
    // process named in the file and be refused.
    kill(pid, SIGTERM);
    EXPECT_TRUE(qvtest::eventually([pid] { return !process_alive(pid); }));
    reap_exited();
  }
}

TEST_F(StartupTest, SwitchesToTheNamedUserAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  // The configuration is read after the switch, so the new user must reach it.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  qvtest::Process p(command({"-f", "-u", "nobody", "-g", "nogroup"}), dir_.file("stdout"));
  std::string status_path = "/proc/" + std::to_string(p.pid()) + "/status";
  auto field = [&](const std::string& name) {
    std::string status = read_file(status_path);
    size_t at = status.find("\n" + name + ":\t");
    if (at == std::string::npos) return std::string();
    // The match starts at the newline before the name, so the value begins after '\n', the name,
    // ':' and '\t': for "Uid" that is at + 3 + 3.
    size_t start = at + name.size() + 3;
    return status.substr(start, status.find('\n', start) - start);
  };
  // The four columns are the real, effective, saved and filesystem ids; the test expects nobody
  // and nogroup to be 65534 on the host, and all four must have changed.
  ASSERT_TRUE(qvtest::eventually([&] { return field("Uid") == "65534\t65534\t65534\t65534"; }))
      << field("Uid");
  EXPECT_EQ(field("Gid"), "65534\t65534\t65534\t65534");
  // None of root's supplementary groups survive.
  EXPECT_EQ(field("Groups"), "65534 ");
  EXPECT_EQ(stop(p), 0);
}

TEST_F(StartupTest, FeedFileListsTheHostsOfTheAccessLog) {
  std::string access = dir_.write(
      "access.log",
      "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method url "
      "username peercode/peer mime\n"
      "\n1.100 5 127.0.0.1 TCP_MISS/200 10 GET http://example.com/a.html - DIRECT/example.com "
      "text/html"
      "\n1.200 5 127.0.0.1 TCP_MISS/200 10 GET http://other.org:8080/x?y=1 - DIRECT/other.org -"
      "\n1.300 5 127.0.0.1 TCP_MISS/200 10 CONNECT secure.net:443 - DIRECT/secure.net -"
      "\n1.400 5 127.0.0.1 TCP_HIT/200 10 GET ftp://files.example.net - NONE/- -"
      "\nshort line\n");
  std::string log = dir_.file("native.log");
  qvtest::Process p(command({"-f", "-a", access, "-l", log}), dir_.file("stdout"));
  ASSERT_TRUE(qvtest::eventually(
      [&] { return read_file(log).find("started, process") != std::string::npos; }));
  // Expected result: one host per GET line, each preceded by a newline, with port, path and query
  // removed (other.org:8080/x?y=1 gives other.org); the comment header, the blank line, the
  // CONNECT line and the short line give nothing.
  EXPECT_EQ(read_file(access + ".vostrinefeed"), "\nexample.com\nother.org\nfiles.example.net");
  EXPECT_EQ(stop(p), 0);
}

}  // namespace

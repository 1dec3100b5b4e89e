#include "core/options.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Every setting the command line can change, copied so each test starts from
// the defaults and leaves them behind.
struct Settings {
  char configfile_[256], sectionfile_[256], logfile_[256], slogfile_[256], elogfile_[256];
  char plogfile_[512], vostrinefeed_[256], pidfile_[256], moduledir_[256], pamfile_[256];
  char username_[256], group_[256], proxyhost_[256], krbSrvPrinc_[256];
  int ints[18];

  static std::vector<int*> int_settings() {
    return {&MAXTHREADS,
            &max_opt_stack,
            &THREAD_TIMEOUT,
            &CLIENT_POOL_TIMEOUT,
            &overload_factor,
            &SND_BUF,
            &RCV_BUF,
            &BLOCKSIZE,
            &TCP_KEEPIDLE_TIME,
            &TCP_KEEPINTVL_TIME,
            &TCP_KEEPCNT_COUNTS,
            &password_cachesize,
            &password_cachexpire,
            &authflag,
            &loglevel,
            &LOG_SIZE_LIMIT,
            &PROCESS_OLD_LOGS,
            &daemonize};
  }

  void save() {
    std::memcpy(configfile_, configfile, sizeof configfile);
    std::memcpy(sectionfile_, sectionfile, sizeof sectionfile);
    std::memcpy(logfile_, logfile, sizeof logfile);
    std::memcpy(slogfile_, slogfile, sizeof slogfile);
    std::memcpy(elogfile_, elogfile, sizeof elogfile);
    std::memcpy(plogfile_, plogfile, sizeof plogfile);
    std::memcpy(vostrinefeed_, vostrinefeed, sizeof vostrinefeed);
    std::memcpy(pidfile_, pidfile, sizeof pidfile);
    std::memcpy(moduledir_, moduledir, sizeof moduledir);
    std::memcpy(pamfile_, pamfile, sizeof pamfile);
    std::memcpy(username_, username, sizeof username);
    std::memcpy(group_, group, sizeof group);
    std::memcpy(proxyhost_, proxyhost, sizeof proxyhost);
    std::memcpy(krbSrvPrinc_, krbSrvPrinc, sizeof krbSrvPrinc);
    auto v = int_settings();
    for (size_t i = 0; i < v.size(); ++i) ints[i] = *v[i];
  }

  void restore() const {
    std::memcpy(configfile, configfile_, sizeof configfile);
    std::memcpy(sectionfile, sectionfile_, sizeof sectionfile);
    std::memcpy(logfile, logfile_, sizeof logfile);
    std::memcpy(slogfile, slogfile_, sizeof slogfile);
    std::memcpy(elogfile, elogfile_, sizeof elogfile);
    std::memcpy(plogfile, plogfile_, sizeof plogfile);
    std::memcpy(vostrinefeed, vostrinefeed_, sizeof vostrinefeed);
    std::memcpy(pidfile, pidfile_, sizeof pidfile);
    std::memcpy(moduledir, moduledir_, sizeof moduledir);
    std::memcpy(pamfile, pamfile_, sizeof pamfile);
    std::memcpy(username, username_, sizeof username);
    std::memcpy(group, group_, sizeof group);
    std::memcpy(proxyhost, proxyhost_, sizeof proxyhost);
    std::memcpy(krbSrvPrinc, krbSrvPrinc_, sizeof krbSrvPrinc);
    auto v = int_settings();
    for (size_t i = 0; i < v.size(); ++i) *v[i] = ints[i];
  }
};

class OptionsTest : public testing::Test {
 protected:
  void SetUp() override { saved_.save(); }
  void TearDown() override { saved_.restore(); }

  // Parses `args` after a program name, as main would.
  static int parse(const std::vector<std::string>& args) {
    std::vector<std::string> storage = {"quorvelin"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    return options_parse(static_cast<int>(storage.size()), argv.data());
  }

 private:
  Settings saved_;
};

struct IntCase {
  std::vector<std::string> args;
  std::function<void()> check;
};

TEST_F(OptionsTest, NumericOptionsFollowTheirRules) {
  const IntCase cases[] = {
      {{"-P", "0:0"},
       [] {
         EXPECT_EQ(authflag, 1);
         EXPECT_EQ(password_cachesize, 8111);
         EXPECT_EQ(password_cachexpire, 600);
       }},
      {{"-P", "0:30"},
       [] {
         EXPECT_EQ(authflag, 0);
         EXPECT_EQ(password_cachesize, 0);
         EXPECT_EQ(password_cachexpire, 30);
       }},
      {{"-P", "0:0", "-P", "50:0x3C"},
       [] {
         EXPECT_EQ(authflag, 0);
         EXPECT_EQ(password_cachesize, 50);
         EXPECT_EQ(password_cachexpire, 60);
       }},
      {{"-t", "100", "-t", "0x10"}, [] { EXPECT_EQ(MAXTHREADS, 16); }},
      {{"-t", "16384"}, [] { EXPECT_EQ(MAXTHREADS, 16384); }},
      {{"-t", "1"}, [] { EXPECT_EQ(MAXTHREADS, 1); }},
      // Without -b the kernel sizes the socket buffers itself.
      {{"-f"},
       [] {
         EXPECT_EQ(SND_BUF, 0);
         EXPECT_EQ(RCV_BUF, 0);
         EXPECT_EQ(BLOCKSIZE, 8192);
       }},
      {{"-b", "16384"},
       [] {
         EXPECT_EQ(SND_BUF, 16384);
         EXPECT_EQ(RCV_BUF, 0);
         EXPECT_EQ(BLOCKSIZE, 16384);
       }},
      {{"-b", ":4096"},
       [] {
         EXPECT_EQ(SND_BUF, 0);
         EXPECT_EQ(RCV_BUF, 4096);
         EXPECT_EQ(BLOCKSIZE, 8192);
       }},
      {{"-b", "4096:20000"},
       [] {
         EXPECT_EQ(SND_BUF, 4096);
         EXPECT_EQ(RCV_BUF, 20000);
         EXPECT_EQ(BLOCKSIZE, 20000);
       }},
      {{"-k", "10::3"},
       [] {
         EXPECT_EQ(TCP_KEEPIDLE_TIME, 10);
         EXPECT_EQ(TCP_KEEPINTVL_TIME, 75);
         EXPECT_EQ(TCP_KEEPCNT_COUNTS, 3);
       }},
      {{"-k", ":20"},
       [] {
         EXPECT_EQ(TCP_KEEPIDLE_TIME, 900);
         EXPECT_EQ(TCP_KEEPINTVL_TIME, 20);
         EXPECT_EQ(TCP_KEEPCNT_COUNTS, 9);
       }},
      {{"-z", "20"}, [] { EXPECT_EQ(max_opt_stack, 1048576); }},
      {{"-z", "16"}, [] { EXPECT_EQ(max_opt_stack, 65536); }},
      {{"-z", "0"}, [] { EXPECT_EQ(max_opt_stack, 1); }},
      {{"-z", "30"}, [] { EXPECT_EQ(max_opt_stack, 1 << 30); }},
      {{"-T", "7", "-C", "3", "-o", "2"},
       [] {
         EXPECT_EQ(THREAD_TIMEOUT, 7);
         EXPECT_EQ(CLIENT_POOL_TIMEOUT, 3);
         EXPECT_EQ(overload_factor, 2);
       }},
      {{"-d", "3", "-J", "1000", "-j", "1"},
       [] {
         EXPECT_EQ(loglevel, 3);
         EXPECT_EQ(LOG_SIZE_LIMIT, 1000);
         EXPECT_EQ(PROCESS_OLD_LOGS, 1);
       }},
      // A mask reads best in hexadecimal.
      {{"-d", "0x0FFFFFFF"}, [] { EXPECT_EQ(loglevel, 0x0FFFFFFF); }},
      {{"-d", "0X800000", "-J", "0x7fffffff", "-j", "0x2"},
       [] {
         EXPECT_EQ(loglevel, LOG_SECURITY);
         EXPECT_EQ(LOG_SIZE_LIMIT, 2147483647);
         EXPECT_EQ(PROCESS_OLD_LOGS, 2);
       }},
      {{"-d", "0"}, [] { EXPECT_EQ(loglevel, 0); }},
      {{"-k", "0x20:0x10:0x7F", "-b", "0x4000:"},
       [] {
         EXPECT_EQ(TCP_KEEPIDLE_TIME, 32);
         EXPECT_EQ(TCP_KEEPINTVL_TIME, 16);
         EXPECT_EQ(TCP_KEEPCNT_COUNTS, 127);
         EXPECT_EQ(SND_BUF, 16384);
         EXPECT_EQ(BLOCKSIZE, 16384);
       }},
      {{"-f"}, [] { EXPECT_EQ(daemonize, 0); }},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Settings fresh;
    fresh.save();
    EXPECT_EQ(parse(c.args), OPTIONS_CONTINUE);
    c.check();
    fresh.restore();
  }
}

TEST_F(OptionsTest, StringOptionsAreCopiedAndCut) {
  std::string long_path(300, 'x');
  std::string longer_perf(600, 'y');
  ASSERT_EQ(parse({"-c", long_path,    "-s", "/etc/s.xml",    "-e", "ext",
                   "-r", longer_perf,  "-H", "proxy.example", "-K", "HTTP/proxy@REALM",
                   "-p", "/run/q.pid", "-u", "nobody",        "-g", "nogroup",
                   "-x", "qpam"}),
            OPTIONS_CONTINUE);
  EXPECT_EQ(std::string(configfile), std::string(255, 'x'));
  EXPECT_STREQ(sectionfile, "/etc/s.xml");
  EXPECT_STREQ(elogfile, "ext");
  EXPECT_EQ(std::string(plogfile), std::string(511, 'y'));
  EXPECT_STREQ(proxyhost, "proxy.example");
  EXPECT_STREQ(krbSrvPrinc, "HTTP/proxy@REALM");
  EXPECT_STREQ(pidfile, "/run/q.pid");
  EXPECT_STREQ(username, "nobody");
  EXPECT_STREQ(group, "nogroup");
  EXPECT_STREQ(pamfile, "qpam");
}

TEST_F(OptionsTest, LaterOptionOverridesEarlier) {
  ASSERT_EQ(parse({"-c", "first.xml", "-c", "second.xml"}), OPTIONS_CONTINUE);
  EXPECT_STREQ(configfile, "second.xml");
}

TEST_F(OptionsTest, FeedNameTakesTheAccessLogKnownWhenNativeLogIsSet) {
  ASSERT_EQ(parse({"-l", "native.log", "-a", "access.log"}), OPTIONS_CONTINUE);
  EXPECT_STREQ(vostrinefeed, ".vostrinefeed");
  EXPECT_STREQ(logfile, "native.log");
  EXPECT_STREQ(slogfile, "access.log");

  ASSERT_EQ(parse({"-a", "/var/log/access", "-l", "/var/log/native"}), OPTIONS_CONTINUE);
  EXPECT_STREQ(vostrinefeed, "/var/log/access.vostrinefeed");
}

TEST_F(OptionsTest, ModuleDirectoryEndsWithSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/lib/q", "/usr/lib/q/"}, {"/usr/lib/q/", "/usr/lib/q/"}, {"", "/"}};
  for (const auto& [given, expected] : cases) {
    ASSERT_EQ(parse({"-m", given}), OPTIONS_CONTINUE);
    EXPECT_STREQ(moduledir, expected) << given;
  }
}

TEST_F(OptionsTest, IgnoredAndUnknownOptionsChangeNothing) {
  Settings before{};
  before.save();
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse({"-E", "e", "-I", "i", "-M", "m", "-S", "s", "-y", "y", "-Q", "stray"}),
            OPTIONS_CONTINUE);
  testing::internal::GetCapturedStderr();
  Settings after{};
  after.save();
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
}

TEST_F(OptionsTest, ListenOptionsOpenListenersOfEitherFamily) {
  listen_options.clear();
  ASSERT_EQ(parse({"-L", "127.0.0.1:8080", "-L", "[::1]:3128", "-L", "9090", "-L", "[::]:0x50"}),
            OPTIONS_CONTINUE);
  ASSERT_EQ(listen_options.size(), 4u);
  const std::pair<std::string, int> expected[] = {
      {"127.0.0.1", 8080}, {"::1", 3128}, {"", 9090}, {"::", 80}};
  for (size_t i = 0; i < listen_options.size(); ++i) {
    EXPECT_EQ(listen_options[i].address, expected[i].first) << i;
    EXPECT_EQ(listen_options[i].port, expected[i].second) << i;
  }
  listen_options.clear();
}

TEST_F(OptionsTest, ListenOptionsThatDoNotReadAreRefusedByName) {
  for (const char* bad :
       {"::1:3128", "[::1]3128", "[::1]:", "[::1", "127.0.0.1:0", "127.0.0.1:65536",
        "localhost:3128", "127.0.0.1:http", "[::1]:80x", "[fe80::1%eth0]:80", "[1.2.3.4:80", ""}) {
    listen_options.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse({"-L", bad}), 1) << bad;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("-L ") + bad + ":"), std::string::npos) << err;
    EXPECT_TRUE(listen_options.empty()) << bad;
  }
}

TEST_F(OptionsTest, PasswordCacheWithoutColonPrintsHelpAndFails) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse({"-P", "100"}), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("\nUsage: quorvelin [options]\n\n"), std::string::npos);
}

TEST(OptionNumberTest, DecimalAndHexadecimalOnlyWithinTheBounds) {
  struct Case {
    const char* text;
    long min, max;
    OptionNumber result;
    int value;  // when ok
  } cases[] = {
      {"0", 0, 10, OptionNumber::ok, 0},
      {"10", 0, 10, OptionNumber::ok, 10},
      {"010", 0, 10, OptionNumber::ok, 10},  // decimal, not octal
      {"0x0FFFFFFF", 0, INT_MAX, OptionNumber::ok, 0x0FFFFFFF},
      {"0X0fffffff", 0, INT_MAX, OptionNumber::ok, 0x0FFFFFFF},
      {"0xa", 0, 10, OptionNumber::ok, 10},
      {"0x7FFFFFFF", 0, INT_MAX, OptionNumber::ok, INT_MAX},
      {"2147483647", 0, INT_MAX, OptionNumber::ok, INT_MAX},
      {"-5", -10, 10, OptionNumber::ok, -5},
      {"-0x10", -20, 0, OptionNumber::ok, -16},
      {"-0", 0, 1, OptionNumber::ok, 0},
      {"-1", 0, 10, OptionNumber::out_of_range, 0},
      {"11", 0, 10, OptionNumber::out_of_range, 0},
      {"0xb", 0, 10, OptionNumber::out_of_range, 0},
      {"2147483648", 0, INT_MAX, OptionNumber::out_of_range, 0},
      {"0x80000000", 0, INT_MAX, OptionNumber::out_of_range, 0},
      {"0xFFFFFFFFFFFFFFFFFFFF", 0, INT_MAX, OptionNumber::out_of_range, 0},
      {"99999999999999999999999", 0, INT_MAX, OptionNumber::out_of_range, 0},
      {"-99999999999999999999999", INT_MIN, 0, OptionNumber::out_of_range, 0},
      {"", 0, 10, OptionNumber::not_a_number, 0},
      {"-", 0, 10, OptionNumber::not_a_number, 0},
      {"0x", 0, 10, OptionNumber::not_a_number, 0},
      {"x10", 0, 100, OptionNumber::not_a_number, 0},
      {"12abc", 0, 100, OptionNumber::not_a_number, 0},
      {"0x0FFFFFFFg", 0, INT_MAX, OptionNumber::not_a_number, 0},
      {"0x1.5", 0, 100, OptionNumber::not_a_number, 0},
      {" 5", 0, 10, OptionNumber::not_a_number, 0},
      {"5 ", 0, 10, OptionNumber::not_a_number, 0},
      {"+5", 0, 10, OptionNumber::not_a_number, 0},
      {"--5", -10, 10, OptionNumber::not_a_number, 0},
      {"0x-5", -10, 10, OptionNumber::not_a_number, 0},
      {"1e3", 0, 10000, OptionNumber::not_a_number, 0},
      {"abc", 0, 10, OptionNumber::not_a_number, 0},
  };
  for (const Case& k : cases) {
    int value = -12345;
    EXPECT_EQ(option_number(k.text, k.min, k.max, &value), k.result) << "\"" << k.text << "\"";
    EXPECT_EQ(value, k.result == OptionNumber::ok ? k.value : -12345) << "\"" << k.text << "\"";
  }
}

TEST_F(OptionsTest, NumbersThatDoNotReadOrFitAreRefusedByName) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      // Taken as decimal, 0x0FFFFFFF used to become 0 and silence every category.
      {{"-d", "0x0FFFFFFFz"},
       "-d 0x0FFFFFFFz: not a number (write it in decimal, or in hexadecimal after 0x)\n"},
      {{"-d", ""}, "-d : not a number (write it in decimal, or in hexadecimal after 0x)\n"},
      {{"-d", "-1"}, "-d -1: out of range (0 to 2147483647)\n"},
      {{"-d", "0xFFFFFFFF"}, "-d 0xFFFFFFFF: out of range (0 to 2147483647)\n"},
      {{"-t", "0"}, "-t 0: out of range (1 to 16384)\n"},
      {{"-t", "-3"}, "-t -3: out of range (1 to 16384)\n"},
      {{"-t", "20000"}, "-t 20000: out of range (1 to 16384)\n"},
      {{"-t", "none"}, "-t none: not a number (write it in decimal, or in hexadecimal after 0x)\n"},
      {{"-z", "-4"}, "-z -4: out of range (0 to 30)\n"},
      {{"-z", "40"}, "-z 40: out of range (0 to 30)\n"},
      {{"-T", "12abc"},
       "-T 12abc: not a number (write it in decimal, or in hexadecimal after 0x)\n"},
      {{"-T", "-1"}, "-T -1: out of range (0 to 2147483647)\n"},
      {{"-C", "abc"}, "-C abc: not a number (write it in decimal, or in hexadecimal after 0x)\n"},
      {{"-o", "20000"}, "-o 20000: out of range (0 to 16384)\n"},
      {{"-J", "99999999999999"}, "-J 99999999999999: out of range (0 to 2147483647)\n"},
      {{"-j", "3"}, "-j 3: out of range (0 to 2)\n"},
      {{"-P", "50:"},
       "-P 50:: age: not a number (write it in decimal, or in hexadecimal after 0x)\n"},
      {{"-P", "-1:-5"}, "-P -1:-5: size: out of range (0 to 1048576)\n"},
      {{"-P", "0x7FFFFFFF:1"}, "-P 0x7FFFFFFF:1: size: out of range (0 to 1048576)\n"},
      {{"-P", "1:2:3"}, "-P 1:2:3: more than 2 parts separated by ':'\n"},
      {{"-b", "16k:"},
       "-b 16k:: send buffer: not a number (write it in decimal, or in hexadecimal after 0x)\n"},
      {{"-b", ":-1"}, "-b :-1: receive buffer: out of range (0 to 2147483647)\n"},
      {{"-k", "10:x:3"},
       "-k 10:x:3: interval: not a number (write it in decimal, or in hexadecimal after 0x)\n"},
      {{"-k", "::128"}, "-k ::128: count: out of range (1 to 127)\n"},
      {{"-k", "0"}, "-k 0: idle time: out of range (1 to 32767)\n"},
      {{"-k", "1:2:3:4"}, "-k 1:2:3:4: more than 3 parts separated by ':'\n"},
      // The first refusal ends the parse: nothing after it is read.
      {{"-T", "x", "-c", "never-read"},
       "-T x: not a number (write it in decimal, or in hexadecimal after 0x)\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::PrintToString(k.args));
    Settings before{};
    before.save();
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse(k.args), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), k.err);
    Settings after{};
    after.save();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0)
        << "a refused value changed a setting";
  }
}

TEST_F(OptionsTest, HelpVersionAndEmptyCommandLineEndWithZero) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse({"-h", "-c", "never-read"}), 0);
  std::string help = testing::internal::GetCapturedStderr();
  EXPECT_EQ(help.rfind("quorvelin", 0), 0u);
  EXPECT_STREQ(configfile, "");  // -h ends parsing where it stands

  testing::internal::CaptureStdout();
  EXPECT_EQ(parse({"-v"}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "quorvelin - VERSION - NTLM.RC.4.3.8.8 - BUILD - 20140705\n");

  testing::internal::CaptureStderr();
  EXPECT_EQ(parse({}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), help);
}

TEST_F(OptionsTest, HelpShowsCurrentValues) {
  ASSERT_EQ(parse({"-T", "9", "-b", "1000:2000", "-k", "1:2:3", "-d", "5"}), OPTIONS_CONTINUE);
  testing::internal::CaptureStderr();
  options_help(stderr, "qv");
  std::string help = testing::internal::GetCapturedStderr();
  for (const char* line :
       {"another connection (default: 9)\n", "Buffer sizes (default: 1000:2000)\n",
        "parameters (default: 1:2:3)\n", " -d <level>           : set log level (default: 5)\n\n",
        "\nUsage: qv [options]\n\n"}) {
    EXPECT_NE(help.find(line), std::string::npos) << line;
  }
}

}  // namespace

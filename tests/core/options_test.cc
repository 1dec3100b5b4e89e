/*
 * Tests command-line parsing into the global record returned by options(). OptionsTest::parse
 * builds an argv behind a program name and hands it to options_parse, which returns
 * OPTIONS_CONTINUE to go on, 0 after help, version or an empty line, and 1 after a refused
 * argument. A refused argument leaves its message on standard error. Other tests cover
 * option_number with its decimal and hexadecimal rules and bounds, string copies cut to their
 * arrays, listener addresses, the exact refusal messages and the help text showing current values.
 * SetUp and TearDown save and restore the whole record, while tests that parse several times in
 * one body reset it themselves between cases.
 */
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
class OptionsTest : public testing::Test {
 protected:
  // The whole record goes back, so that no test's options leak into the next.
  void SetUp() override { saved_ = options(); }
  // Whole-record assignment also restores the listeners vector and the string arrays.
  void TearDown() override { options() = saved_; }

  // Parses `args` after a program name, as main would.
  static int parse(const std::vector<std::string>& args) {
    // argv[0] holds the program name, so the parser reads the given arguments from argv[1].
    std::vector<std::string> storage = {"quorvelin"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers point into storage, which must stay unchanged and alive until options_parse
    // returns; both are locals of this call.
    for (auto& s : storage) argv.push_back(s.data());
    // A null entry ends the array, as it does for main's argv.
    argv.push_back(nullptr);
    return options_parse(static_cast<int>(storage.size()), argv.data());
  }

 private:
  // The record as it stood before the test, restored in TearDown.
  Options saved_;
};

struct IntCase {
  std::vector<std::string> args;
  // Runs right after the parse and asserts on the fields that args should have set.
  std::function<void()> check;
};

TEST_F(OptionsTest, NumericOptionsFollowTheirRules) {
  // Among these cases, -z takes a power of two, so 20 gives 1048576 and 0 gives 1. -t keeps the
  // last value given, so "100" then "0x10" leaves 16.
  const IntCase cases[] = {
      {{"-P", "0:0"},
       [] {
         // A size and age of both zero only sets the off flag, leaving size and age at their prior
         // values, 8111 and 600 here.
         EXPECT_EQ(options().password_cache_off, 1);
         EXPECT_EQ(options().password_cache_size, 8111);
         EXPECT_EQ(options().password_cache_age, 600);
       }},
      {{"-P", "0:30"},
       [] {
         EXPECT_EQ(options().password_cache_off, 0);
         // Size zero with a nonzero age is stored as given, with the cache left on.
         EXPECT_EQ(options().password_cache_size, 0);
         EXPECT_EQ(options().password_cache_age, 30);
       }},
      {{"-P", "0:0", "-P", "50:0x3C"},
       [] {
         // The later -P clears the off flag that the first one set, and 0x3C reads as 60.
         EXPECT_EQ(options().password_cache_off, 0);
         EXPECT_EQ(options().password_cache_size, 50);
         EXPECT_EQ(options().password_cache_age, 60);
       }},
      {{"-t", "100", "-t", "0x10"}, [] { EXPECT_EQ(options().max_threads, 16); }},
      {{"-t", "16384"}, [] { EXPECT_EQ(options().max_threads, 16384); }},
      {{"-t", "1"}, [] { EXPECT_EQ(options().max_threads, 1); }},
      // Without -b the kernel sizes the socket buffers itself.
      {{"-f"},
       [] {
         // -f alone leaves both socket buffers at zero and the block size at 8192.
         EXPECT_EQ(options().send_buffer, 0);
         EXPECT_EQ(options().receive_buffer, 0);
         EXPECT_EQ(options().block_size, 8192);
       }},
      {{"-b", "16384"},
       [] {
         // A single part sets only the send buffer.
         EXPECT_EQ(options().send_buffer, 16384);
         EXPECT_EQ(options().receive_buffer, 0);
         EXPECT_EQ(options().block_size, 16384);
       }},
      {{"-b", ":4096"},
       [] {
         EXPECT_EQ(options().send_buffer, 0);
         EXPECT_EQ(options().receive_buffer, 4096);
         // The block size stays at 8192 when both buffers are below it.
         EXPECT_EQ(options().block_size, 8192);
       }},
      {{"-b", "4096:20000"},
       [] {
         EXPECT_EQ(options().send_buffer, 4096);
         EXPECT_EQ(options().receive_buffer, 20000);
         // The block size grows to the larger buffer, here 20000 from the receive part.
         EXPECT_EQ(options().block_size, 20000);
       }},
      {{"-k", "10::3"},
       [] {
         EXPECT_EQ(options().keepalive_idle, 10);
         // An empty middle part keeps the interval at 75.
         EXPECT_EQ(options().keepalive_interval, 75);
         EXPECT_EQ(options().keepalive_count, 3);
       }},
      {{"-k", ":20"},
       [] {
         // Empty first and last parts keep idle at 900 and count at 9.
         EXPECT_EQ(options().keepalive_idle, 900);
         EXPECT_EQ(options().keepalive_interval, 20);
         EXPECT_EQ(options().keepalive_count, 9);
       }},
      {{"-z", "20"}, [] { EXPECT_EQ(options().stack_size, 1048576); }},
      {{"-z", "16"}, [] { EXPECT_EQ(options().stack_size, 65536); }},
      {{"-z", "0"}, [] { EXPECT_EQ(options().stack_size, 1); }},
      {{"-z", "30"}, [] { EXPECT_EQ(options().stack_size, 1 << 30); }},
      {{"-T", "7", "-C", "3", "-o", "2"},
       [] {
         EXPECT_EQ(options().thread_timeout, 7);
         EXPECT_EQ(options().client_pool_timeout, 3);
         EXPECT_EQ(options().overload_factor, 2);
       }},
      {{"-d", "3", "-J", "1000", "-j", "1"},
       [] {
         EXPECT_EQ(options().log_level, 3);
         EXPECT_EQ(options().log_size_limit, 1000);
         EXPECT_EQ(options().old_logs, 1);
       }},
      // A mask reads best in hexadecimal.
      {{"-d", "0x0FFFFFFF"}, [] { EXPECT_EQ(options().log_level, 0x0FFFFFFF); }},
      {{"-d", "0X800000", "-J", "0x7fffffff", "-j", "0x2"},
       [] {
         // A capital 0X prefix reads too, and 0X800000 is the LOG_SECURITY bit.
         EXPECT_EQ(options().log_level, LOG_SECURITY);
         EXPECT_EQ(options().log_size_limit, 2147483647);
         EXPECT_EQ(options().old_logs, 2);
       }},
      {{"-d", "0"}, [] { EXPECT_EQ(options().log_level, 0); }},
      {{"-k", "0x20:0x10:0x7F", "-b", "0x4000:"},
       [] {
         // Each colon-separated part may be hexadecimal on its own.
         EXPECT_EQ(options().keepalive_idle, 32);
         EXPECT_EQ(options().keepalive_interval, 16);
         EXPECT_EQ(options().keepalive_count, 127);
         // A trailing empty receive part leaves only the send buffer set, and the block size
         // follows it to 16384.
         EXPECT_EQ(options().send_buffer, 16384);
         EXPECT_EQ(options().block_size, 16384);
       }},
      {{"-f"}, [] { EXPECT_EQ(options().daemonize, 0); }},
  };
  // Each case is parsed from the same starting record, because the record is copied before parsing
  // and put back after checking.
  for (const IntCase& c : cases) {
    // Prints the arguments with any failure inside this case.
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Options fresh = options();
    EXPECT_EQ(parse(c.args), OPTIONS_CONTINUE);
    c.check();
    options() = fresh;
  }
}

TEST_F(OptionsTest, StringOptionsAreCopiedAndCut) {
  // Both strings are longer than their fields, so the copies are cut, to 255 and 511 characters as
  // checked below.
  std::string long_path(300, 'x');
  std::string longer_perf(600, 'y');
  ASSERT_EQ(parse({"-c", long_path,    "-s", "/etc/s.xml",    "-e", "ext",
                   "-r", longer_perf,  "-H", "proxy.example", "-K", "HTTP/proxy@REALM",
                   "-p", "/run/q.pid", "-u", "nobody",        "-g", "nogroup",
                   "-x", "qpam"}),
            OPTIONS_CONTINUE);
  EXPECT_EQ(std::string(options().config_file), std::string(255, 'x'));
  EXPECT_STREQ(options().section_file, "/etc/s.xml");
  EXPECT_STREQ(options().extended_log_file, "ext");
  EXPECT_EQ(std::string(options().performance_log_file), std::string(511, 'y'));
  EXPECT_STREQ(options().proxy_host, "proxy.example");
  EXPECT_STREQ(options().kerberos_principal, "HTTP/proxy@REALM");
  EXPECT_STREQ(options().pid_file, "/run/q.pid");
  EXPECT_STREQ(options().run_user, "nobody");
  EXPECT_STREQ(options().run_group, "nogroup");
  EXPECT_STREQ(options().pam_service, "qpam");
}

TEST_F(OptionsTest, LaterOptionOverridesEarlier) {
  // The last -c replaces the first rather than being appended.
  ASSERT_EQ(parse({"-c", "first.xml", "-c", "second.xml"}), OPTIONS_CONTINUE);
  EXPECT_STREQ(options().config_file, "second.xml");
}

TEST_F(OptionsTest, FeedNameTakesTheAccessLogKnownWhenNativeLogIsSet) {
  ASSERT_EQ(parse({"-l", "native.log", "-a", "access.log"}), OPTIONS_CONTINUE);
  // -l comes before -a here, so the feed name is built before access.log is known and gets only
  // the suffix.
  EXPECT_STREQ(options().feed_file, ".vostrinefeed");
  EXPECT_STREQ(options().native_log_file, "native.log");
  EXPECT_STREQ(options().access_log_file, "access.log");

  ASSERT_EQ(parse({"-a", "/var/log/access", "-l", "/var/log/native"}), OPTIONS_CONTINUE);
  // With -a first, the feed name is the access log path plus the suffix.
  EXPECT_STREQ(options().feed_file, "/var/log/access.vostrinefeed");
}

TEST_F(OptionsTest, ModuleDirectoryEndsWithSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/lib/q", "/usr/lib/q/"}, {"/usr/lib/q/", "/usr/lib/q/"}, {"", "/"}};
  for (const auto& [given, expected] : cases) {
    // The record is not reset between cases; each -m simply overwrites the last.
    ASSERT_EQ(parse({"-m", given}), OPTIONS_CONTINUE);
    EXPECT_STREQ(options().module_dir, expected) << given;
  }
}

TEST_F(OptionsTest, IgnoredAndUnknownOptionsChangeNothing) {
  const Options before = options();
  // The output keeps warnings out of the test log and is not checked.
  testing::internal::CaptureStderr();
  // Each of these letters takes a value that is read and dropped, and the record must compare
  // equal afterwards.
  EXPECT_EQ(parse({"-E", "e", "-I", "i", "-M", "m", "-S", "s", "-y", "y", "-Q", "stray"}),
            OPTIONS_CONTINUE);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(options() == before);
}

TEST_F(OptionsTest, ListenOptionsOpenListenersOfEitherFamily) {
  // -L appends listeners, so the list is emptied before and after the test.
  options().listeners.clear();
  // IPv4 with a port, bracketed IPv6, a bare port with an empty address, and a hexadecimal port,
  // where 0x50 gives 80.
  ASSERT_EQ(parse({"-L", "127.0.0.1:8080", "-L", "[::1]:3128", "-L", "9090", "-L", "[::]:0x50"}),
            OPTIONS_CONTINUE);
  ASSERT_EQ(options().listeners.size(), 4u);
  const std::pair<std::string, int> expected[] = {
      {"127.0.0.1", 8080}, {"::1", 3128}, {"", 9090}, {"::", 80}};
  for (size_t i = 0; i < options().listeners.size(); ++i) {
    EXPECT_EQ(options().listeners[i].address, expected[i].first) << i;
    EXPECT_EQ(options().listeners[i].port, expected[i].second) << i;
  }
  options().listeners.clear();
}

TEST_F(OptionsTest, ListenOptionsThatDoNotReadAreRefusedByName) {
  for (const char* bad :
       {"::1:3128", "[::1]3128", "[::1]:", "[::1", "127.0.0.1:0", "127.0.0.1:65536",
        "localhost:3128", "127.0.0.1:http", "[::1]:80x", "[fe80::1%eth0]:80", "[1.2.3.4:80", ""}) {
    options().listeners.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse({"-L", bad}), 1) << bad;
    std::string err = testing::internal::GetCapturedStderr();
    // The message starts with the option and value followed by a colon.
    EXPECT_NE(err.find(std::string("-L ") + bad + ":"), std::string::npos) << err;
    // A refused value must not leave a listener half added.
    EXPECT_TRUE(options().listeners.empty()) << bad;
  }
}

TEST_F(OptionsTest, PasswordCacheWithoutColonPrintsHelpAndFails) {
  testing::internal::CaptureStderr();
  // Unlike -b and -k, a single part without a colon is refused, and the parse returns 1 after the
  // usage text.
  EXPECT_EQ(parse({"-P", "100"}), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("\nUsage: quorvelin [options]\n\n"), std::string::npos);
}

// Signs are accepted only as one leading minus, and there is no plus, no space and no octal. A
// number past any bound, even one too long for a long, counts as out_of_range rather than
// not_a_number.
TEST(OptionNumberTest, DecimalAndHexadecimalOnlyWithinTheBounds) {
  struct Case {
    const char* text;
    long min, max;
    // The verdict option_number must return for this text and these bounds.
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
    // This sentinel shows that a failed read leaves the output untouched.
    int value = -12345;
    EXPECT_EQ(option_number(k.text, k.min, k.max, &value), k.result) << "\"" << k.text << "\"";
    EXPECT_EQ(value, k.result == OptionNumber::ok ? k.value : -12345) << "\"" << k.text << "\"";
  }
}

// Each message is the option, its value and a colon, then the part name for colon-separated
// values, then the reason. A range shows its bounds, so "-P 50:" prints "50::" followed by "age".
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
    const Options before = options();
    testing::internal::CaptureStderr();
    // Every refusal returns 1 and writes exactly the expected text.
    EXPECT_EQ(parse(k.args), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), k.err);
    // Values are checked before they are stored, so a refused argument leaves the whole record
    // unchanged.
    EXPECT_TRUE(options() == before) << "a refused value changed a setting";
  }
}

TEST_F(OptionsTest, HelpVersionAndEmptyCommandLineEndWithZero) {
  testing::internal::CaptureStderr();
  // -h returns 0 at once, so the later -c is never read.
  EXPECT_EQ(parse({"-h", "-c", "never-read"}), 0);
  std::string help = testing::internal::GetCapturedStderr();
  // The help text goes to standard error and begins with the program name.
  EXPECT_EQ(help.rfind("quorvelin", 0), 0u);
  EXPECT_STREQ(options().config_file, "");  // -h ends parsing where it stands

  testing::internal::CaptureStdout();
  // -v writes one exact line to standard output and returns 0.
  EXPECT_EQ(parse({"-v"}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "quorvelin - VERSION - NTLM.RC.4.3.8.8 - BUILD - 20140705\n");

  testing::internal::CaptureStderr();
  // A command line with no arguments prints the same help text as -h and returns 0.
  EXPECT_EQ(parse({}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), help);
}

TEST_F(OptionsTest, HelpShowsCurrentValues) {
  // The help text shows current settings as its defaults, so the parsed values appear in it.
  ASSERT_EQ(parse({"-T", "9", "-b", "1000:2000", "-k", "1:2:3", "-d", "5"}), OPTIONS_CONTINUE);
  testing::internal::CaptureStderr();
  // The second argument is the program name written into the usage line.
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

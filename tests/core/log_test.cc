#include "core/log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/options.h"
#include "core/threads.h"
#include "harness.h"

namespace {

using qvtest::file_exists;
using qvtest::read_file;

template <size_t N>
void set_name(char (&dst)[N], const std::string& value) {
  ASSERT_LT(value.size(), N);
  std::memset(dst, 0, N);
  std::memcpy(dst, value.data(), value.size());
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The part of a native log line after "YYYY mm dd HH:MM:SS [id] ".
std::string after_head(const std::string& line) {
  static const std::regex head(R"(^\d{4} \d{2} \d{2} \d{2}:\d{2}:\d{2} \[\d+\] )");
  std::smatch m;
  if (!std::regex_search(line, m, head)) return "<no head: " + line + ">";
  return m.suffix();
}

std::vector<std::string> buffer_newest_first(LOGBUFFER* buffer) {
  std::vector<std::string> out;
  ReadLock lock(buffer->lock);
  for (LOGBUFFER_ENTRY* e = buffer->newest; e != nullptr; e = e->older) out.push_back(e->line);
  return out;
}

std::vector<std::string> dir_names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string gunzip(const std::string& path) {
  gzFile in = gzopen(path.c_str(), "rb");
  if (in == nullptr) return "<cannot open " + path + ">";
  std::string out;
  char block[4096];
  int n;
  while ((n = gzread(in, block, sizeof block)) > 0) out.append(block, static_cast<size_t>(n));
  int err = gzclose(in);
  if (n < 0 || err != Z_OK) return "<corrupt " + path + ">";
  return out;
}

std::string local_stamp(time_t when, const char* format) {
  struct tm tm {};
  localtime_r(&when, &tm);
  char text[64];
  return std::string(text, strftime(text, sizeof text, format, &tm));
}

const char* const kAccessLegend =
    "#start_time_in_seconds.milliseconds elapsed_time client cachecode/status size method url "
    "username peercode/peer mime\n";
const char* const kExtendedLegend =
    "#\"record_id\" elapsed_time client \"username\" \"client_id\" [date] \"HTTP_method "
    "proto://url\" status size \"http_referer\" \"useragent\" mime \"filter_name "
    "filtering_reason\" \"comma_separated_list_of_applied_profiles\" "
    "\"interface_ip:interface_port\n";

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_close_files();
    saved_loglevel_ = options().log_level;
    saved_limit_ = options().log_size_limit;
    saved_mode_ = options().old_logs;
    saved_daemonize_ = options().daemonize;
    options().daemonize = 1;
    options().log_level = 0x7FFFFFF;
    options().log_size_limit = 0;
    options().old_logs = 2;
    set_name(options().native_log_file, dir_.file("native.log"));
    set_name(options().access_log_file, dir_.file("access.log"));
    set_name(options().extended_log_file, dir_.file("extended.log"));
  }

  void TearDown() override {
    log_close_files();
    while (ziplist_length() > 0) zip_files(nullptr);
    global.logbuffer = nullptr;
    set_name(options().native_log_file, "");
    set_name(options().access_log_file, "");
    set_name(options().extended_log_file, "");
    options().log_level = saved_loglevel_;
    options().log_size_limit = saved_limit_;
    options().old_logs = saved_mode_;
    options().daemonize = saved_daemonize_;
  }

  // Lines written to the native log, without their time and client id.
  std::vector<std::string> native_messages() {
    log_close_files();
    std::vector<std::string> out;
    for (const auto& line : split_lines(read_file(dir_.file("native.log"))))
      out.push_back(after_head(line));
    return out;
  }

  static LogEntry request(const std::string& url, int status = 200) {
    LogEntry e;
    e.client = "10.0.0.1";
    e.method = "GET";
    e.url = url;
    e.status = status;
    e.size = 512;
    e.set_cachecode(2);
    e.set_peercode(1);
    e.peer = "example.com";
    e.mime = "text/html";
    return e;
  }

  qvtest::TempDir dir_;

 private:
  int saved_loglevel_ = 0, saved_limit_ = 0, saved_mode_ = 0, saved_daemonize_ = 1;
};

// ---- native log ----

TEST_F(LogTest, LabelsFollowSeverityAndTheSingleRemainingCategory) {
  struct Case {
    int mask, level;
    const char* expected;
  } cases[] = {
      {0x7FFFFFF, 0, "advice: m"},
      {0x7FFFFFF, LOG_ERROR, "error: advice: m"},
      {0x7FFFFFF, LOG_ERROR | LOG_NETWORK, "error: network: m"},
      {0x7FFFFFF, LOG_WARNING | LOG_SECURITY, "warn: security: m"},
      {0x7FFFFFF, LOG_ERROR | LOG_WARNING, "error: warn: advice: m"},
      {0x7FFFFFF, LOG_REQUEST | LOG_NETWORK, "m"},
      {0x8000001, LOG_DEBUG | LOG_REQUEST, "debug: request: m"},
      {0xFFFFFFF, LOG_DEBUG | LOG_ERROR | LOG_CACHE, "debug: error: cache: m"},
  };
  for (const auto& c : cases) {
    options().log_level = c.mask;
    putlog(c.level, "m");
  }
  // Every single category with the mask that lets it through.
  const char* labels[] = {
      "request: ",        "network: ",       "url filter: ", "header: ",
      "mime filter: ",    "cookie filter: ", "redirect: ",   "template: ",
      "keyword filter: ", "rewriting: ",     "limits: ",     "cache: ",
      "prefetch: ",       "ICP: ",           "forwarding: ", "sync: ",
      "antivirus: ",      "external: ",      "ICAP: ",       "dnsbl: ",
      "URL blacklist: ",  "URL command: ",   "module: ",     "security: ",
      "warn: advice: ",   "error: advice: ", "profiles: ",   nullptr,
      "verify: ",
  };
  options().log_level = 0x17FFFFFF;
  for (int bit = 0; bit < 29; ++bit)
    if (labels[bit] != nullptr) putlog(1 << bit, "m");

  std::vector<std::string> expected;
  for (const auto& c : cases) expected.push_back(c.expected);
  for (const char* label : labels)
    if (label != nullptr) expected.push_back(std::string(label) + "m");
  EXPECT_EQ(native_messages(), expected);
}

TEST_F(LogTest, DebugRuleNeedsTheDebugBitAndASharedCategory) {
  std::unique_ptr<LOGBUFFER> buffer(logbuffer_create(100));
  global.logbuffer = buffer.get();
  struct Case {
    int mask, level;
    bool written;
  } cases[] = {
      {0x7FFFFFF, LOG_DEBUG | LOG_REQUEST, false},  // default mask has no debug
      {0x8000001, LOG_DEBUG | LOG_REQUEST, true},
      {0x8000002, LOG_DEBUG | LOG_REQUEST, false},  // debug, but another category
      {0xFFFFFFF, LOG_DEBUG, false},                // debug alone is never written
      {0x0000001, LOG_REQUEST, true},
      {0x0000002, LOG_REQUEST, false},
      {0x0000000, 0, true},  // advice always
  };
  std::vector<std::string> expected_file, expected_buffer;
  int i = 0;
  for (const auto& c : cases) {
    options().log_level = c.mask;
    std::string text = "case " + std::to_string(i++);
    putlog(c.level, "%s", text.c_str());
    if (c.written) expected_file.push_back(text);
    // The buffer takes every non-debug line, whatever the mask says.
    if (!(c.level & LOG_DEBUG)) expected_buffer.insert(expected_buffer.begin(), text);
  }
  std::vector<std::string> file_texts;
  for (const auto& m : native_messages()) file_texts.push_back(m.substr(m.find("case")));
  EXPECT_EQ(file_texts, expected_file);
  std::vector<std::string> buffer_texts;
  for (const auto& line : buffer_newest_first(buffer.get())) {
    EXPECT_EQ(line.find('\n'), std::string::npos);
    buffer_texts.push_back(line.substr(line.find("case")));
  }
  EXPECT_EQ(buffer_texts, expected_buffer);
}

TEST_F(LogTest, LongMessageIsCutToOneLineOfTheMaximumSize) {
  std::unique_ptr<LOGBUFFER> buffer(logbuffer_create(10));
  global.logbuffer = buffer.get();
  std::string huge(20000, 'x');
  putlog(0, "%s", huge.c_str());
  putlog(0, "ends with newline\n");
  log_close_files();
  std::string content = read_file(dir_.file("native.log"));
  size_t first_end = content.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  EXPECT_EQ(first_end + 1, static_cast<size_t>(LOG_LINE_MAX));
  // A message ending in a newline gets no second one.
  std::string second = content.substr(first_end + 1);
  EXPECT_EQ(after_head(second), "advice: ends with newline\n");
  auto lines = buffer_newest_first(buffer.get());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].size(), static_cast<size_t>(LOG_LINE_MAX - 1));
}

TEST_F(LogTest, TextFromOutsideCannotStartALineOfItsOwn) {
  std::unique_ptr<LOGBUFFER> buffer(logbuffer_create(10));
  global.logbuffer = buffer.get();
  // An HTTP/0.9 answer is body, not head: whatever the origin put in it reaches the log.
  const std::string body = "hi\r\n2099 01 01 00:00:00 [0] advice: forged\n\x1b[2Jgone\x7f\t.";
  putlog(LOG_WARNING | LOG_NETWORK, "non standard possibly HTTP/0.9 response from %s:\n%s",
         "origin.test", body.c_str());
  const std::string expected =
      "warn: network: non standard possibly HTTP/0.9 response from origin.test:%0Ahi%0D%0A"
      "2099 01 01 00:00:00 [0] advice: forged%0A%1B[2Jgone%7F%09.";
  EXPECT_EQ(native_messages(), std::vector<std::string>{expected});
  auto lines = buffer_newest_first(buffer.get());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(after_head(lines[0]), expected);
}

TEST_F(LogTest, EscapesAreNeverCutAtTheEndOfAFullLine) {
  std::string controls(5000, '\x01');
  putlog(0, "%s", controls.c_str());
  log_close_files();
  std::string content = read_file(dir_.file("native.log"));
  ASSERT_EQ(content.find('\n'), content.size() - 1) << "one line";
  EXPECT_LE(content.size(), static_cast<size_t>(LOG_LINE_MAX));
  std::string message = after_head(content.substr(0, content.size() - 1));
  ASSERT_EQ(message.compare(0, 11, "advice: %01"), 0) << message.substr(0, 40);
  std::string escapes = message.substr(8);
  EXPECT_EQ(escapes.size() % 3, 0u);
  EXPECT_EQ(escapes.find_first_not_of("%01"), std::string::npos);
}

TEST_F(LogTest, ForegroundEchoesWrittenLinesToStandardOutput) {
  options().daemonize = 0;
  set_name(options().native_log_file, "");  // echo does not depend on a log file
  options().log_level = LOG_NETWORK;
  testing::internal::CaptureStdout();
  putlog(LOG_NETWORK, "shown");
  putlog(LOG_REQUEST, "filtered");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(after_head(out), "network: shown\n");
}

TEST_F(LogTest, MissingDirectoryDropsNativeLinesButKeepsTheBuffer) {
  std::unique_ptr<LOGBUFFER> buffer(logbuffer_create(10));
  global.logbuffer = buffer.get();
  set_name(options().native_log_file, dir_.file("no/such/dir/native.log"));
  putlog(LOG_ERROR, "nowhere to go");
  EXPECT_FALSE(file_exists(dir_.file("no")));
  auto lines = buffer_newest_first(buffer.get());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(after_head(lines[0]), "error: advice: nowhere to go");
}

TEST_F(LogTest, ConcurrentWritersProduceWholeLinesAndRecords) {
  constexpr int kThreads = 4, kEach = 150;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t)
    workers.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        putlog(LOG_REQUEST, "thread %d line %d", t, i);
        LogEntry e = request("http://h/" + std::to_string(t) + "/" + std::to_string(i));
        e.Write();
      }
    });
  for (auto& w : workers) w.join();
  auto messages = native_messages();
  ASSERT_EQ(messages.size(), static_cast<size_t>(kThreads * kEach));
  static const std::regex line(R"(request: thread \d line \d+)");
  for (const auto& m : messages) EXPECT_TRUE(std::regex_match(m, line)) << m;
  auto records = split_lines(read_file(dir_.file("access.log")));
  ASSERT_EQ(records.size(), static_cast<size_t>(kThreads * kEach + 2));  // legend, empty line
  static const std::regex record(
      R"(\d+\.\d{3} \d+ 10\.0\.0\.1 TCP_MISS/200 512 GET http://h/\d/\d+ - DIRECT/example\.com text/html)");
  for (size_t i = 2; i < records.size(); ++i)
    EXPECT_TRUE(std::regex_match(records[i], record)) << records[i];
}

// ---- log buffer ----

TEST(LogBuffer, KeepsTheNewestLinesThroughAddResizeAndClear) {
  std::unique_ptr<LOGBUFFER> buffer(logbuffer_create(3));
  for (const char* line : {"1", "2", "3", "4", "5"}) logbuffer_add(buffer.get(), line);
  EXPECT_EQ(buffer_newest_first(buffer.get()), (std::vector<std::string>{"5", "4", "3"}));
  EXPECT_EQ(buffer->count, 3);
  EXPECT_EQ(buffer->oldest->newer->newer, buffer->newest);

  logbuffer_resize(buffer.get(), -1);
  EXPECT_EQ(buffer->size, 3);
  logbuffer_resize(buffer.get(), 2);
  EXPECT_EQ(buffer_newest_first(buffer.get()), (std::vector<std::string>{"5", "4"}));
  EXPECT_EQ(buffer->count, 2);
  EXPECT_EQ(buffer->oldest->older, nullptr);

  logbuffer_resize(buffer.get(), 5);  // growing keeps everything
  logbuffer_add(buffer.get(), "6");
  EXPECT_EQ(buffer_newest_first(buffer.get()), (std::vector<std::string>{"6", "5", "4"}));

  logbuffer_clear(buffer.get());
  EXPECT_EQ(buffer->count, 0);
  EXPECT_EQ(buffer->newest, nullptr);
  EXPECT_EQ(buffer->oldest, nullptr);
  logbuffer_add(buffer.get(), "7");
  EXPECT_EQ(buffer_newest_first(buffer.get()), (std::vector<std::string>{"7"}));

  logbuffer_resize(buffer.get(), 0);  // size 0 disables the buffer
  logbuffer_add(buffer.get(), "8");
  EXPECT_EQ(buffer->count, 0);
  EXPECT_EQ(buffer->newest, nullptr);
}

TEST(LogBuffer, SizeOneReplacesItsOnlyLine) {
  std::unique_ptr<LOGBUFFER> buffer(logbuffer_create(1));
  logbuffer_add(buffer.get(), "a");
  logbuffer_add(buffer.get(), "b");
  EXPECT_EQ(buffer_newest_first(buffer.get()), (std::vector<std::string>{"b"}));
  EXPECT_EQ(buffer->oldest, buffer->newest);
}

// ---- access-log records ----

TEST(LogEntryCodes, TextsOfCacheAndPeerCodes) {
  struct Case {
    int code;
    const char* cache;
    const char* peer;
  } cases[] = {
      {0, "UNSPECIFIED", "NONE"},
      {1, "TCP_HIT", "DIRECT"},
      {9, "TCP_DENIED", "PARENT_HIT"},
      {16, "TCP_CONNECTION_FAILED", "DEFAULT_PARENT"},
      {17, "UNSPECIFIED", "ROUNDROBIN_PARENT"},
      {19, "UNSPECIFIED", "CLOEST_DIRECT"},
      {20, "UNSPECIFIED", "CARP"},
      {21, "UNSPECIFIED", "NONE"},
      {-1, "UNSPECIFIED", "NONE"},
  };
  LogEntry e;
  for (const auto& c : cases) {
    e.set_cachecode(c.code);
    e.set_peercode(c.code);
    EXPECT_STREQ(e.cachecode(), c.cache) << c.code;
    EXPECT_STREQ(e.peercode(), c.peer) << c.code;
  }
}

TEST(LogEntryRecord, ResetClearsOnlyThePerRequestFields) {
  LogEntry e;
  EXPECT_EQ(e.client, "-");
  EXPECT_EQ(e.user, "-");
  EXPECT_EQ(e.interface, "");
  e.client = "1.2.3.4";
  e.user = "alice";
  e.user_agent = "ua";
  e.referer = "ref";
  e.interface = "127.0.0.1";
  e.port = "3128";
  e.clientid = 7;
  e.method = "POST";
  e.url = "u";
  e.peer = "p";
  e.mime = "m";
  e.filter = "f";
  e.reason = "r";
  e.profiles = "x";
  e.status = 403;
  e.size = 9;
  e.set_cachecode(9);
  e.set_peercode(1);
  e.start = {1, 0};
  e.Reset();
  // The user and the agent are the request's own: the next request of the connection may have
  // neither, or be someone else's.
  for (const std::string* s : {&e.method, &e.url, &e.peer, &e.mime, &e.filter, &e.reason,
                               &e.profiles, &e.user, &e.user_agent, &e.referer})
    EXPECT_EQ(*s, "-");
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.size, 0u);
  EXPECT_EQ(e.cachecode_id(), 0);
  EXPECT_EQ(e.peercode_id(), 0);
  EXPECT_GT(e.start.tv_sec, 1);
  EXPECT_EQ(e.client, "1.2.3.4");
  EXPECT_EQ(e.interface, "127.0.0.1");
  EXPECT_EQ(e.port, "3128");
  EXPECT_EQ(e.clientid, 7u);
}

long expected_elapsed(const LogEntry& e) {
  return static_cast<long>(
      ((e.end.tv_sec - e.start.tv_sec) * 1000000L + (e.end.tv_usec - e.start.tv_usec)) / 1000);
}

LogEntry filled_entry() {
  LogEntry e;
  e.client = "10.0.0.1";
  e.user = "alice";
  e.method = "GET";
  e.url = "http://example.com/";
  e.status = 200;
  e.size = 512;
  e.set_cachecode(2);
  e.set_peercode(1);
  e.peer = "example.com";
  e.mime = "text/html";
  e.user_agent = "agent/1.0";
  e.referer = "http://ref/";
  e.filter = "security";
  e.reason = "invalid headers";
  e.profiles = "p1,p2";
  e.interface = "127.0.0.1";
  e.port = "3128";
  e.clientid = 42;
  e.start = {1700000000, 5000};  // 5 ms: the milliseconds are zero-padded
  return e;
}

TEST(LogEntryRecord, BuildFormatsTheAccessRecord) {
  LogEntry e = filled_entry();
  std::string record = e.Build();
  EXPECT_EQ(record, "\n1700000000.005 " + std::to_string(expected_elapsed(e)) +
                        " 10.0.0.1 TCP_MISS/200 512 GET http://example.com/ alice "
                        "DIRECT/example.com text/html");
  EXPECT_GT(expected_elapsed(e), 0);
}

TEST(LogEntryRecord, ApacheBuildFormatsTheExtendedRecord) {
  LogEntry e = filled_entry();
  std::string record = e.apache_Build();
  EXPECT_EQ(record, "\n\"1700000000.005-42-127.0.0.1-3128\" " +
                        std::to_string(expected_elapsed(e)) + " 10.0.0.1 \"alice\" \"42\" " +
                        local_stamp(e.end.tv_sec, "[%d/%b/%Y:%H:%M:%S]") +
                        " \"GET http://example.com/\" 200 512 \"http://ref/\" \"agent/1.0\" "
                        "text/html \"security invalid headers\" \"p1,p2\" \"127.0.0.1:3128\"");
}

TEST(LogEntryRecord, SizesAbove4GiBAreWrittenWhole) {
  LogEntry e = filled_entry();
  e.size = (uint64_t{5} << 30) + 7;  // a 5 GiB download
  EXPECT_NE(e.Build().find(" TCP_MISS/200 5368709127 GET "), std::string::npos) << e.Build();
  EXPECT_NE(e.apache_Build().find(" 200 5368709127 \""), std::string::npos) << e.apache_Build();
}

TEST(LogEntryRecord, ControlCharactersCannotForgeRecords) {
  LogEntry e = filled_entry();
  e.user = "bob\n1.000 0 evil TCP_HIT/200";
  e.user_agent = "ua\r\x01";
  std::string access = e.Build();
  std::string extended = e.apache_Build();
  EXPECT_EQ(access.find('\n', 1), std::string::npos);
  EXPECT_NE(access.find(" bob%0A1.000%200%20evil%20TCP_HIT/200 "), std::string::npos);
  EXPECT_EQ(extended.find_first_of("\r\n\x01", 1), std::string::npos);
  EXPECT_NE(extended.find("\"ua%0D%01\""), std::string::npos);
}

TEST(LogEntryRecord, QuotesBlanksAndBackslashesCannotAddFields) {
  const size_t access_fields = qvtest::record_fields(filled_entry().Build(), false).size();
  const size_t extended_fields = qvtest::record_fields(filled_entry().apache_Build(), false).size();
  ASSERT_EQ(access_fields, 10u);
  ASSERT_EQ(extended_fields, 15u);
  const struct {
    const char* name;
    std::string LogEntry::*field;
    std::string text;
  } cases[] = {
      {"agent with quotes", &LogEntry::user_agent, "a\" 200 1 \"x\" \"y"},
      {"agent ending in a backslash", &LogEntry::user_agent, "agent\\"},
      {"agent with both and controls", &LogEntry::user_agent, "\\\"\t\x01 \"\\\n\x7f"},
      {"referer with a quote", &LogEntry::referer, "http://r/\" \"forged"},
      {"user with blanks", &LogEntry::user, "bob evil\" x@127.0.0.1"},
      {"client with blanks", &LogEntry::client, "10.0.0.1, 10.0.0.2"},
      {"mime with a blank and a quote", &LogEntry::mime, "text/html \"x"},
      {"profiles with a quote", &LogEntry::profiles, "p1,\"p2"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    LogEntry e = filled_entry();
    e.*k.field = k.text;
    const std::string access = e.Build();
    const std::string extended = e.apache_Build();
    EXPECT_EQ(access.find('\n', 1), std::string::npos);
    EXPECT_EQ(extended.find('\n', 1), std::string::npos);
    for (bool backslash_escapes : {false, true}) {
      EXPECT_EQ(qvtest::record_fields(access, backslash_escapes).size(), access_fields) << access;
      EXPECT_EQ(qvtest::record_fields(extended, backslash_escapes).size(), extended_fields)
          << extended;
    }
  }
  // Escaped as control characters are: %XX with the character's code.
  LogEntry e = filled_entry();
  e.user_agent = "say \"hi\" \\o/";
  e.mime = "a b";
  EXPECT_NE(e.apache_Build().find(" \"say %22hi%22 %5Co/\" a%20b \""), std::string::npos)
      << e.apache_Build();
  EXPECT_NE(e.Build().find(" a%20b"), std::string::npos) << e.Build();
}

TEST_F(LogTest, LegendIsWrittenOnceAtTheTopOfANewFile) {
  for (const char* url : {"http://a/", "http://b/"}) {
    LogEntry e = request(url);
    e.Write();
    e.apache_Write();
  }
  log_close_files();  // reopening an existing file adds no second legend
  LogEntry e = request("http://c/");
  e.Write();
  e.apache_Write();
  log_close_files();

  std::string access = read_file(dir_.file("access.log"));
  ASSERT_EQ(access.rfind(kAccessLegend, 0), 0u);
  auto lines = split_lines(access.substr(strlen(kAccessLegend)));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "");
  EXPECT_NE(lines[1].find(" GET http://a/ "), std::string::npos);
  EXPECT_NE(lines[2].find(" GET http://b/ "), std::string::npos);
  EXPECT_NE(lines[3].find(" GET http://c/ "), std::string::npos);
  EXPECT_NE(access.back(), '\n');  // a record is ended by the next one

  std::string extended = read_file(dir_.file("extended.log"));
  ASSERT_EQ(extended.rfind(kExtendedLegend, 0), 0u);
  auto elines = split_lines(extended.substr(strlen(kExtendedLegend)));
  ASSERT_EQ(elines.size(), 4u);
  EXPECT_EQ(elines[0], "");
  EXPECT_NE(elines[3].find("\"GET http://c/\" 200 512"), std::string::npos);
}

TEST_F(LogTest, StatusZeroWritesNothing) {
  LogEntry e = request("http://idle/", 0);
  e.Write();
  e.apache_Write();
  EXPECT_FALSE(file_exists(dir_.file("access.log")));
  EXPECT_FALSE(file_exists(dir_.file("extended.log")));
}

TEST_F(LogTest, AccessLogOpenFailureIsLoggedAndDropsTheRecord) {
  std::string missing = dir_.file("gone/access.log");
  std::string emissing = dir_.file("gone/extended.log");
  set_name(options().access_log_file, missing);
  set_name(options().extended_log_file, emissing);
  LogEntry e = request("http://x/");
  e.Write();
  e.apache_Write();
  auto messages = native_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0],
            "error: advice: [system: open64:2:No such file or directory], in Write, "
            "unable to open logfile " +
                missing);
  EXPECT_EQ(messages[1],
            "error: advice: [system: s_open64:2:No such file or directory], in "
            "apache_Write, unable to open file " +
                emissing);
}

// ---- size limit and hand-over ----

const std::regex& stamped_access_name() {
  static const std::regex re(R"(\d{14}-access\.log(\.\d+)?)");
  return re;
}

TEST_F(LogTest, FullAccessLogIsHandedOverByMode) {
  struct Case {
    int limit, mode;
    bool renamed, queued, kept_in_place;
  } cases[] = {
      {400, 0, false, false, false}, {400, 1, true, true, false}, {400, 2, true, false, false},
      {400, 7, true, false, false},  // unknown modes keep the file like 2
      {0, 0, false, false, true},    // no limit: grows for ever
      {-5, 0, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("limit " + std::to_string(c.limit) + " mode " + std::to_string(c.mode));
    qvtest::TempDir dir;
    set_name(options().access_log_file, dir.file("access.log"));
    options().log_size_limit = c.limit;
    options().old_logs = c.mode;
    LogEntry big = request("http://big/" + std::string(400, 'a'));
    big.Write();  // legend + record pass the limit
    LogEntry small = request("http://small/");
    small.Write();
    log_close_files();

    std::string current = read_file(dir.file("access.log"));
    EXPECT_EQ(current.rfind(kAccessLegend, 0), 0u);
    EXPECT_NE(current.find("http://small/"), std::string::npos);
    EXPECT_EQ(current.find("http://big/") != std::string::npos, c.kept_in_place);

    std::vector<std::string> others;
    for (const auto& name : dir_names(dir.path()))
      if (name != "access.log") others.push_back(name);
    EXPECT_EQ(ziplist_length(), c.queued ? 1 : 0);
    if (!c.renamed) {
      EXPECT_TRUE(others.empty());
      continue;
    }
    ASSERT_EQ(others.size(), 1u);
    EXPECT_TRUE(std::regex_match(others[0], stamped_access_name())) << others[0];
    std::string old = read_file(dir.file(others[0]));
    EXPECT_EQ(old.rfind(kAccessLegend, 0), 0u);
    EXPECT_NE(old.find("http://big/"), std::string::npos);
    if (c.queued) {
      zip_files(nullptr);
      EXPECT_EQ(ziplist_length(), 0);
      EXPECT_FALSE(file_exists(dir.file(others[0])));
      EXPECT_EQ(gunzip(dir.file(others[0] + ".gz")), old);
    }
  }
}

TEST_F(LogTest, FullNativeLogStartsAFreshFile) {
  options().log_size_limit = 200;
  options().old_logs = 2;
  putlog(0, "%s", std::string(250, 'n').c_str());
  putlog(0, "after");
  log_close_files();
  EXPECT_EQ(native_messages(), (std::vector<std::string>{"advice: after"}));
  auto names = dir_names(dir_.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(\d{14}-native\.log)"))) << names[0];
  EXPECT_NE(read_file(dir_.file(names[0])).find(std::string(250, 'n')), std::string::npos);
}

TEST_F(LogTest, LogrotateHandsOverOpenFilesAndCompressesInModeOne) {
  options().old_logs = 1;
  putlog(0, "native line");
  LogEntry e = request("http://rotated/");
  e.Write();
  logrotate();
  EXPECT_EQ(ziplist_length(), 0);
  std::string access_gz, native_gz;
  for (const auto& name : dir_names(dir_.path())) {
    if (std::regex_match(name, std::regex(R"(\d{14}-access\.log\.gz)")))
      access_gz = name;
    else if (std::regex_match(name, std::regex(R"(\d{14}-native\.log\.gz)")))
      native_gz = name;
    else
      ADD_FAILURE() << "unexpected file " << name;  // the extended log was never opened
  }
  ASSERT_FALSE(access_gz.empty());
  ASSERT_FALSE(native_gz.empty());
  EXPECT_NE(gunzip(dir_.file(access_gz)).find("http://rotated/"), std::string::npos);
  EXPECT_NE(gunzip(dir_.file(native_gz)).find("advice: native line\n"), std::string::npos);
}

// Makes writes to regular files fail once they would pass `bytes`, for the
// life of the object.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    struct rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit saved_ {};
  sighandler_t old_handler_;
};

TEST_F(LogTest, FailedWriteOnlyClosesTheFile) {
  options().old_logs = 0;  // the mode that would delete a handed-over file
  options().log_size_limit = 1000000;
  LogEntry first = request("http://first/");
  first.Write();
  putlog(0, "first line");
  log_close_files();
  std::string access_before = read_file(dir_.file("access.log"));
  std::string native_before = read_file(dir_.file("native.log"));
  {
    FileSizeLimit limit(std::max(access_before.size(), native_before.size()));
    LogEntry failing = request("http://failing/" + std::string(100, 'f'));
    failing.Write();
    putlog(0, "failing line %s", std::string(100, 'f').c_str());
  }
  LogEntry third = request("http://third/");
  third.Write();
  putlog(0, "third line");
  log_close_files();

  auto names = dir_names(dir_.path());
  EXPECT_EQ(names, (std::vector<std::string>{"access.log", "native.log"}));
  std::string access = read_file(dir_.file("access.log"));
  EXPECT_EQ(access.rfind(access_before, 0), 0u);
  EXPECT_NE(access.find("http://third/"), std::string::npos);
  EXPECT_EQ(access.find(kAccessLegend, 1), std::string::npos);
  std::string native = read_file(dir_.file("native.log"));
  EXPECT_EQ(native.rfind(native_before, 0), 0u);
  EXPECT_NE(native.find("advice: third line\n"), std::string::npos);
}

// ---- renaming ----

TEST_F(LogTest, TimeStampedRenameKeepsTheDirectoryWithADoubleSlash) {
  std::string path = dir_.write("app.log", "content");
  time_t before = time(nullptr);
  std::string renamed = time_stamped_rename(path.c_str());
  time_t after = time(nullptr);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(renamed, m, std::regex("(.*)//(\\d{14})-app\\.log")));
  EXPECT_EQ(m[1].str(), dir_.path());
  std::string stamp = m[2].str();
  EXPECT_TRUE(stamp == local_stamp(before, "%Y%m%d%H%M%S") ||
              stamp == local_stamp(after, "%Y%m%d%H%M%S"));
  EXPECT_FALSE(file_exists(path));
  EXPECT_EQ(read_file(renamed), "content");
  EXPECT_EQ(time_stamped_rename(dir_.file("missing.log").c_str()), "");
  EXPECT_EQ(time_stamped_rename(""), "");
}

TEST_F(LogTest, RenamesInTheSameSecondNeverOverwrite) {
  std::string path = dir_.file("busy.log");
  std::vector<std::string> names;
  for (const char* content : {"one", "two", "three"}) {
    dir_.write("busy.log", content);
    names.push_back(time_stamped_rename(path.c_str()));
  }
  EXPECT_EQ(read_file(names[0]), "one");
  EXPECT_EQ(read_file(names[1]), "two");
  EXPECT_EQ(read_file(names[2]), "three");
  if (names[1].rfind(names[0], 0) == 0) {
    EXPECT_EQ(names[1], names[0] + ".1");
  }
}

// Runs the test body with the current directory in `dir`.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~CurrentDirectory() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

TEST_F(LogTest, NameWithoutSlashIsRenamedInTheCurrentDirectory) {
  CurrentDirectory cwd(dir_.path());
  set_name(options().access_log_file, "access.log");
  options().log_size_limit = 300;
  options().old_logs = 1;
  LogEntry big = request("http://big/" + std::string(300, 'b'));
  big.Write();
  ASSERT_EQ(ziplist_length(), 1);
  EXPECT_FALSE(file_exists("access.log"));
  zip_files(nullptr);
  auto names = dir_names(".");
  ASSERT_EQ(names.size(), 1u);
  ASSERT_TRUE(std::regex_match(names[0], std::regex(R"(\d{14}-access\.log\.gz)"))) << names[0];
  EXPECT_NE(gunzip(names[0]).find("http://big/"), std::string::npos);

  dir_.write("plain.log", "x");
  std::string renamed = time_stamped_rename("plain.log");
  EXPECT_TRUE(std::regex_match(renamed, std::regex(R"(\d{14}-plain\.log)"))) << renamed;
  EXPECT_EQ(read_file(renamed), "x");
}

// ---- compression queue ----

TEST_F(LogTest, ZipFilesProducesAValidGzipAndRemovesTheOriginal) {
  std::string content;
  for (int i = 0; i < 2000; ++i) content += "line " + std::to_string(i * 7919 % 1000) + "\n";
  std::string path = dir_.write("old.log", content);
  EXPECT_EQ(add_to_ziplist(path), 1);
  EXPECT_EQ(add_to_ziplist(""), 1);  // nothing empty is queued
  zip_files(nullptr);
  EXPECT_EQ(ziplist_length(), 0);
  EXPECT_FALSE(file_exists(path));
  EXPECT_EQ(gunzip(path + ".gz"), content);
  zip_files(nullptr);  // an empty queue is fine
}

TEST_F(LogTest, UncompressibleNamesAreLoggedAndDropped) {
  std::string unreadable = dir_.file("never/there.log");
  std::string blocked = dir_.write("blocked.log", "keep me");
  std::filesystem::create_directory(blocked + ".gz");  // the archive cannot be created
  std::string good = dir_.write("good.log", "fine");
  add_to_ziplist(unreadable);
  add_to_ziplist(blocked);
  add_to_ziplist(unreadable);
  EXPECT_EQ(add_to_ziplist(good), 4);

  testing::internal::CaptureStdout();
  logrotate();  // drains the queue despite the failures
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ziplist_length(), 0);
  EXPECT_NE(out.find("fopen failed to get infile[" + unreadable + "] pointer"), std::string::npos);
  EXPECT_NE(out.find("fopen failed to get outfile[" + blocked + ".gz] pointer"), std::string::npos);
  EXPECT_EQ(read_file(blocked), "keep me");
  EXPECT_EQ(gunzip(good + ".gz"), "fine");

  std::string native = read_file(dir_.file("native.log"));
  EXPECT_NE(native.find("unable to read log file " + unreadable), std::string::npos);
  EXPECT_NE(native.find("unable to create compressed log file " + blocked + ".gz"),
            std::string::npos);
}

}  // namespace

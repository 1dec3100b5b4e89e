/*
 * Tests PerformanceLog through its file output and through single records. Write appends records
 * to a file that starts with PERFORMANCE_LEGEND, and Build returns one record as text. Add, Max
 * and Set change counters, and Rotate renames the current file. Every record has 63
 * comma-separated fields and begins with its own line feed. Some fields are running totals and
 * others are changes since the previous Build.
 */
#include "stats/performance_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/threads.h"
#include "harness.h"

namespace {

// getline yields no empty part after a trailing separator, so one is appended: "a," gives {"a",
// ""}.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) out.push_back(part);
  if (!text.empty() && text.back() == separator) out.push_back("");
  return out;
}

// The record's fields, without its leading line feed.
std::vector<std::string> fields(const std::string& record) {
  return split(record.substr(record.front() == '\n' ? 1 : 0), ',');
}

class PerformanceLogTest : public ::testing::Test {
 protected:
  // threads_init runs before each test, and each test gets its own fresh dir.
  void SetUp() override { threads_init(); }
  qvtest::TempDir dir;
};

TEST_F(PerformanceLogTest, NewFileStartsWithTheLegendThenABlankLineThenRecords) {
  PerformanceLog log(dir.file("performance.log"));
  log.Write();
  log.Write();
  const std::string text = qvtest::read_file(log.path());
  ASSERT_EQ(text.rfind(PERFORMANCE_LEGEND, 0), 0u) << text.substr(0, 200);
  // Because each record begins with a line feed, the text after the legend splits into an empty
  // first part and then the two records.
  const std::vector<std::string> lines = split(text.substr(std::strlen(PERFORMANCE_LEGEND)), '\n');
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> record = split(lines[i], ',');
    EXPECT_EQ(record.size(), 63u) << lines[i];
    EXPECT_EQ(record[0].size(), 14u);  // YYYYMMDDhhmmss
    for (const std::string& field : record) EXPECT_FALSE(field.empty()) << lines[i];
  }
  // No trailing line feed: the next record brings its own.
  EXPECT_NE(text.back(), '\n');
  // The legend names as many fields as a record holds.
  EXPECT_EQ(split(std::string(PERFORMANCE_LEGEND), ',').size(), 63u);
}

TEST_F(PerformanceLogTest, CountersAndTheirChangesSinceTheLastRecord) {
  // An empty path opens no file, so Build can be checked on its own.
  PerformanceLog log("");
  log.Add(PerfCounter::requests_completed, 5);
  log.Add(PerfCounter::bytes_in, 1500);
  log.Add(PerfCounter::bytes_out, 0);  // ignored
  log.Max(PerfCounter::connections_handled, 9);
  log.Max(PerfCounter::connections_handled, 4);
  log.Set(PerfCounter::connection_pool_size, 3);
  // Only the fields named below are checked; their indexes follow the legend order.
  std::vector<std::string> first = fields(log.Build());
  ASSERT_EQ(first.size(), 63u);
  EXPECT_EQ(first[1], "0");  // no file open: elapsed shows 0
  EXPECT_EQ(first[2], "9");  // connections handled keeps the largest id
  EXPECT_EQ(first[4], "5");
  EXPECT_EQ(first[15], "3");
  EXPECT_EQ(first[16], "1");  // 1500 bytes are 1 whole KByte
  EXPECT_EQ(first[17], "0");
  EXPECT_EQ(first[33], "5");  // transactions delta against a start of 0
  // Deltas compare against the values the previous Build recorded, so each Build moves that
  // baseline forward.
  log.Add(PerfCounter::requests_completed, 2);
  log.Add(PerfCounter::bytes_in, 600);  // 2100 bytes: 2 KBytes
  log.Set(PerfCounter::connection_pool_size, 1);
  std::vector<std::string> second = fields(log.Build());
  EXPECT_EQ(second[4], "7");
  EXPECT_EQ(second[33], "2");
  EXPECT_EQ(second[16], "2");
  EXPECT_EQ(second[45], "1");   // bytes in delta
  EXPECT_EQ(second[44], "-2");  // pool size went down
  // Max was last given 9 and nothing raised it, so the delta is 0.
  EXPECT_EQ(second[31], "0");   // connections handled delta
}

TEST_F(PerformanceLogTest, RotationRenamesTheFileAndTheNextRecordStartsANewOne) {
  PerformanceLog log(dir.file("performance.log"));
  log.Write();
  // Rotate leaves path() unchanged but moves the written file away, so the original name is absent
  // until the next Write.
  log.Rotate();
  EXPECT_FALSE(qvtest::file_exists(log.path()));
  std::vector<std::string> renamed;
  for (const auto& entry : std::filesystem::directory_iterator(dir.file("")))
    if (entry.path().filename() != "performance.log") renamed.push_back(entry.path().string());
  ASSERT_EQ(renamed.size(), 1u);
  // The renamed file sits in the same dir, keeps the legend, and its name ends in
  // "-performance.log".
  EXPECT_NE(renamed[0].find("-performance.log"), std::string::npos) << renamed[0];
  EXPECT_EQ(qvtest::read_file(renamed[0]).rfind(PERFORMANCE_LEGEND, 0), 0u);
  log.Write();
  const std::string fresh = qvtest::read_file(log.path());
  EXPECT_EQ(fresh.rfind(PERFORMANCE_LEGEND, 0), 0u);
  // The new file's first record counts elapsed time from zero again.
  EXPECT_EQ(fields(fresh.substr(std::strlen(PERFORMANCE_LEGEND)))[1], "0");
}

TEST_F(PerformanceLogTest, AnUnwritableFileLogsOneErrorPerRecord) {
  // The parent dir does not exist, so every open fails.
  const std::string path = dir.file("missing/performance.log");
  qvtest::NativeLog native;
  PerformanceLog log(path);
  log.Write();
  log.Write();
  int errors = 0;
  for (const std::string& line : native.lines())
    if (line.find("failed to open " + path) != std::string::npos) ++errors;
  // Two Writes give two errors, which shows a failed open is retried and reported on every record
  // rather than remembered.
  EXPECT_EQ(errors, 2);
  EXPECT_FALSE(qvtest::file_exists(path));
}

TEST_F(PerformanceLogTest, AnEmptyPathWritesNothing) {
  qvtest::NativeLog native;
  PerformanceLog log("");
  log.Write();
  log.Rotate();
  // No Write or Rotate on an empty path may report a failure.
  for (const std::string& line : native.lines()) EXPECT_EQ(line.find("failed"), std::string::npos);
}

}  // namespace

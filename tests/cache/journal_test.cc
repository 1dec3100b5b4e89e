#include "cache/journal.h"

#include <gtest/gtest.h>

#include <fstream>

#include "cache/store.h"
#include "config/section.h"
#include "harness.h"

namespace {

JournalRecord sample_record() {
  JournalRecord r;
  r.flags = 0x180;
  r.key = "http://example.org:80/a?b=c";
  r.size = 12345;
  r.mtime = 1700000000;
  r.atime = 1700000100;
  r.has_freshness = true;
  r.lm_minimum = 1;
  r.maximum_age = 86400;
  r.heuristic_maximum_age = 3600;
  r.lm_factor = 10;
  r.md5 = "0123456789abcdef0123456789abcdef";
  return r;
}

void expect_same(const JournalRecord& a, const JournalRecord& b) {
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.size, b.size);
  EXPECT_EQ(a.mtime, b.mtime);
  EXPECT_EQ(a.atime, b.atime);
  EXPECT_EQ(a.has_freshness, b.has_freshness);
  EXPECT_EQ(a.maximum_age, b.maximum_age);
  EXPECT_EQ(a.lm_factor, b.lm_factor);
  EXPECT_EQ(a.md5, b.md5);
}

TEST(JournalFormat, AppendedAndRewrittenLinesReadBackAsWritten) {
  const JournalRecord r = sample_record();
  for (bool appended : {true, false}) {
    std::optional<std::string> line = journal_format(r, appended);
    ASSERT_TRUE(line);
    EXPECT_EQ(appended ? line->front() : line->back(), '\n');
    std::string body = appended ? line->substr(1) : line->substr(0, line->size() - 1);
    std::optional<JournalRecord> back = journal_parse(body);
    ASSERT_TRUE(back) << body;
    expect_same(r, *back);
  }
}

TEST(JournalFormat, KeysThatCouldNotBeReadBackAreNotWritten) {
  for (const char* key : {"http://a/\tb", "http://a/\nb", "http://a/\rb", ""}) {
    JournalRecord r = sample_record();
    r.key = key;
    EXPECT_FALSE(journal_format(r, true)) << key;
  }
  JournalRecord huge = sample_record();
  huge.key = "http://a/" + std::string(JOURNAL_RECORD_MAX, 'x');
  EXPECT_FALSE(journal_format(huge, false));
}

TEST(JournalParse, LinesThatAreNotRecordsAreRefusedWithAReason) {
  struct Case {
    const char* line;
    const char* why;
  } cases[] = {
      {"384\thttp://a/\t10\t5", "fewer than 5 fields"},
      {"x\thttp://a/\t10\t5\t6", "flags not a number"},
      {"384\t\t10\t5\t6", "empty key"},
      {"384\thttp://a/\t-1\t5\t6", "size not a number"},
      {"384\thttp://a/\t99999999999999999999999\t5\t6", "size not a number"},
      {"384\thttp://a/\t10\t-5\t6", "mtime not a time"},
      {"384\thttp://a/\t10\t5\t6x", "atime not a time"},
      {"384\thttp://a/\t10\t5\t6\t1\t2\tz\t4", "freshness parameter not a number"},
      {"384\thttp://a/\t10\t5\t6\t1\t2\t3\t4\tnot-a-digest", "checksum malformed"},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_FALSE(journal_parse(c.line, &why)) << c.line;
    EXPECT_EQ(why, c.why) << c.line;
  }
}

TEST(JournalParse, FiveFieldLinesLeaveTheFreshnessToTheRules) {
  std::optional<JournalRecord> r = journal_parse("384\thttp://a:80/x\t10\t5\t6");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_freshness);
  EXPECT_EQ(r->md5, "0");
  EXPECT_EQ(r->size, 10u);
}

class JournalFiles : public ::testing::Test {
 protected:
  qvtest::TempDir dir;
};

TEST_F(JournalFiles, LoadSkipsGarbageAndKeepsRecordsInOrder) {
  std::ofstream(dir.path() + "/journal")
      << "\n384\thttp://a:80/1\t10\t5\t6\t0\t1\t1\t1\t0"
      << "\n\x01garbage line\n"
      << "384\thttp://a:80/2\t20\t5\t6\n"
      << std::string(JOURNAL_RECORD_MAX + 100, 'y') << "\n"
      << "2\thttp://a:80/1\t10\t5\t7";  // last line without its line end
  std::vector<JournalRecord> records;
  ASSERT_TRUE(journal_load(dir.path(), &records));
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].key, "http://a:80/1");
  EXPECT_EQ(records[1].key, "http://a:80/2");
  EXPECT_EQ(records[2].flags, 2u);
}

TEST_F(JournalFiles, MissingJournalFallsBackToTheNewOneThenFails) {
  std::vector<JournalRecord> records;
  EXPECT_FALSE(journal_load(dir.path(), &records));
  std::ofstream(dir.path() + "/journal.new") << "384\thttp://a:80/1\t10\t5\t6\n";
  ASSERT_TRUE(journal_load(dir.path(), &records));
  EXPECT_EQ(records.size(), 1u);
}

FieldVector store_fields(const std::string& directory) {
  FieldVector f;
  f.emplace_back(true, "enabled", "", "", "true", Field::BOOL, false);
  f.emplace_back(true, "comment", "", "", "", Field::STRING, false);
  f.emplace_back(true, "profiles", "", "", "", Field::STRING_LIST, false);
  f.emplace_back(true, "directory", "", "", directory, Field::STRING, false);
  f.emplace_back(true, "size_limit", "", "", "1M", Field::LONG_FILE_SIZE, false);
  f.emplace_back(true, "clean_amount", "", "", "0", Field::FILE_SIZE, false);
  f.emplace_back(true, "checksum", "", "", "false", Field::BOOL, false);
  return f;
}

TEST_F(JournalFiles, AppendsThenARewriteLeaveOnlyTheRewrittenRecords) {
  Store store(store_fields(dir.path()));
  JournalRecord first = sample_record();
  JournalRecord second = sample_record();
  second.key = "http://example.org:80/second";
  ASSERT_TRUE(journal_append(&store, first));
  ASSERT_TRUE(journal_append(&store, second));
  EXPECT_EQ(store.journal_appends, 2u);
  std::vector<JournalRecord> records;
  ASSERT_TRUE(journal_load(dir.path(), &records));
  EXPECT_EQ(records.size(), 2u);

  ASSERT_TRUE(journal_rewrite(&store, {second}));
  EXPECT_EQ(store.journal_appends, 0u);
  EXPECT_LT(store.journal_fd, 0);
  records.clear();
  ASSERT_TRUE(journal_load(dir.path(), &records));
  ASSERT_EQ(records.size(), 1u);
  expect_same(second, records[0]);
  // The next append opens the rewritten journal again.
  ASSERT_TRUE(journal_append(&store, first));
  records.clear();
  ASSERT_TRUE(journal_load(dir.path(), &records));
  EXPECT_EQ(records.size(), 2u);
}

}  // namespace

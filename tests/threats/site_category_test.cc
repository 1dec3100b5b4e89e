#include "threats/site_category.h"

#include <gtest/gtest.h>

#include <string>

#include "config/section.h"
#include "config/xml.h"
#include "harness.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "threats/threats.h"

namespace {

std::string scores_text(int first, int news) {
  std::string out = std::to_string(first);
  for (int slot = 1; slot < SITE_SCORE_SLOTS; ++slot)
    out += "," + std::to_string(slot == 21 ? news : 0);
  return out;
}

TEST(SiteCategoryTest, ScoreRanges) {
  struct Case {
    const char* text;
    int low;
    int high;
  };
  const Case cases[] = {
      {"20-40", 20, 40}, {"7", 7, 7},        {"-5", 0, 5},    {"5-", 5, 0},      {"0", 0, 0},
      {"x", 0, 0},       {"-10--2", -10, 2}, {"1-2-3", 1, 3}, {"30abc", 30, 30}, {" 4 - 9", 4, 9},
  };
  for (const Case& c : cases) {
    int low = 99;
    int high = 99;
    score_range_parse(c.text, low, high);
    EXPECT_EQ(low, c.low) << c.text;
    EXPECT_EQ(high, c.high) << c.text;
  }
}

TEST(SiteCategoryTest, FileLines) {
  std::string site;
  SiteScores scores{};
  ASSERT_TRUE(site_scores_line_parse("news.example\t" + scores_text(-1, 30), site, scores));
  EXPECT_EQ(site, "news.example");
  EXPECT_EQ(scores[0], -1);
  EXPECT_EQ(scores[21], 30);
  EXPECT_TRUE(site_scores_line_parse("a.b   " + scores_text(1, 2) + " ", site, scores));
  const std::string bad[] = {
      "",
      "news.example",
      "news.example\t",
      "\t" + scores_text(0, 0),
      "news.example " + scores_text(0, 0) + ",5",                // 33 scores
      "news.example 1,2,3",                                      // too few
      "news.example " + scores_text(0, 0) + "x",                 // trailing text
      "news.example 99999999999" + scores_text(0, 0).substr(1),  // out of range
      "news.example ,1" + scores_text(0, 0).substr(1),
      std::string(1025, 'a') + " " + scores_text(0, 0),
  };
  for (const std::string& line : bad)
    EXPECT_FALSE(site_scores_line_parse(line, site, scores)) << line.substr(0, 60);
}

TEST(SiteCategoryTest, BadLinesAreReadPastAndCounted) {
  qvtest::TempDir dir;
  const std::string path =
      dir.write("x.vostrines", "\ngood.example\t" + scores_text(0, 30) + "\nno scores here\n" +
                                   "half.example 1,2\n\nother.example " + scores_text(1, 5) + "\n" +
                                   std::string(5000, 'z') + "\n");
  SiteCache cache;
  int skipped = 0;
  EXPECT_EQ(site_scores_file_load(cache, path, &skipped), 2);
  EXPECT_EQ(skipped, 3);
  ASSERT_TRUE(cache.find("GOOD.example").has_value());
  EXPECT_EQ((*cache.find("good.example"))[21], 30);
  EXPECT_EQ(site_scores_file_load(cache, dir.file("missing"), &skipped), -1);
}

TEST(SiteCategoryTest, TheCacheFileIsWrittenAndReadBackWithHintsFirst) {
  qvtest::TempDir dir;
  const std::string folder = dir.file("hints");
  SiteCache cache;
  SiteScores scores{};
  scores[21] = 40;
  ASSERT_TRUE(cache.add("News.Example", scores));
  EXPECT_FALSE(cache.add("news.example", SiteScores{})) << "the first scores stay";
  scores[21] = 10;
  ASSERT_TRUE(cache.add("other.example", scores));
  // Nothing written while nothing is new; the folder is made when missing.
  ASSERT_TRUE(site_scores_file_save(cache, folder));
  EXPECT_EQ(cache.unsaved(), 0u);
  EXPECT_FALSE(site_scores_file_save(cache, folder));
  const std::string text = qvtest::read_file(folder + "/vostrines.cache");
  EXPECT_EQ(text.substr(0, 14), "\nnews.example\t");
  EXPECT_FALSE(qvtest::file_exists(folder + "/vostrines.cache.new"));

  // A hint file names one of the sites with other scores: it is read first and wins.
  dir.write("hints/mine.vostrines", "news.example " + scores_text(0, 90) + "\n");
  dir.write("hints/ignored.vostrines.txt", "ignored.example " + scores_text(0, 90) + "\n");
  SiteCache loaded;
  site_scores_files_load(loaded, folder);
  EXPECT_EQ(loaded.size(), 2u);
  EXPECT_EQ((*loaded.find("news.example"))[21], 90);
  EXPECT_EQ((*loaded.find("other.example"))[21], 10);
  EXPECT_FALSE(loaded.find("ignored.example").has_value());
  // A missing folder is a logged warning, not a failure.
  SiteCache none;
  site_scores_files_load(none, dir.file("no-such-folder"));
  EXPECT_EQ(none.size(), 0u);
}

TEST(SiteCategoryTest, AFailedWriteKeepsTheOldFile) {
  qvtest::TempDir dir;
  SiteCache cache;
  ASSERT_TRUE(cache.add("a.example", SiteScores{}));
  ASSERT_TRUE(site_scores_file_save(cache, dir.path()));
  const std::string before = qvtest::read_file(dir.file("vostrines.cache"));
  ASSERT_TRUE(cache.add("b.example", SiteScores{}));
  // The new file cannot be made: a folder stands in its place.
  ASSERT_EQ(::mkdir(dir.file("vostrines.cache.new").c_str(), 0755), 0);
  EXPECT_FALSE(site_scores_file_save(cache, dir.path()));
  EXPECT_EQ(qvtest::read_file(dir.file("vostrines.cache")), before);
  EXPECT_EQ(cache.unsaved(), 1u);
}

class CategoryRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    c = connection_new();
    c->header.reset(
        http_header_parse_request("GET http://news.example/ HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(c->header, nullptr);
    scores.fill(0);
    set.enabled = true;
  }
  void TearDown() override { connection_free(c); }

  CategoryRule rule(const std::string& categories, const std::string& range, const std::string& add,
                    const std::string& remove = "", const std::string& profiles = "") {
    FieldVector none;
    CategoryRule r(none);
    r.enabled = true;
    r.categories = StringList(categories, ',');
    r.score_range = range;
    r.add_profiles = StringList(add, ',');
    r.remove_profiles = StringList(remove, ',');
    r.profiles = StringList(profiles, ',');
    return r;
  }
  std::string profiles() const { return profiles_log_text(c->profiles); }

  CONNECTION_T* c = nullptr;
  SiteScores scores{};
  CategorySettings set;
};

TEST_F(CategoryRulesTest, ARangeIncludesBothEnds) {
  set.rules.push_back(rule("news", "20-40", "p"));
  for (const auto& [score, added] : std::vector<std::pair<int, bool>>{
           {19, false}, {20, true}, {30, true}, {40, true}, {41, false}, {-1, false}}) {
    c->profiles.clear();
    scores[21] = score;
    category_rules_apply(set, c, scores, 0);
    EXPECT_EQ(profiles(), added ? "p" : "") << score;
  }
}

TEST_F(CategoryRulesTest, AnUnknownSiteMatchesNoRangeFromZero) {
  set.rules.push_back(rule("news", "0", "known"));
  scores.fill(-1);
  category_rules_apply(set, c, scores, 0);
  EXPECT_EQ(profiles(), "");
  scores.fill(0);
  category_rules_apply(set, c, scores, 0);
  EXPECT_EQ(profiles(), "known");
}

TEST_F(CategoryRulesTest, SelectorsWaitForTheSecondPass) {
  set.rules.push_back(rule("news", "0-100", "selected", "", "office"));
  set.rules.push_back(rule("nosuch,news,sports", "0-100", "plain,office", "gone"));
  c->profiles.push_back("gone");
  category_rules_apply(set, c, scores, 0);
  EXPECT_EQ(profiles(), "plain,office");
  category_rules_apply(set, c, scores, 1);
  EXPECT_EQ(profiles(), "plain,office,selected");
  set.enabled = false;
  c->profiles.clear();
  category_rules_apply(set, c, scores, 1);
  EXPECT_EQ(profiles(), "");
}

TEST_F(CategoryRulesTest, MalformedRulesAreSkipped) {
  set.rules.push_back(rule("", "0-100", "no-categories"));
  set.rules.push_back(rule("news", "", "no-range"));
  set.rules.push_back(rule("News", "0-100", "wrong-case"));
  CategoryRule off = rule("news", "0-100", "off");
  off.enabled = false;
  set.rules.push_back(off);
  category_rules_apply(set, c, scores, 1);
  EXPECT_EQ(profiles(), "");
}

}  // namespace

/*
 * Tests Stats, a set of named groups of counters of two kinds: values groups and distribution
 * groups, which show each counter's share of the group total. AddGroup and AddCounter register
 * names, and Increment and Decrement change counters found by group and counter name. Count works
 * through a group pointer and creates keyed rows on demand, within the cap that Limit sets and its
 * eviction rule. View returns a group's rows, and Display writes the set as HTML table rows. Each
 * set is held through AtomRelease rather than on the stack.
 */
#include "stats/stat_groups.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/filebuf.h"
#include "harness.h"
#include "html_check.h"
#include "http/connection.h"

namespace {

// A set is shared by reference: it goes with its last reference, never off the stack.
struct OwnedStats {
  std::unique_ptr<Stats, AtomRelease> held{new Stats};
  Stats& operator*() { return *held; }
};

// Display writes into a Filebuf, and contents hands it back as a string for matching.
std::string displayed(Stats& set) {
  Filebuf page;
  set.Display(&page);
  return qvtest::contents(page);
}

// For example, hosts_key(7) is "host7.example".
std::string hosts_key(int n) {
  return "host" + std::to_string(n) + ".example";
}

TEST(StatGroups, MissingGroupOrCounterChangesNothingAndAnswersZero) {
  OwnedStats owned;
  Stats& set = *owned;
  ASSERT_TRUE(set.AddGroup("requests", StatKind::values));
  ASSERT_TRUE(set.AddCounter("requests", "HTTP requests", StatType::number));
  // An unknown counter or group answers 0 and creates nothing.
  EXPECT_EQ(set.Increment("requests", "FTP requests"), 0u);
  EXPECT_EQ(set.Increment("nowhere", "HTTP requests"), 0u);
  EXPECT_EQ(set.Decrement("requests", "FTP requests"), 0u);
  // Increment and Decrement answer the counter's new value.
  EXPECT_EQ(set.Increment("requests", "HTTP requests", 5), 5u);
  EXPECT_EQ(set.Decrement("requests", "HTTP requests", 2), 3u);
  // Below zero a counter stops at 0 rather than wrapping round.
  EXPECT_EQ(set.Decrement("requests", "HTTP requests", 10), 0u);
}

TEST(StatGroups, AddingTwiceAnswersFalse) {
  OwnedStats owned;
  Stats& set = *owned;
  EXPECT_TRUE(set.AddGroup("cache", StatKind::distribution));
  // Re-adding a group name fails even with a different kind. Adding a counter fails when the name
  // already exists or the group is missing.
  EXPECT_FALSE(set.AddGroup("cache", StatKind::values));
  EXPECT_TRUE(set.AddCounter("cache", "hit", StatType::number));
  EXPECT_FALSE(set.AddCounter("cache", "hit", StatType::size));
  EXPECT_FALSE(set.AddCounter("missing", "hit", StatType::number));
}

std::uint64_t seven() {
  return 7;
}
std::string seven_text() {
  return "seven";
}

TEST(StatGroups, ComputedCountersNeedATypeThatFitsTheirFunction) {
  // text_function picks the string-returning function; added is whether AddCounter should accept
  // that pairing.
  struct Case {
    bool text_function;
    StatType type;
    bool added;
  };
  // A number function fits number or size, and a text function fits only text.
  const Case cases[] = {
      {false, StatType::number, true}, {false, StatType::size, true},
      {false, StatType::text, false},  {true, StatType::text, true},
      {true, StatType::number, false}, {true, StatType::size, false},
  };
  for (const Case& c : cases) {
    // A fresh set for each case keeps the counter name "x" from colliding with an earlier case.
    OwnedStats owned;
    Stats& set = *owned;
    set.AddGroup("system", StatKind::values);
    bool added = c.text_function ? set.AddCounter("system", "x", seven_text, c.type)
                                 : set.AddCounter("system", "x", seven, c.type);
    EXPECT_EQ(added, c.added) << c.text_function << " " << static_cast<int>(c.type);
  }
  OwnedStats owned;
  Stats& set = *owned;
  set.AddGroup("system", StatKind::values);
  set.AddCounter("system", "n", seven, StatType::number);
  set.AddCounter("system", "t", seven_text, StatType::text);
  // A computed counter is not changed by counting.
  EXPECT_EQ(set.Increment("system", "n"), 0u);
  const std::string page = displayed(set);
  // Displayed values come from calling the functions.
  EXPECT_NE(page.find("<td>7</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("<td>seven</td>"), std::string::npos) << page;
}

TEST(StatGroups, TheHundredthHostEvictsTheOneChangedLongestAgo) {
  OwnedStats owned;
  Stats& set = *owned;
  set.AddGroup("hosts", StatKind::distribution);
  // Reaching the limit evicts, so 99 keys plus the 100th leave 99 rows.
  set.Limit("hosts", 100, StatEviction::oldest);
  StatGroup* hosts = set.Group("hosts");
  for (int i = 0; i < 99; ++i) set.Count(hosts, hosts_key(i));
  // host0 is counted again, so host1 is now the one left alone longest.
  set.Count(hosts, hosts_key(0));
  set.Count(hosts, hosts_key(99));
  StatGroupView view = Stats::View(hosts);
  EXPECT_EQ(view.rows.size(), 99u);
  auto has = [&](const std::string& key) {
    for (const auto& row : view.rows)
      if (row.name == key) return true;
    return false;
  };
  EXPECT_TRUE(has(hosts_key(0)));
  EXPECT_FALSE(has(hosts_key(1)));
  EXPECT_TRUE(has(hosts_key(99)));
  // An evicted host starts again from 1 when it comes back.
  EXPECT_EQ(set.Count(hosts, hosts_key(1)), 1u);
}

TEST(StatGroups, SmallestEvictionGivesUpTheFirstSmallestCounter) {
  OwnedStats owned;
  Stats& set = *owned;
  set.AddGroup("mimes", StatKind::distribution);
  // With a limit of 4, the fourth key evicts. Of the two counters at 2, image/png was added first
  // and goes, and the survivors keep their insertion order.
  set.Limit("mimes", 4, StatEviction::smallest);
  StatGroup* mimes = set.Group("mimes");
  set.Count(mimes, "text/html", 5);
  set.Count(mimes, "image/png", 2);
  set.Count(mimes, "text/css", 2);
  set.Count(mimes, "font/woff");
  StatGroupView view = Stats::View(mimes);
  ASSERT_EQ(view.rows.size(), 3u);
  EXPECT_EQ(view.rows[0].name, "text/html");
  EXPECT_EQ(view.rows[1].name, "text/css");
  EXPECT_EQ(view.rows[2].name, "font/woff");
}

TEST(StatGroups, DistributionShowsEachCountersShareOfTheTotal) {
  OwnedStats owned;
  Stats& set = *owned;
  set.AddGroup("cache", StatKind::distribution);
  set.AddCounter("cache", "hit", StatType::number);
  set.AddCounter("cache", "miss", StatType::number);
  set.AddGroup("empty", StatKind::distribution);
  set.AddCounter("empty", "none", StatType::number);
  set.Increment("cache", "hit", 3);
  set.Increment("cache", "miss");
  const std::string page = displayed(set);
  // 3 of 4 is 75% and 1 is 25%. Rows alternate listeven and listodd starting with even, and each
  // name cell is 40% wide.
  EXPECT_NE(page.find("<tr class=\"listeven\"><td width=\"40%\">hit</td><td>3 (75%)</td></tr>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<tr class=\"listodd\"><td width=\"40%\">miss</td><td>1 (25%)</td></tr>"),
            std::string::npos)
      << page;
  // A group whose total is 0 shows 0% rather than dividing by it.
  EXPECT_NE(page.find("<td>0 (0%)</td>"), std::string::npos) << page;
}

TEST(StatGroups, DisplayEscapesNamesAndIsValidHtml) {
  OwnedStats owned;
  Stats& set = *owned;
  set.AddGroup("hosts <&>", StatKind::distribution);
  set.Count(set.Group("hosts <&>"), "<script>alert(\"x\")</script>");
  set.AddGroup("network", StatKind::values);
  set.AddCounter("network", "bytes in", StatType::size);
  set.Increment("network", "bytes in", 1536);
  const std::string page = displayed(set);
  // Both key and group names are HTML-escaped, and a size counter of 1536 shows as 1.5 KB.
  EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
  EXPECT_NE(page.find("&lt;script&gt;"), std::string::npos) << page;
  EXPECT_NE(page.find("hosts &lt;&amp;&gt;"), std::string::npos) << page;
  EXPECT_NE(page.find("<td>1.5 KB</td>"), std::string::npos) << page;
  if (!qvtest::html_checker_available()) GTEST_SKIP() << "the HTML checker is not installed";
  // Display emits only table rows, so the page is wrapped in a minimal document before the HTML
  // checker sees it.
  const std::string document =
      "<!DOCTYPE html><html lang=\"en\"><head><title>statistics</title></head><body><table>\n" +
      page + "</table></body></html>\n";
  EXPECT_EQ(qvtest::html_problems({document}), std::vector<std::string>{});
}

}  // namespace

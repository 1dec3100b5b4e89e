/*
 * Checks where stat counts land: connection counts reach both the process's set and the
 * connection's own set, while client addresses and network bytes reach the process's set alone. It
 * also checks which groups a rule's set renders, and how the memory rows behave when the statm
 * file is missing or short. `displayed` renders a set into a page buffer and returns the text.
 * Tests that move `statm_path` put it back before they assert, so a failed expectation cannot
 * leave other tests reading the wrong file.
 */
#include "stats/stat_sets.h"

#include <gtest/gtest.h>

#include <string>

#include "base/atom.h"
#include "base/filebuf.h"
#include "harness.h"
#include "http/connection.h"

namespace {

// Renders `set` as its display page and returns the page's text, so a test can search for table
// cells.
std::string displayed(Stats& set) {
  Filebuf page;
  set.Display(&page);
  return qvtest::contents(page);
}

TEST(StatSets, RequestCountsReachTheGlobalAndTheRulesSet) {
  globalstats_init();
  StatSet* global = global_stats();
  ASSERT_NE(global, nullptr);
  CONNECTION_T c;
  c.stats.reset(userstats_init());
  // The process's set is shared by every test in the binary and may already hold counts, so this
  // test checks the increase rather than an absolute value.
  const std::uint64_t before = global->Value(StatSlot::http_requests);
  statincr_httprequests(&c);
  statincr_httprequests(&c);
  // Only the part before the ';' becomes the row's name, as the expectation on "text/html" shows.
  statincr_mimes(&c, "text/html; charset=utf-8");
  auto* own = static_cast<StatSet*>(c.stats.get());
  EXPECT_EQ(global->Value(StatSlot::http_requests), before + 2);
  EXPECT_EQ(own->Value(StatSlot::http_requests), 2u);
  StatGroupView mimes = own->View(StatKeyed::mimes);
  ASSERT_EQ(mimes.rows.size(), 1u);
  EXPECT_EQ(mimes.rows[0].name, "text/html");
  // Client addresses and the network are the process's alone.
  statincr_ipaddresses("192.0.2.7");
  stat_count_global(StatSlot::bytes_in, 100);
  EXPECT_EQ(own->View(StatKeyed::addresses).rows.size(), 0u);
  EXPECT_EQ(own->Value(StatSlot::bytes_in), 0u);
  // A connection without a rule's set counts into the process's set only.
  CONNECTION_T bare;
  // `bare` never got a set from userstats_init, so this count must not reach `own`.
  statincr_connectrequests(&bare);
  EXPECT_EQ(own->Value(StatSlot::connect_requests), 0u);
}

TEST(StatSets, ARulesSetShowsOnlyItsOwnGroups) {
  StatSet* own = userstats_init();
  own->Count(StatKeyed::hosts, "only.example");
  const std::string page = displayed(*own);
  // Each group is matched as a whole cell, ">name</td>", so ">cache</td>" does not match the cell
  // ">cache refresh</td>", and the reverse holds too.
  for (const char* group : {"requests", "cache", "cache refresh", "hosts", "mimes"})
    EXPECT_NE(page.find(std::string(">") + group + "</td>"), std::string::npos) << group;
  for (const char* group : {"system", "network", "DNS cache", "connection pool", "users"})
    EXPECT_EQ(page.find(std::string(">") + group + "</td>"), std::string::npos) << group;
  EXPECT_NE(page.find("only.example"), std::string::npos);
  // This set was made without a connection to own it, so the test releases it itself.
  atom_release(own);
}

TEST(StatSets, UnreadableStatmShowsZeroAndLogsEachTime) {
  globalstats_init();
  qvtest::NativeLog log;
  const std::string saved = statm_path;
  statm_path = "/nonexistent/statm";
  const std::string page = displayed(*global_stats());
  // A second page is rendered to show that the failure is reported on every render, not just the
  // first.
  const std::string again = displayed(*global_stats());
  statm_path = saved;
  for (const char* row : {"memory resident", "memory size", "memory shared"})
    EXPECT_NE(page.find(std::string(row) + "</td><td>0.0 B</td>"), std::string::npos) << row;
  int errors = 0;
  for (const std::string& line : log.lines())
    if (line.find("failed to open /nonexistent/statm") != std::string::npos) ++errors;
  // Three rows read the file on each of the two pages.
  EXPECT_EQ(errors, 6);
}

TEST(StatSets, StatmWithoutSevenNumbersGivesZeroSilently) {
  qvtest::TempDir dir;
  qvtest::NativeLog log;
  const std::string saved = statm_path;
  statm_path = dir.write("statm", "12 34\n");
  std::array<std::uint64_t, 7> pages{};
  EXPECT_FALSE(statm_read(pages, true));
  statm_path = dir.write("statm", "1 2 3 4 5 6 7\n");
  EXPECT_TRUE(statm_read(pages, true));
  statm_path = saved;
  // With "1 2 3 4 5 6 7" the sixth number lands at index 5, so the value 6 shows the numbers kept
  // their order.
  EXPECT_EQ(pages[5], 6u);
  // Neither the two-number file nor the good one may log a line that mentions statm.
  for (const std::string& line : log.lines()) EXPECT_EQ(line.find("statm"), std::string::npos);
}

}  // namespace

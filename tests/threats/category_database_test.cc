#include "threats/category_database.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "harness.h"

namespace {

using qvtest::TempDir;

// The names of the categories that list the request, in name order.
std::vector<std::string> listed(const CategoryDatabase& db, const std::string& host,
                                const std::string& path) {
  std::vector<CategoryId> found;
  db.matches(host, path, found);
  std::vector<std::string> names;
  for (CategoryId id : found) names.push_back(db.categories().at(id));
  return names;
}

// A database directory: each category a folder with the given lists (absent when null).
struct CategoryFiles {
  const char* name;
  const char* domains;
  const char* urls;
};
std::string database_write(const TempDir& dir, const std::vector<CategoryFiles>& categories) {
  const std::string root = dir.path() + "/db";
  mkdir(root.c_str(), 0755);
  for (const CategoryFiles& c : categories) {
    const std::string folder = root + "/" + c.name;
    mkdir(folder.c_str(), 0755);
    if (c.domains != nullptr) dir.write(std::string("db/") + c.name + "/domains", c.domains);
    if (c.urls != nullptr) dir.write(std::string("db/") + c.name + "/urls", c.urls);
  }
  return root;
}

// Every line the reader hands on, for input fed in pieces of `step` bytes.
struct ReadResult {
  std::vector<std::string> lines;
  size_t skipped;
};
ReadResult read_in_pieces(const std::string& text, size_t step) {
  ReadResult result;
  CategoryListReader reader([&](std::string_view line) { result.lines.emplace_back(line); });
  for (size_t at = 0; at < text.size(); at += step)
    reader.feed(std::string_view(text).substr(at, step));
  reader.finish();
  result.skipped = reader.skipped();
  return result;
}

TEST(CategoryListReader, GoodAndBadLinesWhateverThePieces) {
  const std::string long_line(1024, 'a');
  const std::string just_fits(1023, 'b');
  const std::string text =
      "good.example\r\n"      // CRLF: the CR is no part of the entry
      "\n"                    // empty
      "has blank.example\n"   // blank inside
      "Upper.example\n"       // upper case
      "tab\t.example\n"       // control byte
      "cr\rinside.example\n"  // CR not before the line feed
      + long_line + "\n"      // one byte too long: skipped whole
      + just_fits +
      "\n"  // the longest line that is read
      "x.example/ads/\n"
      "last.example";  // no line feed at the end
  for (size_t step : {size_t{1}, size_t{7}, size_t{1000}, text.size()}) {
    SCOPED_TRACE(step);
    const ReadResult r = read_in_pieces(text, step);
    EXPECT_EQ(r.lines, (std::vector<std::string>{"good.example", just_fits, "x.example/ads/",
                                                 "last.example"}));
    EXPECT_EQ(r.skipped, 6u);
  }
}

TEST(CategoryListReader, OverlongLineIsNotSplitIntoEntries) {
  // A reader that cut long lines would hand on the tail "evil.example" as an entry.
  const std::string text = std::string(1100, 'a') + "evil.example\nok.example\n";
  const ReadResult r = read_in_pieces(text, 64);
  EXPECT_EQ(r.lines, std::vector<std::string>{"ok.example"});
  EXPECT_EQ(r.skipped, 1u);
}

TEST(CategoryDatabase, EdgeCasesOfTheLookup) {
  TempDir dir;
  const std::string root =
      database_write(dir, {{"ads", "b.c\n", "e.f/ads/\nb.c/only-path/\n"},
                           {"porn", "x.y\n", nullptr},
                           {"adult", "x.y\n", "p.q/\n"},  // byte order: ads, adult, empty, porn
                           {"empty", nullptr, nullptr}});
  CategoryDatabase db;
  const CategoryLoadReport report = db.load(root);
  EXPECT_TRUE(report.directory_found);
  EXPECT_EQ(report.categories, 4u);
  EXPECT_EQ(report.skipped_lines, 0u);
  EXPECT_EQ(db.categories(), (std::vector<std::string>{"ads", "adult", "empty", "porn"}));

  struct Case {
    const char* host;
    const char* path;
    std::vector<std::string> expected;
  } cases[] = {
      {"a.b.c", "/anything", {"ads"}},      // suffix of whole labels
      {"b.c", "/", {"ads"}},                // the domain itself
      {"b.c.d", "/", {}},                   // suffixes come from the right
      {"bb.c", "/", {}},                    // no partial label
      {"e.f", "/ads/banner.gif", {"ads"}},  // listed path prefix
      {"e.f", "/ADS/x", {"ads"}},           // compared ignoring case
      {"e.f", "/news", {}},                 // another path
      {"e.f", "/ads", {}},                  // shorter than the prefix
      {"sub.e.f", "/ads/x", {"ads"}},       // a path entry covers hosts under it too
      {"x.y", "/", {"adult", "porn"}},      // every category, in name order
      {"p.q", "/any", {"adult"}},           // a "/" prefix is every path
      {"a..b.c.", "/", {"ads"}},            // runs of dots count as one
      {"", "/", {}},
      {"c", "/", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.host) + k.path);
    EXPECT_EQ(listed(db, k.host, k.path), k.expected);
  }
}

TEST(CategoryDatabase, WholeDomainWinsOverPathsOfTheSameCategory) {
  CategoryDatabase db({"ads", "other"});
  const CategoryId ads = static_cast<CategoryId>(db.category_find("ads"));
  const CategoryId other = static_cast<CategoryId>(db.category_find("other"));
  // A path listed first, the whole domain after: the path says nothing more.
  ASSERT_TRUE(db.url_add(ads, "h.example/x/"));
  ASSERT_TRUE(db.domain_add(ads, "h.example"));
  // A path for a host the domains list already has is ignored.
  ASSERT_TRUE(db.url_add(ads, "h.example/y/"));
  // Another category keeps its own paths for the same host.
  ASSERT_TRUE(db.url_add(other, "h.example/z/"));
  size_t listings = 0;
  db.each([&](const CategoryDatabase::Listing& l) {
    ++listings;
    EXPECT_TRUE(l.category == other || l.whole) << l.domain << l.path;
    return true;
  });
  EXPECT_EQ(listings, 2u);
  EXPECT_EQ(listed(db, "h.example", "/q"), std::vector<std::string>{"ads"});
  EXPECT_EQ(listed(db, "h.example", "/z/1"), (std::vector<std::string>{"ads", "other"}));
}

TEST(CategoryDatabase, EntriesThatCanNeverMatchAreRefused) {
  CategoryDatabase db({"c"});
  EXPECT_FALSE(db.domain_add(0, "a.example/path"));  // a path in the domains list
  EXPECT_FALSE(db.url_add(0, "/path-without-host"));
  EXPECT_FALSE(db.domain_add(0, "UPPER.example"));
  EXPECT_FALSE(db.domain_add(1, "no.such.category"));
  // Empty labels: no request host is ever looked up so.
  for (const char* line : {".lead.example", "trail.example.", "a..b.example", "."}) {
    EXPECT_FALSE(db.domain_add(0, line)) << line;
    EXPECT_FALSE(db.url_add(0, std::string(line) + "/p")) << line;
  }
  EXPECT_TRUE(db.url_add(0, "bare.example"));  // a bare host is the whole domain
  EXPECT_EQ(listed(db, "bare.example", "/x"), std::vector<std::string>{"c"});
  EXPECT_EQ(db.size(), 1u);
}

TEST(CategoryDatabase, BadLinesAreCountedAndTheRestIsRead) {
  TempDir dir;
  const std::string root =
      database_write(dir, {{"mixed", "ok.example\nBAD.example\n\nok2.example\nx.example/p\n",
                            "u.example/p/\nu example/p\n"}});
  CategoryDatabase db;
  const CategoryLoadReport report = db.load(root);
  EXPECT_EQ(report.skipped_lines, 4u);  // upper case, empty, path in domains, blank
  EXPECT_EQ(listed(db, "ok2.example", "/"), std::vector<std::string>{"mixed"});
  EXPECT_EQ(listed(db, "u.example", "/p/1"), std::vector<std::string>{"mixed"});
}

TEST(CategoryDatabase, MissingDirectoryLeavesItEmpty) {
  TempDir dir;
  CategoryDatabase db({"stale"});
  ASSERT_TRUE(db.domain_add(0, "stale.example"));
  const CategoryLoadReport report = db.load(dir.path() + "/does-not-exist");
  EXPECT_FALSE(report.directory_found);
  EXPECT_TRUE(db.empty());
  EXPECT_TRUE(db.categories().empty());
  EXPECT_TRUE(listed(db, "stale.example", "/").empty());
}

TEST(CategoryDatabase, ManyDomainsStayFindable) {
  // Enough entries to grow the table several times: every one is still found, and no other.
  CategoryDatabase db({"a", "b"});
  for (int i = 0; i < 20000; ++i)
    ASSERT_TRUE(
        db.domain_add(static_cast<CategoryId>(i % 2), "host" + std::to_string(i) + ".example"));
  for (int i = 0; i < 20000; i += 997)
    EXPECT_EQ(listed(db, "www.host" + std::to_string(i) + ".example", "/"),
              std::vector<std::string>{i % 2 == 0 ? "a" : "b"});
  EXPECT_TRUE(listed(db, "host20000.example", "/").empty());
}

}  // namespace

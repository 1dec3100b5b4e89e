// The cache browser over a real cache section with a disk store in a temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <pugixml.hpp>
#include <regex>
#include <string>
#include <vector>

#include "base/filebuf.h"
#include "cache/cache_section.h"
#include "config/xml.h"
#include "harness.h"
#include "html_check.h"
#include "web/status_pages.h"

namespace {

const char kHostileKey[] = "http://evil.example:80/\"><script>alert(1)</script>";

class StatusCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_EQ(sectionxml_load(qvtest::source_dir() + "/etc/section.xml", &error), 1) << error;
    store_dir_ = dir_.path() + "/store";
    ASSERT_EQ(mkdir(store_dir_.c_str(), 0755), 0);
    pugi::xml_document doc;
    pugi::xml_node c = doc.append_child("quorvelin").append_child("cache");
    auto set = [](pugi::xml_node n, const char* name, const std::string& v) {
      n.append_child(name).text().set(v.c_str());
    };
    for (auto [name, value] : {std::pair{"enabled", "true"},
                               {"violations", "false"},
                               {"memory_size", "64M"},
                               {"memory_free_extra", "1M"},
                               {"min_size", "0"},
                               {"max_size", "16M"},
                               {"prefetch_window", "0"},
                               {"icp_port", "0"},
                               {"icp_timeout", "0"},
                               {"store_policy", "0"},
                               {"journal_entries", "0"},
                               {"clean_interval", "0"}})
      set(c, name, value);
    pugi::xml_node store = c.append_child("store");
    for (auto [name, value] : {std::pair<const char*, std::string>{"enabled", "true"},
                               {"comment", ""},
                               {"profiles", ""},
                               {"directory", store_dir_},
                               {"size_limit", "64M"},
                               {"clean_amount", "1M"},
                               {"checksum", "false"}})
      set(store, name, value);
    cache_ = std::make_unique<CacheSection>();
    cache_section = cache_.get();
    cache_->load(&doc, 1);
  }
  void TearDown() override {
    cache_section = nullptr;
    cache_.reset();
    unlink_queue().drain();
  }

  void store(const std::string& key, const std::string& body) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nCache-Control: max-age=600\r\n\r\n";
    CACHEMAP* o = cache_->cache_open(nullptr, key, &head, CACHE_WRITING);
    ASSERT_NE(o, nullptr) << key;
    ASSERT_EQ(cache_->add(o, body.data(), body.size()), 0);
    cache_->cache_close(o, true);
  }
  bool stored(const std::string& key) { return cache_->exists(key); }

  static std::string run(CGIMap parameters) {
    Filebuf page;
    status_page_cache(&page, parameters, nullptr);
    return std::string(page.view());
  }
  // The URLs of the listed objects, as their links' texts.
  static std::vector<std::string> listed(const std::string& page) {
    std::vector<std::string> urls;
    static const std::regex link("<a href=\"[^\"]*\">([^<]*)</a>");
    for (auto it = std::sregex_iterator(page.begin(), page.end(), link);
         it != std::sregex_iterator(); ++it)
      urls.push_back((*it)[1]);
    std::sort(urls.begin(), urls.end());
    return urls;
  }

  qvtest::TempDir dir_;
  std::string store_dir_;
  std::unique_ptr<CacheSection> cache_;
};

TEST_F(StatusCacheTest, FirstVisitShowsUsageAndTheFormButNoList) {
  store("http://a.example:80/one", "1");
  const std::string page = run({});
  EXPECT_NE(page.find("<td>Memory cache</td><td>1 entries / "), std::string::npos) << page;
  EXPECT_NE(page.find("<td>Disk cache " + store_dir_ + "</td><td>1 entries / "), std::string::npos)
      << page;
  EXPECT_NE(page.find("name=\"delete\""), std::string::npos);
  EXPECT_EQ(page.find("listed"), std::string::npos) << page;
  EXPECT_TRUE(stored("http://a.example:80/one"));
}

TEST_F(StatusCacheTest, ListingLinksEachObjectToItsInformationPage) {
  store("http://a.example:80/one", "first");
  store("https://b.example:443/two?x=1&y=2", "second");
  const std::string page = run({{"show", "yes"},
                                {"allsizes", "on"},
                                {"maepoch", "on"},
                                {"mbcurtime", "on"},
                                {"aaepoch", "on"},
                                {"abcurtime", "on"}});
  EXPECT_EQ(listed(page), (std::vector<std::string>{"http://a.example:80/one",
                                                    "https://b.example:443/two?x=1&amp;y=2"}));
  EXPECT_NE(page.find("<a href=\"http://xx--cache.a.example:80/one\">"), std::string::npos) << page;
  EXPECT_NE(page.find("<a href=\"https://xx--cache.b.example:443/two?x=1&amp;y=2\">"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<td align=\"center\">yes</td><td align=\"center\">yes</td><td>0</td>"),
            std::string::npos)
      << "held in memory and on disk, nobody using it: " << page;
  EXPECT_NE(page.find("listed 2 files"), std::string::npos) << page;
  EXPECT_NE(page.find("another 0 files that were in use"), std::string::npos) << page;
}

// The windows: each condition alone leaves out what it should.
TEST_F(StatusCacheTest, WindowsAndPatternSelectTheListedObjects) {
  store("http://a.example:80/small", "1234");
  store("http://a.example:80/large", std::string(5000, 'x'));
  store("http://b.example:80/small", "5678");
  const struct {
    const char* name;
    CGIMap parameters;
    std::vector<std::string> expected;
  } cases[] = {
      {"everything",
       {{"show", "yes"}, {"allsizes", "on"}},
       {"http://a.example:80/large", "http://a.example:80/small", "http://b.example:80/small"}},
      {"pattern, any case",
       {{"show", "yes"}, {"allsizes", "on"}, {"pattern", "A\\.EXAMPLE"}},
       {"http://a.example:80/large", "http://a.example:80/small"}},
      {"at least 1000 bytes",
       {{"show", "yes"}, {"minsize", "1000"}},
       {"http://a.example:80/large"}},
      {"at most 1000 bytes",
       {{"show", "yes"}, {"maxsize", "1000"}},
       {"http://a.example:80/small", "http://b.example:80/small"}},
      {"modified before 2000", {{"show", "yes"}, {"allsizes", "on"}, {"mbyear", "2000"}}, {}},
      {"accessed after 2999",
       {{"show", "yes"}, {"allsizes", "on"}, {"aayear", "2999"}, {"aamonth", "March"}},
       {}},
      {"unusable parts take the defaults",
       {{"show", "yes"}, {"allsizes", "on"}, {"mbyear", "soon"}, {"mamonth", "Smarch"}},
       {"http://a.example:80/large", "http://a.example:80/small", "http://b.example:80/small"}},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(run(c.parameters)), c.expected) << c.name;
}

TEST_F(StatusCacheTest, DeleteDropsTheMatchesNobodyUsesAndCountsTheOthers) {
  store("http://a.example:80/one", "1");
  store("http://a.example:80/two", "2");
  store("http://a.example:80/busy", "3");
  store("http://b.example:80/other", "4");
  CACHEMAP* held = cache_->cache_open(nullptr, "http://a.example:80/busy", nullptr, 0);
  ASSERT_NE(held, nullptr);
  const std::string page =
      run({{"show", "yes"}, {"delete", "on"}, {"allsizes", "on"}, {"pattern", "a\\.example"}});
  cache_->cache_close(held, false);
  EXPECT_NE(page.find("deleted 2 files"), std::string::npos) << page;
  EXPECT_NE(page.find("another 1 files that were in use"), std::string::npos) << page;
  EXPECT_FALSE(stored("http://a.example:80/one"));
  EXPECT_FALSE(stored("http://a.example:80/two"));
  EXPECT_TRUE(stored("http://a.example:80/busy"));
  EXPECT_TRUE(stored("http://b.example:80/other"));
}

TEST_F(StatusCacheTest, ABrokenPatternListsAndDeletesNothing) {
  store("http://a.example:80/one", "1");
  const std::string page = run({{"show", "yes"}, {"delete", "on"}, {"pattern", "(unclosed"}});
  EXPECT_NE(page.find("The pattern does not compile"), std::string::npos) << page;
  EXPECT_TRUE(stored("http://a.example:80/one"));
}

TEST_F(StatusCacheTest, HostileUrlsAreEscapedAndPagesAreValidHtml) {
  store(kHostileKey, "evil");
  store("gopher://old.example:70/x", "unlinked scheme");
  const CGIMap listing = {
      {"show", "yes"}, {"allsizes", "on"}, {"pattern", "\"<b>|.*"}, {"token", "abc"}};
  const std::string page = run(listing);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos) << page;
  EXPECT_NE(page.find("<a href=\"http://xx--cache.evil.example:80/%22%3E%3Cscript%3Ealert(1)%3C/"
                      "script%3E\">http://evil.example:80/&quot;&gt;&lt;script&gt;alert(1)&lt;/"
                      "script&gt;</a>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<td>gopher://old.example:70/x</td>"), std::string::npos)
      << "listed without a link: " << page;
  EXPECT_NE(page.find("<input type=\"hidden\" name=\"token\" value=\"abc\">"), std::string::npos);
  if (!qvtest::html_checker_available()) GTEST_SKIP() << "the HTML checker is not installed";
  const auto document = [](const std::string& fragment) {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>t</title>"
           "</head><body>\n" +
           fragment + "</body></html>\n";
  };
  const std::vector<std::string> problems = qvtest::html_problems(
      {document(run({})), document(page),
       document(run({{"show", "yes"}, {"mamonth", "May"}, {"maday", "3"}, {"mayear", "2020"}}))});
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
}

}  // namespace

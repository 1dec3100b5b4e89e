/*
 * Checks the page that shows what the cache holds for one URL. Each test builds a cache section
 * from an XML tree, stores objects through cache_open, add and cache_close, then sends a GET
 * through a client peer and parses the reply. page_of strips the status line and head, rows_of
 * cuts the inner bigdialog table into row strings, and has_row matches a row by its first cell.
 * SetUp loads the section schema and makes the store directory. TearDown drops the section, clears
 * the global cache_section and drains the unlink queue.
 */
#include "cache/cache_page.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "cache/cache_section.h"
#include "client_peer.h"
#include "config/xml.h"
#include "harness.h"
#include "html_check.h"
#include "http/connection.h"
#include "http/header.h"

namespace {

using qvtest::contains;

// The body of the page sent to the client.
std::string page_of(const qvtest::ClientPeer& peer) {
  const std::string sent = peer.received();
  // The body begins after the first blank line. When there is none, the EXPECT records the failure
  // and an empty body is returned in place of a substring.
  const size_t end = sent.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos) << sent;
  // rfind starting at position 0 only tests whether the reply begins with the 200 status line.
  EXPECT_EQ(sent.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << sent;
  return end == std::string::npos ? "" : sent.substr(end + 4);
}

// The rows of the page's inner table, one string each.
std::vector<std::string> rows_of(const std::string& page) {
  std::vector<std::string> rows;
  // Only the table opened by this exact tag and newline is read. If it or its closing tag is
  // missing, no rows come back, and the tests compare that empty list against their expected rows.
  const size_t start = page.find("<table class=\"bigdialog\">\n");
  const size_t end = page.find("</table>", start);
  if (start == std::string::npos || end == std::string::npos) return rows;
  size_t at = page.find("<tr", start);
  // Each row runs from its '<tr' through its '</tr>', the +5 covering the closing tag. The walk
  // stops at the first '<tr' found past the table's end.
  while (at != std::string::npos && at < end) {
    const size_t next = page.find("</tr>", at);
    rows.push_back(page.substr(at, next + 5 - at));
    at = page.find("<tr", next);
  }
  return rows;
}

// A row matches only when it starts with a plain cell holding exactly the name. Header rows with
// attributes, and rows that merely contain the name later, do not count.
bool has_row(const std::vector<std::string>& rows, const std::string& name) {
  for (const std::string& r : rows)
    if (r.rfind("<tr><td>" + name + "</td>", 0) == 0) return true;
  return false;
}

class CachePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // sectionxml_load must return 1 before a section can be loaded from XML. The store directory
    // is then created fresh under the temporary directory.
    ASSERT_EQ(sectionxml_load(qvtest::source_dir() + "/etc/section.xml", &error), 1) << error;
    store_dir = dir.path() + "/store";
    ASSERT_EQ(mkdir(store_dir.c_str(), 0755), 0);
  }
  void TearDown() override {
    // The section is reset first, then the global pointer is cleared, then the unlink queue is
    // drained, so queued file removals run while the temporary directory still exists.
    cache.reset();
    cache_section = nullptr;
    unlink_queue().drain();
  }

  // The cache with one disk store, or in memory only.
  void start(bool disk) {
    // Builds the tree a configuration would give: a cache element with sizes, zeroed prefetch,
    // ICP, journal and clean settings, an optional store at store_dir, and one refresh rule. The
    // rule's lm_minimum 7, heuristic_maximum_age 3600 and lm_factor 10 reappear as the Minimum
    // age, Validate age and factor rows checked below.
    pugi::xml_document doc;
    pugi::xml_node c = doc.append_child("quorvelin").append_child("cache");
    auto set = [](pugi::xml_node n, const char* name, const std::string& v) {
      n.append_child(name).text().set(v.c_str());
    };
    set(c, "enabled", "true");
    set(c, "violations", "false");
    set(c, "memory_size", "16M");
    set(c, "memory_free_extra", "1M");
    set(c, "min_size", "0");
    set(c, "max_size", "4M");
    for (const char* zero : {"prefetch_window", "icp_port", "icp_timeout", "store_policy",
                             "journal_entries", "clean_interval"})
      set(c, zero, "0");
    if (disk) {
      pugi::xml_node store = c.append_child("store");
      set(store, "enabled", "true");
      set(store, "comment", "");
      set(store, "profiles", "");
      set(store, "directory", store_dir);
      set(store, "size_limit", "16M");
      set(store, "clean_amount", "1M");
      set(store, "checksum", "false");
    }
    pugi::xml_node rule = c.append_child("refresh");
    set(rule, "enabled", "true");
    set(rule, "comment", "");
    set(rule, "profiles", "");
    set(rule, "cache", "1");
    set(rule, "lm_minimum", "7");
    set(rule, "maximum_age", "86400");
    set(rule, "heuristic_maximum_age", "3600");
    set(rule, "lm_factor", "10");
    cache = std::make_unique<CacheSection>();
    // From here until TearDown, the global cache_section points at this fixture's section.
    cache_section = cache.get();
    cache->load(&doc, 1);
  }

  // Stores `body` with `head` under `key`; true when the object was kept.
  bool store(const std::string& key, const std::string& head, const std::string& body) {
    // A null return means the section would not store under this key. add returns 0 on success,
    // and the object is closed with true as after a completed write.
    CACHEMAP* o = cache->cache_open(nullptr, key, &head, CACHE_WRITING);
    if (o == nullptr) return false;
    const bool ok = cache->add(o, body.data(), body.size()) == 0;
    cache->cache_close(o, true);
    return ok;
  }

  std::string show(const std::string& url) {
    // Each call replaces the peer connection's request head with a parsed GET of url and asks
    // cache_page to answer the 'cache' command. The page names the URL in its ':80' form.
    peer.c->header.reset(http_header_parse_request("GET " + url + " HTTP/1.1\r\n\r\n"));
    EXPECT_NE(peer.c->header, nullptr);
    EXPECT_TRUE(cache_page(peer.c, "cache"));
    return page_of(peer);
  }

  qvtest::TempDir dir;
  std::string store_dir;
  std::unique_ptr<CacheSection> cache;
  qvtest::ClientPeer peer;
};

// An absent URL yields only the header row and 'Nothing found'. exists is checked afterwards to
// show that looking the URL up created no entry.
TEST_F(CachePageTest, AUrlWithoutAnObjectShowsNothingFound) {
  start(true);
  const std::string page = show("http://a.example/none");
  EXPECT_TRUE(contains(page, "<title>Cache information for http://a.example:80/none</title>"));
  EXPECT_EQ(rows_of(page), (std::vector<std::string>{
                               "<tr class=\"dialoghead\"><td align=\"center\">Cache information "
                               "for http://a.example:80/none</td></tr>",
                               "<tr><td align=\"center\">Nothing found</td></tr>"}));
  EXPECT_FALSE(cache->exists("http://a.example:80/none")) << "the page creates nothing";
}

TEST_F(CachePageTest, AStoredObjectShowsItsStoreTimesFlagsAndEscapedHead) {
  start(true);
  // Content-Length 4 matches the 4-byte body, so the Size row is the head length plus 4. The X-Tag
  // value holds '<', '>' and '&' so the page must show the head HTML-escaped inside <pre>.
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nLast-Modified: Mon, 01 Jan 2024 10:00:00 GMT\r\n"
      "Expires: Thu, 01 Jan 2037 00:00:00 GMT\r\nX-Tag: <b>&\r\n\r\n";
  const std::string key = "http://a.example:80/doc";
  ASSERT_TRUE(store(key, head, "body"));
  const std::string page = show("http://a.example/doc");
  const std::vector<std::string> rows = rows_of(page);
  const std::vector<std::string> names = {
      "Path",          "Size",         "Retrieved",
      "Last modified", "Expires",      "Minimum age",
      "Maximum age",   "Validate age", "Last-Modified time factor",
      "MD5 sum",       "Flags"};
  for (const std::string& name : names) EXPECT_TRUE(has_row(rows, name)) << name << "\n" << page;
  EXPECT_TRUE(contains(page, "<tr><td>Path</td><td>" + store_dir + "</td></tr>")) << page;
  EXPECT_TRUE(contains(
      page, "<tr><td>Size</td><td>" + std::to_string(head.size() + 4) + " bytes</td></tr>"))
      << page;
  EXPECT_TRUE(contains(page, "<tr><td>Minimum age</td><td>7</td></tr>")) << page;
  EXPECT_TRUE(contains(page, "<tr><td>Validate age</td><td>3600</td></tr>")) << page;
  EXPECT_TRUE(contains(page, "<tr><td>Last-Modified time factor</td><td>10</td></tr>")) << page;
  EXPECT_TRUE(contains(page, "CACHE_DISK")) << page;
  // Times read back in the form a head carries them.
  const std::string expires = page.substr(page.find("<tr><td>Expires</td><td>"));
  EXPECT_TRUE(contains(expires.substr(0, expires.find("</tr>")), " 2037 ")) << expires;
  EXPECT_TRUE(contains(page, "<pre>HTTP/1.1 200 OK\r\n")) << page;
  EXPECT_TRUE(contains(page, "X-Tag: &lt;b&gt;&amp;\r\n")) << page;
  EXPECT_FALSE(contains(page, "<b>&")) << page;
  // The page's reference is gone: the object can be replaced at once.
  EXPECT_TRUE(store(key, head, "next"));
}

TEST_F(CachePageTest, AMemoryObjectWithoutTimesHasNoPathNorTimeRows) {
  // Without a disk store, and with neither Last-Modified nor Expires in the head, the page omits
  // Path and all time rows but still shows Size and Retrieved.
  start(false);
  ASSERT_TRUE(store("http://a.example:80/m",
                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nCache-Control: public\r\n\r\n", "ok"));
  const std::vector<std::string> rows = rows_of(show("http://a.example/m"));
  ASSERT_FALSE(rows.empty());
  EXPECT_TRUE(has_row(rows, "Size"));
  EXPECT_TRUE(has_row(rows, "Retrieved"));
  for (const char* absent : {"Path", "Last modified", "Expires", "Fresh until"})
    EXPECT_FALSE(has_row(rows, absent)) << absent;
}

TEST_F(CachePageTest, OtherCommandsAreNotTheCachePage) {
  start(false);
  // Any command other than 'cache' makes cache_page return false and send nothing to the client.
  peer.c->header.reset(http_header_parse_request("GET http://a.example/ HTTP/1.1\r\n\r\n"));
  EXPECT_FALSE(cache_page(peer.c, "headers"));
  EXPECT_EQ(peer.received(), "");
}

TEST_F(CachePageTest, BothPagesAreValidHtml) {
  // The found and not-found pages are checked together. The X-A value tries to close the <pre>
  // block, which the page's escaping must keep from taking effect.
  if (!qvtest::html_checker_available()) GTEST_SKIP() << "the HTML checker is not installed";
  start(true);
  ASSERT_TRUE(store("http://a.example:80/x",
                    "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nX-A: </pre><b>\r\n\r\n", "x"));
  const std::vector<std::string> problems =
      qvtest::html_problems({show("http://a.example/x"), show("http://a.example/none")});
  EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
}

}  // namespace

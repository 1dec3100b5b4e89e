#include "web/status_pages.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/filebuf.h"
#include "config/general.h"
#include "config/xml.h"
#include "connection_fixture.h"
#include "core/global.h"
#include "core/log.h"
#include "core/options.h"
#include "core/threads.h"
#include "harness.h"
#include "html_check.h"
#include "http/clientpool.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/interface_pages.h"
#include "http/pipeline.h"
#include "http/serverpool.h"
#include "net/dns_cache.h"
#include "net/socket.h"
#include "policy/header_filter.h"
#include "rule_builder.h"

namespace {

const char kHostile[] = "\"><script>alert(1)</script>&x";
const char kHostileEscaped[] = "&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;x";

std::string run(PageHandler handler, CGIMap parameters = {}, CONNECTION_T* c = nullptr) {
  Filebuf page;
  handler(&page, parameters, c);
  return std::string(page.view());
}

// A page fragment as the interface's frame would hold it, for the checker.
std::string document(const std::string& fragment) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>t</title>"
         "</head><body>\n" +
         fragment + "</body></html>\n";
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The log buffer's lines, newest first, as the log page lists them (the cells' texts).
std::vector<std::string> listed_lines(const std::string& page) {
  std::vector<std::string> lines;
  static const std::regex cell("<tr class=\"list(even|odd)\"><td>([^<]*)</td></tr>");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), cell); it != std::sregex_iterator();
       ++it)
    lines.push_back((*it)[2]);
  return lines;
}

class StatusPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_max_threads_ = options().max_threads;
    options().max_threads = 8;
    options().log_level = LOG_ERROR;
    threads_init();
    if (global.logbuffer == nullptr) global.logbuffer = logbuffer_create(1000);
    logbuffer_resize(global.logbuffer, 1000);
    logbuffer_clear(global.logbuffer);
    dnscache_init();
    dnscache_clear();
    client_pool = &parked_;
  }
  void TearDown() override {
    for (int i = 1; i < 8; ++i) set_idle(i);
    client_pool = nullptr;
    options().max_threads = saved_max_threads_;
    dnscache_clear();
    interface_pages_clear();
  }

  // Makes entry `i` of the table look like a worker serving a request.
  static void set_busy(int i, unsigned clientid, const char* ip, const char* method,
                       const char* url, time_t started) {
    std::lock_guard<std::mutex> table(threadlistlock);
    threads[i].state = THREAD_BUSY;
    threads[i].clientid = clientid;
    std::lock_guard<std::mutex> status(threads[i].status_lock);
    threads[i].ip = ip;
    threads[i].method = method;
    threads[i].url = url;
    threads[i].requests = 3;
    threads[i].started = started;
  }
  static void set_idle(int i) {
    std::lock_guard<std::mutex> table(threadlistlock);
    threads[i].state = THREAD_FREE;
  }

  ClientPool parked_;
  int saved_max_threads_ = 0;
};

TEST_F(StatusPagesTest, ConnectionsWithoutTransfersShowAnEmptyTableAndTheCountZero) {
  const std::string page = run(status_page_connections);
  EXPECT_EQ(count_of(page, "class=\"listeven\""), 0) << page;
  EXPECT_NE(page.find("Transferring Total Active Connections: 0</b>"), std::string::npos) << page;
  // The idle client connections follow.
  EXPECT_NE(page.find("Total Client Connections in pool: 0"), std::string::npos) << page;
}

TEST_F(StatusPagesTest, ConnectionsListBusyWorkersButNotThePagesOwn) {
  const time_t now = std::time(nullptr);
  set_busy(2, 41, "192.0.2.7", "GET", kHostile, now - 30);
  set_busy(3, 42, "192.0.2.8", "", "", now);
  set_busy(5, 43, "192.0.2.9", "GET", "http://own.example/connections", now);
  CONNECTION_T own;
  own.thread = 5;
  const std::string page = run(status_page_connections, {}, &own);
  EXPECT_NE(page.find("Transferring Total Active Connections: 2</b>"), std::string::npos) << page;
  const std::string first =
      "<tr class=\"listeven\"><td>41</td><td>192.0.2.7</td><td>3</td><td>GET"
      "</td><td>" +
      std::string(kHostileEscaped) + "</td><td>";
  const size_t at = page.find(first);
  ASSERT_NE(at, std::string::npos) << page;
  const int age = std::atoi(page.c_str() + at + first.size());
  EXPECT_TRUE(age == 30 || age == 31) << "seconds since the request started: " << age;
  EXPECT_NE(page.find("<tr class=\"listodd\"><td>42</td><td>192.0.2.8</td><td>3</td><td>NONE"
                      "</td><td>NONE</td>"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("own.example"), std::string::npos) << "the page's own request";
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
}

TEST_F(StatusPagesTest, DnsCacheListsEveryEntryWithItsAge) {
  const time_t now = std::time(nullptr);
  dnscache_store("one.example", "192.0.2.1,2001:db8::1", now - 100);
  dnscache_store(kHostile, "192.0.2.2", now);
  const std::string page = run(status_page_dnscache);
  EXPECT_TRUE(std::regex_search(
      page,
      std::regex("<td>one\\.example</td><td>192\\.0\\.2\\.1,2001:db8::1</td><td>10[01]</td>")))
      << page;
  EXPECT_NE(page.find(std::string("<td>") + kHostileEscaped + "</td><td>192.0.2.2</td>"),
            std::string::npos)
      << page;
  EXPECT_EQ(count_of(page, "class=\"listeven\"") + count_of(page, "class=\"listodd\""), 2);
}

TEST_F(StatusPagesTest, PoolWithoutEntriesCountsZero) {
  ServerPool pool;
  server_pool = &pool;
  const std::string page = run(status_page_pool);
  server_pool = nullptr;
  EXPECT_NE(page.find("Idle Outbound Connections in Pool: 0</b>"), std::string::npos) << page;
  EXPECT_EQ(count_of(page, "class=\"listeven\""), 0);
}

// Real idle connections in the pool: a shared one and one kept for a client's tunnel.
TEST_F(StatusPagesTest, PoolListsEachIdleConnectionWithItsOwner) {
  std::string error;
  ASSERT_EQ(sectionxml_load(qvtest::source_dir() + "/etc/section.xml", &error), 1) << error;
  GeneralSection general;
  general_section = &general;
  qvtest::TempDir dir;
  ASSERT_EQ(config_load(1,
                        dir.write("c.xml",
                                  "<quorvelin><general><poolsize>8</poolsize><pooltimeout>60"
                                  "</pooltimeout></general></quorvelin>"),
                        &error),
            1)
      << error;
  ServerPool pool;
  server_pool = &pool;
  std::vector<int> far_ends;
  const auto add = [&](const char* protocol, const char* host, int port, const char* user,
                       unsigned id) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    far_ends.push_back(ends[1]);
    pool.Add(new Socket(ends[0]), protocol, host, port, user, "secret", id);
  };
  add("http", "origin.example", 8080, "", SERVERPOOL_COMMON);
  add("https", kHostile, 443, "alice", 7);
  ASSERT_EQ(pool.Count(), 2u);
  const std::string page = run(status_page_pool);
  server_pool = nullptr;
  general_section = nullptr;
  for (int fd : far_ends) close(fd);
  EXPECT_TRUE(std::regex_search(page, std::regex("<tr class=\"listeven\"><td>http</td><td>origin\\."
                                                 "example</td><td>8080</td><td>\\(none\\)</td><td>"
                                                 "[0-9]+</td><td>common</td></tr>")))
      << page;
  EXPECT_NE(page.find(std::string("<tr class=\"listodd\"><td>https</td><td>") + kHostileEscaped +
                      "</td><td>443</td><td>alice</td>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<td>7</td></tr>"), std::string::npos) << page;
  EXPECT_EQ(page.find("secret"), std::string::npos) << "no password on the page";
  EXPECT_NE(page.find("Idle Outbound Connections in Pool: 2</b>"), std::string::npos) << page;
}

TEST_F(StatusPagesTest, HeadersShowTheReceivedLinesAndWhatTheFilterSends) {
  std::string error;
  ASSERT_EQ(sectionxml_load(qvtest::source_dir() + "/etc/section.xml", &error), 1) << error;
  HeaderSection filter;
  header_section = &filter;
  const qvtest::RuleBuilder rule(
      {"enabled", "comment", "groups", "profiles", "name", "value", "applies_to"},
      {{"enabled", "true"}, {"applies_to", "client"}});
  qvtest::TempDir dir;
  const std::string path =
      dir.write("c.xml",
                "<quorvelin><header-filtering><enabled>true</enabled><allow_first>false"
                "</allow_first>" +
                    rule.deny({{"name", "^User-Agent$"}}) +
                    rule("add", {{"name", "X-Added"}, {"value", "by the filter"}}) +
                    "</header-filtering></quorvelin>");
  ASSERT_EQ(config_load(1, path, &error), 1) << error;

  qvtest::Connection c = qvtest::new_connection();
  c->header.reset(http_header_parse_request(
      "GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\nUser-Agent: probe\r\nX-Evil: " +
      std::string(kHostile) + "\r\n\r\n"));
  ASSERT_NE(c->header, nullptr);

  // Before the filter ran (or with no rule for the request), both lists are the received lines.
  std::string page = run(status_page_headers, {}, c.get());
  size_t split = page.find("Filtered");
  ASSERT_NE(split, std::string::npos) << page;
  EXPECT_EQ(count_of(page.substr(0, split), "<td>User-Agent</td><td>probe</td>"), 1) << page;
  EXPECT_EQ(count_of(page.substr(split), "<td>User-Agent</td><td>probe</td>"), 1) << page;
  EXPECT_NE(page.find(std::string("<td>X-Evil</td><td>") + kHostileEscaped + "</td>"),
            std::string::npos)
      << page;

  header_filter(c.get(), Side::request);
  header_section = nullptr;
  page = run(status_page_headers, {}, c.get());
  split = page.find("Filtered");
  const std::string unfiltered = page.substr(0, split);
  const std::string filtered = page.substr(split);
  EXPECT_NE(unfiltered.find("<td>User-Agent</td><td>probe</td>"), std::string::npos) << page;
  EXPECT_EQ(unfiltered.find("X-Added"), std::string::npos) << page;
  EXPECT_EQ(filtered.find("User-Agent"), std::string::npos) << filtered;
  EXPECT_NE(filtered.find("<td>X-Added</td><td>by the filter</td>"), std::string::npos) << filtered;
  // The row classes go on across both tables: three received lines, then Host first again.
  EXPECT_NE(filtered.find("<tr class=\"listodd\"><td>Host</td>"), std::string::npos) << filtered;
}

TEST_F(StatusPagesTest, LogListsNewestFirstAndFiltersCaseInsensitively) {
  for (int i = 1; i <= 5; ++i)
    logbuffer_add(global.logbuffer,
                  ("line " + std::to_string(i) + (i % 2 ? " Alpha" : "")).c_str());
  EXPECT_EQ(listed_lines(run(status_page_log)),
            (std::vector<std::string>{"line 5 Alpha", "line 4", "line 3 Alpha", "line 2",
                                      "line 1 Alpha"}));
  EXPECT_EQ(listed_lines(run(status_page_log, {{"pattern", "ALPHA$"}})),
            (std::vector<std::string>{"line 5 Alpha", "line 3 Alpha", "line 1 Alpha"}));
  const std::string page = run(status_page_log, {{"pattern", kHostile}});
  EXPECT_NE(page.find(std::string("name=\"pattern\" value=\"") + kHostileEscaped + "\""),
            std::string::npos)
      << page;
}

TEST_F(StatusPagesTest, LogClearEmptiesAndSizeKeepsTheNewestLines) {
  for (int i = 1; i <= 25; ++i)
    logbuffer_add(global.logbuffer, ("entry " + std::to_string(i)).c_str());
  std::string page = run(status_page_log, {{"size", "10"}});
  std::vector<std::string> expected;
  for (int i = 25; i > 15; --i) expected.push_back("entry " + std::to_string(i));
  EXPECT_EQ(listed_lines(page), expected);
  EXPECT_NE(page.find("name=\"size\" value=\"10\""), std::string::npos) << page;

  // A size that is no whole number changes nothing (0 would switch the buffer off).
  for (const char* bad : {"abc", "-5", "10x", ""})
    EXPECT_EQ(listed_lines(run(status_page_log, {{"size", bad}})).size(), 10u) << bad;

  page = run(status_page_log, {{"clear", "on"}});
  EXPECT_TRUE(listed_lines(page).empty()) << page;
  logbuffer_add(global.logbuffer, "after the clear");
  EXPECT_EQ(listed_lines(run(status_page_log, {{"clear", "off"}})),
            std::vector<std::string>{"after the clear"});
}

TEST_F(StatusPagesTest, LogEscapesItsLinesAndSaysWhenThePatternDoesNotCompile) {
  logbuffer_add(global.logbuffer, kHostile);
  std::string page = run(status_page_log);
  EXPECT_NE(page.find(kHostileEscaped), std::string::npos) << page;
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  page = run(status_page_log, {{"pattern", "(unclosed"}});
  EXPECT_NE(page.find("The pattern does not compile"), std::string::npos) << page;
  EXPECT_EQ(page.find(kHostileEscaped), std::string::npos) << "no line for a broken pattern";
}

TEST_F(StatusPagesTest, FormsCarryTheAntiForgeryToken) {
  const std::string page = run(status_page_log, {{FORM_TOKEN, "t0k3n"}});
  EXPECT_NE(page.find("<input type=\"hidden\" name=\"token\" value=\"t0k3n\">"), std::string::npos)
      << page;
}

Verdict hostile_handler(CONNECTION_T*) {
  return Verdict::proceed;
}

TEST_F(StatusPagesTest, PipelineListsTheHandlersAndThePageTable) {
  ASSERT_TRUE(pipeline_add(Phase::fetch, "sub<system>", "fetch \"one\"", hostile_handler));
  status_pages_add();
  const std::string page = run(status_page_pipeline);
  pipeline_remove(hostile_handler);
  EXPECT_NE(page.find("<td>fetch</td><td>1</td><td>fetch &quot;one&quot;</td><td>sub&lt;system"
                      "&gt;</td>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<td>/pipeline</td><td>Request pipeline</td><td>web</td>"), std::string::npos)
      << page;
}

TEST_F(StatusPagesTest, EveryPageIsInTheTableWithItsMenuRow) {
  status_pages_add();
  const struct {
    const char* name;
    MenuRow row;
  } expected[] = {{"/connections", MenuRow::status}, {"/dnscache", MenuRow::status},
                  {"/headers", MenuRow::status},     {"/pipeline", MenuRow::status},
                  {"/cache", MenuRow::browse},       {"/pool", MenuRow::browse},
                  {"/prefetch", MenuRow::browse},    {"/log", MenuRow::settings}};
  const std::vector<InterfacePage>& pages = interface_pages();
  for (const auto& e : expected) {
    auto found = std::find_if(pages.begin(), pages.end(),
                              [&](const InterfacePage& p) { return p.name == e.name; });
    ASSERT_NE(found, pages.end()) << e.name;
    EXPECT_EQ(found->row, e.row) << e.name;
    EXPECT_EQ(found->access, PageAccess::administrator) << e.name;
    EXPECT_TRUE(found->content_type.empty()) << e.name;
    EXPECT_FALSE(found->label.empty()) << e.name;
  }
  EXPECT_EQ(run(status_page_prefetch), "");
}

// Every page, filled with hostile text wherever it shows a variable, is valid HTML.
TEST_F(StatusPagesTest, PagesAreValidHtml) {
  if (!qvtest::html_checker_available()) GTEST_SKIP() << "the HTML checker is not installed";
  const time_t now = std::time(nullptr);
  set_busy(2, 41, kHostile, kHostile, kHostile, now);
  dnscache_store(kHostile, kHostile, now);
  logbuffer_add(global.logbuffer, kHostile);
  logbuffer_add(global.logbuffer, "a\nmultiline entry");
  std::unique_ptr<HEADER> head(http_header_parse_request(
      "GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\nX-Evil: " + std::string(kHostile) +
      "\r\n\r\n"));
  ASSERT_NE(head, nullptr);
  CONNECTION_T c;
  c.header = std::move(head);
  ServerPool pool;
  server_pool = &pool;
  status_pages_add();
  const CGIMap form = {{"pattern", kHostile}, {FORM_TOKEN, "abc"}};
  const std::vector<std::string> pages = {
      document(run(status_page_connections, form, &c)),
      document(run(status_page_dnscache, form, &c)),
      document(run(status_page_pool, form, &c)),
      document(run(status_page_headers, form, &c)),
      document(run(status_page_log, {{FORM_TOKEN, "abc"}}, &c)),
      document(run(status_page_log, form, &c)),
      document(run(status_page_pipeline, form, &c)),
  };
  server_pool = nullptr;
  const std::vector<std::string> problems = qvtest::html_problems(pages);
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
}

}  // namespace

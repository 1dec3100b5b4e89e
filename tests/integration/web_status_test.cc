// The status pages through the real daemon: libcurl logs in as the administrator's browser
// does, keeps the cookie and the form token, and reads every page inside the interface's frame;
// what the pages list is what the daemon is really doing (its pipeline, a name it has just
// resolved, a transfer still in progress), the log page's clear obeys only the session's form,
// and the HTML checker reads every page.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "curl_reply.h"
#include "daemon.h"
#include "harness.h"
#include "html_check.h"
#include "interface_client.h"
#include "origin_server.h"

namespace {

using qvtest::contains;
using qvtest::Daemon;
using qvtest::InterfaceRequest;
using qvtest::OriginResponse;
using qvtest::OriginServer;
using qvtest::Reply;

constexpr char kForgedForm[] = "the form did not come from this interface session";

// A GET of `url` through the proxy, as a user's browser sends it.
Reply proxy_get(int proxy_port, const std::string& url, long timeout_s = 30) {
  return qvtest::proxy_fetch(qvtest::loopback_proxy(proxy_port), url,
                             [&](CURL* h) { curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout_s); });
}

// The rows of the log page's list, oldest last.
std::vector<std::string> log_rows(const std::string& page) {
  std::vector<std::string> rows;
  const std::regex row("<tr class=\"list(even|odd)\"><td>(.*?)</td></tr>");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), row); it != std::sregex_iterator();
       ++it)
    rows.push_back((*it)[2]);
  return rows;
}

class WebStatus : public testing::Test {
 protected:
  void start(const std::string& rights = "interface,proxy") {
    daemon_ = std::make_unique<Daemon>(
        dir_, [&](int port) { return qvtest::interface_config(rights, port); });
    ASSERT_TRUE(daemon_->ready());
  }

  void log_in() {
    cookie_ = qvtest::interface_login(daemon_->port());
    ASSERT_NE(cookie_, "");
    token_ = qvtest::form_token_in(page("/log").body);
    ASSERT_NE(token_, "");
  }

  // A page as the logged-in administrator reads it (with the cookie, the form token in a POST).
  Reply page(const std::string& path, const std::string& post = "") {
    return qvtest::interface_fetch(daemon_->port(), path, {.post = post, .cookie = cookie_});
  }

  static bool framed(const std::string& body) {
    return body.rfind("<!DOCTYPE html>", 0) == 0 && contains(body, "web interface for") &&
           contains(body, "</body></html>");
  }

  qvtest::TempDir dir_;
  std::unique_ptr<Daemon> daemon_;
  std::string cookie_;
  std::string token_;
};

TEST_F(WebStatus, EveryStatusPageAnswersInTheFrameWithItsHeading) {
  start();
  log_in();
  // A marker only that page writes; the prefetch page is its frame and menu alone.
  const struct {
    const char* path;
    const char* heading;
  } pages[] = {
      {"/connections", "Transferring Total Active Connections"},
      {"/dnscache", "<td>Hostname</td><td>IP address</td>"},
      {"/headers", "Unfiltered"},
      {"/pipeline", "<b>Request pipeline</b>"},
      {"/cache", "Cache information"},
      {"/pool", "Idle Outbound Connections in Pool"},
      {"/prefetch", ""},
      {"/log", "Regular expression match"},
      {"/stats", ">CONNECT requests<"},
      {"/userstats", ">CONNECT requests<"},
  };
  std::vector<std::string> bodies;
  for (const auto& p : pages) {
    const Reply r = page(p.path);
    ASSERT_EQ(r.code, CURLE_OK) << p.path;
    EXPECT_EQ(r.status, 200) << p.path;
    EXPECT_TRUE(framed(r.body)) << p.path << "\n" << r.body;
    EXPECT_TRUE(contains(r.body, p.heading)) << p.path << "\n" << r.body;
    EXPECT_FALSE(contains(r.body, "Web interface login")) << p.path;
    bodies.push_back(r.body);
  }
  // The administrator's pages carry the menu; the user's own statistics do not need it.
  EXPECT_TRUE(contains(bodies.front(), "Top Menu"));

  if (!qvtest::html_checker_available()) GTEST_SKIP() << "no HTML checker installed";
  const std::vector<std::string> problems = qvtest::html_problems(bodies);
  EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
}

TEST_F(WebStatus, PipelineListsWhatTheDaemonRuns) {
  start();
  log_in();
  const std::string body = page("/pipeline").body;
  // Phase, order, handler, subsystem: the rows the running daemon installed.
  for (const char* row : {"<td>interface</td><td>\\d+</td><td>interface_handle_request</td>"
                          "<td>web</td>",
                          "<td>statistics</td><td>\\d+</td><td>count</td><td>stats</td>",
                          "<td>cache_lookup</td><td>\\d+</td><td>lookup</td><td>cache</td>"})
    EXPECT_TRUE(std::regex_search(body, std::regex(row))) << row << "\n" << body;
  // The page table: the pages of both subsystems that add pages.
  EXPECT_TRUE(contains(body, "<td>/pipeline</td><td>Request pipeline</td><td>web</td>")) << body;
  EXPECT_TRUE(contains(body, "<td>/stats</td><td>Statistics</td><td>stats</td>")) << body;
}

TEST_F(WebStatus, DnsCacheShowsANameTheProxyJustResolved) {
  start();
  log_in();
  OriginServer origin;
  origin.on("/resolved", OriginResponse::text(200, "ok\n"));
  EXPECT_FALSE(contains(page("/dnscache").body, "<td>localhost</td>"));
  const std::string url = "http://localhost:" + std::to_string(origin.port()) + "/resolved";
  const Reply fetched = proxy_get(daemon_->port(), url);
  ASSERT_EQ(fetched.code, CURLE_OK);
  ASSERT_EQ(fetched.status, 200);
  const std::string body = page("/dnscache").body;
  EXPECT_TRUE(std::regex_search(body, std::regex("<td>localhost</td><td>[^<]*127\\.0\\.0\\.1")))
      << body;
}

TEST_F(WebStatus, ConnectionsShowATransferInProgressWithItsUrlEscaped) {
  start();
  log_in();
  auto origin = std::make_unique<OriginServer>();
  OriginResponse slow = OriginResponse::text(200, "late\n");
  slow.head_delay = std::chrono::seconds(60);  // cut short when the server stops
  origin->on("/slow", slow);
  const std::string url = origin->url("/slow?a=1&b='x'");
  std::thread user([&] { proxy_get(daemon_->port(), url, 90); });

  std::string body;
  const bool listed = qvtest::eventually(
      [&] {
        body = page("/connections").body;
        return contains(body, "/slow?a=1&amp;b=");
      },
      15);
  origin.reset();
  user.join();
  ASSERT_TRUE(listed) << body;
  EXPECT_FALSE(contains(body, "/slow?a=1&b=")) << body;
  EXPECT_TRUE(contains(body, "<td>GET</td>")) << body;
  EXPECT_TRUE(contains(body, "Transferring Total Active Connections: 1<")) << body;
  if (!qvtest::html_checker_available()) GTEST_SKIP() << "no HTML checker installed";
  const std::vector<std::string> problems = qvtest::html_problems({body});
  EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
}

TEST_F(WebStatus, LogClearsOnlyWithTheSessionsFormToken) {
  start();
  log_in();
  // A failed name lookup leaves an error line in the log buffer.
  proxy_get(daemon_->port(), "http://no-such-host.invalid/marker", 20);
  std::vector<std::string> before;
  ASSERT_TRUE(qvtest::eventually([&] {
    before = log_rows(page("/log").body);
    return !before.empty();
  }));
  const std::string oldest = before.back();

  const Reply forged = page("/log", "clear=on");
  EXPECT_TRUE(contains(forged.body, kForgedForm)) << forged.body;
  const std::vector<std::string> kept = log_rows(forged.body);
  EXPECT_FALSE(kept.empty());
  EXPECT_TRUE(std::find(kept.begin(), kept.end(), oldest) != kept.end()) << forged.body;

  const Reply cleared = page("/log", "clear=on&token=" + token_);
  EXPECT_FALSE(contains(cleared.body, kForgedForm)) << cleared.body;
  EXPECT_EQ(log_rows(cleared.body), std::vector<std::string>()) << cleared.body;
}

TEST_F(WebStatus, UserStatisticsNeedNoInterfaceRight) {
  start("proxy");
  OriginServer origin;
  origin.on("/counted", OriginResponse::text(200, "ok\n"));
  ASSERT_EQ(proxy_get(daemon_->port(), origin.url("/counted")).status, 200);

  const Reply own = qvtest::interface_fetch(daemon_->port(), "/userstats");
  EXPECT_EQ(own.status, 200);
  EXPECT_TRUE(framed(own.body)) << own.body;
  EXPECT_FALSE(contains(own.body, "Access denied")) << own.body;
  EXPECT_FALSE(contains(own.body, "Top Menu")) << own.body;
  // The rule's own set: the request just made is in it.
  EXPECT_TRUE(std::regex_search(own.body, std::regex(">HTTP requests</td><td>[1-9]"))) << own.body;
  // The administrator's pages stay closed to this client.
  EXPECT_TRUE(contains(qvtest::interface_fetch(daemon_->port(), "/stats").body, "Access denied"));
}

}  // namespace

// The diagnostic pages of URL commands through the real daemon: libcurl as the browser puts the
// command in front of the host, the origin server of the test answers, and each page shows what
// the proxy knew about that very request. A client whose access rule lacks the right to use URL
// commands gets the origin's response instead. The loop-back test through a parent proxy runs
// against a second daemon as the parent.
#include <gtest/gtest.h>

#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cache_setup.h"
#include "client_peer.h"
#include "daemon.h"
#include "harness.h"
#include "html_check.h"
#include "http/connection.h"
#include "http/header.h"
#include "net/network.h"
#include "net/socket.h"
#include "origin_server.h"
#include "policy/request_pages.h"

namespace {

using qvtest::contains;
using qvtest::Daemon;
using qvtest::OriginResponse;
using qvtest::OriginServer;
using qvtest::ProxyClient;
using qvtest::Reply;

const std::string kZeroBody("<p>shown part</p>\0hidden part", 29);

// The cache configuration of the cache tests, with every access rule granting `rights`.
std::string config_text(int port, const qvtest::TempDir& dir, const std::string& rights) {
  qvtest::CacheSettings cache;
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(qvtest::cache_config_text(cache, port, dir).c_str()));
  pugi::xml_node access = doc.child("quorvelin").child("access");
  for (pugi::xml_node rule = access.child("allow"); rule; rule = rule.next_sibling("allow"))
    qvtest::set_child(rule, "access", rights);
  std::ostringstream out;
  doc.save(out);
  return out.str();
}

size_t occurrences(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

class UrlCommandPages : public testing::Test {
 protected:
  void SetUp() override {
    origin_.on_default([](const qvtest::OriginRequest& r) {
      OriginResponse answer = OriginResponse::text(200, "origin " + r.path + "\n");
      answer.headers = {{"X-Origin-Mark", "<mark>"}, {"Cache-Control", "max-age=600"}};
      return answer;
    });
    OriginResponse zero = OriginResponse::text(200, kZeroBody, "text/html");
    zero.headers = {{"Cache-Control", "max-age=600"}};
    origin_.on("/zero", zero);
  }

  std::unique_ptr<Daemon> start(const std::string& rights) {
    auto daemon =
        std::make_unique<Daemon>(dir_, [&](int port) { return config_text(port, dir_, rights); });
    EXPECT_TRUE(daemon->ready());
    return daemon;
  }

  std::string url(const std::string& commands, const std::string& path) const {
    return "http://" + commands + "127.0.0.1:" + std::to_string(origin_.port()) + path;
  }

  qvtest::TempDir dir_;
  OriginServer origin_;
};

TEST_F(UrlCommandPages, EachCommandAnswersWithItsPage) {
  auto daemon = start("proxy,connect,commands");
  ProxyClient browser(daemon->port());
  // The cache page needs an object to show: a plain request stores one.
  ASSERT_EQ(browser.fetch(url("", "/stored")).status, 200);
  const std::string target = "127.0.0.1/";
  const struct Case {
    const char* command;
    const char* path;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  } cases[] = {
      {"variables",
       "/v",
       {"<title>Variables for 127.0.0.1/v</title>", "<td>HTTP_HOST</td><td>127.0.0.1</td>"},
       {"origin /v"}},
      {"headers",
       "/h",
       {"<title>HTTP headers to/from 127.0.0.1/h</title>", "Client header", "GET http://",
        "Server header", "X-Origin-Mark: &lt;mark&gt;"},
       {"origin /h", "<mark>"}},
      {"raw",
       "/zero",
       {"<title>Raw contents of 127.0.0.1/zero</title>",
        "<pre>\n&lt;p&gt;shown part&lt;/p&gt;</pre>"},
       {"hidden part"}},
      {"proxytest",
       "/p",
       {"<title>Proxy test for 127.0.0.1/p</title>", "Not forwarding through HTTP proxy"},
       {"origin /p"}},
      {"cache",
       "/stored",
       {"Cache information for http://127.0.0.1:" + std::to_string(origin_.port()) + "/stored",
        "<tr><td>Size</td>", "X-Origin-Mark: &lt;mark&gt;"},
       {"Nothing found", "<tr><td>Path</td>"}},
      {"cache", "/never", {"Nothing found"}, {"<tr><td>Size</td>"}},
      {"limits",
       "/l",
       {"<title>Transfer limits for 127.0.0.1/l</title>",
        "<tr><td>Download limit</td><td>4.0 GB</td></tr>"},
       {"origin /l"}},
  };
  std::vector<std::string> pages;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.command) + " " + k.path);
    const Reply r = browser.fetch(url(std::string("xx--") + k.command + ".", k.path));
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    for (const std::string& piece : k.shown)
      EXPECT_TRUE(contains(r.body, piece)) << piece << "\n" << r.body;
    for (const std::string& piece : k.absent) EXPECT_FALSE(contains(r.body, piece)) << piece;
    EXPECT_EQ(occurrences(r.body, "<style"), 1u) << "the style sheet, once";
    pages.push_back(r.body);
  }
  // The body the raw page showed goes out whole afterwards, the zero byte and all.
  const Reply whole = browser.fetch(url("", "/zero"));
  EXPECT_EQ(whole.body, kZeroBody);

  if (!qvtest::html_checker_available()) GTEST_SKIP() << "the HTML checker is not installed";
  const std::vector<std::string> problems = qvtest::html_problems(pages);
  EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
}

TEST_F(UrlCommandPages, WithoutTheRightTheCommandsAreIgnored) {
  auto daemon = start("proxy,connect");
  ProxyClient browser(daemon->port());
  for (const char* command : {"variables", "headers", "raw", "proxytest", "cache", "limits"}) {
    SCOPED_TRACE(command);
    const std::string path = std::string("/plain-") + command;
    const Reply r = browser.fetch(url(std::string("xx--") + command + ".", path));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "origin " + path + "\n");
  }
}

// The test request goes to a parent proxy (here a second daemon), which connects back to this
// proxy; the page shows the head it forwarded, and nothing of it is left as a response after.
TEST_F(UrlCommandPages, ProxyTestShowsTheHeadTheParentForwardsBack) {
  auto parent = start("proxy,connect");
  qvtest::ClientPeer client;
  CONNECTION_T* c = client.c;
  c->ctimeout = 5;
  c->timeout = 5;
  c->forward_type = FORWARD_HTTP_PROXY;
  c->forward_host = "127.0.0.1";
  c->forward_port = parent->port();
  c->header.reset(http_header_parse_request(
      "GET http://site.example/page HTTP/1.1\r\nUser-Agent: <probe>/1\r\n\r\n"));
  ASSERT_NE(c->header, nullptr);
  const int fd = net_connect("127.0.0.1", parent->port(), 5);
  ASSERT_GE(fd, 0);
  c->server = std::make_unique<Socket>(fd);

  show_proxytest(c);
  EXPECT_EQ(c->rheader, nullptr);
  const std::string sent = client.received();
  const std::string page = sent.substr(sent.find("\r\n\r\n") + 4);
  EXPECT_TRUE(contains(page, "<title>Proxy test for site.example/page</title>")) << page;
  EXPECT_TRUE(
      contains(page, "<tr><td>Headers received from 127.0.0.1:" + std::to_string(parent->port()) +
                         "</td></tr>\n<tr><td><pre>GET / "
                         "HTTP/1.1\r\n"))
      << page;
  EXPECT_TRUE(contains(page, "User-Agent: &lt;probe&gt;/1\r\n")) << page;
  EXPECT_TRUE(contains(page, "\r\nVia: ")) << "the parent added itself: " << page;
}

}  // namespace

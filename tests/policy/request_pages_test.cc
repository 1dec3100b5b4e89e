/*
 * Tests the pages a request's own commands produce: the variables list, the request and response
 * heads, a body's raw text, the transfer limits and the parent-proxy test. Each test parses a
 * request into the fixture's one connection and adds the state the page reads. It then calls the
 * page function and reads back what the connection wrote to its client peer. page_of checks the
 * HTTP head that every page shares and returns the body, and between cuts out the part a test
 * compares. The proxy-test cases add a loopback listener as the parent or origin, so the
 * connection's upstream socket has a real far end.
 */
#include "policy/request_pages.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "base/filebuf.h"
#include "client_peer.h"
#include "harness.h"
#include "html_check.h"
#include "http/connection.h"
#include "http/header.h"
#include "net/socket.h"

namespace {

using qvtest::contains;

// The body of the one response the connection sent its client, after checking its head.
std::string page_of(const qvtest::ClientPeer& peer) {
  const std::string sent = peer.received();
  const size_t end = sent.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos) << sent;
  // Without a blank line there is no body to split off; the expectation above has already failed,
  // and the empty result makes the caller's own checks fail too.
  if (end == std::string::npos) return "";
  // The head keeps the CRLF that ends its last header line, so every header, the last one
  // included, can be searched for with a CRLF on both sides; the status line in front supplies the
  // leading one.
  const std::string head = sent.substr(0, end + 2);
  const std::string body = sent.substr(end + 4);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_TRUE(contains(head, "\r\nContent-Type: text/html\r\n")) << head;
  EXPECT_TRUE(contains(head, "\r\nCache-Control: no-cache\r\n")) << head;
  // Content-Length must equal the bytes after the blank line exactly: a 120-byte body needs
  // "Content-Length: 120" in the head.
  EXPECT_TRUE(contains(head, "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"))
      << head;
  return body;
}

// The text between the first `from` and the next `to` after it.
std::string between(const std::string& text, const std::string& from, const std::string& to) {
  const size_t start = text.find(from);
  // A missing delimiter gives a marker that names it instead of an empty string, so a failed
  // comparison shows which delimiter was absent.
  if (start == std::string::npos) return "<" + from + " missing>";
  // The search for `to` starts past the end of `from`, so a `to` that overlaps or comes before
  // `from` is never taken.
  const size_t end = text.find(to, start + from.size());
  if (end == std::string::npos) return "<" + to + " missing>";
  return text.substr(start + from.size(), end - start - from.size());
}

// A loopback listener of the test's own: the "parent proxy" the connection's upstream socket
// leads to.
struct Listener {
  // The address is zero-initialised, so the port is 0 and the kernel picks a free loopback port;
  // getsockname reads that port back for the tests to connect to.
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
  int fd = -1;
  int port = 0;
};

class RequestPagesTest : public ::testing::Test {
 protected:
  // Every call parses into the same connection of the peer and replaces only its head; variables
  // and other state set earlier stay.
  CONNECTION_T* request(const std::string& text) {
    peer.c->header.reset(http_header_parse_request(text));
    EXPECT_NE(peer.c->header, nullptr) << text;
    return peer.c;
  }
  CONNECTION_T* get(const std::string& url) {
    return request("GET " + url + " HTTP/1.1\r\nHost: ignored\r\n\r\n");
  }

  qvtest::ClientPeer peer;
};

TEST_F(RequestPagesTest, VariablesWithoutAnyShowTheHeadRowAlone) {
  CONNECTION_T* c = get("http://www.example.com/a");
  c->variables.clear();
  show_variables(c);
  const std::string page = page_of(peer);
  EXPECT_TRUE(contains(page, "<title>Variables for www.example.com/a</title>")) << page;
  EXPECT_EQ(between(page, "<table class=\"list\">\n", "</table>"),
            "<tr class=\"listhead\"><td><b>Name</b></td><td><b>Value</b></td></tr>\n");
}

// Names come out in byte order, so "<b>" comes first because '<' sorts before 'A'. Rows alternate
// listeven and listodd, starting with listeven on the first data row. Markup characters are
// escaped, blanks become &nbsp; and a line feed becomes <br>.
TEST_F(RequestPagesTest, VariablesAreListedInNameOrderEscapedWithVisibleSpacing) {
  CONNECTION_T* c = get("http://www.example.com/a");
  c->variables = {{"ZETA", "last"},
                  {"ALPHA", "two words\nsecond line"},
                  {"<b>", "<script>alert(1)</script> & \"q\""}};
  show_variables(c);
  const std::string page = page_of(peer);
  EXPECT_EQ(between(page, "<table class=\"list\">\n", "</table>"),
            "<tr class=\"listhead\"><td><b>Name</b></td><td><b>Value</b></td></tr>\n"
            "<tr class=\"listeven\"><td>&lt;b&gt;</td><td>&lt;script&gt;alert(1)&lt;/"
            "script&gt;&nbsp;&amp;&nbsp;&quot;q&quot;</td></tr>\n"
            "<tr class=\"listodd\"><td>ALPHA</td><td>two&nbsp;words<br>second&nbsp;line</td></tr>\n"
            "<tr class=\"listeven\"><td>ZETA</td><td>last</td></tr>\n");
  // No raw tag taken from a value survives into the page.
  EXPECT_FALSE(contains(page, "<script>alert")) << page;
}

// Unlike the variables page, the heads keep their blanks and CRLFs inside <pre>; only markup
// characters are escaped.
TEST_F(RequestPagesTest, HeadsAreShownAsReceivedInsidePreformattedBlocks) {
  CONNECTION_T* c = request(
      "GET http://www.example.com/<x> HTTP/1.1\r\nHost: www.example.com\r\nX-Note: a  <b>\r\n\r\n");
  c->rheader.reset(http_header_parse_response(
      "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nX-Server: \"<i>\" & co\r\n\r\n"));
  ASSERT_NE(c->rheader, nullptr);
  show_headers(c);
  const std::string page = page_of(peer);
  EXPECT_TRUE(contains(page, "<title>HTTP headers to/from www.example.com/&lt;x&gt;</title>"))
      << page;
  const std::string client = between(page, "Client header</td></tr>\n<tr><td><pre>", "</pre>");
  EXPECT_TRUE(contains(client, "GET http://www.example.com/&lt;x&gt; HTTP/1.1\r\n")) << client;
  EXPECT_TRUE(contains(client, "X-Note: a  &lt;b&gt;\r\n")) << "blanks stay as they are";
  const std::string server = between(page, "Server header</td></tr>\n<tr><td><pre>", "</pre>");
  EXPECT_TRUE(contains(server, "HTTP/1.1 200 OK\r\n")) << server;
  EXPECT_TRUE(contains(server, "X-Server: &quot;&lt;i&gt;&quot; &amp; co\r\n")) << server;
  EXPECT_FALSE(contains(page, "<br>")) << "line feeds stay inside the preformatted block";
}

TEST_F(RequestPagesTest, RawBodyIsShownUpToAZeroByteAndLeftUnchanged) {
  CONNECTION_T* c = get("http://www.example.com/raw");
  // The explicit length of 28 keeps the zero byte at offset 13 and the 14 bytes after it in the
  // string, so the page has a zero byte to stop at.
  const std::string bytes("<p>before</p>\0after the zero", 28);
  Filebuf body;
  qvtest::fill(body, bytes);
  const unsigned capacity_before = body.capacity;
  show_filebuf(c, &body);
  const std::string page = page_of(peer);
  EXPECT_TRUE(contains(page, "<title>Raw contents of www.example.com/raw</title>")) << page;
  EXPECT_EQ(between(page, "<pre>\n", "</pre>\n</body></html>\n"), "&lt;p&gt;before&lt;/p&gt;");
  EXPECT_FALSE(contains(page, "after the zero"));
  // show_filebuf leaves the buffer's bytes and its capacity as they were.
  EXPECT_EQ(qvtest::contents(body), bytes);
  EXPECT_EQ(body.capacity, capacity_before);
}

TEST_F(RequestPagesTest, RawPageOnlyAnswersTheRawCommand) {
  CONNECTION_T* c = get("http://www.example.com/raw");
  Filebuf body;
  qvtest::fill(body, "text");
  // For this request raw_page answers false and writes nothing to the client.
  EXPECT_FALSE(raw_page(c, &body));
  EXPECT_EQ(peer.received(), "");
  // request_page declines both "cache" and "raw" here, and no bytes reach the client for either.
  EXPECT_FALSE(request_page(c, "cache")) << "the cache answers that one";
  EXPECT_FALSE(request_page(c, "raw"));
  EXPECT_EQ(peer.received(), "");
}

TEST_F(RequestPagesTest, EachCommandSendsItsOwnPage) {
  const struct {
    const char* command;
    const char* title;
  } cases[] = {{"variables", "Variables for "},
               {"headers", "HTTP headers to/from "},
               {"proxytest", "Proxy test for "},
               {"limits", "Transfer limits for "}};
  // Each pass reparses the head on the same connection, and page_of reads the page that pass sent.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command);
    CONNECTION_T* c = get("http://h.example/p");
    ASSERT_TRUE(request_page(c, k.command));
    EXPECT_TRUE(contains(page_of(peer), std::string("<title>") + k.title + "h.example/p</title>"));
  }
}

// Sizes are scaled by 1024 and printed with one decimal. 1536 bytes is 1536 / 1024 = 1.5 KB, 5 ×
// 1048576 is 5.0 MB, and 1023 stays in bytes because it is below 1024. CONN_NO_LIMIT is expected
// as 4.0 GB.
TEST_F(RequestPagesTest, LimitsAreShownAsSizes) {
  const struct {
    unsigned download;
    unsigned upload;
    const char* download_text;
    const char* upload_text;
  } cases[] = {
      {CONN_NO_LIMIT, CONN_NO_LIMIT, "4.0 GB", "4.0 GB"},
      {0, 1023, "0.0 B", "1023.0 B"},
      {1536, 5u * 1048576u, "1.5 KB", "5.0 MB"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.download_text);
    CONNECTION_T* c = get("http://h.example/<p>");
    c->download_remaining = k.download;
    c->upload_limit = k.upload;
    limits_show(c);
    const std::string page = page_of(peer);
    EXPECT_TRUE(contains(page,
                         "<td align=\"center\" colspan=\"2\">Transfer limits for "
                         "h.example/&lt;p&gt;</td>"))
        << page;
    EXPECT_TRUE(contains(page, std::string("<tr><td>Download limit</td><td>") + k.download_text +
                                   "</td></tr>\n<tr><td>Upload limit</td><td>" + k.upload_text +
                                   "</td></tr>\n"))
        << page;
  }
}

TEST_F(RequestPagesTest, ADirectRequestMakesNoProxyTest) {
  Listener origin;
  CONNECTION_T* c = get("http://h.example/p");
  c->forward_type = FORWARD_DIRECT;
  c->server = std::make_unique<Socket>(qvtest::connect_loopback(origin.port));
  // The origin's end is accepted so that anything sent upstream would be waiting on `accepted`.
  const int accepted = accept(origin.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  show_proxytest(c);
  const std::string page = page_of(peer);
  EXPECT_EQ(between(page, "<table class=\"centerdialog\">\n", "</table>"),
            "<tr><td>Not forwarding through HTTP proxy</td></tr>\n");
  char byte;
  // With MSG_DONTWAIT an empty socket returns -1 at once instead of blocking; 0 would mean the far
  // end closed, and a positive count would mean bytes went upstream.
  EXPECT_EQ(recv(accepted, &byte, 1, MSG_DONTWAIT), -1) << "nothing went upstream";
  close(accepted);
}

TEST_F(RequestPagesTest, AParentThatNeverConnectsBackIsReported) {
  Listener parent;
  CONNECTION_T* c = get("http://h.example/p");
  c->forward_type = FORWARD_HTTP_PROXY;
  c->forward_host = "parent<1>";
  c->forward_port = parent.port;
  // The listener never answers, so show_proxytest can only give up once ctimeout runs out; the
  // small value keeps that wait short.
  c->ctimeout = 1;
  c->server = std::make_unique<Socket>(qvtest::connect_loopback(parent.port));
  const int accepted = accept(parent.fd, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  show_proxytest(c);
  const std::string page = page_of(peer);
  // The forward host is escaped in the report, and the port follows it after a colon.
  EXPECT_EQ(between(page, "<table class=\"centerdialog\">\n", "</table>"),
            "<tr><td>parent&lt;1&gt;:" + std::to_string(parent.port) +
                " failed to connect back</td></tr>\n");
  // No response head is stored when nothing came back.
  EXPECT_EQ(c->rheader, nullptr);
  // The test request did reach the parent, pointed back at this proxy.
  char buf[4096];
  const ssize_t n = recv(accepted, buf, sizeof buf, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  // rfind at position 0 is a prefix test: the request must start with an absolute GET on the
  // loopback address.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).rfind("GET http://127.0.0.1:", 0), 0u);
  close(accepted);
}

TEST_F(RequestPagesTest, EveryPageIsValidHtml) {
  // The check needs an external HTML checker, so without it the test is skipped rather than
  // failed.
  if (!qvtest::html_checker_available()) GTEST_SKIP() << "the HTML checker is not installed";
  std::vector<std::string> pages;
  // prepared reparses a request with markup characters in the URL, in a request header, in a
  // response header and in the variable names and values, so every page has text that must be
  // escaped.
  auto prepared = [&] {
    CONNECTION_T* c =
        request("GET http://h.example/<a>?b=\"c\" HTTP/1.1\r\nHost: h.example\r\nX-A: <b>\r\n\r\n");
    c->rheader.reset(http_header_parse_response("HTTP/1.1 200 OK\r\nX-B: <i>&\r\n\r\n"));
    c->variables = {{"A B", "x\ny z"}, {"<C>", "</td>"}};
    return c;
  };
  show_variables(prepared());
  pages.push_back(page_of(peer));
  // The variables are cleared on the connection prepared() returned, which is peer.c, so the next
  // call renders the table with only its head row.
  prepared()->variables.clear();
  show_variables(peer.c);
  pages.push_back(page_of(peer));
  show_headers(prepared());
  pages.push_back(page_of(peer));
  Filebuf body;
  qvtest::fill(body, "<html><body>a</body></html>");
  show_filebuf(prepared(), &body);
  pages.push_back(page_of(peer));
  show_proxytest(prepared());
  pages.push_back(page_of(peer));
  limits_show(prepared());
  pages.push_back(page_of(peer));
  // All six pages go to the checker in one call, and any problem it reports is printed.
  const std::vector<std::string> problems = qvtest::html_problems(pages);
  EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
}

}  // namespace

// What the proxy passes on between client and origin: the real daemon on the sample
// configuration (its cache in memory where a test needs one, compression towards the client where
// a test asks for it), an origin server of the test's own that records every request it reads,
// libcurl as the browser and raw sockets for heads no client library would send.
#include <gtest/gtest.h>
#include <strings.h>

#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/filebuf.h"
#include "cache_setup.h"
#include "daemon.h"
#include "harness.h"
#include "origin_server.h"
#include "raw_exchange.h"

namespace {

using qvtest::CacheSettings;
using qvtest::Daemon;
using qvtest::HeaderList;
using qvtest::OriginRequest;
using qvtest::OriginResponse;
using qvtest::OriginServer;
using qvtest::ProxyClient;
using qvtest::Reply;

// Every value of the lines named `name` (any case) in a head's text, in order.
std::vector<std::string> line_values(const std::string& head, const std::string& name) {
  std::vector<std::string> values;
  std::istringstream in(head);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The colon must sit right after the name, so a longer name with the same start (X-Hop against
    // X-Hop-Extra) does not match. Lines with no colon at all, such as the status line and the
    // blank closing line, are skipped.
    size_t colon = line.find(':');
    if (colon == std::string::npos || colon != name.size() ||
        strncasecmp(line.c_str(), name.c_str(), name.size()) != 0)
      continue;
    // Only spaces after the colon are skipped. A value made only of spaces is kept as an empty
    // string, so the line still counts as present.
    size_t value = line.find_first_not_of(' ', colon + 1);
    values.push_back(value == std::string::npos ? "" : line.substr(value));
  }
  return values;
}

// Same lookup for heads already parsed into name/value pairs: names are compared ignoring case,
// and values come back in the order they were stored.
std::vector<std::string> line_values(const HeaderList& headers, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& [n, v] : headers)
    if (strcasecmp(n.c_str(), name.c_str()) == 0) values.push_back(v);
  return values;
}

// The lines of a name taken together, as a recipient may combine them.
std::string combined(const std::vector<std::string>& values) {
  std::string all;
  // Joins with ", ": {"Cookie", "Accept-Encoding"} gives "Cookie, Accept-Encoding". An empty list
  // gives "", so tests can check for absence with either overload.
  for (const std::string& v : values) all += (all.empty() ? "" : ", ") + v;
  return all;
}

std::string head_of(const std::string& response) {
  // find returns the offset of the CRLF pair that ends the head. Adding 2 keeps the last field
  // line's own CRLF and drops the blank line and the body, so line_values sees every line whole.
  return response.substr(0, response.find("\r\n\r\n") + 2);
}

std::string gunzip(const std::string& body) {
  Filebuf buf;
  buf.Add(body);
  // Any outcome other than decoded gives a marker that never equals a text made by text_of, so a
  // body that is not gzip fails the comparison instead of passing as empty.
  if (buf.DecodeNamed("gzip") != ContentDecoding::decoded) return "<not gzip>";
  return std::string(buf.view());
}

std::string text_of(size_t size) {
  std::string s;
  while (s.size() < size) s += "line " + std::to_string(s.size()) + " of a compressible text\n";
  return s;
}

// Each test calls start before raw or daemon_->port(). origin_ can take handlers before or after
// start, since only raw and the browser reach it through the daemon.
class RelayTest : public testing::Test {
 protected:
  // The sample configuration; `compress`: bodies of text types compressed for clients that
  // accept it; `cache`: a cache in memory.
  void start(bool compress, bool cache) {
    CacheSettings settings;
    settings.enabled = cache;
    // The daemon gets its configuration from this function of its port. The cache setup's text is
    // edited as XML: compressout switches compression towards the client, and encodemime limits it
    // to types matching ^text/.
    daemon_ = std::make_unique<Daemon>(dir_, [&](int port) {
      pugi::xml_document doc;
      doc.load_string(qvtest::cache_config_text(settings, port, dir_).c_str());
      pugi::xml_node rule = doc.child("quorvelin").child("general").child("properties");
      qvtest::set_child(rule, "compressout", compress ? "true" : "false");
      qvtest::set_child(rule, "encodemime", "^text/");
      std::ostringstream out;
      doc.save(out);
      return out.str();
    });
    // On failure the daemon's stdout is shown, as it is where a startup error would appear.
    ASSERT_TRUE(daemon_->ready()) << qvtest::read_file(dir_.file("stdout"));
  }
  // Stops the daemon at the end of each test, before the origin server and the temporary directory
  // are destroyed.
  void TearDown() override { daemon_.reset(); }

  // A raw request for `path` of the origin through the proxy, its whole response.
  std::string raw(const std::string& method, const std::string& path, const std::string& lines,
                  const std::string& body = "") {
    // The request line carries the origin's absolute URL, as a proxy request does. Each entry in
    // `lines` must end in CRLF, and the extra CRLF closes the head. The body is appended unframed,
    // so callers add Content-Length or chunked framing themselves.
    return qvtest::exchange(daemon_->port(),
                            method + " " + origin_.url(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                std::to_string(origin_.port()) + "\r\n" + lines + "\r\n" + body);
  }

  // Holds the daemon's files, among them the stdout read when startup fails.
  qvtest::TempDir dir_;
  OriginServer origin_;
  // Null until start runs.
  std::unique_ptr<Daemon> daemon_;
};

// ---------------------------------------------------------------- repeated lines

TEST_F(RelayTest, EveryRepeatedFieldLineReachesTheClient) {
  // Cache on, so the closing check can show whether the response was stored.
  start(false, true);
  const struct {
    const char* path;
    int status;
    HeaderList headers;
  } cases[] = {
      {"/directives",
       200,
       {{"Cache-Control", "private"},
        {"Cache-Control", "max-age=600"},
        {"Expires", "Thu, 01 Jan 2037 00:00:00 GMT"},
        {"Expires", "Fri, 02 Jan 2037 00:00:00 GMT"},
        {"Last-Modified", "Mon, 01 Jan 2001 00:00:00 GMT"},
        {"Last-Modified", "Tue, 02 Jan 2001 00:00:00 GMT"},
        {"X-Repeated", "one"},
        {"X-Repeated", "two"}}},
      {"/moved", 302, {{"Location", "/first"}, {"Location", "/second"}}},
      {"/via", 200, {{"Via", "1.1 first"}, {"Via", "1.1 second"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    OriginResponse response = OriginResponse::text(c.status, "body\n");
    response.headers = c.headers;
    origin_.on(c.path, response);
    const std::string head = head_of(raw("GET", c.path, ""));
    // Only the code is looked for, so the reason phrase the proxy sends does not matter.
    ASSERT_NE(qvtest::status_line(head).find(std::to_string(c.status)), std::string::npos) << head;
    // A value passes whether the proxy keeps the lines apart or folds them into one
    // comma-separated line.
    for (const auto& [name, value] : c.headers)
      EXPECT_NE(combined(line_values(head, name)).find(value), std::string::npos)
          << name << ": " << value << " lost in\n"
          << head;
  }
  // Every directive counts for the cache as well: private on one line keeps the response out of
  // the store, whatever the other line allows.
  const size_t before = origin_.requests().size();
  raw("GET", "/directives", "");
  // One more origin request means the proxy did not answer from its store.
  EXPECT_EQ(origin_.requests().size(), before + 1);
}

TEST_F(RelayTest, EveryRepeatedFieldLineReachesTheOrigin) {
  // No cache, so every request must reach the origin.
  start(false, false);
  origin_.on("/up", OriginResponse::text(200, "ok\n"));
  const HeaderList sent = {
      {"Cache-Control", "no-cache"}, {"Cache-Control", "max-age=0"}, {"User-Agent", "first/1"},
      {"User-Agent", "second/2"},    {"X-Repeated", "one"},          {"X-Repeated", "two"},
      {"Content-Encoding", "gzip"},
  };
  std::string lines;
  for (const auto& [name, value] : sent) lines += name + ": " + value + "\r\n";
  // Sent under Content-Encoding: gzip, though the bytes are not valid gzip. The origin must still
  // receive them unchanged, showing the proxy does not decode request bodies.
  const std::string body = "\x1f\x8b not really";
  // The length is taken from the body, so the head frames exactly the bytes sent.
  ASSERT_EQ(
      qvtest::status_line(raw(
          "POST", "/up", lines + "Content-Length: " + std::to_string(body.size()) + "\r\n", body)),
      "HTTP/1.1 200 OK");
  const OriginRequest seen = origin_.last_request();
  for (const auto& [name, value] : sent)
    EXPECT_NE(combined(line_values(seen.headers, name)).find(value), std::string::npos)
        << name << ": " << value << " did not reach the origin";
  EXPECT_EQ(seen.body, body);
}

TEST_F(RelayTest, DifferingContentLengthsStayRefused) {
  start(false, false);
  origin_.on("/twice", OriginResponse::text(200, "ok\n"));
  // Two Content-Length values that differ. The request is refused with 400, and the closing count
  // shows it never reached the origin.
  EXPECT_EQ(qvtest::status_line(
                raw("POST", "/twice", "Content-Length: 3\r\nContent-Length: 4\r\n", "abcd")),
            "HTTP/1.1 400 Bad Request");
  OriginResponse twice;
  // A raw response lets the origin send two conflicting lengths, which OriginResponse::text would
  // not produce.
  twice.raw = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 5\r\n\r\nabcde";
  origin_.on("/answer", twice);
  // "HTTP/1.1 " is 9 characters, so substr(9, 3) takes only the code, whatever reason phrase
  // follows.
  EXPECT_EQ(qvtest::status_line(raw("GET", "/answer", "")).substr(9, 3), "502");
  // Only the /answer request got through: the refused POST was never forwarded.
  EXPECT_EQ(origin_.requests().size(), 1u);
}

// ---------------------------------------------------------------- Connection

TEST_F(RelayTest, FieldsNamedInConnectionStayOnTheirHop) {
  start(false, false);
  OriginResponse response = OriginResponse::text(200, "ok\n");
  // X-Hop is hop-by-hop only because Connection names it. Keep-Alive and Trailer are hop-by-hop by
  // name.
  response.headers = {{"Connection", "X-Hop"},
                      {"X-Hop", "for the proxy"},
                      {"Keep-Alive", "timeout=5"},
                      {"Trailer", "X-Sum"},
                      {"X-End-To-End", "kept"}};
  origin_.on("/hop", response);
  // The client's Connection names X-Secret, so X-Secret must stop at the proxy, and so must TE.
  // X-Client must go on.
  const std::string answer = raw("GET", "/hop",
                                 "Connection: X-Secret, keep-alive\r\nX-Secret: for the proxy\r\n"
                                 "TE: trailers\r\nX-Client: kept\r\n");
  const std::string head = head_of(answer);
  EXPECT_EQ(qvtest::status_line(head), "HTTP/1.1 200 OK");
  for (const char* hop : {"X-Hop", "Keep-Alive", "Trailer"})
    EXPECT_TRUE(line_values(head, hop).empty()) << hop << " passed on in\n" << head;
  EXPECT_EQ(combined(line_values(head, "X-End-To-End")), "kept");

  const OriginRequest seen = origin_.last_request();
  for (const char* hop : {"X-Secret", "TE"})
    EXPECT_TRUE(line_values(seen.headers, hop).empty()) << hop << " reached the origin";
  EXPECT_EQ(combined(line_values(seen.headers, "X-Client")), "kept");
}

// ---------------------------------------------------------------- transfer codings

TEST_F(RelayTest, BodyUnderAnUnknownTransferCodingGoesOnAsItCameFramedByTheClose) {
  // Compression is on, so the test also shows the proxy leaves alone a body whose coding it cannot
  // remove.
  start(true, false);
  const std::string body = "bytes under a coding the proxy does not know\n";
  OriginResponse coded;
  // No Content-Length and no chunked coding: the body ends when the origin closes.
  coded.raw =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: frob\r\n\r\n" + body;
  origin_.on("/coded", coded);
  // The client accepts gzip, yet no Content-Encoding may be added to a body still under the
  // unknown coding.
  const std::string answer = raw("GET", "/coded", "Accept-Encoding: gzip\r\n");
  const std::string head = head_of(answer);
  EXPECT_EQ(qvtest::status_line(head), "HTTP/1.1 200 OK");
  EXPECT_EQ(combined(line_values(head, "Transfer-Encoding")), "frob") << head;
  // Both framings at once would let the client and a proxy after this one part ways.
  EXPECT_TRUE(line_values(head, "Content-Length").empty()) << head;
  EXPECT_TRUE(line_values(head, "Content-Encoding").empty()) << head;
  // The body is framed only by the close, so the client is told the connection ends with it.
  EXPECT_EQ(combined(line_values(head, "Proxy-Connection")), "close") << head;
  EXPECT_EQ(qvtest::body_of(answer), body);
}

// ---------------------------------------------------------------- compression

// A resource that answers If-None-Match as a server does: 304 when the list names its tag.
OriginResponse tagged(const OriginRequest& request, const std::string& body, HeaderList headers) {
  const std::string tag = "\"abc\"";
  // A match needs the quoted tag: W/"abc-gz" holds "abc-gz" but not "abc" with its closing quote,
  // so only the origin's own tag earns a 304.
  const std::string asked = combined(line_values(request.headers, "If-None-Match"));
  headers.push_back({"ETag", tag});
  OriginResponse r = OriginResponse::text(200, body);
  if (asked.find(tag) != std::string::npos) {
    r.status = 304;
    r.body.clear();
  }
  // The extra fields, ETag among them, come after the ones text() sets, on 200 and 304 alike. A
  // 304 keeps its headers but has no body.
  r.headers.insert(r.headers.end(), headers.begin(), headers.end());
  return r;
}

TEST_F(RelayTest, CompressedResponsesVaryAndRevalidateWithAWeakTag) {
  start(true, false);
  // Large enough to be worth compressing. The handlers capture it by reference, and it outlives
  // every fetch in the test.
  const std::string text = text_of(20000);
  origin_.on("/page", [&](const OriginRequest& q) { return tagged(q, text, {}); });
  origin_.on("/cookie", [&](const OriginRequest& q) {
    return tagged(q, text, {{"Vary", "Cookie"}});
  });
  origin_.on("/kept", [&](const OriginRequest& q) {
    return tagged(q, text, {{"Cache-Control", "public"}, {"Cache-Control", "no-transform"}});
  });
  ProxyClient browser(daemon_->port());

  Reply r = browser.fetch(origin_.url("/page"), {"Accept-Encoding: gzip"});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Encoding"), "gzip");
  EXPECT_TRUE(gunzip(r.body) == text) << r.head;
  EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
  // The compressed copy gets a weak tag derived from the origin's, so it is never confused with
  // the uncompressed bytes.
  EXPECT_EQ(r.header("ETag"), "W/\"abc-gz\"");

  // The client asks about its compressed copy: the origin hears its own tag and confirms it.
  r = browser.fetch(origin_.url("/page"), {"Accept-Encoding: gzip", "If-None-Match: W/\"abc-gz\""});
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.header("ETag"), "W/\"abc-gz\"");
  EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
  // The proxy turned the client's W/"abc-gz" back into the origin's "abc", which is why the origin
  // answered 304.
  EXPECT_NE(combined(line_values(origin_.last_request().headers, "If-None-Match")).find("\"abc\""),
            std::string::npos);

  // An uncompressed copy keeps the origin's own tag.
  r = browser.fetch(origin_.url("/page"));
  EXPECT_EQ(r.header("Content-Encoding"), "");
  EXPECT_EQ(r.header("ETag"), "\"abc\"");
  EXPECT_TRUE(r.body == text) << r.head;

  r = browser.fetch(origin_.url("/cookie"), {"Accept-Encoding: gzip"});
  EXPECT_EQ(r.header("Content-Encoding"), "gzip");
  // The proxy appends Accept-Encoding to the origin's own Vary rather than replacing it.
  EXPECT_EQ(combined(line_values(r.head, "Vary")), "Cookie, Accept-Encoding");

  // No transformation, as the origin asked: same bytes, same tag, nothing to vary on.
  r = browser.fetch(origin_.url("/kept"), {"Accept-Encoding: gzip"});
  EXPECT_EQ(r.header("Content-Encoding"), "");
  EXPECT_TRUE(r.body == text) << r.head;
  EXPECT_EQ(r.header("ETag"), "\"abc\"");
  EXPECT_EQ(r.header("Vary"), "");
}

TEST_F(RelayTest, StoredCopyConfirmsACompressedCopyWithItsWeakTag) {
  start(true, true);
  const std::string text = text_of(20000);
  origin_.on("/stored", [&](const OriginRequest& q) {
    return tagged(q, text, {{"Cache-Control", "max-age=600"}});
  });
  ProxyClient browser(daemon_->port());
  Reply r = browser.fetch(origin_.url("/stored"), {"Accept-Encoding: gzip"});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("ETag"), "W/\"abc-gz\"");
  // Polls until a response reports a cache HIT, so the copy is known to be stored before the
  // conditional request.
  ASSERT_TRUE(qvtest::eventually([&] {
    return browser.fetch(origin_.url("/stored"), {"Accept-Encoding: gzip"})
               .header("X-Cache")
               .find("HIT") == 0;
  }));
  const size_t asked = origin_.requests().size();
  r = browser.fetch(origin_.url("/stored"),
                    {"Accept-Encoding: gzip", "If-None-Match: W/\"abc-gz\""});
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.header("ETag"), "W/\"abc-gz\"");
  // The count is unchanged, so the 304 came from the stored copy without asking the origin.
  EXPECT_EQ(origin_.requests().size(), asked);
}

// ---------------------------------------------------------------- methods

TEST_F(RelayTest, MethodsTheProxyDoesNotKnowAreForwardedWithTheirBodies) {
  start(false, false);
  // The origin echoes method and body, so the reply shows both arrived intact.
  origin_.on_default([](const OriginRequest& q) {
    return OriginResponse::text(200, q.method + " " + q.body + "\n");
  });
  const struct {
    const char* method;
    const char* framing;
    const char* body;
  } cases[] = {
      {"PURGE", "", ""},
      {"M-SEARCH", "Content-Length: 5\r\n", "hello"},
      {"X.Ext~1", "Transfer-Encoding: chunked\r\n", "5\r\nchunk\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string answer = raw(c.method, "/any", c.framing, c.body);
    EXPECT_EQ(qvtest::status_line(answer), "HTTP/1.1 200 OK");
    // Without a 200, last_request may belong to an earlier case, so the remaining checks are
    // skipped.
    if (qvtest::status_line(answer) != "HTTP/1.1 200 OK") continue;
    const OriginRequest seen = origin_.last_request();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(qvtest::body_of(answer), std::string(c.method) + " " + seen.body + "\n");
  }
  ASSERT_EQ(origin_.requests().size(), 3u);
  EXPECT_EQ(origin_.requests()[1].body, "hello");
  // The chunked body reaches the origin as its data alone, with the chunk framing removed.
  EXPECT_EQ(origin_.requests()[2].body, "chunk");
  // A method that is no token is still refused, and never reaches the origin.
  EXPECT_EQ(qvtest::status_line(raw("G(T", "/any", "")), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(origin_.requests().size(), 3u);
}

TEST_F(RelayTest, UnknownMethodDropsTheStoredCopyOfItsTarget) {
  start(false, true);
  origin_.on_default([](const OriginRequest& q) {
    OriginResponse r = OriginResponse::text(200, "copy of " + q.path + "\n");
    r.headers = {{"Cache-Control", "max-age=600"}};
    return r;
  });
  ProxyClient browser(daemon_->port());
  ASSERT_EQ(browser.fetch(origin_.url("/object")).status, 200);
  // Waits until the copy is stored and served, so the PURGE below has a stored copy to drop.
  ASSERT_TRUE(qvtest::eventually(
      [&] { return browser.fetch(origin_.url("/object")).header("X-Cache").find("HIT") == 0; }));
  const size_t before = origin_.requests().size();
  EXPECT_EQ(browser.fetch(origin_.url("/object"), {}, "PURGE").status, 200);
  // PURGE is not answered by the proxy itself: it reaches the origin.
  EXPECT_EQ(origin_.requests().size(), before + 1);
  // Whatever PURGE did to the resource, the stored copy is not served again.
  Reply after = browser.fetch(origin_.url("/object"));
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.header("X-Cache").find("HIT"), std::string::npos) << after.head;
  // The GET after PURGE went to the origin, not to the store.
  EXPECT_EQ(origin_.requests().size(), before + 2);
}

}  // namespace

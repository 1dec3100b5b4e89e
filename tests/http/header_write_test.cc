#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/filebuf.h"
#include "base/url_canonical.h"
#include "connection_fixture.h"
#include "core/options.h"
#include "harness.h"
#include "head_fixture.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/transfer.h"
#include "net/socket.h"

namespace {

using namespace std::string_literals;
using qvtest::HeaderPtr;
using qvtest::sent_values;
using qvtest::str;
using qvtest::to_text;

TEST(HeaderRelay, RepeatedLinesAllReachTheNextHop) {
  using Values = std::vector<std::string>;
  const struct {
    const char* name;
    bool request;
    const char* lines;
    const char* field;  // the name whose lines are checked
    Values sent;        // their values as written for the next hop
  } cases[] = {
      // List fields: the lines combine into one list, the way a recipient reads them anyway.
      {"ResponseDirectives",
       false,
       "Cache-Control: private\r\nCache-Control: max-age=600\r\n",
       "Cache-Control",
       {"private, max-age=600"}},
      {"RequestDirectives",
       true,
       "Cache-Control: no-cache\r\nCache-Control: max-age=0\r\n",
       "Cache-Control",
       {"no-cache, max-age=0"}},
      {"ResponseVia", false, "Via: 1.1 a\r\nVia: 1.1 b\r\n", "Via", {"1.1 a, 1.1 b"}},
      {"RequestForwardedFor",
       true,
       "X-Forwarded-For: 10.0.0.1\r\nX-Forwarded-For: 10.0.0.2\r\n",
       "X-Forwarded-For",
       {"10.0.0.1, 10.0.0.2"}},
      // Single-value fields: no line is lost, and they keep their order.
      {"Expires",
       false,
       "Expires: 0\r\nExpires: Thu, 01 Jan 2037 00:00:00 GMT\r\n",
       "Expires",
       {"0", "Thu, 01 Jan 2037 00:00:00 GMT"}},
      {"LastModified",
       false,
       "Last-Modified: a\r\nLast-Modified: b\r\n",
       "Last-Modified",
       {"a", "b"}},
      {"Location",
       false,
       "Location: /first\r\nLocation: /second\r\n",
       "Location",
       {"/first", "/second"}},
      {"UserAgent", true, "User-Agent: one\r\nUser-Agent: two\r\n", "User-Agent", {"one", "two"}},
      {"ContentType",
       false,
       "Content-Type: text/plain\r\nContent-Type: text/html\r\n",
       "Content-Type",
       {"text/plain", "text/html"}},
      // End-to-end fields the writer used to keep for one direction only.
      {"RequestContentCoding", true, "Content-Encoding: gzip\r\n", "Content-Encoding", {"gzip"}},
      {"ResponseAcceptEncoding", false, "Accept-Encoding: gzip\r\n", "Accept-Encoding", {"gzip"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text =
        std::string(c.request ? "POST http://r.example/ HTTP/1.1\r\n" : "HTTP/1.1 200 OK\r\n") +
        c.lines + "Content-Length: 0\r\n\r\n";
    HeaderPtr h(c.request ? http_header_parse_request(text) : http_header_parse_response(text));
    ASSERT_NE(h, nullptr);
    const std::string out = to_text(h.get(), nullptr, c.request ? 0 : 2);
    EXPECT_EQ(sent_values(out, c.field), c.sent) << out;
  }
}

TEST(HeaderRelay, TheFieldsHoldWhatEveryLineSays) {
  HeaderPtr h(http_header_parse_response(
      "HTTP/1.1 200 OK\r\nCache-Control: private\r\nExpires: 0\r\nCache-Control: max-age=600\r\n"
      "Expires: Thu, 01 Jan 2037 00:00:00 GMT\r\n\r\n"));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->cache_control, "private, max-age=600");
  EXPECT_EQ(h->expires, "Thu, 01 Jan 2037 00:00:00 GMT");
}

TEST(HeaderRelay, FieldsNamedInConnectionStayOnTheirHop) {
  using Names = std::vector<std::string>;
  const struct {
    const char* name;
    bool request;
    const char* lines;
    Names gone;  // never written for the next hop
    Names kept;  // written
    int keepalive;
  } cases[] = {
      {"RequestOption",
       true,
       "Connection: X-Secret, keep-alive\r\nX-Secret: 1\r\nX-Other: 2\r\n",
       {"X-Secret"},
       {"X-Other"},
       1},
      {"ResponseOptions",
       false,
       "Connection: X-Hop\r\nX-Hop: a\r\nConnection: x-more\r\n"
       "X-More: b\r\nX-Hop: c\r\nX-Other: 2\r\n",
       {"X-Hop", "X-More"},
       {"X-Other"},
       -1},
      // A parsed field named there is emptied, not regenerated.
      {"ParsedField",
       false,
       "Cache-Control: private\r\nConnection: Cache-Control\r\n",
       {"Cache-Control"},
       {},
       -1},
      {"CloseAfterAnOption", false, "Connection: X-Hop, close\r\nX-Hop: a\r\n", {"X-Hop"}, {}, 0},
      {"Trailer", false, "Trailer: X-Sum\r\nX-Sum: 1\r\n", {"Trailer"}, {"X-Sum"}, -1},
      {"KeepAliveAfterClose",
       false,
       "Connection: close\r\nKeep-Alive: timeout=5\r\n",
       {"Keep-Alive"},
       {},
       0},
      // The framing is the proxy's to state, whatever the sender listed.
      {"Framing", false, "Connection: Content-Length\r\n", {}, {"Content-Length"}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text =
        std::string(c.request ? "GET http://r.example/ HTTP/1.1\r\n" : "HTTP/1.1 200 OK\r\n") +
        c.lines + "Content-Length: 0\r\n\r\n";
    HeaderPtr h(c.request ? http_header_parse_request(text) : http_header_parse_response(text));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->keepalive, c.keepalive);
    const std::string out = to_text(h.get(), nullptr, c.request ? 0 : 2);
    for (const std::string& name : c.gone)
      EXPECT_TRUE(sent_values(out, name).empty()) << name << " in\n" << out;
    for (const std::string& name : c.kept)
      EXPECT_FALSE(sent_values(out, name).empty()) << name << " not in\n" << out;
  }
}

// ------------------------------------------------------------ writing heads

TEST(HeaderSend, OriginRequestIsRegeneratedInOrderWithoutHopByHopLines) {
  HeaderPtr h(
      http_header_parse_request("GET http://user:pw@www.example/p?q HTTP/1.1\r\n"
                                "Host: spoofed.example\r\n"
                                "Accept: */*\r\n"
                                "Cookie: s=1\r\n"
                                "Proxy-Authorization: Basic c2VjcmV0\r\n"
                                "Proxy-Connection: keep-alive\r\n"
                                "Connection: Upgrade, keep-alive\r\n"
                                "Keep-Alive: 300\r\n"
                                "TE: trailers\r\n"
                                "Upgrade: websocket\r\n"
                                "Cache-Control: no-cache\r\n"
                                "User-Agent: ua/1\r\n"
                                "Referer: http://r.example/\r\n"
                                "Range: bytes=0-1\r\n"
                                "Accept-Encoding: gzip\r\n"
                                "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n"
                                "Authorization: Basic b3JpZ2lu\r\n"
                                "X-Forwarded-For: 10.0.0.1\r\n"
                                "Via: 1.1 other\r\n"
                                "Content-Type: text/plain\r\n"
                                "Content-Length: 3\r\n"
                                "\r\n"));
  ASSERT_NE(h, nullptr);
  qvtest::Connection c = qvtest::new_connection("");
  c->server_keepalive = 1;
  EXPECT_EQ(to_text(h.get(), c.get(), 0),
            "GET /p?q HTTP/1.1\r\n"
            "Accept: */*\r\n"
            "Cookie: s=1\r\n"
            "Content-Type: text/plain\r\n"
            "Content-Length: 3\r\n"
            "Cache-Control: no-cache\r\n"
            "Authorization: Basic b3JpZ2lu\r\n"
            "If-Modified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n"
            "Referer: http://r.example/\r\n"
            "User-Agent: ua/1\r\n"
            "Range: bytes=0-1\r\n"
            "Accept-Encoding: gzip\r\n"
            "Host: www.example\r\n"
            "Connection: keep-alive\r\n"
            "X-Forwarded-For: 10.0.0.1\r\n"
            "Via: 1.1 other\r\n"
            "\r\n");

  // Towards a parent proxy: the whole URL with its credentials re-encoded and Cache-Control;
  // the credentials the client gave this proxy never go on.
  c->server_keepalive = 0;
  std::string parent = to_text(h.get(), c.get(), 1);
  EXPECT_EQ(parent.substr(0, parent.find("\r\n")),
            "GET http://user:pw@www.example:80/p?q HTTP/1.1");
  EXPECT_NE(parent.find("Proxy-Connection: keep-alive\r\n"
                        "Cache-Control: no-cache\r\n"
                        "Authorization: Basic b3JpZ2lu\r\n"),
            std::string::npos)
      << parent;
  EXPECT_EQ(parent.find("Proxy-Authorization"), std::string::npos) << parent;
  EXPECT_NE(parent.find("Connection: close\r\n"), std::string::npos);
  c->proxy_authorization = "Basic cHJveHk=";
  parent = to_text(h.get(), c.get(), 1);
  EXPECT_NE(parent.find("Proxy-Authorization: Basic cHJveHk=\r\n"), std::string::npos);
  EXPECT_EQ(parent.find("c2VjcmV0"), std::string::npos);
}

TEST(HeaderSend, FirstLinesByKind) {
  struct {
    const char* request;
    int kind;
    const char* first;
    const char* host;
  } cases[] = {
      {"CONNECT s.example:8443 HTTP/1.1\r\n\r\n", 1, "CONNECT s.example:8443 HTTP/1.1",
       "Host: s.example:8443"},
      {"CONNECT s.example HTTP/1.1\r\n\r\n", 1, "CONNECT s.example:443 HTTP/1.1",
       "Host: s.example:443"},
      {"GET http://w.example:8080/x HTTP/1.0\r\n\r\n", 1, "GET http://w.example:8080/x HTTP/1.1",
       "Host: w.example:8080"},
      {"GET http://w.example:8080/x HTTP/1.0\r\n\r\n", 0, "GET /x HTTP/1.1",
       "Host: w.example:8080"},
      {"GET http://u%20x:p%3a@w.example/ HTTP/1.0\r\n\r\n", 1,
       "GET http://u%20x:p%3A@w.example:80/ HTTP/1.1", "Host: w.example"},
      // Credentials that hold URL delimiters must not move the host the parent reads.
      {"GET http://a:b%2F%2Fevil.example%2Fx%40@good.example/ HTTP/1.0\r\n\r\n", 1,
       "GET http://a:b%2F%2Fevil.example%2Fx%40@good.example:80/ HTTP/1.1", "Host: good.example"},
  };
  for (const auto& c : cases) {
    HeaderPtr h(http_header_parse_request(c.request));
    ASSERT_NE(h, nullptr) << c.request;
    std::string out = to_text(h.get(), nullptr, c.kind);
    EXPECT_EQ(out.substr(0, out.find("\r\n")), c.first);
    EXPECT_NE(out.find(std::string("\r\n") + c.host + "\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.substr(out.size() - 4), "\r\n\r\n");
    // A parent proxy reads the same target back.
    if (c.kind != 1) continue;
    HeaderPtr again(http_header_parse_request(out.c_str()));
    ASSERT_NE(again, nullptr) << out;
    EXPECT_EQ(again->host, h->host);
    EXPECT_EQ(again->port, h->port);
    if (h->type == HEADER_ABSOLUTE) {
      EXPECT_EQ(again->username, h->username);
      EXPECT_EQ(again->password, h->password);
    }
  }
}

TEST(HeaderSend, ResponseToClient) {
  HeaderPtr h(
      http_header_parse_response("HTTP/1.0 302 Moved\r\n"
                                 "Location: http://n.example/\r\n"
                                 "Via: 1.0 upstream\r\n"
                                 "X-Forwarded-For: 1.2.3.4\r\n"
                                 "Server: origin\r\n"
                                 "Content-Length: 0\r\n"
                                 "Cache-Control: private\r\n"
                                 "Expires: 0\r\n"
                                 "Last-Modified: x\r\n"
                                 "Content-Encoding: gzip\r\n"
                                 "Connection: close\r\n"
                                 "\r\n"));
  ASSERT_NE(h, nullptr);
  qvtest::Connection c = qvtest::new_connection("");
  c->header.reset(http_header_parse_request("GET http://n.example/ HTTP/1.1\r\n\r\n"));
  c->keepalive = 1;
  h->age = "5";
  h->warning = "110 - stale";
  EXPECT_EQ(to_text(h.get(), c.get(), 2),
            "HTTP/1.1 302 Moved\r\n"
            "Server: origin\r\n"
            "Content-Length: 0\r\n"
            "Cache-Control: private\r\n"
            "Expires: 0\r\n"
            "Last-Modified: x\r\n"
            "Location: http://n.example/\r\n"
            "Content-Encoding: gzip\r\n"
            "Via: 1.0 upstream\r\n"
            "X-Forwarded-For: 1.2.3.4\r\n"
            "Proxy-Connection: keep-alive\r\n"
            "Age: 5\r\n"
            "Warning: 110 - stale\r\n"
            "\r\n");
  EXPECT_EQ(c->keepalive, 1);
}

TEST(HeaderSend, AStatusLineAtTheBoundReadsBackWhateverItsLineEnd) {
  // 255 bytes of status line: accepted with a bare LF, passed on with CRLF, and that must read
  // back too (a bound that counted the line end refused what the proxy itself had sent).
  const std::string line = "HTTP/1.1 200 " + std::string(255 - 13, 'p');
  qvtest::Connection c = qvtest::new_connection("");
  for (const char* end : {"\n\n", "\r\n\r\n"}) {
    SCOPED_TRACE(end[0] == '\r' ? "CRLF" : "LF");
    HeaderPtr h(http_header_parse_response(line + end));
    ASSERT_NE(h, nullptr);
    std::string sent = to_text(h.get(), c.get(), 2);
    EXPECT_EQ(sent.substr(0, sent.find("\r\n")), line);
    HeaderPtr again(http_header_parse_response(sent));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->code, 200);
  }
  EXPECT_EQ(HeaderPtr(http_header_parse_response(line + "p\r\n\r\n")), nullptr);
}

TEST(HeaderSend, StatusLineKeepsTheServersReasonPhrase) {
  const struct {
    const char* received;  // the status line from the server
    const char* sent;      // the status line towards the client
  } cases[] = {
      {"HTTP/1.1 410 Gone", "HTTP/1.1 410 Gone"},
      {"HTTP/1.1 299 Custom Phrase Here", "HTTP/1.1 299 Custom Phrase Here"},
      {"HTTP/1.0 404 Not Here", "HTTP/1.1 404 Not Here"},
      {"HTTP/1.1 200 \tTabbed  caf\xc3\xa9", "HTTP/1.1 200 \tTabbed  caf\xc3\xa9"},
      {"HTTP/1.1 204", "HTTP/1.1 204 "},  // no phrase is passed on as none
      // A status line that could not be passed on as it came refuses the response.
      {"HTTP/1.1 404 Not\x01Here", nullptr},
      {"HTTP/1.1 410 Gone\x1b[2J", nullptr},
      {"HTTP/1.1 200OK", "HTTP/1.1 200 OK"},
  };
  qvtest::Connection c = qvtest::new_connection("");
  for (const auto& k : cases) {
    SCOPED_TRACE(k.received);
    HeaderPtr h(http_header_parse_response((std::string(k.received) + "\r\n\r\n").c_str()));
    if (k.sent == nullptr) {
      EXPECT_EQ(h, nullptr);
      continue;
    }
    ASSERT_NE(h, nullptr);
    std::string text = to_text(h.get(), c.get(), 2);
    EXPECT_EQ(text.substr(0, text.find("\r\n")), k.sent);
    HeaderPtr copy(http_header_dup(h.get()));
    text = to_text(copy.get(), c.get(), 2);
    EXPECT_EQ(text.substr(0, text.find("\r\n")), k.sent) << "a copy keeps the phrase";
  }
  // Heads of the proxy's own, and an HTTP/0.9 answer, carry the standard phrase.
  HeaderPtr own(header_new());
  own->code = 410;
  std::string text = to_text(own.get(), c.get(), 2);
  EXPECT_EQ(text.substr(0, text.find("\r\n")), "HTTP/1.1 410 Gone");
  HeaderPtr old(http_header_parse_response("just a body\n"));
  ASSERT_NE(old, nullptr);
  text = to_text(old.get(), c.get(), 2);
  EXPECT_EQ(text.substr(0, text.find("\r\n")), "HTTP/1.1 200 OK");
}

TEST(HeaderSend, ResponseWithoutLengthClosesTheClient) {
  // A proxy client hears Proxy-Connection; a transparent one, and one whose request could not
  // be read at all, the standard Connection line.
  const struct {
    const char* request;
    const char* line;
  } cases[] = {
      {"GET http://a.example/ HTTP/1.1\r\n\r\n", "\r\nProxy-Connection: close\r\n"},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "\r\nConnection: close\r\n"},
      {nullptr, "\r\nConnection: close\r\n"},
  };
  for (const auto& t : cases) {
    HeaderPtr h(http_header_parse_response("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n"));
    ASSERT_NE(h, nullptr);
    qvtest::Connection c = qvtest::new_connection("");
    c->keepalive = 1;
    if (t.request != nullptr) {
      c->header.reset(http_header_parse_request(t.request));
      ASSERT_NE(c->header, nullptr);
    }
    std::string out = to_text(h.get(), c.get(), 2);
    EXPECT_NE(out.find(t.line), std::string::npos) << out;
    EXPECT_EQ(out.find("Connection: keep-alive"), std::string::npos) << out;
    EXPECT_EQ(c->keepalive, 0);
  }
}

TEST(HeaderSend, ATransferCodedBodyIsFramedByTheCloseAlone) {
  HeaderPtr h(http_header_parse_response(
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: frob\r\n\r\n"));
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(header_transfer_coded(h.get()));
  // What sending a held body does: its length is set, whatever framing it came with.
  h->content_length = 10;
  h->flags |= HEADER_HAS_LENGTH;
  qvtest::Connection c = qvtest::new_connection("");
  c->header.reset(http_header_parse_request("GET http://a.example/ HTTP/1.1\r\n\r\n"));
  c->keepalive = 1;
  const std::string out = to_text(h.get(), c.get(), 2);
  EXPECT_EQ(sent_values(out, "Transfer-Encoding"), std::vector<std::string>{"frob"}) << out;
  EXPECT_TRUE(sent_values(out, "Content-Length").empty()) << out;
  EXPECT_EQ(sent_values(out, "Proxy-Connection"), std::vector<std::string>{"close"}) << out;
  EXPECT_EQ(c->keepalive, 0);

  HeaderPtr chunked(
      http_header_parse_response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"));
  ASSERT_NE(chunked, nullptr);
  EXPECT_FALSE(header_transfer_coded(chunked.get()));
}

TEST(HeaderSend, FilteredLinesReplaceTheReceivedOnes) {
  HeaderPtr h(http_header_parse_response("HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_NE(h, nullptr);
  h->filtered.push_back(HTTP_HEADER{1, "X-B", "2"});
  h->filtered.push_back(HTTP_HEADER{0, "X-Hidden", "3"});
  std::string out = to_text(h.get(), nullptr, 2);
  EXPECT_NE(out.find("X-A: 1"), std::string::npos);
  h->flags |= HEADER_SEND_FILTERED;
  out = to_text(h.get(), nullptr, 2);
  EXPECT_EQ(out.find("X-A: 1"), std::string::npos);
  EXPECT_NE(out.find("X-B: 2\r\n"), std::string::npos);
  EXPECT_EQ(out.find("X-Hidden"), std::string::npos);
}

int cookie_verdict(CONNECTION_T*, Side side, const std::string& value, std::string* rebuilt) {
  if (value.find("track") != std::string::npos) return 0;
  if (value.find("rewrite") != std::string::npos) {
    *rebuilt = std::string("rewritten=") + (side == Side::response ? "response" : "request");
    return 2;
  }
  return 1;
}

TEST(HeaderSend, CookieLinesGoThroughTheCookieFilter) {
  cookie_line_filter.add(cookie_verdict);
  HeaderPtr response(
      http_header_parse_response("HTTP/1.1 200 OK\r\nSet-Cookie: track=1\r\nSet-Cookie: keep=1\r\n"
                                 "Set-Cookie: rewrite=1\r\nContent-Length: 0\r\n\r\n"));
  HeaderPtr request(http_header_parse_request(
      "GET http://c.example/ HTTP/1.1\r\nCookie: rewrite=me\r\nCookie: track=me\r\n\r\n"));
  ASSERT_NE(response, nullptr);
  ASSERT_NE(request, nullptr);
  std::string out = to_text(response.get(), nullptr, 2);
  std::string sent = to_text(request.get(), nullptr, 0);
  cookie_line_filter.remove(cookie_verdict);
  EXPECT_EQ(out.find("track"), std::string::npos);
  EXPECT_NE(out.find("Set-Cookie: keep=1\r\nSet-Cookie: rewritten=response\r\n"), std::string::npos)
      << out;
  EXPECT_NE(sent.find("Cookie: rewritten=request\r\n"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("track"), std::string::npos);
}

TEST(HeaderSend, ParseSendParseKeepsTheMeaning) {
  const char* text =
      "POST http://rt.example:81/form HTTP/1.1\r\n"
      "X-One: 1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Transfer-Encoding: chunked\r\nX-Two: 2\r\n\r\n";
  HeaderPtr first(http_header_parse_request(text));
  ASSERT_NE(first, nullptr);
  std::string sent = to_text(first.get(), nullptr, 1);
  HeaderPtr second(http_header_parse_request(sent.c_str()));
  ASSERT_NE(second, nullptr) << sent;
  EXPECT_EQ(second->url, first->url);
  EXPECT_EQ(second->chunked, 1);
  EXPECT_EQ(second->content_type, first->content_type);
  EXPECT_EQ(second->host_header, "rt.example:81");
  EXPECT_EQ(to_text(second.get(), nullptr, 1), sent);
}

// ------------------------------------------------------------ edits

TEST(HeaderEdits, LoggedHeadsHideCredentials) {
  EXPECT_EQ(header_redact("GET http://bob:s3cret@h.example:80/a:b@c HTTP/1.1\r\n"
                          "Proxy-Authorization: Basic Ym9iOnMzY3JldA==\r\n"
                          "authorization:Negotiate YIIGhgYGKwYB\r\n"
                          "Authorization: opaque\r\n"
                          "X-Authorization-Hint: visible\r\n"
                          "\r\n"),
            "GET http://bob:***@h.example:80/a:b@c HTTP/1.1\r\n"
            "Proxy-Authorization: Basic ***\r\n"
            "authorization:Negotiate ***\r\n"
            "Authorization: ***\r\n"
            "X-Authorization-Hint: visible\r\n"
            "\r\n");
  // A challenge's token is hidden; its readable parameters and lists of schemes are not.
  EXPECT_EQ(header_redact("HTTP/1.1 407 Proxy Authentication Required\r\n"
                          "Proxy-Authenticate: NTLM TlRMTVNTUAACAAAA+/8=\r\n"
                          "WWW-Authenticate: Negotiate oYG0MIGxoAMKAQA=\r\n"
                          "Proxy-Authenticate: Basic realm=\"corp\"\r\n"
                          "Proxy-Authenticate: Negotiate, NTLM, Basic realm=\"corp\"\r\n"
                          "\r\n"),
            "HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: NTLM ***\r\n"
            "WWW-Authenticate: Negotiate ***\r\n"
            "Proxy-Authenticate: Basic realm=\"corp\"\r\n"
            "Proxy-Authenticate: Negotiate, NTLM, Basic realm=\"corp\"\r\n"
            "\r\n");
  // Without credentials nothing changes, an '@' in the path included.
  const char* plain = "GET http://h.example/x:y@z HTTP/1.1\r\nHost: h.example\r\n\r\n";
  EXPECT_EQ(header_redact(plain), plain);
}

}  // namespace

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

TEST(HeaderEdits, CompressedTagsAreWeakAndNameTheOrigins) {
  const struct {
    const char* origin;
    const char* coding;
    const char* compressed;
  } cases[] = {
      {"\"abc\"", "gzip", "W/\"abc-gz\""},
      {"W/\"abc\"", "gzip", "W/\"abc-gz\""},
      {"\"abc\"", "deflate", "W/\"abc-df\""},
      {"\"\"", "gzip", "W/\"-gz\""},
      {"abc", "gzip", ""},
      {"\"a\"b\"", "gzip", ""},
      {"\"abc\"", "br", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(etag_compressed(c.origin, c.coding), c.compressed) << c.origin << " " << c.coding;
}

TEST(HeaderEdits, ACompressedTagAsksTheOriginForItsOwn) {
  const struct {
    const char* if_none_match;
    const char* sent;
  } cases[] = {
      {"W/\"abc-gz\"", "W/\"abc-gz\", \"abc\""},
      {"\"x\", W/\"abc-df\"", "\"x\", W/\"abc-df\", \"abc\""},
      // Not a tag this proxy made: a strong one, or one without a coding of its own.
      {"\"abc-gz\"", "\"abc-gz\""},
      {"W/\"abc\"", "W/\"abc\""},
      {"*", "*"},
  };
  for (const auto& c : cases) {
    HeaderPtr h(http_header_parse_request(std::string("GET http://e.example/ HTTP/1.1\r\n") +
                                          "If-None-Match: " + c.if_none_match + "\r\n\r\n"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(sent_values(to_text(h.get(), nullptr, 0), "If-None-Match"),
              std::vector<std::string>{c.sent});
  }
}

TEST(HeaderEdits, ANotModifiedAnswerGivesBackTheCompressedTag) {
  const struct {
    const char* name;
    const char* status;
    const char* etag;
    const char* sent_etag;
    const char* vary;  // "" none
  } cases[] = {
      {"OriginsStrongTag", "304 Not Modified", "\"abc\"", "W/\"abc-gz\"", "Accept-Encoding"},
      {"OriginsWeakTag", "304 Not Modified", "W/\"abc\"", "W/\"abc-gz\"", "Accept-Encoding"},
      {"AnotherTag", "304 Not Modified", "\"other\"", "\"other\"", ""},
      {"NotA304", "200 OK", "\"abc\"", "\"abc\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::Connection conn = qvtest::new_connection("");
    conn->header.reset(http_header_parse_request(
        "GET http://e.example/ HTTP/1.1\r\nIf-None-Match: W/\"abc-gz\"\r\n\r\n"));
    ASSERT_NE(conn->header, nullptr);
    HeaderPtr r(http_header_parse_response(std::string("HTTP/1.1 ") + c.status + "\r\nETag: " +
                                           c.etag + "\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_NE(r, nullptr);
    const std::string out = to_text(r.get(), conn.get(), 2);
    EXPECT_EQ(sent_values(out, "ETag"), std::vector<std::string>{c.sent_etag}) << out;
    EXPECT_EQ(sent_values(out, "Vary"),
              *c.vary ? std::vector<std::string>{c.vary} : std::vector<std::string>{})
        << out;
  }
}

TEST(HeaderEdits, VaryNamesAcceptEncodingOnce) {
  const struct {
    const char* lines;
    std::vector<std::string> vary;
  } cases[] = {
      {"", {"Accept-Encoding"}},
      {"Vary: Cookie\r\n", {"Cookie, Accept-Encoding"}},
      {"Vary: Cookie\r\nVary: User-Agent\r\n", {"Cookie", "User-Agent, Accept-Encoding"}},
      {"Vary: cookie, accept-encoding\r\n", {"cookie, accept-encoding"}},
      {"Vary: *\r\n", {"*"}},
  };
  for (const auto& c : cases) {
    HeaderPtr r(http_header_parse_response(std::string("HTTP/1.1 200 OK\r\n") + c.lines +
                                           "Content-Length: 0\r\n\r\n"));
    ASSERT_NE(r, nullptr);
    vary_accept_encoding(r.get());
    EXPECT_EQ(sent_values(to_text(r.get(), nullptr, 2), "Vary"), c.vary) << c.lines;
  }
}

TEST(HeaderEdits, ViaIsAppendedAndCut) {
  qvtest::Connection c = qvtest::new_connection("");
  c->interface = "10.1.1.1";
  c->port = 3128;
  c->header.reset(http_header_parse_request("GET http://v.example/ HTTP/1.1\r\n\r\n"));
  via_header_update(c.get());
  EXPECT_EQ(str(c->header->via), std::string("10.1.1.1:3128 (Quorvelin ") + VERSION_TEXT + ")");
  via_header_update(c.get());
  EXPECT_EQ(str(c->header->via), std::string("10.1.1.1:3128 (Quorvelin ") + VERSION_TEXT +
                                     "), 10.1.1.1:3128 (Quorvelin " + VERSION_TEXT + ")");
  c->header->via = std::string(2000, 'v');
  via_header_update(c.get());
  EXPECT_EQ(c->header->via.size(), 1023u);
}

TEST(HeaderEdits, XCacheIsAppended) {
  qvtest::Connection c = qvtest::new_connection("");
  c->rheader.reset(http_header_parse_response("HTTP/1.1 200 OK\r\n\r\n"));
  xcache_header_update(c.get(), 1);
  EXPECT_EQ(str(c->rheader->x_cache), std::string("MISS from Quorvelin ") + VERSION_TEXT);
  xcache_header_update(c.get(), 0);
  EXPECT_EQ(str(c->rheader->x_cache), std::string("MISS from Quorvelin ") + VERSION_TEXT +
                                          ", HIT from Quorvelin " + VERSION_TEXT);
}

TEST(HeaderEdits, ChallengeHeads) {
  HeaderPtr proxy(auth_header(false, true, "Office"));
  EXPECT_EQ(to_text(proxy.get(), nullptr, 3),
            "HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Negotiate\r\n"
            "Proxy-Authenticate: NTLM\r\n"
            "Proxy-Authenticate: Basic realm=\"Office\"\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
  HeaderPtr www(auth_header(true, false, "Site"));
  EXPECT_EQ(to_text(www.get(), nullptr, 3),
            "HTTP/1.1 401 Unauthorized\r\n"
            "WWW-Authenticate: Basic realm=\"Site\"\r\n"
            "Content-Length: 0\r\n"
            "\r\n");
}

TEST(HeaderEdits, ConditionalRequestDate) {
  setenv("TZ", "UTC", 1);
  tzset();
  HeaderPtr h(http_header_parse_request("GET http://c.example/ HTTP/1.1\r\n\r\n"));
  conditional_header(h.get(), 784111777);
  EXPECT_EQ(h->if_modified_since, "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_NE(
      to_text(h.get(), nullptr, 0).find("If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"),
      std::string::npos);
}

TEST(HeaderEdits, LinesBecomeVariables) {
  qvtest::Connection c = qvtest::new_connection("");
  HeaderPtr h(http_header_parse_request(
      "GET http://h/ HTTP/1.1\r\nUser-Agent: first\r\nX-Thing: a\r\nuser-agent: second\r\n\r\n"));
  header_variables(c.get(), "CLIENT", h->headers);
  EXPECT_EQ(c->variables.size(), 2u);
  EXPECT_EQ(c->variables["CLIENT[user-agent]"], "second");
  EXPECT_EQ(c->variables["CLIENT[x-thing]"], "a");
}

// Heads and variables reuse the storage of earlier ones freed on the same thread: nothing of
// the earlier request may show through in the next.
TEST(HeaderEdits, VariablesOfTheNextRequestHoldOnlyItsOwnValues) {
  qvtest::Connection c = qvtest::new_connection("");
  HeaderPtr first(http_header_parse_request(
      "GET http://h/ HTTP/1.1\r\nUser-Agent: " + std::string(200, 'u') + "\r\nX-Old: o\r\n\r\n"));
  header_variables(c.get(), "CLIENT", first->headers);
  variable_set(c.get(), "URL", "http://h/" + std::string(100, 'p'));
  variables_clear(c.get());
  EXPECT_TRUE(c->variables.empty());
  HeaderPtr second(
      http_header_parse_request("GET http://h/ HTTP/1.1\r\nUser-Agent: short\r\n\r\n"));
  header_variables(c.get(), "CLIENT", second->headers);
  variable_set(c.get(), "URL", "http://h/");
  EXPECT_EQ(c->variables, (std::map<std::string, std::string>{{"CLIENT[user-agent]", "short"},
                                                              {"URL", "http://h/"}}));
}

}  // namespace

#include <gtest/gtest.h>

#include <string>

#include "base/filebuf.h"
#include "base/url_canonical.h"
#include "head_fixture.h"
#include "http/connection.h"
#include "http/header.h"

namespace {

using qvtest::HeaderPtr;
using qvtest::str;
using qvtest::to_text;

struct RequestCase {
  const char* name;
  const char* text;
  int type;
  int version;
  const char* protocol;
  const char* host;
  int port;
  const char* file;
  const char* url;
  const char* username;
  const char* password;
  unsigned flags;
  int keepalive;
  int proxy_keepalive;
};

class RequestHeads : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestHeads, ParsesEveryField) {
  const RequestCase& c = GetParam();
  HeaderPtr h(http_header_parse_request(c.text));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->type, c.type);
  EXPECT_EQ(h->version, c.version);
  EXPECT_EQ(str(h->protocol), str(c.protocol));
  EXPECT_EQ(str(h->host), str(c.host));
  EXPECT_EQ(h->port, c.port);
  EXPECT_EQ(str(h->file), str(c.file));
  EXPECT_EQ(str(h->url), str(c.url));
  EXPECT_EQ(str(h->username), str(c.username));
  EXPECT_EQ(str(h->password), str(c.password));
  EXPECT_EQ(h->flags, c.flags);
  EXPECT_EQ(h->keepalive, c.keepalive);
  EXPECT_EQ(h->proxy_keepalive, c.proxy_keepalive);
  EXPECT_EQ(h->code, -1);
  EXPECT_EQ(str(h->method), std::string(c.text).substr(0, std::string(c.text).find(' ')));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestHeads,
    testing::Values(
        RequestCase{"AbsoluteWithCredentials",
                    "GET http://us%65r:p%20w@ExAmple.COM:8080/a?b HTTP/1.1\r\nHost: x\r\n\r\n", 2,
                    2, "http", "example.com", 8080, "/a?b", "http://example.com:8080/a?b", "user",
                    "p w", HEADER_CREDENTIALS, -1, 1},
        RequestCase{"AbsoluteHttp10DefaultPort", "GET HTTP://www.example.org/x HTTP/1.0\r\n\r\n", 2,
                    1, "http", "www.example.org", 80, "/x", "http://www.example.org:80/x", nullptr,
                    nullptr, HEADER_DEFAULT_PORT, -1, -1},
        RequestCase{"FtpDefaultPort", "GET ftp://files.example/pub/ HTTP/1.1\r\n\r\n", 2, 2, "ftp",
                    "files.example", 21, "/pub/", "ftp://files.example:21/pub/", nullptr, nullptr,
                    HEADER_DEFAULT_PORT, -1, 1},
        RequestCase{"QueryWithoutPath", "GET http://h.example?x=1 HTTP/1.1\r\n\r\n", 2, 2, "http",
                    "h.example", 80, "/?x=1", "http://h.example:80/?x=1", nullptr, nullptr,
                    HEADER_DEFAULT_PORT, -1, 1},
        RequestCase{"FragmentDropped", "GET http://h.example/p#frag HTTP/1.1\r\n\r\n", 2, 2, "http",
                    "h.example", 80, "/p", "http://h.example:80/p", nullptr, nullptr,
                    HEADER_DEFAULT_PORT, -1, 1},
        RequestCase{"EmptyPortIsDefault", "GET http://h.example:/ HTTP/1.1\r\n\r\n", 2, 2, "http",
                    "h.example", 80, "/", "http://h.example:80/", nullptr, nullptr,
                    HEADER_DEFAULT_PORT, -1, 1},
        RequestCase{"Ipv6Literal", "GET http://[::1]:8080/ HTTP/1.1\r\n\r\n", 2, 2, "http", "[::1]",
                    8080, "/", "http://[::1]:8080/", nullptr, nullptr, 0, -1, 1},
        RequestCase{"UserWithoutPasswordIsNoCredential",
                    "GET http://bob@h.example/ HTTP/1.1\r\n\r\n", 2, 2, "http", "h.example", 80,
                    "/", "http://h.example:80/", nullptr, nullptr, HEADER_DEFAULT_PORT, -1, 1},
        RequestCase{"HostAfterLastAt", "GET http://a:b@evil@good.example/ HTTP/1.1\r\n\r\n", 2, 2,
                    "http", "good.example", 80, "/", "http://good.example:80/", "a", "b@evil",
                    HEADER_CREDENTIALS | HEADER_DEFAULT_PORT, -1, 1},
        RequestCase{"ConnectWithPort", "CONNECT Secure.Example:443 HTTP/1.0\r\n\r\n", 0, 1,
                    "connect", "secure.example", 443, "/", "connect://secure.example:443/", nullptr,
                    nullptr, 0, -1, -1},
        RequestCase{"ConnectWithoutPort", "connect secure.example HTTP/1.1\r\n\r\n", 0, 2,
                    "connect", "secure.example", 443, "/", "connect://secure.example:443/", nullptr,
                    nullptr, HEADER_DEFAULT_PORT, -1, 1},
        RequestCase{"OriginForm", "GET / HTTP/1.1\r\nHost: www.example\r\n\r\n", 3, 2, "http",
                    nullptr, 80, "/", nullptr, nullptr, nullptr, 0, 1, -1},
        RequestCase{"OriginFormPathCleaned", "GET /a%20b/c?q#top HTTP/1.0\r\n\r\n", 3, 1, "http",
                    nullptr, 80, "/a%20b/c?q", nullptr, nullptr, nullptr, 0, -1, -1},
        RequestCase{"EscapedHostIsDecoded", "GET http://%65xAmple.com/ HTTP/1.1\r\n\r\n", 2, 2,
                    "http", "example.com", 80, "/", "http://example.com:80/", nullptr, nullptr,
                    HEADER_DEFAULT_PORT, -1, 1},
        // Every spelling of a path or host comes out in the one form rules and origins see.
        RequestCase{"EncodedPathIsCanonical",
                    "GET http://h.example/r/x/%2e%2E/%73ecret?a=../%2e HTTP/1.1\r\n\r\n", 2, 2,
                    "http", "h.example", 80, "/r/secret?a=../%2e",
                    "http://h.example:80/r/secret?a=../%2e", nullptr, nullptr, HEADER_DEFAULT_PORT,
                    -1, 1},
        RequestCase{"OriginFormPathIsCanonical", "GET /r/./%73ecret/.. HTTP/1.0\r\n\r\n", 3, 1,
                    "http", nullptr, 80, "/r/", nullptr, nullptr, nullptr, 0, -1, -1},
        RequestCase{"OctalHostIsDottedDecimal", "GET http://0177.1:8080/ HTTP/1.1\r\n\r\n", 2, 2,
                    "http", "127.0.0.1", 8080, "/", "http://127.0.0.1:8080/", nullptr, nullptr, 0,
                    -1, 1},
        RequestCase{"TrailingDotOfHostDropped", "GET http://Blocked.Example.:80/ HTTP/1.1\r\n\r\n",
                    2, 2, "http", "blocked.example", 80, "/", "http://blocked.example:80/", nullptr,
                    nullptr, 0, -1, 1},
        RequestCase{"ConnectTrailingDotDropped", "CONNECT blocked.example.:443 HTTP/1.1\r\n\r\n", 0,
                    2, "connect", "blocked.example", 443, "/", "connect://blocked.example:443/",
                    nullptr, nullptr, 0, -1, 1},
        RequestCase{"HostAfterUrlCommandsIsCanonical",
                    "GET http://xx--raw.2130706433./ HTTP/1.1\r\n\r\n", 2, 2, "http",
                    "xx--raw.127.0.0.1", 80, "/", "http://xx--raw.127.0.0.1:80/", nullptr, nullptr,
                    HEADER_DEFAULT_PORT, -1, 1},
        RequestCase{"KnownMethodInAnyCase", "propfind http://h.example/d/ HTTP/1.1\r\n\r\n", 2, 2,
                    "http", "h.example", 80, "/d/", "http://h.example:80/d/", nullptr, nullptr,
                    HEADER_DEFAULT_PORT, -1, 1},
        RequestCase{"LowerCaseVersionWithoutHeaders", "GET http://h.example/ http/1.1\n\n", 2, 2,
                    "http", "h.example", 80, "/", "http://h.example:80/", nullptr, nullptr,
                    HEADER_DEFAULT_PORT, -1, 1},
        RequestCase{"PostWithLength",
                    "POST http://h.example/f HTTP/1.1\r\nContent-Length: 12\r\n\r\n", 2, 2, "http",
                    "h.example", 80, "/f", "http://h.example:80/f", nullptr, nullptr,
                    HEADER_DEFAULT_PORT | HEADER_HAS_LENGTH | HEADER_BODY_PENDING, -1, 1},
        RequestCase{"ConnectionCloseOverridesDefault",
                    "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 3, 2, "http", nullptr,
                    80, "/", nullptr, nullptr, nullptr, 0, 0, -1},
        RequestCase{"AuthorizationMarksCredentials",
                    "GET / HTTP/1.0\r\nAuthorization: Basic eDp5\r\nKeep-Alive: 300\r\n\r\n", 3, 1,
                    "http", nullptr, 80, "/", nullptr, nullptr, nullptr, HEADER_CREDENTIALS, 1,
                    -1}),
    [](const testing::TestParamInfo<RequestCase>& info) { return std::string(info.param.name); });

TEST(RequestHeads, PathRulesReadRepeatedSlashesCollapsedWhileTheOriginKeepsThem) {
  HeaderPtr h(http_header_parse_request("GET http://h.example/r//x%2fy?q=//z HTTP/1.1\r\n\r\n"));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->file, "/r//x%2Fy?q=//z");
  EXPECT_EQ(header_rule_file(*h), "/r/x%2Fy?q=//z");
  Filebuf sent;
  header_send_filebuf(&sent, h.get(), nullptr, 0);
  EXPECT_EQ(std::string(sent.view()).substr(0, 30), "GET /r//x%2Fy?q=//z HTTP/1.1\r\n");

  // A plain path needs no second form.
  h.reset(http_header_parse_request("GET http://h.example/r/x HTTP/1.1\r\n\r\n"));
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->rule_file.empty());
  EXPECT_EQ(header_rule_file(*h), "/r/x");
}

TEST(RequestHeads, ARefusedHostSaysWhy) {
  HeaderRefusal refusal;
  HeaderPtr h(http_header_parse_request("GET http://256.1.1.1/ HTTP/1.1\r\n\r\n", &refusal));
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(refusal.reason,
            "invalid request target: " + std::string(host_fault_text(HostFault::bad_ipv4)));
}

TEST(RequestHeads, MethodsTheProxyDoesNotKnowAreCarriedAsWritten) {
  for (const char* method : {"PURGE", "M-SEARCH", "FROB", "x.Ext~1!", "ABCDEFGHIJKLMNOPQRSTUVW"}) {
    HeaderPtr h(http_header_parse_request(
        std::string(method) + " http://m.example/p HTTP/1.1\r\nContent-Length: 2\r\n\r\n"));
    ASSERT_NE(h, nullptr) << method;
    EXPECT_EQ(h->method, method);
    EXPECT_EQ(h->type, HEADER_ABSOLUTE);
    EXPECT_TRUE(h->flags & HEADER_BODY_PENDING);
    std::string out = to_text(h.get(), nullptr, 0);
    EXPECT_EQ(out.substr(0, out.find("\r\n")), std::string(method) + " /p HTTP/1.1");
  }
}

TEST(RequestHeads, LongUrlIsKeptWhole) {
  std::string path = "/" + std::string(5000, 'p');
  std::string text = "GET http://long.example" + path + " HTTP/1.1\r\n\r\n";
  HeaderPtr h(http_header_parse_request(text.c_str()));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(str(h->url), "http://long.example:80" + path);
  std::string sent = to_text(h.get(), nullptr, 1);
  EXPECT_EQ(sent.substr(0, sent.find("\r\n")), "GET http://long.example:80" + path + " HTTP/1.1");
}

// A URL a peer asks about must find what a client's request for it stored: the same canonical
// key, and nothing for what no request line could carry.
TEST(RequestTargetKey, IsTheKeyARequestForTheUrlCarries) {
  struct Case {
    const char* url;
    const char* key;  // "" for none
  } cases[] = {
      {"http://Example.TEST/a", "http://example.test:80/a"},
      {"HTTP://example.test:8080/./b/../c?q", "http://example.test:8080/c?q"},
      {"http://example.test", "http://example.test:80/"},
      {"ftp://example.test/f", "ftp://example.test:21/f"},
      {"http://example.test:99999/", ""},
      {"/origin/form", ""},
      {"http://exa mple.test/", ""},
      {"http://example.test/a\r\nX: y", ""},
      {"no scheme", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(request_target_key(c.url), c.key) << c.url;
  // Every accepted key reads back as itself.
  for (const Case& c : cases) {
    if (*c.key != '\0') {
      EXPECT_EQ(request_target_key(c.key), c.key) << c.key;
    }
  }
}

}  // namespace

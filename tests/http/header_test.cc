#include "http/header.h"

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
#include "core/stages.h"
#include "harness.h"
#include "http/connection.h"
#include "http/transfer.h"
#include "net/socket.h"

namespace {

using namespace std::string_literals;

struct HeaderFree {
  void operator()(HEADER* h) const { http_header_free(h); }
};
using HeaderPtr = std::unique_ptr<HEADER, HeaderFree>;

std::string str(const char* s) {
  return s ? s : "(null)";
}

// A head's field as the cases name it: one the head does not have reads as "(null)".
std::string str(const std::string& field) {
  return field.empty() ? "(null)" : field;
}

std::string to_text(HEADER* h, CONNECTION_T* c, int kind) {
  Filebuf buf;
  header_send_filebuf(&buf, h, c, kind);
  return std::string(buf.view());
}

// ------------------------------------------------------------ request heads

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

// Requests that must be refused, with the status their client is answered with: malformed
// request lines, versions and methods the proxy does not speak, unsafe targets, control bytes
// and ambiguous framing (the classic request-smuggling shapes).
struct RefusedCase {
  const char* name;
  std::string text;
  int status;
};

class RefusedRequests : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedRequests, AreNotParsed) {
  HeaderRefusal refusal;
  HeaderPtr h(http_header_parse_request(GetParam().text, &refusal));
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(refusal.status, GetParam().status);
  EXPECT_FALSE(refusal.reason.empty());
}

const char kPost[] = "POST http://h.example/ HTTP/1.1\r\nHost: h.example\r\n";

std::string post(const std::string& lines) {
  return kPost + lines + "\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRequests,
    testing::Values(
        RefusedCase{"Empty", "", 400}, RefusedCase{"MethodAlone", "GET\r\n\r\n", 400},
        RefusedCase{"Http09RequestLine", "GET /\r\n", 400},
        RefusedCase{"NoVersion", "GET http://h.example/\r\n\r\n", 400},
        RefusedCase{"ExtraWord", "GET / HTTP/1.1 x\r\nHost: h\r\n\r\n", 400},
        RefusedCase{"VersionNotHttp", "GET / FTP/1.0\r\n\r\n", 400},
        RefusedCase{"VersionWithoutMinor", "GET / HTTP/1\r\n\r\n", 400},
        RefusedCase{"Version12", "GET http://h.example/ HTTP/1.2\r\n\r\n", 505},
        RefusedCase{"Version20", "GET http://h.example/ HTTP/2.0\r\n\r\n", 505},
        RefusedCase{"Version09", "GET http://h.example/ HTTP/0.9\r\n\r\n", 505},
        RefusedCase{"MethodTooLong", "ABCDEFGHIJKLMNOPQRSTUVWX / HTTP/1.1\r\n\r\n", 501},
        RefusedCase{"MethodNotAToken", "G(T http://a.example/ HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"MethodWithASlash", "GET/2 http://a.example/ HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"RequestLineTooLong",
                    "GET http://h.example/" + std::string(16384, 'a') + " HTTP/1.1\r\n\r\n", 414},
        RefusedCase{"TargetTooLong", "GET /" + std::string(16383, 'a') + " HTTP/1.1\r\n\r\n", 414},
        RefusedCase{"SchemeAndColonAlone", "GET http: HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"SchemeColonAndOneSlash", "GET http:/ HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"EmptyScheme", "GET ://h.example/ HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"NoScheme", "GET h.example HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"EmptyHost", "GET http:///path HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"EmptyHostWithPort", "GET http://:80/ HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"PortNotANumber", "GET http://h.example:8o/ HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"PortZero", "GET http://h.example:0/ HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"PortTooLarge", "GET http://h.example:65536/ HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"PortOverflow", "GET http://h.example:99999999999999999999/ HTTP/1.1\r\n\r\n",
                    400},
        // Cut at the NUL, the host would be another one than the rules were written for.
        RefusedCase{"EncodedNulInHost", "GET http://127.0.0.1%00.example.invalid/ HTTP/1.1\r\n\r\n",
                    400},
        RefusedCase{"EncodedLineBreakInHost",
                    "GET http://h.example%0d%0aX-Evil:1/ HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"EncodedBlankInHost", "GET http://h%20x.example/ HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"EncodedPercentInHost", "GET http://h%2541.example/ HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"EncodedSlashInHost", "GET http://h.example%2fx/ HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"BrokenEscapeInHost", "GET http://h%4.example/ HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"EscapeCutAtHostEnd", "GET http://h.example%4/ HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"PlusInHost", "GET http://a+b.example/ HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"EncodedNulInPassword", "GET http://u:p%00w@h.example/ HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"UnclosedIpv6", "GET http://[::1/ HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"EncodedColonInHost", "GET http://a.example%3a81/ HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"NotAnAddressInBrackets", "GET http://[evil.example]/ HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"NumericHostThatIsNoAddress", "GET http://256.1.1.1/ HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"FiveNumericParts", "GET http://1.2.3.4.5/ HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"HexHostPast32Bits", "GET http://0x1ffffffff/ HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"ConnectToNoAddress", "CONNECT 1.2.3.256:443 HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"TwoTrailingDots", "GET http://h.example../ HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"EmptyLabel", "GET http://h..example/ HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"DotSegmentBehindEncodedSlash", "GET /a/..%2Fsecret HTTP/1.0\r\n\r\n", 400},
        RefusedCase{"DotSegmentBehindEncodedSlashInUrl",
                    "GET http://h.example/a%2f.. HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"SchemeWithOddBytes", "GET ht_tp://a.example/ HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"SchemeStartingWithDigit", "GET 1http://a.example/ HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"ControlByteInTarget", "GET /a\x01b HTTP/1.0\r\n\r\n", 400},
        RefusedCase{"BareCrInRequestLine", "GE\rT http://a.example/ HTTP/1.1\r\n\r\n", 400},
        RefusedCase{"NulInRequestLine", "GET /a\0b HTTP/1.0\r\n\r\n"s, 400},
        // The length behind the NUL must not be lost: the body would become a second request.
        RefusedCase{"NulInValueHidesLength", post("X-A: a\0b\r\nContent-Length: 5\r\n"s), 400},
        RefusedCase{"DelInValue", post("X-A: a\x7f\r\n"), 400},
        RefusedCase{"EscapeInValue", post("X-A: \x1b[31m\r\n"), 400},
        RefusedCase{"BareCrInValue", post("X-A: a\rb\r\n"), 400},
        RefusedCase{"CrCrLfLineEnd", post("X-A: a\r\r\n"), 400},
        RefusedCase{"HeaderNameWithBareCr",
                    "GET / HTTP/1.1\r\nX\rTransfer-Encoding: chunked\r\n\r\n", 400},
        RefusedCase{"HeaderNameWithBlank", "GET / HTTP/1.1\r\nHost: h\r\nX Y: v\r\n\r\n", 400},
        RefusedCase{"LineWithoutColon", post("Content-Length 5\r\n"), 400},
        RefusedCase{"LineWithEmptyName", post(": 5\r\n"), 400},
        RefusedCase{"HeaderLineTooLong",
                    "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(16384, 'b') + "\r\n\r\n",
                    431},
        RefusedCase{"FoldedLineTooLong",
                    "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(9000, 'b') + "\r\n " +
                        std::string(9000, 'c') + "\r\n\r\n",
                    431},
        RefusedCase{"OriginFormHttp11WithoutHost", "GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", 400},
        RefusedCase{"OriginFormHttp11WithEmptyHost", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 400},
        RefusedCase{"TwoHostLines", post("Host: other.example\r\n"), 400},
        RefusedCase{"BlankBeforeColon", post("Content-Length : 5\r\n"), 400},
        RefusedCase{"LengthNotANumber", post("Content-Length: abc\r\n"), 400},
        RefusedCase{"LengthNegative", post("Content-Length: -1\r\n"), 400},
        RefusedCase{"LengthWithSign", post("Content-Length: +5\r\n"), 400},
        RefusedCase{"LengthHex", post("Content-Length: 0x10\r\n"), 400},
        RefusedCase{"LengthBlankInside", post("Content-Length: 1 0\r\n"), 400},
        RefusedCase{"LengthOverflow", post("Content-Length: 99999999999999999999999\r\n"), 400},
        RefusedCase{"LengthEmptyListMember", post("Content-Length: 5,\r\n"), 400},
        RefusedCase{"LengthsDifferInOneLine", post("Content-Length: 5, 6\r\n"), 400},
        RefusedCase{"LengthsDifferAcrossLines", post("Content-Length: 5\r\nContent-Length: 6\r\n"),
                    400},
        RefusedCase{"LengthAndChunked", post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"),
                    400},
        RefusedCase{"ChunkedAndLength", post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"),
                    400},
        RefusedCase{"ChunkedNotLast", post("Transfer-Encoding: chunked, gzip\r\n"), 400},
        RefusedCase{"EmptyCodingList", post("Transfer-Encoding: ,\r\n"), 400},
        RefusedCase{"ChunkedTwice",
                    post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 400},
        RefusedCase{"UnknownCoding", post("Transfer-Encoding: frob\r\n"), 501},
        RefusedCase{"IdentityCoding", post("Transfer-Encoding: identity\r\n"), 501},
        RefusedCase{"OtherCodingBeforeChunked", post("Transfer-Encoding: gzip, chunked\r\n"), 501},
        RefusedCase{"ChunkedSplitAcrossLines",
                    post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), 501}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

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

TEST(RequestFraming, AcceptsRepeatedEqualLengthsAndPlainChunked) {
  struct {
    std::string lines;
    size_t length;
    int chunked;
  } cases[] = {
      {"Content-Length: 5, 5\r\n", 5, 0},
      {"Content-Length: 7\r\nContent-Length: 7\r\n", 7, 0},
      {"Content-Length:  0012 \r\n", 12, 0},
      {"Content-Length: 18446744073709551615\r\n", 18446744073709551615ull, 0},
      {"Transfer-Encoding: Chunked\r\n", 0, 1},
      {"Transfer-Encoding:  chunked , \r\n", 0, 1},
  };
  for (const auto& c : cases) {
    std::string text = post(c.lines);
    HeaderPtr h(http_header_parse_request(text.c_str()));
    ASSERT_NE(h, nullptr) << c.lines;
    EXPECT_EQ(h->content_length, c.length) << c.lines;
    EXPECT_EQ(h->chunked, c.chunked) << c.lines;
    EXPECT_EQ((h->flags & HEADER_HAS_LENGTH) != 0, c.chunked == 0) << c.lines;
    EXPECT_TRUE(h->flags & HEADER_BODY_PENDING) << c.lines;
    // Framing lines are regenerated, never copied, so only one of them reaches the server.
    std::string out = to_text(h.get(), nullptr, 0);
    EXPECT_EQ(out.find("Transfer-Encoding") != std::string::npos, c.chunked == 1) << out;
    size_t first = out.find("Content-Length");
    EXPECT_EQ(first == std::string::npos, c.chunked == 1) << out;
    if (first != std::string::npos) {
      EXPECT_EQ(out.find("Content-Length", first + 1), std::string::npos);
    }
  }
}

TEST(RequestFraming, DeclaresABodyOnlyForChunkedOrANonZeroLength) {
  struct {
    std::string lines;
    bool body;
  } cases[] = {
      {"", false},
      {"Content-Length: 0\r\n", false},
      {"Content-Length: 1\r\n", true},
      {"Transfer-Encoding: chunked\r\n", true},
  };
  for (const auto& c : cases) {
    std::string text = post(c.lines);
    HeaderPtr h(http_header_parse_request(text.c_str()));
    ASSERT_NE(h, nullptr) << c.lines;
    EXPECT_EQ(header_declares_body(h.get()), c.body) << c.lines;
  }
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

TEST(RequestHeads, OnlyTheSafeMethodsLeaveAStoredCopyAlone) {
  for (const char* safe : {"GET", "HEAD", "OPTIONS", "TRACE", "PROPFIND", "REPORT", "SEARCH"})
    EXPECT_TRUE(method_safe(safe)) << safe;
  for (const char* unsafe : {"POST", "PUT", "DELETE", "PATCH", "PURGE", "M-SEARCH", "FROB", ""})
    EXPECT_FALSE(method_safe(unsafe)) << unsafe;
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

TEST(RequestFraming, ChunkedUnderHttp10IsNotKeptAlive) {
  HeaderPtr h(http_header_parse_request(
      "POST http://h.example/ HTTP/1.0\r\nProxy-Connection: keep-alive\r\n"
      "Transfer-Encoding: chunked\r\n\r\n"));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->chunked, 1);
  EXPECT_EQ(h->proxy_keepalive, 0);
  EXPECT_EQ(h->keepalive, 0);
}

// ------------------------------------------------------------ response heads

struct ResponseCase {
  const char* name;
  const char* text;
  int version;
  int code;
  unsigned flags;
  size_t content_length;
  int chunked;
  int keepalive;
};

class ResponseHeads : public testing::TestWithParam<ResponseCase> {};

TEST_P(ResponseHeads, ParsesStatusAndFraming) {
  const ResponseCase& c = GetParam();
  HeaderPtr h(http_header_parse_response(c.text));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->type, HEADER_RESPONSE);
  EXPECT_EQ(h->version, c.version);
  EXPECT_EQ(h->code, c.code);
  EXPECT_EQ(h->flags, c.flags);
  EXPECT_EQ(h->content_length, c.content_length);
  EXPECT_EQ(h->chunked, c.chunked);
  EXPECT_EQ(h->keepalive, c.keepalive);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseHeads,
    testing::Values(
        ResponseCase{"Http11WithLength", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 2,
                     200, HEADER_HAS_LENGTH, 5, 0, -1},
        ResponseCase{"Http10NotFound", "HTTP/1.0 404 Not Found\r\nConnection: close\r\n\r\n", 1,
                     404, 0, 0, 0, 0},
        ResponseCase{"LowerCaseVersionNoReason", "http/1.1 304\r\n\r\n", 2, 304, 0, 0, 0, -1},
        ResponseCase{"Unauthorized", "HTTP/1.1 401 Unauthorized\r\n\r\n", 2, 401,
                     HEADER_CREDENTIALS, 0, 0, -1},
        ResponseCase{"ProxyAuthRequired", "HTTP/1.1 407 Who\r\n\r\n", 2, 407, HEADER_CREDENTIALS, 0,
                     0, -1},
        ResponseCase{"Chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", 2, 200, 0,
                     0, 1, -1},
        // The coding frames the message; the length is dropped and the server connection is
        // not reused.
        ResponseCase{"ChunkedWinsOverLength",
                     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nTransfer-Encoding: chunked\r\n"
                     "Connection: keep-alive\r\n\r\n",
                     2, 200, 0, 0, 1, 0},
        ResponseCase{"OtherCodingEndsWithClose",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 2, 200, 0, 0, 0,
                     0},
        ResponseCase{"BlankBeforeColonTrimmed", "HTTP/1.1 200 OK\r\nContent-Length : 3\r\n\r\n", 2,
                     200, HEADER_HAS_LENGTH, 3, 0, -1},
        ResponseCase{"Http09", "<html><body>hi</body></html>\n", 0, 200, 0, 0, 0, -1},
        ResponseCase{"Http09OtherProtocol", "ICY 200 OK\r\n\r\n", 0, 200, 0, 0, 0, -1}),
    [](const testing::TestParamInfo<ResponseCase>& info) { return std::string(info.param.name); });

TEST(ResponseHeads, Http09GetsASyntheticHead) {
  HeaderPtr h(http_header_parse_response("<html>\n"));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->raw, "HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_TRUE(h->headers.empty());
}

TEST(ResponseHeads, RawStopsAtTheEmptyLine) {
  HeaderPtr h(http_header_parse_response("HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody"));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->raw, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n");
}

TEST(ResponseHeads, BadStatusLinesAndUnsafeHeadsAreRefused) {
  const std::string cases[] = {
      "HTTP/1.1 abc OK\r\n\r\n",
      "HTTP/1.1 0 Zero\r\n\r\n",
      "HTTP/1.1 99 Below\r\n\r\n",
      "HTTP/1.1 099 Padded\r\n\r\n",
      "HTTP/1.1 600 Above\r\n\r\n",
      "HTTP/1.1 999 Above\r\n\r\n",
      "HTTP/1.1 1000 Big\r\n\r\n",
      "HTTP/1.1 99999999999999 Overflow\r\n\r\n",
      "HTTP/x.1 200 OK\r\n\r\n",
      "HTTP/1.1200 OK\r\n\r\n",
      "HTTP/1.1 200 " + std::string(250, 'x') + "\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: -4\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\n",
      // Cut at the NUL, the length would be lost and the body run on without end.
      "HTTP/1.1 200 OK\r\nX-A: a\0\r\nContent-Length: 4\r\n\r\nbody"s,
      "HTTP/1.1 200 O\0K\r\nContent-Length: 4\r\n\r\nbody"s,
      "HTTP/1.1 200 OK\r\nX-Bare-Cr: a\rb\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX\x01Y: v\r\n\r\n",
      "HTTP/1.1 200 OK\r\nX-Esc: \x1b]0;title\x07\r\n\r\n",
      "HTTP/1.1 200 OK\r\r\n\r\n",
  };
  for (const std::string& text : cases) {
    HeaderRefusal refusal;
    HeaderPtr h(http_header_parse_response(text, &refusal));
    EXPECT_EQ(h, nullptr) << text;
    EXPECT_EQ(refusal.status, 502) << text;
    EXPECT_FALSE(refusal.reason.empty()) << text;
  }
  // The limits of the status range are still statuses, and a NUL in an HTTP/0.9 answer is
  // body, not head.
  for (const char* text : {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 599 Edge\r\n\r\n"}) {
    HeaderPtr h(http_header_parse_response(text));
    EXPECT_NE(h, nullptr) << text;
  }
  HeaderPtr old(http_header_parse_response("<p>\0</p>\n"s));
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(old->version, 0);
}

// ------------------------------------------------------------ header lines

TEST(HeaderLines, AnEmptyMediaTypeIsNotAMissingOne) {
  // "Content-Type: ;x" names an empty media type, which the compression rules still look at;
  // a head without the line has none at all.
  const struct {
    const char* head;
    std::optional<std::string> base;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: ;charset=utf-8\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", "text/plain"},
      {"HTTP/1.1 200 OK\r\nContent-Type:\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\n\r\n", std::nullopt},
  };
  for (const auto& k : cases) {
    HeaderPtr h(http_header_parse_response(k.head));
    ASSERT_NE(h, nullptr) << k.head;
    EXPECT_EQ(h->content_type_base, k.base) << k.head;
    HeaderPtr copy(http_header_dup(h.get()));
    EXPECT_EQ(copy->content_type_base, k.base) << "a copy keeps it: " << k.head;
  }
}

TEST(HeaderLines, FieldsRepeatsFoldingAndOddLines) {
  HeaderPtr h(
      http_header_parse_response("HTTP/1.1 200 OK\r\n"
                                 "   stray continuation before any field\r\n"
                                 "Set-Cookie: a=1\r\n"
                                 "Location: /first\r\n"
                                 "Set-Cookie: b=2\r\n"
                                 "Location: /second\r\n"
                                 "X-Folded: one\r\n"
                                 "\t two  \r\n"
                                 "no colon here\r\n"
                                 "X-Empty:\r\n"
                                 "X-Blank:    \r\n"
                                 ": nameless\r\n"
                                 "Bad Name: dropped\r\n"
                                 "X(Y): dropped\r\n"
                                 "Content-Type: text/html; charset=utf-8\r\n"
                                 "WWW-Authenticate: Negotiate\r\n"
                                 "WWW-Authenticate: Basic realm=\"r\"\r\n"
                                 "X-Cache: HIT from a\r\n"
                                 "X-Cache: MISS from b\r\n"
                                 "Proxy-Connection: Keep-Alive\r\n"
                                 "\r\n"
                                 "X-After-End: ignored\r\n"));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->location, "/second");
  EXPECT_EQ(h->content_type, "text/html; charset=utf-8");
  EXPECT_EQ(h->content_type_base, "text/html");
  EXPECT_EQ(h->www_authenticate, "Negotiate\r\nWWW-Authenticate: Basic realm=\"r\"");
  EXPECT_EQ(h->x_cache, "HIT from a");
  EXPECT_EQ(h->proxy_keepalive, 1);
  EXPECT_EQ(h->flags, HEADER_CREDENTIALS);

  std::vector<std::string> lines;
  for (const HTTP_HEADER& l : h->headers)
    lines.push_back(std::to_string(l.type) + " " + l.name + ": " + l.value);
  std::vector<std::string> expected = {
      "1 Set-Cookie: a=1",
      "1 Location: /first",
      "1 Set-Cookie: b=2",
      "0 Location: /second",
      "1 X-Folded: one two",
      "0 Content-Type: text/html; charset=utf-8",
      "0 WWW-Authenticate: Negotiate",
      "0 WWW-Authenticate: Basic realm=\"r\"",
      "0 X-Cache: HIT from a",
      "1 X-Cache: MISS from b",
      "0 Proxy-Connection: Keep-Alive",
  };
  EXPECT_EQ(lines, expected);
}

TEST(HeaderLines, RepeatedCodingLinesMakeOneList) {
  // A body coded twice may say so on two lines; the second alone would pass for the whole story.
  HeaderPtr r(
      http_header_parse_response("HTTP/1.1 200 OK\r\n"
                                 "Content-Encoding: deflate\r\n"
                                 "Content-Encoding: gzip\r\n"
                                 "Content-Length: 3\r\n"
                                 "\r\n"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->content_encoding, "deflate, gzip");
  HeaderPtr q(
      http_header_parse_request("GET http://n.example/ HTTP/1.1\r\n"
                                "Accept-Encoding: gzip\r\n"
                                "Accept-Encoding: br;q=0.5\r\n"
                                "\r\n"));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->accept_encoding, "gzip, br;q=0.5");
}

// ------------------------------------------------------------ relaying every line

// The lines named `name` in a head's text, their values in order.
std::vector<std::string> sent_values(const std::string& text, const std::string& name) {
  std::vector<std::string> values;
  const std::string key = "\r\n" + name + ": ";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    size_t start = at + key.size();
    values.push_back(text.substr(start, text.find("\r\n", start) - start));
  }
  return values;
}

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

int cookie_verdict(CONNECTION_T*, int direction, const std::string& value, std::string* rebuilt) {
  if (value.find("track") != std::string::npos) return 0;
  if (value.find("rewrite") != std::string::npos) {
    *rebuilt = "rewritten=" + std::to_string(direction);
    return 2;
  }
  return 1;
}

TEST(HeaderSend, CookieLinesGoThroughTheCookieFilter) {
  stage_add<Stage::cookie_filter>(cookie_verdict);
  HeaderPtr response(
      http_header_parse_response("HTTP/1.1 200 OK\r\nSet-Cookie: track=1\r\nSet-Cookie: keep=1\r\n"
                                 "Set-Cookie: rewrite=1\r\nContent-Length: 0\r\n\r\n"));
  HeaderPtr request(http_header_parse_request(
      "GET http://c.example/ HTTP/1.1\r\nCookie: rewrite=me\r\nCookie: track=me\r\n\r\n"));
  ASSERT_NE(response, nullptr);
  ASSERT_NE(request, nullptr);
  std::string out = to_text(response.get(), nullptr, 2);
  std::string sent = to_text(request.get(), nullptr, 0);
  stage_remove<Stage::cookie_filter>(cookie_verdict);
  EXPECT_EQ(out.find("track"), std::string::npos);
  EXPECT_NE(out.find("Set-Cookie: keep=1\r\nSet-Cookie: rewritten=0\r\n"), std::string::npos)
      << out;
  EXPECT_NE(sent.find("Cookie: rewritten=1\r\n"), std::string::npos) << sent;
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
TEST(HeaderLines, ALaterHeadCarriesOnlyItsOwnLines) {
  std::string long_value(300, 'v');
  {
    HeaderPtr first(http_header_parse_response(
        "HTTP/1.1 200 OK\r\nX-A: " + long_value +
        "\r\nX-B: b\r\nX-C: c\r\nX-D: " + std::string(2000, 'w') + "\r\n\r\n"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->headers.size(), 4u);
  }
  HeaderPtr second(http_header_parse_response("HTTP/1.1 200 OK\r\nX-Z: z\r\n\r\n"));
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(second->headers.size(), 1u);
  EXPECT_EQ(second->headers.front().type, 1);
  EXPECT_EQ(second->headers.front().name, "X-Z");
  EXPECT_EQ(second->headers.front().value, "z");
  HeaderPtr third(http_header_parse_request("GET http://h/ HTTP/1.1\r\nX-Long: " + long_value +
                                            "\r\nX-Folded: one\r\n two\r\n\r\n"));
  ASSERT_NE(third, nullptr);
  std::vector<std::string> lines;
  for (const HTTP_HEADER& l : third->headers) lines.push_back(l.name + ": " + l.value);
  EXPECT_EQ(lines, (std::vector<std::string>{"X-Long: " + long_value, "X-Folded: one two"}));
}

TEST(HeaderLines, ASpareHeadStartsAtTheInitialValues) {
  {
    HeaderPtr used(http_header_parse_request(
        "POST http://u:p@h.example:8080/path?q HTTP/1.1\r\nHost: h.example:8080\r\n"
        "Authorization: Basic dTpw\r\nProxy-Authorization: Basic eDp5\r\n"
        "Range: bytes=0-1\r\nVia: 1.1 other\r\nX-Forwarded-For: 192.0.2.7\r\n"
        "Referer: http://r.example/\r\nUser-Agent: agent\r\nContent-Length: 3\r\n"
        "Connection: keep-alive\r\nX-Other: o\r\n\r\n"));
    ASSERT_NE(used, nullptr);
    used->filtered.push_back(HTTP_HEADER{1, "X-Filtered", "f"});
    used->code = 299;
  }
  HeaderPtr spare(header_new());
  const HEADER initial;
  EXPECT_EQ(spare->raw, initial.raw);
  EXPECT_EQ(spare->url, initial.url);
  EXPECT_EQ(spare->type, initial.type);
  EXPECT_EQ(spare->version, initial.version);
  EXPECT_EQ(spare->port, initial.port);
  EXPECT_EQ(spare->code, initial.code);
  EXPECT_EQ(spare->content_length, initial.content_length);
  EXPECT_EQ(spare->keepalive, initial.keepalive);
  EXPECT_EQ(spare->proxy_keepalive, initial.proxy_keepalive);
  EXPECT_EQ(spare->flags, initial.flags);
  for (const std::string* field :
       {&spare->username, &spare->password, &spare->method, &spare->protocol, &spare->host,
        &spare->file, &spare->referer, &spare->user_agent, &spare->authorization, &spare->range,
        &spare->proxy_authorization, &spare->host_header, &spare->x_forwarded_for, &spare->via})
    EXPECT_TRUE(field->empty()) << *field;
  EXPECT_TRUE(spare->headers.empty());
  EXPECT_TRUE(spare->filtered.empty());
}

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
  // Without credentials nothing changes, an '@' in the path included.
  const char* plain = "GET http://h.example/x:y@z HTTP/1.1\r\nHost: h.example\r\n\r\n";
  EXPECT_EQ(header_redact(plain), plain);
}

TEST(HeaderRecord, DupIsDeep) {
  HeaderPtr h(http_header_parse_request(
      "GET http://u:p@d.example/ HTTP/1.1\r\nReferer: r\r\nX-A: 1\r\n\r\n"));
  h->filtered.push_back(HTTP_HEADER{1, "X-F", "f"});
  HeaderPtr copy(http_header_dup(h.get()));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->host, "d.example");
  EXPECT_EQ(copy->password, "p");
  EXPECT_EQ(copy->raw, h->raw);
  h->host[0] = 'X';
  h->headers.clear();
  EXPECT_EQ(copy->host, "d.example");
  EXPECT_EQ(copy->headers.size(), 2u);
  EXPECT_EQ(copy->filtered.size(), 1u);
  EXPECT_EQ(http_header_dup(nullptr), nullptr);
  http_header_free(nullptr);
}

TEST(HeaderText, LengthEndAndType) {
  EXPECT_EQ(header_length("", 100), 0u);
  EXPECT_EQ(header_length("GET / HTTP/1.0\r\n\r\nbody", 100), 18u);
  EXPECT_EQ(header_length("GET / HTTP/1.0\n\nbody", 100), 16u);
  EXPECT_EQ(header_length("GET / HTTP/1.0\r\nA: b\r\n", 100), 22u);
  EXPECT_EQ(header_length("GET / HTTP/1.0\r\n\r\n", 5), 5u);

  struct {
    const char* text;
    bool end;
  } ends[] = {{"\n\n", false},   {"A\r\n\r\n", true},     {"AB\n\n", true},
              {"AB\r\n", false}, {"ABC\r\nD\r\n", false}, {"GET\n\r\n", true}};
  for (const auto& e : ends)
    EXPECT_EQ(detect_end_of_headers(e.text, static_cast<int>(strlen(e.text))), e.end) << e.text;

  EXPECT_EQ(header_type("HTTP/1.1 200", 12), 1);
  EXPECT_EQ(header_type("http/1.0", 8), 1);
  EXPECT_EQ(header_type("HTTP", 4), 3);
  EXPECT_EQ(header_type("<html>", 6), 3);
}

// ------------------------------------------------------------ reading heads

// A connection whose client (side 0) or server (side 1) socket is one end of a socketpair; the
// test plays the peer on the other end.
struct Pair {
  qvtest::Connection c = qvtest::new_connection("");
  int peer = -1;

  explicit Pair(int side) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    if (side == 1) {
      c->server = std::make_unique<Socket>(fds[0]);
    } else {
      c->client = std::make_unique<Socket>(fds[0]);
    }
    peer = fds[1];
    c->ip = "127.0.0.1";
    c->timeout = 1;
  }
  ~Pair() {
    if (peer >= 0) close(peer);
  }
  void send(const std::string& bytes) const {
    ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void hang_up() {
    close(peer);
    peer = -1;
  }
};

std::string take(const std::optional<std::string>& text) {
  return text ? *text : "(none)";
}

TEST(HeaderGet, ReturnsOneHeadAndLeavesPipelinedBytes) {
  Pair p(0);
  p.send("\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
  HeaderGetStatus status = HEADER_GET_CLOSED;
  EXPECT_EQ(take(header_get(p.c.get(), 0, 5, &status)), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(status, HEADER_GET_OK);
  EXPECT_EQ(take(header_get(p.c.get(), 0, 5, &status)), "GET /next HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status, HEADER_GET_OK);
}

TEST(HeaderGet, HeadArrivingInPiecesIsCollected) {
  Pair p(0);
  const pid_t reader = qvtest::current_tid();
  std::thread writer([&] {
    // Each piece goes once the reader has taken the one before and waits for more.
    for (const char* piece : {"GET / HT", "TP/1.0\r\nA: b\r", "\n\r\n"}) {
      long blocks = qvtest::thread_blocks(reader);
      p.send(piece);
      qvtest::wait_asleep(reader, blocks);
    }
  });
  EXPECT_EQ(take(header_get(p.c.get(), 0, 5)), "GET / HTTP/1.0\r\nA: b\r\n\r\n");
  writer.join();
}

TEST(HeaderGet, SilentClientTimesOut) {
  Pair p(0);
  HeaderGetStatus status = HEADER_GET_OK;
  EXPECT_FALSE(header_get(p.c.get(), 0, 1, &status));
  EXPECT_EQ(status, HEADER_GET_TIMEOUT);
}

TEST(HeaderGet, StreamOfEmptyLinesStillTimesOut) {
  Pair p(0);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done) {
      if (::send(p.peer, "\r\n", 2, MSG_NOSIGNAL) != 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  HeaderGetStatus status = HEADER_GET_OK;
  EXPECT_FALSE(header_get(p.c.get(), 0, 1, &status));
  EXPECT_EQ(status, HEADER_GET_TIMEOUT);
  done = true;
  writer.join();
}

TEST(HeaderGet, IncompleteRequestIsNotReturned) {
  for (bool hang_up : {false, true}) {
    Pair p(0);
    p.c->keepalive = 1;
    p.send("POST http://a.example/ HTTP/1.1\r\nHost: a.example\r\n");
    if (hang_up) p.hang_up();
    HeaderGetStatus status = HEADER_GET_OK;
    EXPECT_FALSE(header_get(p.c.get(), 0, 1, &status));
    EXPECT_EQ(status, hang_up ? HEADER_GET_CLOSED : HEADER_GET_TIMEOUT);
    EXPECT_EQ(p.c->keepalive, 0);
  }
}

TEST(HeaderGet, OverLongHeadAndLineAreRefused) {
  struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"many lines", "GET / HTTP/1.1\r\n" +
                         [] {
                           std::string s;
                           for (int i = 0; i < 3000; i++)
                             s += "X-Filler-" + std::to_string(i) + ": 0123456789abcdef\r\n";
                           return s;
                         }()},
      {"one endless line", "GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'a')},
  };
  for (const auto& c : cases) {
    Pair p(0);
    p.c->keepalive = 1;
    // The writer may block once the proxy stops reading; closing the proxy's end frees it.
    std::thread writer([&] {
      size_t sent = 0;
      while (sent < c.bytes.size()) {
        ssize_t n = ::send(p.peer, c.bytes.data() + sent, c.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
    });
    HeaderGetStatus status = HEADER_GET_OK;
    EXPECT_FALSE(header_get(p.c.get(), 0, 2, &status)) << c.name;
    EXPECT_EQ(status, HEADER_GET_TOO_LARGE) << c.name;
    EXPECT_EQ(p.c->keepalive, 0) << c.name;
    // The proxy held at most the bound of the socket's read-ahead, never the whole stream.
    EXPECT_LE(p.c->client->in_len, HEADER_MAX_SIZE_DEFAULT + 65536u) << c.name;
    p.c->client.reset();
    writer.join();
  }
}

TEST(HeaderGet, OverLongRequestLineIsToldApart) {
  Pair p(0);
  std::thread writer([&] {
    std::string line = "GET http://h.example/" + std::string(70000, 'a');
    ::send(p.peer, line.data(), line.size(), MSG_NOSIGNAL);
  });
  HeaderGetStatus status = HEADER_GET_OK;
  EXPECT_FALSE(header_get(p.c.get(), 0, 2, &status));
  EXPECT_EQ(status, HEADER_GET_LINE_TOO_LARGE);
  p.c->client.reset();
  writer.join();
}

TEST(HeaderGet, HeadsAreCountedBytes) {
  // A NUL neither ends the head nor cuts it: what follows it still reaches the parser.
  Pair p(0);
  const std::string head = "POST http://a.example/ HTTP/1.1\r\nX: \0\r\nContent-Length: 5\r\n\r\n"s;
  p.send(head + "hello");
  HeaderGetStatus status = HEADER_GET_CLOSED;
  std::optional<std::string> got = header_get(p.c.get(), 0, 2, &status);
  ASSERT_TRUE(got);
  EXPECT_EQ(status, HEADER_GET_OK);
  // The head ends at the line holding the NUL (it looks like an end to the reader); the rest
  // stays buffered, and the parser refuses what it got.
  EXPECT_EQ(*got, "POST http://a.example/ HTTP/1.1\r\nX: \0\r\n"s);
  HeaderRefusal refusal;
  EXPECT_EQ(http_header_parse_request(*got, &refusal), nullptr);
  EXPECT_EQ(refusal.status, 400);

  Pair q(1);
  q.send("<b>\0</b>\nmore"s);
  q.hang_up();
  EXPECT_EQ(take(header_get(q.c.get(), 1, 2)), "<b>\0</b>\n"s);
}

TEST(HeaderGet, RequestLineWithoutVersionIsAWholeHead) {
  for (const char* line : {"GET /\r\n", "GET\n", "hello there\r\n"}) {
    Pair p(0);
    p.send(line);
    HeaderGetStatus status = HEADER_GET_TIMEOUT;
    // Answered at once, not after the time-out.
    EXPECT_EQ(take(header_get(p.c.get(), 0, 5, &status)), line);
    EXPECT_EQ(status, HEADER_GET_OK);
  }
}

TEST(HeaderGet, BufferedRequestHeadIsRecognisedAsTheReaderSeesIt) {
  const struct {
    std::string bytes;
    bool whole;
  } cases[] = {
      {"", false},
      {"\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"\r\nGET / HTTP/1.0\n\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\r\n", true},
      {"GET /\r\n", true},
      {"GET /", false},
      {"\r\nGET /\r\n", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(header_request_buffered(c.bytes), c.whole) << c.bytes;
  }
}

TEST(HeaderGet, BoundCanBeChanged) {
  unsigned saved = header_get_max_size();
  header_set_max_size(10);
  EXPECT_EQ(header_get_max_size(), 1024u);
  header_set_max_size(2048);
  Pair p(0);
  std::string head = "GET / HTTP/1.1\r\nX-A: " + std::string(2100, 'a') + "\r\n\r\n";
  p.send(head);
  HeaderGetStatus status = HEADER_GET_OK;
  EXPECT_FALSE(header_get(p.c.get(), 0, 2, &status));
  EXPECT_EQ(status, HEADER_GET_TOO_LARGE);
  header_set_max_size(saved);
  Pair q(0);
  q.send(head);
  EXPECT_EQ(take(header_get(q.c.get(), 0, 2)), head);
}

// A configuration load may change the bound while workers read heads: a head already being
// read is finished under the bound it started with.
TEST(HeaderGet, AHeadKeepsTheBoundItStartedWith) {
  const unsigned saved = header_get_max_size();
  header_set_max_size(65536);
  Pair p(0);
  const int proxy_end = p.c->client->fd;
  const std::string first = "GET / HTTP/1.1\r\nX-A: " + std::string(1500, 'a') + "\r\n";
  std::optional<std::string> got;
  std::thread reader([&] { got = header_get(p.c.get(), 0, 5); });
  p.send(first);
  // Once the reader has taken the bytes, it is reading this head.
  EXPECT_TRUE(qvtest::eventually([&] {
    int queued = -1;
    return ioctl(proxy_end, FIONREAD, &queued) == 0 && queued == 0;
  }));
  header_set_max_size(1024);
  p.send("Host: h\r\n\r\n");
  reader.join();
  header_set_max_size(saved);
  EXPECT_EQ(take(got), first + "Host: h\r\n\r\n");
}

TEST(HeaderGet, ResponseHeadAndHttp09Body) {
  {
    Pair p(1);
    p.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_EQ(take(header_get(p.c.get(), 1, 2)), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
  }
  {
    Pair p(1);
    p.send("<html>old\n</html>");
    p.hang_up();
    // The lines that came are the "head"; the rest stays buffered as body.
    EXPECT_EQ(take(header_get(p.c.get(), 1, 2)), "<html>old\n");
    EXPECT_EQ(std::string(p.c->server->in_data, p.c->server->in_len), "</html>");
  }
  {
    // A status line cut short by the server is a failed response, not a body.
    Pair p(1);
    p.c->server_keepalive = 1;
    p.send("HTTP/1.1 200 OK\r\nContent-Le");
    p.hang_up();
    HeaderGetStatus status = HEADER_GET_OK;
    EXPECT_FALSE(header_get(p.c.get(), 1, 2, &status));
    EXPECT_EQ(status, HEADER_GET_CLOSED);
    EXPECT_EQ(p.c->server_keepalive, 0);
  }
}

TEST(HeaderGet, ClientLeavingWhileTheServerIsAwaited) {
  Pair p(1);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  p.c->client = std::make_unique<Socket>(fds[0]);
  p.c->keepalive = 1;
  p.c->server_keepalive = 1;
  close(fds[1]);
  HeaderGetStatus status = HEADER_GET_OK;
  EXPECT_FALSE(header_get(p.c.get(), 1, 5, &status));
  EXPECT_EQ(status, HEADER_GET_OTHER_SIDE);
  EXPECT_TRUE(p.c->client->failed);
  EXPECT_EQ(p.c->keepalive, 0);
  EXPECT_EQ(p.c->server_keepalive, 0);
}

TEST(HeaderGet, ClientBytesSentWhileTheServerIsAwaitedAreKept) {
  Pair p(1);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  p.c->client = std::make_unique<Socket>(fds[0]);
  ASSERT_EQ(::send(fds[1], "NEXT", 4, 0), 4);
  const pid_t reader = qvtest::current_tid();
  const long blocks = qvtest::thread_blocks(reader);
  std::thread server([&] {
    // The server answers once the client's bytes were taken and the head is awaited.
    qvtest::wait_asleep(reader, blocks);
    p.send("HTTP/1.1 204 No Content\r\n\r\n");
  });
  EXPECT_EQ(take(header_get(p.c.get(), 1, 5)), "HTTP/1.1 204 No Content\r\n\r\n");
  server.join();
  EXPECT_EQ(std::string(p.c->client->in_data, p.c->client->in_len), "NEXT");
  close(fds[1]);
}

TEST(HeaderGet, ClientStreamingWhileTheServerIsAwaitedIsNotBufferedWithoutEnd) {
  Pair p(1);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  p.c->client = std::make_unique<Socket>(fds[0]);
  const pid_t reader = qvtest::current_tid();
  std::atomic<bool> streamed{false};
  std::thread client([&] {
    std::string chunk(65536, 'z');
    for (int i = 0; i < 64; i++) {
      if (::send(fds[1], chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) break;
    }
    streamed = true;
  });
  std::thread server([&] {
    // The server answers only once the client has sent all it could and the reader, woken by
    // every piece of it, has taken what it was going to take and waits again.
    EXPECT_TRUE(qvtest::eventually([&] { return streamed.load(); }));
    EXPECT_TRUE(qvtest::wait_asleep(reader));
    p.send("HTTP/1.1 204 No Content\r\n\r\n");
  });
  EXPECT_EQ(take(header_get(p.c.get(), 1, 5)), "HTTP/1.1 204 No Content\r\n\r\n");
  client.join();
  server.join();
  EXPECT_GT(p.c->client->in_len, 0u);
  EXPECT_LE(p.c->client->in_len, header_get_max_size() + 65536u);
  close(fds[1]);
}

TEST(HeaderGet, LeftOverServerClosingIsDropped) {
  Pair p(0);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  p.c->server = std::make_unique<Socket>(fds[0]);
  close(fds[1]);
  const pid_t reader = qvtest::current_tid();
  const long blocks = qvtest::thread_blocks(reader);
  std::thread client([&] {
    // The request comes once the reader has seen the server close and waits for the client.
    qvtest::wait_asleep(reader, blocks);
    p.send("GET / HTTP/1.0\r\n\r\n");
  });
  EXPECT_EQ(take(header_get(p.c.get(), 0, 5)), "GET / HTTP/1.0\r\n\r\n");
  client.join();
  EXPECT_EQ(p.c->server, nullptr);
}

TEST(HeaderGet, MissingSocketGivesNull) {
  qvtest::Connection c = qvtest::new_connection("");
  HeaderGetStatus status = HEADER_GET_OK;
  EXPECT_FALSE(header_get(c.get(), 1, 1, &status));
  EXPECT_EQ(status, HEADER_GET_CLOSED);
}

TEST(HeaderSendSocket, WritesToTheClientUnlessGone) {
  Pair p(0);
  HeaderPtr h(auth_header(false, false, "R"));
  EXPECT_GT(header_send(h.get(), p.c.get(), 0, 2), 0);
  char buf[512];
  ssize_t n = recv(p.peer, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 407");
  p.c->flags |= CONN_CLIENT_GONE;
  EXPECT_EQ(header_send(h.get(), p.c.get(), 0, 2), 0);
  EXPECT_EQ(recv(p.peer, buf, sizeof buf, MSG_DONTWAIT), -1);
}

}  // namespace

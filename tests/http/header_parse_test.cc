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

}  // namespace

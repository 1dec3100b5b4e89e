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

TEST(RequestHeads, OnlyTheSafeMethodsLeaveAStoredCopyAlone) {
  for (const char* safe : {"GET", "HEAD", "OPTIONS", "TRACE", "PROPFIND", "REPORT", "SEARCH"})
    EXPECT_TRUE(method_safe(safe)) << safe;
  for (const char* unsafe : {"POST", "PUT", "DELETE", "PATCH", "PURGE", "M-SEARCH", "FROB", ""})
    EXPECT_FALSE(method_safe(unsafe)) << unsafe;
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
                                 "Proxy-Authenticate: NTLM\r\n"
                                 "Proxy-Authenticate: Basic realm=\"p\"\r\n"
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
  // A parent offering two schemes must be seen offering both.
  EXPECT_EQ(h->proxy_authenticate_value, "NTLM\r\nProxy-Authenticate: Basic realm=\"p\"");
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
      "0 Proxy-Authenticate: NTLM",
      "0 Proxy-Authenticate: Basic realm=\"p\"",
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

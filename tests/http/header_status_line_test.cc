#include <gtest/gtest.h>

#include <string>

#include "head_fixture.h"
#include "http/connection.h"
#include "http/header.h"

namespace {

using namespace std::string_literals;
using qvtest::HeaderPtr;
using qvtest::str;
using qvtest::to_text;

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

}  // namespace

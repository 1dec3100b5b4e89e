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
#include "general_fixture.h"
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

// ------------------------------------------------------------ reading heads

// A connection whose client (for a request) or server (for a response) socket is one end of a
// socketpair; the
// test plays the peer on the other end.
struct Pair {
  qvtest::Connection c = qvtest::new_connection("");
  int peer = -1;

  explicit Pair(Side side) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    if (side == Side::response) {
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
  Pair p(Side::request);
  p.send("\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\nGET /next HTTP/1.1\r\n\r\n");
  HeaderGetStatus status = HEADER_GET_CLOSED;
  EXPECT_EQ(take(header_get(p.c.get(), Side::request, 5, &status)),
            "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(status, HEADER_GET_OK);
  EXPECT_EQ(take(header_get(p.c.get(), Side::request, 5, &status)), "GET /next HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status, HEADER_GET_OK);
}

TEST(HeaderGet, HeadArrivingInPiecesIsCollected) {
  Pair p(Side::request);
  const pid_t reader = qvtest::current_tid();
  std::thread writer([&] {
    // Each piece goes once the reader has taken the one before and waits for more.
    for (const char* piece : {"GET / HT", "TP/1.0\r\nA: b\r", "\n\r\n"}) {
      long blocks = qvtest::thread_blocks(reader);
      p.send(piece);
      qvtest::wait_asleep(reader, blocks);
    }
  });
  EXPECT_EQ(take(header_get(p.c.get(), Side::request, 5)), "GET / HTTP/1.0\r\nA: b\r\n\r\n");
  writer.join();
}

TEST(HeaderGet, SilentClientTimesOut) {
  Pair p(Side::request);
  HeaderGetStatus status = HEADER_GET_OK;
  EXPECT_FALSE(header_get(p.c.get(), Side::request, 1, &status));
  EXPECT_EQ(status, HEADER_GET_TIMEOUT);
}

TEST(HeaderGet, StreamOfEmptyLinesStillTimesOut) {
  Pair p(Side::request);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done) {
      if (::send(p.peer, "\r\n", 2, MSG_NOSIGNAL) != 2) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  HeaderGetStatus status = HEADER_GET_OK;
  EXPECT_FALSE(header_get(p.c.get(), Side::request, 1, &status));
  EXPECT_EQ(status, HEADER_GET_TIMEOUT);
  done = true;
  writer.join();
}

TEST(HeaderGet, IncompleteRequestIsNotReturned) {
  for (bool hang_up : {false, true}) {
    Pair p(Side::request);
    p.c->keepalive = 1;
    p.send("POST http://a.example/ HTTP/1.1\r\nHost: a.example\r\n");
    if (hang_up) p.hang_up();
    HeaderGetStatus status = HEADER_GET_OK;
    EXPECT_FALSE(header_get(p.c.get(), Side::request, 1, &status));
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
    Pair p(Side::request);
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
    EXPECT_FALSE(header_get(p.c.get(), Side::request, 2, &status)) << c.name;
    EXPECT_EQ(status, HEADER_GET_TOO_LARGE) << c.name;
    EXPECT_EQ(p.c->keepalive, 0) << c.name;
    // The proxy held at most the bound of the socket's read-ahead, never the whole stream.
    EXPECT_LE(p.c->client->in_len, HEADER_MAX_SIZE_DEFAULT + 65536u) << c.name;
    p.c->client.reset();
    writer.join();
  }
}

TEST(HeaderGet, OverLongRequestLineIsToldApart) {
  Pair p(Side::request);
  std::thread writer([&] {
    std::string line = "GET http://h.example/" + std::string(70000, 'a');
    ::send(p.peer, line.data(), line.size(), MSG_NOSIGNAL);
  });
  HeaderGetStatus status = HEADER_GET_OK;
  EXPECT_FALSE(header_get(p.c.get(), Side::request, 2, &status));
  EXPECT_EQ(status, HEADER_GET_LINE_TOO_LARGE);
  p.c->client.reset();
  writer.join();
}

TEST(HeaderGet, HeadsAreCountedBytes) {
  // A NUL neither ends the head nor cuts it: what follows it still reaches the parser.
  Pair p(Side::request);
  const std::string head = "POST http://a.example/ HTTP/1.1\r\nX: \0\r\nContent-Length: 5\r\n\r\n"s;
  p.send(head + "hello");
  HeaderGetStatus status = HEADER_GET_CLOSED;
  std::optional<std::string> got = header_get(p.c.get(), Side::request, 2, &status);
  ASSERT_TRUE(got);
  EXPECT_EQ(status, HEADER_GET_OK);
  // The head ends at the line holding the NUL (it looks like an end to the reader); the rest
  // stays buffered, and the parser refuses what it got.
  EXPECT_EQ(*got, "POST http://a.example/ HTTP/1.1\r\nX: \0\r\n"s);
  HeaderRefusal refusal;
  EXPECT_EQ(http_header_parse_request(*got, &refusal), nullptr);
  EXPECT_EQ(refusal.status, 400);

  Pair q(Side::response);
  q.send("<b>\0</b>\nmore"s);
  q.hang_up();
  EXPECT_EQ(take(header_get(q.c.get(), Side::response, 2)), "<b>\0</b>\n"s);
}

TEST(HeaderGet, RequestLineWithoutVersionIsAWholeHead) {
  for (const char* line : {"GET /\r\n", "GET\n", "hello there\r\n"}) {
    Pair p(Side::request);
    p.send(line);
    HeaderGetStatus status = HEADER_GET_TIMEOUT;
    // Answered at once, not after the time-out.
    EXPECT_EQ(take(header_get(p.c.get(), Side::request, 5, &status)), line);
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
  Pair p(Side::request);
  std::string head = "GET / HTTP/1.1\r\nX-A: " + std::string(2100, 'a') + "\r\n\r\n";
  p.send(head);
  HeaderGetStatus status = HEADER_GET_OK;
  EXPECT_FALSE(header_get(p.c.get(), Side::request, 2, &status));
  EXPECT_EQ(status, HEADER_GET_TOO_LARGE);
  header_set_max_size(saved);
  Pair q(Side::request);
  q.send(head);
  EXPECT_EQ(take(header_get(q.c.get(), Side::request, 2)), head);
}

// A configuration load may change the bound while workers read heads: a head already being
// read is finished under the bound it started with.
TEST(HeaderGet, AHeadKeepsTheBoundItStartedWith) {
  const unsigned saved = header_get_max_size();
  header_set_max_size(65536);
  Pair p(Side::request);
  const int proxy_end = p.c->client->fd;
  const std::string first = "GET / HTTP/1.1\r\nX-A: " + std::string(1500, 'a') + "\r\n";
  std::optional<std::string> got;
  std::thread reader([&] { got = header_get(p.c.get(), Side::request, 5); });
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
    Pair p(Side::response);
    p.send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_EQ(take(header_get(p.c.get(), Side::response, 2)),
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
  }
  {
    Pair p(Side::response);
    p.send("<html>old\n</html>");
    p.hang_up();
    // The lines that came are the "head"; the rest stays buffered as body.
    EXPECT_EQ(take(header_get(p.c.get(), Side::response, 2)), "<html>old\n");
    EXPECT_EQ(std::string(p.c->server->in_data, p.c->server->in_len), "</html>");
  }
  {
    // A status line cut short by the server is a failed response, not a body.
    Pair p(Side::response);
    p.c->server_keepalive = 1;
    p.send("HTTP/1.1 200 OK\r\nContent-Le");
    p.hang_up();
    HeaderGetStatus status = HEADER_GET_OK;
    EXPECT_FALSE(header_get(p.c.get(), Side::response, 2, &status));
    EXPECT_EQ(status, HEADER_GET_CLOSED);
    EXPECT_EQ(p.c->server_keepalive, 0);
  }
}

TEST(HeaderGet, ClientLeavingWhileTheServerIsAwaited) {
  Pair p(Side::response);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  p.c->client = std::make_unique<Socket>(fds[0]);
  p.c->keepalive = 1;
  p.c->server_keepalive = 1;
  close(fds[1]);
  HeaderGetStatus status = HEADER_GET_OK;
  EXPECT_FALSE(header_get(p.c.get(), Side::response, 5, &status));
  EXPECT_EQ(status, HEADER_GET_OTHER_SIDE);
  EXPECT_TRUE(p.c->client->failed);
  EXPECT_EQ(p.c->keepalive, 0);
  EXPECT_EQ(p.c->server_keepalive, 0);
}

TEST(HeaderGet, ClientBytesSentWhileTheServerIsAwaitedAreKept) {
  Pair p(Side::response);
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
  EXPECT_EQ(take(header_get(p.c.get(), Side::response, 5)), "HTTP/1.1 204 No Content\r\n\r\n");
  server.join();
  EXPECT_EQ(std::string(p.c->client->in_data, p.c->client->in_len), "NEXT");
  close(fds[1]);
}

TEST(HeaderGet, ClientStreamingWhileTheServerIsAwaitedIsNotBufferedWithoutEnd) {
  Pair p(Side::response);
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
  EXPECT_EQ(take(header_get(p.c.get(), Side::response, 5)), "HTTP/1.1 204 No Content\r\n\r\n");
  client.join();
  server.join();
  EXPECT_GT(p.c->client->in_len, 0u);
  EXPECT_LE(p.c->client->in_len, header_get_max_size() + 65536u);
  close(fds[1]);
}

TEST(HeaderGet, LeftOverServerClosingIsDropped) {
  Pair p(Side::request);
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
  EXPECT_EQ(take(header_get(p.c.get(), Side::request, 5)), "GET / HTTP/1.0\r\n\r\n");
  client.join();
  EXPECT_EQ(p.c->server, nullptr);
}

TEST(HeaderGet, MissingSocketGivesNull) {
  qvtest::Connection c = qvtest::new_connection("");
  HeaderGetStatus status = HEADER_GET_OK;
  EXPECT_FALSE(header_get(c.get(), Side::response, 1, &status));
  EXPECT_EQ(status, HEADER_GET_CLOSED);
}

TEST(HeaderSendSocket, WritesToTheClientUnlessGone) {
  Pair p(Side::request);
  HeaderPtr h(auth_header(false, false, "R"));
  EXPECT_GT(header_send(h.get(), p.c.get(), Flow::to_client, 2), 0);
  char buf[512];
  ssize_t n = recv(p.peer, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 407");
  p.c->flags |= CONN_CLIENT_GONE;
  EXPECT_EQ(header_send(h.get(), p.c.get(), Flow::to_client, 2), 0);
  EXPECT_EQ(recv(p.peer, buf, sizeof buf, MSG_DONTWAIT), -1);
}

}  // namespace

// The general section's bound on a head, as the loader hands it to the head reader.
using HeadSizeSettingTest = qvtest::GeneralSectionTest;

TEST_F(HeadSizeSettingTest, HeadSizeLimitReachesTheHeadReader) {
  subscribe();
  load("<general><max_head_size active=\"true\">128K</max_head_size></general>");
  EXPECT_EQ(header_get_max_size(), 128u * 1024);
  // An older configuration without the setting keeps the bound it had.
  load("<general></general>");
  EXPECT_EQ(header_get_max_size(), 128u * 1024);
  load("<general><max_head_size active=\"true\">64K</max_head_size></general>");
  EXPECT_EQ(header_get_max_size(), 64u * 1024);
}

#include "http/transfer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/filebuf.h"
#include "base/hash.h"
#include "base/limit_group.h"
#include "core/log.h"
#include "core/options.h"
#include "core/threads.h"
#include "harness.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "net/network.h"
#include "net/socket.h"
#include "socks_server.h"

namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- loopback plumbing

int loopback_listener(int* port, int backlog = 8) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, backlog);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Two ends of one TCP connection on loopback.
void tcp_pair(int* near, int* far) {
  int port = 0;
  int listener = loopback_listener(&port);
  *far = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(*far, reinterpret_cast<sockaddr*>(&a), sizeof a);
  *near = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
}

void write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Reads until `want` bytes came, the peer closed, or nothing arrived for `idle`.
std::string read_some(int fd, size_t want, std::chrono::milliseconds idle = 3000ms) {
  std::string out;
  char buf[65536];
  while (out.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(idle.count())) <= 0) break;
    ssize_t n = read(fd, buf, std::min(sizeof buf, want - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string pattern(size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 31 + seed + i / 977) % 26);
  return s;
}

// A connection record whose client socket talks to `browser` and whose server socket talks to
// `origin`, both real TCP connections on loopback.
struct Wire {
  CONNECTION_T* c = connection_new();
  int browser = -1;
  int origin = -1;

  Wire() {
    c->ip = "127.0.0.1";
    c->header = std::make_unique<HEADER>();
    c->header->host = "origin.test";
    c->header->port = 80;
    c->ctimeout = 5;
    c->timeout = 5;
    int near = -1;
    tcp_pair(&near, &browser);
    c->client = std::make_unique<Socket>(near);
    tcp_pair(&near, &origin);
    c->server = std::make_unique<Socket>(near);
  }
  ~Wire() {
    if (browser >= 0) close(browser);
    if (origin >= 0) close(origin);
    c->client.reset();
    connection_free(c);
  }
  bool failed() const { return (c->flags & CONN_FAILED) != 0; }
};

// The cache's answer for the object a test download fills.
int test_waiter_count = 0;
int test_waiters(CacheHandle*) {
  return test_waiter_count;
}

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_blocksize_ = options().block_size;
    options().block_size = 8192;
    if (global.logbuffer == nullptr) global.logbuffer = logbuffer_create(1000);
    logbuffer_clear(global.logbuffer);
  }
  void TearDown() override {
    options().block_size = saved_blocksize_;
    cache_object_waiters.remove(test_waiters);
  }
  static bool logged(const std::string& text) {
    ReadLock lock(global.logbuffer->lock);
    for (LOGBUFFER_ENTRY* e = global.logbuffer->newest; e != nullptr; e = e->older)
      if (std::strstr(e->line, text.c_str()) != nullptr) return true;
    return false;
  }

 private:
  int saved_blocksize_ = 8192;
};

// ---------------------------------------------------------------- net_transfer

TEST_F(TransferTest, MovesExactlyAKnownSizeAndLeavesWhatFollows) {
  Wire w;
  std::string body = pattern(300000);
  std::thread origin([&] { write_all(w.origin, body + "NEXT"); });
  std::string received;
  std::thread browser([&] { received = read_some(w.browser, body.size()); });
  EXPECT_EQ(net_transfer(w.c, Flow::to_client, static_cast<ssize_t>(body.size())),
            static_cast<ssize_t>(body.size()));
  origin.join();
  browser.join();
  EXPECT_TRUE(received == body) << "received " << received.size() << " bytes";
  EXPECT_FALSE(w.failed());
  char next[8] = {};
  EXPECT_EQ(w.c->server->Read(next, 4, 5), 4);
  EXPECT_STREQ(next, "NEXT") << "bytes after the body belong to the next response";
}

TEST_F(TransferTest, MovesUntilTheSourceEndsWhenTheSizeIsUnknown) {
  Wire w;
  std::string body = pattern(100000);
  std::thread origin([&] {
    write_all(w.origin, body);
    shutdown(w.origin, SHUT_WR);
  });
  std::string received;
  std::thread browser([&] { received = read_some(w.browser, body.size()); });
  EXPECT_EQ(net_transfer(w.c, Flow::to_client, -1), static_cast<ssize_t>(body.size()));
  origin.join();
  browser.join();
  EXPECT_TRUE(received == body);
  EXPECT_FALSE(w.failed());
  EXPECT_FALSE(logged("bytes unread")) << "the end of a body without a length is no error";
}

TEST_F(TransferTest, UploadsFromClientToServer) {
  Wire w;
  std::string body = pattern(50000, 3);
  write_all(w.browser, body);
  std::string received;
  std::thread origin([&] { received = read_some(w.origin, body.size()); });
  EXPECT_EQ(net_transfer(w.c, Flow::to_server, static_cast<ssize_t>(body.size())),
            static_cast<ssize_t>(body.size()));
  origin.join();
  EXPECT_TRUE(received == body);
}

TEST_F(TransferTest, SizeZeroMovesNothingAndIsNoFailure) {
  Wire w;
  write_all(w.origin, "untouched");
  EXPECT_EQ(net_transfer(w.c, Flow::to_client, 0), 0);
  EXPECT_FALSE(w.failed());
  EXPECT_EQ(w.c->keepalive, -1);
  EXPECT_EQ(read_some(w.browser, 1, 100ms), "");
}

TEST_F(TransferTest, ServerClosingEarlyFailsAKnownSizeTransfer) {
  Wire w;
  w.c->keepalive = 1;
  w.c->server_keepalive = 1;
  write_all(w.origin, pattern(1000));
  shutdown(w.origin, SHUT_WR);
  EXPECT_EQ(net_transfer(w.c, Flow::to_client, 5000), 1000);
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(w.c->keepalive, 0);
  EXPECT_EQ(w.c->server_keepalive, 0);
  EXPECT_TRUE(logged("[IP: 127.0.0.1] transfer failed"));
  EXPECT_EQ(read_some(w.browser, 1000).size(), 1000u) << "what came is passed on";
}

TEST_F(TransferTest, KeepsAPipelinedRequestArrivingDuringADownload) {
  Wire w;
  write_all(w.browser, "GET /next HTTP/1.1\r\n");
  const pid_t relay = qvtest::current_tid();
  const long blocks = qvtest::thread_blocks(relay);
  std::thread origin([&] {
    // The body comes once the transfer has seen the pipelined request and waits for the server.
    qvtest::wait_asleep(relay, blocks);
    write_all(w.origin, "0123456789");
  });
  EXPECT_EQ(net_transfer(w.c, Flow::to_client, 10), 10);
  origin.join();
  EXPECT_EQ(read_some(w.browser, 10), "0123456789");
  char line[64] = {};
  EXPECT_GT(w.c->client->GetLine(line, sizeof line, 1), 0);
  EXPECT_STREQ(line, "GET /next HTTP/1.1\r\n");
}

// A client that goes away during a download that others wait for does not stop it.
TEST_F(TransferTest, DownloadOutlivesItsClientOnlyWhenOthersWaitForTheObject) {
  struct Case {
    int waiters;
    bool continues;
  };
  for (Case k : {Case{2, true}, Case{1, false}}) {
    Wire w;
    test_waiter_count = k.waiters;
    cache_object_waiters.add(test_waiters);
    w.c->flags |= CONN_CACHING;
    close(w.browser);
    w.browser = -1;
    std::string body = pattern(40000);
    const pid_t relay = qvtest::current_tid();
    const long blocks = qvtest::thread_blocks(relay);
    std::thread origin([&] {
      // The body comes once the transfer has seen the client gone and waits for the server.
      qvtest::wait_asleep(relay, blocks);
      write_all(w.origin, body);
    });
    ssize_t moved = net_transfer(w.c, Flow::to_client, static_cast<ssize_t>(body.size()));
    origin.join();
    if (k.continues) {
      EXPECT_EQ(moved, static_cast<ssize_t>(body.size()));
      EXPECT_EQ(w.c->client, nullptr);
      EXPECT_TRUE(w.c->flags & CONN_CLIENT_GONE);
      EXPECT_FALSE(w.failed());
      EXPECT_TRUE(logged("allowing transfer with no client to continue"));
    } else {
      EXPECT_LT(moved, static_cast<ssize_t>(body.size()));
      EXPECT_NE(w.c->client, nullptr);
      EXPECT_TRUE(w.failed());
    }
  }
}

// ---------------------------------------------------------------- slow destinations

// The most bytes a socket held queued after any write.
struct QueueWatch {
  const Socket* socket = nullptr;
  unsigned most = 0;
};

int note_queue(void* arg, unsigned, const char*) {
  auto* watch = static_cast<QueueWatch*>(arg);
  watch->most = std::max(watch->most, watch->socket->out_len);
  return 0;
}

TEST_F(TransferTest, DestinationThatTakesNothingStopsTheReadingAndIsGivenUpAtTheTimeOut) {
  Wire w;
  w.c->timeout = 1;
  w.c->keepalive = 1;
  const std::string body = pattern(64 << 20);
  std::thread origin([&] { write_all(w.origin, body); });
  QueueWatch queue{w.c->client.get()};
  w.c->client->CallBackAdd(note_queue, &queue, SOCKET_EVENT_WRITE);
  auto transfer = std::async(std::launch::async, [&] {
    return net_transfer(w.c, Flow::to_client, static_cast<ssize_t>(body.size()));
  });
  bool ended = transfer.wait_for(30s) == std::future_status::ready;
  if (!ended) read_some(w.browser, body.size());  // lets the transfer end
  ssize_t moved = transfer.get();
  shutdown(w.origin, SHUT_RDWR);
  origin.join();
  ASSERT_TRUE(ended) << "the transfer still waits for a client that reads nothing";
  EXPECT_LT(moved, static_cast<ssize_t>(body.size() / 4));
  // Nothing more was read while the client had bytes it had not taken: its queue never held
  // more than the one piece that did not fit.
  EXPECT_LE(queue.most, 8192u);
  EXPECT_TRUE(w.c->client->failed);
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(w.c->keepalive, 0);
  EXPECT_TRUE(logged("took nothing for 1 seconds"));
  // What the socket counts as sent is what the client can still read, no more, no less.
  std::string got = read_some(w.browser, body.size(), 500ms);
  EXPECT_EQ(got.size(), w.c->client->bytes_out);
  EXPECT_TRUE(got == body.substr(0, got.size()));
}

TEST_F(TransferTest, SlowButSteadyDestinationGetsTheWholeBodyPastTheTimeOut) {
  Wire w;
  w.c->timeout = 1;
  const std::string body = pattern(4 << 20);
  std::thread origin([&] { write_all(w.origin, body); });
  QueueWatch queue{w.c->client.get()};
  w.c->client->CallBackAdd(note_queue, &queue, SOCKET_EVENT_WRITE);
  // Each read comes well within the time-out, the whole body takes longer than it.
  std::string received;
  std::thread browser([&] {
    char buf[65536];
    while (received.size() < body.size()) {
      pollfd p{w.browser, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      ssize_t n = read(w.browser, buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
      std::this_thread::sleep_for(20ms);
    }
  });
  EXPECT_EQ(net_transfer(w.c, Flow::to_client, static_cast<ssize_t>(body.size())),
            static_cast<ssize_t>(body.size()));
  origin.join();
  browser.join();
  EXPECT_FALSE(w.failed());
  EXPECT_TRUE(received == body) << received.size() << " of " << body.size();
  EXPECT_LE(queue.most, 8192u);
}

// ---------------------------------------------------------------- net_proxy

// What a peer read until the other end ended its side; `ended` is false when it went quiet for
// `idle` instead.
struct Received {
  std::string data;
  bool ended = false;
};

Received read_to_end(int fd, std::chrono::milliseconds idle = 5000ms) {
  Received r;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(idle.count())) <= 0) return r;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      r.ended = n == 0;
      return r;
    }
    r.data.append(buf, static_cast<size_t>(n));
  }
}

TEST_F(TransferTest, TunnelRelaysBothDirectionsUntilEachSideHasEnded) {
  Wire w;
  std::string up = pattern(600000, 1);
  std::string down = pattern(800000, 2);
  Received got_up;
  Received got_down;
  // Each side sends everything, ends its side and reads until the other side has ended too.
  std::thread browser([&] {
    std::thread writer([&] {
      write_all(w.browser, up);
      shutdown(w.browser, SHUT_WR);
    });
    got_down = read_to_end(w.browser);
    writer.join();
  });
  std::thread origin([&] {
    std::thread writer([&] {
      write_all(w.origin, down);
      shutdown(w.origin, SHUT_WR);
    });
    got_up = read_to_end(w.origin);
    writer.join();
  });
  ssize_t relayed = net_proxy(w.c, -1);
  browser.join();
  origin.join();
  EXPECT_EQ(relayed, static_cast<ssize_t>(up.size() + down.size()));
  EXPECT_TRUE(got_up.data == up) << got_up.data.size() << " of " << up.size();
  EXPECT_TRUE(got_down.data == down) << got_down.data.size() << " of " << down.size();
  EXPECT_TRUE(got_up.ended);
  EXPECT_TRUE(got_down.ended);
}

TEST_F(TransferTest, TunnelCarriesTheAnswerToASideThatHasEndedItsInput) {
  // A peer that answers only once it has read everything (the asking side half-closes), from
  // either end of the tunnel.
  const struct {
    const char* name;
    bool browser_asks;
  } cases[] = {{"browser half-closes", true}, {"origin half-closes", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w;
    const int asking = c.browser_asks ? w.browser : w.origin;
    const int answering = c.browser_asks ? w.origin : w.browser;
    const std::string question = pattern(30000, 3);
    Received heard;
    Received answer;
    std::thread asker([&] {
      write_all(asking, question);
      shutdown(asking, SHUT_WR);
      answer = read_to_end(asking);
    });
    std::thread answerer([&] {
      heard = read_to_end(answering);
      write_all(answering, "read " + std::to_string(heard.data.size()) + " bytes");
      shutdown(answering, SHUT_WR);
    });
    ssize_t relayed = net_proxy(w.c, -1);
    asker.join();
    answerer.join();
    EXPECT_TRUE(heard.ended);
    EXPECT_TRUE(heard.data == question) << heard.data.size();
    EXPECT_TRUE(answer.ended);
    EXPECT_EQ(answer.data, "read 30000 bytes");
    EXPECT_EQ(relayed, static_cast<ssize_t>(question.size() + answer.data.size()));
    EXPECT_FALSE(w.c->client->failed);
    EXPECT_FALSE(w.c->server->failed);
  }
}

TEST_F(TransferTest, HalfClosedTunnelEndsWhenTheOtherSideStaysSilent) {
  Wire w;
  w.c->timeout = 1;
  write_all(w.browser, "anyone there?");
  shutdown(w.browser, SHUT_WR);
  // The origin reads the question and never answers nor ends its side.
  auto relay = std::async(std::launch::async, [&] { return net_proxy(w.c, -1); });
  Received heard = read_to_end(w.origin, 10000ms);
  EXPECT_EQ(heard.data, "anyone there?");
  EXPECT_TRUE(heard.ended);
  if (relay.wait_for(30s) != std::future_status::ready) {
    // Wakes the relay so that the test can end.
    shutdown(w.c->client->fd, SHUT_RDWR);
    shutdown(w.c->server->fd, SHUT_RDWR);
    FAIL() << "the half-closed tunnel never ended";
  }
  EXPECT_EQ(relay.get(), 13);
}

TEST_F(TransferTest, BusyTunnelWritesNoErrorForAFullSendBuffer) {
  qvtest::NativeLog native;
  Wire w;
  // A small send buffer towards the client: writes certainly find it full now and then.
  int small = 4096;
  setsockopt(w.c->client->fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string down = pattern(2 << 20, 5);
  std::string got;
  std::thread origin([&] {
    write_all(w.origin, down);
    shutdown(w.origin, SHUT_WR);
  });
  // The browser starts reading only once the proxy's side towards it has filled up, so that a
  // fast reader on an idle machine cannot keep the buffer from ever being full.
  const int toward_browser = w.c->client->fd;
  std::thread browser([&] {
    qvtest::eventually([&] {
      pollfd p{toward_browser, POLLOUT, 0};
      return poll(&p, 1, 0) == 0;
    });
    got = read_some(w.browser, down.size());
  });
  net_proxy(w.c, static_cast<ssize_t>(down.size()));
  w.c->client->Flush();
  origin.join();
  browser.join();
  EXPECT_TRUE(got == down) << got.size() << " of " << down.size();
  bool congested = false;
  for (const std::string& line : native.lines()) {
    EXPECT_EQ(line.find("error: "), std::string::npos) << line;
    std::smatch m;
    if (std::regex_search(line, m, std::regex("net_proxy: .* fc: (\\d+)")))
      congested = std::stoi(m[1]) > 0;
  }
  EXPECT_TRUE(congested) << "the client side never had to wait: nothing was shown";
}

TEST_F(TransferTest, TunnelStopsExactlyAtItsLimit) {
  Wire w;
  write_all(w.origin, pattern(100));
  EXPECT_EQ(net_proxy(w.c, 10), 10);
  EXPECT_EQ(read_some(w.browser, 100, 300ms), pattern(100).substr(0, 10));
}

// ---------------------------------------------------------------- net_filebuf_read

TEST_F(TransferTest, ReadsAKnownSizeIntoABuffer) {
  Wire w;
  std::string body = pattern(70000);
  std::thread origin([&] { write_all(w.origin, body + "REST"); });
  Filebuf buf;
  EXPECT_EQ(net_filebuf_read(&buf, w.c, Flow::to_client, static_cast<int>(body.size())),
            static_cast<int>(body.size()));
  origin.join();
  EXPECT_TRUE(buf.view() == body);
  EXPECT_FALSE(w.failed());
}

TEST_F(TransferTest, ReadingUntilTheEndReportsZeroButKeepsTheBody) {
  Wire w;
  std::string body = pattern(30000);
  write_all(w.origin, body);
  shutdown(w.origin, SHUT_WR);
  Filebuf buf;
  EXPECT_EQ(net_filebuf_read(&buf, w.c, Flow::to_client, -1), 0);
  EXPECT_TRUE(buf.view() == body);
  EXPECT_FALSE(w.failed()) << "the end of an unsized body is no failure";
  EXPECT_FALSE(logged("failed to read pending")) << "nor an error worth a log line";
}

TEST_F(TransferTest, ShortBodyOfKnownSizeIsAFailedRead) {
  Wire w;
  w.c->keepalive = 1;
  write_all(w.origin, "partial");
  shutdown(w.origin, SHUT_WR);
  Filebuf buf;
  EXPECT_EQ(net_filebuf_read(&buf, w.c, Flow::to_client, 100), 0);
  EXPECT_EQ(buf.view(), "partial");
  // A truncated body must never pass as complete: it would be cached and kept alive.
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(w.c->keepalive, 0);
}

TEST_F(TransferTest, ReadingWithoutABufferDropsTheBytes) {
  Wire w;
  write_all(w.browser, pattern(5000));
  EXPECT_EQ(net_filebuf_read(nullptr, w.c, Flow::to_server, 5000), 5000);
  EXPECT_EQ(w.c->client->in_len, 0u);
}

// ---------------------------------------------------------------- sending

TEST_F(TransferTest, SendsABufferToEitherSide) {
  Wire w;
  Filebuf buf;
  buf.Add("to the server");
  EXPECT_EQ(net_filebuf_send(&buf, w.c, Flow::to_server), buf.size);
  EXPECT_EQ(read_some(w.origin, buf.size), "to the server");
  EXPECT_EQ(net_filebuf_send(&buf, w.c, Flow::to_client), buf.size);
  EXPECT_EQ(read_some(w.browser, buf.size), "to the server");
}

// A body read for one flow and sent on for the same flow reaches the peer across from the one
// that sent it, whichever way it goes: readers and senders take a flow the same way round.
TEST_F(TransferTest, ABodyReadAndSentForOneFlowReachesTheOtherPeer) {
  const struct Case {
    const char* what;
    Flow flow;
  } cases[] = {{"response body", Flow::to_client}, {"request body", Flow::to_server}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Wire w;
    const int sender = k.flow == Flow::to_client ? w.origin : w.browser;
    const int receiver = k.flow == Flow::to_client ? w.browser : w.origin;
    write_all(sender, "held body");
    Filebuf buf;
    ASSERT_EQ(net_filebuf_read(&buf, w.c, k.flow, 9), 9);
    EXPECT_EQ(net_filebuf_send_chunked(&buf, w.c, k.flow), 9);
    const std::string framed = "9\r\nheld body\r\n0\r\n\r\n";
    EXPECT_EQ(read_some(receiver, framed.size()), framed);
    EXPECT_EQ(read_some(sender, 1, 100ms), "") << "the body went back to where it came from";
  }
}

TEST_F(TransferTest, SendingToAGoneClientIsANoOp) {
  Wire w;
  w.c->flags |= CONN_CLIENT_GONE;
  Filebuf buf;
  buf.Add(pattern(1234));
  EXPECT_EQ(net_filebuf_send(&buf, w.c, Flow::to_client), 1234);
  EXPECT_EQ(net_filebuf_send_chunked(&buf, w.c, Flow::to_client), 1234);
  EXPECT_EQ(net_filebuf_send_chunked_p(&buf, w.c, Flow::to_client), 1234);
  EXPECT_EQ(read_some(w.browser, 1, 100ms), "");
}

TEST_F(TransferTest, SendsChunksOfAtMostTheBlockSize) {
  Wire w;
  std::string body = pattern(20000);
  Filebuf buf;
  buf.Add(body);
  std::string expected = "2000\r\n" + body.substr(0, 8192) + "\r\n2000\r\n" +
                         body.substr(8192, 8192) + "\r\ne20\r\n" + body.substr(16384) + "\r\n";
  EXPECT_EQ(net_filebuf_send_chunked_p(&buf, w.c, Flow::to_client), 20000);
  EXPECT_TRUE(read_some(w.browser, expected.size()) == expected);
  EXPECT_EQ(net_filebuf_send_chunked(&buf, w.c, Flow::to_client), 20000);
  EXPECT_TRUE(read_some(w.browser, expected.size() + 5) == expected + "0\r\n\r\n");
}

TEST_F(TransferTest, ChunkedSendingToAFrozenSocketLosesNothing) {
  Wire w;
  std::string body = pattern(20000);
  Filebuf buf;
  buf.Add(body);
  std::string expected = "2000\r\n" + body.substr(0, 8192) + "\r\n2000\r\n" +
                         body.substr(8192, 8192) + "\r\ne20\r\n" + body.substr(16384) +
                         "\r\n0\r\n\r\n";
  // Writes to a frozen socket are queued and report nothing sent; the body must still go out
  // whole once the socket is flushed.
  w.c->client->Freeze(true);
  EXPECT_EQ(net_filebuf_send_chunked(&buf, w.c, Flow::to_client), 20000);
  EXPECT_TRUE(read_some(w.browser, expected.size() + 1, 500ms) == expected);
}

TEST_F(TransferTest, ChunkedSendingStopsWithoutALastChunkWhenThePeerIsGone) {
  Wire w;
  close(w.browser);
  w.browser = -1;
  Filebuf buf;
  buf.Add(pattern(4 << 20));
  EXPECT_LT(net_filebuf_send_chunked(&buf, w.c, Flow::to_client), buf.size);
  EXPECT_TRUE(w.c->client->failed);
}

// ---------------------------------------------------------------- chunked bodies

TEST(ChunkSizeParse, AcceptsSizesWithExtensionsAndRefusesEverythingElse) {
  struct Case {
    const char* line;
    bool ok;
    uint64_t size;
  };
  const Case cases[] = {
      {"0\r\n", true, 0},
      {"1a\r\n", true, 26},
      {"1A", true, 26},
      {"ff \r\n", true, 255},
      {"  10\r\n", true, 16},
      {"10\n", true, 16},
      {"5;name=value\r\n", true, 5},
      {"5 ; quoted=\"a;b\"\r\n", true, 5},
      {"7fffffffffffffff\r\n", true, 0x7fffffffffffffffULL},
      {"0000000000000000000000000001\r\n", true, 1},
      {"", false, 0},
      {"\r\n", false, 0},
      {";ext\r\n", false, 0},
      {"-1\r\n", false, 0},
      {"+1\r\n", false, 0},
      {"0x10\r\n", false, 0},
      {"g\r\n", false, 0},
      {"1 2\r\n", false, 0},
      {"12abc\r\n", true, 0x12abc},
      {"12xyz\r\n", false, 0},
      {"1\r\r\n", false, 0},
      {"1\r\nx", false, 0},
      {"8000000000000000\r\n", false, 0},
      {"ffffffffffffffffff\r\n", false, 0},
      {"10000000000000000\r\n", false, 0},
  };
  for (const auto& c : cases) {
    uint64_t size = 12345;
    EXPECT_EQ(net_chunk_size_parse(c.line, std::strlen(c.line), &size), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(size, c.size) << c.line;
    }
  }
  // The length bounds the line: a digit beyond it is not read.
  uint64_t size = 0;
  EXPECT_TRUE(net_chunk_size_parse("1f", 1, &size));
  EXPECT_EQ(size, 1u);
}

const std::string kChunkedInput =
    "5;name=val\r\nhello\r\n"
    "1A\r\nabcdefghijklmnopqrstuvwxyz\r\n"
    "0\r\nX-Checksum: 1\r\nX-More: 2\r\n\r\n";

TEST_F(TransferTest, RechunksABodyAndReadsItsTrailers) {
  Wire w;
  w.c->keepalive = 1;
  write_all(w.origin, kChunkedInput + "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(net_transfer_chunked(w.c, Flow::to_client), 31);
  EXPECT_FALSE(w.failed());
  EXPECT_EQ(w.c->keepalive, 1);
  std::string expected = "5\r\nhello\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n";
  EXPECT_EQ(read_some(w.browser, expected.size()), expected);
  char line[64] = {};
  ASSERT_GT(w.c->server->GetLine(line, sizeof line, 1), 0);
  EXPECT_STREQ(line, "HTTP/1.1 200 OK\r\n") << "the trailers were consumed, nothing more";
}

TEST_F(TransferTest, RechunksALargeChunk) {
  Wire w;
  std::string body = pattern(250000);
  std::thread origin([&] {
    char head[32];
    std::snprintf(head, sizeof head, "%zx\r\n", body.size());
    write_all(w.origin, head + body + "\r\n0\r\n\r\n");
  });
  std::string received;
  std::string expected = std::string("3d090\r\n") + body + "\r\n0\r\n\r\n";
  std::thread browser([&] { received = read_some(w.browser, expected.size()); });
  EXPECT_EQ(net_transfer_chunked(w.c, Flow::to_client), static_cast<ssize_t>(body.size()));
  origin.join();
  browser.join();
  EXPECT_TRUE(received == expected);
}

TEST_F(TransferTest, DechunksABodyIntoABuffer) {
  Wire w;
  write_all(w.browser, kChunkedInput + "GET / HTTP/1.1\r\n");
  Filebuf buf;
  EXPECT_EQ(net_filebuf_read_chunked(&buf, w.c, Flow::to_server), 31);
  EXPECT_EQ(buf.view(), "helloabcdefghijklmnopqrstuvwxyz");
  EXPECT_FALSE(w.failed());
  char line[64] = {};
  ASSERT_GT(w.c->client->GetLine(line, sizeof line, 1), 0);
  EXPECT_STREQ(line, "GET / HTTP/1.1\r\n");
}

TEST_F(TransferTest, BoundedChunkedReadStopsAtTheLimitAndTheRestFollowsFramedOrBare) {
  const std::string body = "helloabcdefghijklmnopqrstuvwxyz";
  const struct {
    size_t limit;
    bool more;
    uint64_t chunk_left;
    std::string rest_framed;  // what the client gets of the rest, re-chunked
  } cases[] = {
      {3, true, 2, "2\r\nlo\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n"},
      {5, true, 26, "1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n"},
      {20, true, 11, "b\r\npqrstuvwxyz\r\n0\r\n\r\n"},
      {31, false, 0, ""},
      {1000, false, 0, ""},
  };
  for (const auto& c : cases) {
    for (bool unframed : {false, true}) {
      SCOPED_TRACE(std::to_string(c.limit) + (unframed ? " bare" : " framed"));
      Wire w;
      w.c->keepalive = 1;
      write_all(w.origin, kChunkedInput + "HTTP/1.1 200 OK\r\n");
      Filebuf buf;
      ChunkedRest rest;
      net_filebuf_read_chunked(&buf, w.c, Flow::to_client, c.limit, &rest);
      EXPECT_EQ(buf.view(), body.substr(0, std::min(c.limit, body.size())));
      EXPECT_EQ(rest.more, c.more);
      EXPECT_EQ(rest.chunk_left, c.chunk_left);
      if (rest.more) {
        EXPECT_EQ(net_transfer_chunked(w.c, Flow::to_client, &rest, unframed),
                  static_cast<ssize_t>(body.size() - c.limit));
        std::string expected = unframed ? body.substr(c.limit) : c.rest_framed;
        EXPECT_EQ(read_some(w.browser, expected.size() + 1, 200ms), expected);
      }
      EXPECT_FALSE(w.failed());
      EXPECT_EQ(w.c->keepalive, 1);
      char line[64] = {};
      ASSERT_GT(w.c->server->GetLine(line, sizeof line, 1), 0);
      EXPECT_STREQ(line, "HTTP/1.1 200 OK\r\n") << "the body and its trailers were consumed";
    }
  }
}

TEST_F(TransferTest, BoundedReadLeavesTheRestOfALongerBodyOnTheSource) {
  const std::string body = pattern(100000);
  const struct {
    const char* what;
    ssize_t size;  // -1: the body ends with the close
    size_t sent;
    size_t limit;
    bool more;
  } cases[] = {
      {"longer than the limit", 100000, 100000, 40000, true},
      {"exactly the limit", 40000, 40000, 40000, false},
      {"shorter than the limit", 30000, 30000, 40000, false},
      {"until the close, longer", -1, 100000, 40000, true},
      {"until the close, shorter", -1, 30000, 40000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Wire w;
    std::string sent = body.substr(0, c.sent);
    std::thread origin([&] {
      write_all(w.origin, sent);
      if (c.size == -1) shutdown(w.origin, SHUT_WR);
    });
    Filebuf buf;
    bool more = !c.more;
    ssize_t got = net_filebuf_read_upto(&buf, w.c, Flow::to_client, c.size, c.limit, &more);
    EXPECT_EQ(more, c.more);
    EXPECT_EQ(got, static_cast<ssize_t>(std::min(c.sent, c.limit)));
    EXPECT_TRUE(buf.view() == sent.substr(0, static_cast<size_t>(got)));
    EXPECT_FALSE(w.failed());
    if (more) {
      // The rest is still on the source, in order.
      std::string rest;
      std::thread browser([&] { rest = read_some(w.browser, c.sent - got); });
      net_transfer(w.c, Flow::to_client, c.size == -1 ? -1 : c.size - got);
      browser.join();
      EXPECT_TRUE(rest == sent.substr(static_cast<size_t>(got)));
    }
    origin.join();
  }
}

// Every framing fault is a bad message: the connection is marked failed and not kept.
TEST_F(TransferTest, BadFramingFailsTheTransfer) {
  std::string long_trailers = "0\r\n";
  for (int i = 0; i < 20; ++i) long_trailers += "X-Filler: " + std::string(1000, 'f') + "\r\n";
  long_trailers += "\r\n";
  struct Case {
    const char* what;
    std::string input;
  };
  const Case cases[] = {
      {"not hexadecimal", "zz\r\nhello\r\n0\r\n\r\n"},
      {"negative", "-5\r\nhello\r\n0\r\n\r\n"},
      {"with a 0x prefix", "0x5\r\nhello\r\n0\r\n\r\n"},
      {"empty size line", "\r\nhello\r\n0\r\n\r\n"},
      {"overflowing", "1ffffffffffffffff\r\nhello\r\n0\r\n\r\n"},
      {"stray text after the size", "5 x\r\nhello\r\n0\r\n\r\n"},
      {"size line too long", "5;" + std::string(5000, 'e') + "\r\nhello\r\n0\r\n\r\n"},
      {"no line end after the data", "5\r\nhelloX\r\n0\r\n\r\n"},
      {"data shorter than its size", "9\r\nhello"},
      {"no last chunk", "5\r\nhello\r\n"},
      {"trailers without end", "0\r\nX-T: 1\r\n"},
      {"trailers too long", long_trailers},
  };
  for (const auto& c : cases) {
    for (bool into_buffer : {false, true}) {
      Wire w;
      w.c->keepalive = 1;
      w.c->server_keepalive = 1;
      std::thread origin([&] {
        write_all(w.origin, c.input);
        shutdown(w.origin, SHUT_WR);
      });
      Filebuf buf;
      if (into_buffer)
        net_filebuf_read_chunked(&buf, w.c, Flow::to_client);
      else
        net_transfer_chunked(w.c, Flow::to_client);
      origin.join();
      EXPECT_TRUE(w.failed()) << c.what << (into_buffer ? " (buffered)" : " (streamed)");
      EXPECT_EQ(w.c->keepalive, 0) << c.what;
      EXPECT_EQ(w.c->server_keepalive, 0) << c.what;
      if (!into_buffer) {
        std::string sent = read_some(w.browser, 1 << 20, 200ms);
        EXPECT_EQ(sent.find("0\r\n\r\n"), std::string::npos)
            << c.what << ": a broken body must not be closed as complete";
      }
    }
  }
}

TEST_F(TransferTest, DeclaredChunkSizeNeverDecidesAnAllocation) {
  Wire w;
  write_all(w.origin, "7fffffffffffffff\r\nabc");
  shutdown(w.origin, SHUT_WR);
  Filebuf buf;
  EXPECT_EQ(net_filebuf_read_chunked(&buf, w.c, Flow::to_client), 0);
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(buf.size, 0);
  EXPECT_EQ(buf.capacity, 0u);
  EXPECT_TRUE(logged("too large to hold"));
}

// ---------------------------------------------------------------- unmodified bodies

// What the source's observers were told: how many bytes, and how many of them never entered
// user space (reported without the bytes).
struct PassageWatch {
  uint64_t bytes = 0;
  uint64_t unseen = 0;
};

int watch_passage(void* arg, unsigned len, const char* buf) {
  auto* watch = static_cast<PassageWatch*>(arg);
  watch->bytes += len;
  if (buf == nullptr) watch->unseen += len;
  return 0;
}

void watch_source(Wire& w, PassageWatch& watch) {
  w.c->server->CallBackAdd(watch_passage, &watch, SOCKET_EVENT_READ | SOCKET_OBSERVE_COUNT_ONLY);
}

TEST_F(TransferTest, UnmodifiedBodyPassesInTheKernelAfterWhatTheHeadReadTookAlong) {
  const std::string body = pattern(1 << 20);
  const struct {
    const char* what;
    bool length_known;
    size_t buffered;  // bytes of the body the head read had already taken
  } cases[] = {
      {"with a length", true, 0},
      {"with a length, partly read with the head", true, 3000},
      {"until the close", false, 0},
      {"until the close, partly read with the head", false, 20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Wire w;
    w.c->keepalive = 1;
    PassageWatch watch;
    watch_source(w, watch);
    w.c->server->PushFront(body.data(), static_cast<unsigned>(c.buffered));
    std::thread origin([&] {
      write_all(w.origin, body.substr(c.buffered) + (c.length_known ? "NEXT" : ""));
      if (!c.length_known) shutdown(w.origin, SHUT_WR);
    });
    std::string received;
    std::thread browser([&] { received = read_some(w.browser, body.size()); });
    ssize_t size = c.length_known ? static_cast<ssize_t>(body.size()) : -1;
    EXPECT_EQ(net_transfer(w.c, Flow::to_client, size, BodyPassage::unmodified),
              static_cast<ssize_t>(body.size()));
    origin.join();
    browser.join();
    EXPECT_TRUE(received == body) << "received " << received.size() << " bytes";
    EXPECT_FALSE(w.failed());
    EXPECT_EQ(w.c->keepalive, 1);
    EXPECT_EQ(w.c->client->bytes_out, body.size());
    EXPECT_EQ(watch.bytes, body.size());
    EXPECT_EQ(watch.unseen, body.size() - c.buffered) << "the body did not pass in the kernel";
    if (c.length_known) {
      char next[8] = {};
      EXPECT_EQ(w.c->server->Read(next, 4, 5), 4);
      EXPECT_STREQ(next, "NEXT") << "bytes after the body belong to the next response";
    }
  }
}

TEST_F(TransferTest, UnmodifiedChunkedBodyIsFramedInUserSpaceAndItsDataPassInTheKernel) {
  Wire w;
  w.c->keepalive = 1;
  PassageWatch watch;
  watch_source(w, watch);
  const std::string big = pattern(300000);
  std::thread origin([&] {
    write_all(w.origin, "493e0\r\n" + big + "\r\n" + kChunkedInput + "HTTP/1.1 200 OK\r\n");
  });
  const std::string expected =
      "493e0\r\n" + big + "\r\n5\r\nhello\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n";
  std::string received;
  std::thread browser([&] { received = read_some(w.browser, expected.size()); });
  EXPECT_EQ(net_transfer_chunked(w.c, Flow::to_client, nullptr, false, BodyPassage::unmodified),
            static_cast<ssize_t>(big.size() + 31));
  origin.join();
  browser.join();
  EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size();
  EXPECT_FALSE(w.failed());
  EXPECT_EQ(watch.bytes, big.size() + 31) << "observers see the data, never the framing";
  EXPECT_GT(watch.unseen, 0u);
  char line[64] = {};
  ASSERT_GT(w.c->server->GetLine(line, sizeof line, 1), 0);
  EXPECT_STREQ(line, "HTTP/1.1 200 OK\r\n");
}

TEST_F(TransferTest, BodiesThatSomethingWatchesOrThrottlesGoThroughUserSpace) {
  const std::string body = pattern(200000);
  struct Seen {
    std::string bytes;
  };
  const struct {
    const char* what;
    BodyPassage passage;
    std::function<void(Wire&, Seen&)> setup;
  } cases[] = {
      {"a body not declared unmodified", BodyPassage::in_user_space, [](Wire&, Seen&) {}},
      {"an observer of the bytes", BodyPassage::unmodified,
       [](Wire& w, Seen& seen) {
         w.c->server->CallBackAdd(
             [](void* arg, unsigned len, const char* buf) {
               static_cast<Seen*>(arg)->bytes.append(buf, len);
               return 0;
             },
             &seen, SOCKET_EVENT_READ);
       }},
      {"a bandwidth group on the client", BodyPassage::unmodified,
       [](Wire& w, Seen&) {
         auto* group = new LimitGroup(100 << 20);
         w.c->client->SetRate(nullptr, group);
         atom_release(group);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Wire w;
    PassageWatch watch;
    watch_source(w, watch);
    Seen seen;
    c.setup(w, seen);
    std::thread origin([&] { write_all(w.origin, body); });
    std::string received;
    std::thread browser([&] { received = read_some(w.browser, body.size()); });
    EXPECT_EQ(net_transfer(w.c, Flow::to_client, static_cast<ssize_t>(body.size()), c.passage),
              static_cast<ssize_t>(body.size()));
    origin.join();
    browser.join();
    EXPECT_TRUE(received == body);
    EXPECT_EQ(watch.bytes, body.size());
    EXPECT_EQ(watch.unseen, 0u);
    if (!seen.bytes.empty()) {
      EXPECT_TRUE(seen.bytes == body);
    }
  }
}

TEST_F(TransferTest, SplicedBodyStopsAtTheDownloadLimitWithoutPassingTheBytesPastIt) {
  Wire w;
  w.c->keepalive = 1;
  w.c->download_remaining = 100000;
  w.c->server->CallBackAdd(protocol_http_read_callback, w.c,
                           SOCKET_EVENT_READ | SOCKET_OBSERVE_COUNT_ONLY);
  const std::string body = pattern(1 << 20);
  std::thread origin([&] { write_all(w.origin, body); });
  ssize_t moved = net_transfer(w.c, Flow::to_client, static_cast<ssize_t>(body.size()),
                               BodyPassage::unmodified);
  shutdown(w.origin, SHUT_RDWR);
  origin.join();
  EXPECT_LT(moved, 100000);
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(w.c->keepalive, 0);
  std::string got = read_some(w.browser, body.size(), 300ms);
  EXPECT_EQ(got.size(), static_cast<size_t>(moved)) << "the refused read reached the client";
  EXPECT_TRUE(got == body.substr(0, got.size()));
}

TEST_F(TransferTest, SplicedBodyGivesUpAClientThatTakesNothingAndLeavesNothingBehind) {
  const std::string body = pattern(64 << 20);
  {
    Wire w;
    w.c->timeout = 1;
    w.c->keepalive = 1;
    std::thread origin([&] { write_all(w.origin, body); });
    auto transfer = std::async(std::launch::async, [&] {
      ssize_t moved = net_transfer(w.c, Flow::to_client, static_cast<ssize_t>(body.size()),
                                   BodyPassage::unmodified);
      // The worker's next body, through the same pipe, is its own and nothing else.
      Wire next;
      std::string small = pattern(50000, 9);
      write_all(next.origin, small);
      std::string got;
      std::thread browser([&] { got = read_some(next.browser, small.size() + 1, 500ms); });
      net_transfer(next.c, Flow::to_client, static_cast<ssize_t>(small.size()),
                   BodyPassage::unmodified);
      browser.join();
      EXPECT_TRUE(got == small) << got.size() << " bytes";
      return moved;
    });
    bool ended = transfer.wait_for(30s) == std::future_status::ready;
    if (!ended) read_some(w.browser, body.size());  // lets the transfer end
    ssize_t moved = transfer.get();
    shutdown(w.origin, SHUT_RDWR);
    origin.join();
    ASSERT_TRUE(ended) << "the transfer still waits for a client that reads nothing";
    EXPECT_LT(moved, static_cast<ssize_t>(body.size() / 4));
    EXPECT_TRUE(w.c->client->failed);
    EXPECT_TRUE(w.failed());
    EXPECT_EQ(w.c->keepalive, 0);
    EXPECT_TRUE(logged("took nothing for 1 seconds"));
    // What the socket counts as sent is what the client can still read, no more, no less.
    std::string got = read_some(w.browser, body.size(), 500ms);
    EXPECT_EQ(got.size(), w.c->client->bytes_out);
    EXPECT_TRUE(got == body.substr(0, got.size()));
  }
}

std::atomic<int> broken_pipes{0};

TEST_F(TransferTest, SplicedBodyToAClientThatHasGoneFailsWithoutASignal) {
  struct sigaction counting {};
  struct sigaction saved {};
  counting.sa_handler = [](int) { broken_pipes.fetch_add(1); };
  sigaction(SIGPIPE, &counting, &saved);
  broken_pipes = 0;
  {
    Wire w;
    w.c->keepalive = 1;
    const std::string body = pattern(16 << 20);
    std::thread origin([&] { write_all(w.origin, body); });
    std::thread browser([&] {
      read_some(w.browser, 100000);
      linger reset{1, 0};
      setsockopt(w.browser, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(w.browser);
      w.browser = -1;
    });
    ssize_t moved = net_transfer(w.c, Flow::to_client, static_cast<ssize_t>(body.size()),
                                 BodyPassage::unmodified);
    browser.join();
    shutdown(w.origin, SHUT_RDWR);
    origin.join();
    EXPECT_LT(moved, static_cast<ssize_t>(body.size()));
    EXPECT_TRUE(w.c->client->failed);
    EXPECT_TRUE(w.failed());
    EXPECT_EQ(w.c->keepalive, 0);
    // The reset shows in a send that fails, or, when it comes while the pipe is empty, in the
    // client's socket reporting it.
    EXPECT_TRUE(logged("net_transfer failed send to: 127.0.0.1") ||
                logged("failed read from: 127.0.0.1 ["));
  }
  EXPECT_EQ(broken_pipes.load(), 0);
  sigaction(SIGPIPE, &saved, nullptr);
}

// ---------------------------------------------------------------- SOCKS

// Echoes whatever each connection sends, on 127.0.0.1.
class EchoServer {
 public:
  EchoServer() {
    listener_ = loopback_listener(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    std::vector<std::thread> sessions;
    for (;;) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) break;
      sessions.emplace_back([fd] {
        char buf[4096];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) write_all(fd, std::string(buf, n));
        close(fd);
      });
    }
    for (auto& s : sessions) s.join();
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A connection record whose server socket is connected to a SOCKS server on `port`, asking for
// host:target_port.
struct SocksClient {
  CONNECTION_T* c = connection_new();

  SocksClient(int port, const char* host, int target_port) {
    c->ip = "127.0.0.1";
    c->header = std::make_unique<HEADER>();
    c->header->host = host;
    c->header->port = target_port;
    c->timeout = 5;
    int fd = net_connect("127.0.0.1", port, 5);
    EXPECT_GE(fd, 0);
    c->server = std::make_unique<Socket>(fd);
  }
  ~SocksClient() { connection_free(c); }

  // Sends text through the tunnel and returns what comes back.
  std::string echo(const std::string& text) {
    c->server->Write(text.data(), static_cast<int>(text.size()));
    std::string back(text.size(), '\0');
    int got = 0;
    while (got < static_cast<int>(text.size())) {
      int n = c->server->Read(back.data() + got, static_cast<int>(text.size()) - got, 5);
      if (n <= 0) break;
      got += n;
    }
    back.resize(static_cast<size_t>(got));
    return back;
  }
};

class SocksTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    dnscache_init();
    saved_user_ = options().run_user;
    std::snprintf(options().run_user, sizeof options().run_user, "%s", "quorvelin");
  }
  void TearDown() override {
    std::snprintf(options().run_user, sizeof options().run_user, "%s", saved_user_.c_str());
    TransferTest::TearDown();
  }

  EchoServer echo_;

 private:
  std::string saved_user_;
};

TEST_F(SocksTest, ConnectsThroughARealServer) {
  const struct {
    const char* version;
    int (*handshake)(CONNECTION_T*);
    std::string unsendable;  // a destination this version cannot ask the server for
    int unsendable_result;
  } cases[] = {
      // Version 4 carries an address: a name that does not resolve here cannot be asked for.
      {"socks4", proxy_socks4, "no-such-host.invalid", -3},
      // A name that cannot be sent whole is refused rather than cut to another name.
      {"socks5", proxy_socks5, std::string(256, 'a'), -2},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.version);
    int blocked = qvtest::free_port();
    qvtest::SocksServer socks(qvtest::SocksServer::Auth::none, blocked);
    ASSERT_TRUE(socks.ready()) << socks.error();
    const std::string ping = std::string("ping through ") + k.version;
    for (const char* host : {"127.0.0.1", "localhost"}) {
      SocksClient client(socks.port(), host, echo_.port());
      ASSERT_EQ(k.handshake(client.c), 1) << host;
      EXPECT_EQ(client.echo(ping), ping);
    }
    SocksClient refused(socks.port(), "127.0.0.1", blocked);
    EXPECT_EQ(k.handshake(refused.c), -2);
    SocksClient unsendable(socks.port(), k.unsendable.c_str(), echo_.port());
    EXPECT_EQ(k.handshake(unsendable.c), k.unsendable_result);
  }
}

TEST_F(SocksTest, Socks5ServerDemandingAUserIsRefusedWithoutCredentials) {
  qvtest::SocksServer socks(qvtest::SocksServer::Auth::username);
  ASSERT_TRUE(socks.ready()) << socks.error();
  SocksClient anonymous(socks.port(), "127.0.0.1", echo_.port());
  EXPECT_EQ(proxy_socks5(anonymous.c), -2);
  SocksClient wrong(socks.port(), "127.0.0.1", echo_.port());
  wrong.c->forward_user = "no-such-user-here";
  wrong.c->forward_password = "not-the-password";
  EXPECT_EQ(proxy_socks5(wrong.c), -2);
}

// Replies that a well-behaved server does not give, played by a scripted peer on loopback: it
// records what it received and answers with fixed bytes, each answer sent separately.
class ScriptedPeer {
 public:
  // The client is the constructing thread.
  ScriptedPeer(std::vector<std::string> answers, int reads_between = 1)
      : answers_(std::move(answers)) {
    listener_ = loopback_listener(&port_);
    const pid_t client = qvtest::current_tid();
    thread_ = std::thread([this, reads_between, client] {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      for (const auto& answer : answers_) {
        for (int i = 0; i < reads_between; ++i) take(fd);
        long blocks = qvtest::thread_blocks(client);
        write_all(fd, answer);
        // The next answer (or the end) comes once the client has taken this one and waits.
        qvtest::wait_asleep(client, blocks);
      }
      // The script is over: the client sees the end, and whatever else it sends is recorded
      // until it hangs up.
      shutdown(fd, SHUT_WR);
      while (take(fd)) {
      }
      close(fd);
    });
  }
  ~ScriptedPeer() {
    finish();
    close(listener_);
  }
  int port() const { return port_; }
  // Everything the client sent, once it has hung up.
  std::string received() {
    finish();
    std::lock_guard<std::mutex> guard(lock_);
    return received_;
  }

 private:
  void finish() {
    if (!thread_.joinable()) return;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
  }

  bool take(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return false;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    std::lock_guard<std::mutex> guard(lock_);
    received_.append(buf, static_cast<size_t>(n));
    return true;
  }

  std::vector<std::string> answers_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex lock_;
  std::string received_;
};

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

TEST_F(SocksTest, Socks4RepliesMapToResults) {
  struct Case {
    std::vector<std::string> answers;
    int result;
  };
  const Case cases[] = {
      {{bytes({0, 0x5a, 0, 0, 0, 0, 0, 0})}, 1},
      {{bytes({0, 0x5b, 0, 0, 0, 0, 0, 0})}, -2},
      {{bytes({0, 0x5c, 0, 0, 0, 0, 0, 0})}, -4},
      {{bytes({0, 0x5d, 0, 0, 0, 0, 0, 0})}, -4},
      {{bytes({0, 0x42, 0, 0, 0, 0, 0, 0})}, -1},
      {{bytes({0, 0x5a, 0})}, -2},  // short reply, then the peer hangs up
      // TCP may deliver a reply in pieces; a granted reply split in two is still granted.
      {{bytes({0, 0x5a, 0, 0}), bytes({0, 0, 0, 0})}, 1},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer(c.answers, 0);
    SocksClient client(peer.port(), "127.0.0.1", 8080);
    EXPECT_EQ(proxy_socks4(client.c), c.result);
    client.c->server->failed = true;
    client.c->server.reset();
    EXPECT_EQ(peer.received(),
              bytes({4, 1, 0x1f, 0x90, 127, 0, 0, 1}) + "quorvelin" + std::string(1, '\0'));
  }
}

TEST_F(SocksTest, Socks5MethodChoiceAndCredentials) {
  // The server picks user name and password, but none is configured: nothing more is sent.
  {
    ScriptedPeer peer({bytes({5, 2})});
    SocksClient client(peer.port(), "origin.test", 80);
    EXPECT_EQ(proxy_socks5(client.c), -2);
    client.c->server->failed = true;
    client.c->server.reset();
    EXPECT_EQ(peer.received(), bytes({5, 2, 0, 2}));
  }
  // No acceptable method.
  {
    ScriptedPeer peer({bytes({5, 0xff})});
    SocksClient client(peer.port(), "origin.test", 80);
    EXPECT_EQ(proxy_socks5(client.c), -2);
  }
  // Credentials go out in the sub-negotiation; a refusal fails, an acceptance goes on.
  for (int status : {1, 0}) {
    ScriptedPeer peer(
        {bytes({5, 2}), bytes({1, status}), bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80})});
    SocksClient client(peer.port(), "origin.test", 80);
    client.c->forward_user = "alice";
    client.c->forward_password = "s3cret";
    EXPECT_EQ(proxy_socks5(client.c), status == 0 ? 1 : -2);
    client.c->server->failed = true;
    client.c->server.reset();
    std::string expected = bytes({5, 2, 0, 2}) + bytes({1, 5}) + "alice" + bytes({6}) + "s3cret";
    if (status == 0) expected += bytes({5, 1, 0, 3, 11}) + "origin.test" + bytes({0, 80});
    EXPECT_EQ(peer.received(), expected);
  }
}

// The bound address is read by its type, exactly, so that the first tunnelled bytes stay intact.
TEST_F(SocksTest, Socks5ReadsTheBoundAddressByItsType) {
  struct Case {
    const char* what;
    std::string reply;
    int result;
  };
  const Case cases[] = {
      {"IPv4", bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90}), 1},
      {"IPv6", bytes({5, 0, 0, 4}) + std::string(16, '\1') + bytes({0, 80}), 1},
      {"domain", bytes({5, 0, 0, 3, 4}) + "host" + bytes({0, 80}), 1},
      {"unknown type", bytes({5, 0, 0, 9, 0, 80}), 1},
      {"refused", bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), -2},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({bytes({5, 0}), c.reply + "BANNER"});
    SocksClient client(peer.port(), "origin.test", 80);
    EXPECT_EQ(proxy_socks5(client.c), c.result) << c.what;
    if (c.result != 1) continue;
    char banner[8] = {};
    EXPECT_EQ(client.c->server->Read(banner, 6, 2), 6) << c.what;
    EXPECT_STREQ(banner, "BANNER") << c.what;
  }
  // A reply cut short fails.
  ScriptedPeer peer({bytes({5, 0}), bytes({5, 0, 0, 1, 10, 0})});
  SocksClient client(peer.port(), "origin.test", 80);
  EXPECT_EQ(proxy_socks5(client.c), -2);
}

}  // namespace

/*
 * Checks the Socket class against real descriptors: a socket pair or TCP pair from the test
 * harness, with a Peer driving the far end. The tests cover input and output buffer sizing, reads
 * that mix pushed-back and buffered bytes with fresh ones, and line cutting and length bounds in
 * GetLine. They also cover queued and frozen writes with Flush, send time-outs, rate limits shared
 * through LimitGroup, and observers registered by event mask. The rest covers byte counters,
 * transfer to a Filebuf, and the blocking and TCP options a socket applies to its descriptor.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/filebuf.h"
#include "base/limit_group.h"
#include "core/options.h"
#include "harness.h"
#include "net/socket_options.h"
#include "peer.h"
#include "socket_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of wall-clock time cannot shorten or stretch the elapsed
// milliseconds that the timing checks compare against.
long ms_since(Clock::time_point t0) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
}

using qvtest::Connection;
using qvtest::pattern;
using qvtest::Peer;
using qvtest::record;
using qvtest::Recorder;
using qvtest::tcp_pair;
using qvtest::unix_pair;
using qvtest::wait_readable;

// Records writes without telling an error from a push.
int record_push_or_bytes(void* arg, unsigned len, const char* buf) {
  // The opaque argument given to CallBackAdd comes back here and is taken to be a Recorder.
  auto* r = static_cast<Recorder*>(arg);
  r->calls++;
  // A length of unsigned -1 is counted as a push and never appended, so writes.bytes below holds
  // only real bytes.
  if (len == static_cast<unsigned>(-1))
    r->pushes++;
  else
    r->bytes.append(buf, len);
  // Always answers 0, so this observer never refuses a write.
  return 0;
}

// ---------------------------------------------------------------------------

TEST(SocketBuffers, ResizeKeepsBlocksWithinOneStepAndClearKeepsSmallOnes) {
  // Each step resizes to n, or clears when n is 0, then states the length and capacity the buffer
  // must show.
  struct Step {
    unsigned n;  // 0 means Clear
    unsigned len;
    unsigned capacity;
  };
  // Capacities round up to multiples of 65536: 65537 gives 131072 and 200000 gives 262144, and 100
  // after 70000 shrinks back to 65536. Clear keeps a 65536 block with length 0, but after the
  // 262144 block it frees everything, leaving capacity 0 and a null pointer.
  const Step steps[] = {
      {1, 1, 65536},
      {65536, 65536, 65536},
      {65537, 65537, 131072},
      {131072, 131072, 131072},
      {70000, 70000, 131072},
      {100, 100, 65536},
      {0, 0, 65536},
      {200000, 200000, 262144},
      {0, 0, 0},
  };
  // Runs the same table on the input buffer (0) and the output buffer (1), read through their
  // separate fields.
  for (int which : {0, 1}) {
    Socket s;
    std::string expected;
    for (const Step& step : steps) {
      SCOPED_TRACE("which " + std::to_string(which) + " n " + std::to_string(step.n));
      if (step.n == 0)
        s.Clear(which);
      else
        s.Resize(step.n, which);
      unsigned len = which ? s.out_len : s.in_len;
      unsigned cap = which ? s.out_capacity : s.in_capacity;
      char* data = which ? s.out_data : s.in_data;
      EXPECT_EQ(len, step.len);
      EXPECT_EQ(cap, step.capacity);
      // The data pointer must be null exactly when no capacity is held.
      EXPECT_EQ(data == nullptr, step.capacity == 0);
      // Contents survive a reallocation up to the shorter of old and new.
      size_t keep = std::min<size_t>(expected.size(), len);
      if (keep) {
        EXPECT_EQ(0, std::memcmp(data, expected.data(), keep));
      }
      // Refills with a fresh pattern of the new length, so the next step can check that a
      // reallocation kept it.
      expected = pattern(len);
      if (len) std::memcpy(data, expected.data(), len);
    }
  }
}

TEST(SocketRead, BufferedBytesAreServedWithoutTouchingTheDescriptor) {
  Socket s;  // no descriptor: any system read would fail
  const std::string data = pattern(25);
  // Bytes pushed to the front fill the input buffer directly, so no descriptor is needed for the
  // reads below.
  s.PushFront(data.data(), 25);
  char buf[32] = {};
  ASSERT_EQ(s.Read(buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), data.substr(0, 10));
  EXPECT_EQ(s.in_len, 15u);
  // The third argument is a time limit; 15 bytes are still buffered, so the read does not wait.
  ASSERT_EQ(s.Read(buf, 15, 5), 15);
  EXPECT_EQ(std::string(buf, 15), data.substr(10));
  EXPECT_EQ(s.in_len, 0u);
  // With the buffer empty, the read has to go to the missing descriptor and returns -1.
  EXPECT_EQ(s.Read(buf, 5), -1);
  // Pushed-back bytes are not counted as traffic, so bytes_in stays 0.
  EXPECT_EQ(s.bytes_in, 0u);
}

TEST(SocketRead, SurplusOfOneReadStaysBufferedForTheNext) {
  Connection c = unix_pair();
  Socket s(c.mine);
  Peer peer(c.peer);
  const std::string data = pattern(100);
  ASSERT_TRUE(peer.Send(data));
  char buf[256];
  // One system read takes all 100 bytes, delivers 10 and keeps 90 in the input buffer.
  ASSERT_EQ(s.Read(buf, 10, 5), 10);
  EXPECT_EQ(std::string(buf, 10), data.substr(0, 10));
  EXPECT_EQ(s.in_len, 90u);
  // Non-blocking, so the second read returns only the 90 buffered bytes instead of waiting for
  // 200.
  s.Blocking(false);
  ASSERT_EQ(s.Read(buf, 200), 90);
  EXPECT_EQ(std::string(buf, 90), data.substr(10));
  // bytes_in counts what the descriptor delivered (100), not what Read returned.
  EXPECT_EQ(s.bytes_in, 100u);
}

TEST(SocketRead, PushedBackBytesComeBeforeFreshOnes) {
  Connection c = unix_pair();
  Socket s(c.mine);
  Peer peer(c.peer);
  ASSERT_TRUE(peer.Send("world"));
  s.PushFront("lo ", 3);
  // Each push goes in front of what is already buffered, so "hel" ends up before "lo ", and both
  // come before the peer's "world".
  s.PushFront("hel", 3);
  char buf[16];
  ASSERT_EQ(s.Read(buf, 11, 5), 11);
  EXPECT_EQ(std::string(buf, 11), "hello world");
}

TEST(SocketRead, SilentPeerTimesOutWithZero) {
  Connection c = unix_pair();
  Socket s(c.mine);
  Peer peer(c.peer);
  char buf[16];
  // A time-out returns 0 and, unlike an error, leaves the socket not failed.
  EXPECT_EQ(s.Read(buf, 10, 1), 0);
  EXPECT_FALSE(s.failed);
}

TEST(SocketRead, ClosedPeerGivesZeroWithoutWaiting) {
  Connection c = tcp_pair();
  // tcp_pair reports a negative descriptor when it cannot connect, so each TCP test stops here in
  // that case.
  ASSERT_GE(c.mine, 0);
  Socket s(c.mine);
  Peer peer(c.peer);
  peer.Close();
  char buf[16];
  auto t0 = Clock::now();
  EXPECT_EQ(s.Read(buf, 10, 30), 0);
  // A closed peer reads as end of stream at once; 10 s is far below the 30 s limit passed to Read.
  EXPECT_LT(ms_since(t0), 10000);  // nowhere near the 30 s time limit
}

TEST(SocketRead, LastBytesOfAPeerThatHungUpAreDelivered) {
  // A socket pair reports the hang-up together with the unread bytes.
  Connection c = unix_pair();
  Socket s(c.mine);
  Peer peer(c.peer);
  ASSERT_TRUE(peer.Send("tail"));
  peer.Close();
  char buf[16];
  ASSERT_EQ(s.Read(buf, 10, 5), 4);
  EXPECT_EQ(std::string(buf, 4), "tail");
  // After the tail, the read may see end of stream (0) or an error (-1).
  EXPECT_LE(s.Read(buf, 10, 5), 0);
}

TEST(SocketRead, ReadGroupLimitsEachRead) {
  Connection c = unix_pair();
  Socket s(c.mine);
  Peer peer(c.peer);
  // 1000 bytes a second in 100 ms windows gives at most 100 bytes per read.
  auto* group = new LimitGroup(1000);  // 100 bytes per window
  // The first argument of SetRate limits reads and the second limits writes; here only reads are
  // limited.
  s.SetRate(group, nullptr);
  // The socket holds its own reference, as the LimitGroup test below counts, so the creator's
  // reference can go at once.
  atom_release(group);
  ASSERT_TRUE(peer.Send(pattern(1000)));
  char buf[1000];
  std::string got;
  // At least three windows of 100 bytes; each read must stay within one window, and order is kept.
  while (got.size() < 300) {
    int k = s.Read(buf, sizeof(buf), 5);
    ASSERT_GT(k, 0);
    EXPECT_LE(k, 100);
    got.append(buf, static_cast<size_t>(k));
  }
  EXPECT_EQ(got, pattern(1000).substr(0, got.size()));
}

// ---------------------------------------------------------------------------

TEST(SocketGetLine, CopiesCutsAndTerminatesLines) {
  // Each case sends input, calls GetLine with buffer size len, and expects the result and the
  // NUL-terminated text.
  struct Case {
    const char* input;
    int len;
    int result;
    const char* text;
  };
  // When a line does not fit in len-1 bytes plus a terminator, the result is len and the text is
  // the first len-1 bytes. For "abcdefg\r\n" with len 5 that gives 5 and "abcd", and the rest of
  // the line is dropped. "abc\n" fits whole and gives 4.
  const Case cases[] = {
      {"hello\r\nnext\n", 64, 7, "hello\r\n"}, {"hello\nnext\n", 64, 6, "hello\n"},
      {"abcdefg\r\nnext\n", 5, 5, "abcd"},  // rest of the line dropped
      {"abcd\nnext\n", 5, 5, "abcd"},       // exactly len: the line feed gives way
      {"abc\nnext\n", 5, 4, "abc\n"},          {"\nnext\n", 8, 1, "\n"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.input);
    Connection c = unix_pair();
    Socket s(c.mine);
    Peer peer(c.peer);
    ASSERT_TRUE(peer.Send(tc.input));
    char buf[80];
    // Fills with 'Z' so that EXPECT_STREQ can only pass if GetLine wrote a terminator.
    std::memset(buf, 'Z', sizeof(buf));
    ASSERT_EQ(s.GetLine(buf, tc.len, 5), tc.result);
    EXPECT_STREQ(buf, tc.text);
    // The second line comes back whole, which shows the cut line's leftover was consumed and not
    // left buffered.
    ASSERT_EQ(s.GetLine(buf, sizeof(buf), 5), 5);
    EXPECT_STREQ(buf, "next\n");
  }
}

TEST(SocketGetLine, MinusOneDropsOneLine) {
  Connection c = unix_pair();
  Socket s(c.mine);
  Peer peer(c.peer);
  ASSERT_TRUE(peer.Send("drop me\r\nkeep\n"));
  char buf[32];
  // A null buffer with length -1 discards one line, so the next call gets "keep\n" and nothing
  // stays buffered.
  EXPECT_GE(s.GetLine(nullptr, -1, 5), 0);
  ASSERT_EQ(s.GetLine(buf, sizeof(buf), 5), 5);
  EXPECT_STREQ(buf, "keep\n");
  EXPECT_EQ(s.in_len, 0u);
}

TEST(SocketGetLine, LineArrivingInPiecesIsJoined) {
  Connection c = unix_pair();
  Socket s(c.mine);
  Peer peer(c.peer);
  const pid_t reader = qvtest::current_tid();
  // The writer sends "par", then sends the rest only after wait_asleep reports the reader asleep
  // again, measured against the count taken before the first send. GetLine therefore has to keep
  // the partial piece and wait.
  std::thread writer([&] {
    long blocks = qvtest::thread_blocks(reader);
    peer.Send("par");
    qvtest::wait_asleep(reader, blocks);  // the first piece is taken, the rest awaited
    peer.Send("tial\r\nrest");
  });
  char buf[32];
  int k = s.GetLine(buf, sizeof(buf), 5);
  writer.join();
  // 9 is the length of "partial\r\n"; the "rest" after it stays in the input buffer.
  ASSERT_EQ(k, 9);
  EXPECT_STREQ(buf, "partial\r\n");
  EXPECT_EQ(std::string(s.in_data, s.in_len), "rest");
}

TEST(SocketGetLine, SilentPeerTimesOutWithZero) {
  Connection c = unix_pair();
  Socket s(c.mine);
  Peer peer(c.peer);
  char buf[32];
  EXPECT_EQ(s.GetLine(buf, sizeof(buf), 1), 0);
}

TEST(SocketGetLine, LinesLongerThanTheBoundAreRefusedAndKept) {
  struct Case {
    // line and body are alternatives: a line of line-1 'x' bytes plus a line feed, or body 'y'
    // bytes with no line feed.
    size_t line;  // bytes including the line feed; 0 = no line feed at all
    size_t body;  // bytes sent when there is no line feed
    unsigned max;
    bool refused;
  };
  const Case cases[] = {
      {100, 0, 100, false},  // exactly at the bound
      {101, 0, 100, true},   // one byte over, although its line feed is there
      {0, 300, 100, true},   // no line feed, more than the bound
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.line) + "/" + std::to_string(tc.body));
    Connection c = unix_pair();
    Socket s(c.mine);
    Peer peer(c.peer);
    std::string sent = tc.line ? std::string(tc.line - 1, 'x') + "\n" : std::string(tc.body, 'y');
    ASSERT_TRUE(peer.Send(sent));
    std::vector<char> buf(1024);
    // Cleared first, so EMSGSIZE can only come from GetLine.
    errno = 0;
    int k = s.GetLine(buf.data(), static_cast<int>(buf.size()), 5, tc.max);
    if (tc.refused) {
      EXPECT_EQ(k, -1);
      EXPECT_EQ(errno, EMSGSIZE);
      // Nothing was thrown away.
      EXPECT_EQ(std::string(s.in_data, s.in_len), sent);
    } else {
      EXPECT_EQ(k, static_cast<int>(tc.line));
      EXPECT_EQ(std::string(buf.data()), sent);
    }
  }
}

TEST(SocketGetLine, EndlessLineStopsAtTheDefaultBound) {
  Connection c = unix_pair();
  Peer peer(c.peer);
  // 4 MiB with no line feed is more than a socket pair buffers, so the send runs on its own thread
  // and blocks while the socket reads.
  std::thread writer([&] { peer.Send(std::string(4 << 20, 'z')); });
  {
    Socket s(c.mine);
    char buf[128];
    errno = 0;
    EXPECT_EQ(s.GetLine(buf, sizeof(buf), 5), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    // Reading stops at the first read that crosses SOCKET_MAX_LINE, so at most one block of
    // options().block_size lies past the bound.
    EXPECT_GE(s.in_len, SOCKET_MAX_LINE);
    EXPECT_LT(s.in_len, SOCKET_MAX_LINE + static_cast<unsigned>(options().block_size));
  }  // closing our end lets the writer fail and finish
  writer.join();
}

// ---------------------------------------------------------------------------

TEST(SocketWrite, FrozenSocketQueuesEverythingUntilFlush) {
  Connection c = unix_pair();
  Socket s(c.mine);
  Peer peer(c.peer);
  // Frozen, every write is only queued, and returns 0 with nothing reaching the peer.
  s.Freeze(true);
  EXPECT_EQ(s.Write("one ", 4), 0);
  EXPECT_EQ(s.Write("two ", 4), 0);
  EXPECT_EQ(s.Write("three", 5), 0);
  EXPECT_EQ(peer.ReadNow(), "");
  EXPECT_EQ(s.out_len, 13u);
  // Flush sends all 13 queued bytes in order and also unfreezes the socket.
  EXPECT_EQ(s.Flush(), 0);
  EXPECT_FALSE(s.frozen);
  EXPECT_EQ(s.out_len, 0u);
  EXPECT_EQ(peer.ReadExact(13), "one two three");
  EXPECT_EQ(s.bytes_out, 13u);
}

TEST(SocketWrite, BytesThatWouldBlockAreQueuedAndFlushedInOrder) {
  Connection c = unix_pair();
  Peer peer(c.peer);
  // 4 MiB is more than the pair can buffer, so a non-blocking write takes only part of it and
  // queues the rest.
  const std::string big = pattern(4 << 20);
  std::string received;
  std::thread reader;
  {
    Socket s(c.mine);
    s.Blocking(false);
    int k = s.Write(big.data(), static_cast<int>(big.size()));
    ASSERT_GT(k, 0);
    ASSERT_LT(k, static_cast<int>(big.size()));
    EXPECT_EQ(s.out_len, big.size() - static_cast<size_t>(k));
    // The queue is full and the peer is not reading: this one hits EAGAIN
    // and still keeps its bytes.
    EXPECT_EQ(s.Write("TAIL", 4), -1);
    EXPECT_FALSE(s.failed);
    EXPECT_EQ(s.out_len, big.size() - static_cast<size_t>(k) + 4);
    // The peer starts reading only after the queue is built, so Flush has someone to drain to.
    reader = std::thread([&] { received = peer.ReadAll(); });
    EXPECT_EQ(s.Flush(), 0);
    EXPECT_EQ(s.bytes_out, big.size() + 4);
  }
  reader.join();
  ASSERT_EQ(received.size(), big.size() + 4);
  // EXPECT_TRUE keeps a mismatch from printing both multi-megabyte strings.
  EXPECT_TRUE(received == big + "TAIL");
}

TEST(SocketWrite, DeadPeerMarksTheSocketFailedAndFlushDropsTheQueue) {
  Connection c = tcp_pair();
  ASSERT_GE(c.mine, 0);
  Socket s(c.mine);
  Peer peer(c.peer);
  Recorder errors;
  // The error observer must be called when the write fails.
  s.CallBackAdd(record, &errors, SOCKET_EVENT_ERROR);
  peer.Close();
  const std::string chunk = pattern(1000);
  // The reset arrives a moment after the close; writes fail from then on.
  int result = 0;
  // Retries until a write fails, because TCP reports the reset only after the close reaches it.
  qvtest::eventually([&] {
    result = s.Write(chunk.data(), static_cast<int>(chunk.size()));
    return result == -1;
  });
  ASSERT_EQ(result, -1);
  EXPECT_TRUE(s.failed);
  EXPECT_GE(errors.errors, 1);
  // The failed write still left bytes queued; Flush on a failed socket returns -1 and drops them.
  EXPECT_GT(s.out_len, 0u);
  EXPECT_EQ(s.Flush(), -1);
  EXPECT_EQ(s.out_len, 0u);
}

// A peer that takes nothing must not hold a blocking send or a flush for ever: each gives up
// after the send time-out, marks the socket failed and drops what is queued.
TEST(SocketWrite, SendsGiveUpOnAPeerThatTakesNothingWithinTheSendTimeOut) {
  // Covers both paths: bytes queued by a non-blocking write then flushed, and a blocking write
  // that has to come back early.
  for (bool through_flush : {true, false}) {
    SCOPED_TRACE(through_flush ? "queued bytes flushed" : "a blocking write, then a flush");
    Connection c = tcp_pair();
    ASSERT_GE(c.mine, 0);
    Peer peer(c.peer);
    Socket s(c.mine);
    // Set_send_timeout(1) gives the send a one-second time-out.
    s.Set_send_timeout(1);
    // 32 MiB cannot fit in kernel buffers, so the send must stall on a peer that never reads.
    const std::string big = pattern(32 << 20);
    // Runs on its own thread so the test can bound the wait at 30 s.
    auto send = std::async(std::launch::async, [&] {
      if (through_flush) {
        s.Blocking(false);
        s.Write(big.data(), static_cast<int>(big.size()));
        return s.Flush();
      }
      s.Blocking(true);
      int written = s.Write(big.data(), static_cast<int>(big.size()));
      EXPECT_LT(written, static_cast<int>(big.size())) << "the write came back before its end";
      return s.Flush();
    });
    bool gave_up = send.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // A std::async future blocks in its destructor until the task ends, so a stuck send has to be
    // released by draining the peer.
    if (!gave_up) {
      // Let the send finish so the test can end.
      std::thread([fd = peer.fd()] {
        char buf[65536];
        while (read(fd, buf, sizeof buf) > 0) {
        }
      }).detach();
    }
    ASSERT_TRUE(gave_up) << "the send is still waiting for a peer that reads nothing";
    EXPECT_EQ(send.get(), -1);
    EXPECT_TRUE(s.failed);
    EXPECT_EQ(s.out_len, 0u);
    // The time-out stopped the send before everything reached the peer.
    EXPECT_LT(s.bytes_out, big.size());
  }
}

TEST(SocketWrite, SendTimeOutOnlyLimitsAPeerThatStopsTakingBytes) {
  Connection c = tcp_pair();
  ASSERT_GE(c.mine, 0);
  Peer peer(c.peer);
  Socket s(c.mine);
  s.Set_send_timeout(1);
  EXPECT_EQ(s.Get_send_timeout(), 1);
  // A reader that keeps taking bytes, however slowly, is never given up.
  const std::string big = pattern(8 << 20);
  std::string received;
  // The reader takes at most 16384 bytes per read and pauses 2 ms after each until 1 MiB has
  // arrived. That is slow, but no gap comes near the one-second time-out.
  std::thread reader([&] {
    char buf[16384];
    ssize_t k;
    while ((k = read(peer.fd(), buf, sizeof buf)) > 0) {
      received.append(buf, static_cast<size_t>(k));
      if (received.size() < (1u << 20)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  s.Blocking(false);
  s.Write(big.data(), static_cast<int>(big.size()));
  EXPECT_EQ(s.Flush(), 0);
  EXPECT_FALSE(s.failed);
  // The socket stays alive, so shutting down our write side is what gives the reader its end of
  // stream.
  shutdown(c.mine, SHUT_WR);
  reader.join();
  EXPECT_TRUE(received == big);
  // A time-out of 0 restores SOCKET_SEND_TIMEOUT, not an endless wait.
  s.Set_send_timeout(0);
  EXPECT_EQ(s.Get_send_timeout(), SOCKET_SEND_TIMEOUT) << "no time-out means the default one";
}

TEST(SocketWrite, PutSockFormatsAndCutsLongResults) {
  Connection c = unix_pair();
  Socket s(c.mine);
  Peer peer(c.peer);
  ASSERT_EQ(s.PutSock("%s %d\r\n", "LINE", 42), 9);
  EXPECT_EQ(peer.ReadExact(9), "LINE 42\r\n");
  s.Freeze(true);
  std::string huge(10000, 'h');
  // Frozen, the formatted text is queued and 0 returned; 10000 bytes are cut to 8191.
  EXPECT_EQ(s.PutSock("%s", huge.c_str()), 0);
  EXPECT_EQ(s.out_len, 8191u);
}

TEST(SocketWrite, WriteFilebufSendsTheWholeBuffer) {
  Connection c = unix_pair();
  Socket s(c.mine);
  Peer peer(c.peer);
  Filebuf fb;
  const std::string body = pattern(50000);
  fb.Add(body.data(), static_cast<unsigned>(body.size()));
  std::string received;
  // 50000 bytes can exceed the socket pair's buffer, so the peer reads on its own thread while
  // WriteFilebuf blocks.
  std::thread reader([&] { received = peer.ReadExact(body.size()); });
  EXPECT_GT(s.WriteFilebuf(&fb), 0);
  reader.join();
  EXPECT_TRUE(received == body);
  EXPECT_EQ(s.out_len, 0u);
}

TEST(SocketWrite, WriteGroupHoldsSharingSocketsToItsRate) {
  // 200000 bytes a second = 20000 per 100 ms window, shared by two sockets.
  auto* group = new LimitGroup(200000);
  // Two sockets each send 60000 bytes through one write group.
  constexpr size_t kEach = 60000;
  const std::string chunk = pattern(kEach);
  std::vector<std::thread> threads;
  std::vector<std::string> received(2);
  std::vector<int> first(2, 0);
  std::vector<unsigned> queued(2, 0);
  auto t0 = Clock::now();
  for (int i = 0; i < 2; i++) {
    threads.emplace_back([&, i] {
      Connection c = unix_pair();
      Peer peer(c.peer);
      std::thread reader([&] { received[i] = peer.ReadExact(kEach); });
      {
        Socket s(c.mine);
        // Only the write side is limited; both threads share the same group.
        s.SetRate(nullptr, group);
        // The first send is held to what is left of a window; the rest is
        // queued and pushed out window by window.
        first[i] = s.Write(chunk.data(), static_cast<int>(kEach));
        queued[i] = s.out_len;
        s.Flush();
      }
      reader.join();
    });
  }
  for (auto& t : threads) t.join();
  long elapsed = ms_since(t0);
  // Both sockets are gone, so only the creator's reference is left.
  EXPECT_EQ(group->References(), 1);
  atom_release(group);
  for (int i = 0; i < 2; i++) {
    EXPECT_TRUE(received[i] == chunk);
    EXPECT_GT(first[i], 0);
    // One window is 20000 bytes, so no first write can go past it; the rest of the 60000 must be
    // queued.
    EXPECT_LE(first[i], 20000);
    EXPECT_EQ(queued[i], kEach - static_cast<unsigned>(first[i]));
  }
  // 120000 bytes need several windows even if both sockets overshoot one.
  EXPECT_GE(elapsed, 150);
}

// ---------------------------------------------------------------------------

TEST(SocketObservers, SeeDeliveredAndWrittenBytesByMask) {
  Connection c = unix_pair();
  Socket s(c.mine);
  Peer peer(c.peer);
  Recorder reads, writes, both;
  // Ids are handed out in order of registration: 0, 1 and 2.
  int id_reads = s.CallBackAdd(record, &reads, SOCKET_EVENT_READ);
  int id_writes = s.CallBackAdd(record_push_or_bytes, &writes, SOCKET_EVENT_WRITE);
  int id_both = s.CallBackAdd(record, &both, SOCKET_EVENT_READ | SOCKET_EVENT_WRITE);
  EXPECT_EQ(id_reads, 0);
  EXPECT_EQ(id_writes, 1);
  EXPECT_EQ(id_both, 2);

  ASSERT_TRUE(peer.Send("abcdefghij"));
  char buf[32];
  ASSERT_EQ(s.Read(buf, 4, 5), 4);
  s.Blocking(false);
  // The first read pulled all 10 bytes but delivered 4. Read observers still see exactly the 10
  // delivered bytes, once each.
  ASSERT_EQ(s.Read(buf, sizeof(buf)), 6);
  EXPECT_EQ(reads.bytes, "abcdefghij");
  ASSERT_EQ(s.Write("xyz", 3), 3);
  EXPECT_EQ(writes.bytes, "xyz");
  EXPECT_EQ(both.bytes, "abcdefghijxyz");

  // Lines cut out by GetLine are not body bytes.
  ASSERT_TRUE(peer.Send("line\n"));
  ASSERT_EQ(s.GetLine(buf, sizeof(buf), 5), 5);
  EXPECT_EQ(reads.bytes, "abcdefghij");

  // A mask of 0 silences the observer without removing it, and removal stops the other one;
  // neither sees "more".
  s.CallBackMaskSet(id_reads, 0);
  EXPECT_EQ(s.CallBackMaskGet(id_reads), 0);
  s.CallBackRemove(id_both);
  ASSERT_TRUE(peer.Send("more"));
  ASSERT_EQ(s.Read(buf, 4, 5), 4);
  EXPECT_EQ(reads.bytes, "abcdefghij");
  EXPECT_EQ(both.bytes, "abcdefghijxyz");
  // The new observer gets 3, so the removed id 2 is not reused.
  EXPECT_EQ(s.CallBackAdd(record, &both, SOCKET_EVENT_READ), 3);
}

TEST(SocketObservers, RefusalFailsTheReadAndStopsLaterObservers) {
  Connection c = unix_pair();
  Socket s(c.mine);
  Peer peer(c.peer);
  Recorder refuser, later;
  // Answering -1 makes this observer refuse the bytes it is shown.
  refuser.answer = -1;
  s.CallBackAdd(record, &refuser, SOCKET_EVENT_READ);
  s.CallBackAdd(record, &later, SOCKET_EVENT_READ);
  ASSERT_TRUE(peer.Send("data"));
  char buf[16];
  // The refusal fails the read, and the observer registered after it is never called.
  EXPECT_EQ(s.Read(buf, sizeof(buf), 5), -1);
  EXPECT_EQ(refuser.calls, 1);
  EXPECT_EQ(later.calls, 0);
  EXPECT_EQ(s.Write("x", 1), 1);  // the refuser watches reads only
  EXPECT_EQ(peer.ReadExact(1), "x");
}

TEST(SocketObserversDeathTest, UnknownIdStopsTheProcess) {
  // The threadsafe style runs the statement in a fresh process, which suits a test binary that
  // starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Accepts any exit status, so an abort counts as stopping the process as well as exit does.
  auto any_exit = [](int) { return true; };
  EXPECT_EXIT(
      {
        Socket s;
        s.CallBackRemove(7);
      },
      any_exit, "");
  // Only id 0 exists, so asking for id 1's mask must stop the process.
  EXPECT_EXIT(
      {
        Socket s;
        s.CallBackAdd(record, nullptr, 1);
        s.CallBackMaskGet(1);
      },
      any_exit, "");
  EXPECT_EXIT(
      {
        Socket s;
        s.CallBackMaskSet(0, 1);
      },
      any_exit, "");
}

// ---------------------------------------------------------------------------

TEST(SocketTransfer, XfertoFilebufMovesEitherBuffer) {
  Socket s;
  s.PushFront("read ahead", 10);
  Filebuf fb;
  // Moves the 10 pushed-back input bytes into the Filebuf; the socket is left with no input buffer
  // at all.
  EXPECT_EQ(s.XfertoFilebuf(&fb, 0), 10u);
  EXPECT_EQ(fb.view(), "read ahead");
  EXPECT_EQ(s.in_len, 0u);
  EXPECT_EQ(s.in_data, nullptr);

  // Frozen, the write only queues, so 1 selects the queued output bytes to append after the
  // earlier ones.
  s.Freeze(true);
  s.Write("queued", 6);
  EXPECT_EQ(s.XfertoFilebuf(&fb, 1), 6u);
  EXPECT_EQ(fb.view(), "read aheadqueued");
  EXPECT_EQ(s.out_len, 0u);
  EXPECT_EQ(s.out_data, nullptr);
}

// Set by counters_hook so the test can see what the last report carried.
std::uint64_t hook_in = 0, hook_out = 0;
int hook_calls = 0;
void counters_hook(std::uint64_t in, std::uint64_t out) {
  hook_in = in;
  hook_out = out;
  hook_calls++;
}

TEST(SocketCounters, DestructionReportsBytesMovedByTheSystem) {
  Connection c = unix_pair();
  Peer peer(c.peer);
  // Registers the hook for socket byte reports; the count is reset after registering and the hook
  // is removed before checking.
  socket_bytes.add(counters_hook);
  hook_calls = 0;
  {
    Socket s(c.mine);
    ASSERT_TRUE(peer.Send("0123456789"));
    char buf[4];
    ASSERT_EQ(s.Read(buf, 4, 5), 4);  // reads all 10, delivers 4
    s.PushFront("zz", 2);             // pushed back bytes are not traffic
    ASSERT_EQ(s.Write("abcdefg", 7), 7);
    EXPECT_EQ(s.bytes_in, 10u);
    EXPECT_EQ(s.bytes_out, 7u);
  }
  socket_bytes.remove(counters_hook);
  // The socket reports once, when destroyed: 10 bytes in from the system, 7 out.
  EXPECT_EQ(hook_calls, 1);
  EXPECT_EQ(hook_in, 10u);
  EXPECT_EQ(hook_out, 7u);
}

// ---------------------------------------------------------------------------

TEST(LimitGroupTest, SocketsHoldReferencesWhileAttached) {
  auto* g = new LimitGroup(1000);
  {
    Socket s;
    // With no groups attached, both directions report 0.
    EXPECT_EQ(s.Throttle(0), 0u);
    EXPECT_EQ(s.Throttle(1), 0u);
    s.SetRate(g, g);
    // The creator's reference plus one for each direction makes 3.
    EXPECT_EQ(g->References(), 3);
    // A write group of 1000 bytes a second gives 100 per window; detaching it brings the write
    // side back to 0.
    EXPECT_EQ(s.Throttle(1), 100u);
    s.SetRate(g, nullptr);
    EXPECT_EQ(g->References(), 2);
    EXPECT_EQ(s.Throttle(1), 0u);
  }
  EXPECT_EQ(g->References(), 1);
  atom_release(g);  // the last reference: freed (the leak checker watches)
}

// ---------------------------------------------------------------------------
// Modes and options the socket remembers

// Whether a Read without a time-out waits for the peer: it runs on its own thread, and the
// peer sends only once that thread is asleep in the read (or the read came back first).
bool read_waits_for_the_peer(Socket& s, Peer& peer) {
  // The reading thread hands over its id so wait_asleep can tell whether it is sleeping in the
  // read.
  std::promise<pid_t> tid;
  auto reading = std::async(std::launch::async, [&] {
    tid.set_value(qvtest::current_tid());
    char buf[8];
    return s.Read(buf, sizeof buf);
  });
  pid_t reader = tid.get_future().get();
  bool waited = false;
  // Stops once the read has already returned (it did not wait) or once wait_asleep sees the reader
  // asleep.
  qvtest::eventually([&] {
    if (reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
    waited = qvtest::wait_asleep(reader, -1, 0.05);
    return waited;
  });
  EXPECT_TRUE(peer.Send("wake"));
  EXPECT_EQ(reading.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  int got = reading.get();
  // A read that waited gets the 4 bytes of "wake"; one that came back first got -1.
  EXPECT_EQ(got, waited ? 4 : -1);
  return waited;
}

// A read in non-blocking mode on a silent peer comes back at once with EAGAIN.
bool read_returns_at_once(Socket& s) {
  char buf[8];
  errno = 0;
  auto reading = std::async(std::launch::async, [&] {
    int got = s.Read(buf, sizeof buf);
    // errno is per thread, so it must be read on the thread that did the read.
    return got == -1 && (errno == EAGAIN || errno == EWOULDBLOCK);
  });
  // Bounded at 5 s, so a blocking read on the silent peer shows up as false.
  return reading.wait_for(std::chrono::seconds(5)) == std::future_status::ready && reading.get();
}

bool descriptor_nonblocking(int fd) {
  return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

void set_descriptor_nonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// The socket's mode decides how its own reads behave, whatever the descriptor's flag was set to
// before it became a socket (by the accepting or connecting code), and however often the mode
// went back and forth: a change is never skipped because it looked done.
TEST(SocketModes, ReadsFollowTheModeWhateverTheDescriptorFlagWas) {
  // Flag steps set O_NONBLOCK on the descriptor directly; mode steps call Blocking and check a
  // read.
  enum Step { kBlocking, kNonBlocking, kFlagOn, kFlagOff };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"non-blocking on a blocking descriptor", {kFlagOff, kNonBlocking}},
      {"blocking on a non-blocking descriptor", {kFlagOn, kBlocking}},
      {"blocking, non-blocking, blocking", {kBlocking, kNonBlocking, kBlocking}},
      {"non-blocking, blocking, non-blocking", {kNonBlocking, kBlocking, kNonBlocking}},
      {"non-blocking descriptor, every mode in turn",
       {kFlagOn, kNonBlocking, kBlocking, kNonBlocking, kBlocking}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Connection c = tcp_pair();
    ASSERT_GE(c.mine, 0);
    Socket s(c.mine);
    Peer peer(c.peer);
    for (Step step : t.steps) {
      switch (step) {
        case kFlagOn:
        case kFlagOff:
          // Only before the socket's first read: from then on the flag is the socket's.
          set_descriptor_nonblocking(c.mine, step == kFlagOn);
          continue;
        case kBlocking:
          s.Blocking(true);
          EXPECT_TRUE(read_waits_for_the_peer(s, peer));
          break;
        case kNonBlocking:
          s.Blocking(false);
          EXPECT_TRUE(read_returns_at_once(s));
          break;
      }
    }
  }
}

TEST(SocketModes, ApplyModePutsTheModeOnTheDescriptorForItsOwnUsers) {
  Connection c = tcp_pair();
  ASSERT_GE(c.mine, 0);
  Socket s(c.mine);
  Peer peer(c.peer);
  // Repeated values check that ApplyMode writes the flag each time rather than skipping a value it
  // thinks is already set.
  for (bool on : {false, true, false, false, true}) {
    s.Blocking(on);
    s.ApplyMode();
    EXPECT_EQ(descriptor_nonblocking(c.mine), !on) << on;
  }
  // A non-blocking write that does not fit is queued, never waited for.
  s.Blocking(false);
  // 16 MiB cannot fit in the kernel buffer, so a non-blocking write must return short with bytes
  // queued.
  const std::string big = pattern(16 << 20);
  auto writing = std::async(std::launch::async,
                            [&] { return s.Write(big.data(), static_cast<int>(big.size())); });
  ASSERT_EQ(writing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(writing.get(), static_cast<int>(big.size()));
  EXPECT_GT(s.out_len, 0u);
  // Drops the queued output bytes before the socket goes.
  s.Clear(1);
}

int tcp_option(int fd, int option) {
  int value = -1;
  socklen_t len = sizeof value;
  getsockopt(fd, IPPROTO_TCP, option, &value, &len);
  // Reduces any value to 0 or 1 so it can be compared with the flag asked for.
  return value != 0 ? 1 : 0;
}

// Each call leaves the option as asked, whatever came before, including values set on the
// descriptor before it became a socket.
TEST(SocketModes, NoDelayAndCorkAlwaysEndAsAsked) {
  const struct {
    bool cork;  // else TCP_NODELAY
    bool on;
  } steps[] = {{false, true}, {false, true}, {false, false}, {true, true},   {false, true},
               {false, true}, {true, false}, {true, false},  {false, false}, {false, true},
               {true, true},  {true, true},  {true, false},  {false, false}, {false, false}};
  for (bool preset : {false, true}) {
    SCOPED_TRACE(preset ? "options preset on the descriptor" : "fresh descriptor");
    Connection c = tcp_pair();
    ASSERT_GE(c.mine, 0);
    Peer peer(c.peer);
    // Sets TCP_NODELAY before the Socket exists, so the socket's first call meets a value it did
    // not set.
    if (preset) {
      ASSERT_EQ(set_nodelay(c.mine, true), 0);
    }
    Socket s(c.mine);
    for (const auto& step : steps) {
      EXPECT_EQ(step.cork ? s.Cork(step.on) : s.NoDelay(step.on), 0);
      EXPECT_EQ(tcp_option(c.mine, step.cork ? TCP_CORK : TCP_NODELAY), step.on ? 1 : 0)
          << (step.cork ? "cork " : "nodelay ") << step.on;
    }
  }
  // Not TCP: nothing to set, and no failure either.
  Connection ux = unix_pair();
  Socket u(ux.mine);
  Peer other(ux.peer);
  EXPECT_EQ(u.NoDelay(true), 0);
  EXPECT_EQ(u.Cork(true), 0);
  // On a Unix socket SegmentSize gives -1, while the option setters still return 0 and the send
  // buffer size is still known.
  EXPECT_EQ(u.SegmentSize(), -1);
  EXPECT_GT(u.SendBufferSize(), 0);
  Socket none;
  // A socket with no descriptor fails NoDelay with -1.
  EXPECT_EQ(none.NoDelay(true), -1);
}

// A kept-alive connection reads request after request into the same input block, even when one
// read is larger than a buffer step.
TEST(SocketBuffers, ReadingKeepsTheInputBlockOfOneReadBetweenRequests) {
  // The block size is raised to 131072, twice the 65536 buffer step, and restored at the end.
  const int saved = options().block_size;
  options().block_size = 131072;
  Connection c = unix_pair();
  Peer peer(c.peer);
  {
    Socket s(c.mine);
    char* block = nullptr;
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(peer.Send("GET / HTTP/1.1\r\n\r\n"));
      char line[64];
      // Two GetLine calls take the request line and the blank line, leaving the input empty with
      // its 131072 block still held.
      ASSERT_GT(s.GetLine(line, sizeof line, 5), 0);
      ASSERT_GT(s.GetLine(line, sizeof line, 5), 0);
      EXPECT_EQ(s.in_len, 0u);
      EXPECT_EQ(s.in_capacity, 131072u);
      if (block != nullptr) {
        // The same block must serve every request, not be freed and allocated again.
        EXPECT_EQ(s.in_data, block) << "reallocated between requests";
      }
      block = s.in_data;
    }
    // A burst far beyond one read is still given back once it is consumed.
    s.Resize(1 << 20, 0);
    s.Clear(0);
    EXPECT_EQ(s.in_capacity, 0u);
  }
  options().block_size = saved;
}

}  // namespace

TEST(SocketBuffers, IdleBuffersAreReleasedButBufferedBytesAreKept) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Socket s(sv[0]);
  s.PushFront("abc", 3);
  // Bytes are still buffered, so the release must keep them, and in_len stays 3.
  s.ReleaseIdleBuffers();
  ASSERT_EQ(s.in_len, 3u);
  char buf[8] = {};
  EXPECT_EQ(s.Read(buf, 3, 1), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  // Now the input is empty, so the release frees the block.
  s.ReleaseIdleBuffers();
  EXPECT_EQ(s.in_capacity, 0u);
  EXPECT_EQ(s.in_data, nullptr);
  // A released socket reads again as before.
  ASSERT_EQ(write(sv[1], "xyz", 3), 3);
  EXPECT_EQ(s.Read(buf, 3, 1), 3);
  EXPECT_EQ(std::string(buf, 3), "xyz");
  close(sv[1]);
}

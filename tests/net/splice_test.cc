#include "net/splice.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "base/limit_group.h"
#include "net/socket.h"
#include "peer.h"
#include "socket_fixture.h"

namespace {

using qvtest::Connection;
using qvtest::pattern;
using qvtest::Peer;
using qvtest::record;
using qvtest::Recorder;
using qvtest::tcp_pair;
using qvtest::unix_pair;
using qvtest::wait_readable;

// A socket whose bytes are spliced into a pipe, and a second connection the pipe empties into.
struct SpliceRig {
  Connection from = tcp_pair();
  Connection to = tcp_pair();
  Socket source{from.mine};
  Socket destination{to.mine};
  Peer sender{from.peer};
  Peer receiver{to.peer};
  SplicePipe pipe;

  explicit SpliceRig(int pipe_size = 4096) {
    pipe.Open(pipe_size);
    source.Blocking(false);
    destination.Blocking(false);
  }
  // Waits until the source has something to splice.
  bool readable() { return wait_readable(source.fd); }
};

TEST(SocketSplice, NeverMovesMoreThanAskedNorMoreThanThePipeHolds) {
  SpliceRig rig(4096);
  ASSERT_TRUE(rig.pipe.is_open());
  ASSERT_EQ(rig.pipe.capacity(), 4096u);
  const std::string data = pattern(100000);
  ASSERT_TRUE(rig.sender.Send(data));
  std::string passed;
  // Each size asked for, from one byte to more than the pipe's room.
  for (size_t asked : {size_t{1}, size_t{999}, size_t{4096}, size_t{50000}}) {
    SCOPED_TRACE(asked);
    ASSERT_TRUE(rig.readable());
    ssize_t k = rig.source.SpliceIn(rig.pipe, asked);
    ASSERT_GT(k, 0);
    EXPECT_LE(static_cast<size_t>(k), std::min<size_t>(asked, 4096));
    if (asked <= 4096) {
      EXPECT_EQ(static_cast<size_t>(k), asked) << "the bytes were there";
    }
    EXPECT_EQ(rig.pipe.held(), static_cast<size_t>(k));
    ASSERT_EQ(rig.destination.SpliceOut(rig.pipe), k);
    EXPECT_EQ(rig.pipe.held(), 0u);
    passed += rig.receiver.ReadExact(static_cast<size_t>(k));
  }
  EXPECT_EQ(rig.source.bytes_in, passed.size());
  EXPECT_EQ(rig.destination.bytes_out, passed.size());
  // What was not asked for is still the source's, in order.
  std::string rest;
  char buf[65536];
  for (int k;
       rest.size() + passed.size() < data.size() && (k = rig.source.Read(buf, sizeof buf, 5)) > 0;)
    rest.append(buf, static_cast<size_t>(k));
  EXPECT_TRUE(passed + rest == data);
}

// Records the bytes an observer is shown and counts (in `pushes`) those it is only told of.
int count_without_bytes(void* arg, unsigned len, const char* buf) {
  auto* r = static_cast<Recorder*>(arg);
  r->calls++;
  if (buf == nullptr)
    r->pushes += static_cast<int>(len);
  else
    r->bytes.append(buf, len);
  return r->answer;
}

TEST(SocketSplice, BytesBufferedWithTheHeadGoFirstAndObserversSeeEveryByte) {
  SpliceRig rig(65536);
  Recorder counts;
  rig.source.CallBackAdd(count_without_bytes, &counts,
                         SOCKET_EVENT_READ | SOCKET_OBSERVE_COUNT_ONLY);
  ASSERT_TRUE(rig.sender.Send("HTTP/1.1 200 OK\r\n\r\nbuffered"));
  char line[64];
  ASSERT_GT(rig.source.GetLine(line, sizeof line, 5), 0);
  ASSERT_GT(rig.source.GetLine(line, sizeof line, 5), 0);
  ASSERT_EQ(rig.source.in_len, 8u) << "the head read took the start of the body with it";
  ASSERT_TRUE(rig.sender.Send("-kernel"));
  // The buffered bytes go first, and the observer gets them as they are.
  ASSERT_EQ(rig.source.SpliceIn(rig.pipe, 100), 8);
  EXPECT_EQ(rig.source.in_len, 0u);
  EXPECT_EQ(counts.bytes, "buffered");
  ASSERT_TRUE(rig.readable());
  ASSERT_EQ(rig.source.SpliceIn(rig.pipe, 100), 7);
  EXPECT_EQ(counts.calls, 2);
  EXPECT_EQ(counts.bytes, "buffered");
  EXPECT_EQ(counts.pushes, 7) << "spliced bytes are counted, never shown";
  ASSERT_EQ(rig.destination.SpliceOut(rig.pipe), 15);
  EXPECT_EQ(rig.receiver.ReadExact(15), "buffered-kernel");
}

TEST(SocketSplice, CountingObserversSeeSplicedCountsAndARefusalKeepsTheBytesBack) {
  SpliceRig rig;
  Recorder reads, writes;
  rig.source.CallBackAdd(count_without_bytes, &reads,
                         SOCKET_EVENT_READ | SOCKET_OBSERVE_COUNT_ONLY);
  rig.destination.CallBackAdd(count_without_bytes, &writes,
                              SOCKET_EVENT_WRITE | SOCKET_OBSERVE_COUNT_ONLY);
  ASSERT_TRUE(rig.sender.Send("0123456789"));
  ASSERT_TRUE(rig.readable());
  ASSERT_EQ(rig.source.SpliceIn(rig.pipe, 10), 10);
  ASSERT_EQ(rig.destination.SpliceOut(rig.pipe), 10);
  EXPECT_EQ(reads.pushes, 10);
  EXPECT_EQ(writes.pushes, 10);

  reads.answer = -1;
  ASSERT_TRUE(rig.sender.Send("refused"));
  ASSERT_TRUE(rig.readable());
  errno = 0;
  EXPECT_EQ(rig.source.SpliceIn(rig.pipe, 100), -1);
  EXPECT_EQ(errno, ECANCELED);
  EXPECT_EQ(rig.pipe.held(), 7u) << "the refused bytes are in the pipe, for the caller to drop";
  ASSERT_TRUE(rig.pipe.Reset());
  EXPECT_EQ(rig.pipe.held(), 0u);
  EXPECT_EQ(rig.pipe.capacity(), 4096u);
  EXPECT_EQ(rig.destination.SpliceOut(rig.pipe), 0);
  EXPECT_EQ(rig.receiver.ReadExact(10), "0123456789");
  EXPECT_TRUE(rig.receiver.Quiet()) << "nothing of the refused read came through";
}

TEST(SocketSplice, NothingToMoveIsEagainAndTheEndOfTheStreamIsZero) {
  SpliceRig rig;
  errno = 0;
  EXPECT_EQ(rig.source.SpliceIn(rig.pipe, 100), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(rig.destination.SpliceOut(rig.pipe), 0) << "an empty pipe moves nothing";
  ASSERT_TRUE(rig.sender.Send("last"));
  rig.sender.Close();
  ASSERT_TRUE(rig.readable());
  EXPECT_EQ(rig.source.SpliceIn(rig.pipe, 100), 4);
  EXPECT_EQ(rig.destination.SpliceOut(rig.pipe), 4);
  EXPECT_EQ(rig.source.SpliceIn(rig.pipe, 100), 0);
  EXPECT_FALSE(rig.destination.failed);
}

// Runs `body` on a thread of its own; the destructor asks it to stop (the flag it is given) and
// joins it, so that a failed check never leaves it blocked.
class Background {
 public:
  explicit Background(std::function<void(const std::atomic<bool>& stop)> body)
      : thread_([this, body] { body(stop_); }) {}
  ~Background() {
    stop_ = true;
    thread_.join();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends all of data on fd; once asked to stop, gives up when the peer takes nothing for a second.
void send_until(int fd, const std::string& data, const std::atomic<bool>& stop) {
  for (size_t done = 0; done < data.size();) {
    ssize_t k = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      done += static_cast<size_t>(k);
      continue;
    }
    if (k < 0 && errno != EAGAIN) return;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 1000) == 0 && stop) return;
  }
}

// Receives n bytes from fd into out, up to the end of the stream; once asked to stop, gives up
// when nothing comes for a second.
void receive_until(int fd, size_t n, std::string& out, const std::atomic<bool>& stop) {
  char buf[65536];
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) {
      if (stop) return;
      continue;
    }
    ssize_t k = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (k <= 0) return;
    out.append(buf, static_cast<size_t>(k));
  }
}

TEST(SocketSplice, FullPeerIsEagainAndKeepsTheRestInThePipe) {
  SpliceRig rig(65536);
  int small = 4096;
  setsockopt(rig.destination.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const std::string data = pattern(1 << 20);
  Background sender([&](const std::atomic<bool>& stop) { send_until(rig.from.peer, data, stop); });
  // Fills the pipe from the source when it is empty; false when nothing came.
  auto refill = [&] {
    return rig.pipe.held() > 0 ||
           (rig.readable() && rig.source.SpliceIn(rig.pipe, rig.pipe.capacity()) > 0);
  };
  size_t moved = 0;
  ssize_t k = 0;
  while (k >= 0 && moved < data.size() && refill()) {
    errno = 0;
    k = rig.destination.SpliceOut(rig.pipe);
    if (k > 0) moved += static_cast<size_t>(k);
  }
  ASSERT_EQ(k, -1) << "a peer that reads nothing took " << moved << " bytes";
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_GT(rig.pipe.held(), 0u);
  EXPECT_FALSE(rig.destination.failed);

  // Once the peer reads, the rest follows, in order.
  std::string got;
  {
    Background receiver(
        [&](const std::atomic<bool>& stop) { receive_until(rig.to.peer, data.size(), got, stop); });
    while (moved < data.size() && refill()) {
      pollfd p{rig.destination.fd, POLLOUT, 0};
      if (poll(&p, 1, 5000) != 1) break;
      errno = 0;
      k = rig.destination.SpliceOut(rig.pipe);
      if (k < 0 && errno != EAGAIN) break;
      if (k > 0) moved += static_cast<size_t>(k);
    }
    EXPECT_EQ(moved, data.size()) << strerror(errno);
    // The end of the stream lets the receiver finish with everything that was sent.
    shutdown(rig.destination.fd, SHUT_WR);
  }
  EXPECT_TRUE(got == data) << got.size() << " bytes";
}

std::atomic<int> sigpipes_seen{0};
void count_sigpipe(int) {
  sigpipes_seen.fetch_add(1);
}

TEST(SocketSplice, PeerThatHasGoneIsAFailureWithoutASignal) {
  struct sigaction counting {};
  struct sigaction saved {};
  counting.sa_handler = count_sigpipe;
  sigaction(SIGPIPE, &counting, &saved);
  sigpipes_seen = 0;
  {
    SpliceRig rig;
    rig.receiver.Reset();
    const std::string data = pattern(1000);
    SigpipeHold hold;
    int err = 0;
    // The first bytes may still be taken before the reset is seen; then the peer is gone.
    for (int i = 0; i < 10 && err == 0; ++i) {
      ASSERT_TRUE(rig.sender.Send(data));
      while (rig.pipe.held() < data.size()) {
        ASSERT_TRUE(rig.readable());
        ASSERT_GT(rig.source.SpliceIn(rig.pipe, data.size() - rig.pipe.held()), 0);
      }
      errno = 0;
      if (rig.destination.SpliceOut(rig.pipe) < 0) err = errno;
      rig.pipe.Reset();
    }
    EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << strerror(err);
    EXPECT_TRUE(rig.destination.failed);
    // Once more, surely EPIPE now: the signal it raises must not outlive the hold.
    ASSERT_TRUE(rig.sender.Send("x"));
    ASSERT_TRUE(rig.readable());
    ASSERT_EQ(rig.source.SpliceIn(rig.pipe, 1), 1);
    errno = 0;
    EXPECT_EQ(rig.destination.SpliceOut(rig.pipe), -1);
    EXPECT_EQ(errno, EPIPE);
  }
  EXPECT_EQ(sigpipes_seen.load(), 0);
  sigaction(SIGPIPE, &saved, nullptr);
}

TEST(SocketSplice, OnlyPlainUnlimitedSocketsWhoseObserversCountArePassedBy) {
  Recorder r;
  const struct {
    const char* name;
    std::function<void(Socket&)> setup;
    bool spliceable;
  } cases[] = {
      {"plain", [](Socket&) {}, true},
      {"an observer of errors", [&](Socket& s) { s.CallBackAdd(record, &r, SOCKET_EVENT_ERROR); },
       true},
      {"a counting observer",
       [&](Socket& s) {
         s.CallBackAdd(count_without_bytes, &r,
                       SOCKET_EVENT_READ | SOCKET_EVENT_WRITE | SOCKET_OBSERVE_COUNT_ONLY);
       },
       true},
      {"an observer of read bytes",
       [&](Socket& s) { s.CallBackAdd(record, &r, SOCKET_EVENT_READ); }, false},
      {"an observer of written bytes",
       [&](Socket& s) { s.CallBackAdd(record, &r, SOCKET_EVENT_WRITE); }, false},
      {"a bandwidth group",
       [](Socket& s) {
         auto* g = new LimitGroup(1000000);
         s.SetRate(nullptr, g);
         atom_release(g);
       },
       false},
      {"frozen", [](Socket& s) { s.Freeze(true); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpliceRig rig;
    c.setup(rig.source);
    c.setup(rig.destination);
    EXPECT_EQ(rig.source.Spliceable(), c.spliceable);
    EXPECT_EQ(rig.destination.Spliceable(), c.spliceable);
    ASSERT_TRUE(rig.sender.Send("abc"));
    ASSERT_TRUE(rig.readable());
    errno = 0;
    ssize_t k = rig.source.SpliceIn(rig.pipe, 3);
    if (c.spliceable) {
      EXPECT_EQ(k, 3);
      EXPECT_EQ(rig.destination.SpliceOut(rig.pipe), 3);
    } else {
      EXPECT_EQ(k, -1);
      EXPECT_EQ(errno, EINVAL);
      EXPECT_EQ(rig.pipe.held(), 0u);
    }
    rig.source.Freeze(false);
    rig.destination.Freeze(false);
  }
  Socket closed;
  EXPECT_FALSE(closed.Spliceable());
}

TEST(SocketSplice, QueuedOutputMustGoFirst) {
  SpliceRig rig;
  rig.destination.Freeze(true);
  rig.destination.Write("head", 4);
  rig.destination.Freeze(false);
  ASSERT_TRUE(rig.sender.Send("body"));
  ASSERT_TRUE(rig.readable());
  ASSERT_EQ(rig.source.SpliceIn(rig.pipe, 4), 4);
  errno = 0;
  EXPECT_EQ(rig.destination.SpliceOut(rig.pipe), -1);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(rig.destination.Write(nullptr, -1), 4);
  EXPECT_EQ(rig.destination.SpliceOut(rig.pipe), 4);
  EXPECT_EQ(rig.receiver.ReadExact(8), "headbody");
}

}  // namespace

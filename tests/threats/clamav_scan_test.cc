#include "threats/clamav_scan.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace {

struct ReplyCase {
  const char* line;
  ClamdReplyKind kind;
  unsigned sequence;
  const char* verdict;
};

TEST(ClamdReplyParse, ReadsEveryKindOfReply) {
  const ReplyCase cases[] = {
      {"3: stream: OK\n", ClamdReplyKind::clean, 3, "OK"},
      {"1: stream: ok", ClamdReplyKind::clean, 1, "ok"},
      {"3: stream: Eicar-Test-Signature FOUND\n", ClamdReplyKind::found, 3,
       "Eicar-Test-Signature FOUND"},
      {"12: stream: Qv.Test.Sig-1 FOUND\r\n", ClamdReplyKind::found, 12, "Qv.Test.Sig-1 FOUND"},
      {"2: INSTREAM size limit exceeded. ERROR\n", ClamdReplyKind::error, 2,
       "INSTREAM size limit exceeded. ERROR"},
      {"4: stream: Can't allocate memory ERROR", ClamdReplyKind::error, 4,
       "Can't allocate memory ERROR"},
      // Pieces missing: no sequence number, no verdict, nothing at all.
      {"stream: OK\n", ClamdReplyKind::garbled, 0, ""},
      {": stream: OK", ClamdReplyKind::garbled, 0, ""},
      {"3: stream:\n", ClamdReplyKind::garbled, 0, ""},
      {"3: stream: \n", ClamdReplyKind::garbled, 0, ""},
      {"3:\n", ClamdReplyKind::garbled, 0, ""},
      {"", ClamdReplyKind::garbled, 0, ""},
      {"\n", ClamdReplyKind::garbled, 0, ""},
      // Not clamd's words: a bare FOUND, an OK with more after it, a number that is not one.
      {"3: stream: FOUND", ClamdReplyKind::garbled, 3, "FOUND"},
      {"3: stream: OKAY", ClamdReplyKind::garbled, 3, "OKAY"},
      {"x3: stream: OK", ClamdReplyKind::garbled, 0, ""},
      {"1234567890: stream: OK", ClamdReplyKind::garbled, 0, ""},
      {"HTTP/1.1 200 OK", ClamdReplyKind::garbled, 0, ""},
      {"3: PONG", ClamdReplyKind::garbled, 0, ""},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.line);
    const ClamdReply reply = clamd_reply_parse(c.line);
    EXPECT_EQ(reply.kind, c.kind);
    if (c.kind == ClamdReplyKind::garbled) continue;
    EXPECT_EQ(reply.sequence, c.sequence);
    EXPECT_EQ(reply.verdict, c.verdict);
  }
}

// The far end of a socket pair, reading one INSTREAM exchange as clamd would and answering
// with `reply` (with the sequence number it was told).
struct StreamPeer {
  std::string command;
  std::string body;
  std::vector<uint32_t> chunks;
  bool terminated = false;

  void serve(int fd, const std::string& reply) {
    auto read_exact = [&](char* out, size_t n) {
      while (n > 0) {
        const ssize_t got = read(fd, out, n);
        if (got <= 0) return false;
        out += got;
        n -= static_cast<size_t>(got);
      }
      return true;
    };
    char c = 0;
    while (read_exact(&c, 1) && c != '\n') command += c;
    for (;;) {
      uint32_t length = 0;
      if (!read_exact(reinterpret_cast<char*>(&length), sizeof length)) return;
      length = ntohl(length);
      if (length == 0) {
        terminated = true;
        break;
      }
      chunks.push_back(length);
      std::string part(length, '\0');
      if (!read_exact(part.data(), length)) return;
      body += part;
    }
    if (!reply.empty()) (void)!write(fd, reply.data(), reply.size());
    // As clamd ends a session it gave up on: the scanner then sees the end, not a silence.
    if (reply.empty()) shutdown(fd, SHUT_WR);
  }
};

struct PairScan {
  StreamPeer peer;
  ScanOutcome outcome;
  bool reusable = false;
};

PairScan scan_over_pair(const std::string& body, const std::string& reply,
                        unsigned sequence_before) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  PairScan result;
  std::thread peer([&] { result.peer.serve(fds[1], reply); });
  {
    ClamdConnection connection(fds[0]);
    connection.sequence = sequence_before;
    result.outcome = clamd_scan(connection, body, monotonic_ms() + 5000, &result.reusable);
  }
  peer.join();
  close(fds[1]);
  return result;
}

TEST(ClamdScan, StreamsTheWholeBodyInBoundedChunksThenTheEnd) {
  // NUL bytes inside, and a size that is no multiple of the chunk.
  std::string body(3 * CLAMD_CHUNK + 17, 'a');
  body[5] = '\0';
  body[CLAMD_CHUNK + 3] = '\0';
  const PairScan scan = scan_over_pair(body, "1: stream: OK\n", 0);
  EXPECT_EQ(scan.peer.command, "nINSTREAM");
  EXPECT_TRUE(scan.peer.terminated);
  EXPECT_EQ(scan.peer.body, body);
  ASSERT_EQ(scan.peer.chunks.size(), 4u);
  for (uint32_t chunk : scan.peer.chunks) EXPECT_LE(chunk, CLAMD_CHUNK);
  EXPECT_EQ(scan.outcome.result, ScanResult::clean);
  EXPECT_TRUE(scan.reusable);
}

TEST(ClamdScan, AnEmptyBodyIsJustTheEnd) {
  const PairScan scan = scan_over_pair("", "1: stream: OK\n", 0);
  EXPECT_TRUE(scan.peer.terminated);
  EXPECT_TRUE(scan.peer.chunks.empty());
  EXPECT_EQ(scan.outcome.result, ScanResult::clean);
}

struct OutcomeCase {
  const char* reply;
  unsigned sequence_before;
  ScanResult result;
  bool reusable;
};

// A reply decides the outcome only when it answers this command: a verdict numbered for an
// earlier one (left over on a reused connection) must not pass for this body's.
TEST(ClamdScan, OnlyAWellFormedReplyToThisCommandGivesAVerdict) {
  const OutcomeCase cases[] = {
      {"3: stream: OK\n", 2, ScanResult::clean, true},
      {"3: stream: Qv.Test FOUND\n", 2, ScanResult::infected, true},
      {"2: stream: OK\n", 2, ScanResult::failed, false},
      {"3: INSTREAM size limit exceeded. ERROR\n", 2, ScanResult::failed, false},
      {"stream: OK\n", 0, ScanResult::failed, false},
      {"", 0, ScanResult::failed, false},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.reply);
    const PairScan scan = scan_over_pair("body", c.reply, c.sequence_before);
    EXPECT_EQ(scan.outcome.result, c.result);
    EXPECT_EQ(scan.reusable, c.reusable);
    if (c.result == ScanResult::infected) {
      EXPECT_EQ(scan.outcome.detail, "Qv.Test FOUND");
    }
  }
}

TEST(ClamdScan, AReplyLongerThanTheBoundIsRefused) {
  const std::string reply = "1: stream: " + std::string(2 * CLAMD_REPLY_MAX, 'x') + " FOUND\n";
  const PairScan scan = scan_over_pair("body", reply, 0);
  EXPECT_EQ(scan.outcome.result, ScanResult::failed);
  EXPECT_FALSE(scan.reusable);
}

TEST(ClamdScan, APeerThatNeverAnswersEndsAtTheDeadline) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ClamdConnection connection(fds[0]);
  bool reusable = true;
  const long long start = monotonic_ms();
  const ScanOutcome outcome = clamd_scan(connection, "body", start + 300, &reusable);
  const long long took = monotonic_ms() - start;
  EXPECT_EQ(outcome.result, ScanResult::failed);
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_FALSE(reusable);
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 5000);
  close(fds[1]);
}

TEST(ClamdConnect, AMissingSocketIsReportedNotWaitedOn) {
  std::string why;
  const auto connection =
      clamd_connect({"/nonexistent/clamd.sock", 0}, monotonic_ms() + 2000, &why);
  EXPECT_EQ(connection, nullptr);
  EXPECT_FALSE(why.empty());
}

}  // namespace

// Peers asking the running daemon whether it holds a URL: raw UDP queries from the test, and a
// real Squid that has the daemon as its sibling. A stored object must be a HIT, anything else a
// MISS; malformed datagrams get no answer and never stop the daemon answering the next query.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache_setup.h"
#include "core/options.h"
#include "daemon.h"
#include "harness.h"
#include "origin_server.h"
#include "squid_server.h"
#include "upstream/icp_packet.h"

namespace {

using qvtest::CacheSettings;
using qvtest::contains;
using qvtest::Daemon;
using qvtest::OriginResponse;
using qvtest::OriginServer;
using qvtest::ProxyClient;
using qvtest::SquidServer;
using qvtest::TempDir;

// The test's side of the conversation: a UDP socket on loopback that sends datagrams to the
// daemon's ICP port and waits, with a deadline, for what comes back.
class IcpClient {
 public:
  explicit IcpClient(int port) : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(static_cast<uint16_t>(port));
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~IcpClient() { close(fd_); }
  IcpClient(const IcpClient&) = delete;
  IcpClient& operator=(const IcpClient&) = delete;

  bool send(const std::vector<uint8_t>& datagram) const {
    return sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                  sizeof to_) == static_cast<ssize_t>(datagram.size());
  }
  std::optional<IcpPacket> receive(std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(deadline.count())) != 1) return std::nullopt;
    std::vector<uint8_t> buffer(65536);
    const ssize_t got = recv(fd_, buffer.data(), buffer.size(), 0);
    if (got < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(got));
    return icp_packet_parse(buffer);
  }
  std::optional<IcpPacket> query(uint32_t number, const std::string& url) {
    const IpAddress loopback = *IpAddress::parse("127.0.0.1");
    if (!send(icp_query_build(number, loopback, loopback, url))) return std::nullopt;
    return receive();
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

OriginResponse cacheable(const std::string& body) {
  OriginResponse r = OriginResponse::text(200, body);
  r.headers.push_back({"Cache-Control", "max-age=3600"});
  return r;
}

class IcpTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_ALL); }

  void SetUp() override {
    origin_.on("/stored", cacheable("stored body\n"));
    origin_.on("/fresh", cacheable("fresh body\n"));
    CacheSettings cache;
    cache.icp_port = icp_port_;
    const std::string level = std::to_string(LOG_ICP | LOG_ERROR | LOG_WARNING);
    daemon_ = std::make_unique<Daemon>(
        dir_, [&](int port) { return qvtest::cache_config_text(cache, port, dir_); },
        std::vector<std::string>{"-d", level});
    ASSERT_TRUE(daemon_->ready()) << qvtest::read_file(dir_.file("stdout"));
    ASSERT_TRUE(qvtest::eventually([&] {
      return contains(daemon_->native_log(), "listening on port *:" + icp());
    })) << daemon_->native_log();
  }
  void TearDown() override { daemon_.reset(); }

  std::string icp() const { return std::to_string(icp_port_); }

  // Fetches `path` through the daemon until the cache holds it (its second fetch is a hit).
  void store(const std::string& path) {
    ProxyClient client(daemon_->port());
    ASSERT_EQ(client.fetch(origin_.url(path)).status, 200);
    ASSERT_TRUE(qvtest::eventually(
        [&] { return contains(client.fetch(origin_.url(path)).header("X-Cache"), "HIT"); }));
  }

  TempDir dir_;
  OriginServer origin_;
  int icp_port_ = qvtest::free_port();
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(IcpTest, StoredUrlIsAHitAndAnyOtherAMiss) {
  store("/stored");
  IcpClient peer(icp_port_);
  struct Case {
    std::string url;
    IcpOpcode expected;
  } cases[] = {
      {origin_.url("/stored"), IcpOpcode::hit},
      // The same object named as a request may name it: the key is the canonical form.
      {"HTTP://127.0.0.1:" + std::to_string(origin_.port()) + "/./stored", IcpOpcode::hit},
      {origin_.url("/fresh"), IcpOpcode::miss},
      {origin_.url("/stored?other"), IcpOpcode::miss},
  };
  uint32_t number = 1000;
  for (const Case& c : cases) {
    std::optional<IcpPacket> reply = peer.query(++number, c.url);
    ASSERT_TRUE(reply) << c.url;
    EXPECT_EQ(reply->opcode, c.expected) << c.url;
    EXPECT_EQ(reply->number, number) << c.url;
    EXPECT_EQ(reply->url, c.url) << c.url;
  }
  EXPECT_TRUE(contains(daemon_->native_log(), "hit: " + origin_.url("/stored")));
  EXPECT_TRUE(contains(daemon_->native_log(), "miss: " + origin_.url("/fresh")));
}

TEST_F(IcpTest, MalformedDatagramsGetNoAnswerAndTheNextQueryDoes) {
  const IpAddress any = *IpAddress::parse("0.0.0.0");
  const std::vector<uint8_t> good = icp_query_build(7, any, any, origin_.url("/fresh"));
  std::vector<uint8_t> short_header(good.begin(), good.begin() + 12);
  std::vector<uint8_t> length_mismatch = good;
  length_mismatch[3] = static_cast<uint8_t>(length_mismatch[3] + 1);
  std::vector<uint8_t> oversized = good;
  oversized.resize(20000, 'x');
  oversized[2] = static_cast<uint8_t>(20000 >> 8);
  oversized[3] = static_cast<uint8_t>(20000 & 0xff);
  std::vector<uint8_t> bad_version = good;
  bad_version[1] = 9;
  std::vector<uint8_t> unterminated = good;
  unterminated.pop_back();
  unterminated.push_back('x');
  std::vector<uint8_t> unknown_opcode = good;
  unknown_opcode[0] = 99;
  std::vector<uint8_t> invalid(good.begin(), good.begin() + 20);
  invalid[0] = 0;
  invalid[3] = 20;
  const std::vector<std::vector<uint8_t>> malformed = {
      short_header, length_mismatch, oversized, bad_version, unterminated, unknown_opcode, invalid};

  IcpClient peer(icp_port_);
  uint32_t number = 500;
  for (const auto& datagram : malformed) {
    ASSERT_TRUE(peer.send(datagram));
    // One socket answers in arrival order: had the bad datagram been answered, that answer
    // would come first.
    std::optional<IcpPacket> reply = peer.query(++number, origin_.url("/fresh"));
    ASSERT_TRUE(reply) << "no answer after malformed datagram " << number;
    EXPECT_EQ(reply->number, number);
    EXPECT_EQ(reply->opcode, IcpOpcode::miss);
  }
  EXPECT_TRUE(contains(daemon_->native_log(), "(7 dropped)")) << daemon_->native_log();
}

TEST_F(IcpTest, OtherOpcodesAndUnusableUrlsGetInvalid) {
  IcpClient peer(icp_port_);
  std::vector<uint8_t> hit = icp_query_build(42, *IpAddress::parse("127.0.0.1"),
                                             *IpAddress::parse("127.0.0.1"), origin_.url("/x"));
  hit[0] = static_cast<uint8_t>(IcpOpcode::hit);
  ASSERT_TRUE(peer.send(hit));
  std::optional<IcpPacket> reply = peer.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->opcode, IcpOpcode::invalid);
  EXPECT_EQ(reply->number, 42u);
  EXPECT_TRUE(reply->payload.empty());
  EXPECT_TRUE(contains(daemon_->native_log(), "unhandled ICP opcode: ICP_OP_HIT"));

  for (const char* url : {"not a url", "", "/relative/path", "http://"}) {
    reply = peer.query(43, url);
    ASSERT_TRUE(reply) << url;
    EXPECT_EQ(reply->opcode, IcpOpcode::invalid) << url;
    EXPECT_EQ(reply->number, 43u) << url;
  }
  EXPECT_TRUE(contains(daemon_->native_log(), "received invalid URL in query"));
}

// Squid with the daemon as its ICP sibling asks before it fetches: what the daemon holds comes
// from the daemon (Squid logs a sibling hit), anything else straight from the origin.
TEST_F(IcpTest, SquidSiblingFetchesHitsFromTheDaemon) {
  // The daemon as the only sibling, asked however fast the origin answers (a loopback origin
  // is always fast), waited for as long as a loaded test machine may need (Squid's own guess
  // from round trips can be a few milliseconds), and no digest fetched from it behind the test's
  // back. Its ICP socket takes both families: bound to the IPv4 loopback alone, this Squid reads
  // the daemon's replies and drops them.
  const std::string peer = "cache_peer 127.0.0.1 sibling " + std::to_string(daemon_->port()) + " " +
                           icp() + " no-digest no-netdb-exchange\n";
  SquidServer squid({.icp = true,
                     .extra = peer + "minimum_direct_rtt 0\n"
                                     "icp_query_timeout 5000\n"
                                     "digest_generation off\n"
                                     "udp_incoming_address ::\n"});
  ASSERT_TRUE(squid.ready()) << squid.error();
  store("/stored");
  ASSERT_EQ(origin_.requests().size(), 1u);

  ProxyClient through_squid(squid.port());
  const qvtest::Reply hit = through_squid.fetch(origin_.url("/stored"));
  EXPECT_EQ(hit.status, 200);
  EXPECT_EQ(hit.body, "stored body\n");
  const qvtest::Reply miss = through_squid.fetch(origin_.url("/fresh"));
  EXPECT_EQ(miss.status, 200);
  EXPECT_EQ(miss.body, "fresh body\n");

  ASSERT_TRUE(squid.wait_access_log(origin_.url("/stored"))) << squid.access_log();
  ASSERT_TRUE(squid.wait_access_log(origin_.url("/fresh"))) << squid.access_log();
  for (const std::string& record : qvtest::log_records(squid.access_log())) {
    if (contains(record, origin_.url("/stored"))) {
      EXPECT_TRUE(contains(record, "SIBLING_HIT/127.0.0.1")) << record;
    }
    if (contains(record, origin_.url("/fresh"))) {
      EXPECT_FALSE(contains(record, "SIBLING_HIT")) << record;
      EXPECT_TRUE(contains(record, "DIRECT/127.0.0.1")) << record;
    }
  }
  // The hit came out of the daemon's cache: the origin saw /stored once, from the daemon.
  size_t stored_requests = 0;
  for (const auto& r : origin_.requests()) stored_requests += r.path == "/stored";
  EXPECT_EQ(stored_requests, 1u);
  const std::string log = daemon_->native_log();
  EXPECT_TRUE(contains(log, "hit: " + origin_.url("/stored"))) << log;
  EXPECT_TRUE(contains(log, "miss: " + origin_.url("/fresh"))) << log;
}

}  // namespace

// Requests that leave through parent proxies: the real daemon with forwarding rules, real
// parents started by the tests on loopback (Squid as an HTTP, CONNECT-tunnel, CARP and ICP peer,
// dante as a SOCKS 4 and 5 server, test origin servers as parents that record what they get),
// libcurl as the browser.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "cache_setup.h"
#include "daemon.h"
#include "harness.h"
#include "origin_server.h"
#include "rule_builder.h"
#include "socks_server.h"
#include "squid_server.h"

namespace {

using qvtest::CacheSettings;
using qvtest::Daemon;
using qvtest::OriginRequest;
using qvtest::OriginResponse;
using qvtest::OriginServer;
using qvtest::ProxyClient;
using qvtest::Reply;
using qvtest::SocksServer;
using qvtest::SquidServer;

const qvtest::RuleBuilder& kRule = qvtest::forward_rule_builder();

std::string parent(const qvtest::RuleValues& values) {
  return kRule("forward", values);
}

// The proxy's own host name in these tests.
constexpr const char* kOwnName = "quorvelin.test";

struct ForwardConfig {
  std::string rules;
  bool carp = false;
  bool cache = false;
  int icp_timeout = 2;
};

class ParentProxyTest : public testing::Test {
 protected:
  void start(const ForwardConfig& f) {
    CacheSettings settings;
    settings.enabled = f.cache;
    daemon_ = std::make_unique<Daemon>(
        dir_,
        [&](int port) {
          pugi::xml_document doc;
          doc.load_string(qvtest::cache_config_text(settings, port, dir_).c_str());
          pugi::xml_node root = doc.child("quorvelin");
          qvtest::set_child(root.child("cache"), "icp_timeout", std::to_string(f.icp_timeout));
          root.remove_child("forward");
          pugi::xml_document rules;
          const std::string text = std::string("<forward><enabled>true</enabled><carp>") +
                                   (f.carp ? "true" : "false") +
                                   "</carp><carp_modulus>0</carp_modulus>" + f.rules + "</forward>";
          EXPECT_TRUE(rules.load_string(text.c_str())) << text;
          root.append_copy(rules.child("forward"));
          std::ostringstream out;
          doc.save(out);
          return out.str();
        },
        std::vector<std::string>{"-H", kOwnName});
    ASSERT_TRUE(daemon_->ready()) << qvtest::read_file(dir_.file("stdout"));
  }
  void TearDown() override { daemon_.reset(); }

  Reply fetch(const std::string& url) { return ProxyClient(daemon_->port()).fetch(url); }

  qvtest::TempDir dir_;
  OriginServer origin_;
  std::unique_ptr<Daemon> daemon_;
};

// ---------------------------------------------------------------- HTTP parent --

TEST_F(ParentProxyTest, AnHttpParentGetsTheRequestAndTheAnswerReachesTheClient) {
  SquidServer squid;
  ASSERT_TRUE(squid.ready()) << squid.error();
  origin_.on("/through-parent", OriginResponse::text(200, "from the origin\n"));
  start({.rules = parent({{"host", "127.0.0.1"}, {"port", std::to_string(squid.port())}})});
  const std::string url = origin_.url("/through-parent");
  Reply r = fetch(url);
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "from the origin\n");
  EXPECT_TRUE(squid.wait_access_log(url)) << squid.access_log();
  // The origin was reached by the parent, which names itself in Via.
  ASSERT_TRUE(origin_.wait_requests(1));
  EXPECT_TRUE(qvtest::contains(origin_.last_request().header("Via"), "squid-peer.test"))
      << origin_.last_request().header("Via");
  // The record is written once the answer is out.
  EXPECT_TRUE(qvtest::eventually([&] {
    return qvtest::contains(daemon_->access_log(), "DEFAULT_PARENT");
  })) << daemon_->access_log();
}

TEST_F(ParentProxyTest, AParentThatAsksForCredentialsGetsTheRulesBasicCredentials) {
  // A parent of the test's own: it refuses without Proxy-Authorization and records what came.
  OriginServer parent_proxy;
  parent_proxy.on_default([](const OriginRequest& req) {
    if (req.header("Proxy-Authorization").empty()) {
      OriginResponse challenge = OriginResponse::text(407, "credentials please\n");
      challenge.headers.push_back({"Proxy-Authenticate", "Basic realm=\"parent\""});
      return challenge;
    }
    return OriginResponse::text(200, "admitted: " + req.target + "\n");
  });
  start({.rules = parent({{"host", "127.0.0.1"},
                          {"port", std::to_string(parent_proxy.port())},
                          {"user", "relay"},
                          {"password", "s3cret-pw"}})});
  const std::string url = origin_.url("/needs-credentials");
  Reply r = fetch(url);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "admitted: " + url + "\n") << "the parent gets the absolute form";
  const std::vector<OriginRequest> seen = parent_proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("Proxy-Authorization"), "Basic " + base64_encode("relay:s3cret-pw"));
  EXPECT_FALSE(qvtest::contains(daemon_->native_log(), "s3cret-pw"));
  EXPECT_FALSE(qvtest::contains(daemon_->access_log(), "s3cret-pw"));
  EXPECT_EQ(origin_.requests().size(), 0u);
}

TEST_F(ParentProxyTest, TheParentConnectionIsPooledForTheNextRequestToAnyOrigin) {
  // A parent of the test's own, so that its connections can be counted; on an address of its
  // own, so that a socket kept under an origin's address is never taken for the parent's.
  OriginServer parent_proxy(OriginServer::Mode::plain, "127.0.0.3");
  parent_proxy.on_default([](const OriginRequest& req) {
    return OriginResponse::text(200, "via parent: " + req.path);
  });
  OriginServer other_origin(OriginServer::Mode::plain, "127.0.0.2");
  start({.rules = parent({{"host", "127.0.0.3"}, {"port", std::to_string(parent_proxy.port())}})});
  // Objects of two origins one after the other (on one client connection, whose next request
  // is read only after the first one's upstream socket went back to the pool): the pool keeps
  // the socket under the parent's address, so the second request finds it whatever origin it
  // names.
  const std::string urls[] = {origin_.url("/one"), other_origin.url("/two")};
  ProxyClient client(daemon_->port());
  for (const std::string& url : urls) {
    Reply r = client.fetch(url);
    EXPECT_EQ(r.status, 200) << url;
  }
  const std::vector<OriginRequest> seen = parent_proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, urls[0]);
  EXPECT_EQ(seen[1].target, urls[1]);
  EXPECT_EQ(seen[1].connection, seen[0].connection) << "a second connection to the parent";
  EXPECT_EQ(parent_proxy.connections_accepted(), 1u);
  EXPECT_EQ(origin_.requests().size() + other_origin.requests().size(), 0u);
}

TEST_F(ParentProxyTest, AParentThatIsDownGivesTheErrorPageWithoutAHang) {
  start({.rules = parent({{"host", "127.0.0.1"}, {"port", std::to_string(qvtest::free_port())}})});
  origin_.on("/unreached", OriginResponse::text(200, "must not come\n"));
  Reply r = fetch(origin_.url("/unreached"));
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_NE(r.body, "must not come\n");
  EXPECT_TRUE(qvtest::contains(r.head, "text/html")) << r.head;
  EXPECT_EQ(origin_.requests().size(), 0u) << "no way around the configured parent";
  EXPECT_TRUE(qvtest::eventually([&] {
    return qvtest::contains(daemon_->native_log(), "connection to proxy server failed");
  })) << daemon_->native_log();
}

// ---------------------------------------------------------------- tunnels and SOCKS --

TEST_F(ParentProxyTest, ACONNECTParentTunnelsThePlainRequest) {
  SquidServer squid;
  ASSERT_TRUE(squid.ready()) << squid.error();
  origin_.on("/tunnelled", OriginResponse::text(200, "through the tunnel\n"));
  start(
      {.rules = parent(
           {{"host", "127.0.0.1"}, {"port", std::to_string(squid.port())}, {"type", "connect"}})});
  Reply r = fetch(origin_.url("/tunnelled"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "through the tunnel\n");
  ASSERT_TRUE(origin_.wait_requests(1));
  EXPECT_EQ(origin_.last_request().target, "/tunnelled") << "origin form inside the tunnel";
  // The parent logs a tunnel when it ends: the daemon may keep it for the next request.
  daemon_.reset();
  const std::string authority = "127.0.0.1:" + std::to_string(origin_.port());
  EXPECT_TRUE(squid.wait_access_log("CONNECT " + authority)) << squid.access_log();
}

TEST_F(ParentProxyTest, SocksParentsOfBothVersionsCarryTheRequest) {
  OriginServer refused;  // the SOCKS server refuses every connection to this one
  refused.on("/socks", OriginResponse::text(200, "must not come\n"));
  SocksServer socks(SocksServer::Auth::none, refused.port());
  ASSERT_TRUE(socks.ready()) << socks.error();
  origin_.on("/socks", OriginResponse::text(200, "via socks\n"));
  for (const char* type : {"socks4", "socks5"}) {
    SCOPED_TRACE(type);
    daemon_.reset();
    start({.rules = parent(
               {{"host", "127.0.0.1"}, {"port", std::to_string(socks.port())}, {"type", type}})});
    Reply r = fetch(origin_.url("/socks"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "via socks\n");
    // What the SOCKS server refuses never arrives: the way out is the server, not around it.
    Reply blocked = fetch(refused.url("/socks"));
    EXPECT_NE(blocked.body, "must not come\n");
  }
  EXPECT_EQ(refused.requests().size(), 0u);
}

// ---------------------------------------------------------------- CARP --

// The score Squid gives `member` for `url`, read from its CARP debug lines (debug_options 39,3
// prints the key, the member's name and its score); 0 when it has not printed one in time.
uint32_t squid_carp_score(const SquidServer& squid, const std::string& url,
                          const std::string& member) {
  const std::string needle = "key=" + url + " name=" + member + " combined_hash=";
  uint32_t score = 0;
  qvtest::eventually([&] {
    const std::string log = squid.cache_log();
    const size_t at = log.find(needle);
    if (at == std::string::npos) return false;
    score = static_cast<uint32_t>(std::stoul(log.substr(at + needle.size(), 10)));
    return true;
  });
  return score;
}

// Squid as a CARP child of exactly one parent: its score for that member is then computed as
// the published algorithm gives it. With two CARP parents in one Squid (5.7), only the first
// member's score follows the algorithm: the URL hash is not started afresh for the next member
// but carried on, so its second member is scored from the URL hashed twice in a row (seen in its
// debug lines: the second member's score for a URL matches that doubled hash exactly). Its own
// picks among two parents therefore cannot agree with any implementation of the algorithm, and
// the comparison asks one Squid per member for the score instead.
std::unique_ptr<SquidServer> carp_child_of(const OriginServer& parent_server,
                                           const std::string& address) {
  return std::make_unique<SquidServer>(
      SquidServer::Settings{.extra = "debug_options ALL,1 39,3\n"
                                     "cache_peer " +
                                     address + " parent " + std::to_string(parent_server.port()) +
                                     " 0 carp no-query no-digest\n"
                                     "never_direct allow all\n"
                                     "cache deny all\n"});
}

// Two parents on two loopback addresses, named by their addresses (CARP tells members apart by
// host name, and Squid names a peer by its host unless told otherwise), each answering with its
// own name.
TEST_F(ParentProxyTest, CarpPicksTheParentThatSquidScoresHighestForTheUrl) {
  OriginServer first(OriginServer::Mode::plain, "127.0.0.2");
  OriginServer second(OriginServer::Mode::plain, "127.0.0.3");
  first.on_default([](const OriginRequest&) { return OriginResponse::text(200, "first"); });
  second.on_default([](const OriginRequest&) { return OriginResponse::text(200, "second"); });
  origin_.on_default([](const OriginRequest&) { return OriginResponse::text(200, "direct"); });
  const std::unique_ptr<SquidServer> scores_first = carp_child_of(first, "127.0.0.2");
  const std::unique_ptr<SquidServer> scores_second = carp_child_of(second, "127.0.0.3");
  ASSERT_TRUE(scores_first->ready()) << scores_first->error();
  ASSERT_TRUE(scores_second->ready()) << scores_second->error();
  start({.rules = parent({{"host", "127.0.0.2"}, {"port", std::to_string(first.port())}}) +
                  parent({{"host", "127.0.0.3"}, {"port", std::to_string(second.port())}}),
         .carp = true});
  ProxyClient ours(daemon_->port());
  ProxyClient via_first(scores_first->port());
  ProxyClient via_second(scores_second->port());
  // The proxy's own name takes part in its choice and keeps the URLs it wins (they go
  // directly); Squid has no such member, so only the URLs that went to a parent here are
  // compared.
  std::map<std::string, int> picks;
  for (int i = 0; i < 300; ++i) {
    const std::string url = origin_.url("/carp/object-" + std::to_string(i) + ".html");
    const Reply here = ours.fetch(url);
    ASSERT_EQ(here.status, 200) << url;
    ++picks[here.body];
    if (here.body == "direct") continue;
    ASSERT_EQ(via_first.fetch(url).status, 200) << url << "\n" << scores_first->cache_log();
    ASSERT_EQ(via_second.fetch(url).status, 200) << url << "\n" << scores_second->cache_log();
    const uint32_t score_first = squid_carp_score(*scores_first, url, "127.0.0.2");
    const uint32_t score_second = squid_carp_score(*scores_second, url, "127.0.0.3");
    ASSERT_NE(score_first, 0u) << url << "\n" << scores_first->cache_log();
    ASSERT_NE(score_second, 0u) << url << "\n" << scores_second->cache_log();
    EXPECT_EQ(here.body, score_first > score_second ? "first" : "second")
        << url << ": " << score_first << " / " << score_second;
  }
  EXPECT_GT(picks["first"], 50);
  EXPECT_GT(picks["second"], 50);
  EXPECT_GT(picks["direct"], 0) << "the proxy's own name wins some URLs";
  EXPECT_TRUE(qvtest::eventually([&] {
    return qvtest::contains(daemon_->access_log(), "CARP/127.0.0.3");
  })) << daemon_->access_log();
}

// ---------------------------------------------------------------- ICP --

// Squid answering ICP queries at `address`, with its memory cache.
SquidServer::Settings icp_squid(const char* address) {
  return {.icp = true, .address = address, .extra = ""};
}

// A response Squid keeps in its memory cache and counts fresh: without a Date its copy is
// stale at once (it revalidates it and answers ICP queries about it with MISS).
OriginResponse cacheable(const std::string& body) {
  OriginResponse r = OriginResponse::text(200, body);
  r.headers.push_back({"Cache-Control", "max-age=3600"});
  r.headers.push_back({"Date", qvtest::http_date(time(nullptr))});
  return r;
}

// A forwarding rule naming Squid as an ICP peer in `role`.
std::string icp_peer(const SquidServer& squid, const char* role) {
  return parent({{"host", squid.address()},
                 {"port", std::to_string(squid.port())},
                 {"icp_role", role},
                 {"icp_port", std::to_string(squid.icp_port())}});
}

// Squid's access-log records of `url` whose cache code starts with `code` ("UDP_HIT" for its
// answers to ICP queries, "TCP_" for requests it served over HTTP).
int squid_records(const SquidServer& squid, const std::string& code, const std::string& url) {
  std::istringstream log(squid.access_log());
  int n = 0;
  for (std::string line; std::getline(log, line);)
    if (qvtest::contains(line, " " + code) && qvtest::contains(line, " " + url + " ")) ++n;
  return n;
}

TEST_F(ParentProxyTest, AnIcpParentHoldingTheUrlAnswersHitAndServesTheRequest) {
  SquidServer squid(icp_squid("127.0.0.2"));
  ASSERT_TRUE(squid.ready()) << squid.error();
  origin_.on("/icp/held", cacheable("held by the parent\n"));
  const std::string url = origin_.url("/icp/held");
  ASSERT_EQ(ProxyClient(squid.port()).fetch(url).status, 200);
  ASSERT_TRUE(origin_.wait_requests(1));
  start({.rules = icp_peer(squid, "parent")});
  Reply r = fetch(url);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "held by the parent\n");
  EXPECT_TRUE(qvtest::eventually([&] { return squid_records(squid, "UDP_HIT/", url) == 1; }))
      << squid.access_log();
  EXPECT_TRUE(qvtest::eventually([&] { return squid_records(squid, "TCP_MEM_HIT/", url) == 1; }))
      << squid.access_log();
  EXPECT_EQ(origin_.requests().size(), 1u) << "the copy came from the parent's cache";
  EXPECT_TRUE(qvtest::eventually([&] {
    return qvtest::contains(daemon_->access_log(), "PARENT_HIT/127.0.0.2");
  })) << daemon_->access_log();
}

TEST_F(ParentProxyTest, AnIcpParentAnsweringMissIsPassedOverForOneAnsweringHit) {
  SquidServer empty(icp_squid("127.0.0.2"));
  SquidServer holding(icp_squid("127.0.0.3"));
  ASSERT_TRUE(empty.ready()) << empty.error();
  ASSERT_TRUE(holding.ready()) << holding.error();
  origin_.on("/icp/one-holds", cacheable("only one parent holds this\n"));
  const std::string url = origin_.url("/icp/one-holds");
  ASSERT_EQ(ProxyClient(holding.port()).fetch(url).status, 200);
  // The parent that answers MISS comes first: order alone would choose it.
  start({.rules = icp_peer(empty, "parent") + icp_peer(holding, "parent")});
  Reply r = fetch(url);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "only one parent holds this\n");
  EXPECT_TRUE(qvtest::eventually([&] { return squid_records(empty, "UDP_MISS", url) == 1; }))
      << empty.access_log();
  EXPECT_TRUE(qvtest::eventually([&] { return squid_records(holding, "TCP_MEM_HIT/", url) == 1; }))
      << holding.access_log();
  EXPECT_EQ(squid_records(empty, "TCP_", url), 0) << empty.access_log();
  EXPECT_EQ(origin_.requests().size(), 1u);
}

TEST_F(ParentProxyTest, AnIcpSiblingAnsweringMissIsNeverChosenAndTheRequestGoesDirectly) {
  SquidServer sibling(icp_squid("127.0.0.2"));
  ASSERT_TRUE(sibling.ready()) << sibling.error();
  origin_.on_default([](const OriginRequest& req) { return cacheable("origin: " + req.target); });
  start({.rules = icp_peer(sibling, "sibling")});
  ProxyClient client(daemon_->port());
  for (const char* path : {"/sibling/a", "/sibling/b", "/sibling/c"}) {
    SCOPED_TRACE(path);
    const std::string url = origin_.url(path);
    Reply r = client.fetch(url);
    EXPECT_EQ(r.body, std::string("origin: ") + path);
    // The sibling was asked (an answer came, or it would be left out from now on) ...
    EXPECT_TRUE(qvtest::eventually([&] { return squid_records(sibling, "UDP_MISS", url) == 1; }))
        << sibling.access_log() << sibling.cache_log();
    // ... and the request reached the origin without it.
    EXPECT_FALSE(qvtest::contains(origin_.last_request().header("Via"), "squid-peer.test"));
    EXPECT_EQ(squid_records(sibling, "TCP_", url), 0) << sibling.access_log();
  }
  EXPECT_EQ(origin_.requests().size(), 3u);
}

// A UDP socket on loopback that receives ICP queries and never answers.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() { close(fd_); }
  int port() const { return port_; }
  // Datagrams that arrived so far (taken without waiting).
  int take() {
    int n = 0;
    char buffer[2048];
    while (recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) > 0) ++n;
    return n;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(ParentProxyTest, AnIcpPeerThatStaysSilentIsLeftOutAfterItsFirstQuery) {
  SilentPeer silent;
  OriginServer parent_proxy;
  parent_proxy.on_default([](const OriginRequest&) { return OriginResponse::text(200, "parent"); });
  origin_.on_default([](const OriginRequest&) { return OriginResponse::text(200, "direct"); });
  start({.rules = parent({{"host", "127.0.0.1"},
                          {"port", std::to_string(parent_proxy.port())},
                          {"icp_role", "parent"},
                          {"icp_port", std::to_string(silent.port())}}),
         .icp_timeout = 1});
  ProxyClient client(daemon_->port());
  // The query goes out; without an answer the parent is not chosen and the request goes directly.
  Reply first = client.fetch(origin_.url("/first"));
  EXPECT_EQ(first.body, "direct");
  EXPECT_EQ(silent.take(), 1);
  EXPECT_TRUE(qvtest::contains(daemon_->native_log(), "no ICP response received from 127.0.0.1"))
      << daemon_->native_log();
  // Within the silent period no query goes to it at all.
  for (const char* path : {"/second", "/third"}) {
    Reply r = client.fetch(origin_.url(path));
    EXPECT_EQ(r.body, "direct") << path;
  }
  EXPECT_EQ(silent.take(), 0);
  EXPECT_EQ(parent_proxy.requests().size(), 0u);
}

}  // namespace

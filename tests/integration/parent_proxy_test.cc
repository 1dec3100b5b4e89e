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

const qvtest::RuleBuilder kRule({"enabled", "comment", "groups", "profiles", "host", "user",
                                 "password", "domain", "port", "icp_role", "icp_port", "type",
                                 "protocols"},
                                {{"enabled", "true"},
                                 {"port", "-1"},
                                 {"icp_role", "none"},
                                 {"icp_port", "3130"},
                                 {"type", "http"},
                                 {"protocols", "http,ftp,connect"}});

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
  EXPECT_TRUE(qvtest::contains(daemon_->access_log(), "DEFAULT_PARENT")) << daemon_->access_log();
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

}  // namespace

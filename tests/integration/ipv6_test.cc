// IPv6 end to end: the real daemon reaches an origin that listens on ::1 only, by a name the
// test's own DNS server gives an AAAA record (and by a name with both families, where IPv4 is
// refused), by literal and through a CONNECT tunnel to [::1]; it listens on ::1 from the command
// line, judges IPv6 clients by the access rules' ranges and logs their addresses. libcurl is the
// client wherever a browser would do.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cache_setup.h"
#include "curl_reply.h"
#include "daemon.h"
#include "dns_server.h"
#include "harness.h"
#include "origin_server.h"
#include "raw_exchange.h"

namespace {

using qvtest::contains;
using qvtest::Daemon;
using qvtest::OriginResponse;
using qvtest::OriginServer;
using qvtest::Reply;
using qvtest::set_child;
using qvtest::set_children;

// The sample configuration on 127.0.0.1:port, with one access rule for the client `addresses`
// (tunnels allowed), CONNECT allowed to `tunnel_ports` and, when given, one URL-filter rule that
// denies the server addresses `denied_destinations`.
std::string config_text(int port, const qvtest::TempDir& dir, const std::string& addresses,
                        const std::string& tunnel_ports, const std::string& denied_destinations) {
  qvtest::CacheSettings cache;
  cache.enabled = false;
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(qvtest::cache_config_text(cache, port, dir).c_str()));
  pugi::xml_node root = doc.child("quorvelin");
  set_child(root.child("general").child("properties"), "cportrange", tunnel_ports);
  pugi::xml_node access = root.child("access");
  set_child(access, "allow_first", "true");
  qvtest::remove_children(access, "allow");
  qvtest::remove_children(access, "deny");
  set_children(access.append_child("allow"), {{"enabled", "true"},
                                              {"comment", "clients"},
                                              {"log", "false"},
                                              {"groups", ""},
                                              {"interfaces", ""},
                                              {"addresses", addresses},
                                              {"authenticate", "false"},
                                              {"user", ""},
                                              {"password", ""},
                                              {"access", "proxy,connect"},
                                              {"bypass", ""},
                                              {"interface_user", ""},
                                              {"interface_password", ""},
                                              {"add_profiles", ""}});
  pugi::xml_node filter = root.child("url-filtering");
  set_children(filter, {{"enabled", "true"}, {"allow_first", "false"}, {"template", ""}});
  qvtest::remove_children(filter, "allow");
  qvtest::remove_children(filter, "deny");
  if (!denied_destinations.empty())
    set_children(filter.append_child("deny"), {{"enabled", "true"},
                                               {"comment", "no such servers"},
                                               {"groups", ""},
                                               {"profiles", ""},
                                               {"host", ""},
                                               {"file", ""},
                                               {"destination", denied_destinations},
                                               {"template", ""}});
  std::ostringstream out;
  doc.save(out);
  return out.str();
}

// `url` fetched through the proxy at `proxy` ("http://[::1]:3128"), as a browser would; with
// `tunnel` through a CONNECT to the URL's host and port.
Reply fetch(const std::string& proxy, const std::string& url, bool tunnel = false) {
  return qvtest::proxy_fetch(
      proxy, url, [&](CURL* h) { curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, tunnel ? 1L : 0L); });
}

class Ipv6Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dns_.ready()) << "a DNS server needs port 53 (root)";
    origin_.on("/page", OriginResponse::text(200, "served from ::1"));
    // The origin listens on ::1 only: 127.0.0.1 refuses its port.
    dns_.add("six.test", "::1");
    dns_.add("dual.test", "127.0.0.1");
    dns_.add("dual.test", "::1");
  }

  // Starts the daemon on 127.0.0.1 (configuration), and on [::1] and a second IPv4 port (-L),
  // for the client `addresses`.
  void start(const std::string& addresses, const std::string& denied_destinations = "") {
    listen6_ = qvtest::free_port();
    do listen4_ = qvtest::free_port();
    while (listen4_ == listen6_);
    daemon_ = std::make_unique<Daemon>(
        dir_,
        [&](int port) {
          return config_text(port, dir_, addresses, "443," + std::to_string(origin_.port()),
                             denied_destinations);
        },
        std::vector<std::string>{"-L", "[::1]:" + std::to_string(listen6_), "-L",
                                 "127.0.0.1:" + std::to_string(listen4_)},
        qvtest::private_resolver_launcher(dir_, dns_.address()));
    ASSERT_TRUE(daemon_->ready()) << qvtest::read_file(dir_.file("stdout"));
  }
  std::string proxy4() const { return "http://127.0.0.1:" + std::to_string(daemon_->port()); }
  std::string proxy6() const { return "http://[::1]:" + std::to_string(listen6_); }
  std::string origin_url(const std::string& host) const {
    return "http://" + host + ":" + std::to_string(origin_.port()) + "/page";
  }
  // The access-log records, each split into its fields, once `n` are written.
  std::vector<std::vector<std::string>> records(size_t n) const {
    std::vector<std::vector<std::string>> out;
    qvtest::eventually([&] { return qvtest::log_records(daemon_->access_log()).size() >= n; });
    for (const std::string& line : qvtest::log_records(daemon_->access_log()))
      out.push_back(qvtest::access_fields(line));
    return out;
  }

  qvtest::TempDir dir_;
  // An address of its own: other suites' DNS servers may hold port 53 of 127.53.53.53 while
  // this one runs.
  qvtest::DnsServer dns_{"127.53.53.66"};
  OriginServer origin_{OriginServer::Mode::plain, "::1"};
  std::unique_ptr<Daemon> daemon_;
  int listen6_ = 0;
  int listen4_ = 0;
};

TEST_F(Ipv6Test, ReachesAnIpv6OriginByNameAndByLiteral) {
  ASSERT_NO_FATAL_FAILURE(start("127.0.0.1"));
  const struct {
    std::string host;
    std::string host_line;  // what the origin reads
    std::string logged;     // the URL in the access log: one spelling per address
  } cases[] = {
      {"six.test", "six.test", origin_url("six.test")},
      {"dual.test", "dual.test", origin_url("dual.test")},
      {"[::1]", "[::1]", origin_url("[::1]")},
      {"[0:0:0:0:0:0:0:1]", "[::1]", origin_url("[::1]")},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Reply r = fetch(proxy4(), origin_url(c.host));
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 200) << r.head;
    EXPECT_EQ(r.body, "served from ::1");
    EXPECT_EQ(origin_.last_request().header("Host"),
              c.host_line + ":" + std::to_string(origin_.port()));
    auto recs = records(++n);
    ASSERT_EQ(recs.size(), n);
    ASSERT_GT(recs.back().size(), 6u);
    EXPECT_EQ(recs.back()[6], c.logged);
  }
  EXPECT_GE(dns_.queries("dual.test"), 1);
}

TEST_F(Ipv6Test, TunnelsToAnIpv6Literal) {
  ASSERT_NO_FATAL_FAILURE(start("127.0.0.1"));
  for (const std::string& host : {std::string("[::1]"), std::string("six.test")}) {
    SCOPED_TRACE(host);
    Reply r = fetch(proxy4(), origin_url(host), true);
    ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
    EXPECT_TRUE(contains(r.head, "HTTP/1.1 200 Connection Established")) << r.head;
    EXPECT_EQ(r.body, "served from ::1");
  }
  // A literal that is no address is refused before anything is looked up.
  const std::string bad =
      qvtest::exchange(daemon_->port(), "CONNECT [::g]:443 HTTP/1.1\r\nHost: [::g]:443\r\n\r\n");
  EXPECT_TRUE(contains(qvtest::status_line(bad), " 400 ")) << bad;
}

TEST_F(Ipv6Test, ListensOnIpv6AndJudgesItsClientsByIpv6Ranges) {
  ASSERT_NO_FATAL_FAILURE(start("127.0.0.1, ::1/128"));
  Reply r = fetch(proxy6(), origin_url("[::1]"));
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200) << r.head;
  EXPECT_EQ(r.body, "served from ::1");
  Reply v4 = fetch(proxy4(), origin_url("six.test"));
  EXPECT_EQ(v4.status, 200) << v4.head;
  // The IPv4 form of -L still opens a listener.
  Reply second = fetch("http://127.0.0.1:" + std::to_string(listen4_), origin_url("six.test"));
  ASSERT_EQ(second.code, CURLE_OK) << curl_easy_strerror(second.code);
  EXPECT_EQ(second.body, "served from ::1");
  auto recs = records(3);
  ASSERT_EQ(recs.size(), 3u);
  ASSERT_GT(recs[0].size(), 2u);
  EXPECT_EQ(recs[0][2], "::1") << "the access log names the IPv6 client";
  EXPECT_EQ(recs[1][2], "127.0.0.1");
}

TEST_F(Ipv6Test, AnIpv6ClientOutsideTheRangesIsRefused) {
  ASSERT_NO_FATAL_FAILURE(start("127.0.0.1, fd00::/8"));
  Reply r = fetch(proxy6(), origin_url("[::1]"));
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_TRUE(contains(r.body, "Access denied")) << r.body;
  EXPECT_EQ(origin_.requests().size(), 0u);
  EXPECT_EQ(fetch(proxy4(), origin_url("[::1]")).body, "served from ::1");
  auto recs = records(2);
  ASSERT_EQ(recs.size(), 2u);
  ASSERT_GT(recs[0].size(), 3u);
  EXPECT_EQ(recs[0][2], "::1");
  EXPECT_EQ(recs[0][3], "TCP_DENIED/403");
  EXPECT_EQ(recs[1][3], "TCP_MISS/200");
}

TEST_F(Ipv6Test, DestinationRulesJudgeEveryAddressTheRequestMayUse) {
  // dual.test is refused for either of its addresses, whichever the resolver puts first: the
  // connection could fall back to it.
  const struct {
    std::string denied;
    std::vector<std::string> blocked;
    std::vector<std::string> passed;
  } cases[] = {
      {"::1/128", {"six.test", "dual.test", "[::1]"}, {}},
      {"127.0.0.1", {"dual.test"}, {"six.test", "[::1]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.denied);
    daemon_.reset();
    ASSERT_NO_FATAL_FAILURE(start("127.0.0.1", c.denied));
    const size_t seen = origin_.requests().size();
    const auto get = [&](const std::string& host) {
      return qvtest::exchange(daemon_->port(),
                              "GET " + origin_url(host) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    };
    for (const std::string& host : c.blocked) {
      const std::string answer = get(host);
      EXPECT_TRUE(contains(answer, "X-Template: blocked")) << host << ": " << answer;
    }
    EXPECT_EQ(origin_.requests().size(), seen) << "a request reached an address the rule names";
    for (const std::string& host : c.passed)
      EXPECT_EQ(qvtest::body_of(get(host)), "served from ::1") << host;
  }
}

}  // namespace

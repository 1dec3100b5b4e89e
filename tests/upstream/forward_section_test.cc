#include "upstream/forward_section.h"

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/xml.h"
#include "connection_fixture.h"
#include "core/options.h"
#include "harness.h"
#include "http/connection.h"
#include "http/header.h"
#include "rule_builder.h"

namespace {

// ------------------------------------------------------------------ CARP hash --

TEST(CarpHashTest, ValuesFollowTheMemberHashAlgorithm) {
  // Worked from the algorithm by hand (and checked with a separate script): "a" alone hashes to
  // U = 0x61, "ab" to 0x61 + rotl(0x61, 19) + 0x62 = 0x30800c3; the combination steps follow.
  const struct {
    const char* url;
    const char* member;
    uint32_t modulus;
    uint32_t hash;
  } cases[] = {
      {"", "", 0, 0x0},
      {"a", "", 0, 0xf4c82f93},
      {"", "a", 0, 0xf258e229},
      {"http://example.com/", "proxy1.example.org", 0, 0xb986d832},
      {"http://example.com/", "proxy2.example.org", 0, 0x9746f4ec},
      // A byte above 0x7f counts as a negative character.
      {"http://example.com/\xe9", "proxy1.example.org", 0, 0x1a1b78ed},
      {"http://example.com/", "proxy1.example.org", 1000, 130},
      {"http://example.com/", "proxy1.example.org", 1, 0},
      // Scores Squid printed as the CARP child of a single parent of that name.
      {"http://example.invalid:8080/a", "first", 0, 3821556786u},
      {"http://127.0.0.1:9/x1", "127.0.0.2", 0, 3439523083u},
  };
  for (const auto& c : cases)
    EXPECT_EQ(carp_hash(c.url, c.member, c.modulus), c.hash)
        << c.url << " / " << c.member << " % " << c.modulus;
}

TEST(CarpHashTest, MemberAndUrlHashesMatchPublishedReferenceValues) {
  // Published member hash values of a CARP reference table (host name -> hash), and the URL hash
  // of its first URI, which is the combination with an empty member unrolled: with M = 0 the
  // result is rotl(U * 0x62531966, 21), so U is checked through a member of "".
  const struct {
    const char* host;
    uint32_t member_hash;
  } members[] = {
      {"test1.ircache.net", 0x96010320},
      {"test2.web-cache.com", 0x84965f0f},
      {"test3.squid-cache.org", 0x4f5d7332},
      {"test4.packet-pushers.com", 0xa79af670},
  };
  // The member hash is what the combination XORs in: with an empty URL, U = 0 and the result is
  // rotl(member_hash * 0x62531966, 21).
  for (const auto& m : members) {
    const uint32_t combined = m.member_hash * 0x62531966u;
    EXPECT_EQ(carp_hash("", m.host), (combined << 21) | (combined >> 11)) << m.host;
  }
  const uint32_t url_hash = 0x16073a01;  // "http://www.squid-cache.org/"
  const uint32_t combined = url_hash * 0x62531966u;
  EXPECT_EQ(carp_hash("http://www.squid-cache.org/", ""), (combined << 21) | (combined >> 11));
}

// ------------------------------------------------------------------ candidates --

Forward rule(const std::string& host, unsigned protocols = FORWARD_PROTOCOL_HTTP,
             ParentKind type = ParentKind::http, IcpRole role = IcpRole::none) {
  Forward f;
  f.enabled = true;
  f.host = host;
  f.protocols = protocols;
  f.type = type;
  f.icp_role = role;
  return f;
}

std::vector<std::string> hosts_of(const std::vector<ProxyCandidate>& candidates) {
  std::vector<std::string> hosts;
  for (const ProxyCandidate& c : candidates) hosts.push_back(c.rule->host);
  return hosts;
}

TEST(ForwardCandidatesTest, RulesAreTakenByOwnNameProtocolKindAndOrder) {
  constexpr unsigned kAll = FORWARD_PROTOCOL_HTTP | FORWARD_PROTOCOL_FTP | FORWARD_PROTOCOL_CONNECT;
  Forward disabled = rule("off");
  disabled.enabled = false;
  Forward profiled = rule("profiled");
  profiled.profiles = StringList("staff", ',');
  const std::list<Forward> rules = {
      disabled,
      rule("self.example", kAll),
      rule("web", FORWARD_PROTOCOL_HTTP),
      rule("files", FORWARD_PROTOCOL_FTP),
      rule("tunnel", FORWARD_PROTOCOL_CONNECT, ParentKind::connect),
      rule("socks", kAll, ParentKind::socks5),
      rule("asked", kAll, ParentKind::http, IcpRole::parent),
      profiled,
      rule("", kAll),  // everything matching after it goes directly
      rule("never", kAll),
  };
  const StringList staff("staff", ',');
  const StringList none;
  const struct {
    const char* name;
    ForwardRequest request;
    std::vector<std::string> hosts;
  } cases[] = {
      {"http", {.scheme = "HTTP", .profiles = &none}, {"web", "socks", "asked"}},
      {"ftp", {.scheme = "ftp"}, {"files", "socks", "asked"}},
      {"connect", {.connect = true, .scheme = "connect"}, {"tunnel", "socks", "asked"}},
      // A scheme without a protocol bit is not restricted by the bits.
      {"gopher", {.scheme = "gopher"}, {"web", "files", "tunnel", "socks", "asked"}},
      {"https", {.scheme = "http", .https = true}, {"socks"}},
      {"revalidation", {.scheme = "http", .revalidate = true}, {"web", "socks"}},
      {"profiles", {.scheme = "http", .profiles = &staff}, {"web", "socks", "asked", "profiled"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hosts_of(forward_candidates(rules, c.request, "self.example")), c.hosts) << c.name;
}

TEST(ForwardCandidatesTest, TheOwnNameIsComparedExactlyAndAnEmptyNameSkipsNothing) {
  const std::list<Forward> rules = {rule("proxy.example"), rule("Proxy.example")};
  const ForwardRequest request{.scheme = "http"};
  EXPECT_EQ(hosts_of(forward_candidates(rules, request, "proxy.example")),
            std::vector<std::string>{"Proxy.example"});
  EXPECT_EQ(hosts_of(forward_candidates(rules, request, "")),
            (std::vector<std::string>{"proxy.example", "Proxy.example"}));
}

// ------------------------------------------------------------------ choice --

unsigned pick_first(unsigned) {
  return 0;
}
unsigned pick_last(unsigned count) {
  return count - 1;
}

constexpr int kHit = 2;
constexpr int kMiss = 3;

struct Answer {
  IcpRole role;
  int reply;  // kIcpNoReply when the peer was silent
};

// Index chosen among candidates of these roles with these answers, after the ICP priorities.
int chosen_by_icp(const std::vector<Answer>& answers, unsigned (*pick)(unsigned) = pick_first) {
  static std::list<Forward> rules;
  rules.clear();
  std::vector<ProxyCandidate> candidates;
  for (const Answer& a : answers) {
    rules.push_back(rule("peer" + std::to_string(rules.size()), FORWARD_PROTOCOL_HTTP,
                         ParentKind::http, a.role));
    candidates.push_back(ProxyCandidate{.rule = &rules.back(), .icp_reply = a.reply});
  }
  icp_priorities(candidates);
  return candidate_choose(candidates, false, 0, pick);
}

TEST(CandidateChooseTest, IcpAnswersDecideAndASiblingMissIsNeverChosen) {
  const IcpRole parent = IcpRole::parent, sibling = IcpRole::sibling, none = IcpRole::none;
  const struct {
    const char* name;
    std::vector<Answer> answers;
    int chosen;
  } cases[] = {
      {"no candidates", {}, -1},
      {"sibling miss alone goes direct", {{sibling, kMiss}}, -1},
      {"silent parent alone goes direct", {{parent, kIcpNoReply}}, -1},
      {"sibling miss loses to a parent miss", {{sibling, kMiss}, {parent, kMiss}}, 1},
      {"parent hit beats parent miss", {{parent, kMiss}, {parent, kHit}}, 1},
      {"sibling hit beats parent hit", {{parent, kHit}, {sibling, kHit}}, 1},
      {"parent miss beats a rule without ICP", {{none, kIcpNoReply}, {parent, kMiss}}, 1},
      {"a rule without ICP beats silence", {{parent, kIcpNoReply}, {none, kIcpNoReply}}, 1},
      {"sibling miss loses to a rule without ICP", {{sibling, kMiss}, {none, kIcpNoReply}}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(chosen_by_icp(c.answers), c.chosen) << c.name;
}

TEST(CandidateChooseTest, TiesAreBrokenAmongTheTopCandidatesOnly) {
  const std::vector<Answer> answers = {
      {IcpRole::parent, kHit}, {IcpRole::parent, kMiss}, {IcpRole::parent, kHit}};
  EXPECT_EQ(chosen_by_icp(answers, pick_first), 0);
  EXPECT_EQ(chosen_by_icp(answers, pick_last), 2);
}

TEST(CandidateChooseTest, CarpGoesToTheHighestHashUnlessTheProxyOwnsTheUrl) {
  const std::list<Forward> rules = {rule("proxy1.example.org"), rule("proxy2.example.org")};
  const std::string url = "http://example.com/";
  std::vector<ProxyCandidate> candidates;
  for (const Forward& f : rules) candidates.push_back(ProxyCandidate{.rule = &f});
  carp_priorities(candidates, url, 0);
  // 0xb986d832 for proxy1 against 0x9746f4ec for proxy2 (the hash table above).
  EXPECT_EQ(candidate_choose(candidates, true, 0, pick_last), 0);
  EXPECT_EQ(candidate_choose(candidates, true, 0x9746f4ec, pick_last), 0);
  EXPECT_EQ(candidate_choose(candidates, true, 0xb986d832, pick_last), -1) << "a tie stays here";
  EXPECT_EQ(candidate_choose(candidates, true, 0xffffffff, pick_last), -1);
  // With a modulus the reduced values are compared, and here the order turns: 130 for proxy1,
  // 836 for proxy2.
  carp_priorities(candidates, url, 1000);
  EXPECT_EQ(candidates[0].priority, 130u);
  EXPECT_EQ(candidates[1].priority, 836u);
  EXPECT_EQ(candidate_choose(candidates, true, 835, pick_first), 1);
  EXPECT_EQ(candidate_choose(candidates, true, 836, pick_first), -1);
}

TEST(CandidateChooseTest, CarpSpreadsUrlsOverTheMembersTheSameWayEveryTime) {
  const std::list<Forward> rules = {rule("a.example"), rule("b.example"), rule("c.example")};
  std::map<int, int> shares;
  for (int i = 0; i < 1000; ++i) {
    const std::string url = "http://site.example/page" + std::to_string(i);
    std::vector<ProxyCandidate> first, second;
    for (const Forward& f : rules) {
      first.push_back(ProxyCandidate{.rule = &f});
      second.push_back(ProxyCandidate{.rule = &f});
    }
    carp_priorities(first, url, 0);
    carp_priorities(second, url, 0);
    const int chosen = candidate_choose(first, true, 0, pick_first);
    EXPECT_EQ(candidate_choose(second, true, 0, pick_last), chosen) << url;
    ++shares[chosen];
  }
  // Every member owns a real part of the URLs (the hash without load factors is not even: about
  // a quarter to two fifths each here).
  for (int member = 0; member < 3; ++member) EXPECT_GT(shares[member], 150) << member;
}

TEST(PeerUrlTest, ThePortIsWrittenOnlyWhenItIsNotTheSchemesOwn) {
  EXPECT_EQ(peer_url("http", "a.example", 80, "/x?y"), "http://a.example/x?y");
  EXPECT_EQ(peer_url("http", "a.example", 8080, "/x"), "http://a.example:8080/x");
  EXPECT_EQ(peer_url("ftp", "f.example", 21, "/pub/"), "ftp://f.example/pub/");
  EXPECT_EQ(peer_url("http", "::1", 81, "/"), "http://[::1]:81/");
}

// ------------------------------------------------------------------ the section --

const qvtest::RuleBuilder& kRule = qvtest::forward_rule_builder();

class ForwardSectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_EQ(sectionxml_load(qvtest::source_dir() + "/etc/section.xml", &error), 1) << error;
    section = std::make_unique<ForwardSection>();
    forward_section = section.get();
    c = qvtest::new_connection();
    std::strcpy(options().proxy_host, "self.example");
  }
  void TearDown() override {
    forward_section = nullptr;
    options().proxy_host[0] = '\0';
  }

  void load(const std::string& rules, bool carp = false) {
    const std::string doc = std::string("<quorvelin><forward><enabled>true</enabled><carp>") +
                            (carp ? "true" : "false") + "</carp><carp_modulus>0</carp_modulus>" +
                            rules + "</forward></quorvelin>";
    std::string error;
    ASSERT_EQ(config_load(1, dir.write("c.xml", doc), &error), 1) << error;
  }
  void request(const std::string& head) {
    c->header.reset(http_header_parse_request(head));
    ASSERT_NE(c->header, nullptr) << head;
    c->forward_type = FORWARD_DIRECT;
    c->flags = 0;
  }

  qvtest::TempDir dir;
  std::unique_ptr<ForwardSection> section;
  qvtest::Connection c;
};

TEST_F(ForwardSectionTest, TheChosenRuleIsWrittenIntoTheConnection) {
  load(kRule("forward", {{"host", "self.example"}}) + kRule("forward", {{"host", "socks.example"},
                                                                        {"type", "socks5"},
                                                                        {"user", "u1"},
                                                                        {"password", "p1"},
                                                                        {"domain", "D"}}));
  request("GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n");
  section->forward_do(c.get());
  EXPECT_EQ(c->forward_type, FORWARD_SOCKS5);
  EXPECT_EQ(c->forward_host, "socks.example");
  EXPECT_EQ(c->forward_port, 3128);
  EXPECT_EQ(c->forward_user.value_or("-"), "u1");
  EXPECT_EQ(c->forward_password.value_or("-"), "p1");
  EXPECT_EQ(c->forward_domain, "D");
  EXPECT_EQ(c->log.peercode_id(), 16) << "a rule without ICP is the default parent";
}

TEST_F(ForwardSectionTest, ATunnelParentDefaultsToPort443) {
  load(kRule("forward", {{"host", "tunnel.example"}, {"type", "connect"}}));
  request("CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n");
  section->forward_do(c.get());
  EXPECT_EQ(c->forward_type, FORWARD_CONNECT_PROXY);
  EXPECT_EQ(c->forward_port, 443);
}

TEST_F(ForwardSectionTest, OneParentsCredentialsNeverGoToTheNextRequestsParent) {
  load(kRule("forward",
             {{"host", "p1.example"}, {"user", "u1"}, {"password", "p1"}, {"profiles", "one"}}) +
       kRule("forward", {{"host", "p2.example"}, {"profiles", "two"}}));
  request("GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n");
  c->profiles = StringList("one", ',');
  section->forward_do(c.get());
  ASSERT_EQ(c->forward_host, "p1.example");
  ASSERT_TRUE(c->forward_user.has_value());
  // The next request on the same connection is sent to the other parent.
  request("GET http://b.example/ HTTP/1.1\r\nHost: b.example\r\n\r\n");
  c->profiles = StringList("two", ',');
  section->forward_do(c.get());
  EXPECT_EQ(c->forward_host, "p2.example");
  EXPECT_FALSE(c->forward_user.has_value());
  EXPECT_FALSE(c->forward_password.has_value());
}

TEST_F(ForwardSectionTest, BypassDisabledSectionAndOwnNameLeaveTheRequestDirect) {
  load(kRule("forward", {{"host", "p.example"}}));
  request("GET http://a.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n");
  c->bypass = BYPASS_FORWARD;
  section->forward_do(c.get());
  EXPECT_EQ(c->forward_type, FORWARD_DIRECT);
  c->bypass = 0;
  std::strcpy(options().proxy_host, "p.example");
  section->forward_do(c.get());
  EXPECT_EQ(c->forward_type, FORWARD_DIRECT);
}

TEST_F(ForwardSectionTest, CarpParentsAreChosenByUrlAndTheirResponsesNotStoredHere) {
  // "self.example" takes part in the hashing: find URLs that go to each member and one that
  // stays here, by the hash itself, then check that the section sends them so.
  load(kRule("forward", {{"host", "m1.example"}}) + kRule("forward", {{"host", "m2.example"}}),
       true);
  std::map<std::string, std::string> expected;  // URL path -> host ("" = direct)
  for (int i = 0; i < 40; ++i) {
    const std::string url = "http://a.example/" + std::to_string(i);
    const uint32_t own = carp_hash(url, "self.example");
    const uint32_t m1 = carp_hash(url, "m1.example");
    const uint32_t m2 = carp_hash(url, "m2.example");
    const uint32_t top = std::max(m1, m2);
    expected[std::to_string(i)] = own >= top ? "" : (m1 > m2 ? "m1.example" : "m2.example");
  }
  std::map<std::string, int> kinds;
  for (const auto& [path, host] : expected) {
    request("GET http://a.example/" + path + " HTTP/1.1\r\nHost: a.example\r\n\r\n");
    section->forward_do(c.get());
    ++kinds[host];
    if (host.empty()) {
      EXPECT_EQ(c->forward_type, FORWARD_DIRECT) << path;
      EXPECT_FALSE(c->flags & CONN_NOSTORE) << path;
    } else {
      EXPECT_EQ(c->forward_host, host) << path;
      EXPECT_TRUE(c->flags & CONN_NOSTORE) << path;
      EXPECT_EQ(c->log.peercode_id(), 20) << path;
    }
  }
  EXPECT_EQ(kinds.size(), 3u) << "the URLs should cover both members and the proxy itself";
}

TEST_F(ForwardSectionTest, AConnectRequestInCarpModeAlwaysGoesDirect) {
  load(kRule("forward", {{"host", "m1.example"}}) + kRule("forward", {{"host", "m2.example"}}),
       true);
  request("CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n");
  section->forward_do(c.get());
  EXPECT_EQ(c->forward_type, FORWARD_DIRECT);
}

TEST_F(ForwardSectionTest, APeerMarkedSilentStaysDownForThirtySecondsOnly) {
  Forward peer = rule("peer.example", FORWARD_PROTOCOL_HTTP, ParentKind::http, IcpRole::parent);
  peer.icp_port = 3130;
  EXPECT_EQ(section->get_status(peer), 0);
  section->set_status(peer, true);
  EXPECT_NE(section->get_status(peer), 0);
  Forward other_port = peer;
  other_port.icp_port = 3131;
  EXPECT_EQ(section->get_status(other_port), 0);
  section->set_status(peer, false);
  EXPECT_EQ(section->get_status(peer), 0);
  section->set_status_since(peer, time(nullptr) - 25);
  EXPECT_NE(section->get_status(peer), 0) << "still within the silent period";
  section->set_status_since(peer, time(nullptr) - 31);
  EXPECT_EQ(section->get_status(peer), 0) << "the silent period is over";
  EXPECT_EQ(section->get_status(peer), 0);
}

}  // namespace

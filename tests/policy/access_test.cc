/*
 * Tests the access-rule section: the shared allow/deny walk, endpoint and address matching, and
 * credential checks against local pairs, PAM and the password cache. It also covers the rights,
 * bypass bits and profiles that set-up gives a connection, the refusals, challenges and pages sent
 * back, and the password-flush command. AccessTest installs fresh general, template and access
 * sections as the globals the policy code reads, points the PAM service option at a test service,
 * and starts a new password cache. TearDown restores the options, drops the cache and clears the
 * globals. A test writes a document with load(), builds a request head with request() or
 * proxy_request(), then calls search(), check_and_setup(), access_auth() or process_auth() on the
 * connection c.
 */
#include "policy/access.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <security/pam_appl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "auth/basic_auth.h"
#include "auth/ldap_profile.h"
#include "auth/password_cache.h"
#include "base/base64.h"
#include "base/filebuf.h"
#include "config/general.h"
#include "config/xml.h"
#include "connection_fixture.h"
#include "core/options.h"
#include "harness.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/pipeline.h"
#include "http/proto_http.h"
#include "http/request_admission.h"
#include "http/templates.h"
#include "net/socket.h"
#include "pam_service.h"
#include "policy/policy.h"
#include "rule_builder.h"

namespace {

// ------------------------------------------------------------- helpers --

// Access rules: every field neutral unless overridden.
const qvtest::RuleBuilder kRule(
    {"enabled", "comment", "log", "groups", "interfaces", "addresses", "authenticate", "user",
     "password", "access", "bypass", "interface_user", "interface_password", "add_profiles"},
    {{"enabled", "true"}, {"log", "false"}, {"authenticate", "false"}, {"access", "proxy"}});

using qvtest::Connection;

using qvtest::Loopback;

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // Loads the description of the configuration sections from the source tree, and stops the test
    // with the loader's message if that fails.
    ASSERT_EQ(sectionxml_load(qvtest::source_dir() + "/etc/section.xml", &error), 1) << error;
    general = std::make_unique<GeneralSection>();
    templates = std::make_unique<TemplateSection>();
    section = std::make_unique<AccessSection>();
    // The policy code finds the sections through these globals, so they must point at this
    // fixture's objects. TearDown sets them to null before the objects are destroyed.
    general_section = general.get();
    template_section = templates.get();
    access_section = section.get();
    c = fresh_connection("127.0.0.1");
    // The PAM service option is a fixed-size char array. It is saved whole and then overwritten
    // with the test service's name, which snprintf truncates to the array rather than overrunning
    // it.
    std::memcpy(saved_pamfile_, options().pam_service, sizeof options().pam_service);
    snprintf(options().pam_service, sizeof options().pam_service, "%s", pam.service().c_str());
    // Saved because some tests switch the cache off.
    saved_authflag_ = options().password_cache_off;
    // Each test gets an empty password cache. TearDown resets it under the write lock, so no
    // verdict carries over to the next test.
    password_cache_init();
  }
  void TearDown() override {
    std::memcpy(options().pam_service, saved_pamfile_, sizeof options().pam_service);
    options().password_cache_off = saved_authflag_;
    {
      WriteLock guard(password_cache_lock);
      password_cache.reset();
    }
    access_section = nullptr;
    ldap_section = nullptr;
    template_section = nullptr;
    general_section = nullptr;
  }

  static Connection fresh_connection(const char* peer) {
    // Reassigning c to a new connection discards everything the earlier one had gathered: header,
    // user, flags and log record.
    Connection conn(connection_new());
    conn->ip = peer;
    conn->interface = "127.0.0.1";
    conn->port = 3128;
    return conn;
  }

  // Loads the access section (and the general section's global values when given).
  void load(bool allow_first, const std::string& rules, const std::string& general_globals = "",
            bool ntlm = false) {
    std::string error;
    // Each call writes c.xml again and replaces the whole access section. allow_first and ntlm are
    // always written, and the optional general globals go in the general element.
    std::string path = dir.write(
        "c.xml", "<quorvelin><general>" + general_globals + "</general><access><allow_first>" +
                     (allow_first ? "true" : "false") + "</allow_first><ntlm>" +
                     (ntlm ? "true" : "false") + "</ntlm>" + rules + "</access></quorvelin>");
    ASSERT_EQ(config_load(1, path, &error), 1) << error;
  }

  void request(const std::string& head) {
    // The old header is released before parsing. A head that does not parse fails the test and
    // shows the text.
    c->header.reset();
    c->header.reset(http_header_parse_request(head.c_str()));
    ASSERT_NE(c->header, nullptr) << head;
  }
  void proxy_request(const std::string& extra = "") {
    // An absolute-form GET, as a client sends it to a proxy. extra lines go before the blank line
    // that ends the head.
    request("GET http://www.example.com/ HTTP/1.1\r\nHost: www.example.com\r\n" + extra + "\r\n");
  }

  // The rule search with the given credentials; the comment of the record found, "<default>"
  // for the default record, "<refused>" for a refusal.
  std::string search(const char* user = nullptr, const char* password = nullptr) {
    // check runs under the section's read guard, and a null result means refusal.
    Section::ReadGuard guard(*section);
    const Access* found = section->check(c.get(), user, password);
    if (found == nullptr) return "<refused>";
    return found->comment.empty() ? "<default>" : found->comment;
  }

  // Basic credentials as a proxy request carries them.
  void proxy_credentials(const std::string& user, const std::string& password) {
    proxy_request(
        "Proxy-Authorization: " + basic_credentials_value(user.c_str(), password.c_str()) + "\r\n");
  }

  // The only PAM user is ann.
  qvtest::PamService pam{{{"ann", "ann-pw"}}};
  // Sized from the option itself, so the save and restore copies cover exactly the array.
  char saved_pamfile_[sizeof options().pam_service];
  int saved_authflag_ = 0;
  qvtest::TempDir dir;
  std::unique_ptr<GeneralSection> general;
  std::unique_ptr<TemplateSection> templates;
  std::unique_ptr<AccessSection> section;
  Connection c;
};

// ---------------------------------------------------- the shared evaluation --

TEST(AllowDenyTest, OrderAndFirstMatchTable) {
  // Rules are numbers; a rule matches when it is in `hits`.
  struct Case {
    bool allow_first;
    std::list<int> allow, deny, hits;
    bool admit;
    int rule;  // 0: none
  } cases[] = {
      {true, {}, {}, {}, false, 0},       {false, {}, {}, {}, true, 0},
      {true, {1, 2}, {}, {2}, true, 2},   {true, {1, 2}, {}, {1, 2}, true, 1},
      {true, {1}, {3}, {1, 3}, false, 3}, {true, {1}, {3}, {3}, false, 0},
      {false, {1}, {3}, {3}, false, 3},   {false, {1}, {3}, {1, 3}, true, 1},
      {false, {1}, {3}, {1}, true, 0},    {false, {1, 2}, {3, 4}, {2, 1, 3, 4}, true, 1},
  };
  // Traced from the table. Allow first walks the allow list and refuses with no rule when nothing
  // matches; otherwise the first matching deny rule overturns the match and becomes the result
  // (allow {1}, deny {3}, hits {1,3} refuses with 3). Deny first walks the deny list and admits
  // with no rule when nothing matches (hits {1} admits with 0). After a deny match, the first
  // matching allow rule admits; if none matches, the deny rule refuses. Within a list, the first
  // match wins.
  for (const auto& k : cases) {
    auto result = allow_deny_evaluate(k.allow_first, k.allow, k.deny, [&k](const int& r) {
      for (int hit : k.hits)
        if (hit == r) return RuleMatch::yes;
      return RuleMatch::no;
    });
    EXPECT_EQ(result.admit, k.admit) << "case with rule " << k.rule;
    EXPECT_EQ(result.rule ? *result.rule : 0, k.rule);
  }
}

TEST(AllowDenyTest, AnAbandonedWalkMatchesNothingAndSkipsTheSecondList) {
  std::list<int> allow = {1, 2}, deny = {3};
  std::vector<int> visited;
  // The matcher abandons at rule 1, so the walk stops there and refuses, visiting neither rule 2
  // nor the deny list.
  auto result = allow_deny_evaluate(true, allow, deny, [&](const int& r) {
    visited.push_back(r);
    return r == 1 ? RuleMatch::abandon : RuleMatch::yes;
  });
  EXPECT_FALSE(result.admit);
  EXPECT_EQ(visited, std::vector<int>{1});
}

// -------------------------------------------------------------- matching --

TEST(AccessInterfaceTest, EndpointTable) {
  // An entry is address:port, and either half may be '*'. The port must be digits or '*', so a
  // missing port, a service name or an empty half never matches, and a null interface never
  // matches. Addresses are compared as addresses, not as text: "0:0::1" equals "::1", hex case
  // does not matter, and an IPv4-mapped entry matches its IPv4 interface.
  struct Case {
    const char* entry;
    const char* interface;
    int port;
    bool expected;
  } cases[] = {
      {"*:*", "10.1.1.1", 8080, true},
      {"*:3128", "10.1.1.1", 3128, true},
      {"*:3128", "10.1.1.1", 8080, false},
      {"127.0.0.1:*", "127.0.0.1", 9, true},
      {"127.0.0.1:3128", "127.0.0.2", 3128, false},
      {"127.0.0.1:3128", "127.0.0.1", 3128, true},
      {"*:*8", "127.0.0.1", 1, true},
      {"*", "127.0.0.1", 3128, false},
      {"127.0.0.1", "127.0.0.1", 3128, false},
      {"*:http", "127.0.0.1", 80, false},
      {"*:", "127.0.0.1", 0, false},
      {"1234567890.123456:*", "1234567890.123456", 3128, false},
      {"127.0.0.1:3128", nullptr, 3128, false},
      // IPv6 endpoints: the port follows the last colon, brackets or not.
      {"[::1]:3128", "::1", 3128, true},
      {"::1:3128", "::1", 3128, true},
      {"[::1]:*", "::1", 8080, true},
      {"[0:0::1]:3128", "::1", 3128, true},
      {"[::1]:3128", "::1", 8080, false},
      {"[::1]:3128", "::2", 3128, false},
      {"[::1]:3128", "127.0.0.1", 3128, false},
      {"[fd00::1]:3128", "FD00::1", 3128, true},
      {"[::ffff:127.0.0.1]:3128", "127.0.0.1", 3128, true},
      {"[::1:3128", "::1", 3128, false},
      {"[]:3128", "::1", 3128, false},
  };
  for (const auto& k : cases)
    EXPECT_EQ(access_interface_matches(k.entry, k.interface, k.port), k.expected)
        << k.entry << " vs " << (k.interface ? k.interface : "null") << ":" << k.port;
}

TEST_F(AccessTest, NoRulesRefuseAllowFirstAndAdmitDenyFirstWithTheDefaultRecord) {
  // With no rules, allow first has nothing to admit and refuses, while deny first has nothing to
  // deny and admits with the default record. Set-up then grants every right, no bypass and no
  // demand for credentials, with the anonymous user text built from the client address.
  load(true, "");
  EXPECT_EQ(search(), "<refused>");
  load(false, "");
  EXPECT_EQ(search(), "<default>");
  EXPECT_EQ(section->check_and_setup(c.get()), 1);
  EXPECT_EQ(c->access, static_cast<unsigned>(ACCESS_ALL_RIGHTS));
  EXPECT_EQ(c->bypass, 0u);
  EXPECT_EQ(std::string(c->user), "anonymous@127.0.0.1");
  EXPECT_EQ(c->auth_flags & AUTH_REQUIRED, 0u);
}

TEST_F(AccessTest, OrdersAndFirstMatchOnRealRules) {
  struct Case {
    bool allow_first;
    std::string rules;
    const char* expected;
  } cases[] = {
      {true, kRule.allow({{"comment", "first"}}) + kRule.allow({{"comment", "second"}}), "first"},
      {true,
       kRule.allow({{"comment", "off"}, {"enabled", "false"}}) + kRule.allow({{"comment", "on"}}),
       "on"},
      {true, kRule.allow({{"comment", "a"}}) + kRule.deny({{"comment", "d"}}), "<refused>"},
      {true,
       kRule.allow({{"comment", "a"}, {"addresses", "10.0.0.1"}}) + kRule.deny({{"comment", "d"}}),
       "<refused>"},
      {false, kRule.deny({{"comment", "d"}}) + kRule.allow({{"comment", "a"}}), "a"},
      {false,
       kRule.deny({{"comment", "d"}}) + kRule.allow({{"comment", "a"}, {"addresses", "10.0.0.1"}}),
       "<refused>"},
      {false,
       kRule.deny({{"comment", "d"}, {"addresses", "10.0.0.1"}}) + kRule.allow({{"comment", "a"}}),
       "<default>"},
  };
  for (const auto& k : cases) {
    load(k.allow_first, k.rules);
    EXPECT_EQ(search(), k.expected) << k.rules;
  }
}

TEST_F(AccessTest, InterfacesSelectTheListeningEndpoint) {
  // The rule listens on *:3128 only. Moving the connection to port 8080 leaves allow first with no
  // match.
  load(true, kRule.allow({{"comment", "proxy port"}, {"interfaces", "*:3128"}}));
  EXPECT_EQ(search(), "proxy port");
  c->port = 8080;
  EXPECT_EQ(search(), "<refused>");
}

// An endpoint the rule could never match is a mistake in the document: it is refused with the
// rest of the document instead of being parsed (and silently never matching) on every request.
TEST_F(AccessTest, AMalformedInterfaceEntryRefusesTheDocument) {
  load(true, kRule.allow({{"comment", "proxy port"}, {"interfaces", "*:3128"}}));
  for (const char* entry : {"*:http", "*", "127.0.0.1", "*:", "www.example.com:3128", "[]:3128",
                            "[::1:3128", "127.0.0.1:3128,*:web"}) {
    std::string error;
    std::string path = dir.write(
        "bad.xml", "<quorvelin><access><allow_first>true</allow_first><ntlm>false</ntlm>" +
                       kRule.allow({{"comment", "typo"}, {"interfaces", entry}}) +
                       "</access></quorvelin>");
    EXPECT_EQ(config_load(1, path, &error), 0) << entry;
    // The loader's message names the offending field.
    EXPECT_NE(error.find("interfaces"), std::string::npos) << entry << ": " << error;
    // The section kept the rules it had.
    EXPECT_EQ(search(), "proxy port") << entry;
  }
  // Wildcards, both address families and a list of several endpoints all load.
  for (const char* entry : {"*:*", "127.0.0.1:*", "[::1]:3128", "::1:3128", "*:8080,*:3128"}) {
    std::string error;
    std::string path = dir.write(
        "good.xml", "<quorvelin><access><allow_first>true</allow_first><ntlm>false</ntlm>" +
                        kRule.allow({{"comment", "fine"}, {"interfaces", entry}}) +
                        "</access></quorvelin>");
    EXPECT_EQ(config_load(1, path, &error), 1) << entry << ": " << error;
  }
}

// ------------------------------------------------------- client address --

TEST_F(AccessTest, ForwardedForIsBelievedOnlyFromATrustedProxy) {
  const std::string rules = kRule.allow({{"comment", "lan"}, {"addresses", "10.0.0.0-10.0.0.255"}});
  struct Case {
    const char* trusted;
    const char* peer;
    const char* forwarded;  // null: no header
    const char* client;
    const char* verdict;
  } cases[] = {
      // Untrusted: a client cannot claim a LAN address.
      {"", "192.0.2.7", "10.0.0.5", "192.0.2.7", "<refused>"},
      {"127.0.0.9", "192.0.2.7", "10.0.0.5", "192.0.2.7", "<refused>"},
      // Trusted peer: the header names the client.
      {"192.0.2.7", "192.0.2.7", "10.0.0.5", "10.0.0.5", "lan"},
      {"192.0.2.0-192.0.2.255", "192.0.2.7", "10.0.0.5", "10.0.0.5", "lan"},
      {"192.0.2.7", "192.0.2.7", nullptr, "192.0.2.7", "<refused>"},
      // Only what the trusted proxy appended counts, not what the client wrote before it.
      {"192.0.2.7", "192.0.2.7", "10.0.0.5, 203.0.113.1", "203.0.113.1", "<refused>"},
      {"192.0.2.7", "192.0.2.7", "203.0.113.1, 10.0.0.5", "10.0.0.5", "lan"},
      // A chain of trusted proxies is walked back to the first untrusted hop.
      {"192.0.2.0-192.0.2.255", "192.0.2.7", "10.0.0.5,192.0.2.8", "10.0.0.5", "lan"},
      // A direct LAN client keeps its own address whatever it sends.
      {"", "10.0.0.9", "203.0.113.1", "10.0.0.9", "lan"},
  };
  for (const auto& k : cases) {
    // trusted_proxies is set through the general section of each load, and c is replaced so no
    // header from the previous case remains.
    load(true, rules, std::string("<trusted_proxies>") + k.trusted + "</trusted_proxies>");
    c = fresh_connection(k.peer);
    if (k.forwarded != nullptr)
      proxy_request(std::string("X-Forwarded-For: ") + k.forwarded + "\r\n");
    else
      proxy_request();
    EXPECT_EQ(client_address(c.get()), k.client) << k.trusted << " / " << k.peer;
    EXPECT_EQ(search(), k.verdict) << k.trusted << " / " << k.peer;
  }
}

TEST_F(AccessTest, RulesJudgeIpv6ClientsByTheirRanges) {
  struct Case {
    const char* peer;
    const char* forwarded;  // X-Forwarded-For from the peer; null: none
    const char* verdict;
  };
  // Replaces the connection with one from peer, adds X-Forwarded-For when given, and checks the
  // search result, naming both inputs on failure.
  const auto judge = [&](const Case& k) {
    c = fresh_connection(k.peer);
    if (k.forwarded != nullptr)
      proxy_request(std::string("X-Forwarded-For: ") + k.forwarded + "\r\n");
    else
      proxy_request();
    EXPECT_EQ(search(), k.verdict) << k.peer << " / " << (k.forwarded ? k.forwarded : "-");
  };
  // Allow first: the listed clients of either family come in, the guest net is taken out again.
  load(true,
       kRule.allow({{"comment", "loopback"}, {"addresses", "::1/128, 127.0.0.1"}}) +
           kRule.allow({{"comment", "office"}, {"addresses", "fd00::/8, 10.0.0.0/8"}}) +
           kRule.deny(
               {{"comment", "guest net"}, {"addresses", "fd00:bad::/32, 10.66.0.0-10.66.255.255"}}),
       "<trusted_proxies>::1</trusted_proxies>");
  // Ranges mix prefix and from-to forms in one rule. fd00:bad::/32 lies inside the office's
  // fd00::/8, so allow first takes those clients out again, and ::2 is outside ::1/128.
  const Case allow_first[] = {
      {"::1", nullptr, "loopback"},
      {"0:0::1", nullptr, "loopback"},
      {"127.0.0.1", nullptr, "loopback"},
      {"::2", nullptr, "<refused>"},
      {"fd12::1", nullptr, "office"},
      {"fd00:bad::7", nullptr, "<refused>"},
      {"2001:db8::1", nullptr, "<refused>"},
      // An IPv4 client seen through an IPv6 socket meets the IPv4 rules.
      {"::ffff:127.0.0.1", nullptr, "loopback"},
      {"::ffff:10.9.9.9", nullptr, "office"},
      {"::ffff:10.66.1.1", nullptr, "<refused>"},
      {"::ffff:11.9.9.9", nullptr, "<refused>"},
      // The trusted IPv6 proxy names IPv6 clients.
      {"::1", "fd12::5", "office"},
      {"::1", "2001:db8::1", "<refused>"},
      {"::1", "fd00:bad::1", "<refused>"},
  };
  for (const Case& k : allow_first) judge(k);
  // Deny first: the guest net is refused unless an allow rule takes it back.
  load(false,
       kRule.deny({{"comment", "guest net"}, {"addresses", "fd00:bad::/32, 192.168.0.0/16"}}) +
           kRule.allow({{"comment", "office"}, {"addresses", "fd00:bad:1::/48"}}));
  // 2001:db8::1 matches no deny rule, so deny first admits it with the default record.
  // fd00:bad:1::/48 is taken back out of the denied /32 by the allow rule.
  const Case deny_first[] = {
      {"fd00:bad::7", nullptr, "<refused>"},        {"fd00:bad:1::7", nullptr, "office"},
      {"::ffff:192.168.1.1", nullptr, "<refused>"}, {"192.168.1.1", nullptr, "<refused>"},
      {"2001:db8::1", nullptr, "<default>"},
  };
  for (const Case& k : deny_first) judge(k);
}

TEST_F(AccessTest, AnUnparsableClientAddressIsLoggedAndEndsThePass) {
  qvtest::NativeLog native;
  load(true,
       kRule.allow({{"comment", "lan"}, {"addresses", "10.0.0.0-10.0.0.255"}}) +
           kRule.allow({{"comment", "anyone"}}),
       "<trusted_proxies>127.0.0.1</trusted_proxies>");
  proxy_request("X-Forwarded-For: unknown\r\n");
  EXPECT_EQ(search(), "<refused>");
  EXPECT_TRUE(native.has("xforwardedfor malformatted: unknown"));

  // A connection address that does not parse is refused and logged the same way.
  c->ip = "not-an-address";
  proxy_request();
  EXPECT_EQ(search(), "<refused>");
  EXPECT_TRUE(native.has("connection ip malformatted: not-an-address"));
}

TEST_F(AccessTest, TheAnonymousUserTextNamesTheClientAddress) {
  load(true, kRule.allow({{"comment", "all"}}), "<trusted_proxies>127.0.0.1</trusted_proxies>");
  // With a trusted proxy in front, the anonymous user text names the forwarded client, not the
  // peer.
  proxy_request("X-Forwarded-For: 10.0.0.5\r\n");
  ASSERT_EQ(section->check_and_setup(c.get()), 1);
  EXPECT_EQ(std::string(c->user), "anonymous@10.0.0.5");
}

// ------------------------------------------------------------ credentials --

TEST_F(AccessTest, LocalUserAndPasswordRules) {
  // Once a name is given, the name and the password must both equal the rule's exactly, with case
  // counted: "Alice" and a password one character short or long all fail.
  load(true, kRule.allow({{"comment", "alice"}, {"user", "alice"}, {"password", "s3cret"}}));
  struct Case {
    const char* user;
    const char* password;
    const char* expected;
  } cases[] = {
      {nullptr, nullptr, "alice"},  // matches, and will be challenged
      {"alice", "s3cret", "alice"},    {"alice", "s3cret!", "<refused>"},
      {"alice", "s3cre", "<refused>"}, {"alice", "", "<refused>"},
      {"bob", "s3cret", "<refused>"},  {"Alice", "s3cret", "<refused>"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(search(k.user, k.password), k.expected)
        << (k.user ? k.user : "anonymous") << "/" << (k.password ? k.password : "");
  ASSERT_EQ(section->check_and_setup(c.get()), 1);
  // The match made without a name marks the connection AUTH_REQUIRED.
  EXPECT_NE(c->auth_flags & AUTH_REQUIRED, 0u);
}

TEST_F(AccessTest, AnAnonymousRuleRefusesSuppliedNames) {
  // A rule with no user or password admits only requests that name nobody.
  load(true, kRule.allow({{"comment", "anon"}}));
  EXPECT_EQ(search(), "anon");
  EXPECT_EQ(search("alice", "x"), "<refused>");
}

TEST_F(AccessTest, AuthenticateRulesTestTheNamePatternAndGroups) {
  load(true, kRule.allow({{"comment", "a-users"},
                          {"authenticate", "true"},
                          {"user", "^a"},
                          {"groups", "OU=Staff"}}));
  EXPECT_EQ(search(), "a-users") << "nobody named yet";
  EXPECT_EQ(search("bob", "pw"), "<refused>");
  EXPECT_EQ(search("Ann", "pw"), "<refused>") << "groups are tested once a name is known";
  // The groups value is looked for in the connection's group list, here the parts of a
  // distinguished name split at commas.
  c->groups = StringList("CN=Ann,OU=Staff", ',');
  EXPECT_EQ(search("Ann", "pw"), "a-users") << "the pattern ignores case";
  // auth_user holds a name that is already proven. It replaces the name passed to check, and it is
  // used even when no name is passed.
  c->auth_user = "bob";
  EXPECT_EQ(search("ann", "pw"), "<refused>") << "a proven name wins over the supplied one";
  EXPECT_EQ(search(), "<refused>");
}

TEST_F(AccessTest, AnAuthenticateRuleWithoutPatternTakesAnyName) {
  // The pattern "(bad" does not compile, and the rule then takes any name or none.
  load(true, kRule.allow({{"comment", "any"}, {"authenticate", "true"}, {"user", "(bad"}}));
  EXPECT_EQ(search("whoever", "pw"), "any");
  EXPECT_EQ(search(), "any");
}

// ---------------------------------------------------------------- set-up --

TEST_F(AccessTest, SetupGrantsRightsBypassProfilesAndInterfaceLogin) {
  load(true, kRule.allow({{"comment", "staff"},
                          {"access", "proxy,connect,commands"},
                          {"bypass", "urlfilter,antivirus,urlblacklist"},
                          {"add_profiles", "staff,lan,staff"},
                          {"interface_user", "admin"},
                          {"interface_password", "pw"}}));
  // Profiles, rights and bypass bits are set beforehand so the checks below show that set-up
  // replaces them.
  c->profiles = StringList("left-over", ',');
  c->bypass = BYPASS_KEYWORD;  // an earlier grant is replaced, never kept
  c->access = ACCESS_ALL_RIGHTS;
  ASSERT_EQ(section->check_and_setup(c.get()), 1);
  EXPECT_EQ(c->access, static_cast<unsigned>(ACCESS_PROXY | ACCESS_CONNECT | ACCESS_URL_COMMANDS));
  EXPECT_EQ(c->bypass, static_cast<unsigned>(BYPASS_URLFILTER | BYPASS_ANTIVIRUS | BYPASS_URLBL));
  // A profile listed twice in add_profiles appears once, in first-seen order, and the left-over
  // profile is gone.
  EXPECT_EQ(std::vector<std::string>(c->profiles.begin(), c->profiles.end()),
            (std::vector<std::string>{"staff", "lan"}));
  EXPECT_EQ(c->interface_user, "admin");
  EXPECT_EQ(c->interface_password, "pw");
}

TEST_F(AccessTest, EveryRightAndBypassOptionHasItsBit) {
  std::string rights = "interface,proxy,transparent,host,connect,bypass,commands";
  std::string skips =
      "urlfilter,headerfilter,mimefilter,redirect,cookiefilter,rewrite,reserved_e,forward,"
      "keyword,dnsbl,reserved_0400,antivirus,reserved_i,urlblacklist";
  // Every name the access and bypass lists accept, reserved ones included, together make the
  // all-rights and all-bypass masks. The second load shows that each name sets only its own bit.
  load(true, kRule.allow({{"access", rights}, {"bypass", skips}}));
  ASSERT_EQ(section->check_and_setup(c.get()), 1);
  EXPECT_EQ(c->access, static_cast<unsigned>(ACCESS_ALL_RIGHTS));
  EXPECT_EQ(c->bypass, static_cast<unsigned>(BYPASS_ALL));
  load(true, kRule.allow({{"access", "transparent,host"}}));
  ASSERT_EQ(section->check_and_setup(c.get()), 1);
  EXPECT_EQ(c->access, static_cast<unsigned>(ACCESS_TRANSPARENT | ACCESS_HOST_HEADER));
}

TEST_F(AccessTest, ARuleWithoutCredentialsClearsAnEarlierRequestsDemand) {
  load(true, kRule.allow({{"comment", "open"}}));
  // AUTH_REQUIRED left over from an earlier request on the same connection is cleared when the
  // matched rule needs no credentials.
  c->auth_flags = AUTH_REQUIRED;
  ASSERT_EQ(section->check_and_setup(c.get()), 1);
  EXPECT_EQ(c->auth_flags & AUTH_REQUIRED, 0u);
}

TEST_F(AccessTest, AddedProfilesAreLoggedWhenTheRuleAsks) {
  qvtest::NativeLog native;
  // With log set, each added profile is written to the native log.
  load(true, kRule.allow({{"add_profiles", "lan"}, {"log", "true"}}));
  ASSERT_EQ(section->check_and_setup(c.get()), 1);
  EXPECT_TRUE(native.has("Added Profile: lan"));
}

// -------------------------------------------------------------- refusals --

TEST_F(AccessTest, ARefusalFillsTheLogRecordAndTheNativeLog) {
  qvtest::NativeLog native;
  load(true, kRule.allow({{"addresses", "10.0.0.1"}}));
  proxy_request();
  EXPECT_EQ(section->check_and_setup(c.get()), 0);
  EXPECT_EQ(c->log.cachecode_id(), 9);
  EXPECT_STREQ(c->log.cachecode(), "TCP_DENIED");
  EXPECT_EQ(c->log.peercode_id(), 1);
  EXPECT_EQ(c->log.peer, "quorvelin");
  EXPECT_EQ(c->log.status, 403);
  EXPECT_EQ(c->log.filter, "access-section");
  EXPECT_EQ(c->log.reason, "access policy restrictions");
  EXPECT_TRUE(native.has("[IP:127.0.0.1] access policy has refused connection on port 3128"));
}

TEST_F(AccessTest, TheStageAttachesTheNoAccessPageOnRefusal) {
  qvtest::NativeLog native;
  load(true, "");
  proxy_request();
  Filebuf body;
  body.Add("request body");
  // access_auth returns 1 when it has prepared an answer for the client: a 403 header and the
  // no-access page. The page replaces the request body in the buffer instead of being appended to
  // it.
  EXPECT_EQ(access_auth(c.get(), &body), 1);
  ASSERT_NE(c->rheader, nullptr);
  EXPECT_EQ(c->rheader->code, 403);
  EXPECT_NE(std::string(body.view()).find("Access denied"), std::string::npos);
  EXPECT_EQ(std::string(body.view()).find("request body"), std::string::npos);
  EXPECT_EQ(c->log.status, 403);
  EXPECT_TRUE(native.has("[IP:127.0.0.1] Access Denied by Access Restrictions"));
}

TEST_F(AccessTest, ErrorCodeTable) {
  struct Case {
    int type;
    const char* reason_variable;
    const char* log_reason;
    int status;
  } cases[] = {
      {2, "Proxy Authentication Required", "Proxy Authentication Required", 407},
      {3, "WWW Authentication Required", "WWW Authentication Required", 401},
      {8, "Invalid SSO Auth", "Invalid SSO Auth", 403},
      {5, "Access Policy Denied", "Unspecified", 403},
  };
  for (const auto& k : cases) {
    // REASON is set to a stale value first, so each call must overwrite it. Each type fixes the
    // REASON variable, the log reason and the status together; the filter, cache code and peer are
    // the same for every type.
    c->variables["REASON"] = "old";
    set_access_error_code(c.get(), k.type);
    EXPECT_EQ(c->variables["FILTER"], "access-restrictions");
    EXPECT_EQ(c->variables["REASON"], k.reason_variable);
    EXPECT_EQ(c->log.reason, k.log_reason);
    EXPECT_EQ(c->log.status, k.status);
    EXPECT_EQ(c->log.filter, "access-restrictions");
    EXPECT_EQ(c->log.cachecode_id(), 9);
    EXPECT_EQ(c->log.peercode_id(), 1);
    EXPECT_EQ(c->log.peer, "quorvelin");
  }
  // Clearing returns the record to the values of an untouched request: status 200, "-" in the text
  // fields and both variables removed.
  unset_access_error_code(c.get());
  EXPECT_EQ(c->variables.count("FILTER"), 0u);
  EXPECT_EQ(c->variables.count("REASON"), 0u);
  EXPECT_EQ(c->log.cachecode_id(), 0);
  EXPECT_EQ(c->log.peercode_id(), 0);
  EXPECT_EQ(c->log.peer, "-");
  EXPECT_EQ(c->log.status, 200);
  EXPECT_EQ(c->log.filter, "-");
  EXPECT_EQ(c->log.reason, "-");
}

// ------------------------------------------------------------ challenges --

TEST_F(AccessTest, ARuleNeedingCredentialsChallengesProxyAndTransparentRequests) {
  load(true, kRule.allow({{"user", "alice"}, {"password", "pw"}}),
       "<proxy_hostname>proxy.example.org</proxy_hostname>");
  // A proxy-form request with Proxy-Connection: keep-alive gets a 407 carrying a Basic challenge
  // whose realm is proxy_hostname, and the connection is kept.
  proxy_request("Proxy-Connection: keep-alive\r\n");
  c->keepalive = 1;
  EXPECT_EQ(access_auth(c.get(), nullptr), 1);
  ASSERT_NE(c->rheader, nullptr);
  EXPECT_EQ(c->rheader->code, 407);
  EXPECT_EQ(c->log.status, 407);
  EXPECT_EQ(c->variables["REASON"], "Proxy Authentication Required");
  EXPECT_EQ(c->keepalive, 1) << "the client asked to keep the connection";
  Filebuf head;
  // Serialises the answer header into head so its lines can be searched.
  header_send_filebuf(&head, c->rheader.get(), c.get(), 2);
  EXPECT_NE(
      std::string(head.view()).find("Proxy-Authenticate: Basic realm=\"proxy.example.org\"\r\n"),
      std::string::npos);

  // An origin-form request is a transparent one and is challenged with 401 instead. An HTTP/1.0
  // request without a keep-alive header has its connection closed.
  request("GET / HTTP/1.0\r\nHost: www.example.com\r\n\r\n");
  c->keepalive = 1;
  EXPECT_EQ(access_auth(c.get(), nullptr), 1);
  EXPECT_EQ(c->rheader->code, 401);
  EXPECT_EQ(c->log.status, 401);
  EXPECT_EQ(c->keepalive, 0) << "an HTTP/1.0 client that did not ask is not kept";
}

TEST_F(AccessTest, CredentialsThatCannotBeProvenFallBackToTheAnonymousRights) {
  load(true, kRule.allow({{"comment", "anon"}, {"access", "proxy"}}));
  // The only rule is anonymous, so the search with the supplied name fails and the request goes on
  // with that rule's rights, no answer and status 200.
  proxy_request("Proxy-Authorization: Basic YWxpY2U6cHc=\r\n");
  EXPECT_EQ(access_auth(c.get(), nullptr), 0);
  EXPECT_EQ(c->rheader, nullptr);
  EXPECT_EQ(c->access, static_cast<unsigned>(ACCESS_PROXY));
  EXPECT_EQ(c->log.status, 200);
}

TEST_F(AccessTest, UnprovenCredentialsForAProtectedRuleAreChallengedAgain) {
  load(true, kRule.allow({{"authenticate", "true"}}));
  proxy_request("Proxy-Authorization: Basic YWxpY2U6cHc=\r\nProxy-Connection: keep-alive\r\n");
  c->keepalive = 1;
  Filebuf body;
  body.Add("posted form");
  // Unlike the keep-alive challenge above, this one drops keep-alive and empties the body buffer.
  EXPECT_EQ(access_auth(c.get(), &body), 1);
  ASSERT_NE(c->rheader, nullptr);
  EXPECT_EQ(c->rheader->code, 407);
  EXPECT_EQ(c->keepalive, 0);
  EXPECT_EQ(body.size, 0) << "the request body must not be sent back as the challenge's body";
}

TEST_F(AccessTest, TransparentCredentialsCountOnlyWhenAddressedToTheProxy) {
  load(true, kRule.allow({{"comment", "anon"}, {"access", "transparent"}}),
       "<proxy_hostname>proxy.example.org</proxy_hostname>");
  // Credentials for the origin server go through untouched.
  request("GET / HTTP/1.1\r\nHost: www.example.com\r\nAuthorization: Basic YWxpY2U6cHc=\r\n\r\n");
  EXPECT_EQ(access_auth(c.get(), nullptr), 0);
  EXPECT_EQ(c->rheader, nullptr);
  // Addressed to the proxy (port ignored): they are the proxy's to check.
  request(
      "GET / HTTP/1.1\r\nHost: PROXY.example.org:3128\r\nAuthorization: Basic "
      "YWxpY2U6cHc=\r\n\r\n");
  // Host matches proxy_hostname regardless of case, so the credentials are the proxy's to check.
  // They fail and draw a 401.
  EXPECT_EQ(access_auth(c.get(), nullptr), 1);
  ASSERT_NE(c->rheader, nullptr);
  EXPECT_EQ(c->rheader->code, 401);
}

TEST_F(AccessTest, NtlmChallengesOfferNegotiateAndRecordFailedSingleSignOn) {
  load(true, kRule.allow({{"authenticate", "true"}}), "", true);
  EXPECT_TRUE(section->is_ntlm_enabled());
  // A bare NTLM first message cannot complete a sign-on. The challenge records the failed sign-on
  // and offers Negotiate.
  proxy_request("Proxy-Authorization: NTLM TlRMTVNTUAABAAAA\r\n");
  EXPECT_EQ(access_auth(c.get(), nullptr), 1);
  EXPECT_EQ(c->log.reason, "Invalid SSO Auth");
  Filebuf head;
  header_send_filebuf(&head, c->rheader.get(), c.get(), 2);
  EXPECT_NE(std::string(head.view()).find("Proxy-Authenticate: Negotiate\r\n"), std::string::npos);
}

// A connection whose sign-on finished belongs to its proven user: requests without credentials
// are that user's, judged by the rules with the user's name, and no other name rides on it.
TEST_F(AccessTest, ASignedOnConnectionIsItsProvenUsersOnly) {
  struct Case {
    const char* name;
    const char* rule_user;  // the rule's user pattern
    std::string credentials;
    bool ntlm;
    int verdict;         // access_auth's result
    const char* user;    // the request's user text when admitted
    const char* reason;  // the log reason when challenged
  } cases[] = {
      {"later request, no credentials", "", "", true, 0, "alice@127.0.0.1", nullptr},
      {"later request, ntlm again", "", "Proxy-Authorization: NTLM TlRMTVNTUAABAAAA\r\n", true, 0,
       "alice@127.0.0.1", nullptr},
      {"rule for another user", "bob", "", true, 1, nullptr, "Invalid SSO Auth"},
      {"another name in Basic needs its password", "",
       "Proxy-Authorization: " + basic_credentials_value("mallory", "guess") + "\r\n", true, 1,
       nullptr, "Invalid SSO Auth"},
      {"sign-on switched off", "", "", false, 1, nullptr, "Proxy Authentication Required"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    load(true,
         kRule.allow({{"comment", "proven"}, {"authenticate", "true"}, {"user", k.rule_user}}), "",
         k.ntlm);
    c = fresh_connection("127.0.0.1");
    // Every case starts from a connection whose NTLM sign-on has completed for alice.
    c->ntlm_state = NtlmState::complete;
    c->auth_user = "alice";
    proxy_request(k.credentials);
    EXPECT_EQ(access_auth(c.get(), nullptr), k.verdict);
    // Admitted requests carry alice's user text and proven_user. Challenged ones keep status 407
    // in the log, matching the header sent.
    if (k.verdict == 0) {
      EXPECT_EQ(c->user, k.user);
      EXPECT_EQ(c->proven_user, "alice");
      EXPECT_EQ(c->rheader, nullptr);
    } else {
      ASSERT_NE(c->rheader, nullptr);
      EXPECT_EQ(c->rheader->code, 407);
      EXPECT_EQ(c->log.reason, k.reason);
      EXPECT_EQ(c->log.status, 407) << "the record says what the client was sent";
    }
  }
}

TEST_F(AccessTest, TheRulesAreInTheAccessPhaseOnceInstalled) {
  // policy_install registers the stages, and the pipeline's text listing must include the access
  // rules stage.
  policy_install();
  EXPECT_NE(pipeline_table().find("access rules"), std::string::npos) << pipeline_table();
}

// ----------------------------------------------------------------- bypass --

TEST(BypassTest, LetterTable) {
  // bypass_apply starts from mask. Null options give every bit, and an empty string keeps mask.
  // Letters add bits until '-' switches to removing them and '+' switches back, and unknown
  // letters and upper case are ignored. The twelve letters "fhmrcwepkdai" cover every bit except
  // the reserved one and the URL blacklist.
  struct Case {
    unsigned mask;
    const char* options;
    unsigned expected;
  } cases[] = {
      {0, nullptr, BYPASS_ALL},
      {BYPASS_URLFILTER, "", BYPASS_URLFILTER},
      {0, "f", BYPASS_URLFILTER},
      {0, "fhmrcwepkdai", BYPASS_ALL & ~static_cast<unsigned>(BYPASS_UNUSED_0400 | BYPASS_URLBL)},
      {BYPASS_ALL, "-fk", BYPASS_ALL & ~static_cast<unsigned>(BYPASS_URLFILTER | BYPASS_KEYWORD)},
      {BYPASS_MIMEFILTER, "-m+a", BYPASS_ANTIVIRUS},
      {0, "xyz!F", 0},
      {0, "+-+d", BYPASS_DNSBL},
  };
  for (const auto& k : cases)
    EXPECT_EQ(bypass_apply(k.mask, k.options), k.expected) << (k.options ? k.options : "null");
}

TEST_F(AccessTest, TheBypassCommandNeedsItsRightAndTheUrlCommandRight) {
  // A Bypass command counts only with both ACCESS_BYPASS and ACCESS_URL_COMMANDS. Its name matches
  // regardless of case, its value names bypass letters ("k" gives the keyword bit), and with no
  // value it sets every bit. Other commands such as raw leave bypass at 0.
  c->url_commands = {url_command_t{"raw", std::nullopt}, url_command_t{"Bypass", "k"}};
  for (unsigned rights : {unsigned{ACCESS_PROXY}, unsigned{ACCESS_PROXY | ACCESS_BYPASS},
                          unsigned{ACCESS_URL_COMMANDS}}) {
    c->access = rights;
    bypass_check(c.get());
    EXPECT_EQ(c->bypass, 0u) << rights;
  }
  c->access = ACCESS_PROXY | ACCESS_BYPASS | ACCESS_URL_COMMANDS;
  bypass_check(c.get());
  EXPECT_EQ(c->bypass, static_cast<unsigned>(BYPASS_KEYWORD));
  c->url_commands = {url_command_t{"bypass", std::nullopt}};
  bypass_check(c.get());
  EXPECT_EQ(c->bypass, static_cast<unsigned>(BYPASS_ALL));
  c->url_commands = {url_command_t{"raw", std::nullopt}};
  c->bypass = 0;
  bypass_check(c.get());
  EXPECT_EQ(c->bypass, 0u);
}

// ------------------------------------------------------- the credentials path --

TEST_F(AccessTest, APairProvenByPamIsServedFromTheCacheAfterwards) {
  load(true,
       kRule.allow({{"comment", "staff"}, {"authenticate", "true"}, {"add_profiles", "staff"}}));
  // ann's correct pair is checked by PAM once, and the rule's profile and rights are set. A new
  // connection with the same pair is then answered from the cache.
  proxy_credentials("ann", "ann-pw");
  EXPECT_EQ(access_auth(c.get(), nullptr), 0);
  EXPECT_EQ(c->rheader, nullptr);
  EXPECT_EQ(c->user, "ann@127.0.0.1");
  EXPECT_TRUE(c->profiles.has("staff"));
  EXPECT_EQ(c->access, static_cast<unsigned>(ACCESS_PROXY));
  EXPECT_EQ(pam.call_count(), 1u);

  c = fresh_connection("127.0.0.1");
  proxy_credentials("ann", "ann-pw");
  EXPECT_EQ(access_auth(c.get(), nullptr), 0);
  EXPECT_EQ(pam.call_count(), 1u) << "the cache answered";

  // Another password of the same user is another pair: PAM is asked, and its refusal is kept.
  qvtest::NativeLog log;
  proxy_credentials("ann", "guess");
  EXPECT_EQ(access_auth(c.get(), nullptr), 1);
  ASSERT_NE(c->rheader, nullptr);
  EXPECT_EQ(c->rheader->code, 407);
  EXPECT_EQ(c->keepalive, 0);
  EXPECT_EQ(pam.call_count(), 2u);
  EXPECT_TRUE(log.has("[pam: 7: PAM_AUTH_ERR] Authentication failure"));
  // The same wrong pair again is answered by the remembered refusal, which is logged as a cache
  // failure.
  proxy_credentials("ann", "guess");
  EXPECT_EQ(access_auth(c.get(), nullptr), 1);
  EXPECT_EQ(c->rheader->code, 407);
  EXPECT_EQ(pam.call_count(), 2u) << "refused from the cache";
  EXPECT_TRUE(log.has("[IP:127.0.0.1] password cache: authentication failed for ann"));
}

TEST_F(AccessTest, WithTheCacheOffEveryAttemptAsksPam) {
  // With password_cache_off, every pair, right or wrong, goes to PAM: two calls per round.
  options().password_cache_off = 1;
  load(true, kRule.allow({{"authenticate", "true"}}));
  for (size_t i = 1; i <= 2; ++i) {
    proxy_credentials("ann", "ann-pw");
    EXPECT_EQ(access_auth(c.get(), nullptr), 0);
    proxy_credentials("ann", "wrong");
    EXPECT_EQ(access_auth(c.get(), nullptr), 1);
    EXPECT_EQ(pam.call_count(), 2 * i);
  }
}

TEST_F(AccessTest, APamFailureThatIsNoVerdictIsNotRemembered) {
  // This service fails with a system error instead of a credential verdict. Nothing is cached, so
  // PAM is asked on every attempt and the cache lookup finds no entry (0).
  qvtest::PamService broken({{"ann", "ann-pw"}}, qvtest::PamService::Refusal::system);
  snprintf(options().pam_service, sizeof options().pam_service, "%s", broken.service().c_str());
  load(true, kRule.allow({{"authenticate", "true"}}));
  for (size_t i = 1; i <= 2; ++i) {
    proxy_credentials("ann", "wrong");
    EXPECT_EQ(access_auth(c.get(), nullptr), 1);
    EXPECT_EQ(broken.call_count(), i);
  }
  EXPECT_EQ(check_password_cache("ann", "wrong"), 0);
}

TEST_F(AccessTest, OverlongOrMissingHalvesNeverReachTheBackEnd) {
  load(true, kRule.allow({{"authenticate", "true"}}));
  // 510 characters in either half pass to PAM and 511 do not. Empty halves also stop before PAM,
  // and every stopped case writes the length message to the native log.
  const std::string u510(510, 'u'), u511(511, 'u');
  struct Case {
    std::string user;
    std::string password;
    bool asked;
  } cases[] = {
      {u510, "pw", true},
      {u511, "pw", false},
      {"ann", std::string(510, 'p'), true},
      {"ann", std::string(511, 'p'), false},
      {"ann", "", false},
      {"", "ann-pw", false},
  };
  size_t expected_calls = 0;
  for (const auto& k : cases) {
    qvtest::NativeLog log;
    proxy_credentials(k.user, k.password);
    EXPECT_EQ(access_auth(c.get(), nullptr), 1) << k.user.size() << "/" << k.password.size();
    EXPECT_EQ(c->rheader->code, 407);
    if (k.asked) ++expected_calls;
    EXPECT_EQ(pam.call_count(), expected_calls) << k.user.size() << "/" << k.password.size();
    EXPECT_EQ(log.has("[IP:127.0.0.1] authentication failed either username or password is more "
                      "than 510 characters"),
              !k.asked);
  }
}

TEST_F(AccessTest, ALocalPairRuleNeedsBothHalves) {
  load(true, kRule.allow({{"comment", "local"}, {"user", "alice"}, {"password", "secret-pw"}}));
  struct Case {
    const char* user;
    const char* password;
    bool admitted;
  } cases[] = {
      {"alice", "secret-pw", true},
      {"", "secret-pw", false},  // the rule search skips the name when none is given
      {"alice", "secret", false},
      {"bob", "secret-pw", false},
  };
  // Local pairs are compared by the rule itself, so a wrong half draws a 407 challenge.
  for (const auto& k : cases) {
    proxy_credentials(k.user, k.password);
    EXPECT_EQ(access_auth(c.get(), nullptr), k.admitted ? 0 : 1) << k.user << ":" << k.password;
    if (k.admitted) {
      EXPECT_EQ(c->user, "alice@127.0.0.1");
    } else {
      ASSERT_NE(c->rheader, nullptr);
      EXPECT_EQ(c->rheader->code, 407);
    }
  }
  EXPECT_EQ(pam.call_count(), 0u) << "local pairs never ask PAM";
}

TEST_F(AccessTest, CredentialsNoRuleTakesFallBackOrAreRefused) {
  // Only names beginning with a: bob's credentials leave him the anonymous rights, which here
  // means being asked again.
  load(true, kRule.allow({{"authenticate", "true"}, {"user", "^a"}}));
  proxy_credentials("bob", "pw");
  EXPECT_EQ(access_auth(c.get(), nullptr), 1);
  EXPECT_EQ(c->rheader->code, 407);
  // bob's name matches no rule, so PAM is never asked.
  EXPECT_EQ(pam.call_count(), 0u);
  // No rule for this client at all: refused.
  c = fresh_connection("10.9.9.9");
  load(true, kRule.allow({{"authenticate", "true"}, {"addresses", "127.0.0.1"}}));
  proxy_credentials("ann", "ann-pw");
  EXPECT_EQ(access_auth(c.get(), nullptr), 1);
  EXPECT_EQ(c->log.status, 403);
  EXPECT_EQ(pam.call_count(), 0u);
}

TEST_F(AccessTest, CredentialsThatProveNothingCountAsNone) {
  load(true, kRule.allow({{"authenticate", "true"}}));
  // Malformed or incomplete Basic values and schemes other than Basic all count as no credentials.
  // The rule needs a name, so each gets a 407 without PAM.
  for (const char* value :
       {"Basic", "Basic YWJj", "Basic !!!!", "Digest username=\"ann\"", "NTLM TlRMTVNTUAABAAAA"}) {
    proxy_request(std::string("Proxy-Authorization: ") + value + "\r\n");
    EXPECT_EQ(access_auth(c.get(), nullptr), 1) << value;
    EXPECT_EQ(c->rheader->code, 407) << value;
  }
  EXPECT_EQ(pam.call_count(), 0u);
}

TEST_F(AccessTest, PamCredentialFailuresAreRememberedAsRefusals) {
  load(true, "");
  for (int code : {6, 7, 10, 11, 12, 4, 9, 19}) {
    const std::string user = "user" + std::to_string(code);
    // display_pam_msg caches a refusal only for codes that pam_code_is_credential_failure accepts;
    // other codes leave no entry.
    section->display_pam_msg(code, user.c_str(), "pw");
    EXPECT_EQ(check_password_cache(user.c_str(), "pw"),
              pam_code_is_credential_failure(code) ? PASSWORD_REFUSED : 0)
        << code;
  }
}

TEST_F(AccessTest, ARefusalOfANameNoBackEndKnowsIsHeldForAMinuteOnly) {
  load(true, "");
  // Moves every remembered verdict back by `seconds`, as the passing of time would.
  auto pass = [](time_t seconds) {
    WriteLock guard(password_cache_lock);
    for (auto& chain : password_cache->buckets)
      for (PASSWORD_CACHE_ENTRY& e : chain) e.time -= seconds;
  };
  // A refusal for PAM_USER_UNKNOWN is held for sixty seconds. An ordinary PAM_AUTH_ERR refusal is
  // held for the cache age, which here outlasts the minute.
  section->display_pam_msg(PAM_USER_UNKNOWN, "newbie", "pw");
  section->display_pam_msg(PAM_AUTH_ERR, "ann", "wrong");
  EXPECT_EQ(check_password_cache("newbie", "pw"), PASSWORD_REFUSED);
  EXPECT_EQ(check_password_cache("ann", "wrong"), PASSWORD_REFUSED);
  pass(60);
  EXPECT_EQ(check_password_cache("newbie", "pw"), 0) << "PAM is asked again after a minute";
  EXPECT_EQ(check_password_cache("ann", "wrong"), PASSWORD_REFUSED) << "for the cache age";

  // With a directory in use, PAM is asked only about names the directory does not know (yet):
  // any refusal of such a name lasts a minute.
  LdapSection ldap;
  // With an enabled LDAP section, a PAM_AUTH_ERR refusal is also held for only a minute.
  ldap_section = &ldap;
  std::string error;
  ASSERT_EQ(config_load(1,
                        dir.write("l.xml",
                                  "<quorvelin><ldap><enabled>true</enabled><timeout>1</timeout>"
                                  "</ldap></quorvelin>"),
                        &error),
            1)
      << error;
  section->display_pam_msg(PAM_AUTH_ERR, "dave", "pw");
  EXPECT_EQ(check_password_cache("dave", "pw"), PASSWORD_REFUSED);
  pass(60);
  EXPECT_EQ(check_password_cache("dave", "pw"), 0);
}

TEST_F(AccessTest, ThePasswordCommandFlushesOneEntryOfTheUserPerRequest) {
  load(true, kRule.allow({{"authenticate", "true"}}));
  update_password_cache("ann", "one", PASSWORD_ACCEPTED);
  update_password_cache("ann", "two", PASSWORD_REFUSED);
  update_password_cache("bob", "one", PASSWORD_ACCEPTED);
  qvtest::NativeLog log;
  proxy_request();
  c->proven_user = "ann";  // this request's credentials proved ann
  Filebuf body;
  // One entry of ann is flushed per request: the accepted pair is removed and the refused pair
  // stays. The count of 1 appears in the page, the variables and the log.
  EXPECT_EQ(password_command(c.get(), &body, "ann"), 1);
  ASSERT_NE(c->rheader, nullptr);
  EXPECT_EQ(c->rheader->code, 200);
  EXPECT_EQ(c->variables["USERNAME"], "ann");
  EXPECT_EQ(c->variables["PASSCOUNT"], "1");
  EXPECT_NE(std::string(body.view()).find("1 records for user ann"), std::string::npos);
  EXPECT_TRUE(log.has("[IP:127.0.0.1] 1 records for user: ann flushed from cache"));
  EXPECT_EQ(check_password_cache("ann", "one"), 0);
  EXPECT_EQ(check_password_cache("ann", "two"), PASSWORD_REFUSED);
}

TEST_F(AccessTest, ThePasswordCommandIsForAdmittedUsersAndTheirOwnEntries) {
  // Everyone may use the proxy with commands; the web-interface right is the administrator's.
  load(true,
       kRule.allow({{"comment", "admin"},
                    {"addresses", "127.0.0.2"},
                    {"access", "interface,proxy,commands"}}) +
           kRule.allow({{"comment", "users"},
                        {"addresses", "127.0.0.1"},
                        {"authenticate", "true"},
                        {"access", "proxy,commands"}}) +
           kRule.allow(
               {{"comment", "no commands"}, {"addresses", "127.0.0.3"}, {"access", "proxy"}}));
  // Refills accepted entries for ann and bob, sends a password command for wanted from address
  // with optional Basic credentials, and returns the answer's status code, or 0 when the request
  // was let through.
  const auto flush = [&](const char* address, const char* wanted,
                         const std::string& credentials = "") {
    update_password_cache("ann", "one", PASSWORD_ACCEPTED);
    update_password_cache("bob", "one", PASSWORD_ACCEPTED);
    c = fresh_connection(address);
    proxy_request(credentials.empty() ? "" : "Proxy-Authorization: Basic " + credentials + "\r\n");
    c->url_commands = {url_command_t{"password", std::string(wanted)}};
    const int answered = access_auth(c.get(), nullptr);
    return answered == 1 && c->rheader != nullptr ? c->rheader->code : 0;
  };
  // Without credentials the user is challenged first: nothing is flushed.
  EXPECT_EQ(flush("127.0.0.1", "ann"), 407);
  EXPECT_EQ(check_password_cache("ann", "one"), PASSWORD_ACCEPTED);
  // ann (proved by the password cache) flushes her own entry, not bob's.
  EXPECT_EQ(flush("127.0.0.1", "ann", "YW5uOm9uZQ=="), 200);
  EXPECT_EQ(check_password_cache("ann", "one"), 0);
  EXPECT_EQ(c->log.status, 200);
  EXPECT_EQ(flush("127.0.0.1", "bob", "YW5uOm9uZQ=="), 403);
  EXPECT_EQ(c->log.status, 403);
  EXPECT_EQ(c->log.filter, "url-commands");
  EXPECT_EQ(check_password_cache("bob", "one"), PASSWORD_ACCEPTED);
  // The administrator may flush anyone's.
  EXPECT_EQ(flush("127.0.0.2", "bob"), 200);
  EXPECT_EQ(check_password_cache("bob", "one"), 0);
  // Without the URL-command right the command is no command: the request goes on.
  EXPECT_EQ(flush("127.0.0.3", "bob"), 0);
  EXPECT_EQ(check_password_cache("bob", "one"), PASSWORD_ACCEPTED);
  // A client no rule admits is refused, whatever it asks.
  flush("127.0.0.9", "bob");
  EXPECT_EQ(c->log.status, 403);
  EXPECT_EQ(c->log.filter, "access-section");
  EXPECT_EQ(check_password_cache("bob", "one"), PASSWORD_ACCEPTED);
}

TEST_F(AccessTest, ThePasswordReportUsesItsTemplateWhenThereIsOne) {
  std::string error;
  // A template named password replaces the built-in report. @PASSCOUNT@ and @USERNAME@ are filled
  // in, and its code 202 becomes the answer's status.
  dir.write("password.txt", "flushed @PASSCOUNT@ for @USERNAME@");
  std::string path = dir.write(
      "t.xml", "<quorvelin><templates><directory>" + dir.path() +
                   "</directory><template><enabled>true</enabled><comment></comment><groups>"
                   "</groups><profiles></profiles><name>password</name><file>password.txt</file>"
                   "<mime>text/plain</mime><code>202</code><skip>false</skip><parse>true</parse>"
                   "</template></templates></quorvelin>");
  ASSERT_EQ(config_load(1, path, &error), 1) << error;
  proxy_request();
  c->access = ACCESS_INTERFACE;  // an administrator may flush anyone's entries
  Filebuf body;
  // nobody has no entries, so the report counts 0.
  password_command(c.get(), &body, "nobody");
  EXPECT_EQ(c->rheader->code, 202);
  EXPECT_EQ(std::string(body.view()), "flushed 0 for nobody");
}

// ---------------------------------------------------- answering the client --

struct Response {
  std::string head;
  std::string body;
};
Response split(const std::string& raw) {
  // Splits at the first blank line: the head keeps its final CRLF and the body is the rest, so
  // "A\r\n\r\nB" gives "A\r\n" and "B". Without a blank line the whole text is the head.
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return {raw, ""};
  return {raw.substr(0, end + 2), raw.substr(end + 4)};
}

TEST_F(AccessTest, ProcessAuthSendsTheRefusalPageWithItsLength) {
  load(true, "");
  proxy_request();
  Loopback link;
  ASSERT_GE(link.proxy_end, 0);
  c->client = std::make_unique<Socket>(link.proxy_end);
  Filebuf body;
  // process_auth sends the refusal itself over c->client and returns 0 to end the request.
  // Resetting client afterwards closes the proxy end of the link before its traffic is read.
  EXPECT_EQ(process_auth(c.get(), &body), 0);
  EXPECT_EQ(c->rheader, nullptr);
  c->client.reset();
  Response r = split(link.received());
  // The status line says what the record says, and the record counts the page sent.
  EXPECT_EQ(r.head.substr(0, 22), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(r.head.find("Content-Length: " + std::to_string(r.body.size()) + "\r\n"),
            std::string::npos)
      << r.head;
  EXPECT_NE(r.body.find("Access denied"), std::string::npos);
  EXPECT_EQ(c->log.status, 403);
  // log.size counts the body bytes sent.
  EXPECT_EQ(c->log.size, r.body.size());
}

TEST_F(AccessTest, ProcessAuthLetsAnAdmittedRequestGoOnWithItsUser) {
  load(true, kRule.allow({{"comment", "anon"}}));
  request(
      "POST http://www.example.com/form HTTP/1.1\r\nHost: www.example.com\r\n"
      "Transfer-Encoding: chunked\r\n\r\n");
  Filebuf body;
  body.Add("a=1&b=2");
  // An admitted request returns 1 and goes on. The chunked body already held is measured, so the
  // header gains a length of 7 for "a=1&b=2".
  EXPECT_EQ(process_auth(c.get(), &body), 1);
  EXPECT_EQ(c->rheader, nullptr);
  EXPECT_EQ(c->log.user, "anonymous@127.0.0.1");
  EXPECT_EQ(c->variables["USERNAME"], "anonymous@127.0.0.1");
  EXPECT_NE(c->header->flags & HEADER_HAS_LENGTH, 0u);
  EXPECT_EQ(c->header->content_length, 7u);
}

TEST_F(AccessTest, ProcessAuthEndsARequestThatIsChallenged) {
  load(true, kRule.allow({{"authenticate", "true"}}));
  proxy_request();
  Loopback link;
  ASSERT_GE(link.proxy_end, 0);
  c->client = std::make_unique<Socket>(link.proxy_end);
  // A challenge with no body buffer goes out with Content-Length 0 and an empty body.
  EXPECT_EQ(process_auth(c.get(), nullptr), 0);
  c->client.reset();
  Response r = split(link.received());
  EXPECT_EQ(r.head.substr(0, 12), "HTTP/1.1 407");
  EXPECT_NE(r.head.find("Content-Length: 0\r\n"), std::string::npos) << r.head;
  EXPECT_EQ(r.body, "");
}

// ------------------------------------------------------------ the sample --

TEST_F(AccessTest, TheSampleAdmitsLoopbackForProxyAndConnectOnly) {
  std::string error;
  // Checks the sample configuration from the source tree, then saves it with config_save and loads
  // the copy, which must give the same results.
  ASSERT_EQ(config_load(3, qvtest::source_dir() + "/etc/quorvelin.xml", &error), 1) << error;
  auto check = [&] {
    EXPECT_TRUE(section->allow_first_get());
    EXPECT_FALSE(section->is_ntlm_enabled());
    EXPECT_TRUE(general->trusted_proxies_get().empty());
    c = fresh_connection("127.0.0.1");
    ASSERT_EQ(section->check_and_setup(c.get()), 1);
    EXPECT_EQ(c->access, static_cast<unsigned>(ACCESS_PROXY | ACCESS_CONNECT));
    EXPECT_EQ(c->auth_flags & AUTH_REQUIRED, 0u);
    c = fresh_connection("192.0.2.1");
    EXPECT_EQ(section->check_and_setup(c.get()), 0);
  };
  check();
  std::string copy = dir.file("saved.xml");
  ASSERT_TRUE(config_save(copy));
  ASSERT_EQ(config_load(3, copy, &error), 1) << error;
  check();
}

}  // namespace

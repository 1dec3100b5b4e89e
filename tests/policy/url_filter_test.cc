/*
 * Tests the URL filter, which matches allow and deny rule lists against a request's host, path,
 * resolved destination address, profiles and groups. The lists run in an allow-first or deny-first
 * order, and a default record blocks what allow-first admits nowhere. Each test loads rules built
 * with kRule through the base fixture into a FilterSection installed as the global filter_section.
 * It then sets the connection's request and asks check for the blocking record, which verdict
 * turns into the rule's comment, "<default>" or "". Other tests compare combined patterns with a
 * plain walk over every rule's own search, and cover editing, blocking, the request check and the
 * match page.
 */
#include "policy/url_filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/filebuf.h"
#include "base/regexp.h"
#include "config/section_editor.h"
#include "config/xml.h"
#include "connection_fixture.h"
#include "filter_fixture.h"
#include "harness.h"
#include "html_form.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/pipeline.h"
#include "http/templates.h"
#include "net/socket.h"
#include "policy/access.h"
#include "policy/policy.h"
#include "rule_builder.h"

namespace {

// ------------------------------------------------------------- helpers --

// URL-filter rules: every field empty unless given.
const qvtest::RuleBuilder kRule({"enabled", "comment", "groups", "profiles", "host", "file",
                                 "destination", "template"},
                                {{"enabled", "true"}});

class UrlFilterTest : public qvtest::FilterSectionTest {
 protected:
  void SetUp() override {
    qvtest::FilterSectionTest::SetUp();
    policy_install();
    // After a fatal failure in the base SetUp, no section is made on top of a broken fixture.
    if (HasFatalFailure()) return;
    section = std::make_unique<FilterSection>();
    // The global points at this section so that loads, editor pages and the pipeline reach it;
    // TearDown clears it before the base fixture tears down.
    filter_section = section.get();
  }
  void TearDown() override {
    filter_section = nullptr;
    qvtest::FilterSectionTest::TearDown();
  }

  void load(bool allow_first, const std::string& rules, bool enabled = true,
            const std::string& section_template = "") {
    // Every load goes to the url-filtering section, with the order, the rules, the section's
    // enabled flag and its block template.
    load_section("url-filtering", allow_first, rules, enabled, section_template);
  }

  void request(const std::string& url) {
    c->address = RequestAddress{};  // a new request resolves its own host
    // The request has no Host header, so the host comes from the absolute URL alone.
    c->header.reset(http_header_parse_request("GET " + url + " HTTP/1.1\r\n\r\n"));
    ASSERT_NE(c->header, nullptr) << url;
  }

  // The comment of the blocking record, "<default>" for the default record, "" when it passes.
  std::string verdict(const std::string& url) {
    request(url);
    const Filter* found = section->check(c.get());
    if (found == nullptr) return "";
    // A record with an empty view is the section's default record, so it is reported as
    // "<default>" and not by its comment.
    return found->view.empty() ? "<default>" : found->comment;
  }

  std::unique_ptr<FilterSection> section;
};

// ------------------------------------------------------------- the orders --

TEST_F(UrlFilterTest, OrderTable) {
  // The example deny matches any host containing "example" and names its own template; the public
  // allow matches paths starting with /public.
  const std::string example_rules =
      kRule.deny({{"comment", "example"}, {"host", "example"}, {"template", "no-example"}}) +
      kRule.allow({{"comment", "public"}, {"file", "^/public"}});
  struct Case {
    bool allow_first;
    bool enabled;
    std::string rules;
    const char* url;
    const char* expected;
  } cases[] = {
      // Deny first: a deny match is overridden by a later allow match.
      {false, true, example_rules, "http://www.example.com/public/x", ""},
      {false, true, example_rules, "http://www.example.com/private", "example"},
      {false, true, example_rules, "http://other.org/private", ""},
      // Disabled section: nothing is blocked, whatever the rules.
      {false, false, example_rules, "http://www.example.com/private", ""},
      {true, false, "", "http://www.example.com/", ""},
      // Allow first without allow rules: everything is blocked by the default record.
      {true, true, "", "http://www.example.com/", "<default>"},
      {true, true, kRule.deny({{"comment", "d"}, {"host", "x"}}), "http://x.org/", "<default>"},
      // Allow first: an allow match passes unless a deny rule matches too.
      {true, true,
       kRule.allow({{"comment", "a"}, {"host", "org$"}}) + kRule.deny({{"comment", "d"}}),
       "http://x.org/", "d"},
      {true, true,
       kRule.allow({{"comment", "a"}, {"host", "org$"}}) +
           kRule.deny({{"comment", "d"}, {"file", "^/ads"}}),
       "http://x.org/news", ""},
      {true, true, kRule.allow({{"comment", "a"}, {"host", "org$"}}), "http://x.com/", "<default>"},
      // The first matching rule of a list decides; disabled rules are skipped.
      {false, true,
       kRule.deny({{"comment", "off"}, {"enabled", "false"}}) +
           kRule.deny({{"comment", "first"}, {"host", "x"}}) + kRule.deny({{"comment", "second"}}),
       "http://x.org/", "first"},
      // Patterns ignore case.
      {false, true, kRule.deny({{"comment", "case"}, {"host", "EXAMPLE\\.COM$"}}),
       "http://www.example.com/", "case"},
      // Selectors: a profile the request lacks keeps the rule out.
      {false, true, kRule.deny({{"comment", "staff only"}, {"profiles", "staff"}}), "http://x.org/",
       ""},
  };
  for (const Case& k : cases) {
    // Each case loads its own order, rules and enabled flag over the previous case's.
    load(k.allow_first, k.rules, k.enabled);
    EXPECT_EQ(verdict(k.url), k.expected) << k.url << " with " << k.rules;
  }
}

// The section editor changes the running rules at once: an added deny rule blocks, a refused
// one changes nothing, a deleted one blocks no more.
TEST_F(UrlFilterTest, RulesEditedInTheInterfaceTakeEffectAtOnce) {
  load(false, "");
  EXPECT_EQ(verdict("http://www.example.com/"), "");
  // Renders the editor page for the given CGI parameters into a buffer and returns its text; the
  // same call shows dialogs and applies submitted actions.
  auto editor_page = [](const CGIMap& parameters) {
    Filebuf page;
    section_editor_page(&page, parameters);
    return std::string(page.view());
  };
  // The add dialog's form, read out as a browser would submit it.
  CGIMap form = qvtest::form_submission(
      editor_page({{"section", "url-filtering"}, {"subsection", "deny"}, {"dialog", "show"}}));
  ASSERT_EQ(form["action"], "add");
  // The form names fields F0, F1 and so on by their index in the deny subsection's field list, so
  // the index is looked up by name under a read lock; an unknown name fails the test and gives an
  // empty key.
  auto position = [&](const char* name) {
    Section::ReadGuard guard(*section);
    const FieldVector& fields = section->subsection_get("deny")->fields;
    for (size_t n = 0; n < fields.size(); ++n)
      if (fields[n].name == name) return "F" + std::to_string(n);
    ADD_FAILURE() << name;
    return std::string();
  };
  form[position("comment")] = "no example";
  form[position("host")] = "example\\.com$";
  const std::string added = editor_page(form);
  // An accepted edit shows no error item.
  EXPECT_EQ(added.find("<li>"), std::string::npos) << added;
  EXPECT_EQ(verdict("http://www.example.com/"), "no example");
  EXPECT_EQ(verdict("http://www.example.org/"), "");

  CGIMap broken = form;
  broken[position("comment")] = "broken";
  broken[position("host")] = "a)|(b";
  // The refused pattern is reported as an error item, is not added, and leaves the earlier rule
  // blocking.
  EXPECT_NE(
      editor_page(broken).find("<li>field host: does not compile as a regular expression</li>"),
      std::string::npos);
  EXPECT_EQ(verdict("http://www.example.org/"), "");
  EXPECT_EQ(verdict("http://www.example.com/"), "no example");

  int id;
  {
    // Under the lock, exactly one deny item must exist, and its id names it for the delete action.
    Section::ReadGuard guard(*section);
    ASSERT_EQ(section->subsection_get("deny")->items.size(), 1u);
    id = section->subsection_get("deny")->items.front().id;
  }
  // Deleting that item leaves no deny rule, so the host passes again.
  editor_page({{"section", "url-filtering"},
               {"subsection", "deny"},
               {"action", "delete"},
               {"id", std::to_string(id)}});
  EXPECT_EQ(verdict("http://www.example.com/"), "");
}

// A rule whose pattern does not compile would run without that condition, blocking far more (or
// less) than written: the whole configuration is refused and the running rules stay.
TEST_F(UrlFilterTest, PatternsThatDoNotCompileAreRefusedAtLoad) {
  load(false, kRule.deny({{"comment", "example"}, {"host", "example"}}));
  struct Case {
    const char* field;
    const char* pattern;
  } cases[] = {{"host", "a)|(b"}, {"file", "^/[ads"}};
  for (const Case& k : cases) {
    // "deny rule 1" counts deny rules alone, so the allow rule before it does not raise the
    // number.
    EXPECT_EQ(load_refusal("url-filtering",
                           kRule.allow({{"comment", "fine"}, {"host", "org$"}}) +
                               kRule.deny({{"comment", "broken"}, {k.field, k.pattern}})),
              std::string("section url-filtering, deny rule 1 (broken): field ") + k.field +
                  ": does not compile as a regular expression");
    // After each refusal the first load's rules still decide.
    EXPECT_EQ(verdict("http://www.example.com/"), "example");
    EXPECT_EQ(verdict("http://anything.org/"), "");
  }
}

TEST_F(UrlFilterTest, SelectorsSeeTheRequestsProfilesAndGroups) {
  load(false, kRule.deny({{"comment", "staff"}, {"profiles", "staff"}}) +
                  kRule.deny({{"comment", "sales"}, {"groups", "CN=Sales"}}));
  // StringList splits on commas, giving the single profile "staff".
  c->profiles = StringList("staff", ',');
  EXPECT_EQ(verdict("http://x.org/"), "staff");
  c->profiles.clear();
  // The profiles are cleared first, so only the group can make the second rule match.
  c->groups = StringList("CN=Sales", ',');
  EXPECT_EQ(verdict("http://x.org/"), "sales");
}

TEST_F(UrlFilterTest, TheBypassLetterTurnsTheFilterOffForTheConnection) {
  load(true, "");
  // Allow first with no rules blocks everything through the default record, and bypass bits for
  // other filters leave that in place.
  c->bypass = BYPASS_HEADERFILTER | BYPASS_MIMEFILTER;
  EXPECT_EQ(verdict("http://x.org/"), "<default>");
  c->bypass |= BYPASS_URLFILTER;
  EXPECT_EQ(verdict("http://x.org/"), "");
}

// ------------------------------------------------------------- destination --

TEST_F(UrlFilterTest, DestinationRangesTestTheAddressTheHostResolvesTo) {
  // The range is given by its two ends, and both ends count as inside it.
  load(false, kRule.deny({{"comment", "loopback"}, {"destination", "127.0.0.0-127.255.255.255"}}));
  EXPECT_EQ(verdict("http://127.0.0.1/"), "loopback");
  // A port and a path in the URL do not change the address judged.
  EXPECT_EQ(verdict("http://127.3.4.5:8080/x"), "loopback");
  EXPECT_EQ(verdict("http://10.1.2.3/"), "");
  // A name that does not resolve has no address a list could hold: a deny rule that names
  // addresses refuses it.
  EXPECT_EQ(verdict("http://nowhere.invalid/"), "loopback");
  // Served from the cache alone, a request is judged as a fetched one: by its address.
  request("http://10.1.2.3/");
  c->flags |= CONN_OFFLINE;
  EXPECT_EQ(section->check(c.get()), nullptr);
  request("http://127.0.0.1/");
  c->flags |= CONN_OFFLINE;
  const Filter* found = section->check(c.get());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->comment, "loopback");
}

TEST_F(UrlFilterTest, AnAllowRuleNamingAddressesNeverAdmitsANameThatDoesNotResolve) {
  // Allow first with a LAN range: only hosts resolving inside it are admitted, and everything else
  // falls to the default record.
  load(true, kRule.allow({{"comment", "lan"}, {"destination", "10.0.0.0-10.255.255.255"}}));
  EXPECT_EQ(verdict("http://10.1.2.3/"), "");
  EXPECT_EQ(verdict("http://127.0.0.1/"), "<default>");
  EXPECT_EQ(verdict("http://nowhere.invalid/"), "<default>");
  // The check and the connection upstream share one answer: the address judged is kept.
  request("http://10.1.2.3/");
  EXPECT_EQ(section->check(c.get()), nullptr);
  // After check, the connection holds the resolved state and the one address it judged.
  ASSERT_EQ(c->address.state, RequestAddress::State::resolved);
  ASSERT_EQ(c->address.addresses.size(), 1u);
  EXPECT_EQ(c->address.addresses.front().text(), "10.1.2.3");
}

TEST_F(UrlFilterTest, DestinationsHoldIpv6Literals) {
  // The second rule is written as IPv4 CIDR, yet it is expected to match IPv4-mapped IPv6 literals
  // too.
  load(false, kRule.deny({{"comment", "unique local"}, {"destination", "fd00::/8"}}) +
                  kRule.deny({{"comment", "mapped lan"}, {"destination", "10.0.0.0/8"}}));
  struct Case {
    const char* url;
    const char* verdict;
  } cases[] = {
      {"http://[fd12:3456::1]/", "unique local"},
      {"http://[FD00:0::9]:8080/x", "unique local"},
      {"http://[fe80::1]/", ""},
      {"http://[::1]/", ""},
      // An IPv4 address written as IPv6 is still that IPv4 address.
      {"http://[::ffff:10.1.2.3]/", "mapped lan"},
      {"http://10.1.2.3/", "mapped lan"},
      {"http://[::ffff:11.1.2.3]/", ""},
  };
  // Uppercase hex, a port and a path make no difference; fe80::1 and ::1 lie outside fd00::/8.
  for (const auto& k : cases) EXPECT_EQ(verdict(k.url), k.verdict) << k.url;
}

TEST_F(UrlFilterTest, TheAddressIsOnlyLookedAtWhenTheOtherConditionsHold) {
  // The first rule's host pattern fails, so its unresolvable destination never counts.
  load(false,
       kRule.deny({{"comment", "named"}, {"host", "^intranet$"}, {"destination", "10.0.0.1"}}) +
           kRule.deny({{"comment", "by address"}, {"destination", "10.0.0.1"}}));
  EXPECT_EQ(verdict("http://10.0.0.1/"), "by address");
  EXPECT_EQ(verdict("http://10.0.0.2/"), "");
}

// --------------------------------------------------------- combined patterns --

// The rule a naive walk over the deny list finds: every rule's own search, in order.
std::string oracle(const std::vector<std::string>& patterns, const std::string& host) {
  for (size_t i = 0; i < patterns.size(); ++i) {
    unique_regex re = rule_pattern(patterns[i]);
    // A null result from rule_pattern is taken as a missing condition that always holds, and
    // reg_exec gives 0 on a match; the first index that holds wins.
    if (!re || reg_exec(re.get(), host.c_str()) == 0) return "r" + std::to_string(i);
  }
  return "";
}

TEST_F(UrlFilterTest, TheCombinedPatternsGiveWhatEveryRulesOwnSearchGives) {
  // Patterns that join, mixed with patterns that would change the answer of the alternation
  // they were put in: a back-reference renumbered by an earlier group, a verb that abandons the
  // whole search, options and quoting reaching past their own group.
  const std::vector<std::string> hosts_patterns = {
      "^(ads)\\.",
      "(a)\\1x",
      "tracker$",
      "Q(*COMMIT)Z|QY",
      "\\.example$",
      "(?<n>cdn)\\.",
      "(?i)BANNER",
      "(^|\\.)evil\\.com$",
      "[(x]paren",
      "^[0-9]+\\.[0-9]+\\.",
      "(?x) m e t r i c s # a comment",
      "\\Qx.y",
      "ab{2}cde",
      "x?yzw",
      "xyz?kl",
      "^www\\.(news|mail)\\.",
  };
  std::string rules;
  for (size_t i = 0; i < hosts_patterns.size(); ++i)
    rules += kRule.deny({{"comment", "r" + std::to_string(i)}, {"host", hosts_patterns[i]}});
  // Deny first with deny rules only, so the verdict is the first matching rule, the answer oracle
  // computes.
  load(false, rules);
  // Hosts chosen to hit one pattern, several patterns at once or none, including "ADS.EXAMPLE"
  // against an anchored lowercase pattern and "qz.example" against the pattern with (*COMMIT).
  const char* hosts[] = {
      "ads.example.com", "aax.org",      "my.tracker",   "x.y.org",      "xqy.org",
      "metrics.example", "cdn.example",  "img.example",  "qy.example",   "qz.example",
      "banner.org",      "www.evil.com", "evil.com.org", "xparen.org",   "10.0.0.1",
      "www.example.org", "ADS.EXAMPLE",  "a.b.c.d.e.f",  "trackers.org", "abbcde.org",
      "abcde.org",       "ayzw.org",     "www.mail.org", "www.web.org",  "xykl.org",
      "xyzkl.org",
  };
  for (const char* host : hosts)
    EXPECT_EQ(verdict(std::string("http://") + host + "/"), oracle(hosts_patterns, host)) << host;
}

// Both lists and both orders, rules found by pieces of the host, by pieces of the path, by
// alternation parts and by their own search, all mixed: the rule a check returns is the one a
// plain walk over every rule with its own searches returns.
TEST_F(UrlFilterTest, TheRulesWalkedAreTheRulesAPlainWalkWouldFind) {
  // An empty string in a pool leaves that field's condition open, so such a rule matches on the
  // other field alone.
  const std::vector<std::string> host_pool = {"",
                                              "news",
                                              "(^|\\.)example\\.org$",
                                              "^[a-z]{3}\\.",
                                              "^(www|ftp)\\.",
                                              "(a)\\1",
                                              "mail",
                                              "\\.com$",
                                              "^[0-9]+\\.",
                                              "exa"};
  const std::vector<std::string> file_pool = {"",        "^/ads/", "\\.gif$", "^/[a-z]+$",
                                              "(x)\\1y", "index",  "^/$"};
  struct Plain {
    std::string comment;
    unique_regex host;
    unique_regex file;
  };
  // plain[0] mirrors the allow list and plain[1] the deny list, in the order the rules are
  // written.
  std::vector<Plain> plain[2];
  std::string rules;
  uint32_t seed = 7;
  // A fixed seed makes every run draw the same rules. The step is a linear congruential generator
  // modulo 2^32, and the low 8 bits, whose cycles are shortest, are dropped before the remainder
  // is taken.
  auto next = [&seed](size_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int list = 0; list < 2; ++list) {
    // 24 rules per list, each with a host and a path pattern drawn from the pools.
    for (int k = 0; k < 24; ++k) {
      const std::string comment = std::string(list == 0 ? "a" : "d") + std::to_string(k);
      const std::string& host = host_pool[next(host_pool.size())];
      const std::string& file = file_pool[next(file_pool.size())];
      rules += kRule(list == 0 ? "allow" : "deny",
                     {{"comment", comment}, {"host", host}, {"file", file}});
      plain[list].push_back({comment, rule_pattern(host), rule_pattern(file)});
    }
  }
  const char* hosts[] = {"www.example.org", "news.example.com", "mail.x.org", "10.1.2.3",
                         "ftp.other.net",   "aa.org",           "abc.de"};
  const char* files[] = {"/", "/ads/banner.gif", "/index.html", "/about", "/xxy"};
  for (bool allow_first : {false, true}) {
    load(allow_first, rules);
    for (const char* host : hosts) {
      for (const char* file : files) {
        auto holds = [&](const Plain& r) {
          // A rule holds only when each of its patterns is missing or matches.
          const bool h = !r.host || reg_exec(r.host.get(), host) == 0;
          const bool f = !r.file || reg_exec(r.file.get(), file) == 0;
          return h && f ? RuleMatch::yes : RuleMatch::no;
        };
        // allow_deny_evaluate on the plain lists gives the expected outcome in verdict's terms:
        // admitted, blocked by a rule, or blocked by the default record.
        auto expected = allow_deny_evaluate(allow_first, plain[0], plain[1], holds);
        const std::string want = expected.admit  ? ""
                                 : expected.rule ? expected.rule->comment
                                                 : "<default>";
        // 7 hosts × 5 paths × 2 orders make 70 comparisons.
        EXPECT_EQ(verdict(std::string("http://") + host + file), want)
            << host << file << (allow_first ? " allow first" : " deny first");
      }
    }
  }
}

TEST_F(UrlFilterTest, PathPatternsAreCombinedToo) {
  std::string rules;
  std::vector<std::string> files;
  // 500 path rules, so the path patterns have to be combined as well.
  for (int i = 0; i < 500; ++i) {
    files.push_back("^/banner" + std::to_string(i) + "/");
    rules += kRule.deny({{"comment", "f" + std::to_string(i)}, {"file", files.back()}});
  }
  rules += kRule.deny({{"comment", "exe"}, {"host", "^dl\\."}, {"file", "\\.exe$"}});
  load(false, rules);
  EXPECT_EQ(verdict("http://x.org/banner417/a.gif"), "f417");
  // The trailing slash in "^/banner417/" keeps "/banner4170/" from matching, and no rule carries
  // that number.
  EXPECT_EQ(verdict("http://x.org/banner4170/a.gif"), "");
  // Both the host and the path must hold; ".EXE" matches "\.exe$" because patterns ignore case.
  EXPECT_EQ(verdict("http://dl.x.org/setup.EXE"), "exe");
  EXPECT_EQ(verdict("http://www.x.org/setup.exe"), "");
}

// ------------------------------------------------------------- blocking --

TEST_F(UrlFilterTest, ABlockLogsFillsTheRecordAndChoosesTheTemplate) {
  qvtest::NativeLog native;
  load(false,
       kRule.deny({{"comment", "own"}, {"host", "^own\\."}, {"template", "my-page"}}) +
           kRule.deny({{"comment", "plain"}, {"host", "^plain\\."}}),
       true, "section-page");
  request("http://plain.org/path?q=1");
  // refuse_if_blocked answers true when it refused the request, and it fills the log record and
  // variables as checked below.
  EXPECT_TRUE(section->refuse_if_blocked(c.get()));
  EXPECT_TRUE(native.has("[IP:127.0.0.1] blocked: plain.org/path?q=1"));
  EXPECT_EQ(c->variables["FILTER"], "URL Filter");
  EXPECT_EQ(c->variables["REASON"], "");
  EXPECT_EQ(c->log.cachecode_id(), 9);
  EXPECT_EQ(c->log.peercode_id(), 1);
  EXPECT_EQ(c->log.peer, "quorvelin");
  EXPECT_EQ(c->log.status, 403);
  EXPECT_EQ(c->log.filter, "url-filter");
  EXPECT_EQ(c->log.reason, "-");

  request("http://elsewhere.org/");
  // The log is reset, so its fields show only what the second check wrote; a passing request
  // leaves status 0 and filter "-".
  c->log.Reset();
  EXPECT_FALSE(section->refuse_if_blocked(c.get()));
  EXPECT_EQ(c->log.status, 0);
  EXPECT_EQ(c->log.filter, "-");
}

TEST_F(UrlFilterTest, TheBlockPageIsTheRulesTemplateThenTheSectionsThenBlocked) {
  // The rule's template wins, then the section's, and with neither the page named "blocked" is
  // sent.
  struct Case {
    std::string rule_template;
    std::string section_template;
    const char* sent;
  } cases[] = {
      {"noaccess", "nofile", "noaccess"},
      {"", "nofile", "nofile"},
      {"", "", "blocked"},
  };
  for (const Case& k : cases) {
    load(false, kRule.deny({{"comment", "d"}, {"template", k.rule_template}}), true,
         k.section_template);
    qvtest::Loopback pair;
    // The page goes to the proxy end of a loopback pair and is read from the other end once the
    // client socket is released.
    c->client = std::make_unique<Socket>(pair.proxy_end);
    request("http://x.org/");
    EXPECT_TRUE(section->refuse_if_blocked(c.get()));
    c->client.reset();
    const std::string page = pair.received();
    // 22 is the length of the status line checked.
    EXPECT_EQ(page.substr(0, 22), "HTTP/1.1 403 Forbidden") << k.sent;
    // The X-Template header names the template that was actually sent.
    EXPECT_NE(page.find(std::string("X-Template: ") + k.sent + "\r\n"), std::string::npos)
        << page.substr(0, 300);
  }
}

TEST_F(UrlFilterTest, TheRequestCheckLeavesTheWebInterfaceAlone) {
  load(true, "");
  request(std::string("http://") + INTERFACE_HOSTNAME + "/");
  // The request check answers 0 for the interface's own host and leaves it alone.
  EXPECT_EQ(filter_reqcheck(c.get(), nullptr), 0);
  request("http://x.org/");
  EXPECT_EQ(filter_reqcheck(c.get(), nullptr), 1);
  // With allow first and no rules, the request check answers 1 and the pipeline refuses the
  // request.
  EXPECT_EQ(pipeline_run(Phase::request_checks, c.get(), kNoBody), Verdict::refused);
}

// ------------------------------------------------------------- match page --

TEST_F(UrlFilterTest, TheMatchPageShowsTheRuleTheDefaultOrNone) {
  load(false, kRule.deny({{"comment", "<ads>"}, {"host", "^ads\\."}}));
  struct Case {
    bool allow_first;
    const char* url;
    std::vector<std::string> shown;
    std::vector<std::string> absent;
  } cases[] = {
      {false,
       "http://ads.x.org/a<b>",
       {"URL filter match for ads.x.org/a&lt;b&gt;", "<td>Comment</td><td>&lt;ads&gt;</td>",
        "<td>Host</td><td>^ads\\.</td>"},
       {"<ads>", "None", "Global Policy"}},
      {false, "http://news.x.org/", {"<tr><td>None</td></tr>"}, {"Global Policy"}},
      {true, "http://news.x.org/", {"<tr><td>Global Policy</td></tr>"}, {"None"}},
  };
  for (const Case& k : cases) {
    // With deny first and no matching rule, the page shows None; with allow first and no match, it
    // shows Global Policy for the default record.
    load(k.allow_first, kRule.deny({{"comment", "<ads>"}, {"host", "^ads\\."}}));
    qvtest::Loopback pair;
    c->client = std::make_unique<Socket>(pair.proxy_end);
    request(k.url);
    // filter_page answers the "filter" command and declines "mime".
    EXPECT_TRUE(filter_page(c.get(), "filter"));
    EXPECT_FALSE(filter_page(c.get(), "mime"));
    c->client.reset();
    const std::string page = pair.received();
    EXPECT_EQ(page.substr(0, 15), "HTTP/1.1 200 OK");
    // The comment and the URL must appear escaped, and the raw "<ads>" must appear nowhere in the
    // page.
    for (const std::string& text : k.shown) EXPECT_NE(page.find(text), std::string::npos) << text;
    for (const std::string& text : k.absent) EXPECT_EQ(page.find(text), std::string::npos) << text;
    // The match page is logged with status 200.
    EXPECT_EQ(c->log.status, 200);
  }
}

TEST_F(UrlFilterTest, TheSampleRulesLoadAndBlockNothing) {
  std::string error;
  ASSERT_EQ(config_load(3, qvtest::source_dir() + "/etc/quorvelin.xml", &error), 1) << error;
  // With the staff profile on the connection, these two requests still pass under the sample
  // rules.
  c->profiles = StringList("staff", ',');
  EXPECT_EQ(verdict("http://ads.example.com/about/x"), "");
  EXPECT_EQ(verdict("http://tracker.example.com/pixel"), "");
}

}  // namespace

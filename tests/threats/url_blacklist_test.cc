#include "threats/url_blacklist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "config/xml.h"
#include "connection_fixture.h"
#include "filter_fixture.h"
#include "harness.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/pipeline.h"
#include "http/templates.h"
#include "net/socket.h"
#include "rule_builder.h"

namespace {

const qvtest::RuleBuilder kRule({"enabled", "comment", "groups", "profiles", "categories",
                                 "template"},
                                {{"enabled", "true"}});

class UrlBlacklistTest : public qvtest::FilterSectionTest {
 protected:
  void SetUp() override {
    qvtest::FilterSectionTest::SetUp();
    url_blacklist_install();
    if (HasFatalFailure()) return;
    section = std::make_unique<UrlblSection>();
    urlbl_section = section.get();
    // ads: a domain and a path; adult and porn both list one host; news lists nothing.
    category("ads", "b.c\n", "e.f/ads/\n");
    category("adult", "x.y\n", "");
    category("porn", "x.y\n", "");
    category("news", "", "");
  }
  void TearDown() override {
    urlbl_section = nullptr;
    qvtest::FilterSectionTest::TearDown();
  }

  void category(const std::string& name, const std::string& domains, const std::string& urls) {
    mkdir(dir.file("db").c_str(), 0755);
    mkdir(dir.file("db/" + name).c_str(), 0755);
    dir.write("db/" + name + "/domains", domains);
    dir.write("db/" + name + "/urls", urls);
  }

  // Loads the section with `rules` and reads its database.
  void load(bool allow_first, const std::string& rules, const std::string& directory = "",
            const std::string& section_template = "") {
    std::string error;
    const std::string path = dir.write(
        "c.xml", "<quorvelin><urlblacklist><enabled>true</enabled><allow_first>" +
                     std::string(allow_first ? "true" : "false") + "</allow_first><directory>" +
                     (directory.empty() ? dir.file("db") : directory) + "</directory><template>" +
                     section_template + "</template>" + rules + "</urlblacklist></quorvelin>");
    ASSERT_EQ(config_load(1, path, &error), 1) << error;
    section->load();
  }

  void request(const std::string& url) {
    variables_clear(c.get());
    c->header.reset(http_header_parse_request("GET " + url + " HTTP/1.1\r\n\r\n"));
    ASSERT_NE(c->header, nullptr) << url;
  }

  // The comment of the blocking record ("<default>" for the default record) and its category,
  // or "" when the request passes.
  std::string verdict(const std::string& url) {
    request(url);
    const UrlblVerdict v = section->check(c.get());
    if (v.rule == nullptr) return "";
    return (v.rule->comment.empty() ? "<default>" : v.rule->comment) + ":" + v.category;
  }

  std::unique_ptr<UrlblSection> section;
};

TEST_F(UrlBlacklistTest, RuleOrderTable) {
  const std::string deny_ads = kRule.deny({{"comment", "deny ads"}, {"categories", "ads"}});
  const std::string deny_both = kRule.deny({{"comment", "deny"}, {"categories", "porn,adult"}});
  const std::string allow_porn = kRule.allow({{"comment", "allow porn"}, {"categories", "porn"}});
  const std::string deny_missing = kRule.deny({{"comment", "gone"}, {"categories", "nosuch"}});
  struct Case {
    bool allow_first;
    std::string rules;
    const char* url;
    const char* expected;
  } cases[] = {
      {false, deny_ads, "http://a.b.c/x", "deny ads:ads"},
      {false, deny_ads, "http://b.c/", "deny ads:ads"},
      {false, deny_ads, "http://b.c.d/", ""},
      {false, deny_ads, "http://e.f/ads/banner.gif", "deny ads:ads"},
      {false, deny_ads, "http://e.f/ADS/x", "deny ads:ads"},
      {false, deny_ads, "http://e.f/news", ""},
      // The category reported is the first in name order of those the rule names.
      {false, deny_both, "http://www.x.y/", "deny:adult"},
      // Deny first: an allow match after the deny lets the request pass.
      {false, deny_both + allow_porn, "http://x.y/", ""},
      // A category with no folder never matches.
      {false, deny_missing, "http://b.c/", ""},
      // Allow first: no allow match is the default record, with no category.
      {true, allow_porn, "http://b.c/", "<default>:"},
      {true, allow_porn, "http://x.y/", ""},
      {true, allow_porn + deny_both, "http://x.y/", "deny:adult"},
      {true, "", "http://anything.example/", "<default>:"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.url) + (k.allow_first ? " allow first" : " deny first"));
    load(k.allow_first, k.rules);
    EXPECT_EQ(verdict(k.url), k.expected);
  }
}

TEST_F(UrlBlacklistTest, AnAllowMatchThatLetsThroughNamesItsCategory) {
  load(false, kRule.deny({{"comment", "d"}, {"categories", "adult"}}) +
                  kRule.allow({{"comment", "a"}, {"categories", "porn"}}));
  EXPECT_EQ(verdict("http://x.y/"), "");
  EXPECT_EQ(c->variables["CATEGORY"], "porn");
}

TEST_F(UrlBlacklistTest, SelectorsBypassAndDisabledRulesKeepItQuiet) {
  load(false, kRule.deny({{"comment", "off"}, {"enabled", "false"}, {"categories", "ads"}}) +
                  kRule.deny({{"comment", "kids"}, {"profiles", "kids"}, {"categories", "ads"}}));
  EXPECT_EQ(verdict("http://b.c/"), "");
  request("http://b.c/");
  c->profiles.push_back("kids");
  EXPECT_NE(section->check(c.get()).rule, nullptr);
  c->bypass |= BYPASS_URLBL;
  EXPECT_EQ(section->check(c.get()).rule, nullptr);
}

TEST_F(UrlBlacklistTest, MissingDirectoryMatchesNothing) {
  qvtest::NativeLog native;
  load(false, kRule.deny({{"comment", "d"}, {"categories", "ads"}}), dir.file("nowhere"));
  EXPECT_TRUE(native.has("failed to load URL blacklist from " + dir.file("nowhere") +
                         ": No such file or directory"));
  EXPECT_EQ(verdict("http://b.c/"), "");
  load(true, kRule.allow({{"comment", "a"}, {"categories", "ads"}}), dir.file("nowhere"));
  EXPECT_EQ(verdict("http://b.c/"), "<default>:");
}

TEST_F(UrlBlacklistTest, ABlockSendsA403ThatMatchesTheRecord) {
  struct Case {
    std::string rule_template;
    std::string section_template;
    const char* sent;
  } cases[] = {
      {"noaccess", "blocked", "noaccess"},
      {"", "blocked", "blocked"},
      {"", "", "blacklisted"},
  };
  for (const Case& k : cases) {
    load(false,
         kRule.deny({{"comment", "d"}, {"categories", "ads"}, {"template", k.rule_template}}), "",
         k.section_template);
    qvtest::Loopback pair;
    c->client = std::make_unique<Socket>(pair.proxy_end);
    request("http://a.b.c/page");
    c->log.Reset();
    EXPECT_EQ(pipeline_run(Phase::request_checks, c.get(), kNoBody), Verdict::refused);
    c->client.reset();
    const std::string page = pair.received();
    EXPECT_EQ(page.substr(0, 22), "HTTP/1.1 403 Forbidden") << k.sent;
    EXPECT_NE(page.find(std::string("X-Template: ") + k.sent + "\r\n"), std::string::npos);
    EXPECT_EQ(c->log.status, 403);
    EXPECT_EQ(c->log.filter, "urlbl");
    EXPECT_EQ(c->log.reason, "ads");
    EXPECT_EQ(c->variables["CATEGORY"], "ads");
  }
  // The blacklisted page names the category.
  load(false, kRule.deny({{"comment", "d"}, {"categories", "ads"}}));
  qvtest::Loopback pair;
  c->client = std::make_unique<Socket>(pair.proxy_end);
  request("http://a.b.c/page");
  EXPECT_TRUE(section->check_and_block(c.get()));
  c->client.reset();
  EXPECT_NE(pair.received().find("blacklisted ads category"), std::string::npos);
}

TEST_F(UrlBlacklistTest, TheWebInterfaceIsNeverChecked) {
  load(true, "");
  request(std::string("http://") + INTERFACE_HOSTNAME + "/");
  EXPECT_EQ(urlbl_reqcheck(c.get(), nullptr), 0);
  EXPECT_EQ(c->log.filter, "-");
}

}  // namespace

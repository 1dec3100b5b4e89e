/*
 * Tests the keyword filter. Rules come from XML built by small helpers and loaded through
 * config_load, and the section scores a response body by adding up the scores of the matching
 * rules. check returns the score, check_match says whether the body must be held for scoring, and
 * check_and_block sends the block page once the score reaches the threshold. The fixture points
 * the global template and keyword sections at sections it owns and registers a URL-command lookup,
 * and TearDown undoes these. The tests cover which responses a rule applies to, bypasses, how the
 * pipeline registers the filter, the block and score pages, refused patterns and the sample
 * configuration.
 */
#include "policy/keyword_filter.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/filebuf.h"
#include "config/xml.h"
#include "core/log.h"
#include "harness.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/pipeline.h"
#include "http/proto_http.h"
#include "http/templates.h"
#include "net/socket.h"
#include "policy/policy.h"

namespace {

// ------------------------------------------------------------- helpers --

struct Rule {
  // An empty mime, profiles or groups field leaves that selector open, and each rule starts with a
  // score of 10 and is enabled.
  std::string pattern;
  int score = 10;
  std::string mime;
  std::string profiles;
  std::string groups;
  bool enabled = true;
  std::string comment = "rule";

  // Each with_ call returns a changed copy, so chains such as kw(...).with_mime(...) never touch
  // the rule they start from.
  Rule with_mime(std::string v) const { return with(&Rule::mime, std::move(v)); }
  Rule with_profiles(std::string v) const { return with(&Rule::profiles, std::move(v)); }
  Rule with_groups(std::string v) const { return with(&Rule::groups, std::move(v)); }
  Rule with_comment(std::string v) const { return with(&Rule::comment, std::move(v)); }
  Rule disabled() const {
    Rule r = *this;
    r.enabled = false;
    return r;
  }

 private:
  // The member pointer picks which string field of the copy gets the new value.
  Rule with(std::string Rule::*field, std::string v) const {
    Rule r = *this;
    r.*field = std::move(v);
    return r;
  }
};

// A rule searching `pattern`, everything else left open.
Rule kw(const std::string& pattern, int score) {
  Rule r;
  r.pattern = pattern;
  r.score = score;
  return r;
}

// Field values go into the XML exactly as given, so a test's values must not contain < or &.
std::string rule_xml(const Rule& r) {
  return "<keyword><enabled>" + std::string(r.enabled ? "true" : "false") + "</enabled><comment>" +
         r.comment + "</comment><groups>" + r.groups + "</groups><profiles>" + r.profiles +
         "</profiles><mime>" + r.mime + "</mime><pattern>" + r.pattern + "</pattern><score>" +
         std::to_string(r.score) + "</score></keyword>";
}

// The section element holds enabled, threshold and template, followed by one keyword element per
// rule. By default it is enabled and names no template.
std::string section_xml(const std::vector<Rule>& rules, int threshold, bool enabled = true,
                        const std::string& templ = "") {
  std::string out = "<keywords-filtering><enabled>" + std::string(enabled ? "true" : "false") +
                    "</enabled><threshold>" + std::to_string(threshold) + "</threshold><template>" +
                    templ + "</template>";
  for (const Rule& r : rules) out += rule_xml(r);
  return out + "</keywords-filtering>";
}

// The URL commands a test gives the request, answered through the stage the URL-command unit
// fills in the daemon.
std::vector<std::string> g_commands;
// Names must match exactly. A match sets options to an empty string when the caller asks for them.
bool commands_find(const CONNECTION_T*, const char* name, const char** options) {
  for (const std::string& command : g_commands) {
    if (command != name) continue;
    if (options != nullptr) *options = "";
    return true;
  }
  return false;
}
url_command_t* g_command_list = nullptr;

struct Page {
  std::string head;
  std::string body;
};
// The head keeps its last CRLF (end + 2), and the body starts after the blank line (end + 4). Raw
// text without a blank line is all head.
Page split(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return {raw, ""};
  return {raw.substr(0, end + 2), raw.substr(end + 4)};
}

class KeywordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // policy_install runs first, so the filter's processors and hook are in the pipeline before
    // any test runs it.
    policy_install();
    std::string error;
    ASSERT_EQ(sectionxml_load(qvtest::source_dir() + "/etc/section.xml", &error), 1) << error;
    templates = std::make_unique<TemplateSection>();
    section = std::make_unique<KeywordSection>();
    template_section = templates.get();
    keyword_section = section.get();
    // The lookup is registered here and removed in TearDown, so each test sees only the commands
    // it sets.
    url_commands_lookup.add(commands_find);
    c = connection_new();
    c->ip = "127.0.0.1";
    request("http://www.example.com/page");
    // Every test starts from an HTML response. Its Content-Length is fixed at 10 whatever body a
    // test uses.
    response("text/html; charset=utf-8");
  }
  void TearDown() override {
    url_commands_lookup.remove(commands_find);
    g_commands.clear();
    c->client.reset();
    connection_free(c);
    keyword_section = nullptr;
    template_section = nullptr;
  }

  void load(const std::string& sections) {
    std::string error;
    // Each load rewrites the same c.xml in the test's temporary directory.
    const std::string path = dir.write("c.xml", "<quorvelin>" + sections + "</quorvelin>");
    ASSERT_EQ(config_load(1, path, &error), 1) << error;
  }
  // Expects the load to fail and returns the error text, so a test can compare the exact message.
  std::string load_refused(const std::string& sections) {
    std::string error;
    const std::string path = dir.write("c.xml", "<quorvelin>" + sections + "</quorvelin>");
    EXPECT_EQ(config_load(1, path, &error), 0);
    return error;
  }
  void request(const std::string& url) {
    c->header.reset(http_header_parse_request("GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_NE(c->header, nullptr);
  }
  // A response head; an empty type gives a response without Content-Type.
  void response(const std::string& type) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    if (!type.empty()) head += "Content-Type: " + type + "\r\n";
    c->rheader.reset(http_header_parse_response(head + "Content-Length: 10\r\n\r\n"));
    ASSERT_NE(c->rheader, nullptr);
  }
  void commands(std::vector<std::string> names) {
    g_commands = std::move(names);
    c->url_commands.reset(&g_command_list);
  }
  // Runs `action` with the connection's client on a socket and returns what the browser got.
  template <class Action>
  std::string over_socket(Action action) {
    qvtest::Loopback link;
    EXPECT_GE(link.proxy_end, 0);
    c->client = std::make_unique<Socket>(link.proxy_end);
    action();
    c->client.reset();
    return link.received();
  }

  qvtest::TempDir dir;
  std::unique_ptr<TemplateSection> templates;
  std::unique_ptr<KeywordSection> section;
  CONNECTION_T* c = nullptr;
};

std::unique_ptr<Filebuf> body_of(const std::string& text) {
  auto b = std::make_unique<Filebuf>();
  qvtest::fill(*b, text);
  return b;
}

// ------------------------------------------------------------- scoring --

TEST_F(KeywordTest, ScoresAndVerdicts) {
  const std::string body = "<html><p>Casino and roulette tonight</p></html>";
  struct Case {
    const char* what;
    std::vector<Rule> rules;
    int threshold;
    int score;
    bool blocked;
  };
  // The second case scores 5 + 10 - 5 = 10, below 15. A score blocks when it reaches the threshold
  // and is not 0, so -4 blocks at -5 and 1 blocks at 0. In the clamp case, INT_MAX + INT_MAX stays
  // at INT_MAX, which meets an INT_MAX threshold.
  const Case cases[] = {
      {"both words count, the sum reaches the threshold",
       {kw("casino", 5), kw("roulette", 10)},
       15,
       15,
       true},
      {"a matching negative rule lowers the score below it",
       {kw("casino", 5), kw("roulette", 10), kw("tonight", -5)},
       15,
       10,
       false},
      {"a pattern that does not occur adds nothing",
       {kw("casino", 5), kw("poker", 50)},
       15,
       5,
       false},
      {"each rule counts once however often its pattern occurs", {kw("o", 7)}, 100, 7, false},
      {"a rule without a pattern always counts", {kw("", 3), kw("casino", 4)}, 100, 7, false},
      {"a threshold of 0 blocks any score that is not 0", {kw("casino", 1)}, 0, 1, true},
      {"a negative threshold blocks a negative score", {kw("casino", -4)}, -5, -4, true},
      {"a score of 0 never blocks, whatever the threshold", {kw("casino", 0)}, -10, 0, false},
      {"scores that cancel out never block", {kw("casino", 5), kw("roulette", -5)}, -1, 0, false},
      {"a disabled rule is not considered", {kw("casino", 50).disabled()}, 10, 0, false},
      {"case is ignored", {kw("CASINO", 20)}, 20, 20, true},
      {"huge scores are clamped, not wrapped round",
       {kw("casino", INT_MAX), kw("roulette", INT_MAX)},
       INT_MAX,
       INT_MAX,
       true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    load(section_xml(k.rules, k.threshold));
    // Variables are cleared for each case, so a SCORE left by an earlier case cannot pass the
    // check that a zero score sets none.
    c->variables.clear();
    auto b = body_of(body);
    EXPECT_EQ(section->check(c, b.get()), k.score);
    int blocked = -1;
    // check_and_block returns 1 and writes a page when it blocks, and 0 with nothing written when
    // it does not.
    const std::string sent = over_socket([&] { blocked = section->check_and_block(c, b.get()); });
    EXPECT_EQ(blocked, k.blocked ? 1 : 0);
    EXPECT_EQ(sent.empty(), !k.blocked);
    if (k.score != 0) {
      EXPECT_EQ(c->variables["SCORE"], std::to_string(k.score));
      EXPECT_EQ(c->variables["THRESHOLD"], std::to_string(k.threshold));
    } else {
      EXPECT_EQ(c->variables.count("SCORE"), 0u);
    }
    EXPECT_EQ(qvtest::contents(*b), body) << "the body is left as it came";
  }
}

TEST_F(KeywordTest, WhichResponsesARuleLooksAt) {
  const std::string html = "<p>casino</p>";
  struct Case {
    const char* what;
    Rule rule;
    std::string content_type;  // "" for none
    std::vector<std::string> profiles;
    int score;
    int buffered;
  };
  // For "text/plain,text/html" the last valid type, text/html, matches. "text/html, image/png"
  // matches because the anchored pattern is also tried on the whole value. buffered is what
  // check_match reports.
  const Case cases[] = {
      {"an HTML rule scores a page",
       kw("casino", 10).with_mime("^text/html"),
       "text/html",
       {},
       10,
       1},
      {"an HTML rule does not score an image",
       kw("casino", 10).with_mime("^text/html"),
       "image/png",
       {},
       0,
       0},
      {"a response without Content-Type is matched as empty text",
       kw("casino", 10).with_mime("^text/html"),
       "",
       {},
       0,
       0},
      {"a mime pattern that matches empty text takes untyped responses",
       kw("casino", 10).with_mime("^(text/html)?$"),
       "",
       {},
       10,
       1},
      {"a list of types is read as a browser reads it: the last valid one",
       kw("casino", 10).with_mime("^text/html"),
       "text/plain,text/html",
       {},
       10,
       1},
      {"and as the whole value",
       kw("casino", 10).with_mime("^text/html"),
       "text/html, image/png",
       {},
       10,
       1},
      {"a rule without a pattern is never a reason to hold a body",
       kw("", 10).with_mime("^text/html"),
       "text/html",
       {},
       10,
       0},
      {"the profiles selector takes the request",
       kw("casino", 10).with_profiles("kids"),
       "text/html",
       {"kids"},
       10,
       1},
      {"the profiles selector leaves out other requests",
       kw("casino", 10).with_profiles("kids"),
       "text/html",
       {"staff"},
       0,
       0},
      {"a negated profile leaves its requests out",
       kw("casino", 10).with_profiles("!staff"),
       "text/html",
       {"staff"},
       0,
       0},
      {"a groups selector needs the user's group",
       kw("casino", 10).with_groups("sales"),
       "text/html",
       {},
       0,
       0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    load(section_xml({k.rule}, 100));
    // The response head and the profiles are replaced for each case. Groups are never set, so a
    // groups selector never matches here.
    response(k.content_type);
    c->profiles.clear();
    for (const std::string& p : k.profiles) c->profiles.push_back(p);
    auto b = body_of(html);
    EXPECT_EQ(section->check(c, b.get()), k.score);
    EXPECT_EQ(section->check_match(c), k.buffered);
  }
}

TEST_F(KeywordTest, NulBytesHideNothingFromTheRules) {
  load(section_xml({kw("before", 1), kw("after", 100), kw("^tail$", 1000)}, 50));
  // The 19 bytes include the literal's closing NUL. The score 101 comes from before (1) and after
  // (100), while ^tail$ adds nothing.
  const std::string bytes("before\0after\0\0tail", 19);
  auto b = body_of(bytes);
  EXPECT_EQ(section->check(c, b.get()), 101);
  EXPECT_EQ(qvtest::contents(*b), bytes) << "the body is left as it came";
  // A body that starts with a NUL byte is searched as well.
  auto leading = body_of(std::string("\0after", 6));
  EXPECT_EQ(section->check(c, leading.get()), 100);
  // Without a body every applicable rule counts.
  EXPECT_EQ(section->check(c, nullptr), 1101);
}

TEST_F(KeywordTest, BeforeTheResponseComesAnyRuleThatMaySearchAsksForTheBody) {
  struct Case {
    const char* what;
    Rule rule;
    int wanted;
  };
  const Case cases[] = {
      {"a rule for HTML may meet an HTML response", kw("casino", 10).with_mime("^text/html"), 1},
      {"a rule for every response", kw("casino", 10), 1},
      {"a rule without a pattern never needs the body", kw("", 10), 0},
      {"a rule for other profiles", kw("casino", 10).with_profiles("kids"), 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    load(section_xml({k.rule}, 100));
    // With no response head yet, check_match answers before any type is known. Only the pattern
    // and the profiles can rule a rule out.
    c->rheader.reset();
    EXPECT_EQ(section->check_match(c), k.wanted);
  }
}

TEST_F(KeywordTest, NothingIsDoneWhenOffBypassedOrForTheWebInterface) {
  const std::vector<Rule> rules = {kw("casino", 50)};
  auto b = body_of("casino");
  struct Case {
    const char* what;
    bool enabled;
    unsigned bypass;
    const char* url;
  };
  // The last case loads an enabled section, and the checks after the loop rely on it.
  const Case cases[] = {
      {"section off", false, 0, "http://www.example.com/"},
      {"bypass letter k", true, BYPASS_KEYWORD, "http://www.example.com/"},
      {"every bypass bit", true, BYPASS_ALL, "http://www.example.com/"},
      {"the web interface", true, 0, "http://quorvelin.invalid/status"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    load(section_xml(rules, 10, k.enabled));
    c->bypass = k.bypass;
    request(k.url);
    EXPECT_EQ(section->check_match(c), 0);
    EXPECT_EQ(section->check(c, b.get()), 0);
    EXPECT_EQ(over_socket([&] { EXPECT_EQ(section->check_and_block(c, b.get()), 0); }), "");
  }
  // Other bypass bits leave the filter on.
  c->bypass = BYPASS_REWRITE | BYPASS_URLFILTER;
  request("http://www.example.com/");
  EXPECT_EQ(section->check_match(c), 1);
  EXPECT_EQ(section->check(c, b.get()), 50);
}

TEST_F(KeywordTest, ProcessorsAndHookAreRegisteredWhereThePipelineRunsThem) {
  load(section_xml({kw("casino", 20)}, 20));
  auto b = body_of("casino");
  // With no body yet, the buffering phase asks for the body to be collected because a rule may
  // search it.
  EXPECT_EQ(pipeline_run(Phase::buffering, c, kNoBody), Verdict::collect);
  std::string sent = over_socket(
      [&] { EXPECT_EQ(pipeline_run(Phase::response_checks, c, b.get()), Verdict::refused); });
  EXPECT_EQ(sent.substr(0, 22), "HTTP/1.1 403 Forbidden");
  // Without the "score" command the hook lets the response go on.
  EXPECT_EQ(pipeline_run(Phase::before_response_checks, c, b.get()), Verdict::proceed);
}

// ------------------------------------------------------------- blocking --

TEST_F(KeywordTest, ABlockSendsTheTemplateAndRecordsTheRefusal) {
  const std::string page = dir.write("kw.txt", "@FILTER@|@REASON@|@SCORE@|@THRESHOLD@");
  load(
      "<templates><directory></directory><template><enabled>true</enabled><comment></comment>"
      "<groups></groups><profiles></profiles><name>kwblock</name><file>" +
      page +
      "</file><mime>text/plain</mime><code>-1</code><skip>false</skip><parse>true</parse>"
      "</template></templates>" +
      section_xml({kw("casino", 5), kw("roulette", 10)}, 15, true, "kwblock"));
  qvtest::NativeLog log;
  auto b = body_of("casino roulette");
  // Keepalive is set on the request so the test can see that a block after a fully read body keeps
  // it.
  c->header->keepalive = 1;
  const Page p = split(over_socket([&] { EXPECT_EQ(section->check_and_block(c, b.get()), 1); }));
  EXPECT_EQ(p.head.substr(0, 22), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(p.head.find("Content-Length: " + std::to_string(p.body.size()) + "\r\n"),
            std::string::npos)
      << p.head;
  EXPECT_EQ(p.body, "KeyWord Filter|score: 15 exceeded threshold: 15|15|15");
  EXPECT_EQ(c->log.cachecode_id(), CACHE_DENIED);
  EXPECT_EQ(c->log.peercode_id(), PEER_DIRECT);
  EXPECT_EQ(c->log.peer, "quorvelin");
  EXPECT_EQ(c->log.status, 403);
  EXPECT_EQ(c->log.filter, "keyword-filter");
  // The log reason is the score alone, while the page's reason reads "score: 15 exceeded
  // threshold: 15".
  EXPECT_EQ(c->log.reason, "15");
  EXPECT_EQ(c->log.size, p.body.size());
  EXPECT_EQ(c->keepalive, 1) << "the body was read whole: the connection goes on";
  EXPECT_TRUE(log.has("blocked: [IP: 127.0.0.1] score:15 threshold:15"));
}

TEST_F(KeywordTest, AMissingTemplateFallsBackToTheBuiltInBlockPage) {
  load(section_xml({kw("casino", 5)}, 5, true, "nosuchpage"));
  auto b = body_of("casino");
  const Page p = split(over_socket([&] { EXPECT_EQ(section->check_and_block(c, b.get()), 1); }));
  EXPECT_EQ(p.head.substr(0, 22), "HTTP/1.1 403 Forbidden");
  // An unknown template name is not an error. The page sent instead is marked with X-Template:
  // blocked.
  EXPECT_NE(p.head.find("X-Template: blocked"), std::string::npos) << p.head;
  EXPECT_NE(p.body.find("is blocked"), std::string::npos);
}

// ------------------------------------------------------------- the score page --

TEST_F(KeywordTest, TheScoreCommandShowsTheNumberInsteadOfThePage) {
  load(section_xml({kw("casino", 5), kw("roulette", 10)}, 15));
  request("http://www.example.com/games?x=<1>");
  // With the score command, the before-response hook answers with the score page itself.
  commands({"score"});
  auto b = body_of("casino roulette");
  const Page p = split(over_socket([&] {
    EXPECT_EQ(pipeline_run(Phase::before_response_checks, c, b.get()), Verdict::answered);
  }));
  EXPECT_EQ(p.head.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(p.head.find("Content-Type: text/html"), std::string::npos) << p.head;
  EXPECT_NE(p.head.find("Content-Length: " + std::to_string(p.body.size()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(p.body.find("<title>Keyword score for www.example.com/games?x=&lt;1&gt;</title>"),
            std::string::npos)
      << p.body;
  // 5 + 10 gives 15. This reaches the threshold, yet no block follows and the log keeps status
  // 200.
  EXPECT_NE(p.body.find("<td>15</td>"), std::string::npos) << p.body;
  EXPECT_EQ(c->log.status, 200);
  // The score page is shown, not the block page, even above the threshold.
  EXPECT_EQ(p.body.find("blocked"), std::string::npos);
}

// ------------------------------------------------------------- loading --

TEST_F(KeywordTest, PatternsThatDoNotCompileAreRefusedAtLoad) {
  load(section_xml({kw("casino", 5)}, 10));
  struct Case {
    Rule rule;
    std::string why;
  };
  const Case cases[] = {
      {kw("casino(", 10).with_comment("open"),
       "section keywords-filtering, keyword rule 2 (open): field pattern: does not compile as a "
       "regular expression"},
      {kw("x", 10).with_mime("text/[").with_comment("mime"),
       "section keywords-filtering, keyword rule 2 (mime): field mime: does not compile as a "
       "regular expression"},
  };
  for (const Case& k : cases) {
    // The refusal names the section, the rule's 1-based position (the ok rule is 1), the rule's
    // comment and the field that fails.
    EXPECT_EQ(load_refused(section_xml({kw("ok", 1), k.rule}, 10)), k.why);
    // The running rules stay as they were.
    auto b = body_of("casino");
    // The score of 5 comes from the first load, so the rules that were running stay in force.
    EXPECT_EQ(section->check(c, b.get()), 5);
  }
}

TEST_F(KeywordTest, TheSampleConfigurationScoresNothing) {
  std::string error;
  // Every rule in the sample is off, so nothing is held or scored.
  ASSERT_EQ(config_load(3, qvtest::source_dir() + "/etc/quorvelin.xml", &error), 1) << error;
  auto b = body_of("<p>casino roulette jackpot sportsbook</p>");
  EXPECT_EQ(section->check_match(c), 0);
  EXPECT_EQ(section->check(c, b.get()), 0);
  // Its rules, once enabled, are the ones it describes.
  const std::string sample = qvtest::read_file(qvtest::source_dir() + "/etc/quorvelin.xml");
  std::string enabled = sample;
  // Every "<enabled>false</enabled>" (24 characters) becomes true, which turns on every section
  // and rule that the sample has switched off.
  for (size_t at = 0; (at = enabled.find("<enabled>false</enabled>", at)) != std::string::npos;)
    enabled.replace(at, 24, "<enabled>true</enabled>");
  const std::string path = dir.write("sample.xml", enabled);
  ASSERT_EQ(config_load(3, path, &error), 1) << error;
  EXPECT_EQ(section->check_match(c), 1);
  // The enabled rules score 60 on the four words, and 0 on the helpline text, and a score of 0
  // never blocks.
  EXPECT_EQ(section->check(c, b.get()), 60);
  auto help = body_of("<p>casino? call the gambling helpline</p>");
  EXPECT_EQ(section->check(c, help.get()), 0);
}

}  // namespace

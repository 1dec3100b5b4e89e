/*
 * Tests the rewrite rules, which replace regular-expression matches in response and request bodies
 * and in client and server heads. Each test writes a configuration document built from Rule values
 * and loads it with config_load. The rules land in the RewriteSection that the fixture installs as
 * the global rewrite_section. Text of one kind then runs through rewrite_do, the pipeline or the
 * processor functions on a single connection. A load replaces the rules in force, a refused load
 * leaves the earlier rules running, check_match tells whether a response body would be held for
 * rewriting, and the native log is read for counts and refusals.
 */
#include "policy/rewrite.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/filebuf.h"
#include "config/xml.h"
#include "harness.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/pipeline.h"
#include "policy/policy.h"

namespace {

// A rewrite rule as the tests write it; the defaults make an enabled body rule with the comment
// "rule" and empty mime and profiles.
struct Rule {
  std::string from;
  std::string to;
  std::string applies_to = "body";
  std::string mime;
  std::string profiles;
  bool enabled = true;
  std::string comment = "rule";

  // Each with_ method returns a changed copy, so a rule from rw can be adjusted inside an
  // initializer list without a named variable.
  Rule with_mime(std::string v) const { return with(&Rule::mime, std::move(v)); }
  Rule with_profiles(std::string v) const { return with(&Rule::profiles, std::move(v)); }
  Rule with_comment(std::string v) const { return with(&Rule::comment, std::move(v)); }
  Rule disabled() const {
    Rule r = *this;
    r.enabled = false;
    return r;
  }

 private:
  // `field` is a pointer to one of the string members; the copy gets the new value there and *this
  // is left unchanged.
  Rule with(std::string Rule::*field, std::string v) const {
    Rule r = *this;
    r.*field = std::move(v);
    return r;
  }
};

// Text as an XML element's content.
std::string xml_text(const std::string& text) {
  // Only <, > and & are replaced; quotes stay as they are, which element content allows.
  std::string out;
  for (char ch : text) {
    if (ch == '<')
      out += "&lt;";
    else if (ch == '>')
      out += "&gt;";
    else if (ch == '&')
      out += "&amp;";
    else
      out += ch;
  }
  return out;
}

std::string rule_xml(const Rule& r) {
  // mime, from and to go through xml_text because patterns such as "<script[^>]*>" hold markup
  // characters; comment, profiles and applies_to are written as given.
  return "<rewrite><enabled>" + std::string(r.enabled ? "true" : "false") + "</enabled><comment>" +
         r.comment + "</comment><profiles>" + r.profiles + "</profiles><mime>" + xml_text(r.mime) +
         "</mime><from>" + xml_text(r.from) + "</from><to>" + xml_text(r.to) + "</to><applies_to>" +
         r.applies_to + "</applies_to></rewrite>";
}

// A rule from `from` to `to` for the kinds `applies_to`, everything else left open.
Rule rw(const std::string& from, const std::string& to, const std::string& applies_to = "body",
        const std::string& mime = "") {
  Rule r;
  r.from = from;
  r.to = to;
  r.applies_to = applies_to;
  r.mime = mime;
  return r;
}

// The section's own enabled flag is separate from each rule's; the rules follow in the order
// given, which is the order they run in.
std::string section_xml(const std::vector<Rule>& rules, bool enabled = true) {
  std::string out = "<rewrite><enabled>" + std::string(enabled ? "true" : "false") + "</enabled>";
  for (const Rule& r : rules) out += rule_xml(r);
  return out + "</rewrite>";
}

class RewriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    policy_install();
    std::string error;
    // The section layout is loaded from the source tree before any configuration, and a failure
    // there stops the test.
    ASSERT_EQ(sectionxml_load(qvtest::source_dir() + "/etc/section.xml", &error), 1) << error;
    section = std::make_unique<RewriteSection>();
    // The global points at the fixture's section, so configuration loads and pipeline runs reach
    // this object; TearDown clears it before the unique_ptr destroys the section.
    rewrite_section = section.get();
    c = connection_new();
    c->ip = "127.0.0.1";
    request("http://www.example.com/page");
    // By default the connection holds a GET for a page and an HTML response head, so a body rule
    // with an HTML mime pattern applies unless a test changes the head.
    response("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n");
  }
  void TearDown() override {
    connection_free(c);
    rewrite_section = nullptr;
  }

  void load(const std::string& sections) {
    std::string error;
    // Every call writes the same file name, so each load replaces the previous document;
    // config_load answers 1 when it took the document.
    const std::string path = dir.write("c.xml", "<quorvelin>" + sections + "</quorvelin>");
    ASSERT_EQ(config_load(1, path, &error), 1) << error;
  }
  // Returns the error text of a load that must fail, for the tests to compare word for word.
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
  void response(const std::string& head) {
    c->rheader.reset(http_header_parse_response(head));
    ASSERT_NE(c->rheader, nullptr) << head;
  }
  // The text after the rules of `kind`, and what rewrite_do answered.
  std::string rewritten(const std::string& text, int kind, int* tried = nullptr) {
    Filebuf b;
    qvtest::fill(b, text);
    // The buffer is changed in place, and its contents after the call are the result.
    const int result = section->rewrite_do(c, &b, kind);
    if (tried != nullptr) *tried = result;
    return qvtest::contents(b);
  }

  qvtest::TempDir dir;
  std::unique_ptr<RewriteSection> section;
  CONNECTION_T* c = nullptr;
};

// ------------------------------------------------------------- bodies --

TEST_F(RewriteTest, ResponseBodies) {
  // tried is what rewrite_do returns; buffered is what check_match returns for the body of the
  // same response.
  struct Case {
    const char* what;
    std::vector<Rule> rules;
    std::string response;
    std::string body;
    std::string expected;
    int tried;
    int buffered;
  };
  // A Content-Type with parameters still matches "^text/html".
  const std::string html = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
  const std::string plain = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
  // "FOO" is replaced too, so matching ignores case, and "food" becomes "bard" because no word
  // boundary is asked for. x* on "abc" gives "-a-b-c-": an empty match at each of the positions 0
  // to 3, with the search stepping one byte after each. The script case shows the lazy .*?
  // crossing line feeds. The gzip case still answers 1 from check_match, but rewrite_do leaves the
  // coded body alone.
  const Case cases[] = {
      {"every match in an HTML body",
       {rw("foo", "bar", "body", "^text/html")},
       html,
       "foo and FOO and food",
       "bar and bar and bard",
       1,
       1},
      {"a text/plain body is not touched nor held",
       {rw("foo", "bar", "body", "^text/html")},
       plain,
       "foo",
       "foo",
       0,
       0},
      {"the second rule sees what the first left",
       {rw("foo", "bar"), rw("bar", "baz")},
       html,
       "foo bar",
       "baz baz",
       1,
       1},
      {"groups are put back in the replacement",
       {rw("(\\w+)@(\\w+)", "$2 at $1")},
       html,
       "mail ann@example now",
       "mail example at ann now",
       1,
       1},
      {"a pattern that can match nothing still advances",
       {rw("x*", "-")},
       html,
       "abc",
       "-a-b-c-",
       1,
       1},
      {"a lookahead matching nothing everywhere", {rw("(?=b)", "|")}, html, "abab", "a|ba|b", 1, 1},
      {"an empty replacement deletes",
       {rw("<script[^>]*>.*?</script>", "")},
       html,
       "a<script src=x>\nbad()\n</script>b",
       "ab",
       1,
       1},
      {"a rule for heads only leaves the body",
       {rw("foo", "bar", "client_header,server_header")},
       html,
       "foo",
       "foo",
       0,
       0},
      {"a disabled rule", {rw("foo", "bar").disabled()}, html, "foo", "foo", 0, 0},
      {"a rule without a pattern is not tried", {rw("", "bar")}, html, "foo", "foo", 0, 0},
      {"a partial response is never changed",
       {rw("foo", "bar")},
       "HTTP/1.1 206 Partial Content\r\nContent-Type: text/html\r\n"
       "Content-Range: bytes 0-2/10\r\n\r\n",
       "foo",
       "foo",
       0,
       0},
      {"a body still in its coding is never changed",
       {rw("foo", "bar")},
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Encoding: gzip\r\n\r\n",
       "foo",
       "foo",
       0,
       1},
      {"a response without Content-Type matches as empty text",
       {rw("foo", "bar", "body", "^text/html")},
       "HTTP/1.1 200 OK\r\n\r\n",
       "foo",
       "foo",
       0,
       0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case loads its own rules and response head over the last case's, while the request head
    // from SetUp stays.
    load(section_xml(k.rules));
    response(k.response);
    int tried = -1;
    EXPECT_EQ(rewritten(k.body, REWRITE_BODY, &tried), k.expected);
    EXPECT_EQ(tried, k.tried);
    EXPECT_EQ(section->check_match(c, REWRITE_BODY), k.buffered);
  }
}

TEST_F(RewriteTest, ARuleThatWouldBlowATextUpLeavesItAsItWas) {
  const std::string to(100, 'y');
  load(section_xml({rw("x*", to), rw("a", "b")}));
  qvtest::NativeLog log;
  const std::string body(100000, 'a');
  // Between every two bytes: 100 times the body, past the bound of 8 times plus 64 KiB.
  EXPECT_EQ(rewritten(body, REWRITE_BODY), std::string(100000, 'b')) << "the next rule still ran";
  // For this 100000-byte body the bound is 8 × 100000 + 65536 = 865536, and x* would add 100 bytes
  // at each of 100001 places, 10000100 bytes. For "aaa" the bound is 8 × 3 + 65536 = 65560, and
  // the 400 added bytes fit.
  EXPECT_TRUE(
      log.has("[IP:127.0.0.1] x* would make the body larger than 865536 bytes: left as "
              "it was"));
  // A growth within the bound is made.
  EXPECT_EQ(rewritten("aaa", REWRITE_BODY), to + "b" + to + "b" + to + "b" + to);
}

TEST_F(RewriteTest, TheReplacementTakesTheRequestsVariables) {
  load(section_xml({rw("@host", "@HOST@")}));
  // @HOST@ in a replacement is filled from the connection's variables, using the name between the
  // @ signs.
  c->variables["HOST"] = "proxy.local";
  EXPECT_EQ(rewritten("at @host!", REWRITE_BODY), "at proxy.local!");
}

TEST_F(RewriteTest, CountsAreLogged) {
  load(section_xml({rw("foo", "bar"), rw("never", "x")}));
  qvtest::NativeLog log;
  EXPECT_EQ(rewritten("foo foo foo", REWRITE_BODY), "bar bar bar");
  EXPECT_TRUE(log.has("[IP:127.0.0.1] foo matched 3 times in body"));
  // Only a rule that matched logs a count; a rule with no match writes no line at all.
  for (const std::string& line : log.lines())
    EXPECT_EQ(line.find("never matched"), std::string::npos);
}

TEST_F(RewriteTest, NothingIsDoneWhenOffBypassedOrForTheWebInterface) {
  struct Case {
    const char* what;
    bool enabled;
    unsigned bypass;
    const char* url;
  };
  const Case cases[] = {
      {"section off", false, 0, "http://www.example.com/"},
      {"bypass letter w", true, BYPASS_REWRITE, "http://www.example.com/"},
      {"the web interface", true, 0, "http://quorvelin.invalid/status"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The rule covers body, post_body and server_header, so every kind checked below would change
    // if rewriting were on.
    load(section_xml({rw("foo", "bar", "body,post_body,server_header")}, k.enabled));
    c->bypass = k.bypass;
    request(k.url);
    EXPECT_EQ(section->check_match(c, REWRITE_BODY), 0);
    for (int kind : {REWRITE_BODY, REWRITE_POST_BODY, REWRITE_SERVER_HEADER}) {
      int tried = -1;
      EXPECT_EQ(rewritten("foo", kind, &tried), "foo") << kind;
      EXPECT_EQ(tried, 0);
    }
  }
  // Other bypass bits leave rewriting on.
  c->bypass = BYPASS_KEYWORD;
  // The last case left the interface's URL as the request, so an ordinary request is set again;
  // the enabled configuration from that case is still in force.
  request("http://www.example.com/");
  EXPECT_EQ(rewritten("foo", REWRITE_BODY), "bar");
}

TEST_F(RewriteTest, ProfilesSelectTheRequestsARuleIsFor) {
  // The rule names the profile kids, which the connection starts without, so it applies only once
  // the profile is added.
  load(section_xml({rw("foo", "bar").with_profiles("kids")}));
  EXPECT_EQ(rewritten("foo", REWRITE_BODY), "foo");
  c->profiles.push_back("kids");
  EXPECT_EQ(rewritten("foo", REWRITE_BODY), "bar");
}

// ------------------------------------------------------------- heads and request bodies --

TEST_F(RewriteTest, TheRequestHeadIsRewrittenBeforeItIsParsed) {
  // The ^ matches at the start of the User-Agent line inside the head, not only at the start of
  // the text, and [^\r\n]* stops the match before that line's CRLF.
  load(section_xml({rw("^User-Agent:[^\\r\\n]*", "User-Agent: quorvelin", "client_header")}));
  qvtest::NativeLog log;
  std::string head =
      "GET http://www.example.com/ HTTP/1.1\r\nHost: www.example.com\r\n"
      "User-Agent: Secret/1.0\r\nProxy-Authorization: Basic c2VjcmV0\r\n\r\n";
  // The request head has not been parsed yet when the processors see it.
  c->header.reset();
  // pipeline_head_rewrite changes `head` in place; parsing it afterwards shows that the result is
  // still a valid request head with Host untouched.
  ASSERT_TRUE(pipeline_head_rewrite(Phase::request_head, c, head));
  std::unique_ptr<HEADER> parsed(http_header_parse_request(head));
  ASSERT_NE(parsed, nullptr) << head;
  EXPECT_EQ(parsed->user_agent, "quorvelin");
  EXPECT_EQ(parsed->host, "www.example.com");
  EXPECT_TRUE(log.has("[IP:127.0.0.1] ^User-Agent:[^\\r\\n]* matched 1 times in client header"));
  bool modified_logged = false;
  for (const std::string& line : log.lines()) {
    if (line.find("modified: request headers:") != std::string::npos) modified_logged = true;
    // The Proxy-Authorization value must be absent from every line, including the one listing the
    // modified request headers.
    EXPECT_EQ(line.find("c2VjcmV0"), std::string::npos) << "credentials never reach the log";
  }
  EXPECT_TRUE(modified_logged);
}

TEST_F(RewriteTest, HeadsOfTheWebInterfaceAreLeftAlone) {
  load(section_xml({rw("^User-Agent:[^\\r\\n]*", "User-Agent: x", "client_header")}));
  c->header.reset();
  // Both ways of naming the interface are tried: its host in an absolute URL, and an origin-form
  // path with the host in the Host header.
  for (const char* first : {"GET http://quorvelin.invalid/ HTTP/1.1\r\nHost: a\r\n",
                            "GET / HTTP/1.1\r\nHost: quorvelin.invalid\r\n"}) {
    std::string head = std::string(first) + "User-Agent: kept\r\n\r\n";
    const std::string before = head;
    ASSERT_TRUE(pipeline_head_rewrite(Phase::request_head, c, head));
    EXPECT_EQ(head, before);
    EXPECT_EQ(c->header, nullptr) << "the probe leaves no head behind";
  }
}

TEST_F(RewriteTest, AMimePatternThatNeedsATypeKeepsARuleFromHeads) {
  // "^text/" cannot match empty text. The rule is never tried on either head kind, not even on the
  // server head while the response from SetUp says text/html.
  load(section_xml(
      {rw("^User-Agent:[^\\r\\n]*", "User-Agent: x", "client_header,server_header", "^text/")}));
  for (int kind : {REWRITE_CLIENT_HEADER, REWRITE_SERVER_HEADER}) {
    // The client head is rewritten before it is parsed, so the connection holds no request head
    // for that kind.
    if (kind == REWRITE_CLIENT_HEADER) c->header.reset();
    int tried = -1;
    EXPECT_EQ(rewritten("User-Agent: a\r\n", kind, &tried), "User-Agent: a\r\n");
    EXPECT_EQ(tried, 0);
  }
}

TEST_F(RewriteTest, ResponseHeadAndRequestBody) {
  load(section_xml({rw("^Server:[^\\r\\n]*\\r\\n", "", "server_header"),
                    rw("password=[^&]*", "password=***", "post_body")}));
  std::string head = "HTTP/1.1 200 OK\r\nServer: Apache/2.4.1\r\nContent-Length: 0\r\n\r\n";
  ASSERT_TRUE(pipeline_head_rewrite(Phase::response_head, c, head));
  // The server-head rule deletes the whole Server line with its CRLF, so no empty line is left
  // that would end the head early.
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");

  Filebuf body;
  qvtest::fill(body, "user=ann&password=hunter2&x=1");
  // The request body goes through the pipeline phase, which lets the request go on and leaves the
  // masked text in the buffer.
  EXPECT_EQ(pipeline_run(Phase::request_body, c, &body), Verdict::proceed);
  EXPECT_EQ(qvtest::contents(body), "user=ann&password=***&x=1");
  // An empty body is not looked at.
  Filebuf empty;
  // rewrite_reqmod answers 0 for an empty buffer and leaves its size at 0.
  EXPECT_EQ(rewrite_reqmod(c, &empty), 0);
  EXPECT_EQ(empty.size, 0);
}

TEST_F(RewriteTest, ProcessorResults) {
  load(section_xml({rw("foo", "bar")}));
  Filebuf b;
  qvtest::fill(b, "foo");
  // With a body rule in force, each processor answers 1 here, and the buffering phase with no body
  // answers collect, so the response body is held for rewriting.
  EXPECT_EQ(rewrite_respmod(c, &b), 1);
  EXPECT_EQ(qvtest::contents(b), "bar");
  EXPECT_EQ(rewrite_buffcheck(c, nullptr), 1);
  EXPECT_EQ(rewrite_reqheader(c, &b), 1);
  EXPECT_EQ(rewrite_respheader(c, &b), 1);
  EXPECT_EQ(pipeline_run(Phase::buffering, c, kNoBody), Verdict::collect);
}

// ------------------------------------------------------------- loading --

TEST_F(RewriteTest, RulesThatCannotWorkAreRefusedAtLoad) {
  // A working rule is loaded first, so each case can show that it still runs afterwards.
  load(section_xml({rw("foo", "bar")}));
  const std::string sixteen_groups = "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)(m)(n)(o)(p)";
  struct Case {
    Rule rule;
    std::string why;  // "" when the rule is accepted
  };
  // $0 is the whole match and $$ a literal dollar, so neither needs a group. Without a from
  // pattern the replacement is not checked. Inside @...@, $1 is part of a variable name, not a
  // group reference, so the case is accepted.
  const Case cases[] = {
      {rw("(a)", "$3").with_comment("three"),
       "section rewrite, rewrite rule 2 (three): field to: refers to group $3 but from has 1"},
      {rw("a", "x$1").with_comment("none"),
       "section rewrite, rewrite rule 2 (none): field to: refers to group $1 but from has 0"},
      {rw("(a", "").with_comment("open"),
       "section rewrite, rewrite rule 2 (open): field from: does not compile as a regular "
       "expression"},
      {rw("a", "").with_mime("text/[").with_comment("mime"),
       "section rewrite, rewrite rule 2 (mime): field mime: does not compile as a regular "
       "expression"},
      {rw(sixteen_groups, "$1").with_comment("many"),
       "section rewrite, rewrite rule 2 (many): field from: has 16 groups, more than the 15 a "
       "match keeps"},
      {rw("(a)(b)", "$2$1$0").with_comment("fine"), ""},
      {rw("(a)", "$$3 costs").with_comment("dollar"), ""},
      {rw("", "$7").with_comment("no pattern"), ""},
      {rw("a", "@V$1@").with_comment("variable name"), ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.rule.comment);
    // The keep rule goes first, so the rule under test is rule 2 in the messages.
    const std::string doc = section_xml({rw("keep", "kept"), k.rule});
    if (k.why.empty()) {
      load(doc);
      // An accepted document replaced the rules, so foo→bar is loaded again for the check below.
      load(section_xml({rw("foo", "bar")}));
    } else {
      EXPECT_EQ(load_refused(doc), k.why);
    }
    // After a refusal the earlier foo→bar stays, and the keep rule of the refused document never
    // takes effect.
    EXPECT_EQ(rewritten("foo keep", REWRITE_BODY), "bar keep") << "the rules in force stay";
  }
}

TEST_F(RewriteTest, TheSampleRuleRemovesTheTrackingScriptOnceEnabled) {
  std::string error;
  // The shipped sample configuration loads; as shipped it holds nothing back and changes nothing.
  ASSERT_EQ(config_load(3, qvtest::source_dir() + "/etc/quorvelin.xml", &error), 1) << error;
  const std::string page =
      "<html><head><script async src=\"https://cdn.tracker.example.com/t.js\"></script>"
      "<script src=\"/app.js\"></script></head></html>";
  EXPECT_EQ(section->check_match(c, REWRITE_BODY), 0);
  EXPECT_EQ(rewritten(page, REWRITE_BODY), page);
  std::string enabled = qvtest::read_file(qvtest::source_dir() + "/etc/quorvelin.xml");
  // 24 is the length of "<enabled>false</enabled>". `at` is not advanced, but the text put there
  // no longer matches, so the next find moves on. Every disabled section and rule is switched on.
  for (size_t at = 0; (at = enabled.find("<enabled>false</enabled>", at)) != std::string::npos;)
    enabled.replace(at, 24, "<enabled>true</enabled>");
  ASSERT_EQ(config_load(3, dir.write("sample.xml", enabled), &error), 1) << error;
  // Only the tracking script is replaced by a comment; the page's other script stays.
  EXPECT_EQ(rewritten(page, REWRITE_BODY),
            "<html><head><!-- tracking script removed by the proxy -->"
            "<script src=\"/app.js\"></script></head></html>");
}

}  // namespace

#include "policy/header_filter.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/filebuf.h"
#include "config/xml.h"
#include "connection_fixture.h"
#include "harness.h"
#include "http/connection.h"
#include "http/header.h"
#include "rule_builder.h"

namespace {

// Header-filter rules (allow, deny or add): every field empty unless given, applying to the
// client's head unless told.
const qvtest::RuleBuilder kRule({"enabled", "comment", "groups", "profiles", "name", "value",
                                 "applies_to"},
                                {{"enabled", "true"}, {"applies_to", "client"}});

using qvtest::Connection;

// The header lines of a written head (first line and final empty line left out), in order.
std::vector<std::string> lines_of(const std::string& head) {
  std::vector<std::string> lines;
  std::istringstream in(head);
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const std::string& line : lines)
    if (line == wanted) return true;
  return false;
}

class HeaderFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_EQ(sectionxml_load(qvtest::source_dir() + "/etc/section.xml", &error), 1) << error;
    section = std::make_unique<HeaderSection>();
    header_section = section.get();
    c = qvtest::new_connection();
  }
  void TearDown() override { header_section = nullptr; }

  // Loads the section; the error text when the document is refused, else "".
  std::string load(bool allow_first, const std::string& rules, bool enabled = true) {
    std::string error;
    std::string path =
        dir.write("c.xml", std::string("<quorvelin><header-filtering><enabled>") +
                               (enabled ? "true" : "false") + "</enabled><allow_first>" +
                               (allow_first ? "true" : "false") + "</allow_first>" + rules +
                               "</header-filtering></quorvelin>");
    return config_load(1, path, &error) == 1 ? "" : error;
  }

  void request(const std::string& lines) {
    c->header.reset(
        http_header_parse_request("GET http://www.example.com/ HTTP/1.1\r\n"
                                  "Host: www.example.com\r\n" +
                                  lines + "\r\n"));
    ASSERT_NE(c->header, nullptr) << lines;
  }
  void response(const std::string& lines) {
    c->rheader.reset(http_header_parse_response("HTTP/1.1 200 OK\r\n" + lines + "\r\n"));
    ASSERT_NE(c->rheader, nullptr) << lines;
  }

  // The head as the writer sends it on: the request to the server, the response to the client.
  std::vector<std::string> sent_request() {
    Filebuf out;
    header_send_filebuf(&out, c->header.get(), c.get(), 0);
    return lines_of(std::string(out.view()));
  }
  std::vector<std::string> sent_response() {
    Filebuf out;
    header_send_filebuf(&out, c->rheader.get(), c.get(), 2);
    return lines_of(std::string(out.view()));
  }

  qvtest::TempDir dir;
  std::unique_ptr<HeaderSection> section;
  Connection c;
};

// ---------------------------------------------------------- add rule safety --

TEST_F(HeaderFilterTest, AddRulesThatWouldBreakAHeadAreRefusedWithTheirReason) {
  struct Case {
    std::string name;
    std::string value;
    const char* reason;  // "" when the rule is sound
  } cases[] = {
      {"X-Test", "1", ""},
      {"DNT", "1", ""},
      {"X-Test", "", ""},  // adds nothing, but harms nothing
      {"", "", ""},
      {"X-Test", "a\tb", ""},
      {"X-Test", "a\r\nInjected: 1", "field value: holds a line break"},
      {"X-Test", "a\nb", "field value: holds a line break"},
      {"X-Test", "a\rb", "field value: holds a line break"},
      {"X-Test", std::string("a\0b", 3), "field value: holds a NUL byte"},
      {"X-Test",
       "a\x01"
       "b",
       "field value: holds a control character"},
      {"X-Te\r\nst", "1", "field name: holds a line break"},
      {std::string("X\0T", 3), "1", "field name: holds a NUL byte"},
      {"X Test", "1", "field name: not a header name (letters, digits and !#$%&'*+-.^_`|~)"},
      {"X-Test:", "1", "field name: not a header name (letters, digits and !#$%&'*+-.^_`|~)"},
      {"", "1", "field name: empty while a value is given"},
      {"content-length", "5", "field name: content-length lines are the proxy's own"},
      {"Transfer-Encoding", "chunked", "field name: Transfer-Encoding lines are the proxy's own"},
      {"Host", "evil.example", "field name: Host lines are the proxy's own"},
      {"Connection", "close", "field name: Connection lines are the proxy's own"},
  };
  Subsection* added = section->subsection_get("add");
  Subsection* allowed = section->subsection_get("allow");
  ASSERT_NE(added, nullptr);
  ASSERT_NE(allowed, nullptr);
  for (const Case& k : cases) {
    FieldVector fields = added->fields;
    fields[4].text = k.name;
    fields[5].text = k.value;
    EXPECT_EQ(section->item_refusal(*added, fields), k.reason) << k.name << ": " << k.value;
    // The same texts are patterns in allow rules, where nothing of them is sent.
    FieldVector pattern = allowed->fields;
    pattern[4].text = k.name;
    pattern[5].text = k.value;
    EXPECT_EQ(section->item_refusal(*allowed, pattern), "");
  }
}

TEST_F(HeaderFilterTest, DenyRulesForLinesThatAlwaysPassAreRefused) {
  struct Case {
    const char* name;
    const char* reason;  // "" when the rule can remove what it names
  } cases[] = {
      {"^Content-Type$", "field name: Content-Type lines are the proxy's own and always pass"},
      {"Content-Type", "field name: Content-Type lines are the proxy's own and always pass"},
      {"^x-cache$", "field name: x-cache lines are the proxy's own and always pass"},
      {"X-Cache", "field name: X-Cache lines are the proxy's own and always pass"},
      {"^Transfer-Encoding$",
       "field name: Transfer-Encoding lines are the proxy's own and always pass"},
      {"^(X-Powered-By|Content-Length)$",
       "field name: Content-Length lines are the proxy's own and always pass"},
      {"^(?:Server|Host)$", "field name: Host lines are the proxy's own and always pass"},
      {"Server|Connection", "field name: Connection lines are the proxy's own and always pass"},
      {"^Referer$", ""},
      {"^X-Cache-Lookup$", ""},
      {"^(Server|X-Powered-By)$", ""},
      {"^Content-", ""},
      {".", ""},
      {"", ""},
      // A pattern that is more than a list of names is not second-guessed.
      {"^Content-Typ.$", ""},
  };
  Subsection* denied = section->subsection_get("deny");
  Subsection* allowed = section->subsection_get("allow");
  ASSERT_NE(denied, nullptr);
  ASSERT_NE(allowed, nullptr);
  for (const Case& k : cases) {
    FieldVector fields = denied->fields;
    fields[4].text = k.name;
    EXPECT_EQ(section->item_refusal(*denied, fields), k.reason) << k.name;
    // Keeping such a line is what happens anyway.
    FieldVector keep = allowed->fields;
    keep[4].text = k.name;
    EXPECT_EQ(section->item_refusal(*allowed, keep), "") << k.name;
  }

  ASSERT_EQ(load(false, kRule.deny({{"comment", "no referer"}, {"name", "^Referer$"}})), "");
  EXPECT_EQ(load(false, kRule.deny({{"comment", "no referer"}, {"name", "^Referer$"}}) +
                            kRule.deny({{"comment", "untyped"},
                                        {"name", "^Content-Type$"},
                                        {"applies_to", "server"}})),
            "section header-filtering, deny rule 2 (untyped): field name: Content-Type lines are "
            "the proxy's own and always pass");
  // The refused document changed nothing: the earlier rule is still in force.
  request("Referer: http://r/\r\n");
  section->filter(c.get(), Side::request);
  EXPECT_FALSE(has_line(sent_request(), "Referer: http://r/"));

  // The sample configuration loads as it is.
  std::string error;
  EXPECT_EQ(config_load(1, qvtest::source_dir() + "/etc/quorvelin.xml", &error), 1) << error;
}

TEST_F(HeaderFilterTest, ADocumentWithAnUnsoundAddRuleIsRefusedWholeAndNamesTheRule) {
  ASSERT_EQ(load(false, kRule("add", {{"comment", "dnt"}, {"name", "DNT"}, {"value", "1"}})), "");
  const std::string why =
      load(false,
           kRule.deny({{"comment", "no referer"}, {"name", "^Referer$"}}) +
               kRule("add", {{"comment", "fine"}, {"name", "X-A"}, {"value", "1"}}) +
               kRule("add", {{"comment", "smuggler"}, {"name", "X-B"}, {"value", "1\r\nX-C: 2"}}));
  EXPECT_EQ(why,
            "section header-filtering, add rule 2 (smuggler): field value: holds a line break");
  // Nothing of the refused document took effect: the earlier rules are still in force.
  request("User-Agent: ua\r\n");
  section->filter(c.get(), Side::request);
  EXPECT_TRUE(has_line(sent_request(), "DNT: 1"));
  EXPECT_TRUE(has_line(sent_request(), "User-Agent: ua"));
}

// ------------------------------------------------------------- filtering --

TEST_F(HeaderFilterTest, ADeniedRequestLineIsNotSentAndIsLogged) {
  qvtest::NativeLog native;
  ASSERT_EQ(load(false, kRule.deny({{"name", "^User-Agent$"}})), "");
  request("User-Agent: curl/8.1\r\nAccept: */*\r\nX-Custom: 1\r\n");
  section->filter(c.get(), Side::request);
  const std::vector<std::string> sent = sent_request();
  for (const std::string& line : sent) EXPECT_NE(line.rfind("User-Agent", 0), 0u) << line;
  EXPECT_TRUE(has_line(sent, "Accept: */*"));
  EXPECT_TRUE(has_line(sent, "X-Custom: 1"));
  EXPECT_TRUE(native.has("removed: from client: User-Agent: curl/8.1"));
  // The access log still names what the client sent.
  EXPECT_EQ(c->log.user_agent, "curl/8.1");
}

TEST_F(HeaderFilterTest, RulesApplyOnlyToTheHeadsTheyName) {
  ASSERT_EQ(load(false, kRule.deny({{"name", "^X-Secret$"}, {"applies_to", "server"}})), "");
  request("X-Secret: request\r\n");
  response("X-Secret: response\r\nContent-Length: 0\r\n");
  section->filter(c.get(), Side::request);
  section->filter(c.get(), Side::response);
  EXPECT_TRUE(has_line(sent_request(), "X-Secret: request"));
  EXPECT_FALSE(has_line(sent_response(), "X-Secret: response"));
}

TEST_F(HeaderFilterTest, OrderTable) {
  const char* lines =
      "Accept: text/html\r\nUser-Agent: ua\r\nReferer: http://r.example/\r\nX-Trace: on\r\n";
  struct Case {
    bool allow_first;
    std::string rules;
    std::vector<std::string> kept;
    std::vector<std::string> removed;
  } cases[] = {
      // Allow first: only what an allow rule matches (besides the proxy's own lines) passes.
      {true,
       kRule.allow({{"name", "^(Host|Accept)$"}}),
       {"Host: www.example.com", "Accept: text/html"},
       {"User-Agent: ua", "Referer: http://r.example/", "X-Trace: on"}},
      // Allow first, and a deny rule after the allow match removes the line all the same.
      {true,
       kRule.allow({{"name", "^(Accept|X-Trace)$"}}) + kRule.deny({{"name", "^X-"}}),
       {"Accept: text/html"},
       {"X-Trace: on", "User-Agent: ua"}},
      // Deny first: a later allow match keeps a denied line.
      {false,
       kRule.deny({{"name", "^(Referer|X-Trace)$"}}) + kRule.allow({{"value", "^on$"}}),
       {"X-Trace: on", "User-Agent: ua", "Accept: text/html"},
       {"Referer: http://r.example/"}},
      // Both patterns must match; case does not matter.
      {false,
       kRule.deny({{"name", "^user-agent$"}, {"value", "^UA$"}}) +
           kRule.deny({{"name", "^Accept$"}, {"value", "json"}}),
       {"Accept: text/html"},
       {"User-Agent: ua"}},
      // Disabled and unselected rules do nothing.
      {false,
       kRule.deny({{"enabled", "false"}, {"name", "Accept"}}) +
           kRule.deny({{"profiles", "guest"}, {"name", "User-Agent"}}),
       {"Accept: text/html", "User-Agent: ua"},
       {}},
  };
  for (const Case& k : cases) {
    ASSERT_EQ(load(k.allow_first, k.rules), "");
    request(lines);
    section->filter(c.get(), Side::request);
    const std::vector<std::string> sent = sent_request();
    for (const std::string& line : k.kept) EXPECT_TRUE(has_line(sent, line)) << line << k.rules;
    for (const std::string& line : k.removed) EXPECT_FALSE(has_line(sent, line)) << line << k.rules;
  }
}

TEST_F(HeaderFilterTest, TheLinesThatCarryTheMessageAlwaysPass) {
  // Every received line is denied: framing, coding, type, Host and the connection survive.
  ASSERT_EQ(load(false, kRule.deny({{"applies_to", "client,server"}})), "");
  c->header.reset(http_header_parse_request(
      "POST http://www.example.com/up HTTP/1.1\r\nHost: www.example.com\r\n"
      "Content-Type: text/plain\r\nContent-Length: 5\r\nX-Other: 1\r\n\r\n"));
  ASSERT_NE(c->header, nullptr);
  section->filter(c.get(), Side::request);
  std::vector<std::string> sent = sent_request();
  EXPECT_TRUE(has_line(sent, "Host: www.example.com"));
  EXPECT_TRUE(has_line(sent, "Content-Type: text/plain"));
  EXPECT_TRUE(has_line(sent, "Content-Length: 5"));
  EXPECT_FALSE(has_line(sent, "X-Other: 1"));

  response(
      "Content-Type: text/html\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"
      "Set-Cookie: a=1\r\nServer: x\r\n");
  section->filter(c.get(), Side::response);
  sent = sent_response();
  EXPECT_TRUE(has_line(sent, "Content-Type: text/html"));
  EXPECT_TRUE(has_line(sent, "Content-Encoding: gzip"));
  EXPECT_TRUE(has_line(sent, "Transfer-Encoding: chunked"));
  EXPECT_FALSE(has_line(sent, "Set-Cookie: a=1"));
  EXPECT_FALSE(has_line(sent, "Server: x"));
}

TEST_F(HeaderFilterTest, ARemovedRepeatedLineTakesOnlyItselfOutOfItsField) {
  const struct {
    const char* name;   // of the denied line
    const char* value;  // pattern of the denied line's value
    const char* lines;
    const char* kept;  // as sent
    const char* gone;
  } cases[] = {
      {"^WWW-Authenticate$", "^NTLM",
       "WWW-Authenticate: NTLM\r\nWWW-Authenticate: Basic realm=\"x\"\r\n",
       "WWW-Authenticate: Basic realm=\"x\"", "WWW-Authenticate: NTLM"},
      // The lines of a list field are one list: the kept ones stay in it together.
      {"^Cache-Control$", "^max-age",
       "Cache-Control: private\r\nCache-Control: max-age=600\r\nCache-Control: no-transform\r\n",
       "Cache-Control: private, no-transform", "max-age=600"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    ASSERT_EQ(
        load(false, kRule.deny({{"name", t.name}, {"value", t.value}, {"applies_to", "server"}})),
        "");
    response(std::string(t.lines) + "Content-Length: 0\r\n");
    section->filter(c.get(), Side::response);
    const std::vector<std::string> sent = sent_response();
    EXPECT_TRUE(has_line(sent, t.kept));
    for (const std::string& line : sent) EXPECT_EQ(line.find(t.gone), std::string::npos) << line;
  }
}

TEST_F(HeaderFilterTest, AddedLinesComeAfterTheKeptOnesInRuleOrderOncePerFiltering) {
  qvtest::NativeLog native;
  ASSERT_EQ(
      load(false,
           kRule("add", {{"name", "X-First"}, {"value", "1"}}) +
               kRule("add", {{"name", "X-Empty"}, {"value", ""}}) +
               kRule("add", {{"name", "X-Server"}, {"value", "s"}, {"applies_to", "server"}}) +
               kRule("add", {{"name", "X-Second"}, {"value", "2"}})),
      "");
  request("X-Kept: k\r\nAccept: */*\r\n");
  section->filter(c.get(), Side::request);
  // Filtering the same head again starts from the received lines.
  section->filter(c.get(), Side::request);
  std::vector<std::string> generic;
  for (const HTTP_HEADER& line : c->header->filtered)
    if (line.type == 1) generic.push_back(line.name + ": " + line.value);
  EXPECT_EQ(generic,
            (std::vector<std::string>{"X-Kept: k", "Accept: */*", "X-First: 1", "X-Second: 2"}));
  EXPECT_TRUE(native.has("added: to client: X-First: 1"));
  for (const std::string& line : native.lines()) EXPECT_EQ(line.find("X-Empty"), std::string::npos);
}

TEST_F(HeaderFilterTest, BypassAndADisabledSectionLeaveBothHeadsAsReceived) {
  const std::string rules = kRule.deny({{"applies_to", "client,server"}}) +
                            kRule("add", {{"name", "X-A"}, {"value", "1"}});
  struct Case {
    bool enabled;
    unsigned bypass;
    bool filtered;
  } cases[] = {
      {true, 0, true},
      {true, BYPASS_HEADERFILTER, false},
      {true, BYPASS_URLFILTER | BYPASS_MIMEFILTER, true},
      {false, 0, false},
  };
  for (const Case& k : cases) {
    ASSERT_EQ(load(false, rules, k.enabled), "");
    c->bypass = k.bypass;
    request("X-Keep-Me: 1\r\n");
    response("X-Keep-Me: 1\r\nContent-Length: 0\r\n");
    header_filter(c.get(), Side::request);
    header_filter(c.get(), Side::response);
    EXPECT_EQ(has_line(sent_request(), "X-Keep-Me: 1"), !k.filtered);
    EXPECT_EQ(has_line(sent_response(), "X-Keep-Me: 1"), !k.filtered);
    EXPECT_EQ(has_line(sent_request(), "X-A: 1"), k.filtered);
  }
}

TEST_F(HeaderFilterTest, AllowFirstWithoutRulesRemovesEveryLineItCanDecide) {
  ASSERT_EQ(load(true, ""), "");
  request("Accept: */*\r\nUser-Agent: ua\r\n");
  section->filter(c.get(), Side::request);
  EXPECT_EQ(sent_request(),
            (std::vector<std::string>{"Host: www.example.com", "Connection: keep-alive"}));
}

TEST_F(HeaderFilterTest, TheSampleRulesLoadAndChangeNothing) {
  std::string error;
  ASSERT_EQ(config_load(3, qvtest::source_dir() + "/etc/quorvelin.xml", &error), 1) << error;
  request("Referer: http://r.example/\r\nUser-Agent: ua\r\n");
  const std::vector<std::string> before = sent_request();
  section->filter(c.get(), Side::request);
  EXPECT_EQ(sent_request(), before);
  EXPECT_TRUE(has_line(before, "Referer: http://r.example/"));
}

// A pattern that does not compile would leave its condition out and widen the rule: the whole
// configuration is refused, in allow and deny rules alike, and the running rules stay.
TEST_F(HeaderFilterTest, PatternsThatDoNotCompileAreRefusedAtLoad) {
  ASSERT_EQ(load(false, kRule.deny({{"comment", "no referer"}, {"name", "^Referer$"}})), "");
  for (const char* kind : {"allow", "deny"}) {
    for (const char* field : {"name", "value"}) {
      const qvtest::RuleValues broken = {{"comment", "broken"}, {field, "(x"}};
      EXPECT_EQ(
          load(false, kind == std::string("allow") ? kRule.allow(broken) : kRule.deny(broken)),
          std::string("section header-filtering, ") + kind + " rule 1 (broken): field " + field +
              ": does not compile as a regular expression");
    }
  }
  request("Referer: http://a.example/\r\n");
  section->filter(c.get(), Side::request);
  EXPECT_FALSE(has_line(sent_request(), "Referer: http://a.example/"));
}

}  // namespace

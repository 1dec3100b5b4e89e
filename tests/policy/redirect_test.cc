/*
 * Tests the redirect policy in two layers. Free helpers come first: one parses a rule's result
 * into protocol, host, port and path, one percent-codes the part after the first slash, and one
 * makes Location text safe. The fixture then loads XML documents of redirect rules, builds a
 * request or response on a test connection and calls RedirectSection::redirect_do: stage 0 for
 * requests, 1 for responses. Each check looks at the rewritten headers, at the bytes written to a
 * socketpair client, or at native log lines. SetUp registers URL-command hooks that read the
 * shared g_commands and TearDown removes them; rules must be loaded before a request is judged.
 */
#include "policy/redirect.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/xml.h"
#include "connection_fixture.h"
#include "harness.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "net/socket.h"
#include "rule_builder.h"

namespace {

// ------------------------------------------------------------- results --

TEST(RedirectResultTest, TargetsAreReadFromUrlsPathsAndHostFirstTexts) {
  const struct {
    const char* result;
    bool usable;
    const char* protocol;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"http://new.example/a/b?c=d", true, "http", "new.example", -1, "/a/b?c=d"},
      {"HTTP://New.Example:8080", true, "http", "new.example", 8080, "/"},
      {"ftp://files.example/pub/", true, "ftp", "files.example", -1, "/pub/"},
      {"/only/a/path", true, "", "", -1, "/only/a/path"},
      {"intranet.example/x", true, "", "intranet.example", -1, "/x"},
      {"intranet.example:81", true, "", "intranet.example", 81, "/"},
      {"[::1]:8080/x", true, "", "[::1]", 8080, "/x"},
      // Control bytes and blanks never reach the request line; a fragment is not sent.
      {"http://b.example/a b\r\nX: y#frag", true, "http", "b.example", -1, "/a%20b%0D%0AX:%20y"},
      // A "://" in the query does not make the text an absolute URL.
      {"/go?to=http://x.example/", true, "", "", -1, "/go?to=http://x.example/"},
      // The request goes on in the one form the rules after the redirect judge.
      {"http://New.Example./a/./b/%2e%2E/%63//d?x=../", true, "http", "new.example", -1,
       "/a/c//d?x=../"},
      {"0x7f.1:81/x", true, "", "127.0.0.1", 81, "/x"},
      {"http://new.example/a/..%2Fb", false, "", "", -1, ""},
      {"http://256.0.0.1/", false, "", "", -1, ""},
      {"", false, "", "", -1, ""},
      {"http://", false, "", "", -1, ""},
      {"http:///path", false, "", "", -1, ""},
      {"http://bad host/", false, "", "", -1, ""},
      {"http://user:pw@host.example/", false, "", "", -1, ""},
      {"http://host.example:0/", false, "", "", -1, ""},
      {"http://host.example:65536/", false, "", "", -1, ""},
      {"http://host.example:80x/", false, "", "", -1, ""},
      {"http://host%0d%0a.example/", false, "", "", -1, ""},
      {"1http://host/", false, "", "", -1, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.result);
    RedirectTarget t;
    // ASSERT stops at the first wrong verdict; for unusable texts no field of t is checked.
    ASSERT_EQ(redirect_target_parse(tc.result, &t), tc.usable);
    if (!tc.usable) continue;
    EXPECT_EQ(t.protocol, tc.protocol);
    EXPECT_EQ(t.host, tc.host);
    EXPECT_EQ(t.port, tc.port);
    EXPECT_EQ(t.path, tc.path);
  }
  // A 20000-character path is refused although its host and scheme are fine, so length alone can
  // make a result unusable.
  RedirectTarget t;
  EXPECT_FALSE(redirect_target_parse("http://h.example/" + std::string(20000, 'a'), &t))
      << "longer than any request line";
}

TEST(RedirectResultTest, ThePathIsEncodedOrDecodedAfterItsFirstSlash) {
  // Each case pairs a result and a set of REDIRECT_* flags with the text redirect_path_code should
  // return. Scheme and host stay as they are; only the part after the path's first slash changes.
  const struct {
    const char* result;
    unsigned encoding;
    const char* coded;
  } cases[] = {
      {"http://h.example/a b/c?d", REDIRECT_ENCODE_PATH, "http://h.example/a+b/c%3fd"},
      {"http://h.example/a%20b%2Fc", REDIRECT_DECODE_PATH, "http://h.example/a b/c"},
      // Encoding wins over decoding.
      {"http://h.example/a%20b", REDIRECT_ENCODE_PATH | REDIRECT_DECODE_PATH,
       "http://h.example/a%2520b"},
      {"h.example/a b", REDIRECT_ENCODE_PATH, "h.example/a+b"},
      {"/a b", REDIRECT_ENCODE_PATH, "/a+b"},
      {"http://h.example", REDIRECT_ENCODE_PATH, "http://h.example"},
      {"http://h.example/a b", REDIRECT_DECODE_SUBJECT, "http://h.example/a b"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.result);
    EXPECT_EQ(redirect_path_code(tc.result, tc.encoding), tc.coded);
  }
}

TEST(RedirectResultTest, ALocationNeverCarriesALineBreakOrABlank) {
  // CR, LF, blank and DEL become upper-case percent escapes, so the injected text stays inside one
  // header value.
  EXPECT_EQ(redirect_location_safe("http://a.example/x\r\nSet-Cookie: a=1\x7f"),
            "http://a.example/x%0D%0ASet-Cookie:%20a=1%7F");
  // The length 4 keeps the NUL inside the string; a plain literal would end at it.
  EXPECT_EQ(redirect_location_safe(std::string("/a\0b", 4)), "/a%00b");
  // A relative reference counts as usable, while an empty text and a bad host with an out-of-range
  // port do not.
  EXPECT_TRUE(redirect_location_usable("relative/page.html"));
  EXPECT_TRUE(redirect_location_usable("/x"));
  EXPECT_FALSE(redirect_location_usable(""));
  EXPECT_FALSE(redirect_location_usable("http://bad_host:999999/"));
}

// ------------------------------------------------------------- rules --

// One redirect rule: every field neutral unless overridden.
const qvtest::RuleBuilder kRule({"enabled", "comment", "groups", "profiles", "from", "to", "port",
                                 "send_redirect", "encoding", "applies"},
                                {{"enabled", "true"},
                                 {"comment", "r"},
                                 {"port", "-1"},
                                 {"send_redirect", "true"},
                                 {"applies", "request"}});
// Builds one redirect rule element from f; tests join several results to get rules 1, 2, ... in
// document order, which is the order the first-match case relies on.
std::string rule(const qvtest::RuleValues& f) {
  return kRule("redirect", f);
}

using qvtest::Connection;

// The URL commands of the tests' requests, handed over through the stages the URL-command unit
// fills in the daemon.
std::vector<std::pair<std::string, const char*>> g_commands;
// Feeds the url_commands_listed hook with the command names in g_commands order; options are not
// part of the list.
StringList test_command_names(const CONNECTION_T*) {
  StringList names;
  for (const auto& [name, options] : g_commands) names.push_back(name);
  return names;
}
// Stands for the request's command list, which only the URL-command unit reads: with no release
// stage registered the record just forgets it.
url_command_t* g_command_list[1] = {nullptr};
// Only tests that fill g_commands call this. Only the array's address is handed to the connection;
// nothing here reads its element.
void commands_attach(CONNECTION_T* c) {
  c->url_commands.reset(g_command_list);
}
// The first entry whose name equals name wins. options may be nullptr when the caller only asks
// whether the command is present. On no match *options is left untouched.
bool test_command_find(const CONNECTION_T*, const char* name, const char** options) {
  for (const auto& [n, o] : g_commands) {
    if (n != name) continue;
    if (options != nullptr) *options = o;
    return true;
  }
  return false;
}

class RedirectTest : public ::testing::Test {
 protected:
  // The section description must be loaded before any rule document, since config_load checks
  // rules against it. g_commands is cleared so commands from an earlier test do not reach this
  // one.
  void SetUp() override {
    std::string error;
    ASSERT_EQ(sectionxml_load(qvtest::source_dir() + "/etc/section.xml", &error), 1) << error;
    section = std::make_unique<RedirectSection>();
    // redirect_section is the global the loader and redirect_do work through; it points at this
    // test's own section.
    redirect_section = section.get();
    c = qvtest::new_connection();
    g_commands.clear();
    url_commands_listed.add(test_command_names);
    url_commands_lookup.add(test_command_find);
  }
  void TearDown() override {
    // Removing both hooks pairs with SetUp's add calls, so handlers do not pile up from test to
    // test.
    url_commands_listed.remove(test_command_names);
    url_commands_lookup.remove(test_command_find);
    // Cleared here because section is freed with the fixture after TearDown, and the global would
    // otherwise point at freed memory.
    redirect_section = nullptr;
    if (browser_end >= 0) close(browser_end);
  }

  // For example, document("", false) is
  // "<quorvelin><redirect><enabled>false</enabled></redirect></quorvelin>".
  std::string document(const std::string& rules, bool enabled = true) {
    return std::string("<quorvelin><redirect><enabled>") + (enabled ? "true" : "false") +
           "</enabled>" + rules + "</redirect></quorvelin>";
  }
  // Each call overwrites c.xml and replaces the rules in force. A failed ASSERT ends only this
  // helper, so the test goes on with the earlier rules.
  void load(const std::string& rules, bool enabled = true) {
    std::string error;
    ASSERT_EQ(config_load(1, dir.write("c.xml", document(rules, enabled)), &error), 1) << error;
  }
  // The reason a document with these rules is refused, "" when it loads.
  std::string refusal(const std::string& rules) {
    // The return value is ignored; a loaded document is recognised by error staying empty.
    std::string error;
    config_load(1, dir.write("c.xml", document(rules)), &error);
    return error;
  }

  void request(const std::string& head) {
    // Replaces any earlier request, so a test may judge several heads in turn on one connection.
    c->header.reset(http_header_parse_request(head));
    ASSERT_NE(c->header, nullptr) << head;
  }
  void response(const std::string& head) {
    // Sets the response header that stage 1 of redirect_do reads its Location from.
    c->rheader.reset(http_header_parse_response(head));
    ASSERT_NE(c->rheader, nullptr) << head;
  }
  // Gives the connection a client socket whose other end the test reads.
  void client() {
    // pair[0] becomes the proxy's client socket; pair[1] stays with the test until TearDown or a
    // loop closes it.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    c->client = std::make_unique<Socket>(pair[0]);
    browser_end = pair[1];
  }
  // What the client was sent, once the proxy's end is closed.
  std::string sent() {
    // Dropping the proxy's socket is what lets read reach end of file; without it the loop below
    // would block once the answer was read.
    c->client.reset();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(browser_end, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  // Holds c.xml, written anew by each load or refusal.
  qvtest::TempDir dir;
  std::unique_ptr<RedirectSection> section;
  Connection c;
  // -1 means no client end is open; loops that call client() more than once close it and reset
  // this first.
  int browser_end = -1;
};

TEST_F(RedirectTest, RulesThatCannotWorkAreRefusedAtLoadNamingTheField) {
  // base captures exactly one group, which the $N checks below count against.
  const std::string base = "^http://old\\.example/(.*)$";
  std::string sixteen;
  // Sixteen "(a)" groups, one more than the 15 a match can hold.
  for (int i = 0; i < 16; ++i) sixteen += "(a)";
  const struct {
    std::map<std::string, std::string> fields;
    const char* refusal;  // "" when the rule loads
  } cases[] = {
      {{{"from", base}, {"to", "http://new.example/$1"}}, ""},
      {{{"from", base}, {"to", "$3"}},
       "section redirect, redirect rule 1 (r): field to: refers to group $3, but from captures "
       "only 1"},
      {{{"from", "^/x"}, {"to", "/y/$1"}},
       "section redirect, redirect rule 1 (r): field to: refers to group $1, but from captures "
       "none"},
      // An escaped or doubled dollar names no group.
      {{{"from", "^/x"}, {"to", "/y/\\$1"}}, ""},
      {{{"from", "^/x"}, {"to", "/y/$$1"}}, ""},
      {{{"from", "^/x"}, {"to", "http://@HTTP_HOST@/$0"}}, ""},
      {{{"from", "(unclosed"}, {"to", "/y"}},
       "section redirect, redirect rule 1 (r): field from: the regular expression does not "
       "compile"},
      {{{"from", sixteen}, {"to", "/y"}},
       "section redirect, redirect rule 1 (r): field from: 16 capture groups, more than the 15 a "
       "match "
       "can hold"},
      {{{"from", base}, {"to", ""}},
       "section redirect, redirect rule 1 (r): field to: an empty replacement gives no URL"},
      {{{"from", base}, {"to", "$x"}},
       "section redirect, redirect rule 1 (r): field to: \"$x\" gives an empty URL"},
      {{{"from", base}, {"to", "new.example/"}},
       "section redirect, redirect rule 1 (r): field to: \"new.example/\" is neither an absolute "
       "URL "
       "nor an absolute path"},
      // A request rewritten in place may name a host without a scheme ...
      {{{"from", base}, {"to", "new.example/"}, {"send_redirect", "false"}}, ""},
      // ... unless the rule also rewrites Location headers.
      {{{"from", base}, {"to", "new.example/"}, {"send_redirect", "false"}, {"applies", "both"}},
       "section redirect, redirect rule 1 (r): field to: \"new.example/\" is neither an absolute "
       "URL "
       "nor an absolute path"},
      {{{"from", base}, {"to", "http://bad host/"}, {"send_redirect", "false"}},
       "section redirect, redirect rule 1 (r): field to: \"http://bad host/\" names no place a "
       "request "
       "can be sent to"},
      {{{"from", base}, {"to", "http://new.example:99999/"}},
       "section redirect, redirect rule 1 (r): field to: \"http://new.example:99999/\" is neither "
       "an "
       "absolute URL nor an absolute path"},
      {{{"from", base}, {"to", "/x"}, {"port", "0"}},
       "section redirect, redirect rule 1 (r): field port: 0 is no port; -1 keeps the request's "
       "port"},
      {{{"from", base}, {"to", "/x"}, {"port", "65536"}},
       "section redirect, redirect rule 1 (r): field port: 65536 is no port; -1 keeps the "
       "request's "
       "port"},
      {{{"from", base}, {"to", "/x"}, {"port", "8080"}}, ""},
      // Disabled rules are checked too: they may be switched on later.
      {{{"from", base}, {"to", "$2"}, {"enabled", "false"}},
       "section redirect, redirect rule 1 (r): field to: refers to group $2, but from captures "
       "only 1"},
  };
  // Each case loads a document holding only this rule, so every refusal names rule 1 with the
  // default comment "r".
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.refusal);
    EXPECT_EQ(refusal(rule(tc.fields)), tc.refusal);
  }
}

TEST_F(RedirectTest, ARefusedDocumentLeavesTheRulesInForce) {
  load(rule({{"from", "^http://old\\.example/(.*)"},
             {"to", "http://new.example/$1"},
             {"send_redirect", "false"}}));
  // A good rule followed by one naming $3 while from captures one group. The whole document is
  // refused, including its good first rule.
  EXPECT_NE(refusal(rule({{"comment", "good"}, {"from", "^/"}, {"to", "/a"}}) +
                    rule({{"comment", "bad"}, {"from", "^/(x)"}, {"to", "/$3"}})),
            "");
  // Had the refused good rule taken effect, "^/" would match and file would become "/a". Instead
  // the earlier rule still maps the request to new.example/p.
  request("GET http://old.example/p HTTP/1.1\r\n\r\n");
  EXPECT_EQ(section->redirect_do(c.get(), 0), 0);
  EXPECT_EQ(c->header->host, "new.example");
  EXPECT_EQ(c->header->file, "/p");
}

TEST_F(RedirectTest, SendRedirectAnswersWithA302AndEndsTheRequest) {
  qvtest::NativeLog native;
  load(rule({{"from", "^http://old\\.example/(.*)$"}, {"to", "http://new.example/$1"}}));
  client();
  request("GET http://old.example/a/b?c HTTP/1.1\r\n\r\n");
  // 1 tells the caller the request has been answered and ends here.
  EXPECT_EQ(section->redirect_do(c.get(), 0), 1);
  const std::string answer = sent();
  // 13 characters cover "HTTP/1.1 302 ", status code and trailing blank.
  EXPECT_EQ(answer.substr(0, 13), "HTTP/1.1 302 ");
  EXPECT_NE(answer.find("\r\nLocation: http://new.example/a/b?c\r\n"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\nContent-Length: 0\r\n"), std::string::npos) << answer;
  EXPECT_EQ(c->log.status, 302);
  // Sending a redirect leaves the request header as it arrived.
  EXPECT_EQ(c->header->host, "old.example") << "the request itself is not changed";
  EXPECT_TRUE(
      native.has("[IP:127.0.0.1] sent 302 redirect for request for http://old.example/a/b?c to "
                 "http://new.example/a/b?c"));
}

TEST_F(RedirectTest, TheRequestsUrlCommandsArePutBackInFrontOfTheHost) {
  // A null option means the command had no options; "+fk" is shown in brackets after the name.
  g_commands = {{"raw", nullptr}, {"bypass", "+fk"}};
  commands_attach(c.get());
  const struct {
    const char* to;
    const char* location;
  } cases[] = {
      {"http://new.example/$1", "http://xx--raw.xx--bypass[+fk].new.example/p"},
      {"/local/$1", "/local/p"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.to);
    load(rule({{"from", "^http://old\\.example/(.*)$"}, {"to", tc.to}}));
    // A fresh client per case, since sent() closed the previous one.
    client();
    request("GET http://old.example/p HTTP/1.1\r\n\r\n");
    EXPECT_EQ(section->redirect_do(c.get(), 0), 1);
    const std::string answer = sent();
    EXPECT_NE(answer.find(std::string("\r\nLocation: ") + tc.location + "\r\n"), std::string::npos)
        << answer;
    close(browser_end);
    browser_end = -1;
  }
}

TEST_F(RedirectTest, NothingTakenFromTheRequestCanSplitTheAnswer) {
  // The decoded subject holds a line break and a blank, and so does a command name.
  g_commands = {{"x\r\nSet-Cookie: evil=1", nullptr}};
  commands_attach(c.get());
  load(rule({{"from", "^http://old\\.example/(.*)$"},
             {"to", "http://new.example/$1"},
             {"encoding", "decode_subject"}}));
  client();
  request("GET http://old.example/a%0d%0aSet-Cookie:%20evil=2 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(section->redirect_do(c.get(), 0), 1);
  const std::string answer = sent();
  // The first "Set-Cookie" in the answer is the escaped one, so neither text formed a header of
  // its own.
  EXPECT_EQ(answer.find("Set-Cookie"), answer.find("Set-Cookie:%20evil=1")) << answer;
  EXPECT_EQ(answer.find("\r\nSet-Cookie"), std::string::npos) << answer;
  // Both the command name and the path show CR LF and blank as %0D%0A and %20.
  EXPECT_NE(answer.find("\r\nLocation: http://xx--x%0D%0ASet-Cookie:%20evil=1.new.example/"
                        "a%0D%0ASet-Cookie:%20evil=2\r\n"),
            std::string::npos)
      << answer;
}

TEST_F(RedirectTest, ARewrittenRequestGoesToTheNewPlaceUnnoticed) {
  qvtest::NativeLog native;
  const struct {
    const char* what;
    std::string rule;
    std::string head;
    const char* protocol;
    const char* host;
    int port;
    const char* file;
    int type;
  } cases[] = {
      {"other host, same path",
       rule({{"from", "^http://old\\.example/(.*)$"},
             {"to", "http://new.example/$1"},
             {"send_redirect", "false"}}),
       "GET http://old.example:8000/a?b HTTP/1.1\r\n\r\n", "http", "new.example", 8000, "/a?b",
       HEADER_ABSOLUTE},
      {"port of the rule",
       rule({{"from", "^http://old\\.example/(.*)$"},
             {"to", "http://new.example/$1"},
             {"send_redirect", "false"},
             {"port", "8080"}}),
       "GET http://old.example/a HTTP/1.1\r\n\r\n", "http", "new.example", 8080, "/a",
       HEADER_ABSOLUTE},
      {"port of the URL",
       rule({{"from", "^http://old\\.example/(.*)$"},
             {"to", "http://new.example:81/$1"},
             {"send_redirect", "false"}}),
       "GET http://old.example/a HTTP/1.1\r\n\r\n", "http", "new.example", 81, "/a",
       HEADER_ABSOLUTE},
      {"host first",
       rule({{"from", "^http://old\\.example/(.*)$"},
             {"to", "new.example"},
             {"send_redirect", "false"}}),
       "GET http://old.example/a HTTP/1.1\r\n\r\n", "http", "new.example", 80, "/",
       HEADER_ABSOLUTE},
      {"path only keeps the host",
       rule({{"from", "^http://old\\.example/old/(.*)$"},
             {"to", "/new/$1"},
             {"send_redirect", "false"}}),
       "GET http://old.example/old/x HTTP/1.1\r\n\r\n", "http", "old.example", 80, "/new/x",
       HEADER_ABSOLUTE},
      {"transparent request without host",
       rule({{"from", "^/old/(.*)$"}, {"to", "/new/$1"}, {"send_redirect", "false"}}),
       "GET /old/x HTTP/1.0\r\n\r\n", "http", "", 80, "/new/x", HEADER_ORIGIN},
      {"transparent request becomes a proxy request",
       rule({{"from", "^/old/(.*)$"}, {"to", "http://new.example/$1"}, {"send_redirect", "false"}}),
       "GET /old/x HTTP/1.0\r\n\r\n", "http", "new.example", 80, "/x", HEADER_ABSOLUTE},
      {"encoded subject matched decoded",
       rule({{"from", "^http://old\\.example/a/b$"},
             {"to", "http://new.example/ab"},
             {"send_redirect", "false"},
             {"encoding", "decode_subject"}}),
       "GET http://old.example/a%2Fb HTTP/1.1\r\n\r\n", "http", "new.example", 80, "/ab",
       HEADER_ABSOLUTE},
      {"encoded subject not decoded",
       rule({{"from", "^http://old\\.example/a/b$"},
             {"to", "http://new.example/ab"},
             {"send_redirect", "false"}}),
       "GET http://old.example/a%2Fb HTTP/1.1\r\n\r\n", "http", "old.example", 80, "/a%2Fb",
       HEADER_ABSOLUTE},
      {"first matching rule wins",
       rule(
           {{"from", "^http://old"}, {"to", "http://first.example/"}, {"send_redirect", "false"}}) +
           rule({{"from", "^http://old"},
                 {"to", "http://second.example/"},
                 {"send_redirect", "false"}}),
       "GET http://old.example/ HTTP/1.1\r\n\r\n", "http", "first.example", 80, "/",
       HEADER_ABSOLUTE},
      {"a rule for Location headers leaves requests alone",
       rule({{"from", "^http://old"}, {"to", "http://new.example/"}, {"applies", "location"}}),
       "GET http://old.example/ HTTP/1.1\r\n\r\n", "http", "old.example", 80, "/", HEADER_ABSOLUTE},
      {"profile selector without the profile",
       rule({{"from", "^http://old"}, {"to", "http://new.example/"}, {"profiles", "kids"}}),
       "GET http://old.example/ HTTP/1.1\r\n\r\n", "http", "old.example", 80, "/", HEADER_ABSOLUTE},
      // Results that name no place: the request goes on as it was.
      {"empty result",
       rule({{"from", "^http://old\\.example/(.*)$"}, {"to", "$1"}, {"send_redirect", "false"}}),
       "GET http://old.example/ HTTP/1.1\r\n\r\n", "http", "old.example", 80, "/", HEADER_ABSOLUTE},
      {"result with a bad host",
       rule({{"from", "^http://old\\.example/(.*)$"},
             {"to", "http://$1/"},
             {"send_redirect", "false"}}),
       "GET http://old.example/a%20b HTTP/1.1\r\n\r\n", "http", "old.example", 80, "/a%20b",
       HEADER_ABSOLUTE},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    load(tc.rule);
    request(tc.head);
    // Every case returns 0: either send_redirect is false or nothing applies.
    EXPECT_EQ(section->redirect_do(c.get(), 0), 0);
    const HEADER* h = c->header.get();
    EXPECT_EQ(h->protocol, tc.protocol);
    EXPECT_EQ(h->host, tc.host);
    EXPECT_EQ(h->port, tc.port);
    EXPECT_EQ(h->file, tc.file);
    EXPECT_EQ(h->type, tc.type);
    if (!h->host.empty()) {
      EXPECT_EQ(h->url, std::string(tc.protocol) + "://" + tc.host + ":" + std::to_string(tc.port) +
                            tc.file);
    }
  }
  EXPECT_TRUE(
      native.has("[IP:127.0.0.1] request for http://old.example/a?b to "
                 "http://new.example/a?b"));
  EXPECT_TRUE(native.has("[IP:127.0.0.1] request for /old/x to /new/x"));
  EXPECT_TRUE(native.has("this was a HTTP request, it's now a proxy request"));
  // The empty-result case logs an empty text after the colon.
  EXPECT_TRUE(native.has(
      "[IP:127.0.0.1] redirect for http://old.example/ gives no usable URL: , left as it was"));
}

TEST_F(RedirectTest, ATransparentRequestTurnedIntoAProxyRequestIsStillAnsweredAsTransparent) {
  load(
      rule({{"from", "^/old/(.*)$"}, {"to", "http://new.example/$1"}, {"send_redirect", "false"}}));
  request("GET /old/x HTTP/1.0\r\n\r\n");
  section->redirect_do(c.get(), 0);
  // The flag keeps how the request arrived apart from its new absolute form.
  EXPECT_TRUE(c->header->flags & HEADER_ARRIVED_TRANSPARENT);
}

TEST_F(RedirectTest, LocationRulesRewriteTheLocationOfTheResponse) {
  qvtest::NativeLog native;
  load(rule({{"from", "^http://old\\.example/(.*)$"},
             {"to", "http://new.example/$1"},
             {"applies", "location"}}));
  request("GET http://www.example/ HTTP/1.1\r\n\r\n");
  response("HTTP/1.1 302 Found\r\nLocation: http://old.example/moved\r\n\r\n");
  // Stage 1 judges the response; the request head only supplies context and is not rewritten.
  EXPECT_EQ(section->redirect_do(c.get(), 1), 0);
  EXPECT_EQ(c->rheader->location, "http://new.example/moved");
  EXPECT_TRUE(native.has(
      "[IP:127.0.0.1] 302 redirect for http://old.example/moved to http://new.example/moved"));

  // A rule for requests leaves the Location alone.
  load(rule({{"from", "^http://old\\.example/(.*)$"}, {"to", "http://new.example/$1"}}));
  response("HTTP/1.1 301 Moved\r\nLocation: http://old.example/moved\r\n\r\n");
  EXPECT_EQ(section->redirect_do(c.get(), 1), 0);
  EXPECT_EQ(c->rheader->location, "http://old.example/moved");
}

TEST_F(RedirectTest, TheWholeSubjectIsMatchedHoweverLong) {
  // A 3001-character path must reach the Location in full, so the captured group is not cut short.
  const std::string path = "/" + std::string(3000, 'p');
  load(rule({{"from", "^http://old\\.example/(.*)$"}, {"to", "http://new.example/$1"}}));
  client();
  request("GET http://old.example" + path + " HTTP/1.1\r\n\r\n");
  EXPECT_EQ(section->redirect_do(c.get(), 0), 1);
  EXPECT_NE(sent().find("\r\nLocation: http://new.example" + path + "\r\n"), std::string::npos);
}

TEST_F(RedirectTest, BypassADisabledSectionAndDisabledRulesChangeNothing) {
  // Apart from the one changed field, each case uses this rule, which would otherwise send the
  // request to new.example.
  const std::string r =
      rule({{"from", "^http://old"}, {"to", "http://new.example/"}, {"send_redirect", "false"}});
  const struct {
    const char* what;
    std::string rules;
    bool enabled;
    unsigned bypass;
  } cases[] = {
      {"bypass letter r", r, true, BYPASS_REDIRECT},
      {"section disabled", r, false, 0},
      {"rule disabled",
       rule({{"from", "^http://old"},
             {"to", "http://new.example/"},
             {"send_redirect", "false"},
             {"enabled", "false"}}),
       true, 0},
      {"no from", rule({{"from", ""}, {"to", "http://new.example/"}, {"send_redirect", "false"}}),
       true, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    load(tc.rules, tc.enabled);
    // Set in every case so the bypass of the first case does not carry into the next.
    c->bypass = tc.bypass;
    request("GET http://old.example/ HTTP/1.1\r\n\r\n");
    EXPECT_EQ(section->redirect_do(c.get(), 0), 0);
    EXPECT_EQ(c->header->host, "old.example");
  }
}

TEST_F(RedirectTest, TheSampleRulesLoad) {
  std::string error;
  // Loads the shipped sample document instead of a generated one, checking that its rules pass the
  // same load checks.
  ASSERT_EQ(config_load(3, qvtest::source_dir() + "/etc/quorvelin.xml", &error), 1) << error;
  request("GET http://intranet-old.example.org/x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(section->redirect_do(c.get(), 0), 0) << "the sample rule is switched off";
  EXPECT_EQ(c->header->host, "intranet-old.example.org");
}

}  // namespace

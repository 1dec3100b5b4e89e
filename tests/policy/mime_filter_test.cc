#include "policy/mime_filter.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "config/xml.h"
#include "connection_fixture.h"
#include "filter_fixture.h"
#include "harness.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/templates.h"
#include "net/socket.h"
#include "rule_builder.h"

namespace {

// MIME-filter rules: every field empty unless given.
const qvtest::RuleBuilder kRule({"enabled", "comment", "groups", "profiles", "host", "file", "mime",
                                 "template"},
                                {{"enabled", "true"}});

class MimeFilterTest : public qvtest::FilterSectionTest {
 protected:
  void SetUp() override {
    qvtest::FilterSectionTest::SetUp();
    if (HasFatalFailure()) return;
    section = std::make_unique<MimeSection>();
    mime_section = section.get();
  }
  void TearDown() override {
    mime_section = nullptr;
    qvtest::FilterSectionTest::TearDown();
  }

  void load(bool allow_first, const std::string& rules, bool enabled = true,
            const std::string& section_template = "") {
    load_section("mime-filtering", allow_first, rules, enabled, section_template);
  }

  // A response of `type` (none when empty) to a GET of `url`.
  void exchange(const std::string& url, const std::string& type) {
    c->header.reset(http_header_parse_request("GET " + url + " HTTP/1.1\r\n\r\n"));
    ASSERT_NE(c->header, nullptr) << url;
    std::string head = "HTTP/1.1 200 OK\r\n";
    if (!type.empty()) head += "Content-Type: " + type + "\r\n";
    c->rheader.reset(http_header_parse_response(head + "Content-Length: 10\r\n\r\n"));
    ASSERT_NE(c->rheader, nullptr);
  }

  // The comment of the blocking record, "<default>" for the default record, "" when it passes.
  std::string verdict(const std::string& url, const std::string& type) {
    exchange(url, type);
    const Mime* found = section->check(c.get());
    if (found == nullptr) return "";
    return found->view.empty() ? "<default>" : found->comment;
  }

  std::unique_ptr<MimeSection> section;
};

TEST_F(MimeFilterTest, OrderTable) {
  const std::string video = kRule.deny({{"comment", "video"}, {"mime", "^video/"}});
  const std::string video_from =
      kRule.deny({{"comment", "video from"}, {"host", "^tube\\."}, {"mime", "^video/"}});
  const std::string text_only = kRule.allow({{"comment", "text"}, {"mime", "^text/"}});
  struct Case {
    bool allow_first;
    bool enabled;
    std::string rules;
    const char* url;
    const char* type;
    const char* expected;
  } cases[] = {
      {false, true, video, "http://x.org/a", "video/mp4", "video"},
      {false, true, video, "http://x.org/a", "VIDEO/MP4; codecs=avc1", "video"},
      {false, true, video, "http://x.org/a", "audio/mpeg", ""},
      // A rule with a Content-Type pattern never matches a response without one.
      {false, true, video, "http://x.org/a", "", ""},
      {false, false, video, "http://x.org/a", "video/mp4", ""},
      // Restricted to a host.
      {false, true, video_from, "http://tube.example/v", "video/mp4", "video from"},
      {false, true, video_from, "http://news.example/v", "video/mp4", ""},
      // A later allow rule overrides a deny match in the deny-first order.
      {false, true, video + kRule.allow({{"comment", "trusted"}, {"file", "^/training/"}}),
       "http://x.org/training/intro.mp4", "video/mp4", ""},
      // Allow first: only text passes; no Content-Type is blocked by the default record.
      {true, true, text_only, "http://x.org/", "text/html", ""},
      {true, true, text_only, "http://x.org/", "image/png", "<default>"},
      {true, true, text_only, "http://x.org/", "", "<default>"},
      {true, true, text_only + kRule.deny({{"comment", "no csv"}, {"mime", "csv"}}),
       "http://x.org/", "text/csv", "no csv"},
      // A list of types: a browser takes the last valid one, so a deny rule judges that type
      // as well as the whole value, and an allow rule must hold for both.
      {false, true, video, "http://x.org/a", "text/plain,video/mp4", "video"},
      {false, true, video, "http://x.org/a", "text/plain, video/mp4;codecs=\"a,b\"", "video"},
      {false, true, video, "http://x.org/a", "video/mp4, text/plain", "video"},
      {false, true, video, "http://x.org/a", "text/plain, video/, video", ""},
      {false, true, video, "http://x.org/a", "text/plain; x=\"video/mp4, y\"", ""},
      {true, true, text_only, "http://x.org/", "text/plain,video/mp4", "<default>"},
      {true, true, text_only, "http://x.org/", "text/plain, text/html", ""},
      {true, true, text_only, "http://x.org/", "text/plain, */*", ""},
  };
  for (const Case& k : cases) {
    load(k.allow_first, k.rules, k.enabled);
    EXPECT_EQ(verdict(k.url, k.type), k.expected) << k.url << " " << k.type << " " << k.rules;
  }
}

// A rule whose pattern does not compile would run without that condition: the whole
// configuration is refused and the running rules stay.
TEST_F(MimeFilterTest, PatternsThatDoNotCompileAreRefusedAtLoad) {
  load(false, kRule.deny({{"comment", "video"}, {"mime", "^video/"}}));
  for (const char* field : {"host", "file", "mime"}) {
    EXPECT_EQ(load_refusal("mime-filtering", kRule.deny({{"comment", "broken"}, {field, "(x"}})),
              std::string("section mime-filtering, deny rule 1 (broken): field ") + field +
                  ": does not compile as a regular expression");
    EXPECT_EQ(verdict("http://example.com/a", "video/mp4"), "video");
    EXPECT_EQ(verdict("http://example.com/a", "text/html"), "");
  }
}

TEST_F(MimeFilterTest, TheBypassLetterTurnsTheFilterOffForTheConnection) {
  load(false, kRule.deny({{"comment", "video"}, {"mime", "^video/"}}));
  c->bypass = BYPASS_URLFILTER;
  EXPECT_EQ(verdict("http://x.org/", "video/mp4"), "video");
  c->bypass |= BYPASS_MIMEFILTER;
  EXPECT_EQ(verdict("http://x.org/", "video/mp4"), "");
}

TEST_F(MimeFilterTest, ABlockSetsTheVariablesTheLogAndTheRecordedStatus) {
  qvtest::NativeLog native;
  load(false,
       kRule.deny({{"comment", "video"}, {"mime", "^video/"}}) + kRule.deny({{"comment", "all"}}));
  struct Case {
    const char* type;
    const char* mime_variable;
    const char* reason;
  } cases[] = {{"video/mp4", "video/mp4", "video/mp4"}, {"", "(UNKNOWN)", "(none)"}};
  for (const Case& k : cases) {
    exchange("http://tube.example/clip?id=3", k.type);
    c->log.Reset();
    EXPECT_TRUE(section->refuse_if_blocked(c.get()));
    EXPECT_EQ(c->variables["FILTER"], "MiMe Filter");
    EXPECT_EQ(c->variables["MIME"], k.mime_variable);
    EXPECT_EQ(c->variables["REASON"], k.reason);
    EXPECT_EQ(c->log.cachecode_id(), 9);
    EXPECT_EQ(c->log.peercode_id(), 1);
    EXPECT_EQ(c->log.peer, "quorvelin");
    EXPECT_EQ(c->log.status, 403);
    EXPECT_EQ(c->log.filter, "mime-filter");
    EXPECT_EQ(c->log.reason, k.reason);
    // The pipeline records the status of the response head it dropped: the refusal's.
    EXPECT_EQ(c->rheader->code, 403);
    EXPECT_TRUE(
        native.has(std::string("blocked: mime-type ") + k.reason + " from tube.example/clip?id=3"));
    EXPECT_TRUE(native.has(std::string("blocked: [IP: 127.0.0.1] ") + k.reason));
  }
}

TEST_F(MimeFilterTest, ThePipelinesCheckAnswersOneForABlockAndLeavesPassingResponsesAlone) {
  load(false, kRule.deny({{"comment", "video"}, {"mime", "^video/"}, {"template", "noaccess"}}));
  qvtest::Loopback pair;
  c->client = std::make_unique<Socket>(pair.proxy_end);
  exchange("http://x.org/", "audio/mpeg");
  EXPECT_EQ(mime_check(c.get()), 0);
  EXPECT_EQ(c->rheader->code, 200);
  exchange("http://x.org/", "video/webm");
  EXPECT_EQ(mime_check(c.get()), 1);
  c->client.reset();
  const std::string page = pair.received();
  EXPECT_EQ(page.substr(0, 22), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(page.find("X-Template: noaccess\r\n"), std::string::npos);
}

TEST_F(MimeFilterTest, TheMatchPageShowsTheRuleTheDefaultOrNone) {
  struct Case {
    bool allow_first;
    const char* type;
    const char* shown;
  } cases[] = {
      {false, "video/mp4", "<td>Content-Type</td><td>^video/</td>"},
      {false, "text/html", "<tr><td>None</td></tr>"},
      {true, "text/html", "<tr><td>Global Policy</td></tr>"},
  };
  for (const Case& k : cases) {
    load(k.allow_first, kRule.deny({{"comment", "video"}, {"mime", "^video/"}}));
    qvtest::Loopback pair;
    c->client = std::make_unique<Socket>(pair.proxy_end);
    exchange("http://x.org/v", k.type);
    EXPECT_FALSE(mime_page(c.get(), "filter"));
    EXPECT_TRUE(mime_page(c.get(), "mime"));
    c->client.reset();
    const std::string page = pair.received();
    EXPECT_NE(page.find("MIME filter match for x.org/v"), std::string::npos);
    EXPECT_NE(page.find(k.shown), std::string::npos) << k.type;
  }
}

}  // namespace

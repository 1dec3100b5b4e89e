#include "policy/mime_filter.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "config/xml.h"
#include "harness.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/templates.h"
#include "net/socket.h"

namespace {

const char* const kRuleFields[] = {"enabled", "comment", "groups", "profiles",
                                   "host",    "file",    "mime",   "template"};

// One rule element (`kind` allow or deny): every field empty unless given, texts escaped.
std::string rule(const char* kind, const std::map<std::string, std::string>& overrides) {
  std::map<std::string, std::string> f = {{"enabled", "true"}};
  for (const auto& [k, v] : overrides) f[k] = v;
  pugi::xml_document doc;
  pugi::xml_node node = doc.append_child(kind);
  for (const char* name : kRuleFields) node.append_child(name).text().set(f[name].c_str());
  std::ostringstream out;
  node.print(out, "", pugi::format_raw);
  return out.str();
}
std::string allow(const std::map<std::string, std::string>& f) {
  return rule("allow", f);
}
std::string deny(const std::map<std::string, std::string>& f) {
  return rule("deny", f);
}

struct ConnectionFree {
  void operator()(CONNECTION_T* c) const {
    delete c->client;
    c->client = nullptr;
    connection_free(c);
  }
};
using Connection = std::unique_ptr<CONNECTION_T, ConnectionFree>;

class MimeFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_EQ(sectionxml_load(qvtest::source_dir() + "/etc/section.xml", &error), 1) << error;
    templates = std::make_unique<TemplateSection>();
    section = std::make_unique<MimeSection>();
    template_section = templates.get();
    mime_section = section.get();
    c.reset(connection_new());
    c->ip = "127.0.0.1";
  }
  void TearDown() override {
    mime_section = nullptr;
    template_section = nullptr;
  }

  void load(bool allow_first, const std::string& rules, bool enabled = true,
            const std::string& section_template = "") {
    std::string error;
    std::string path = dir.write(
        "c.xml", std::string("<quorvelin><mime-filtering><enabled>") +
                     (enabled ? "true" : "false") + "</enabled><allow_first>" +
                     (allow_first ? "true" : "false") + "</allow_first><template>" +
                     section_template + "</template>" + rules + "</mime-filtering></quorvelin>");
    ASSERT_EQ(config_load(1, path, &error), 1) << error;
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

  qvtest::TempDir dir;
  std::unique_ptr<TemplateSection> templates;
  std::unique_ptr<MimeSection> section;
  Connection c;
};

TEST_F(MimeFilterTest, OrderTable) {
  const std::string video = deny({{"comment", "video"}, {"mime", "^video/"}});
  const std::string video_from =
      deny({{"comment", "video from"}, {"host", "^tube\\."}, {"mime", "^video/"}});
  const std::string text_only = allow({{"comment", "text"}, {"mime", "^text/"}});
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
      {false, true, video + allow({{"comment", "trusted"}, {"file", "^/training/"}}),
       "http://x.org/training/intro.mp4", "video/mp4", ""},
      // Allow first: only text passes; no Content-Type is blocked by the default record.
      {true, true, text_only, "http://x.org/", "text/html", ""},
      {true, true, text_only, "http://x.org/", "image/png", "<default>"},
      {true, true, text_only, "http://x.org/", "", "<default>"},
      {true, true, text_only + deny({{"comment", "no csv"}, {"mime", "csv"}}), "http://x.org/",
       "text/csv", "no csv"},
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

TEST_F(MimeFilterTest, TheBypassLetterTurnsTheFilterOffForTheConnection) {
  load(false, deny({{"comment", "video"}, {"mime", "^video/"}}));
  c->bypass = BYPASS_URLFILTER;
  EXPECT_EQ(verdict("http://x.org/", "video/mp4"), "video");
  c->bypass |= BYPASS_MIMEFILTER;
  EXPECT_EQ(verdict("http://x.org/", "video/mp4"), "");
}

TEST_F(MimeFilterTest, ABlockSetsTheVariablesTheLogAndTheRecordedStatus) {
  qvtest::NativeLog native;
  load(false, deny({{"comment", "video"}, {"mime", "^video/"}}) + deny({{"comment", "all"}}));
  struct Case {
    const char* type;
    const char* mime_variable;
    const char* reason;
  } cases[] = {{"video/mp4", "video/mp4", "video/mp4"}, {"", "(UNKNOWN)", "(none)"}};
  for (const Case& k : cases) {
    exchange("http://tube.example/clip?id=3", k.type);
    c->log.Reset();
    EXPECT_FALSE(section->check_and_block(c.get()));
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
  load(false, deny({{"comment", "video"}, {"mime", "^video/"}, {"template", "noaccess"}}));
  qvtest::Loopback pair;
  c->client = new Socket(pair.proxy_end);
  exchange("http://x.org/", "audio/mpeg");
  EXPECT_EQ(mime_check(c.get()), 0);
  EXPECT_EQ(c->rheader->code, 200);
  exchange("http://x.org/", "video/webm");
  EXPECT_EQ(mime_check(c.get()), 1);
  delete c->client;
  c->client = nullptr;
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
    load(k.allow_first, deny({{"comment", "video"}, {"mime", "^video/"}}));
    qvtest::Loopback pair;
    c->client = new Socket(pair.proxy_end);
    exchange("http://x.org/v", k.type);
    EXPECT_FALSE(mime_page(c.get(), "filter"));
    EXPECT_TRUE(mime_page(c.get(), "mime"));
    delete c->client;
    c->client = nullptr;
    const std::string page = pair.received();
    EXPECT_NE(page.find("MIME filter match for x.org/v"), std::string::npos);
    EXPECT_NE(page.find(k.shown), std::string::npos) << k.type;
  }
}

}  // namespace

// The content-policy rules of the sample configuration, each switched on as an administrator
// would switch it on, doing what its comment promises through the real daemon: a sample rule
// that cannot work as written (a score below its threshold, a pattern the extended syntax reads
// otherwise) fails here rather than on a user's network. Rules whose conditions need a profile
// by the clock or a host outside loopback are shown with those conditions by the other tests.
#include <gtest/gtest.h>

#include <functional>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "daemon.h"
#include "harness.h"
#include "origin_server.h"
#include "raw_exchange.h"

namespace {

using qvtest::body_of;
using qvtest::contains;
using qvtest::Daemon;
using qvtest::exchange;
using qvtest::OriginResponse;
using qvtest::OriginServer;
using qvtest::remove_children;
using qvtest::set_child;
using qvtest::status_line;

// The sample as shipped, on the test's port, with the rule of `section` whose comment starts with
// `comment` switched on (every other rule stays as shipped: off).
std::string sample_with(int port, const qvtest::TempDir& dir, const std::string& section,
                        const std::string& comment) {
  pugi::xml_document doc;
  EXPECT_TRUE(qvtest::sample_config_load(doc));
  pugi::xml_node root = doc.child("quorvelin");
  set_child(root.child("network").child("listen"), "port", std::to_string(port));
  set_child(root.child("templates"), "directory", dir.path());
  remove_children(root.child("templates"), "template");
  bool found = false;
  for (pugi::xml_node rule : root.child(section.c_str()).children()) {
    if (std::string(rule.child_value("comment")).rfind(comment, 0) == 0) {
      set_child(rule, "enabled", "true");
      found = true;
    }
  }
  EXPECT_TRUE(found) << "the sample has no " << section << " rule \"" << comment << "\"";
  std::ostringstream out;
  doc.save(out);
  return out.str();
}

std::string get(const std::string& url, const std::string& host, const std::string& extra = "") {
  return "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
}

struct Case {
  const char* name;
  const char* section;
  const char* comment;  // how the sample rule's comment starts
  // The request, given the origin's address ("127.0.0.1:port").
  std::function<std::string(const std::string& origin)> request;
  const char* status;            // expected status line start
  std::vector<std::string> has;  // in the response
  std::vector<std::string> lacks;
  bool reaches_origin;
  std::function<void(const qvtest::OriginRequest&)> origin_saw;  // when it does
};

TEST(SampleRules, EachSwitchedOnDoesWhatItsCommentSays) {
  OriginServer origin;
  const std::string tracker_page =
      "<html><head><script src=\"https://cdn.tracker.example.com/t.js\"></script></head>"
      "<body>news</body></html>";
  origin.on("/tracked.html", OriginResponse::text(200, tracker_page, "text/html"));
  origin.on("/casino.html",
            OriginResponse::text(200, "<p>Win the jackpot at our casino</p>", "text/html"));
  origin.on("/help.html",
            OriginResponse::text(200, "<p>Casino debts? Call the gambling helpline today.</p>",
                                 "text/html"));
  OriginResponse cookies = OriginResponse::text(200, "ok");
  cookies.headers = {{"Set-Cookie", "track=1; Domain=tracker.example.com; Path=/"},
                     {"Set-Cookie", "session=2; Path=/"}};
  origin.on("/cookies", cookies);
  origin.on("/page", OriginResponse::text(200, "page"));

  const Case cases[] = {
      {"advertising hosts are refused before any connection",
       "url-filtering",
       "Example: advertising and tracking hosts",
       [](const std::string&) { return get("http://ads.example.test/banner", "ads.example.test"); },
       "HTTP/1.1 403",
       {"X-Template: blocked", "/banner is blocked"},
       {},
       false,
       nullptr},
      {"other hosts pass the advertising rule",
       "url-filtering",
       "Example: advertising and tracking hosts",
       [](const std::string& o) { return get("http://" + o + "/page", o); },
       "HTTP/1.1 200",
       {"page"},
       {},
       true,
       nullptr},
      {"a page with gambling words is blocked",
       "keywords-filtering",
       "Gambling words",
       [](const std::string& o) { return get("http://" + o + "/casino.html", o); },
       "HTTP/1.1 403",
       {"is blocked"},
       {"jackpot"},
       true,
       nullptr},
      {"a tracker's cookie is removed, the site's own kept",
       "cookies-filtering",
       "Example: no cookies from advertising",
       [](const std::string& o) { return get("http://" + o + "/cookies", o); },
       "HTTP/1.1 200",
       {"session=2"},
       {"track=1"},
       true,
       nullptr},
      {"the Referer stays with the browser",
       "header-filtering",
       "Example: servers do not learn where the user came from",
       [](const std::string& o) {
         return get("http://" + o + "/page", o, "Referer: http://intranet.example.org/secret\r\n");
       },
       "HTTP/1.1 200",
       {"page"},
       {},
       true,
       [](const qvtest::OriginRequest& r) { EXPECT_FALSE(r.has_header("Referer")); }},
      {"servers are asked not to track",
       "header-filtering",
       "Example: ask servers not to track",
       [](const std::string& o) { return get("http://" + o + "/page", o); },
       "HTTP/1.1 200",
       {"page"},
       {},
       true,
       [](const qvtest::OriginRequest& r) { EXPECT_EQ(r.header("DNT"), "1"); }},
      {"the old intranet name is redirected to the new one",
       "redirect",
       "Example: the intranet moved",
       [](const std::string&) {
         return get("http://intranet-old.example.org/wiki/Home", "intranet-old.example.org");
       },
       "HTTP/1.1 302",
       {"Location: http://intranet.example.org/wiki/Home"},
       {},
       false,
       nullptr},
      {"the tracking script is taken out of pages",
       "rewrite",
       "Remove the tracking script",
       [](const std::string& o) { return get("http://" + o + "/tracked.html", o); },
       "HTTP/1.1 200",
       {"<!-- tracking script removed by the proxy -->", "news"},
       {"tracker.example.com"},
       true,
       nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    qvtest::TempDir dir;
    Daemon daemon(dir, [&](int port) { return sample_with(port, dir, k.section, k.comment); });
    ASSERT_TRUE(daemon.ready());
    const size_t before = origin.requests().size();
    const std::string address = "127.0.0.1:" + std::to_string(origin.port());
    std::string response = exchange(daemon.port(), k.request(address));
    EXPECT_EQ(status_line(response).rfind(k.status, 0), 0u) << status_line(response);
    for (const std::string& piece : k.has) EXPECT_TRUE(contains(response, piece)) << response;
    for (const std::string& piece : k.lacks) EXPECT_FALSE(contains(response, piece)) << response;
    const std::vector<qvtest::OriginRequest> seen = origin.requests();
    EXPECT_EQ(seen.size() > before, k.reaches_origin);
    if (k.origin_saw && seen.size() > before) k.origin_saw(seen.back());
  }
}

// The sample's two keyword rules together: the help page names gambling too, but the helpline
// rule takes back what the gambling rule gave, so it is not blocked.
TEST(SampleRules, TheHelplineRuleKeepsHelpPagesOpen) {
  OriginServer origin;
  origin.on("/help.html",
            OriginResponse::text(200, "<p>Casino debts? Call the gambling helpline today.</p>",
                                 "text/html"));
  qvtest::TempDir dir;
  Daemon daemon(dir, [&](int port) {
    std::string text = sample_with(port, dir, "keywords-filtering", "Gambling words");
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(text.c_str()));
    for (pugi::xml_node rule :
         doc.child("quorvelin").child("keywords-filtering").children("keyword"))
      set_child(rule, "enabled", "true");
    std::ostringstream out;
    doc.save(out);
    return out.str();
  });
  ASSERT_TRUE(daemon.ready());
  const std::string address = "127.0.0.1:" + std::to_string(origin.port());
  std::string response = exchange(daemon.port(), get("http://" + address + "/help.html", address));
  EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
  EXPECT_TRUE(contains(body_of(response), "helpline")) << response;
}

}  // namespace

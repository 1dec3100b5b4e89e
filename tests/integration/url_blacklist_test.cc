// The URL blacklist end to end: a category database written by the test, the real daemon reading
// it at start-up, libcurl as the browser and an origin server on loopback; and the /urlbl page of
// the web interface searching the same database.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "curl_reply.h"
#include "daemon.h"
#include "harness.h"
#include "html_check.h"
#include "interface_client.h"
#include "origin_server.h"

namespace {

using qvtest::contains;
using qvtest::Daemon;
using qvtest::OriginResponse;
using qvtest::OriginServer;
using qvtest::remove_children;
using qvtest::Reply;
using qvtest::set_child;

struct Rule {
  const char* kind;  // allow, deny
  std::string categories;
  std::string template_name{};
};

struct Settings {
  bool allow_first = false;
  std::vector<Rule> rules;
  std::string bypass{};  // what the access rule lets the client skip
  std::string rights = "proxy";
};

class UrlBlacklistIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    // localhost is an advertiser; on 127.0.0.1 only the /private/ tree is adult; the news
    // category lists no host the test asks for.
    category("ads", "localhost\n", "");
    category("adult", "", "127.0.0.1/private/\n");
    category("news", "news.example\n", "news.example/x/\n");
    origin.on("/page", OriginResponse::text(200, "origin page"));
    origin.on("/private/x", OriginResponse::text(200, "private page"));
    origin.on("/public/x", OriginResponse::text(200, "public page"));
  }

  void category(const std::string& name, const std::string& domains, const std::string& urls) {
    mkdir(dir.file("db").c_str(), 0755);
    mkdir(dir.file("db/" + name).c_str(), 0755);
    dir.write("db/" + name + "/domains", domains);
    dir.write("db/" + name + "/urls", urls);
  }

  std::string config_text(const Settings& s, int port) {
    pugi::xml_document doc;
    std::istringstream in(qvtest::interface_config(s.rights, port));
    EXPECT_TRUE(doc.load(in));
    pugi::xml_node root = doc.child("quorvelin");
    set_child(root.child("access").child("allow"), "bypass", s.bypass);
    pugi::xml_node section = root.child("urlblacklist");
    set_child(section, "enabled", "true");
    set_child(section, "allow_first", s.allow_first ? "true" : "false");
    set_child(section, "directory", dir.file("db"));
    set_child(section, "template", "");
    remove_children(section, "allow");
    remove_children(section, "deny");
    for (const Rule& r : s.rules) {
      pugi::xml_node node = section.append_child(r.kind);
      qvtest::set_children(node, {{"enabled", "true"},
                                  {"comment", ""},
                                  {"groups", ""},
                                  {"profiles", ""},
                                  {"categories", r.categories},
                                  {"template", r.template_name}});
    }
    std::ostringstream out;
    doc.save(out);
    return out.str();
  }

  void start(const Settings& s) {
    daemon = std::make_unique<Daemon>(dir, [&](int port) { return config_text(s, port); });
    ASSERT_TRUE(daemon->ready());
  }

  Reply get(const std::string& host, const std::string& path) {
    return qvtest::proxy_fetch(qvtest::loopback_proxy(daemon->port()),
                               "http://" + host + ":" + std::to_string(origin.port()) + path);
  }

  // Waits for the access record of `target` with `code` and its extended record with the
  // filter and reason.
  void expect_records(const std::string& target, const std::string& code,
                      const std::string& filter_and_reason) {
    EXPECT_TRUE(qvtest::eventually([&] {
      std::istringstream in(daemon->access_log());
      for (std::string line; std::getline(in, line);)
        if (contains(line, "/" + code + " ") && contains(line, target)) return true;
      return false;
    })) << target
        << "\n"
        << daemon->access_log();
    EXPECT_TRUE(qvtest::eventually([&] {
      std::istringstream in(daemon->extended_log());
      for (std::string line; std::getline(in, line);)
        if (contains(line, target) && contains(line, "\"" + filter_and_reason + "\"")) return true;
      return false;
    })) << filter_and_reason
        << "\n"
        << daemon->extended_log();
  }

  qvtest::TempDir dir;
  OriginServer origin;
  std::unique_ptr<Daemon> daemon;
};

TEST_F(UrlBlacklistIntegration, RulesInBothOrders) {
  struct Request {
    const char* host;
    const char* path;
    const char* blocked_by;  // the category the page names; null when the request passes
  };
  struct Case {
    const char* what;
    Settings settings;
    std::vector<Request> requests;
  } cases[] = {
      {"deny first: listed domains and paths are blocked",
       {false, {{"deny", "ads,adult"}}},
       {{"localhost", "/page", "ads"},
        {"127.0.0.1", "/private/x", "adult"},
        {"127.0.0.1", "/PRIVATE/x", "adult"},
        {"127.0.0.1", "/public/x", nullptr}}},
      {"deny first: an allow rule after the deny lets it through",
       {false, {{"deny", "ads"}, {"allow", "ads"}}},
       {{"localhost", "/page", nullptr}}},
      {"allow first: only allowed categories pass",
       {true, {{"allow", "ads"}}},
       {{"localhost", "/page", nullptr}, {"127.0.0.1", "/public/x", ""}}},
      {"allow first: a deny rule overrides the allow",
       {true, {{"allow", "ads,adult"}, {"deny", "adult"}}},
       {{"localhost", "/page", nullptr}, {"127.0.0.1", "/private/x", "adult"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    start(k.settings);
    for (const Request& r : k.requests) {
      SCOPED_TRACE(std::string(r.host) + r.path);
      const Reply reply = get(r.host, r.path);
      ASSERT_EQ(reply.code, CURLE_OK);
      if (r.blocked_by == nullptr) {
        EXPECT_EQ(reply.status, 200);
        EXPECT_TRUE(contains(reply.body, "page")) << reply.body;
        continue;
      }
      EXPECT_EQ(reply.status, 403);
      EXPECT_EQ(reply.header("X-Template"), "blacklisted");
      const std::string reason = *r.blocked_by ? r.blocked_by : "not in an allowed category";
      if (*r.blocked_by) {
        EXPECT_TRUE(contains(reply.body, std::string("blacklisted ") + r.blocked_by + " category"))
            << reply.body;
      }
      expect_records(std::string(r.host) + ":" + std::to_string(origin.port()) + r.path, "403",
                     "urlbl " + reason);
    }
    daemon.reset();
  }
}

TEST_F(UrlBlacklistIntegration, TheBypassBitLetsTheClientThrough) {
  start({false, {{"deny", "ads"}}, "urlblacklist"});
  const Reply reply = get("localhost", "/page");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "origin page");
}

TEST_F(UrlBlacklistIntegration, TheSearchPageListsAndLooksUp) {
  start({false, {{"deny", "ads"}}, "", "interface,proxy"});
  const std::string cookie = qvtest::interface_login(daemon->port());
  ASSERT_NE(cookie, "");
  const auto page = [&](const std::string& post) {
    return qvtest::interface_fetch(daemon->port(), "/urlbl", {.post = post, .cookie = cookie});
  };
  const Reply form = page("");
  ASSERT_EQ(form.status, 200);
  // The web interface itself is never blocked, though every request passes the blacklist.
  EXPECT_TRUE(contains(form.body, "Search URL blacklist")) << form.body;
  const std::string token = qvtest::form_token_in(form.body);
  ASSERT_NE(token, "");

  struct Case {
    std::string post;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      // Every category ticked and no pattern: every entry.
      {"show=true&c.ads=on&c.adult=on&c.news=on",
       {"<td>ads</td><td>localhost</td><td>/</td>",
        "<td>adult</td><td>127.0.0.1</td><td>/private/</td>",
        "<td>news</td><td>news.example</td><td>/</td>"},
       {}},
      // Patterns over domain and path, in the ticked categories only.
      {"show=true&c.news=on&c.ads=on&domain=%5Enews&file=%5E%2F%24",
       {"<td>news</td><td>news.example</td><td>/</td>"},
       {"localhost", "/x/"}},
      // No category ticked lists nothing.
      {"show=true&domain=.",
       {"<td>Category</td>"},
       {"<td>localhost</td>", "<td>news.example</td>"}},
      // A URL is looked up as a request would be.
      // (A lookup row ends with its one cell; the category boxes have more cells after a name.)
      {"show=true&lookup=http%3A%2F%2F127.0.0.1%2FPrivate%2Fa",
       {"<td>adult</td></tr>"},
       {"<td>ads</td></tr>"}},
      {"show=true&lookup=www.localhost", {"<td>ads</td></tr>"}, {"<td>adult</td></tr>"}},
      {"show=true&lookup=elsewhere.example", {"<td>(none)</td>"}, {"<td>ads</td></tr>"}},
      // What was typed comes back escaped.
      {"show=true&lookup=%3Cb%3Ex.example", {"&lt;b&gt;x.example"}, {"<b>x.example"}},
  };
  std::vector<std::string> bodies{form.body};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.post);
    const Reply r = page(k.post + "&token=" + token);
    ASSERT_EQ(r.status, 200);
    for (const std::string& text : k.present)
      EXPECT_TRUE(contains(r.body, text)) << text << "\n" << r.body;
    for (const std::string& text : k.absent) EXPECT_FALSE(contains(r.body, text)) << text;
    bodies.push_back(r.body);
  }
  if (!qvtest::html_checker_available()) GTEST_SKIP() << "no HTML checker installed";
  const std::vector<std::string> problems = qvtest::html_problems(bodies);
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems);
}

}  // namespace

// Cookie filtering and redirect rules end to end: the real daemon with a configuration derived
// from the sample, libcurl as the browser and origin servers on loopback that set cookies, answer
// with redirects and record what reached them.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "curl_reply.h"
#include "daemon.h"
#include "harness.h"
#include "origin_server.h"

namespace {

using qvtest::collect;
using qvtest::contains;
using qvtest::Daemon;
using qvtest::Fields;
using qvtest::OriginRequest;
using qvtest::OriginResponse;
using qvtest::OriginServer;
using qvtest::remove_children;
using qvtest::Reply;
using qvtest::set_child;
using qvtest::set_children;

// What a test puts into the sample configuration.
struct Settings {
  bool cookies_allow_first = false;
  std::vector<std::pair<const char*, Fields>> cookie_rules;  // ("allow" or "deny", fields)
  std::vector<Fields> redirects;
  std::string bypass;  // the access rule's bypass letters
};

// A cookie rule: everything neutral but the fields given. Time fields are written switched off
// unless given.
Fields cookie_rule(const Fields& given) {
  Fields f = {{"enabled", "true"},   {"comment", "test"},   {"groups", ""},
              {"profiles", ""},      {"domain", ""},        {"path", ""},
              {"direction", "both"}, {"recurring", "false"}};
  for (const auto& g : given) {
    bool replaced = false;
    for (auto& field : f) {
      if (std::string(field.first) == g.first) {
        field.second = g.second;
        replaced = true;
      }
    }
    if (!replaced) f.push_back(g);
  }
  return f;
}

Fields redirect_rule(const Fields& given) {
  Fields f = {{"enabled", "true"}, {"comment", "test"},
              {"groups", ""},      {"profiles", ""},
              {"from", ""},        {"to", ""},
              {"port", "-1"},      {"send_redirect", "true"},
              {"encoding", ""},    {"applies", "request"}};
  for (const auto& g : given) {
    for (auto& field : f) {
      if (std::string(field.first) == g.first) field.second = g.second;
    }
  }
  return f;
}

std::string config_text(const Settings& s, int port, const qvtest::TempDir& dir) {
  pugi::xml_document doc;
  EXPECT_TRUE(qvtest::sample_config_load(doc));
  pugi::xml_node root = doc.child("quorvelin");
  set_child(root.child("templates"), "directory", dir.path());
  remove_children(root.child("templates"), "template");
  pugi::xml_node listen = root.child("network").child("listen");
  set_child(listen, "port", std::to_string(port));
  pugi::xml_node allow = root.child("access").child("allow");
  set_child(allow, "access", "proxy,transparent,host");
  set_child(allow, "bypass", s.bypass);

  pugi::xml_node cookies = root.child("cookies-filtering");
  set_child(cookies, "enabled", "true");
  set_child(cookies, "allow_first", s.cookies_allow_first ? "true" : "false");
  remove_children(cookies, "allow");
  remove_children(cookies, "deny");
  for (const auto& [kind, fields] : s.cookie_rules) {
    pugi::xml_node r = cookies.append_child(kind);
    set_children(r, fields);
    for (const char* time : {"year", "month", "day", "weekday", "hour", "minute"}) {
      pugi::xml_node t = r.child(time);
      if (!t) {
        t = r.append_child(time);
        t.append_attribute("active").set_value("false");
      } else {
        t.append_attribute("active").set_value("true");
      }
    }
  }

  pugi::xml_node redirect = root.child("redirect");
  set_child(redirect, "enabled", "true");
  remove_children(redirect, "redirect");
  for (const Fields& fields : s.redirects) set_children(redirect.append_child("redirect"), fields);
  std::ostringstream out;
  doc.save(out);
  return out.str();
}

// One GET through the proxy, redirects not followed; `cookie` is sent as the Cookie line.
Reply fetch(int proxy_port, const std::string& url, const std::string& cookie = "") {
  return qvtest::proxy_fetch(qvtest::loopback_proxy(proxy_port), url, [&](CURL* h) {
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    if (!cookie.empty()) curl_easy_setopt(h, CURLOPT_COOKIE, cookie.c_str());
  });
}

// The values of every Set-Cookie line of a head, in order.
std::vector<std::string> set_cookies(const std::string& head) {
  std::vector<std::string> out;
  std::istringstream in(head);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("Set-Cookie: ", 0) == 0) out.push_back(line.substr(12));
  }
  return out;
}

class CookiesRedirectTest : public ::testing::Test {
 protected:
  // A daemon of its own, with logs of its own, for each case.
  void start(const Settings& s) {
    daemon.reset();
    case_dir = std::make_unique<qvtest::TempDir>();
    daemon = std::make_unique<Daemon>(*case_dir,
                                      [&](int port) { return config_text(s, port, *case_dir); });
    ASSERT_TRUE(daemon->ready());
  }
  bool logged(const std::string& line) {
    return qvtest::eventually([&] { return contains(daemon->native_log(), line); }, 5);
  }
  bool access_logged(const std::string& text) {
    return qvtest::eventually([&] { return contains(daemon->access_log(), text); }, 5);
  }

  qvtest::TempDir dir;
  std::unique_ptr<qvtest::TempDir> case_dir;
  std::unique_ptr<Daemon> daemon;
};

// ---------------------------------------------------------------- cookies

TEST_F(CookiesRedirectTest, CookieRulesRemoveAndRebuildCookiesOnTheirWay) {
  OriginServer origin;
  OriginResponse page = OriginResponse::text(200, "page\n");
  page.headers = {
      {"Set-Cookie", "track=1; Domain=.tracker.example; Path=/"},
      {"Set-Cookie", "id=5; Path=/; HttpOnly"},
      {"Set-Cookie", "old=1; expires=Wed, 09-Jun-21 10:18:14 GMT"},
      {"Set-Cookie", "future=1; expires=Tue, 01-Jan-2036 00:00:00 GMT; Secure"},
      {"Set-Cookie", "host=1"},
      {"Set-Cookie", "q=\"a;b\"; Max-Age=60"},
  };
  origin.on("/p", page);
  const std::string built_track = "track=1; domain=.tracker.example; path=/";
  const std::string built_id = "id=5; path=/; HttpOnly";
  const std::string built_old = "old=1; expires=Wed, 09-Jun-2021 10:18:14 GMT";
  const std::string built_future = "future=1; expires=Tue, 01-Jan-2036 00:00:00 GMT; Secure";
  const std::string built_q = "q=\"a; Max-Age=60; b\"";
  const struct Case {
    const char* what;
    bool allow_first;
    std::vector<std::pair<const char*, Fields>> rules;
    std::string bypass;                 // the access rule's bypass options
    std::vector<std::string> received;  // Set-Cookie lines the client gets
    std::string origin_cookie;          // the Cookie line the origin gets ("" none)
    std::string log;                    // a native-log line, "" for none
    std::string host = "127.0.0.1";     // as the browser names it
    std::string logged_host = "127.0.0.1";
  } cases[] = {
      {"no rule: every incoming cookie rebuilt, flags kept",
       false,
       {},
       "",
       {built_track, built_id, built_old, built_future, "host=1", built_q},
       "c=3",
       ""},
      {"deny incoming by domain leaves outgoing alone",
       false,
       {{"deny", cookie_rule({{"direction", "incoming"}, {"domain", "tracker"}})}},
       "",
       {built_id, built_old, built_future, "host=1", built_q},
       "c=3",
       "cookie filter: blocked: incoming from 127.0.0.1"},
      {"deny outgoing removes the Cookie line",
       false,
       {{"deny", cookie_rule({{"direction", "outgoing"}})}},
       "",
       {built_track, built_id, built_old, built_future, "host=1", built_q},
       "",
       "cookie filter: blocked: outgoing to 127.0.0.1"},
      {"expiry years",
       false,
       {{"deny", cookie_rule({{"direction", "incoming"}, {"year", "2030,2099"}})}},
       "",
       {built_track, built_id, built_old, "host=1", built_q},
       "c=3",
       "cookie filter: blocked: incoming from 127.0.0.1"},
      {"a cookie without domain belongs to the host that set it",
       false,
       {{"deny", cookie_rule({{"direction", "incoming"}, {"domain", "^127\\.0\\.0\\.1$"}})}},
       "",
       {built_track},
       "c=3",
       "cookie filter: blocked: incoming from 127.0.0.1"},
      {"a host named with the root's dot is the host the domain rules name",
       false,
       {{"deny", cookie_rule({{"direction", "incoming"}, {"domain", "^localhost$"}})}},
       "",
       {built_track},
       "c=3",
       "cookie filter: blocked: incoming from localhost",
       "localhost.",
       "localhost"},
      {"allow first: only what an allow rule names",
       true,
       {{"allow", cookie_rule({{"direction", "incoming"}, {"domain", "tracker"}})}},
       "",
       {built_track},
       "",
       "cookie filter: blocked: outgoing to 127.0.0.1"},
      {"bypass letter c",
       false,
       {{"deny", cookie_rule({})}},
       "cookiefilter",
       {built_track, built_id, built_old, built_future, "host=1", built_q},
       "c=3",
       ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    Settings settings;
    settings.cookies_allow_first = tc.allow_first;
    settings.cookie_rules = tc.rules;
    settings.bypass = tc.bypass;
    start(settings);
    const std::string port = std::to_string(origin.port());
    Reply r = fetch(daemon->port(), "http://" + tc.host + ":" + port + "/p", "c=3");
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "page\n");
    EXPECT_EQ(set_cookies(r.head), tc.received) << r.head;
    const OriginRequest seen = origin.last_request();
    EXPECT_EQ(seen.header("Cookie"), tc.origin_cookie);
    if (!tc.log.empty()) {
      EXPECT_TRUE(logged(tc.log)) << daemon->native_log();
    }
    const std::string logged_url = "http://" + tc.logged_host + ":" + port + "/p";
    EXPECT_TRUE(access_logged("/200 " + std::to_string(r.body.size()) + " GET " + logged_url))
        << daemon->access_log();
  }
}

// ---------------------------------------------------------------- redirects

TEST_F(CookiesRedirectTest, RedirectRulesAnswerRewriteOrFetchElsewhere) {
  OriginServer a;
  OriginServer b;
  a.on_default([](const OriginRequest& req) { return OriginResponse::text(200, "A:" + req.path); });
  b.on_default([](const OriginRequest& req) { return OriginResponse::text(200, "B:" + req.path); });
  for (int code : {301, 302}) {
    OriginResponse moved = OriginResponse::text(code, "moved\n");
    moved.headers = {{"Location", "http://old.example/x" + std::to_string(code)}};
    a.on("/moved" + std::to_string(code), moved);
  }
  const std::string pb = std::to_string(b.port());
  const std::string old_path = "^http://127\\.0\\.0\\.1/old/(.*)$";
  const struct Case {
    const char* what;
    Fields rule;
    std::string bypass;
    std::string path;  // asked of origin a
    long status;
    std::string location;  // "" when the answer has none
    std::string body;
    size_t a_requests;
    size_t b_requests;
    std::string log;
  } cases[] = {
      {"send_redirect true: 302, no origin contacted",
       redirect_rule({{"from", old_path}, {"to", "http://127.0.0.1:" + pb + "/new/$1"}}), "",
       "/old/x", 302, "http://127.0.0.1:" + pb + "/new/x", "", 0, 0,
       "redirect: [IP:127.0.0.1] sent 302 redirect for request for http://127.0.0.1/old/x to "
       "http://127.0.0.1:" +
           pb + "/new/x"},
      {"send_redirect false: fetched from the other origin under the same URL",
       redirect_rule({{"from", old_path},
                      {"to", "http://127.0.0.1:" + pb + "/new/$1"},
                      {"send_redirect", "false"}}),
       "", "/old/x", 200, "", "B:/new/x", 0, 1,
       "redirect: [IP:127.0.0.1] request for http://127.0.0.1/old/x to "
       "http://127.0.0.1/new/x"},
      {"the subject is the request in its one form",
       redirect_rule({{"from", old_path}, {"to", "http://127.0.0.1:" + pb + "/new/$1"}}), "",
       "/%6Fld//x/./%79", 302, "http://127.0.0.1:" + pb + "/new/x/y", "", 0, 0,
       "redirect: [IP:127.0.0.1] sent 302 redirect for request for http://127.0.0.1/old/x/y to "
       "http://127.0.0.1:" +
           pb + "/new/x/y"},
      {"port of the rule",
       redirect_rule({{"from", old_path},
                      {"to", "http://127.0.0.1/new/$1"},
                      {"send_redirect", "false"},
                      {"port", pb}}),
       "", "/old/y", 200, "", "B:/new/y", 0, 1, ""},
      {"Location of a 302 rewritten",
       redirect_rule({{"from", "^http://old\\.example/(.*)$"},
                      {"to", "http://127.0.0.1:" + pb + "/$1"},
                      {"applies", "location"}}),
       "", "/moved302", 302, "http://127.0.0.1:" + pb + "/x302", "moved\n", 1, 0,
       "redirect: [IP:127.0.0.1] 302 redirect for http://old.example/x302 to "
       "http://127.0.0.1:" +
           pb + "/x302"},
      {"Location of a 301 rewritten",
       redirect_rule({{"from", "^http://old\\.example/(.*)$"},
                      {"to", "http://127.0.0.1:" + pb + "/$1"},
                      {"applies", "location"}}),
       "", "/moved301", 301, "http://127.0.0.1:" + pb + "/x301", "moved\n", 1, 0, ""},
      {"a Location rule leaves requests alone",
       redirect_rule({{"from", "^http://127\\.0\\.0\\.1/(.*)$"},
                      {"to", "http://127.0.0.1:" + pb + "/$1"},
                      {"applies", "location"}}),
       "", "/plain", 200, "", "A:/plain", 1, 0, ""},
      {"encoded slash matched decoded",
       redirect_rule({{"from", "^http://127\\.0\\.0\\.1/a/b$"},
                      {"to", "http://127.0.0.1:" + pb + "/decoded"},
                      {"encoding", "decode_subject"}}),
       "", "/a%2Fb", 302, "http://127.0.0.1:" + pb + "/decoded", "", 0, 0, ""},
      {"encoded slash not decoded without the bit",
       redirect_rule({{"from", "^http://127\\.0\\.0\\.1/a/b$"},
                      {"to", "http://127.0.0.1:" + pb + "/decoded"}}),
       "", "/a%2Fb", 200, "", "A:/a%2Fb", 1, 0, ""},
      {"bypass letter r",
       redirect_rule({{"from", old_path}, {"to", "http://127.0.0.1:" + pb + "/new/$1"}}),
       "redirect", "/old/z", 200, "", "A:/old/z", 1, 0, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    const size_t a_before = a.requests().size();
    const size_t b_before = b.requests().size();
    Settings s;
    s.redirects = {tc.rule};
    s.bypass = tc.bypass;
    start(s);
    Reply r = fetch(daemon->port(), a.url(tc.path));
    ASSERT_EQ(r.code, CURLE_OK);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.header("Location"), tc.location) << r.head;
    EXPECT_EQ(r.body, tc.body);
    EXPECT_EQ(a.requests().size() - a_before, tc.a_requests);
    EXPECT_EQ(b.requests().size() - b_before, tc.b_requests);
    if (!tc.log.empty()) {
      EXPECT_TRUE(logged(tc.log)) << daemon->native_log();
    }
    EXPECT_TRUE(access_logged("/" + std::to_string(tc.status) + " " +
                              std::to_string(r.body.size()) + " GET "))
        << daemon->access_log();
  }
}

TEST_F(CookiesRedirectTest, ATransparentRequestIsRedirectedByItsHostLine) {
  OriginServer a;
  OriginServer b;
  a.on_default([](const OriginRequest& req) { return OriginResponse::text(200, "A:" + req.path); });
  b.on_default([](const OriginRequest& req) { return OriginResponse::text(200, "B:" + req.path); });
  Settings s;
  s.redirects = {redirect_rule({{"from", "^http://127\\.0\\.0\\.1/old/(.*)$"},
                                {"to", "http://127.0.0.1/new/$1"},
                                {"send_redirect", "false"},
                                {"port", std::to_string(b.port())}})};
  start(s);
  // Sent to the proxy as a web server would be asked: the Host line names origin a.
  Reply r;
  CURL* h = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(daemon->port()) + "/old/t";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(a.port());
  curl_slist* lines = curl_slist_append(nullptr, host.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, lines);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  r.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(h);
  curl_slist_free_all(lines);
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "B:/new/t");
  EXPECT_TRUE(a.requests().empty());
}

TEST_F(CookiesRedirectTest, AReplacementNamingAGroupThePatternLacksStopsTheStart) {
  Settings s;
  s.redirects = {redirect_rule({{"comment", "three"},
                                {"from", "^http://old\\.example/(.*)$"},
                                {"to", "http://new.example/$3"}})};
  const int port = qvtest::free_port();
  const std::string config = dir.write("quorvelin.xml", config_text(s, port, dir));
  const std::string section = dir.copy_sample("section.xml");
  auto r = qvtest::run(
      {qvtest::daemon_path(), "-c", config, "-s", section, "-f", "-l", dir.file("native.log")});
  // The refusal is a fatal configuration error: the process stops through the orderly stop.
  EXPECT_TRUE(contains(r.out, "System Unstable: Please Restart")) << r.out << r.err;
  EXPECT_TRUE(
      contains(qvtest::read_file(dir.file("native.log")),
               "section redirect, redirect rule 1 (three): field to: refers to group $3, but "
               "from captures only 1"))
      << qvtest::read_file(dir.file("native.log")) << r.out << r.err;
  EXPECT_FALSE(qvtest::accepts_connections(port));
}

}  // namespace

// URL commands end to end: the real daemon with a configuration derived from the sample, an
// origin server of the test's own on loopback, libcurl as the browser and raw sockets for the
// commands no browser would send (brackets in a host name, a transparent Host line).
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "curl_reply.h"
#include "daemon.h"
#include "harness.h"
#include "origin_server.h"
#include "raw_exchange.h"

namespace {

using qvtest::body_of;
using qvtest::collect;
using qvtest::contains;
using qvtest::Daemon;
using qvtest::exchange;
using qvtest::log_records;
using qvtest::OriginResponse;
using qvtest::OriginServer;
using qvtest::remove_children;
using qvtest::Reply;
using qvtest::set_child;
using qvtest::set_children;
using qvtest::status_line;

// Pages the commands can ask for: "hello" only for requests the profile rules find to be for
// 127.0.0.1, "secret" only for requests carrying the command "mark".
constexpr const char* kHelloPage = "hello from a template";
constexpr const char* kSecretPage = "only with the mark";

std::string config_text(const std::string& rights, int port, const qvtest::TempDir& dir) {
  pugi::xml_document doc;
  EXPECT_TRUE(qvtest::sample_config_load(doc));
  pugi::xml_node root = doc.child("quorvelin");
  pugi::xml_node general = root.child("general");
  remove_children(general, "properties");

  pugi::xml_node templates = root.child("templates");
  set_child(templates, "directory", dir.path());
  remove_children(templates, "template");
  const struct {
    const char* name;
    const char* body;
    const char* profile;
  } pages[] = {{"hello", kHelloPage, "local"}, {"secret", kSecretPage, "marked"}};
  for (const auto& page : pages) {
    dir.write(std::string(page.name) + ".html", page.body);
    set_children(templates.append_child("template"), {{"enabled", "true"},
                                                      {"comment", ""},
                                                      {"groups", ""},
                                                      {"profiles", page.profile},
                                                      {"name", page.name},
                                                      {"file", std::string(page.name) + ".html"},
                                                      {"mime", "text/plain"},
                                                      {"code", "-1"},
                                                      {"skip", "false"},
                                                      {"parse", "false"}});
  }

  pugi::xml_node profiles = root.child("profiles");
  remove_children(profiles, "profile");
  const struct {
    const char* host;
    const char* commands;
    const char* add;
  } rules[] = {{"^127\\.0\\.0\\.1$", "", "local"}, {"", "mark", "marked"}};
  for (const auto& rule : rules) {
    pugi::xml_node p = profiles.append_child("profile");
    set_children(p, {{"enabled", "true"},
                     {"comment", "test rule"},
                     {"log", "false"},
                     {"groups", ""},
                     {"profiles", ""},
                     {"protocol", ""},
                     {"host", rule.host},
                     {"file", ""},
                     {"mime", ""},
                     {"ports", ""},
                     {"url_commands", rule.commands},
                     {"proxy_host", ""},
                     {"request_header", ""},
                     {"response_header", ""}});
    for (const char* window : {"month", "day", "weekday", "hour", "minute"})
      p.append_child(window).append_attribute("active") = "false";
    set_children(p, {{"recurring", "true"}, {"add_profiles", rule.add}, {"remove_profiles", ""}});
  }

  qvtest::single_client_config(root, port, rights);
  std::ostringstream out;
  doc.save(out);
  return out.str();
}

class UrlCommands : public testing::Test {
 protected:
  void start(const std::string& rights = "proxy,transparent,host,commands") {
    daemon_ =
        std::make_unique<Daemon>(dir_, [&](int port) { return config_text(rights, port, dir_); });
    ASSERT_TRUE(daemon_->ready());
    origin_.on_default([](const qvtest::OriginRequest& r) {
      return OriginResponse::text(200, "origin " + r.path + "\n");
    });
  }

  Reply fetch(const std::string& url, const std::function<void(CURL*)>& extra = nullptr) {
    return qvtest::proxy_fetch(qvtest::loopback_proxy(daemon_->port()), url, extra);
  }

  // The origin's authority, and a URL on it with `commands` in front of its host.
  std::string origin_authority() const { return "127.0.0.1:" + std::to_string(origin_.port()); }
  std::string url(const std::string& commands, const std::string& path) const {
    return "http://" + commands + origin_authority() + path;
  }

  // The first access record that names `url`, "" when none comes.
  std::string access_record(const std::string& url) {
    std::string found;
    qvtest::eventually([&] {
      for (const std::string& line : log_records(daemon_->access_log())) {
        if (contains(line, " " + url + " ")) found = line;
      }
      return !found.empty();
    });
    return found;
  }

  qvtest::TempDir dir_;
  OriginServer origin_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(UrlCommands, AreStrippedBeforeAnythingReadsTheHost) {
  start();
  const struct {
    const char* what;
    std::function<std::string()> request;  // the raw request, "" for curl's proxy request
  } cases[] = {
      {"proxy request", nullptr},
      {"transparent request",
       [&] {
         return "GET /page HTTP/1.1\r\nHost: XX--Mark." + origin_authority() +
                "\r\nConnection: close\r\n\r\n";
       }},
  };
  for (const auto& t : cases) {
    size_t before = origin_.requests().size();
    std::string body;
    if (t.request) {
      std::string response = exchange(daemon_->port(), t.request());
      EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK") << t.what << "\n" << response;
      body = body_of(response);
    } else {
      Reply r = fetch(url("xx--mark.", "/page"));
      EXPECT_EQ(r.code, CURLE_OK) << t.what;
      EXPECT_EQ(r.status, 200) << t.what;
      body = r.body;
    }
    EXPECT_EQ(body, "origin /page\n") << t.what;
    ASSERT_TRUE(origin_.wait_requests(before + 1)) << t.what;
    qvtest::OriginRequest seen = origin_.last_request();
    EXPECT_EQ(seen.path, "/page") << t.what;
    EXPECT_EQ(seen.header("Host"), origin_authority()) << t.what;
    EXPECT_FALSE(contains(seen.target, "xx--")) << t.what;
  }
  // Both requests are logged for the plain URL, and their commands in the native log.
  std::string plain = "http://" + origin_authority() + "/page";
  qvtest::eventually([&] { return log_records(daemon_->access_log()).size() >= 2; });
  std::vector<std::string> logged = log_records(daemon_->access_log());
  ASSERT_EQ(logged.size(), 2u);
  for (const std::string& line : logged) {
    EXPECT_TRUE(contains(line, " GET " + plain + " ")) << line;
    EXPECT_FALSE(contains(line, "xx--")) << line;
  }
  std::string native = daemon_->native_log();
  EXPECT_TRUE(contains(native, "command: mark")) << native;
  EXPECT_TRUE(contains(native, "command: Mark")) << native;
}

TEST_F(UrlCommands, ARefusedRequestIsLoggedWithoutItsCommands) {
  start("transparent,host,commands");  // no proxy requests
  Reply r = fetch(url("xx--mark.", "/page"));
  EXPECT_EQ(r.code, CURLE_OK);
  std::string record = access_record("http://" + origin_authority() + "/page");
  EXPECT_TRUE(contains(record, "TCP_DENIED/403")) << record;
  EXPECT_FALSE(contains(daemon_->access_log(), "xx--")) << daemon_->access_log();
  EXPECT_TRUE(origin_.requests().empty());
}

TEST_F(UrlCommands, TheTemplateCommandAnswersWithThePage) {
  start();
  const struct {
    std::string commands;
    std::string body;  // "" for the built-in page that names no template
  } cases[] = {
      // The page is chosen by the profile rules, which see the host without the commands.
      {"xx--template[hello].", kHelloPage},
      // Any command can select profiles.
      {"xx--mark.xx--template[secret].", kSecretPage},
      {"xx--template[secret].", ""},
      {"xx--template[nosuch].", ""},
      {"xx--template.", ""},
      {"xx--template[].", ""},
  };
  for (const auto& t : cases) {
    std::string response =
        exchange(daemon_->port(), "GET " + url(t.commands, "/") + " HTTP/1.1\r\nHost: " +
                                      origin_authority() + "\r\nProxy-Connection: close\r\n\r\n");
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK") << t.commands << "\n" << response;
    if (!t.body.empty()) {
      EXPECT_EQ(body_of(response), t.body) << t.commands;
    } else {
      EXPECT_FALSE(body_of(response).empty()) << t.commands;
      EXPECT_FALSE(contains(response, kHelloPage) || contains(response, kSecretPage)) << t.commands;
    }
  }
  EXPECT_TRUE(origin_.requests().empty());
}

TEST_F(UrlCommands, WithoutTheRightTheCommandsHaveNoEffect) {
  start("proxy,transparent,host");
  std::string response = exchange(daemon_->port(), "GET " + url("xx--template[hello].", "/page") +
                                                       " HTTP/1.1\r\nHost: " + origin_authority() +
                                                       "\r\nProxy-Connection: close\r\n\r\n");
  EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK") << response;
  EXPECT_EQ(body_of(response), "origin /page\n");
  ASSERT_TRUE(origin_.wait_requests(1));
  EXPECT_EQ(origin_.last_request().header("Host"), origin_authority());

  // Commands in the Referer are no commands either: no redirect, the page itself, and the
  // Referer without them.
  Reply r = fetch(url("", "/page"), [](CURL* h) {
    curl_easy_setopt(h, CURLOPT_REFERER, "http://xx--mark.elsewhere.example/");
  });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "origin /page\n");
  ASSERT_TRUE(origin_.wait_requests(2));
  EXPECT_EQ(origin_.last_request().header("Host"), origin_authority());
  EXPECT_EQ(origin_.last_request().header("Referer"), "http://elsewhere.example/");
}

TEST_F(UrlCommands, AGetWhoseRefererCarriesCommandsIsRedirectedToCarryThem) {
  start();
  const struct {
    const char* referer;
    std::string location;
  } cases[] = {
      {"http://xx--mark.elsewhere.example/a", url("xx--mark.", "/page?q=1")},
      {"http://XX--Mark.xx--bypass%5B+f%5D.elsewhere.example/a",
       url("xx--Mark.xx--bypass[+f].", "/page?q=1")},
  };
  for (const auto& t : cases) {
    Reply r = fetch(url("", "/page?q=1"),
                    [&](CURL* h) { curl_easy_setopt(h, CURLOPT_REFERER, t.referer); });
    EXPECT_EQ(r.code, CURLE_OK) << t.referer;
    EXPECT_EQ(r.status, 302) << t.referer;
    EXPECT_EQ(r.header("Location"), t.location) << t.referer;
    EXPECT_EQ(r.header("Content-Length"), "0") << t.referer;
    EXPECT_TRUE(r.body.empty()) << t.referer;
  }
  EXPECT_TRUE(origin_.requests().empty());
  // Where the redirect points is served with the commands, the Referer still naming the page
  // the user came from (without its commands).
  Reply again = fetch(cases[0].location,
                      [&](CURL* h) { curl_easy_setopt(h, CURLOPT_REFERER, cases[0].referer); });
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "origin /page?q=1\n");
  ASSERT_TRUE(origin_.wait_requests(1));
  EXPECT_EQ(origin_.last_request().header("Referer"), "http://elsewhere.example/a");
}

TEST_F(UrlCommands, APostTakesTheRefererCommandsWithoutARedirect) {
  start();
  const struct {
    const char* referer;
    long status;
    std::string body;
    bool reaches_origin;
  } cases[] = {
      {"http://xx--mark.elsewhere.example:8080/form", 200, "origin /submit\n", true},
      {"http://xx--mark.xx--template%5Bsecret%5D.elsewhere.example/form", 200, kSecretPage, false},
  };
  for (const auto& t : cases) {
    size_t before = origin_.requests().size();
    Reply r = fetch(url("", "/submit"), [&](CURL* h) {
      curl_easy_setopt(h, CURLOPT_REFERER, t.referer);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "a=1");
    });
    EXPECT_EQ(r.code, CURLE_OK) << t.referer;
    EXPECT_EQ(r.status, t.status) << t.referer;
    EXPECT_EQ(r.body, t.body) << t.referer;
    if (t.reaches_origin) {
      ASSERT_TRUE(origin_.wait_requests(before + 1)) << t.referer;
      qvtest::OriginRequest seen = origin_.last_request();
      EXPECT_EQ(seen.method, "POST");
      EXPECT_EQ(seen.body, "a=1");
      // The Referer goes on without the commands, its rest encoded.
      EXPECT_EQ(seen.header("Referer"), "http://elsewhere.example%3a8080/form");
    } else {
      EXPECT_EQ(origin_.requests().size(), before) << t.referer;
    }
  }
}

TEST_F(UrlCommands, AServersRedirectKeepsTheCommands) {
  start();
  const struct {
    std::string location;
    std::string expected;  // with the commands put back
  } cases[] = {
      {"/next", url("xx--mark.", "/next")},
      {"sibling", url("xx--mark.", "/dir/sibling")},
      {"http://127.0.0.1:" + std::to_string(origin_.port()) + "/other", url("xx--mark.", "/other")},
  };
  for (const auto& t : cases) {
    OriginResponse moved = OriginResponse::text(302, "");
    moved.headers.emplace_back("Location", t.location);
    origin_.on("/dir/moved", moved);
    Reply r = fetch(url("xx--mark.", "/dir/moved"));
    EXPECT_EQ(r.code, CURLE_OK) << t.location;
    EXPECT_EQ(r.status, 302) << t.location;
    EXPECT_EQ(r.header("Location"), t.expected) << t.location;
  }
  // A request without commands gets the server's target as it was.
  Reply r = fetch(url("", "/dir/moved"));
  EXPECT_EQ(r.header("Location"), cases[2].location);
}

TEST_F(UrlCommands, CommandsWithoutAHostAreNoRequest) {
  start();
  std::string response = exchange(
      daemon_->port(),
      "GET http://xx--mark./ HTTP/1.1\r\nHost: xx--mark.\r\nProxy-Connection: close\r\n\r\n");
  EXPECT_EQ(status_line(response).substr(0, 12), "HTTP/1.1 400") << response;
  EXPECT_TRUE(origin_.requests().empty());
}

}  // namespace

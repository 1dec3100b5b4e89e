// The web interface end to end: the real daemon with a configuration in a temporary directory,
// libcurl as the administrator's browser through the proxy, a raw socket for the transparent
// prefix, and the pages checked with the HTML checker.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <pugixml.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "curl_reply.h"
#include "daemon.h"
#include "harness.h"
#include "html_check.h"
#include "interface_client.h"
#include "raw_exchange.h"

namespace {

using qvtest::contains;
using qvtest::Daemon;
using qvtest::Reply;

constexpr const char* kPassword = qvtest::kInterfacePassword;
using Request = qvtest::InterfaceRequest;

class WebInterface : public testing::Test {
 protected:
  using Edit = std::function<void(pugi::xml_node root)>;

  // `edit` changes the test configuration before the daemon reads it.
  void start(const std::string& rights = "interface,proxy,transparent", const Edit& edit = {}) {
    daemon_ = std::make_unique<Daemon>(dir_, [&](int port) {
      const std::string text = qvtest::interface_config(rights, port);
      if (!edit) return text;
      pugi::xml_document doc;
      doc.load_string(text.c_str());
      edit(doc.child("quorvelin"));
      std::ostringstream out;
      doc.save(out);
      return out.str();
    });
    ASSERT_TRUE(daemon_->ready());
  }

  Reply fetch(const std::string& path, const Request& request = {}) {
    return qvtest::interface_fetch(daemon_->port(), path, request);
  }

  // Logs in; the cookie pair to send afterwards ("login=...").
  std::string login() { return qvtest::interface_login(daemon_->port()); }

  static std::string token_in(const std::string& page) { return qvtest::form_token_in(page); }

  qvtest::TempDir dir_;
  std::unique_ptr<Daemon> daemon_;
};

bool is_login_form(const std::string& body) {
  return contains(body, "Web interface login") && contains(body, "name=\"password\"");
}

TEST_F(WebInterface, PostedCredentialsFromTheInterfaceLogIn) {
  start();
  Reply form = fetch("/config");
  ASSERT_EQ(form.code, CURLE_OK);
  EXPECT_EQ(form.status, 200);
  EXPECT_TRUE(is_login_form(form.body)) << form.body;
  EXPECT_EQ(form.header("Set-Cookie"), "");

  const std::string credentials = std::string("username=admin&password=") + kPassword;
  Reply in = fetch("/config", {.post = credentials});
  const std::string set = in.header("Set-Cookie");
  EXPECT_EQ(set.rfind("login=", 0), 0u) << in.head;
  EXPECT_TRUE(contains(set, "HttpOnly")) << set;
  EXPECT_TRUE(contains(set, "SameSite=Strict")) << set;
  // The proxy's cookie code may write the attributes in its own order and case.
  EXPECT_TRUE(std::regex_search(set, std::regex("; *path=/(;|$)", std::regex::icase))) << set;
  EXPECT_FALSE(is_login_form(in.body));
  EXPECT_TRUE(contains(in.body, "Top Menu")) << in.body;
  EXPECT_EQ(in.header("X-Frame-Options"), "DENY");

  // The cookie lets the next page in and is renewed.
  const std::string cookie = set.substr(0, set.find(';'));
  Reply again = fetch("/load", {.cookie = cookie});
  EXPECT_FALSE(is_login_form(again.body));
  EXPECT_NE(token_in(again.body), "");
  EXPECT_EQ(again.header("Set-Cookie").rfind("login=", 0), 0u);
  // A forged cookie does not.
  Reply forged = fetch("/load", {.cookie = "login=00." + std::to_string(4000000000) + ".aa"});
  EXPECT_TRUE(is_login_form(forged.body));

  // Without a Referer the same post is read-only: the form again, no cookie.
  Reply bare = fetch("/config", {.post = credentials, .referer = ""});
  EXPECT_TRUE(is_login_form(bare.body));
  EXPECT_EQ(bare.header("Set-Cookie"), "");
  // From another site likewise.
  Reply foreign = fetch("/config", {.post = credentials, .referer = "http://evil.example/"});
  EXPECT_TRUE(is_login_form(foreign.body));

  if (!qvtest::html_checker_available()) GTEST_SKIP() << "no HTML checker installed";
  const std::vector<std::string> problems = qvtest::html_problems({form.body, in.body, again.body});
  EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
}

TEST_F(WebInterface, CredentialsNeverLogInByQueryAndNeverReachALog) {
  start();
  Reply query = fetch(std::string("/config?username=admin&password=") + kPassword);
  EXPECT_TRUE(is_login_form(query.body));
  EXPECT_EQ(query.header("Set-Cookie"), "");

  Reply wrong = fetch("/config", {.post = "username=admin&password=guess-Pw-1"});
  EXPECT_TRUE(is_login_form(wrong.body));
  EXPECT_EQ(wrong.header("Set-Cookie"), "");
  ASSERT_TRUE(qvtest::eventually([&] {
    return contains(daemon_->native_log(), "web interface login failed");
  })) << daemon_->native_log();
  std::string failed;
  std::istringstream lines(daemon_->native_log());
  for (std::string line; std::getline(lines, line);)
    if (contains(line, "web interface login failed")) failed = line;
  EXPECT_TRUE(contains(failed, "127.0.0.1")) << failed;

  const std::string logs = daemon_->native_log() + daemon_->access_log() + daemon_->extended_log();
  EXPECT_FALSE(contains(logs, "guess-Pw-1"));
  EXPECT_FALSE(contains(logs, kPassword));
}

TEST_F(WebInterface, SaveThenLoadAndRefusedNames) {
  start();
  const std::string cookie = login();
  ASSERT_NE(cookie, "");
  Reply form = fetch("/save", {.cookie = cookie});
  const std::string token = token_in(form.body);
  ASSERT_NE(token, "") << form.body;

  Reply saved = fetch("/save", {.post = "filename=saved.xml&token=" + token, .cookie = cookie});
  EXPECT_TRUE(contains(saved.body, "File saved")) << saved.body;
  ASSERT_TRUE(qvtest::file_exists(dir_.file("saved.xml")));
  EXPECT_TRUE(contains(qvtest::read_file(dir_.file("saved.xml")), "admin"));

  Reply loaded =
      fetch("/load", {.post = "filename=saved.xml&overwrite=yes&token=" + token, .cookie = cookie});
  EXPECT_TRUE(contains(loaded.body, "File loaded")) << loaded.body;

  // A broken file is refused whole and the running rules stay: the login still works.
  dir_.write("broken.xml", "<quorvelin><access><allow>");
  Reply broken = fetch("/load", {.post = "filename=broken.xml&token=" + token, .cookie = cookie});
  EXPECT_TRUE(contains(broken.body, "Load failed")) << broken.body;
  EXPECT_FALSE(is_login_form(fetch("/load", {.cookie = cookie}).body));
  EXPECT_NE(login(), "");

  for (const char* name : {"..%2Foutside.xml", "%2Ftmp%2Fx.xml", "sub%2Fx.xml", "..",
                           "file%3A%2F%2F%2Fetc%2Fpasswd"}) {
    Reply refused = fetch(
        "/save", {.post = std::string("filename=") + name + "&token=" + token, .cookie = cookie});
    EXPECT_TRUE(contains(refused.body, "Refused")) << name << refused.body;
  }
  EXPECT_FALSE(qvtest::file_exists(dir_.file("../outside.xml")));

  // Without the session's token nothing is done, and the page says so.
  Reply forged = fetch("/save", {.post = "filename=forged.xml", .cookie = cookie});
  EXPECT_TRUE(contains(forged.body, "the form did not come from this interface session"))
      << forged.body;
  EXPECT_FALSE(qvtest::file_exists(dir_.file("forged.xml")));

  if (!qvtest::html_checker_available()) GTEST_SKIP() << "no HTML checker installed";
  const std::vector<std::string> problems =
      qvtest::html_problems({form.body, saved.body, broken.body, forged.body});
  EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
}

// Logging out is the cookie's expiry, so the expiring Set-Cookie must still name the login
// cookie after the proxy's cookie code has rebuilt it, and the page offers the form again even
// though the request that asked for it still carried a good cookie.
TEST_F(WebInterface, LogoutExpiresTheLoginCookieAndShowsTheForm) {
  start();
  const std::string cookie = login();
  ASSERT_NE(cookie, "");
  Reply out = fetch("/logout", {.cookie = cookie});
  EXPECT_EQ(out.status, 200);
  const std::string set = out.header("Set-Cookie");
  EXPECT_EQ(set.rfind("login=", 0), 0u) << set;
  EXPECT_NE(set.substr(0, set.find(';')), "login=") << "a pair without a value is dropped";
  EXPECT_TRUE(std::regex_search(set, std::regex("max-age=0", std::regex::icase))) << set;
  EXPECT_TRUE(contains(out.body, "You are logged out")) << out.body;
  EXPECT_TRUE(is_login_form(out.body)) << out.body;
  // The value the expiring cookie carries is no login.
  const std::string ended = set.substr(0, set.find(';'));
  EXPECT_TRUE(is_login_form(fetch("/load", {.cookie = ended}).body));
}

// The login cookie is the proxy's own: a rule that refuses every cookie must not log the
// administrator out of the interface.
TEST_F(WebInterface, CookieRulesLeaveTheInterfacesOwnCookieAlone) {
  start("interface,proxy,transparent", [](pugi::xml_node root) {
    pugi::xml_node deny = root.child("cookies-filtering").child("deny");
    qvtest::set_children(deny, {{"enabled", "true"}, {"domain", ""}, {"direction", "both"}});
  });
  const std::string cookie = login();
  ASSERT_EQ(cookie.rfind("login=", 0), 0u) << cookie;
  EXPECT_FALSE(is_login_form(fetch("/load", {.cookie = cookie}).body));
}

TEST_F(WebInterface, PagesMatchTheirNameBeforeAReadQueryOnly) {
  start();
  const std::string cookie = login();
  const std::string token = token_in(fetch("/save", {.cookie = cookie}).body);
  ASSERT_NE(token, "");
  const char* save_form = "<form action=\"save\"";
  EXPECT_TRUE(contains(fetch("/save?x=1&token=" + token, {.cookie = cookie}).body, save_form));
  EXPECT_FALSE(contains(fetch("/saves", {.cookie = cookie}).body, save_form));
  EXPECT_FALSE(contains(fetch("/sav", {.cookie = cookie}).body, save_form));
  // A query that was not read (no Referer) reaches no page.
  EXPECT_FALSE(contains(fetch("/save?x=1", {.referer = "", .cookie = cookie}).body, save_form));
}

TEST_F(WebInterface, TemplatesForAnyoneTheRestNeedsTheRight) {
  start("proxy");
  Reply logo = fetch("/template/noaccess", {.referer = ""});
  EXPECT_EQ(logo.status, 200);
  Reply page = fetch("/config");
  EXPECT_TRUE(contains(page.body, "Access denied")) << page.body;
  EXPECT_FALSE(is_login_form(page.body));
}

TEST_F(WebInterface, TheBarePrefixIsRedirected) {
  start();
  const std::string reply = qvtest::exchange(
      daemon_->port(), "GET /quorvelin.invalid HTTP/1.1\r\nHost: proxy.test\r\n\r\n");
  EXPECT_TRUE(contains(qvtest::status_line(reply), "302")) << reply;
  EXPECT_TRUE(contains(reply, "Location: quorvelin.invalid/\r\n")) << reply;
  const std::string page = qvtest::exchange(
      daemon_->port(), "GET /quorvelin.invalid/config HTTP/1.1\r\nHost: proxy.test\r\n\r\n");
  EXPECT_TRUE(is_login_form(page)) << page;
}

}  // namespace

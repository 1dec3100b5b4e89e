#include "web/login.h"

#include <gtest/gtest.h>

#include <string>

#include "base/cgimap.h"
#include "http/templates.h"

namespace {

const std::string kKey(32, 'k');
const LoginCredentials kAdmin{"admin", "secret"};
constexpr time_t kNow = 1700000000;

TEST(LoginToken, AcceptsOnlyItsOwnKeyUserPasswordAndTime) {
  const std::string token = login_token_make(kKey, kAdmin, "n1", kNow + LOGIN_LIFETIME);
  ASSERT_EQ(login_token_check(kKey, kAdmin, token, kNow), std::optional<std::string>("n1"));

  std::string tampered = token;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  std::string later = token;  // the expiry pushed on without a new mac
  later.replace(later.find('.') + 1, 1, "9");
  const struct {
    const char* what;
    std::string key;
    LoginCredentials who;
    std::string token;
    time_t now;
  } refused[] = {
      {"another proxy's key", std::string(32, 'x'), kAdmin, token, kNow},
      {"another user", kKey, {"root", "secret"}, token, kNow},
      {"a changed password", kKey, {"admin", "other"}, token, kNow},
      {"past its expiry", kKey, kAdmin, token, kNow + LOGIN_LIFETIME},
      {"a tampered mac", kKey, kAdmin, tampered, kNow},
      {"a moved expiry", kKey, kAdmin, later, kNow},
      {"no key at all", "", kAdmin, token, kNow},
      {"garbage", kKey, kAdmin, "n1..", kNow},
      {"empty", kKey, kAdmin, "", kNow},
      {"a forged token", kKey, kAdmin, "n1.9999999999." + std::string(64, 'a'), kNow},
  };
  for (const auto& t : refused)
    EXPECT_FALSE(login_token_check(t.key, t.who, t.token, t.now).has_value()) << t.what;
}

TEST(LoginToken, RenewalKeepsTheFormTokenAndANewLoginChangesIt) {
  const std::string first = form_token_make(kKey, "admin", "n1");
  EXPECT_EQ(first, form_token_make(kKey, "admin", "n1"));
  EXPECT_NE(first, form_token_make(kKey, "admin", "n2"));
  EXPECT_NE(first, form_token_make(kKey, "root", "n1"));
  EXPECT_NE(first, form_token_make(std::string(32, 'x'), "admin", "n1"));
  const std::string a = login_nonce();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, login_nonce());
}

TEST(LoginToken, SecretsCompareWhole) {
  EXPECT_TRUE(secret_matches(kKey, "secret", "secret"));
  EXPECT_FALSE(secret_matches(kKey, "secret", "secre"));
  EXPECT_FALSE(secret_matches(kKey, "secret", "secretx"));
  EXPECT_FALSE(secret_matches(kKey, "secret", ""));
  EXPECT_FALSE(secret_matches("", "secret", "secret"));
}

TEST(Referer, OnlyTheInterfaceOrTheProxyHost) {
  const std::string name = INTERFACE_HOSTNAME;
  const struct {
    std::string referer;
    bool allowed;
  } cases[] = {
      {"http://" + name + "/config", true},
      {"HTTP://" + name + ":80/", true},
      {"http://proxy.corp/log", true},
      {"http://proxy.corp:8080/", true},
      {"http://" + name, false},  // nothing after the host
      {"http://" + name + ".evil.example/", false},
      {"http://proxy.corp.evil.example/", false},
      {"https://evil.example/?http://" + name + "/", false},
      {"http://evil.example/" + name + "/", false},
      {"", false},
  };
  for (const auto& t : cases)
    EXPECT_EQ(interface_referer_allowed(t.referer, "proxy.corp"), t.allowed) << t.referer;
  // Without a proxy host name only the interface's own counts.
  EXPECT_FALSE(interface_referer_allowed("http:///", ""));
  EXPECT_TRUE(interface_referer_allowed("http://" + name + "/", ""));
}

TEST(LoginCookie, ParsedAndWrittenSafely) {
  EXPECT_EQ(login_cookie_value("a=1; login=t.1.x; b=2"), "t.1.x");
  EXPECT_EQ(login_cookie_value("xlogin=bad; login=good"), "good");
  EXPECT_EQ(login_cookie_value("a=1"), "");
  const std::string set = login_cookie("tok", kNow + LOGIN_LIFETIME);
  EXPECT_EQ(set.rfind("login=tok; Path=/;", 0), 0u) << set;
  for (const char* part : {"HttpOnly", "SameSite=Strict", "Max-Age=3600", "Expires="})
    EXPECT_NE(set.find(part), std::string::npos) << part;
  EXPECT_NE(logout_cookie().find("Max-Age=0"), std::string::npos);
}

TEST(FormToken, ParametersReachThePagesOnlyWithTheSessionsToken) {
  const std::string token = form_token_make(kKey, "admin", "n1");
  const struct {
    const char* what;
    CGIMap parameters;
    FormVerdict verdict;
  } cases[] = {
      {"nothing", {}, FormVerdict::none},
      {"the login form alone", {{"username", "a"}, {"password", "b"}}, FormVerdict::none},
      {"with the token", {{"filename", "x"}, {FORM_TOKEN, token}}, FormVerdict::pass},
      {"without a token", {{"filename", "x"}}, FormVerdict::forged},
      {"an empty token", {{"filename", "x"}, {FORM_TOKEN, ""}}, FormVerdict::forged},
      {"another session's",
       {{"filename", "x"}, {FORM_TOKEN, form_token_make(kKey, "admin", "n2")}},
       FormVerdict::forged},
      {"a cut token", {{"filename", "x"}, {FORM_TOKEN, token.substr(1)}}, FormVerdict::forged},
      {"login fields and more", {{"username", "a"}, {"filename", "x"}}, FormVerdict::forged},
  };
  for (const auto& t : cases)
    EXPECT_EQ(form_parameters_check(t.parameters, token), t.verdict) << t.what;
  EXPECT_EQ(form_parameters_check({{"filename", "x"}, {FORM_TOKEN, ""}}, ""), FormVerdict::forged);
}

}  // namespace

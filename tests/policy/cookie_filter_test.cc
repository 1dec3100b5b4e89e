#include "policy/cookie_filter.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/filebuf.h"
#include "config/xml.h"
#include "connection_fixture.h"
#include "harness.h"
#include "http/connection.h"
#include "http/header.h"
#include "net/socket.h"
#include "rule_builder.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Flags = std::vector<std::string>;

std::string date_text(const CookieHeader& c) {
  return c.has_expires ? cookie_date_format(c.expires) : "";
}

// ------------------------------------------------------------- parsing --

TEST(CookieHeaderTest, ParseSplitsPiecesIntoPairsAttributesAndFlags) {
  const struct Case {
    const char* value;
    Pairs pairs;
    std::string domain;
    std::string path;
    std::string expires;  // formatted; "" when none was parsed
    int version;
    Flags flags;
  } cases[] = {
      {"", {}, "", "", "", 0, {}},
      {"id=5; Path=/; HttpOnly", {{"id", "5"}}, "", "/", "", 0, {"HttpOnly"}},
      {"a=1;b=2;  c=3", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, "", "", "", 0, {}},
      // Nothing after "=": the piece goes.
      {"a=; b=2; Domain=", {{"b", "2"}}, "", "", "", 0, {}},
      // An empty name is a name like any other.
      {"=v", {{"", "v"}}, "", "", "", 0, {}},
      // Split at the first "=" only.
      {"token=abc==; x=y=z", {{"token", "abc=="}, {"x", "y=z"}}, "", "", "", 0, {}},
      // As a browser reads it: the ";" inside the quotes ends the value.
      {"q=\"a;b\"; c=1", {{"q", "\"a"}, {"c", "1"}}, "", "", "", 0, {"b\""}},
      {"$Version=1; a=1; $Path=/p; $Domain=.ex.org", {{"a", "1"}}, ".ex.org", "/p", "", 1, {}},
      {"ID=7; DOMAIN=shop.example; PATH=/cart; VERSION=2",
       {{"ID", "7"}},
       "shop.example",
       "/cart",
       "",
       2,
       {}},
      {"id=1; expires=Thu, 01-Jan-2026 00:00:00 GMT",
       {{"id", "1"}},
       "",
       "",
       "Thu, 01-Jan-2026 00:00:00 GMT",
       0,
       {}},
      // An expiry that does not read is passed on as an ordinary pair.
      {"id=1; expires=soon", {{"id", "1"}, {"expires", "soon"}}, "", "", "", 0, {}},
      {"id=1; expires=Thu, 31-Feb-2026 00:00:00 GMT",
       {{"id", "1"}, {"expires", "Thu, 31-Feb-2026 00:00:00 GMT"}},
       "",
       "",
       "",
       0,
       {}},
      {"   lead=1;;  ; Secure  ;", {{"lead", "1"}}, "", "", "", 0, {"Secure"}},
      {"a=1; version=abc", {{"a", "1"}}, "", "", "", 0, {}},
      {"a=1; version=99999999999999999999", {{"a", "1"}}, "", "", "", 2147483647, {}},
      {"a=1; version=-3x", {{"a", "1"}}, "", "", "", -3, {}},
      {"Secure; HttpOnly", {}, "", "", "", 0, {"Secure", "HttpOnly"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.value);
    CookieHeader c(tc.value);
    EXPECT_EQ(c.pairs, tc.pairs);
    EXPECT_EQ(c.domain, tc.domain);
    EXPECT_EQ(c.path, tc.path);
    EXPECT_EQ(date_text(c), tc.expires);
    EXPECT_EQ(c.version, tc.version);
    EXPECT_EQ(c.flags, tc.flags);
  }
}

TEST(CookieHeaderTest, ParseReplacesWhatTheRecordHeld) {
  CookieHeader c("a=1; domain=x; expires=Thu, 01-Jan-2026 00:00:00 GMT; Secure");
  c.Parse("b=2");
  EXPECT_EQ(c.pairs, (Pairs{{"b", "2"}}));
  EXPECT_EQ(c.domain, "");
  EXPECT_FALSE(c.has_expires);
  EXPECT_TRUE(c.flags.empty());
}

TEST(CookieHeaderTest, HugeValuesAndManyPiecesAreTakenWhole) {
  const std::string big(100000, 'v');
  CookieHeader c("big=" + big + "; path=/");
  ASSERT_EQ(c.pairs.size(), 1u);
  EXPECT_EQ(c.pairs[0].second, big);
  EXPECT_EQ(c.path, "/");

  std::string many;
  for (int i = 0; i < 5000; ++i) many += "k" + std::to_string(i) + "=v;";
  CookieHeader m(many);
  ASSERT_EQ(m.pairs.size(), 5000u);
  EXPECT_EQ(m.pairs.back(), (std::pair<std::string, std::string>{"k4999", "v"}));
}

// ------------------------------------------------------------- building --

TEST(CookieHeaderTest, BuildWritesPairsThenAttributesThenFlags) {
  const struct {
    const char* value;
    const char* built;
  } cases[] = {
      {"id=5; Path=/; HttpOnly", "id=5; path=/; HttpOnly"},
      {"ID=5; EXPIRES=Wed, 09-Jun-2021 10:18:14 GMT; DOMAIN=.ex.org; Secure; SameSite=Lax",
       "ID=5; SameSite=Lax; domain=.ex.org; expires=Wed, 09-Jun-2021 10:18:14 GMT; Secure"},
      // A four-digit year keeps its form; a two-digit one is written with four digits.
      {"id=5; expires=Wed, 09-Jun-2021 10:18:14 GMT",
       "id=5; expires=Wed, 09-Jun-2021 10:18:14 GMT"},
      {"id=5; expires=Wed, 09-Jun-21 10:18:14 GMT", "id=5; expires=Wed, 09-Jun-2021 10:18:14 GMT"},
      {"id=5; expires=Wed, 09 Jun 2021 10:18:14 GMT",
       "id=5; expires=Wed, 09-Jun-2021 10:18:14 GMT"},
      // The weekday written is worked out from the date, not copied.
      {"id=5; expires=Mon, 09-Jun-2021 10:18:14 GMT",
       "id=5; expires=Wed, 09-Jun-2021 10:18:14 GMT"},
      {"a=1; version=2; path=/x; b=2", "a=1; b=2; path=/x; version=2"},
      {"a=1; expires=soon", "a=1; expires=soon"},
      {"Secure; path=/", ""},
      {"", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    EXPECT_EQ(CookieHeader(tc.value).Build(), tc.built);
  }
}

TEST(CookieHeaderTest, WhatBuildWritesParsesBackToTheSameCookie) {
  const char* const values[] = {
      "id=5; Path=/; HttpOnly",
      "q=\"a;b\"; c=1; Secure ",
      "=v; a==; b= spaced ; version=7; $domain=.ex.org",
      "a=1; expires=Thu, 29-Feb-2024 23:59:59 GMT; expires=junk",
      "a=1; expires=Fri, 01 Jan 0999 00:00:00 GMT",
      "x=1\t; \tY=2; $Path=/a b",
  };
  for (const char* value : values) {
    SCOPED_TRACE(value);
    CookieHeader first(value);
    const std::string built = first.Build();
    CookieHeader second(built);
    EXPECT_EQ(second.pairs, first.pairs);
    EXPECT_EQ(second.domain, first.domain);
    EXPECT_EQ(second.path, first.path);
    EXPECT_EQ(second.version, first.version);
    EXPECT_EQ(second.flags, first.flags);
    EXPECT_EQ(date_text(second), date_text(first));
    EXPECT_EQ(second.Build(), built);
  }
}

// ------------------------------------------------------------- dates --

TEST(CookieDateTest, TheThreeFormsAreReadAndImpossibleDatesAreNot) {
  const struct {
    const char* text;
    const char* read;  // nullptr: refused
  } cases[] = {
      {"Thu, 01-Jan-2026 00:00:00 GMT", "Thu, 01-Jan-2026 00:00:00 GMT"},
      {"thu, 01-JAN-2026 07:08:09 gmt", "Thu, 01-Jan-2026 07:08:09 GMT"},
      {"Thursday, 1-January-2026 7:8:9 GMT", "Thu, 01-Jan-2026 07:08:09 GMT"},
      {"  Sun, 06 Nov 1994 08:49:37 GMT  ", "Sun, 06-Nov-1994 08:49:37 GMT"},
      {"Sun, 06-Nov-94 08:49:37 GMT", "Sun, 06-Nov-1994 08:49:37 GMT"},
      {"Sun, 01-Jan-69 00:00:00 GMT", "Wed, 01-Jan-1969 00:00:00 GMT"},
      {"Sun, 01-Jan-68 00:00:00 GMT", "Sun, 01-Jan-2068 00:00:00 GMT"},
      {"Sun, 01-Jan-00 00:00:00 GMT", "Sat, 01-Jan-2000 00:00:00 GMT"},
      {"Thu, 29-Feb-2024 12:00:00 GMT", "Thu, 29-Feb-2024 12:00:00 GMT"},
      {"Thu, 29-Feb-2023 12:00:00 GMT", nullptr},
      {"Thu, 31-Apr-2026 12:00:00 GMT", nullptr},
      {"Thu, 00-Jan-2026 12:00:00 GMT", nullptr},
      {"Thu, 01-Jan-2026 24:00:00 GMT", nullptr},
      {"Thu, 01-Jan-2026 23:60:00 GMT", nullptr},
      {"Thu, 01-Jan-2026 23:00:60 GMT", nullptr},
      {"Thu, 01-Jan-2026 00:00:00", nullptr},
      {"Thu, 01-Jan-2026 00:00:00 GMT+1", nullptr},
      {"Thu, 01-Jan-2026 00:00:00 UTC", nullptr},
      {"Thu, 01-Jan-026 00:00:00 GMT", nullptr},
      {"Thu, 01-Jan-20266 00:00:00 GMT", nullptr},
      {"Thu, 01-Foo-2026 00:00:00 GMT", nullptr},
      {"Thu 01-Jan-2026 00:00:00 GMT", nullptr},
      {"Thu, 01 Jan 26 00:00:00 GMT", nullptr},
      {"", nullptr},
      {"Thu,", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    tm t{};
    const bool read = cookie_date_parse(tc.text, &t);
    EXPECT_EQ(read, tc.read != nullptr);
    if (read && tc.read != nullptr) {
      EXPECT_EQ(cookie_date_format(t), tc.read);
    }
  }
}

TEST(CookieDateTest, TheGmtCalendarAgreesWithTheSystemsForEveryKindOfDay) {
  const time_t points[] = {0,          -1,         86399,        951782400,   951868800,
                           1700000000, 4102444800, 253402300799, -2208988800, 1234567890};
  for (time_t point : points) {
    SCOPED_TRACE(point);
    tm ours = cookie_time_gmt(point);
    tm system{};
    ASSERT_NE(gmtime_r(&point, &system), nullptr);
    EXPECT_EQ(ours.tm_year, system.tm_year);
    EXPECT_EQ(ours.tm_mon, system.tm_mon);
    EXPECT_EQ(ours.tm_mday, system.tm_mday);
    EXPECT_EQ(ours.tm_wday, system.tm_wday);
    EXPECT_EQ(ours.tm_yday, system.tm_yday);
    EXPECT_EQ(ours.tm_hour, system.tm_hour);
    EXPECT_EQ(ours.tm_min, system.tm_min);
    EXPECT_EQ(ours.tm_sec, system.tm_sec);
  }
  EXPECT_EQ(cookie_date_format(cookie_time_gmt(0)), "Thu, 01-Jan-1970 00:00:00 GMT");
}

TEST(CookieDateTest, NeitherTheTimeZoneNorTheLocaleChangesADate) {
  const char* saved_tz = std::getenv("TZ");
  std::string tz_before = saved_tz ? saved_tz : "";
  std::string locale_before = std::setlocale(LC_ALL, nullptr);
  setenv("TZ", "Pacific/Chatham", 1);
  tzset();
  std::setlocale(LC_ALL, "C.UTF-8");
  tm t{};
  ASSERT_TRUE(cookie_date_parse("Sat, 31-Dec-2039 23:59:59 GMT", &t));
  EXPECT_EQ(cookie_date_format(t), "Sat, 31-Dec-2039 23:59:59 GMT");
  EXPECT_EQ(cookie_date_format(cookie_time_gmt(2208988799)), "Sat, 31-Dec-2039 23:59:59 GMT");
  if (saved_tz)
    setenv("TZ", tz_before.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  std::setlocale(LC_ALL, locale_before.c_str());
}

TEST(CookieHeaderTest, ACookieWithoutExpiryCountsAsExpiringIn1970) {
  for (const char* value : {"id=1", "id=1; expires=never"}) {
    CookieHeader c(value);
    EXPECT_FALSE(c.has_expires);
    EXPECT_EQ(cookie_date_format(c.expires), "Thu, 01-Jan-1970 00:00:00 GMT");
  }
}

// ------------------------------------------------------------- rules --

// Cookie rules: every field neutral unless given; a time field given a value is switched on.
const qvtest::RuleBuilder kRule(
    {"enabled", "comment", "groups", "profiles", "year", "month", "day", "weekday", "hour",
     "minute", "domain", "path", "direction", "recurring"},
    {{"enabled", "true"}, {"direction", "both"}, {"recurring", "false"}},
    {"year", "month", "day", "weekday", "hour", "minute"});

using qvtest::Connection;

class CookieFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_EQ(sectionxml_load(qvtest::source_dir() + "/etc/section.xml", &error), 1) << error;
    section = std::make_unique<CookieSection>();
    cookie_section = section.get();
    c = qvtest::new_connection();
    request("GET http://shop.example/ads/banner?x=1 HTTP/1.1\r\nHost: shop.example\r\n\r\n");
    cookie_line_filter.add(cookie_filter_line);
  }
  void TearDown() override {
    cookie_line_filter.remove(cookie_filter_line);
    cookie_section = nullptr;
  }

  void load(bool enabled, bool allow_first, const std::string& rules) {
    std::string error;
    std::string path =
        dir.write("c.xml", std::string("<quorvelin><cookies-filtering><enabled>") +
                               (enabled ? "true" : "false") + "</enabled><allow_first>" +
                               (allow_first ? "true" : "false") + "</allow_first>" + rules +
                               "</cookies-filtering></quorvelin>");
    ASSERT_EQ(config_load(1, path, &error), 1) << error;
  }

  void request(const char* head) {
    c->header.reset(http_header_parse_request(head));
    ASSERT_NE(c->header, nullptr) << head;
  }

  bool keeps(Side side, const char* value) {
    return section->check(side, c.get(), CookieHeader(value));
  }

  qvtest::TempDir dir;
  std::unique_ptr<CookieSection> section;
  Connection c;
};

TEST_F(CookieFilterTest, RulesChooseCookiesByDirectionDomainPathAndExpiry) {
  const struct Case {
    const char* what;
    std::string rules;
    Side side;
    const char* value;
    bool kept;
  } cases[] = {
      {"incoming tracker domain", kRule.deny({{"direction", "incoming"}, {"domain", "tracker"}}),
       Side::response, "id=1; domain=.tracker.example", false},
      {"other domain", kRule.deny({{"direction", "incoming"}, {"domain", "tracker"}}),
       Side::response, "id=1; domain=.news.example", true},
      {"outgoing left alone by an incoming rule",
       kRule.deny({{"direction", "incoming"}, {"domain", "tracker"}}), Side::request, "id=1", true},
      {"outgoing removed", kRule.deny({{"direction", "outgoing"}}), Side::request, "id=1; b=2",
       false},
      {"incoming left alone by an outgoing rule", kRule.deny({{"direction", "outgoing"}}),
       Side::response, "id=1", true},
      // Outgoing cookies have no domain, path or expiry: those conditions do not apply.
      {"outgoing chosen by direction alone",
       kRule.deny({{"direction", "both"}, {"domain", "^nomatch$"}, {"year", "2030,2099"}}),
       Side::request, "id=1", false},
      {"expiry inside the years", kRule.deny({{"year", "2030,2099"}}), Side::response,
       "id=1; expires=Tue, 01-Jan-2030 00:00:00 GMT", false},
      {"expiry at the end of the years", kRule.deny({{"year", "2030,2099"}}), Side::response,
       "id=1; expires=Thu, 31-Dec-2099 23:59:59 GMT", false},
      {"expiry before the years", kRule.deny({{"year", "2030,2099"}}), Side::response,
       "id=1; expires=Mon, 31-Dec-2029 23:59:59 GMT", true},
      {"no expiry is before the years", kRule.deny({{"year", "2030,2099"}}), Side::response, "id=1",
       true},
      {"no expiry counts as 1970", kRule.deny({{"year", "1970,1970"}}), Side::response, "id=1",
       false},
      {"unreadable expiry counts as 1970", kRule.deny({{"year", "1970,1970"}}), Side::response,
       "id=1; expires=tomorrow", false},
      {"recurring months", kRule.deny({{"month", "june,august"}, {"recurring", "true"}}),
       Side::response, "id=1; expires=Sun, 05-Jul-2037 00:00:00 GMT", false},
      {"recurring months outside", kRule.deny({{"month", "june,august"}, {"recurring", "true"}}),
       Side::response, "id=1; expires=Sun, 05-Sep-2027 00:00:00 GMT", true},
      // A cookie that names no domain belongs to the host that set it.
      {"host-only cookie", kRule.deny({{"domain", "^shop\\.example$"}}), Side::response, "id=1",
       false},
      {"host-only cookie of another host", kRule.deny({{"domain", "^tracker\\."}}), Side::response,
       "id=1", true},
      {"domain attribute wins over the host", kRule.deny({{"domain", "^shop\\.example$"}}),
       Side::response, "id=1; domain=.other.example", true},
      // The root's dot names the same domain.
      {"domain attribute with the root's dot", kRule.deny({{"domain", "^tracker\\.example$"}}),
       Side::response, "id=1; domain=tracker.example.", false},
      // ... and one that names no path to the directory of the request.
      {"default path", kRule.deny({{"path", "^/ads$"}}), Side::response, "id=1", false},
      {"path attribute", kRule.deny({{"path", "^/ads$"}}), Side::response, "id=1; path=/", true},
      {"disabled rule", kRule.deny({{"enabled", "false"}}), Side::response, "id=1", true},
      {"profile selector without the profile", kRule.deny({{"profiles", "kids"}}), Side::response,
       "id=1", true},
      {"deny overridden by a later allow",
       kRule.deny({{"domain", "example"}}) + kRule.allow({{"domain", "^shop\\."}}), Side::response,
       "id=1", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    load(true, false, tc.rules);
    EXPECT_EQ(keeps(tc.side, tc.value), tc.kept);
  }
}

TEST_F(CookieFilterTest, AllowFirstKeepsOnlyWhatAnAllowRuleNames) {
  load(true, true,
       kRule.allow({{"profiles", "staff"}}) +
           kRule.deny({{"direction", "incoming"}, {"domain", "tracker"}}));
  EXPECT_FALSE(keeps(Side::response, "id=1")) << "no profile, no allow rule";
  c->profiles = StringList("staff", ',');
  EXPECT_TRUE(keeps(Side::response, "id=1"));
  EXPECT_TRUE(keeps(Side::request, "id=1"));
  EXPECT_FALSE(keeps(Side::response, "id=1; domain=tracker.example"));
}

TEST_F(CookieFilterTest, BypassAndADisabledSectionLetEverythingPass) {
  load(true, false, kRule.deny({}));
  EXPECT_FALSE(keeps(Side::response, "id=1"));
  c->bypass = BYPASS_COOKIEFILTER;
  EXPECT_TRUE(keeps(Side::response, "id=1"));
  EXPECT_TRUE(keeps(Side::request, "id=1"));
  c->bypass = BYPASS_ALL & ~BYPASS_COOKIEFILTER;
  EXPECT_FALSE(keeps(Side::response, "id=1"));
  load(false, false, kRule.deny({}));
  EXPECT_TRUE(keeps(Side::response, "id=1"));
}

TEST_F(CookieFilterTest, WithoutAConnectionNoSelectorAcceptsAndNoHostStandsIn) {
  load(true, false,
       kRule.deny({{"profiles", "kids"}}) + kRule.deny({{"domain", "^$"}, {"path", "^/$"}}));
  EXPECT_FALSE(section->check(Side::response, nullptr, CookieHeader("id=1")))
      << "the second rule sees an empty domain and the root path";
  EXPECT_TRUE(section->check(Side::response, nullptr, CookieHeader("id=1; domain=a.example")));
}

// ------------------------------------------------------------- the head writer --

std::string written(HEADER* head, CONNECTION_T* c, int kind) {
  Filebuf buf;
  header_send_filebuf(&buf, head, c, kind);
  return std::string(buf.view());
}

TEST_F(CookieFilterTest, TheHeadWriterDropsRebuildsOrKeepsCookieLines) {
  load(true, false, kRule.deny({{"direction", "incoming"}, {"domain", "tracker"}}));
  std::unique_ptr<HEADER> response(
      http_header_parse_response("HTTP/1.1 200 OK\r\n"
                                 "Set-Cookie: id=5; Path=/; HttpOnly\r\n"
                                 "Set-Cookie: t=1; Domain=.tracker.example\r\n"
                                 "Set-Cookie: Secure\r\n"
                                 "Content-Length: 0\r\n\r\n"));
  ASSERT_NE(response, nullptr);
  const std::string out = written(response.get(), c.get(), 2);
  EXPECT_NE(out.find("Set-Cookie: id=5; path=/; HttpOnly\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("tracker"), std::string::npos) << out;
  EXPECT_NE(out.find("Set-Cookie: Secure\r\n"), std::string::npos) << "no pairs: as received";

  request(
      "GET http://shop.example/ HTTP/1.1\r\nHost: shop.example\r\n"
      "Cookie: version=0; path=/x; id=5\r\n\r\n");
  const std::string sent = written(c->header.get(), c.get(), 0);
  EXPECT_NE(sent.find("Cookie: version=0; path=/x; id=5\r\n"), std::string::npos)
      << "a client's cookies named like attributes go on as they came: " << sent;

  load(true, false, kRule.deny({{"direction", "outgoing"}}));
  EXPECT_EQ(written(c->header.get(), c.get(), 0).find("Cookie:"), std::string::npos);
}

TEST_F(CookieFilterTest, TheFilterLineAnswersForEachKindOfLine) {
  load(true, false, kRule.deny({{"direction", "outgoing"}, {"profiles", "kids"}}));
  std::string rebuilt;
  EXPECT_EQ(cookie_filter_line(c.get(), Side::response, "a=1; Path=/", &rebuilt), 2);
  EXPECT_EQ(rebuilt, "a=1; path=/");
  EXPECT_EQ(cookie_filter_line(c.get(), Side::response, "HttpOnly", &rebuilt), 1);
  EXPECT_EQ(cookie_filter_line(c.get(), Side::request, "a=1; Path=/", &rebuilt), 1);
  c->profiles = StringList("kids", ',');
  EXPECT_EQ(cookie_filter_line(c.get(), Side::request, "a=1", &rebuilt), 0);
  EXPECT_EQ(cookie_filter_line(c.get(), Side::response, "a=1", &rebuilt), 2);
}

TEST_F(CookieFilterTest, TheSampleRulesLoadAndLetEveryCookiePass) {
  std::string error;
  ASSERT_EQ(config_load(3, qvtest::source_dir() + "/etc/quorvelin.xml", &error), 1) << error;
  EXPECT_TRUE(keeps(Side::response, "id=1; domain=.doubleclick.net"));
  EXPECT_TRUE(keeps(Side::request, "id=1"));
}

// ------------------------------------------------------------- the page --

TEST_F(CookieFilterTest, TheCookiesPageListsSentAndReceivedCookiesEscaped) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  c->client = std::make_unique<Socket>(pair[0]);
  request(
      "GET http://shop.example/<b>?x HTTP/1.1\r\nHost: shop.example\r\n"
      "Cookie: sid=<script>; lang=en\r\n\r\n");
  c->rheader.reset(http_header_parse_response(
      "HTTP/1.1 200 OK\r\n"
      "Set-Cookie: id=5; Domain=.shop.example; Path=/; Expires=Wed, 09-Jun-21 10:18:14 GMT; "
      "Secure\r\n\r\n"));
  ASSERT_NE(c->rheader, nullptr);
  EXPECT_EQ(interface_cookies_show(c.get()), 1);
  c->client.reset();  // closes the proxy's end
  std::string page;
  char buf[4096];
  ssize_t n;
  while ((n = read(pair[1], buf, sizeof buf)) > 0) page.append(buf, static_cast<size_t>(n));
  close(pair[1]);
  const size_t body = page.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(page.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(page.find("Content-Length: " + std::to_string(page.size() - body - 4) + "\r\n"),
            std::string::npos);
  EXPECT_NE(page.find("Cookies for shop.example/&lt;b&gt;?x"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  const size_t sent = page.find("Sent cookie");
  const size_t received = page.find("Received cookie");
  ASSERT_NE(sent, std::string::npos);
  ASSERT_NE(received, std::string::npos);
  EXPECT_LT(sent, received);
  EXPECT_NE(
      page.find("<tr><td>sid</td><td>&lt;script&gt;</td></tr>\n<tr><td>lang</td><td>en</td></tr>\n",
                sent),
      std::string::npos);
  EXPECT_NE(
      page.find("<tr><td>id</td><td>5</td></tr>\n<tr><td>Domain</td><td>.shop.example</td></tr>\n"
                "<tr><td>Path</td><td>/</td></tr>\n"
                "<tr><td>Expires</td><td>Wed, 09-Jun-2021 10:18:14 GMT</td></tr>\n",
                received),
      std::string::npos);
  EXPECT_EQ(c->log.status, 200);
}

// A pattern that does not compile would leave its condition out and widen the rule: the whole
// configuration is refused and the running rules stay.
TEST_F(CookieFilterTest, PatternsThatDoNotCompileAreRefusedAtLoad) {
  load(true, false, kRule.deny({{"direction", "incoming"}, {"domain", "tracker"}}));
  for (const char* field : {"domain", "path"}) {
    std::string error;
    const std::string path = dir.write(
        "bad.xml",
        "<quorvelin><cookies-filtering><enabled>true</enabled><allow_first>false</allow_first>" +
            kRule.deny({{"comment", "broken"}, {field, "(x"}}) +
            "</cookies-filtering></quorvelin>");
    EXPECT_NE(config_load(1, path, &error), 1) << field;
    EXPECT_EQ(error, std::string("section cookies-filtering, deny rule 1 (broken): field ") +
                         field + ": does not compile as a regular expression");
  }
  EXPECT_FALSE(keeps(Side::response, "id=1; domain=.tracker.example"));
  EXPECT_TRUE(keeps(Side::response, "id=1; domain=.news.example"));
}

}  // namespace

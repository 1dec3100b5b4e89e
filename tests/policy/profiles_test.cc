#include "policy/profiles.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/general.h"
#include "config/xml.h"
#include "connection_fixture.h"
#include "core/options.h"
#include "harness.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "net/socket.h"
#include "rule_builder.h"

namespace {

// ------------------------------------------------------------- helpers --

// One profile rule: every field neutral unless overridden. A time field given a value is
// switched on; the others are written switched off.
const qvtest::RuleBuilder kRule({"enabled",
                                 "comment",
                                 "log",
                                 "groups",
                                 "profiles",
                                 "protocol",
                                 "host",
                                 "file",
                                 "mime",
                                 "ports",
                                 "url_commands",
                                 "proxy_host",
                                 "request_header",
                                 "response_header",
                                 "month",
                                 "day",
                                 "weekday",
                                 "hour",
                                 "minute",
                                 "recurring",
                                 "add_profiles",
                                 "remove_profiles"},
                                {{"enabled", "true"}, {"log", "false"}, {"recurring", "true"}},
                                {"month", "day", "weekday", "hour", "minute"});
std::string rule(const qvtest::RuleValues& f) {
  return kRule("profile", f);
}

// A local calendar time: month 0-11, weekday 0 = Sunday.
tm at(int month, int day, int weekday, int hour, int minute) {
  tm t{};
  t.tm_year = 124;
  t.tm_mon = month;
  t.tm_mday = day;
  t.tm_wday = weekday;
  t.tm_hour = hour;
  t.tm_min = minute;
  return t;
}

using qvtest::Connection;

std::vector<std::string> names(const StringList& list) {
  return {list.begin(), list.end()};
}

// A request's URL commands by name, without options.
UrlCommandList commands_named(const StringList& names) {
  UrlCommandList list;
  for (const std::string& name : names) list.push_back({name, std::nullopt});
  return list;
}

class ProfilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_EQ(sectionxml_load(qvtest::source_dir() + "/etc/section.xml", &error), 1) << error;
    section = std::make_unique<ProfileSection>();
    profile_section = section.get();
    c = qvtest::new_connection();
  }
  void TearDown() override {
    profile_section = nullptr;
    options().proxy_host[0] = '\0';
  }

  void load(const std::string& rules) {
    std::string error;
    std::string path =
        dir.write("c.xml", "<quorvelin><profiles>" + rules + "</profiles></quorvelin>");
    ASSERT_EQ(config_load(1, path, &error), 1) << error;
  }

  void request(const char* head) {
    c->header.reset();
    c->header.reset(http_header_parse_request(head));
    ASSERT_NE(c->header, nullptr) << head;
  }
  void response(const char* head) {
    c->rheader.reset();
    c->rheader.reset(http_header_parse_response(head));
    ASSERT_NE(c->rheader, nullptr) << head;
  }

  std::vector<std::string> update(const tm& now = at(0, 1, 1, 12, 0)) {
    section->profiles_update_at(c.get(), now);
    return names(c->profiles);
  }

  qvtest::TempDir dir;
  std::unique_ptr<ProfileSection> section;
  Connection c;
};

// ------------------------------------------------------------ selectors --

TEST(ProfileFindTest, SelectorTable) {
  struct Case {
    const char* have;
    const char* want;
    int expected;
  } cases[] = {
      {"", "", 1},        {"a", "", 1},       {"", "a", 0},     {"", "!a", 0},
      {"a", "a,b", 1},    {"b", "a,b", 1},    {"c", "a,b", 0},  {"b", "!a", 1},
      {"a", "!a", 0},     {"a,b", "!a,b", 0}, {"b", "!a,b", 1}, {"c", "!a,b", 1},
      {"a,b", "b,!a", 1}, {"A", "a", 0},      {"ab", "a", 0},   {"a", "!!a", 1},
  };
  for (const auto& k : cases)
    EXPECT_EQ(profile_find(StringList(k.have, ','), StringList(k.want, ',')), k.expected)
        << "have " << k.have << " want " << k.want;
}

TEST(GroupFindTest, DirectoryNamesCompareWithoutCaseOrBlanksBesideSeparators) {
  const char* const ann = "dn:cn=Ann,dn:ou=Staff,cn=Sales,cn=Sales;ou=Groups;dc=corp";
  struct Case {
    const char* have;
    const char* want;
    int expected;
  } cases[] = {
      {ann, "cn=Sales", 1},
      {ann, "CN=SALES", 1},
      {ann, " cn=Sales ", 1},
      {ann, "cn=Sales;ou=Groups;dc=corp", 1},
      {ann, "CN=Sales ; ou=groups;  DC=Corp", 1},
      {ann, "cn=Sales;ou=Groups", 0},
      {ann, "cn=Sales;ou=Groups;dc=corp;dc=example", 0},
      {ann, "ou=Groups", 0},
      {ann, "ou=Staff", 0},
      {ann, "dn:OU=staff", 1},
      {ann, "cn=Sal es", 0},
      {ann, "!cn=sales", 0},
      {ann, "!cn=Ops", 1},
      {ann, "cn=Ops,CN=Sales", 1},
      {"", "cn=Sales", 0},
      {"", "!cn=Sales", 0},
      {"", "", 1},
  };
  for (const auto& k : cases)
    EXPECT_EQ(group_find(StringList(k.have, ','), StringList(k.want, ',')), k.expected)
        << "have " << k.have << " want " << k.want;
  EXPECT_TRUE(group_names_equal("cn=Sales;ou=Groups", "CN=sales; OU=GROUPS"));
  EXPECT_FALSE(group_names_equal("cn=Sales", "cn=Sales;ou=Groups"));
  EXPECT_FALSE(group_names_equal("cn=Sales", "dn:cn=Sales"));
}

TEST(ProfileListTest, AddKeepsOneCopyAndSkipsEmptyNames) {
  StringList list;
  EXPECT_TRUE(profile_add(list, "a", false));
  EXPECT_FALSE(profile_add(list, "a", false));
  EXPECT_FALSE(profile_add(list, "", false));
  EXPECT_TRUE(profile_add(list, "b", false));
  EXPECT_EQ(names(list), (std::vector<std::string>{"a", "b"}));
  profile_remove(list, "a", false);
  profile_remove(list, "zz", false);
  EXPECT_EQ(names(list), (std::vector<std::string>{"b"}));
}

TEST(ProfileListTest, LogTextJoinsWithCommasAndStopsAt2045Characters) {
  EXPECT_EQ(profiles_log_text(StringList()), "");
  EXPECT_EQ(profiles_log_text(StringList("a,b", ',')), "a,b");
  StringList many;
  for (int i = 0; i < 300; ++i) many.push_back("profile" + std::to_string(i));
  std::string text = profiles_log_text(many);
  EXPECT_EQ(text.size(), 2045u);
  EXPECT_EQ(text.substr(0, 18), "profile0,profile1,");
}

// -------------------------------------------------------- time windows --

TEST_F(ProfilesTest, TimeWindowTable) {
  struct Case {
    std::map<std::string, std::string> fields;
    tm now;
    bool expected;
    const char* what;
  } cases[] = {
      {{}, at(5, 9, 6, 3, 7), true, "no window matches always"},
      // Working hours, recurring.
      {{{"weekday", "monday,friday"}, {"hour", "h09,h17"}},
       at(3, 6, 6, 10, 0),
       false,
       "Saturday 10:00"},
      {{{"weekday", "monday,friday"}, {"hour", "h09,h17"}},
       at(3, 3, 3, 17, 59),
       true,
       "Wednesday 17:59"},
      {{{"weekday", "monday,friday"}, {"hour", "h09,h17"}},
       at(3, 3, 3, 18, 0),
       false,
       "Wednesday 18:00"},
      {{{"weekday", "monday,friday"}, {"hour", "h09,h17"}},
       at(3, 3, 3, 9, 0),
       true,
       "Wednesday 09:00"},
      {{{"weekday", "monday,friday"}, {"hour", "h09,h17"}},
       at(3, 3, 3, 8, 59),
       false,
       "Wednesday 08:59"},
      {{{"weekday", "monday,friday"}}, at(3, 1, 1, 0, 0), true, "Monday is the first weekday"},
      {{{"weekday", "monday,friday"}}, at(3, 7, 0, 12, 0), false, "Sunday is position 0"},
      // Minutes belong to the first and last hour.
      {{{"hour", "h09,h17"}, {"minute", "m30,m15"}}, at(0, 1, 1, 9, 29), false, "09:29"},
      {{{"hour", "h09,h17"}, {"minute", "m30,m15"}}, at(0, 1, 1, 9, 30), true, "09:30"},
      {{{"hour", "h09,h17"}, {"minute", "m30,m15"}}, at(0, 1, 1, 12, 5), true, "12:05"},
      {{{"hour", "h09,h17"}, {"minute", "m30,m15"}}, at(0, 1, 1, 17, 15), true, "17:15"},
      {{{"hour", "h09,h17"}, {"minute", "m30,m15"}}, at(0, 1, 1, 17, 16), false, "17:16"},
      // Month and day positions are the calendar values.
      {{{"month", "january,january"}}, at(0, 15, 1, 12, 0), true, "January is month 0"},
      {{{"month", "january,january"}}, at(1, 15, 1, 12, 0), false, "February is not"},
      {{{"day", "day1,day1"}}, at(4, 1, 1, 12, 0), true, "the first is day 1"},
      {{{"day", "day1,day1"}}, at(4, 2, 1, 12, 0), false, "the second is not"},
      // Absolute: March 10 to May 20 as one span.
      {{{"month", "march,may"}, {"day", "day10,day20"}, {"recurring", "false"}},
       at(3, 1, 1, 12, 0),
       true,
       "absolute: 1 April lies inside"},
      {{{"month", "march,may"}, {"day", "day10,day20"}, {"recurring", "true"}},
       at(3, 1, 1, 12, 0),
       false,
       "recurring: day 1 is outside 10-20"},
      {{{"month", "march,may"}, {"day", "day10,day20"}, {"recurring", "false"}},
       at(2, 9, 1, 12, 0),
       false,
       "absolute: 9 March is before"},
      {{{"month", "march,may"}, {"day", "day10,day20"}, {"recurring", "false"}},
       at(2, 10, 1, 0, 0),
       true,
       "absolute: 10 March is the start"},
      {{{"month", "march,may"}, {"day", "day10,day20"}, {"recurring", "false"}},
       at(4, 20, 1, 23, 59),
       true,
       "absolute: 20 May is the end"},
      {{{"month", "march,may"}, {"day", "day10,day20"}, {"recurring", "false"}},
       at(4, 21, 1, 0, 0),
       false,
       "absolute: 21 May is after"},
  };
  for (const auto& k : cases) {
    auto fields = k.fields;
    fields["add_profiles"] = "hit";
    load(rule(fields));
    c->profiles.clear();
    EXPECT_EQ(update(k.now) == std::vector<std::string>{"hit"}, k.expected) << k.what;
  }
}

// ------------------------------------------------------------ conditions --

TEST_F(ProfilesTest, RequestConditionTable) {
  const char* kRequest =
      "GET http://www.Example.com:8080/files/report.zip HTTP/1.1\r\n"
      "Host: www.example.com:8080\r\nUser-Agent: Tester/1.0\r\n\r\n";
  struct Case {
    std::map<std::string, std::string> fields;
    bool expected;
  } cases[] = {
      {{{"protocol", "^http$"}}, true},
      {{{"protocol", "^ftp$"}}, false},
      {{{"host", "EXAMPLE\\.com$"}}, true},
      {{{"host", "^other\\."}}, false},
      {{{"file", "\\.zip$"}}, true},
      {{{"file", "\\.exe$"}}, false},
      {{{"ports", "8080"}}, true},
      {{{"ports", "80,443"}}, false},
      {{{"ports", "8000-8100"}}, true},
      {{{"request_header", "user-agent: tester"}}, true},
      {{{"request_header", "Cookie:"}}, false},
      // Conditions on the response fail while there is none.
      {{{"mime", "."}}, false},
      {{{"response_header", "."}}, false},
      {{{"groups", "CN=Sales"}}, false},
      {{{"profiles", "!guest"}}, false},
      {{{"enabled", "false"}}, false},
  };
  request(kRequest);
  for (const auto& k : cases) {
    auto fields = k.fields;
    fields["add_profiles"] = "hit";
    load(rule(fields));
    c->profiles.clear();
    EXPECT_EQ(update() == std::vector<std::string>{"hit"}, k.expected)
        << k.fields.begin()->first << "=" << k.fields.begin()->second;
  }
}

TEST_F(ProfilesTest, PathAndHostRulesSeeEverySpellingInItsOneForm) {
  load(rule({{"host", "^127\\.0\\.0\\.1$"}, {"file", "^/r/secret$"}, {"add_profiles", "hit"}}));
  for (const char* target : {"http://127.0.0.1/r/secret", "http://0177.1/r/%73ecret",
                             "http://2130706433./r//x/%2e%2e/secret"}) {
    request(("GET " + std::string(target) + " HTTP/1.1\r\n\r\n").c_str());
    c->profiles.clear();
    EXPECT_EQ(update(), (std::vector<std::string>{"hit"})) << target;
  }
}

TEST_F(ProfilesTest, PortsAreNotTestedWithoutARequestButPatternsFail) {
  load(rule({{"ports", "8080"}, {"add_profiles", "ports"}}) +
       rule({{"host", "."}, {"add_profiles", "host"}}));
  EXPECT_EQ(update(), (std::vector<std::string>{"ports"}));
}

TEST_F(ProfilesTest, ResponseConditionsApplyOnceTheResponseHasArrived) {
  load(rule({{"mime", "^text/html"}, {"add_profiles", "html"}}) +
       rule({{"response_header", "\\nServer: demo"}, {"add_profiles", "demo"}}));
  request("GET http://example.com/ HTTP/1.1\r\nHost: example.com\r\n\r\n");
  EXPECT_TRUE(update().empty());
  response("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nServer: demo\r\n\r\n");
  EXPECT_EQ(update(), (std::vector<std::string>{"html", "demo"}));
}

TEST_F(ProfilesTest, SelectorsTestGroupsAndCurrentProfiles) {
  load(rule({{"groups", "OU=Staff"}, {"add_profiles", "staff"}}) +
       rule({{"profiles", "!guest"}, {"add_profiles", "not-guest"}}));
  // No groups and no profiles: neither selector accepts.
  EXPECT_TRUE(update().empty());
  c->groups = StringList("CN=Ann,OU=Staff", ',');
  // "staff" from the first rule makes the profile list non-empty for the second.
  EXPECT_EQ(update(), (std::vector<std::string>{"staff", "not-guest"}));
  c->profiles = StringList("guest", ',');
  c->groups.clear();
  EXPECT_EQ(update(), (std::vector<std::string>{"guest"}));
}

TEST_F(ProfilesTest, UrlCommandsNeedOneOfTheNamedCommands) {
  load(rule({{"url_commands", "nofilter,raw"}, {"add_profiles", "cmd"}}));
  c->access = ACCESS_PROXY | ACCESS_URL_COMMANDS;
  EXPECT_TRUE(update().empty());
  c->url_commands = commands_named(StringList("fresh", ','));
  EXPECT_TRUE(update().empty());
  c->url_commands = commands_named(StringList("fresh,raw", ','));
  EXPECT_EQ(update(), (std::vector<std::string>{"cmd"}));
  c->profiles.clear();
  // Commands are no commands for a request without the right (or before the access stage gave
  // it any right at all).
  c->access = ACCESS_PROXY | ACCESS_BYPASS;
  EXPECT_TRUE(update().empty());
  c->access = 0;
  EXPECT_TRUE(update().empty());
  c->access = ACCESS_PROXY | ACCESS_URL_COMMANDS;
  c->url_commands.clear();  // a request without commands
  EXPECT_TRUE(update().empty());
}

TEST_F(ProfilesTest, ProxyHostComesFromTheCommandLineElseTheGeneralSection) {
  auto general = std::make_unique<GeneralSection>();
  general_section = general.get();
  std::string error;
  std::string path = dir.write(
      "c.xml",
      "<quorvelin><general><proxy_hostname>edge.example.org</proxy_hostname></general>"
      "<profiles>" +
          rule({{"proxy_host", "^edge\\."}, {"add_profiles", "edge"}}) + "</profiles></quorvelin>");
  ASSERT_EQ(config_load(1, path, &error), 1) << error;
  EXPECT_EQ(update(), (std::vector<std::string>{"edge"}));
  c->profiles.clear();
  std::snprintf(options().proxy_host, sizeof options().proxy_host, "%s", "core.example.org");
  EXPECT_TRUE(update().empty());
  general_section = nullptr;
}

// -------------------------------------------------------------- updating --

TEST_F(ProfilesTest, NamesAddedEarlierInThePassCount) {
  load(rule({{"add_profiles", "a"}}) + rule({{"profiles", "a"}, {"add_profiles", "b"}}));
  EXPECT_EQ(update(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->log.profiles, "a,b");
}

TEST_F(ProfilesTest, AReversedOrderNeedsASecondEvaluation) {
  load(rule({{"profiles", "a"}, {"add_profiles", "b"}}) + rule({{"add_profiles", "a"}}));
  EXPECT_EQ(update(), (std::vector<std::string>{"a"}));
  EXPECT_EQ(update(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ProfilesTest, AddThenRemoveInRuleOrderAndLogWhatTheRuleAsked) {
  qvtest::NativeLog native;
  load(rule({{"add_profiles", "a,b,a"}, {"log", "true"}}) +
       rule({{"remove_profiles", "a,absent"}, {"add_profiles", "c"}, {"log", "true"}}) +
       rule({{"remove_profiles", "c"}}));
  c->profiles = StringList("seed", ',');
  EXPECT_EQ(update(), (std::vector<std::string>{"seed", "b"}));
  EXPECT_EQ(c->log.profiles, "seed,b");
  std::vector<std::string> logged;
  for (const std::string& line : native.lines())
    if (line.find(" Profile: ") != std::string::npos) logged.push_back(line);
  EXPECT_EQ(logged,
            (std::vector<std::string>{"profiles: Added Profile: a", "profiles: Added Profile: b",
                                      "profiles: Added Profile: c", "profiles: Removed Profile: a",
                                      "profiles: Removed Profile: absent"}));
}

TEST_F(ProfilesTest, AnEmptyListGivesAnEmptyLogText) {
  load(rule({{"profiles", "x"}, {"add_profiles", "y"}}));
  c->log.profiles = "stale";
  EXPECT_TRUE(update().empty());
  EXPECT_EQ(c->log.profiles, "");
}

TEST_F(ProfilesTest, TheGeneralSettingsFollowTheNewProfiles) {
  auto general = std::make_unique<GeneralSection>();
  general_section = general.get();
  std::string error;
  std::string path = dir.write(
      "c.xml",
      "<quorvelin><general><properties><enabled>true</enabled><profiles>slow</profiles>"
      "<ctimeout>7</ctimeout><timeout>600</timeout><keeptimeout>9</keeptimeout>"
      "<maxdbuffer>1K</maxdbuffer><maxubuffer>1K</maxubuffer><compressout>false</compressout>"
      "<compressin>client</compressin><xforwardedfor>false</xforwardedfor><via>true</via>"
      "</properties></general><profiles>" +
          rule({{"add_profiles", "slow"}}) + "</profiles></quorvelin>");
  ASSERT_EQ(config_load(1, path, &error), 1) << error;
  c->timeout = c->ctimeout = c->keeptimeout = 0;
  EXPECT_EQ(section->profiles_update_at(c.get(), at(0, 1, 1, 12, 0)), 7);
  EXPECT_EQ(c->timeout, 600);
  EXPECT_EQ(c->keeptimeout, 9);
  general_section = nullptr;
}

TEST_F(ProfilesTest, TheWallClockEvaluationUsesTheCurrentLocalTime) {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  const char* weekdays[] = {"sunday",   "monday", "tuesday", "wednesday",
                            "thursday", "friday", "saturday"};
  std::string today = weekdays[local.tm_wday];
  std::string tomorrow = weekdays[(local.tm_wday + 1) % 7];
  load(rule({{"weekday", today + "," + today}, {"add_profiles", "today"}}) +
       rule({{"weekday", tomorrow + "," + tomorrow}, {"add_profiles", "tomorrow"}}));
  section->profiles_update(c.get());
  // Run at midnight the day may have turned between the two readings of the clock.
  EXPECT_TRUE(names(c->profiles) == std::vector<std::string>{"today"} ||
              names(c->profiles) == std::vector<std::string>{"tomorrow"});
}

// ------------------------------------------------------- diagnostic page --

TEST_F(ProfilesTest, TheProfilesPageListsProfilesAndGroupsEscaped) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  c->client = std::make_unique<Socket>(pair[0]);
  request("GET http://www.example.com/<b>?x HTTP/1.1\r\nHost: www.example.com\r\n\r\n");
  c->profiles = StringList("staff,<script>", ',');
  c->groups = StringList("CN=Ann,OU=Staff", ',');
  c->user = "ann@127.0.0.1";
  EXPECT_EQ(show_profiles(c.get()), 1);
  c->client.reset();  // closes the proxy's end
  std::string page;
  char buf[4096];
  ssize_t n;
  while ((n = read(pair[1], buf, sizeof buf)) > 0) page.append(buf, static_cast<size_t>(n));
  close(pair[1]);
  size_t body = page.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_EQ(page.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(page.find("Content-Length: " + std::to_string(page.size() - body - 4) + "\r\n"),
            std::string::npos);
  EXPECT_NE(page.find("Active profiles for www.example.com/&lt;b&gt;?x"), std::string::npos);
  EXPECT_NE(page.find("<tr><td>staff</td></tr>\n<tr><td>&lt;script&gt;</td></tr>\n"),
            std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("LDAP profiles for ann@127.0.0.1 LDAP DN: <B>_NA_</B>"), std::string::npos);
  EXPECT_NE(page.find("<tr><td>CN=Ann</td></tr>\n<tr><td>OU=Staff</td></tr>\n"), std::string::npos);
  EXPECT_EQ(c->log.status, 200);
}

// ------------------------------------------------------------ the sample --

TEST_F(ProfilesTest, TheSampleRulesLoadAndRoundTrip) {
  std::string error;
  ASSERT_EQ(config_load(3, qvtest::source_dir() + "/etc/quorvelin.xml", &error), 1) << error;
  auto check = [&] {
    c->profiles = StringList("staff", ',');
    request("GET http://files.example.com/dump.tgz HTTP/1.1\r\nHost: files.example.com\r\n\r\n");
    EXPECT_EQ(update(at(3, 3, 3, 10, 0)),
              (std::vector<std::string>{"staff", "office-hours", "backup"}));
    c->profiles.clear();
    EXPECT_TRUE(update(at(3, 6, 6, 10, 0)).empty()) << "Saturday is not an office day";
  };
  check();
  std::string copy = dir.file("saved.xml");
  ASSERT_TRUE(config_save(copy));
  ASSERT_EQ(config_load(3, copy, &error), 1) << error;
  check();
}

// A pattern that does not compile would leave its condition out and hand the profile to every
// request: the whole configuration is refused and the running rules stay.
TEST_F(ProfilesTest, PatternsThatDoNotCompileAreRefusedAtLoad) {
  load(rule({{"host", "^kept\\.example$"}, {"add_profiles", "kept"}}));
  for (const char* field :
       {"protocol", "host", "file", "mime", "proxy_host", "request_header", "response_header"}) {
    std::string error;
    const std::string path = dir.write(
        "bad.xml", "<quorvelin><profiles>" +
                       rule({{"comment", "broken"}, {field, "(x"}, {"add_profiles", "all"}}) +
                       "</profiles></quorvelin>");
    EXPECT_NE(config_load(1, path, &error), 1) << field;
    EXPECT_EQ(error, std::string("section profiles, profile rule 1 (broken): field ") + field +
                         ": does not compile as a regular expression");
  }
  request("GET http://kept.example/ HTTP/1.1\r\nHost: kept.example\r\n\r\n");
  EXPECT_EQ(update(), (std::vector<std::string>{"kept"}));
}

}  // namespace

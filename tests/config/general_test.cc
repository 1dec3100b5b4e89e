#include "config/general.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/c_string.h"
#include "base/html_escape.h"
#include "config/values.h"
#include "config/xml.h"
#include "core/options.h"
#include "general_fixture.h"
#include "harness.h"

namespace {

using qvtest::general_rule;

// The group and profile lists a request carries, which is all the rules look at.
struct Carried {
  StringList groups;
  StringList profiles;
};

std::unique_ptr<Carried> conn(const char* groups, const char* profiles) {
  return std::make_unique<Carried>(Carried{StringList(groups, ','), StringList(profiles, ',')});
}

Selectors selectors_of(const Carried* c) {
  return Selectors{c->groups, c->profiles};
}

class GeneralTest : public qvtest::GeneralSectionTest {
 protected:
  void SetUp() override {
    qvtest::GeneralSectionTest::SetUp();
    ftp = std::make_unique<FtpSection>();
  }

  std::unique_ptr<FtpSection> ftp;
};

TEST_F(GeneralTest, TheSampleFilesLoadCleanlyAndRoundTrip) {
  std::string error;
  std::string sample = qvtest::source_dir() + "/etc/quorvelin.xml";
  ASSERT_EQ(config_load(3, sample, &error), 1) << error;
  auto check = [&] {
    EXPECT_EQ(general->proxy_hostname_get(), "proxy.example.org");
    EXPECT_EQ(general->linelength_get(), 100);
    EXPECT_EQ(general->poolsize_get(), 64);
    EXPECT_EQ(general->pooltimeout_get(), 60);
    auto backup = conn("", "backup");
    auto other = conn("", "staff");
    EXPECT_EQ(general->timeout_get(selectors_of(backup.get())), 600);
    EXPECT_EQ(general->maxubuffer_get(selectors_of(backup.get())), 256u * 1024);
    EXPECT_EQ(general->timeout_get(selectors_of(other.get())), 120);
    EXPECT_FALSE(general->cportrange_check(selectors_of(backup.get()), 563));
    EXPECT_TRUE(general->cportrange_check(selectors_of(other.get()), 563));
    EXPECT_TRUE(general->encodemime_check(selectors_of(other.get()), "text/html"));
    EXPECT_EQ(general->compressin_get(selectors_of(other.get())), 2);
    EXPECT_EQ(ftp->passive_get(), 1);
    EXPECT_EQ(ftp->timeout_get(), 60);
    EXPECT_EQ(ftp->sortorder_get(), 0);
    EXPECT_EQ(ftp->sortfield_get(), 1);
    std::string user, password;
    ftp->credentials_get(&user, &password);
    EXPECT_EQ(user, "anonymous");
    EXPECT_EQ(password, "proxy@example.org");
  };
  check();
  std::string copy = dir.file("saved.xml");
  ASSERT_TRUE(config_save(copy));
  ASSERT_EQ(config_load(3, copy, &error), 1) << error;
  check();
}

// The HTML escaping of long texts, as the pages built after start-up get it.
std::string broken_lines(const char* text) {
  return unique_cstr(string_to_html(text, HTML_BREAK_LINES)).get();
}

TEST_F(GeneralTest, StartupHandsTheLineLengthToTheHtmlEscaping) {
  struct Restore {
    ~Restore() {
      html_line_length.remove(html_linelength);
      general_section = nullptr;
    }
  } restore;
  general_section = general.get();
  EXPECT_EQ(broken_lines("abcdefghijkl"), "abcdefghijkl") << "nothing is wired before start-up";
  html_line_length.add(html_linelength);  // as config_install wires it

  config_startup_load(dir.write(
      "start.xml", "<quorvelin><general><linelength>5</linelength></general></quorvelin>"));
  EXPECT_EQ(broken_lines("abcdefghijkl"), "abcde<br>fghij<br>kl");
  EXPECT_EQ(broken_lines("abc defghij"), "abc defg<br>hij");

  // A later load (the web interface saving the section) takes effect at once.
  load("<general><linelength>4</linelength></general>");
  EXPECT_EQ(broken_lines("abcdefghijkl"), "abcd<br>efgh<br>ijkl<br>");
  load("<general><linelength>0</linelength></general>");
  EXPECT_EQ(broken_lines("abcdefghijkl"), "abcdefghijkl");
}

TEST_F(GeneralTest, SchemaDefaultsHoldWithoutAGeneralElement) {
  load(
      "<ftp><passive>false</passive><timeout>9</timeout><sortorder>descending</sortorder>"
      "<sortfield>date</sortfield></ftp>");
  EXPECT_EQ(general->linelength_get(), 100);
  EXPECT_EQ(general->poolsize_get(), 64);
  EXPECT_EQ(general->proxy_hostname_get(), "");
  EXPECT_EQ(ftp->passive_get(), 0);
  EXPECT_EQ(ftp->timeout_get(), 9);
  EXPECT_EQ(ftp->sortorder_get(), 1);
  EXPECT_EQ(ftp->sortfield_get(), 3);
}

TEST_F(GeneralTest, WithoutAnApplicableRuleConnectionsGetTheDefaults) {
  load("<general>" + general_rule({{"profiles", "backup"}}) + "</general>");
  auto c = conn("", "staff");
  EXPECT_EQ(general->ctimeout_get(selectors_of(c.get())), 60);
  EXPECT_EQ(general->timeout_get(selectors_of(c.get())), 60);
  EXPECT_EQ(general->keeptimeout_get(selectors_of(c.get())), 60);
  EXPECT_EQ(general->maxdbuffer_get(selectors_of(c.get())), 0u);
  EXPECT_EQ(general->maxubuffer_get(selectors_of(c.get())), 0u);
  EXPECT_EQ(general->bufferwait_get(selectors_of(c.get())), 0);
  EXPECT_EQ(general->compressout_get(selectors_of(c.get())), 0);
  EXPECT_EQ(general->compressin_get(selectors_of(c.get())), 0);
  EXPECT_EQ(general->xforwardedfor_get(selectors_of(c.get())), 0);
  EXPECT_EQ(general->via_get(selectors_of(c.get())), 0);
  EXPECT_TRUE(general->cportrange_check(selectors_of(c.get()), 8443));
  EXPECT_FALSE(general->encodemime_check(selectors_of(c.get()), "text/html"));
}

TEST_F(GeneralTest, TheFirstEnabledApplicableRuleSuppliesEveryValue) {
  load("<general>" + general_rule({{"enabled", "false"}, {"timeout", "1"}}) +
       general_rule({{"ctimeout", "11"},
                     {"timeout", "22"},
                     {"keeptimeout", "33"},
                     {"maxdbuffer", "1M"},
                     {"maxubuffer", "300"},
                     {"bufferwait", "7"},
                     {"compressin", "never"},
                     {"xforwardedfor", "false"},
                     {"via", "false"}}) +
       general_rule({{"timeout", "99"}}) + "</general>");
  auto c = conn("", "");
  EXPECT_EQ(general->ctimeout_get(selectors_of(c.get())), 11);
  EXPECT_EQ(general->timeout_get(selectors_of(c.get())), 22);
  EXPECT_EQ(general->keeptimeout_get(selectors_of(c.get())), 33);
  EXPECT_EQ(general->maxdbuffer_get(selectors_of(c.get())), 1048576u);
  EXPECT_EQ(general->maxubuffer_get(selectors_of(c.get())), 300u);
  EXPECT_EQ(general->bufferwait_get(selectors_of(c.get())), 7);
  EXPECT_EQ(general->compressin_get(selectors_of(c.get())), 0);
  EXPECT_EQ(general->xforwardedfor_get(selectors_of(c.get())), 0);
  EXPECT_EQ(general->via_get(selectors_of(c.get())), 0);
}

// The request path reads the rules without the lock, from a set each thread keeps: a reload
// must still reach every thread that read the earlier set, at its next read.
TEST_F(GeneralTest, AReloadReachesEveryThreadThatReadTheEarlierRules) {
  auto c = conn("", "");
  std::atomic<int> step{0};
  std::atomic<int> seen_in_worker{0};
  std::thread worker([&] {
    seen_in_worker = general->timeout_get(selectors_of(c.get()));
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    seen_in_worker = general->timeout_get(selectors_of(c.get()));
    step = 3;
  });
  load("<general>" + general_rule({{"timeout", "22"}}) + "</general>");
  EXPECT_EQ(general->timeout_get(selectors_of(c.get())), 22);
  while (step.load() != 1) std::this_thread::yield();
  load("<general><linelength>77</linelength>" + general_rule({{"timeout", "44"}}) + "</general>");
  EXPECT_EQ(general->timeout_get(selectors_of(c.get())), 44);
  EXPECT_EQ(general->linelength_get(), 77);
  step = 2;
  worker.join();
  EXPECT_EQ(step.load(), 3);
  EXPECT_EQ(seen_in_worker.load(), 44);
}

TEST_F(GeneralTest, SelectorsOnGroupsAndProfiles) {
  struct Case {
    const char* rule_groups;
    const char* rule_profiles;
    const char* groups;
    const char* profiles;
    bool applies;
  } cases[] = {
      {"", "!guest", "", "staff", true},  {"", "!guest", "", "guest", false},
      {"", "!guest", "", "", false},      {"", "a,b", "", "x,b", true},
      {"", "a,b", "", "x", false},        {"", "!a,b", "", "a,b", false},
      {"", "!a,b", "", "c", true},        {"admins", "", "admins", "", true},
      {"admins", "", "", "staff", false}, {"admins", "web", "admins", "mail", false},
  };
  for (const auto& c : cases) {
    load(
        "<general>" +
        general_rule({{"groups", c.rule_groups}, {"profiles", c.rule_profiles}, {"timeout", "5"}}) +
        "</general>");
    auto x = conn(c.groups, c.profiles);
    EXPECT_EQ(general->timeout_get(selectors_of(x.get())), c.applies ? 5 : 60)
        << c.rule_groups << "/" << c.rule_profiles << " vs " << c.groups << "/" << c.profiles;
  }
}

TEST_F(GeneralTest, CompressionNeedsAPatternThatCompiledAndMatches) {
  struct Case {
    const char* pattern;
    const char* mime;
    bool allowed;
  } cases[] = {
      {"", "text/html", false},
      {"^text/", "TEXT/HTML", true},
      {"^text/", "image/png", false},
      {"([", "text/html", false},
  };
  for (const auto& c : cases) {
    load("<general>" + general_rule({{"encodemime", c.pattern}, {"compressout", "true"}}) +
         "</general>");
    auto x = conn("", "");
    EXPECT_EQ(general->encodemime_check(selectors_of(x.get()), c.mime), c.allowed)
        << c.pattern << " " << c.mime;
  }
}

TEST_F(GeneralTest, ConnectPortsOfTheApplicableRule) {
  load("<general>" + general_rule({{"cportrange", "443,563"}}) + "</general>");
  auto x = conn("", "");
  EXPECT_TRUE(general->cportrange_check(selectors_of(x.get()), 443));
  EXPECT_TRUE(general->cportrange_check(selectors_of(x.get()), 563));
  EXPECT_FALSE(general->cportrange_check(selectors_of(x.get()), 8443));
}

TEST(GeneralDeathTest, ASchemaThatMovesAFieldStopsStartUp) {
  qvtest::TempDir dir;
  std::string schema = qvtest::read_file(qvtest::source_dir() + "/etc/section.xml");
  std::string from = "<value>64</value>\n        <type>INT</type>";
  size_t at = schema.find(from);
  ASSERT_NE(at, std::string::npos);
  schema.replace(at, from.size(), "<value>64</value>\n        <type>STRING</type>");
  std::string path = dir.write("section.xml", schema);
  EXPECT_EXIT(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        options().daemonize = 0;
        std::string error;
        if (!sectionxml_load(path, &error)) std::exit(42);
        GeneralSection s;
      },
      [](int) { return true; },
      "in function fields_bind.*section general, global: field poolsize is STRING, the code "
      "reads INT");
}

}  // namespace

// The DNS blacklist and the site-category profiles end to end: the real daemon, run with its
// own resolv.conf in a private mount namespace, asks a real dnsmasq started by the test, whose
// query log tells what was asked. The blacklist refuses listed domains with a real 403 and its
// access record; category scores come from MX answers, give requests profiles that a URL-filter
// rule refuses, are kept in memory, written at shutdown and read back (with the hint files) at
// the next start.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cache_setup.h"
#include "curl_reply.h"
#include "daemon.h"
#include "dns_server.h"
#include "dnsmasq_server.h"
#include "harness.h"
#include "html_check.h"
#include "interface_client.h"
#include "origin_server.h"

namespace {

using qvtest::contains;
using qvtest::Daemon;
using qvtest::OriginResponse;
using qvtest::OriginServer;
using qvtest::Reply;
using qvtest::set_child;
using qvtest::set_children;

// An address of its own: other suites' DNS servers may hold port 53 of theirs meanwhile.
constexpr char kDnsAddress[] = "127.53.53.71";
constexpr char kBlacklistZone[] = "bl.test";
constexpr char kCategoryZone[] = "cat.test";

std::string scores_line(const std::string& site, int news) {
  std::string line = site + "\t0";
  for (int slot = 1; slot < 32; ++slot) line += "," + std::to_string(slot == 21 ? news : 0);
  return line;
}

// `failing_server`: where the blacklist's part for down.test is delegated, a port on which
// nothing listens, so that its lookups get no answer.
qvtest::DnsmasqRecords test_zones(int failing_server) {
  qvtest::DnsmasqRecords r;
  // The sites the origin serves.
  for (const char* host :
       {"www.clean.test", "a.b.c.d", "www.listed.test", "news.site.test", "plain.site.test",
        "hinted.site.test", "www.down.test", "www.unknown.test"})
    r.hosts.emplace_back(host, "127.0.0.1");
  // The blacklist: one listed domain, two answers outside the listed range; every other name
  // does not exist (NXDOMAIN), except those under down.test, whose server fails.
  r.hosts.emplace_back("listed.test.bl.test", "127.0.0.2");
  r.hosts.emplace_back("clean.test.bl.test", "127.0.0.1");
  r.hosts.emplace_back("c.d.bl.test", "127.0.0.12");
  r.local_zones.push_back(kBlacklistZone);
  r.forwarded.emplace_back("down.test.bl.test", "127.0.0.1#" + std::to_string(failing_server));
  // The category service.
  r.mx.push_back({"news.site.test.cat.test", "news", 30});
  r.mx.push_back({"news.site.test.cat.test", "sports", 3});
  r.mx.push_back({"plain.site.test.cat.test", "sports", 30});
  return r;
}

class ThreatsDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_ =
        std::make_unique<qvtest::DnsmasqServer>(dir_, kDnsAddress, test_zones(qvtest::free_port()));
    ASSERT_TRUE(dns_->ready()) << "dnsmasq (package dnsmasq-base) must run as root on port 53: "
                               << qvtest::read_file(dir_.file("dnsmasq.out"));
    origin_.on_default(
        [](const qvtest::OriginRequest&) { return OriginResponse::text(200, "origin page"); });
  }

  std::string config(int port) const {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(qvtest::interface_config("interface,proxy", port).c_str()));
    pugi::xml_node root = doc.child("quorvelin");
    set_child(root.child("cache"), "enabled", "false");
    pugi::xml_node filter = root.child("url-filtering");
    set_children(filter, {{"enabled", "true"}, {"allow_first", "false"}, {"template", ""}});
    qvtest::remove_children(filter, "allow");
    qvtest::remove_children(filter, "deny");
    // The profile the category rule gives is what the URL filter refuses: a refusal shows
    // that the scores reached the request.
    set_children(filter.append_child("deny"), {{"enabled", "true"},
                                               {"comment", "news sites"},
                                               {"groups", ""},
                                               {"profiles", "newsy"},
                                               {"host", ""},
                                               {"file", ""},
                                               {"destination", ""},
                                               {"template", ""}});
    pugi::xml_node dnsbl = root.child("dnsbl");
    set_children(dnsbl, {{"enabled", dnsbl_enabled_ ? "true" : "false"},
                         {"template", ""},
                         {"zone", kBlacklistZone},
                         {"listed", "127.0.0.2-127.0.0.11"},
                         {"fail_open", dnsbl_fail_open_ ? "true" : "false"}});
    pugi::xml_node categories = root.child("vostrines");
    set_children(
        categories,
        {{"enabled", "true"}, {"hints_directory", dir_.file("hints")}, {"zone", kCategoryZone}});
    qvtest::remove_children(categories, "rule");
    set_children(categories.append_child("rule"), {{"enabled", "true"},
                                                   {"comment", "news"},
                                                   {"log", "true"},
                                                   {"groups", ""},
                                                   {"profiles", ""},
                                                   {"categories", "news"},
                                                   {"score_range", "20-40"},
                                                   {"add_profiles", "newsy"},
                                                   {"remove_profiles", ""}});
    std::ostringstream out;
    doc.save(out);
    return out.str();
  }

  void start() {
    daemon_ = std::make_unique<Daemon>(
        dir_, [&](int port) { return config(port); }, std::vector<std::string>{},
        qvtest::private_resolver_launcher(dir_, kDnsAddress));
    ASSERT_TRUE(daemon_->ready()) << qvtest::read_file(dir_.file("stdout"));
  }

  Reply fetch(const std::string& host) const {
    return qvtest::proxy_fetch(qvtest::loopback_proxy(daemon_->port()),
                               "http://" + host + ":" + std::to_string(origin_.port()) + "/page");
  }

  // The access record of the request for `host`, once written.
  std::string record_for(const std::string& host) const {
    std::string found;
    qvtest::eventually([&] {
      for (const std::string& r : qvtest::log_records(daemon_->access_log()))
        if (contains(r, "http://" + host + ":")) found = r;
      return !found.empty();
    });
    return found;
  }

  // Whether the extended log holds a record for `host` whose filter and reason are
  // `filter_and_reason` (waited for: records are written after the answer).
  bool refused_by(const std::string& host, const std::string& filter_and_reason) const {
    return qvtest::eventually([&] {
      for (const std::string& r : qvtest::log_records(daemon_->extended_log()))
        if (contains(r, "http://" + host + ":") && contains(r, "\"" + filter_and_reason))
          return true;
      return false;
    });
  }

  // Negative checks need proof that the query log is current: a name the daemon is known to
  // ask is waited for first.
  void query_log_caught_up() const {
    ASSERT_EQ(fetch("www.clean.test").status, 200);
    ASSERT_TRUE(qvtest::eventually([&] { return dns_->queries("A", "clean.test.bl.test") > 0; }));
  }

  qvtest::TempDir dir_;
  std::unique_ptr<qvtest::DnsmasqServer> dns_;
  OriginServer origin_;
  std::unique_ptr<Daemon> daemon_;
  bool dnsbl_enabled_ = true;
  bool dnsbl_fail_open_ = false;
};

// ------------------------------------------------------------- the blacklist --

TEST_F(ThreatsDnsTest, AListedDomainIsRefusedWithTheBlockPageAndItsRecord) {
  ASSERT_NO_FATAL_FAILURE(start());
  const Reply blocked = fetch("www.listed.test");
  EXPECT_EQ(blocked.status, 403);
  EXPECT_TRUE(contains(blocked.body, "is blocked")) << blocked.body;
  EXPECT_FALSE(contains(blocked.body, "origin page"));
  const std::string record = record_for("www.listed.test");
  EXPECT_TRUE(contains(record, "TCP_DENIED/403")) << record;
  EXPECT_TRUE(refused_by("www.listed.test", "DNSBL 127.0.0.2\"")) << daemon_->extended_log();
  EXPECT_TRUE(qvtest::eventually(
      [&] { return contains(daemon_->native_log(), "domain www.listed.test is blacklisted"); }));
}

TEST_F(ThreatsDnsTest, AnswersOutsideTheListedRangesPass) {
  ASSERT_NO_FATAL_FAILURE(start());
  // 127.0.0.1 lies below the range, 127.0.0.12 above it.
  for (const char* host : {"www.clean.test", "a.b.c.d"}) {
    const Reply r = fetch(host);
    EXPECT_EQ(r.status, 200) << host;
    EXPECT_EQ(r.body, "origin page") << host;
  }
  EXPECT_GE(dns_->queries("A", "clean.test.bl.test"), 1);
}

// A blacklist that answered "no such name" has said the domain is not listed; one that gave no
// answer has said nothing, and the request is refused as unchecked unless the section fails
// open. The failure is not remembered: the next request asks again.
TEST_F(ThreatsDnsTest, ALookupWithoutAnAnswerRefusesUnlessFailOpen) {
  ASSERT_NO_FATAL_FAILURE(start());
  const Reply unchecked = fetch("www.down.test");
  EXPECT_EQ(unchecked.status, 503);
  EXPECT_TRUE(contains(unchecked.body, "could not be checked")) << unchecked.body;
  EXPECT_FALSE(contains(unchecked.body, "origin page"));
  EXPECT_TRUE(contains(record_for("www.down.test"), "TCP_DENIED/503"));
  EXPECT_TRUE(refused_by("www.down.test", "DNSBL not checked: no answer for down.test.bl.test\""))
      << daemon_->extended_log();
  const int asked = dns_->queries("A", "down.test.bl.test");
  EXPECT_GE(asked, 1);
  EXPECT_EQ(fetch("www.down.test").status, 503);
  EXPECT_TRUE(qvtest::eventually([&] { return dns_->queries("A", "down.test.bl.test") > asked; }))
      << "a failed lookup was answered from the cache";

  const Reply not_listed = fetch("www.unknown.test");
  EXPECT_EQ(not_listed.status, 200);
  EXPECT_EQ(not_listed.body, "origin page");
  EXPECT_GE(dns_->queries("A", "unknown.test.bl.test"), 1);

  daemon_.reset();
  dnsbl_fail_open_ = true;
  ASSERT_NO_FATAL_FAILURE(start());
  const Reply passed = fetch("www.down.test");
  EXPECT_EQ(passed.status, 200);
  EXPECT_EQ(passed.body, "origin page");
  EXPECT_TRUE(qvtest::eventually([&] {
    return contains(daemon_->native_log(),
                    "request for www.down.test passes unchecked (fail_open)");
  })) << daemon_->native_log();
}

TEST_F(ThreatsDnsTest, TheLastTwoLabelsAreLookedUp) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(fetch("a.b.c.d").status, 200);
  EXPECT_TRUE(qvtest::eventually([&] { return dns_->queries("A", "c.d.bl.test") > 0; }));
  EXPECT_EQ(dns_->queries("A", "a.b.c.d.bl.test"), 0);
  EXPECT_EQ(dns_->queries("A", "b.c.d.bl.test"), 0);
}

TEST_F(ThreatsDnsTest, HostsThatCannotBeNamesAndTheInterfaceAreNeverLookedUp) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string long_label(64, 'x');
  for (const std::string& host : std::vector<std::string>{"bad_name.test", long_label + ".test"})
    fetch(host);
  const Reply page = qvtest::interface_fetch(daemon_->port(), "/");
  EXPECT_NE(page.status, 0);
  ASSERT_NO_FATAL_FAILURE(query_log_caught_up());
  EXPECT_EQ(dns_->queries("A", "bad_name.test.bl.test"), 0);
  EXPECT_EQ(dns_->queries("A", long_label + ".test.bl.test"), 0);
  EXPECT_EQ(dns_->queries("A", "quorvelin.invalid.bl.test"), 0);
  EXPECT_EQ(dns_->queries("MX", "quorvelin.invalid.cat.test"), 0);
}

TEST_F(ThreatsDnsTest, ASwitchedOffBlacklistAsksNothing) {
  dnsbl_enabled_ = false;
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_EQ(fetch("www.listed.test").status, 200);
  // The category lookup of the same request is the proof that the log is current.
  ASSERT_TRUE(
      qvtest::eventually([&] { return dns_->queries("MX", "www.listed.test.cat.test") > 0; }));
  EXPECT_EQ(dns_->queries("A", "listed.test.bl.test"), 0);
}

// ------------------------------------------------------------- site categories --

TEST_F(ThreatsDnsTest, ScoresGiveProfilesAndRepeatSitesComeFromTheCache) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch("news.site.test").status, 403) << i;
  EXPECT_TRUE(refused_by("news.site.test", "url-filter")) << daemon_->extended_log();
  // A site whose news score lies outside the rule's range keeps its page.
  EXPECT_EQ(fetch("plain.site.test").status, 200);
  EXPECT_EQ(dns_->queries("MX", "news.site.test.cat.test"), 1);
  EXPECT_EQ(dns_->queries("MX", "plain.site.test.cat.test"), 1);
}

TEST_F(ThreatsDnsTest, TheCacheFileIsWrittenAtShutdownAndReadAtStart) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(fetch("news.site.test").status, 403);
  ASSERT_EQ(fetch("plain.site.test").status, 200);
  daemon_.reset();
  const std::string file = qvtest::read_file(dir_.file("hints/vostrines.cache"));
  EXPECT_TRUE(contains(file, "\n" + scores_line("news.site.test", 30).substr(0, 15))) << file;
  EXPECT_TRUE(contains(file, "\nplain.site.test\t")) << file;

  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(qvtest::eventually([&] {
    return contains(daemon_->native_log(), "vostrines.cache, records: 2");
  })) << daemon_->native_log();
  EXPECT_EQ(fetch("news.site.test").status, 403);
  EXPECT_EQ(fetch("plain.site.test").status, 200);
  // Both answers came from the file: the service was asked once, by the first daemon.
  EXPECT_EQ(dns_->queries("MX", "news.site.test.cat.test"), 1);
  EXPECT_EQ(dns_->queries("MX", "plain.site.test.cat.test"), 1);
}

TEST_F(ThreatsDnsTest, HintFilesAreReadPastTheirBadLines) {
  ASSERT_EQ(::mkdir(dir_.file("hints").c_str(), 0755), 0);
  dir_.write("hints/local.vostrines", scores_line("hinted.site.test", 35) +
                                          "\nno scores on this line\n" +
                                          "half.site.test 1,2,3\n\n");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(qvtest::eventually([&] {
    return contains(daemon_->native_log(), "local.vostrines: skipped 2 bad lines");
  })) << daemon_->native_log();
  EXPECT_EQ(fetch("hinted.site.test").status, 403);
  ASSERT_NO_FATAL_FAILURE(query_log_caught_up());
  EXPECT_EQ(dns_->queries("MX", "hinted.site.test.cat.test"), 0);
}

TEST_F(ThreatsDnsTest, TheTestPageShowsTheScores) {
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string cookie = qvtest::interface_login(daemon_->port());
  ASSERT_FALSE(cookie.empty());
  const Reply form = qvtest::interface_fetch(daemon_->port(), "/vostrine", {.cookie = cookie});
  ASSERT_EQ(form.status, 200);
  const std::string token = qvtest::form_token_in(form.body);
  ASSERT_FALSE(token.empty()) << form.body;
  const Reply scores = qvtest::interface_fetch(
      daemon_->port(), "/vostrine",
      {.post = "domain=news.site.test,%3Cb%3E&refresh=no&token=" + token, .cookie = cookie});
  ASSERT_EQ(scores.status, 200);
  EXPECT_TRUE(contains(scores.body, "<td>News</td>")) << scores.body;
  EXPECT_TRUE(contains(scores.body, "<td>30</td>")) << scores.body;
  EXPECT_TRUE(contains(scores.body, "&lt;b&gt;")) << "the domain is shown escaped";
  EXPECT_FALSE(contains(scores.body, "<b>"));
  if (!qvtest::html_checker_available()) GTEST_SKIP() << "no HTML checker installed";
  const std::vector<std::string> problems = qvtest::html_problems({form.body, scores.body});
  EXPECT_TRUE(problems.empty()) << problems.front();
}

}  // namespace

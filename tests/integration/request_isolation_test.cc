// What one request is granted never reaches the next, and no command or lookup widens what the
// rules allow: the real daemon with configurations of the test's own, raw kept-alive connections
// where two requests must share one, libcurl where a browser would do, a PAM service of the
// test's own, an origin server on loopback (plain and TLS) and a DNS server of the test's own
// that the daemon alone uses.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "cache_setup.h"
#include "curl_reply.h"
#include "daemon.h"
#include "dns_server.h"
#include "harness.h"
#include "origin_server.h"
#include "pam_service.h"
#include "raw_exchange.h"

namespace {

using qvtest::contains;
using qvtest::Daemon;
using qvtest::KeptConnection;
using qvtest::OriginResponse;
using qvtest::OriginServer;
using qvtest::PamService;
using qvtest::remove_children;
using qvtest::set_child;
using qvtest::set_children;
using qvtest::status_line;

// ---------------------------------------------------------------- configuration

struct AccessRule {
  std::string comment;
  std::string addresses;  // the client (the X-Forwarded-For hop of the trusted proxy)
  std::string rights = "proxy";
  std::string bypass;
  bool authenticate = false;
  std::string add_profiles;
};

AccessRule rule(std::string comment, std::string addresses, std::string rights,
                std::string bypass = "", bool authenticate = false, std::string profiles = "") {
  return {std::move(comment), std::move(addresses), std::move(rights),
          std::move(bypass),  authenticate,         std::move(profiles)};
}

struct UrlRule {
  std::string kind;  // "allow" or "deny"
  std::string profiles;
  std::string file;
  std::string destination;
};

struct Settings {
  std::vector<AccessRule> access;
  bool url_allow_first = false;
  std::vector<UrlRule> url;
  bool cache = false;
  std::string tls_ca_file;
};

std::string config_text(const Settings& s, int port, const qvtest::TempDir& dir) {
  qvtest::CacheSettings cache;
  cache.enabled = s.cache;
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(qvtest::cache_config_text(cache, port, dir).c_str()));
  pugi::xml_node root = doc.child("quorvelin");
  pugi::xml_node general = root.child("general");
  // Requests arrive through a proxy of the organisation's own that names its clients.
  set_child(general, "trusted_proxies", "127.0.0.1");
  set_child(general, "tls_ca_file", s.tls_ca_file);

  pugi::xml_node access = root.child("access");
  set_child(access, "allow_first", "true");
  remove_children(access, "allow");
  remove_children(access, "deny");
  for (const AccessRule& r : s.access)
    set_children(access.append_child("allow"), {{"enabled", "true"},
                                                {"comment", r.comment},
                                                {"log", "false"},
                                                {"groups", ""},
                                                {"interfaces", ""},
                                                {"addresses", r.addresses},
                                                {"authenticate", r.authenticate ? "true" : "false"},
                                                {"user", ""},
                                                {"password", ""},
                                                {"access", r.rights},
                                                {"bypass", r.bypass},
                                                {"interface_user", ""},
                                                {"interface_password", ""},
                                                {"add_profiles", r.add_profiles}});

  pugi::xml_node filter = root.child("url-filtering");
  set_children(filter, {{"enabled", "true"},
                        {"allow_first", s.url_allow_first ? "true" : "false"},
                        {"template", ""}});
  remove_children(filter, "allow");
  remove_children(filter, "deny");
  for (const UrlRule& r : s.url)
    set_children(filter.append_child(r.kind.c_str()), {{"enabled", "true"},
                                                       {"comment", "test rule"},
                                                       {"groups", ""},
                                                       {"profiles", r.profiles},
                                                       {"host", ""},
                                                       {"file", r.file},
                                                       {"destination", r.destination},
                                                       {"template", ""}});
  std::ostringstream out;
  doc.save(out);
  return out.str();
}

// A request for `url` from the client the trusted proxy names (none: the proxy itself asks).
std::string get(const std::string& url, const std::string& client = "",
                const std::string& extra = "") {
  std::string head = "GET " + url + " HTTP/1.1\r\nHost: x\r\n";
  if (!client.empty()) head += "X-Forwarded-For: " + client + "\r\n";
  return head + extra + "\r\n";
}

std::string basic(const std::string& user, const std::string& password) {
  return "Proxy-Authorization: Basic " + base64_encode(user + ":" + password) + "\r\n";
}

// The access-log records, each split into its blank-separated fields.
std::vector<std::vector<std::string>> access_records(const Daemon& d) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& line : qvtest::log_records(d.access_log()))
    out.push_back(qvtest::access_fields(line));
  return out;
}

class RequestIsolation : public ::testing::Test {
 protected:
  void SetUp() override {
    origin_.on("/blocked", OriginResponse::text(200, "the blocked page"));
    origin_.on("/page", OriginResponse::text(200, "an ordinary page"));
    OriginResponse cacheable = OriginResponse::text(200, "a page kept for an hour");
    cacheable.headers.emplace_back("Cache-Control", "max-age=3600");
    origin_.on("/kept", cacheable);
  }
  void start(const Settings& s, const std::vector<std::string>& launcher = {}) {
    daemon_ = std::make_unique<Daemon>(
        dir_, [&](int port) { return config_text(s, port, dir_); },
        std::vector<std::string>{"-x", pam_.service()}, launcher);
    ASSERT_TRUE(daemon_->ready()) << qvtest::read_file(dir_.file("stdout"));
  }
  std::string url(const std::string& commands, const std::string& path,
                  const std::string& host = "127.0.0.1") const {
    return "http://" + commands + host + ":" + std::to_string(origin_.port()) + path;
  }
  // Requests the origin has read for `path`.
  size_t seen(const std::string& path) const {
    size_t n = 0;
    for (const qvtest::OriginRequest& r : origin_.requests()) n += r.path == path;
    return n;
  }
  // The fields of the access-log record of the nth request (0-based), once it is written.
  std::vector<std::string> record(size_t n) {
    std::vector<std::vector<std::string>> all;
    qvtest::eventually([&] {
      all = access_records(*daemon_);
      return all.size() > n;
    });
    return all.size() > n && all[n].size() > 7 ? all[n] : std::vector<std::string>(8);
  }

  // The fields of the first access-log record of `client`, once it is written.
  std::vector<std::string> record_of(const std::string& client) {
    std::vector<std::string> found;
    qvtest::eventually([&] {
      for (const auto& fields : access_records(*daemon_))
        if (fields.size() > 2 && fields[2] == client) {
          found = fields;
          return true;
        }
      return false;
    });
    return found.size() > 7 ? found : std::vector<std::string>(8);
  }

  qvtest::TempDir dir_;
  OriginServer origin_;
  PamService pam_{{{"ann", "ann-pw"}, {"bob", "bob-pw"}}};
  std::unique_ptr<Daemon> daemon_;
};

Settings blocked_path() {
  Settings s;
  s.url = {{"deny", "", "^/blocked", ""}};
  return s;
}

// ---------------------------------------------------------------- bypasses

TEST_F(RequestIsolation, ABypassCommandLastsForItsOwnRequestOnly) {
  Settings s = blocked_path();
  s.access = {rule("client", "", "proxy,bypass,commands")};
  ASSERT_NO_FATAL_FAILURE(start(s));
  KeptConnection c(daemon_->port());
  EXPECT_EQ(status_line(c.request(get(url("", "/blocked")))), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(seen("/blocked"), 0u);
  const std::string bypassed = c.request(get(url("xx--bypass[+f].", "/blocked")));
  EXPECT_EQ(qvtest::body_of(bypassed), "the blocked page") << bypassed;
  // The next request on the same connection, without the command: filtered again.
  const std::string next = c.request(get(url("", "/blocked")));
  EXPECT_TRUE(contains(next, "X-Template: blocked")) << next;
  EXPECT_EQ(seen("/blocked"), 1u);
  EXPECT_EQ(record(2)[3], "TCP_DENIED/403");
}

TEST_F(RequestIsolation, TheBypassCommandNeedsTheUrlCommandRightToo) {
  Settings s = blocked_path();
  s.access = {rule("client", "", "proxy,bypass")};
  ASSERT_NO_FATAL_FAILURE(start(s));
  KeptConnection c(daemon_->port());
  const std::string answer = c.request(get(url("xx--bypass.", "/blocked")));
  EXPECT_TRUE(contains(answer, "X-Template: blocked")) << answer;
  EXPECT_EQ(seen("/blocked"), 0u);
}

TEST_F(RequestIsolation, ASecondUserBehindTheTrustedProxyGetsNoneOfTheFirstUsersGrants) {
  Settings s = blocked_path();
  s.access = {rule("trusted admin", "10.0.0.1", "proxy", "urlfilter"),
              rule("everybody else", "10.0.0.2", "proxy")};
  ASSERT_NO_FATAL_FAILURE(start(s));
  KeptConnection c(daemon_->port());
  const std::string first = c.request(get(url("", "/blocked"), "10.0.0.1"));
  EXPECT_EQ(qvtest::body_of(first), "the blocked page") << first;
  const std::string second = c.request(get(url("", "/blocked"), "10.0.0.2"));
  EXPECT_TRUE(contains(second, "X-Template: blocked")) << second;
  EXPECT_EQ(seen("/blocked"), 1u);
  // Each record names its own client.
  EXPECT_EQ(record(0)[2], "10.0.0.1");
  EXPECT_EQ(record(1)[2], "10.0.0.2");
}

// ---------------------------------------------------------------- who the user is

TEST_F(RequestIsolation, EachRequestIsLoggedAsItsOwnUser) {
  Settings s;
  s.access = {rule("proven users", "", "proxy", "", true)};
  ASSERT_NO_FATAL_FAILURE(start(s));
  KeptConnection c(daemon_->port());
  EXPECT_EQ(status_line(c.request(get(url("", "/page"), "", basic("ann", "ann-pw")))),
            "HTTP/1.1 200 OK");
  const std::string anonymous =
      c.request(get(url("", "/page"), "", "Proxy-Connection: keep-alive\r\n"));
  EXPECT_EQ(status_line(anonymous), "HTTP/1.1 407 Proxy Authentication Required") << anonymous;
  EXPECT_EQ(status_line(c.request(get(url("", "/page"), "", basic("ann", "ann-pw")))),
            "HTTP/1.1 200 OK");
  const std::string wrong = c.request(get(url("", "/page"), "", basic("ann", "nope")));
  EXPECT_EQ(status_line(wrong), "HTTP/1.1 407 Proxy Authentication Required") << wrong;
  // One connection, one worker: the records come in the order of the requests.
  // access.log: time elapsed client code/status bytes method URL user peer type.
  EXPECT_EQ(record(0)[7], "ann@127.0.0.1");
  EXPECT_EQ(record(1)[7], "-");
  EXPECT_EQ(record(2)[7], "ann@127.0.0.1");
  EXPECT_EQ(record(3)[7], "-");
}

// ---------------------------------------------------------------- URL commands

TEST_F(RequestIsolation, ThePasswordCommandFlushesOnlyTheUsersOwnEntryAfterAdmission) {
  Settings s;
  s.access = {rule("proven users", "10.0.0.1", "proxy,commands", "", true),
              rule("administrator", "10.0.0.5", "interface,proxy,commands")};
  ASSERT_NO_FATAL_FAILURE(start(s));
  const auto fetch = [&](const std::string& client, const std::string& commands,
                         const std::string& credentials) {
    return qvtest::exchange(daemon_->port(), get(url(commands, "/page"), client,
                                                 credentials + "Proxy-Connection: close\r\n"));
  };
  // ann and bob are proved once; afterwards the password cache answers for them.
  EXPECT_EQ(status_line(fetch("10.0.0.1", "", basic("ann", "ann-pw"))), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(fetch("10.0.0.1", "", basic("bob", "bob-pw"))), "HTTP/1.1 200 OK");
  ASSERT_EQ(pam_.call_count(), 2u);

  // A client no rule admits, a client that has not proved itself, and bob: none of them can
  // flush ann's entry.
  const std::string stranger = fetch("10.0.0.9", "xx--password[ann].", "");
  EXPECT_TRUE(contains(stranger, "Access denied")) << stranger;
  EXPECT_EQ(status_line(fetch("10.0.0.1", "xx--password[ann].", "")),
            "HTTP/1.1 407 Proxy Authentication Required");
  EXPECT_EQ(status_line(fetch("10.0.0.1", "xx--password[ann].", basic("bob", "bob-pw"))),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status_line(fetch("10.0.0.1", "", basic("ann", "ann-pw"))), "HTTP/1.1 200 OK");
  EXPECT_EQ(pam_.call_count(), 2u) << "ann's entry was flushed";

  // ann flushes her own entry: her next request asks PAM again. The administrator may flush
  // anyone's.
  EXPECT_EQ(status_line(fetch("10.0.0.1", "xx--password[ann].", basic("ann", "ann-pw"))),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(fetch("10.0.0.1", "", basic("ann", "ann-pw"))), "HTTP/1.1 200 OK");
  EXPECT_EQ(pam_.call_count(), 3u);
  EXPECT_EQ(status_line(fetch("10.0.0.5", "xx--password[bob].", "")), "HTTP/1.1 200 OK");
  EXPECT_EQ(status_line(fetch("10.0.0.1", "", basic("bob", "bob-pw"))), "HTTP/1.1 200 OK");
  EXPECT_EQ(pam_.call_count(), 4u);
  EXPECT_EQ(seen("/page"), 5u) << "an answered command reached the origin";

  // Every command is in the access log with the status it was answered with (the records of
  // requests on different connections may come in any order).
  std::multiset<std::string> statuses;
  qvtest::eventually([&] {
    statuses.clear();
    for (const auto& fields : access_records(*daemon_))
      if (fields.size() > 6 && contains(fields[6], "/page")) statuses.insert(fields[3]);
    return statuses.size() >= 10;
  });
  EXPECT_EQ(statuses, (std::multiset<std::string>{"TCP_DENIED/403", "TCP_DENIED/403",
                                                  "TCP_DENIED/407", "UNSPECIFIED/200",
                                                  "UNSPECIFIED/200", "TCP_MISS/200", "TCP_MISS/200",
                                                  "TCP_MISS/200", "TCP_MISS/200", "TCP_MISS/200"}))
      << daemon_->access_log();
  EXPECT_TRUE(contains(daemon_->native_log(), "1 records for user: ann flushed from cache"));
}

TEST_F(RequestIsolation, RefererCommandsAreRedirectedOnlyAfterAdmission) {
  Settings s;
  s.access = {rule("proven users", "10.0.0.1", "proxy,commands", "", true),
              rule("commands", "10.0.0.2", "proxy,commands"),
              rule("no commands", "10.0.0.3", "proxy")};
  ASSERT_NO_FATAL_FAILURE(start(s));
  const std::string referer = "Referer: http://xx--mark.elsewhere.example/\r\n";
  const auto fetch = [&](const std::string& client) {
    return qvtest::exchange(daemon_->port(),
                            get(url("", "/page"), client, referer + "Proxy-Connection: close\r\n"));
  };
  EXPECT_EQ(status_line(fetch("10.0.0.1")), "HTTP/1.1 407 Proxy Authentication Required");
  EXPECT_TRUE(contains(fetch("10.0.0.9"), "Access denied"));
  const std::string redirected = fetch("10.0.0.2");
  EXPECT_EQ(status_line(redirected), "HTTP/1.1 302 Found") << redirected;
  EXPECT_TRUE(contains(redirected, "Location: " + url("xx--mark.", "/page"))) << redirected;
  EXPECT_EQ(seen("/page"), 0u);
  // Without the right the commands are none: the page, with the Referer cleaned.
  EXPECT_EQ(qvtest::body_of(fetch("10.0.0.3")), "an ordinary page");
  ASSERT_EQ(seen("/page"), 1u);
  EXPECT_EQ(origin_.last_request().header("Referer"), "http://elsewhere.example/");
  EXPECT_EQ(record_of("10.0.0.1")[3], "TCP_DENIED/407");
  EXPECT_EQ(record_of("10.0.0.9")[3], "TCP_DENIED/403");
  // The redirect is the proxy's own answer, logged as the redirect rules log theirs.
  EXPECT_EQ(record_of("10.0.0.2")[3], "UNSPECIFIED/302");
}

// ---------------------------------------------------------------- destinations

TEST_F(RequestIsolation, TheOfflineCommandServesNoCopyTheClientsRulesRefuse) {
  Settings s;
  s.cache = true;
  s.access = {rule("anyone", "10.0.0.1", "proxy,commands", "", false, "anyone"),
              rule("limited", "10.0.0.2", "proxy,commands", "", false, "limited")};
  // Limited clients may reach the 10.x network only.
  s.url_allow_first = true;
  s.url = {{"allow", "anyone", "", ""}, {"allow", "limited", "", "10.0.0.0-10.255.255.255"}};
  ASSERT_NO_FATAL_FAILURE(start(s));
  const auto fetch = [&](const std::string& client, const std::string& commands) {
    return qvtest::exchange(daemon_->port(),
                            get(url(commands, "/kept"), client, "Proxy-Connection: close\r\n"));
  };
  EXPECT_EQ(qvtest::body_of(fetch("10.0.0.1", "")), "a page kept for an hour");
  EXPECT_TRUE(contains(fetch("10.0.0.1", ""), "X-Cache: HIT")) << "the copy is not stored";
  EXPECT_TRUE(contains(fetch("10.0.0.2", ""), "X-Template: blocked"));
  const std::string offline = fetch("10.0.0.2", "xx--offline.");
  EXPECT_TRUE(contains(offline, "X-Template: blocked")) << offline;
  EXPECT_FALSE(contains(offline, "a page kept for an hour")) << offline;
  EXPECT_EQ(seen("/kept"), 1u);
}

TEST_F(RequestIsolation, ANameThatFailsToResolveOnceNeverReachesAnUncheckedAddress) {
  qvtest::DnsServer dns;
  ASSERT_TRUE(dns.ready()) << "a DNS server needs port 53 (root)";
  // The first lookup of each name fails; the next ones give the loopback address.
  dns.add("flaky.test", "127.0.0.1", 1);
  dns.add("steady.test", "127.0.0.1");
  Settings s;
  s.access = {rule("client", "", "proxy")};
  // Only the 10.x network may be reached; a name must prove it lies there.
  s.url_allow_first = true;
  s.url = {{"allow", "", "", "10.0.0.0-10.255.255.255"}};
  ASSERT_NO_FATAL_FAILURE(start(s, qvtest::private_resolver_launcher(dir_, dns.address())));
  const auto fetch = [&](const std::string& host) {
    return qvtest::exchange(daemon_->port(),
                            get(url("", "/page", host), "", "Proxy-Connection: close\r\n"));
  };
  const std::string first = fetch("flaky.test");
  EXPECT_TRUE(contains(first, "X-Template: blocked")) << first;
  EXPECT_EQ(dns.queries("flaky.test"), 1) << "the request looked the name up more than once";
  EXPECT_TRUE(contains(fetch("flaky.test"), "X-Template: blocked"));
  EXPECT_TRUE(contains(fetch("steady.test"), "X-Template: blocked"));
  EXPECT_EQ(seen("/page"), 0u) << "a request reached an address outside the allowed network";
}

TEST_F(RequestIsolation, OneLookupDecidesTheRulesAndTheConnection) {
  qvtest::DnsServer dns;
  ASSERT_TRUE(dns.ready()) << "a DNS server needs port 53 (root)";
  dns.add("steady.test", "127.0.0.1");
  Settings s;
  s.access = {rule("client", "", "proxy")};
  s.url_allow_first = true;
  s.url = {{"allow", "", "", "127.0.0.0-127.255.255.255"}};
  ASSERT_NO_FATAL_FAILURE(start(s, qvtest::private_resolver_launcher(dir_, dns.address())));
  const std::string answer = qvtest::exchange(
      daemon_->port(), get(url("", "/page", "steady.test"), "", "Proxy-Connection: close\r\n"));
  EXPECT_EQ(qvtest::body_of(answer), "an ordinary page") << answer;
  EXPECT_EQ(dns.queries("steady.test"), 1);
}

// ---------------------------------------------------------------- the https command

TEST_F(RequestIsolation, TheHttpsCommandNeverTakesAPlainConnectionOrAPlainCopy) {
  OriginServer tls_origin(OriginServer::Mode::tls);
  OriginResponse kept = OriginResponse::text(200, "sent over TLS");
  kept.headers.emplace_back("Cache-Control", "max-age=3600");
  tls_origin.on("/kept", kept);
  Settings s;
  s.cache = true;
  s.tls_ca_file = tls_origin.ca_file();
  s.access = {rule("client", "", "proxy,commands")};
  ASSERT_NO_FATAL_FAILURE(start(s));

  // A plain request leaves its upstream connection in the pool; the https command must not
  // send its request over it in the clear.
  KeptConnection c(daemon_->port());
  EXPECT_EQ(qvtest::body_of(c.request(get(url("", "/page")))), "an ordinary page");
  const std::string over_tls = c.request(get(url("xx--https.", "/page")));
  EXPECT_NE(status_line(over_tls), "HTTP/1.1 200 OK") << over_tls;
  EXPECT_EQ(seen("/page"), 1u) << "the request went out in the clear";

  // What came over TLS is stored under the https URL: a plain request for the same host and
  // port is not answered with it.
  const std::string tls_url = "http://xx--https.127.0.0.1:" + std::to_string(tls_origin.port());
  const std::string plain_url = "http://127.0.0.1:" + std::to_string(tls_origin.port());
  const std::string secure =
      qvtest::exchange(daemon_->port(), get(tls_url + "/kept", "", "Proxy-Connection: close\r\n"));
  EXPECT_EQ(qvtest::body_of(secure), "sent over TLS") << secure;
  const std::string again =
      qvtest::exchange(daemon_->port(), get(tls_url + "/kept", "", "Proxy-Connection: close\r\n"));
  EXPECT_TRUE(contains(again, "X-Cache: HIT")) << again;
  const std::string plain = qvtest::exchange(
      daemon_->port(), get(plain_url + "/kept", "", "Proxy-Connection: close\r\n"));
  EXPECT_FALSE(contains(plain, "sent over TLS")) << plain;
  EXPECT_TRUE(qvtest::eventually([&] {
    return contains(daemon_->access_log(),
                    "https://127.0.0.1:" + std::to_string(tls_origin.port()) + "/kept");
  })) << daemon_->access_log();
}

}  // namespace

// Users proving who they are, end to end: the real daemon with a configuration of the test's
// own, libcurl and raw sockets as browsers, an origin server on loopback, a PAM service file of
// the test's own and Debian's slapd with a temporary directory (plain, ldaps and StartTLS).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <pugixml.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "curl_reply.h"
#include "daemon.h"
#include "harness.h"
#include "origin_server.h"
#include "pam_service.h"
#include "slapd_server.h"

namespace {

using qvtest::collect;
using qvtest::Daemon;
using qvtest::OriginResponse;
using qvtest::OriginServer;
using qvtest::PamService;
using qvtest::remove_children;
using qvtest::Reply;
using qvtest::set_child;
using qvtest::SlapdServer;

constexpr const char* kProxyHost = "proxy.test";

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// ---------------------------------------------------------------- configuration

struct Rule {
  std::string comment;
  bool authenticate = true;
  std::string groups;
  std::string user;
  std::string password;
  std::string rights = "proxy,transparent";
  std::string add_profiles;
};

struct Directory {
  std::string server = "127.0.0.1";
  int port = 0;
  bool ssl = false;
  std::string base_dn;
  std::string domain;
  std::string group_filter;
  std::string login_attributes = "uid";
  std::string group_attributes;
};

struct Settings {
  std::vector<Rule> allow;
  bool ntlm = false;
  std::vector<Directory> directories;
  int ldap_timeout = 2;
  std::string tls_ca_file;
  std::vector<std::string> extra_args;  // -P and the like
};

void add_fields(pugi::xml_node node,
                const std::vector<std::pair<const char*, std::string>>& fields) {
  for (const auto& [name, value] : fields) set_child(node, name, value);
}

std::string config_text(const Settings& s, int port, const qvtest::TempDir& dir) {
  pugi::xml_document doc;
  EXPECT_TRUE(qvtest::sample_config_load(doc));
  pugi::xml_node root = doc.child("quorvelin");
  pugi::xml_node general = root.child("general");
  set_child(general, "proxy_hostname", kProxyHost);
  set_child(general, "tls_ca_file", s.tls_ca_file);
  remove_children(general, "properties");
  set_child(root.child("templates"), "directory", dir.path());
  remove_children(root.child("templates"), "template");
  remove_children(root.child("profiles"), "profile");
  pugi::xml_node listen = root.child("network").child("listen");
  set_child(listen, "port", std::to_string(port));
  set_child(listen, "address", "127.0.0.1");

  pugi::xml_node access = root.child("access");
  set_child(access, "allow_first", "true");
  set_child(access, "ntlm", s.ntlm ? "true" : "false");
  remove_children(access, "allow");
  remove_children(access, "deny");
  for (const Rule& r : s.allow)
    add_fields(access.append_child("allow"), {{"enabled", "true"},
                                              {"comment", r.comment},
                                              {"log", "false"},
                                              {"groups", r.groups},
                                              {"interfaces", ""},
                                              {"addresses", "127.0.0.1"},
                                              {"authenticate", r.authenticate ? "true" : "false"},
                                              {"user", r.user},
                                              {"password", r.password},
                                              {"access", r.rights},
                                              {"bypass", ""},
                                              {"interface_user", ""},
                                              {"interface_password", ""},
                                              {"add_profiles", r.add_profiles}});

  pugi::xml_node ldap = root.child("ldap");
  set_child(ldap, "enabled", s.directories.empty() ? "false" : "true");
  set_child(ldap, "timeout", std::to_string(s.ldap_timeout));
  set_child(ldap, "key_file", dir.file("ldap.key"));
  for (const Directory& d : s.directories)
    add_fields(ldap.append_child("ldap"), {{"enabled", "true"},
                                           {"comment", d.domain},
                                           {"excluded_host", ""},
                                           {"server", d.server},
                                           {"port", std::to_string(d.port)},
                                           {"ssl", d.ssl ? "true" : "false"},
                                           {"reserved", "0"},
                                           {"max_entries", "0"},
                                           {"user_filter", "&(objectClass=inetOrgPerson)"},
                                           {"group_filter", d.group_filter},
                                           {"bind_dn", SlapdServer::kAdminDn},
                                           {"bind_password", SlapdServer::kAdminPassword},
                                           {"base_dn", d.base_dn},
                                           {"ldap_domain", d.domain},
                                           {"login_attributes", d.login_attributes},
                                           {"group_attributes", d.group_attributes}});
  std::ostringstream out;
  doc.save(out);
  return out.str();
}

// The corp domain of the shared test directory, groups found by a separate search.
Directory corp(int port) {
  Directory d;
  d.port = port;
  d.base_dn = "dc=corp,dc=example";
  d.domain = "corp";
  d.group_filter = "(|(objectClass=groupOfNames)(objectClass=posixGroup))";
  d.login_attributes = "uid,mail";
  d.group_attributes = "member,memberUid";
  return d;
}

// ---------------------------------------------------------------- browsers

// One request through the proxy; credentials, when given, are sent at once (no first try
// without them).
Reply fetch(int proxy_port, const std::string& url, const char* user = nullptr,
            const char* password = nullptr, long timeout_s = 20) {
  return qvtest::proxy_fetch(qvtest::loopback_proxy(proxy_port), url, [&](CURL* h) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT, timeout_s);
    if (user == nullptr) return;
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, user);
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, password);
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
  });
}

// One request written as given; the whole answer (the proxy closes or the time runs out).
std::string exchange(int port, const std::string& request, double timeout_s = 10) {
  int fd = qvtest::connect_loopback(port);
  std::string in;
  if (fd >= 0 && send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(request.size())) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[16384];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      // One answer is enough: a challenge has no body, a page a known length.
      size_t head_end = in.find("\r\n\r\n");
      std::smatch m;
      std::string head = head_end == std::string::npos ? "" : in.substr(0, head_end);
      if (head_end != std::string::npos &&
          std::regex_search(head, m, std::regex("Content-Length: (\\d+)", std::regex::icase)) &&
          in.size() >= head_end + 4 + std::stoul(m[1]))
        break;
    }
  }
  if (fd >= 0) close(fd);
  return in;
}

int status_of(const std::string& response) {
  return response.size() > 12 ? std::atoi(response.c_str() + 9) : 0;
}

// ---------------------------------------------------------------- fixtures

const std::string kObject(1024, 'x');

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    origin.on("/obj", OriginResponse::text(200, kObject));
    url = origin.url("/obj");
  }
  std::unique_ptr<Daemon> start(const Settings& settings) {
    std::vector<std::string> options = {"-x", pam.service()};
    options.insert(options.end(), settings.extra_args.begin(), settings.extra_args.end());
    auto daemon = std::make_unique<Daemon>(
        dir, [&](int port) { return config_text(settings, port, dir); }, options);
    EXPECT_TRUE(daemon->ready());
    return daemon;
  }
  // The extended-log records naming this user text.
  int records_of(const Daemon& d, const std::string& user_text) {
    std::istringstream in(d.extended_log());
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (contains(line, "\"" + user_text + "\"")) ++n;
    return n;
  }

  qvtest::TempDir dir;
  OriginServer origin;
  std::string url;
  PamService pam{{{"ann", "ann-pw"},
                  {"carol", "pass:with:colons"},
                  {"J\xc3\xb6rg",
                   "gr\xc3\xbc\xc3\x9f"
                   "e"},
                  {std::string(510, 'u'), "long"}}};
};

Rule anyone_proven() {
  Rule r;
  r.comment = "proven users";
  r.add_profiles = "users";
  return r;
}

// One rule: any user proven by a back-end.
Settings proven_only() {
  Settings s;
  s.allow = {anyone_proven()};
  return s;
}

// ------------------------------------------------------------------ PAM and the cache

TEST_F(AuthTest, ChallengeThenPamThenTheCache) {
  auto daemon = start(proven_only());

  Reply anonymous = fetch(daemon->port(), url);
  EXPECT_EQ(anonymous.status, 407);
  std::smatch m;
  std::regex challenge("Proxy-Authenticate: ([^\r]*)\r\n", std::regex::icase);
  ASSERT_TRUE(std::regex_search(anonymous.head, m, challenge)) << anonymous.head;
  EXPECT_EQ(m[1].str(), "Basic realm=\"proxy.test\"");
  EXPECT_FALSE(std::regex_search(m.suffix().str(), challenge)) << "exactly one challenge line";

  Reply good = fetch(daemon->port(), url, "ann", "ann-pw");
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body, kObject);
  EXPECT_EQ(pam.call_count(), 1u);
  EXPECT_TRUE(qvtest::eventually([&] { return records_of(*daemon, "ann@127.0.0.1") == 1; }))
      << daemon->extended_log();

  EXPECT_EQ(fetch(daemon->port(), url, "ann", "ann-pw").status, 200);
  EXPECT_EQ(pam.call_count(), 1u) << "the second request is answered by the cache";

  EXPECT_EQ(fetch(daemon->port(), url, "ann", "wrong").status, 407);
  EXPECT_EQ(pam.call_count(), 2u);
  EXPECT_EQ(fetch(daemon->port(), url, "ann", "wrong").status, 407);
  EXPECT_EQ(pam.call_count(), 2u) << "the refusal is remembered too";

  const std::string native = daemon->native_log();
  EXPECT_TRUE(contains(native, "PAM: authentication succeeded for ann"));
  EXPECT_TRUE(contains(native, "password cache: authentication failed for ann"));
  EXPECT_FALSE(contains(native, "ann-pw")) << "no password in the log";
}

TEST_F(AuthTest, CredentialsTable) {
  auto daemon = start(proven_only());
  auto basic = [](const std::string& text) { return "Basic " + base64_encode(text); };
  struct Case {
    const char* name;
    std::string value;  // the Proxy-Authorization value
    int status;
    bool pam_asked;
  } cases[] = {
      {"right pair", basic("ann:ann-pw"), 200, true},
      {"empty", "Basic ", 407, false},
      {"no colon", basic("annann-pw"), 407, false},
      {"empty password", basic("ann:"), 407, false},
      {"colon in the password", basic("carol:pass:with:colons"), 200, true},
      {"non-ASCII",
       basic("J\xc3\xb6rg:gr\xc3\xbc\xc3\x9f"
             "e"),
       200, true},
      {"510 characters", basic(std::string(510, 'u') + ":long"), 200, true},
      {"511 characters", basic(std::string(511, 'u') + ":long"), 407, false},
      {"bad Base64", "Basic YW5u!!!!", 407, false},
      {"no blank", "Basic", 407, false},
      {"other scheme", "Digest username=\"ann\"", 407, false},
  };
  size_t calls = 0;
  for (const auto& k : cases) {
    const std::string response =
        exchange(daemon->port(),
                 "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Authorization: " + k.value +
                     "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(response), k.status) << k.name << "\n" << response.substr(0, 200);
    if (k.pam_asked) ++calls;
    EXPECT_EQ(pam.call_count(), calls) << k.name;
  }
}

TEST_F(AuthTest, TransparentRequestsToTheProxyGetAWebChallenge) {
  auto daemon = start(proven_only());
  const std::string plain =
      exchange(daemon->port(), std::string("GET / HTTP/1.1\r\nHost: ") + kProxyHost + "\r\n\r\n");
  EXPECT_EQ(status_of(plain), 401) << plain;
  EXPECT_TRUE(contains(plain, "WWW-Authenticate: Basic realm=\"proxy.test\"\r\n")) << plain;
  EXPECT_FALSE(contains(plain, "Proxy-Authenticate"));
  const std::string wrong = exchange(daemon->port(), std::string("GET / HTTP/1.1\r\nHost: ") +
                                                         kProxyHost + "\r\nAuthorization: Basic " +
                                                         base64_encode("ann:nope") + "\r\n\r\n");
  EXPECT_EQ(status_of(wrong), 401) << wrong;
  EXPECT_EQ(pam.call_count(), 1u);
}

TEST_F(AuthTest, WithNtlmOnTheChallengeOffersEverySchemeInOrder) {
  Settings s = proven_only();
  s.ntlm = true;
  auto daemon = start(s);
  const std::string response =
      exchange(daemon->port(), "GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(status_of(response), 407);
  EXPECT_TRUE(contains(response,
                       "Proxy-Authenticate: Negotiate\r\nProxy-Authenticate: NTLM\r\n"
                       "Proxy-Authenticate: Basic realm=\"proxy.test\"\r\n"))
      << response;
}

TEST_F(AuthTest, CachedVerdictsExpireWithTheirAge) {
  Settings s = proven_only();
  s.extra_args = {"-P", "100:1"};
  auto daemon = start(s);
  ASSERT_EQ(fetch(daemon->port(), url, "ann", "ann-pw").status, 200);
  ASSERT_EQ(pam.call_count(), 1u);
  // The expiry timer runs every second; an entry lives one to two ages.
  EXPECT_TRUE(qvtest::eventually(
      [&] {
        return fetch(daemon->port(), url, "ann", "ann-pw").status == 200 && pam.call_count() > 1;
      },
      10));
}

TEST_F(AuthTest, WithTheCacheOffEveryRequestAsksPam) {
  Settings s = proven_only();
  s.extra_args = {"-P", "0:0"};
  auto daemon = start(s);
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(fetch(daemon->port(), url, "ann", "ann-pw").status, 200);
    EXPECT_EQ(pam.call_count(), i);
  }
}

// ------------------------------------------------------------------ the directory

class DirectoryAuthTest : public AuthTest {
 protected:
  static void SetUpTestSuite() { slapd = new SlapdServer(qvtest::auth_directory_ldif(), true); }
  static void TearDownTestSuite() {
    delete slapd;
    slapd = nullptr;
  }
  // Sales staff get their own rule (and profile); every other proven user the general one.
  static Settings sales_and_others(std::vector<Directory> directories) {
    Rule sales = anyone_proven();
    sales.comment = "sales";
    sales.groups = "cn=Sales";
    sales.add_profiles = "sales";
    Settings s;
    s.allow = {sales, anyone_proven()};
    s.directories = std::move(directories);
    return s;
  }
  std::string profiles_of(const Daemon& d, const std::string& user_text) {
    std::istringstream in(d.extended_log());
    std::string last;
    for (std::string line; std::getline(in, line);)
      if (contains(line, "\"" + user_text + "\"")) last = line;
    return last;
  }

  static SlapdServer* slapd;
  static constexpr const char* kAnn = "cn=Ann,ou=Staff,dc=corp,dc=example";
  static constexpr const char* kBob = "cn=Bob,ou=Staff,dc=corp,dc=example";
};
SlapdServer* DirectoryAuthTest::slapd = nullptr;

TEST_F(DirectoryAuthTest, DirectoryUsersBindOnceAndTheirGroupsSelectTheRule) {
  Settings s = sales_and_others({corp(slapd->port())});
  s.extra_args = {"-d", std::to_string(0xFFFFFFF)};  // every category, debug included
  auto daemon = start(s);
  const int ann_binds = slapd->binds(kAnn);

  Reply ann = fetch(daemon->port(), url, "ann", "ann-secret");
  EXPECT_EQ(ann.status, 200);
  EXPECT_EQ(slapd->binds(kAnn), ann_binds + 1);
  EXPECT_EQ(fetch(daemon->port(), url, "ann", "ann-secret").status, 200);
  EXPECT_EQ(slapd->binds(kAnn), ann_binds + 1) << "the cache answered, not the directory";
  EXPECT_TRUE(qvtest::eventually([&] {
    return contains(profiles_of(*daemon, "ann@127.0.0.1"), "\"sales\"");
  })) << daemon->extended_log();

  EXPECT_EQ(fetch(daemon->port(), url, "bob", "bob-secret").status, 200);
  EXPECT_TRUE(qvtest::eventually([&] {
    return contains(profiles_of(*daemon, "bob@127.0.0.1"), "\"users\"");
  })) << daemon->extended_log();

  EXPECT_EQ(fetch(daemon->port(), url, "ann", "wrong").status, 407);
  EXPECT_EQ(slapd->binds(kAnn), ann_binds + 2);
  EXPECT_EQ(fetch(daemon->port(), url, "ann", "wrong").status, 407);
  EXPECT_EQ(slapd->binds(kAnn), ann_binds + 2) << "the refusal is remembered";
  // Users the directory does not know are PAM's.
  EXPECT_EQ(fetch(daemon->port(), url, "carol", "pass:with:colons").status, 200);
  EXPECT_EQ(pam.calls(), std::vector<std::string>{"carol"});

  const std::string native = daemon->native_log();
  EXPECT_TRUE(contains(native, "LDAP: authentication successful for ann"));
  EXPECT_TRUE(contains(native, "user:cn=Ann,ou=Staff,dc=corp,dc=example"));
  EXPECT_FALSE(contains(native, "ann-secret"));
  EXPECT_FALSE(contains(native, SlapdServer::kAdminPassword));
}

// A group rule admits the members the group entries name, and nobody whose own entry merely
// carries the group's name (an entry called Sales among the contractors) or sits below it.
TEST_F(DirectoryAuthTest, OnlyMembersOfTheGroupPassAGroupRule) {
  const std::string sales_dn = "cn=Sales;ou=Groups;dc=corp;dc=example";
  for (const std::string& groups : {std::string("cn=Sales"), sales_dn}) {
    SCOPED_TRACE(groups);
    Rule sales = anyone_proven();
    sales.comment = "sales";
    sales.groups = groups;
    sales.add_profiles = "sales";
    Settings s;
    s.allow = {sales};
    s.directories = {corp(slapd->port())};
    auto daemon = start(s);
    EXPECT_EQ(fetch(daemon->port(), url, "ann", "ann-secret").status, 200);
    EXPECT_EQ(fetch(daemon->port(), url, "sales", "sales-secret").status, 407);
    EXPECT_EQ(fetch(daemon->port(), url, "tim", "tim-secret").status, 407);
    // Another group of the same name: the name alone selects it, the whole DN does not.
    EXPECT_EQ(fetch(daemon->port(), url, "pat", "pat-secret").status,
              groups == sales_dn ? 407 : 200);
    EXPECT_TRUE(qvtest::eventually([&] {
      return contains(profiles_of(*daemon, "ann@127.0.0.1"), "\"sales\"");
    })) << daemon->extended_log();
  }
  EXPECT_EQ(pam.call_count(), 0u) << "directory users are never PAM's";
}

TEST_F(DirectoryAuthTest, TheDomainInTheNameChoosesTheDirectory) {
  Directory labs;
  labs.port = slapd->port();
  labs.base_dn = "dc=labs,dc=example";
  labs.domain = "labs";
  labs.group_attributes = "seeAlso";
  Rule research = anyone_proven();
  research.groups = "cn=Research";
  research.add_profiles = "research";
  Settings s = sales_and_others({corp(slapd->port()), labs});
  s.allow.insert(s.allow.begin(), research);
  auto daemon = start(s);
  EXPECT_EQ(fetch(daemon->port(), url, "corp\\sam", "sam-labs").status, 407);
  EXPECT_EQ(fetch(daemon->port(), url, "corp\\sam", "sam-corp").status, 200);
  EXPECT_EQ(fetch(daemon->port(), url, "sam@labs", "sam-labs").status, 200);
  EXPECT_TRUE(qvtest::eventually([&] {
    return contains(profiles_of(*daemon, "sam@labs@127.0.0.1"), "\"research\"");
  })) << daemon->extended_log();
  EXPECT_EQ(pam.call_count(), 0u);
}

TEST_F(DirectoryAuthTest, TlsDirectoriesWorkOnlyWithACertificateThatVerifies) {
  Directory ldaps = corp(slapd->tls_port());
  ldaps.ssl = true;
  Directory starttls = corp(slapd->port());
  starttls.ssl = true;
  starttls.server = "ldap://127.0.0.1";
  for (const Directory& d : {ldaps, starttls}) {
    Settings trusted = sales_and_others({d});
    trusted.tls_ca_file = slapd->ca_file();
    auto daemon = start(trusted);
    EXPECT_EQ(fetch(daemon->port(), url, "ann", "ann-secret").status, 200) << d.server << d.port;
  }
  // Without the test CA the directory is not used (ann is no PAM user, so she is refused), and
  // the log says why.
  auto daemon = start(sales_and_others({ldaps}));
  EXPECT_EQ(fetch(daemon->port(), url, "ann", "ann-secret").status, 407);
  EXPECT_TRUE(contains(daemon->native_log(),
                       "unable to connect to 127.0.0.1:" + std::to_string(slapd->tls_port())) &&
              contains(daemon->native_log(),
                       "certificate not accepted: unable to get local issuer certificate"))
      << daemon->native_log();
}

TEST_F(DirectoryAuthTest, ADirectoryThatStopsAnsweringDelaysOnlyWhoNeedsIt) {
  Settings s = sales_and_others({corp(slapd->port())});
  s.ldap_timeout = 1;
  auto daemon = start(s);
  ASSERT_EQ(fetch(daemon->port(), url, "ann", "ann-secret").status, 200);
  slapd->pause();
  // Ann is in the caches: nothing to ask the directory.
  Reply cached = fetch(daemon->port(), url, "ann", "ann-secret", 3);
  EXPECT_EQ(cached.status, 200) << curl_easy_strerror(cached.code);
  // Bob is not: his request waits for the directory's time-out, then he is PAM's (and refused).
  Reply unknown = fetch(daemon->port(), url, "bob", "bob-secret", 15);
  EXPECT_EQ(unknown.code, CURLE_OK) << curl_easy_strerror(unknown.code);
  EXPECT_EQ(unknown.status, 407);
  slapd->resume();
}

}  // namespace

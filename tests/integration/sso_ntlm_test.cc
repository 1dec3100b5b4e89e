// NTLM sign-on relayed to an outside authentication service, end to end: the real daemon with a
// configuration of the test's own, curl's NTLM client and raw sockets as browsers, an origin
// server and the test authentication service (which checks the handshake against a fixed
// account) on loopback.
#include <curl/curl.h>
#include <gtest/gtest.h>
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

#include "auth/challenge_leg.h"
#include "curl_reply.h"
#include "daemon.h"
#include "harness.h"
#include "ntlm_auth_service.h"
#include "origin_server.h"
#include "slapd_server.h"

namespace {

using qvtest::Daemon;
using qvtest::NtlmAuthService;
using qvtest::OriginResponse;
using qvtest::OriginServer;
using qvtest::Reply;
using qvtest::set_child;

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// A negotiate message as browsers send it first (flags: Unicode, OEM, request target, NTLM,
// always sign, NTLM2 key).
constexpr const char* kServerSecret = "c2VydmVyLXNlY3JldA==";
constexpr const char* kType1 = "TlRMTVNTUAABAAAAB4IIAAAAAAAAAAAAAAAAAAAAAAA=";

struct Settings {
  bool ntlm = true;
  int service_port = 0;
  int timeout = 0;     // the connections' time-out in seconds; 0: the sample's
  std::string groups;  // the rule's group selector
  int ldap_port = 0;   // a directory of the corp domain on this port; 0: none
};

std::string config_text(const Settings& s, int port) {
  pugi::xml_document doc;
  EXPECT_TRUE(qvtest::sample_config_load(doc));
  pugi::xml_node root = doc.child("quorvelin");
  set_child(root.child("general"), "proxy_hostname", "proxy.test");
  if (s.timeout > 0)
    for (pugi::xml_node p : root.child("general").children("properties"))
      set_child(p, "timeout", std::to_string(s.timeout));
  qvtest::single_client_config(root, port, "proxy,transparent");
  pugi::xml_node access = root.child("access");
  set_child(access, "ntlm", s.ntlm ? "true" : "false");
  set_child(access, "auth_service_host", "127.0.0.1");
  set_child(access, "auth_service_port", std::to_string(s.service_port));
  qvtest::set_children(access.child("allow"), {{"groups", s.groups}, {"authenticate", "true"}});
  if (s.ldap_port > 0) qvtest::corp_directory_config(root.child("ldap"), s.ldap_port);
  std::ostringstream out;
  doc.save(out);
  return out.str();
}

// A browser on a raw socket: sends what it is given and reads one answer (a head and the body
// its Content-Length announces) at a time.
class RawBrowser {
 public:
  explicit RawBrowser(int port) : fd_(qvtest::connect_loopback(port)) {}
  ~RawBrowser() {
    if (fd_ >= 0) close(fd_);
  }
  RawBrowser(const RawBrowser&) = delete;
  RawBrowser& operator=(const RawBrowser&) = delete;

  bool send_text(const std::string& text) {
    return fd_ >= 0 &&
           send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // The next whole answer, "" when none came within the time.
  std::string answer(double timeout_s = 15) {
    const auto end = deadline_after(timeout_s);
    while (std::chrono::steady_clock::now() < end) {
      const size_t head_end = in_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::smatch m;
        const std::string head = in_.substr(0, head_end);
        size_t length = 0;
        if (std::regex_search(head, m, std::regex("Content-Length: *(\\d+)", std::regex::icase)))
          length = std::stoul(m[1]);
        if (in_.size() >= head_end + 4 + length) {
          std::string one = in_.substr(0, head_end + 4 + length);
          in_.erase(0, one.size());
          return one;
        }
      }
      if (!receive(end)) break;
    }
    return "";
  }
  // Whether the proxy closed the connection within the time (anything it still sent is dropped).
  bool closed(double timeout_s = 15) {
    const auto end = deadline_after(timeout_s);
    while (std::chrono::steady_clock::now() < end)
      if (!receive(end)) return eof_;
    return false;
  }

 private:
  static std::chrono::steady_clock::time_point deadline_after(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(seconds));
  }
  bool receive(std::chrono::steady_clock::time_point end) {
    if (fd_ < 0 || eof_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) return false;
    char buf[16384];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string in_;
  bool eof_ = false;
};

int status_of(const std::string& response) {
  return response.size() > 12 ? std::atoi(response.c_str() + 9) : 0;
}

class SsoNtlmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OriginResponse object = OriginResponse::text(200, "object\n");
    // A server that echoes credentials in its answer: its head is logged whole.
    object.headers.emplace_back("Authorization", std::string("Basic ") + kServerSecret);
    origin.on("/obj", object);
    url = origin.url("/obj");
  }
  std::unique_ptr<Daemon> start(Settings s) {
    if (s.service_port == 0) s.service_port = service.port();
    // Every log category, debug included: no line of any of them may carry a credential.
    auto daemon = std::make_unique<Daemon>(
        dir, [&](int port) { return config_text(s, port); },
        std::vector<std::string>{"-d", std::to_string(0xFFFFFFF)});
    EXPECT_TRUE(daemon->ready());
    return daemon;
  }
  // A fetch by curl's NTLM client on `handle` (its connection kept for the next fetch).
  Reply ntlm_fetch(const Daemon& d, CURL* handle, const std::string& password) {
    return qvtest::proxy_fetch(
        qvtest::loopback_proxy(d.port()), url,
        [&](CURL* h) {
          curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_NTLM);
          curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, "CORP\\alice");
          curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, password.c_str());
          curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
        },
        handle);
  }
  std::string request_with(const std::string& credentials, const std::string& method = "GET",
                           const std::string& body = "") {
    std::string r = method + " " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!credentials.empty()) r += "Proxy-Authorization: " + credentials + "\r\n";
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
  }

  qvtest::TempDir dir;
  OriginServer origin;
  std::string url;
  NtlmAuthService service{{"alice", "CORP", "alice-pw"}};
};

TEST_F(SsoNtlmTest, AProvenUserBrowsesOnWithoutAnotherHandshake) {
  auto daemon = start({});
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  Reply first = ntlm_fetch(*daemon, handle.get(), "alice-pw");
  ASSERT_EQ(first.status, 200) << first.head;
  EXPECT_EQ(first.body, "object\n");
  ASSERT_EQ(service.requests().size(), 2u) << "negotiate, then authenticate";
  for (const auto& r : service.requests()) {
    EXPECT_EQ(r.target, "http://127.0.0.1/authenticate");
    EXPECT_EQ(r.header("X-Forwarded-For"), "127.0.0.1");
  }
  EXPECT_EQ(service.requests()[0].header("Proxy-Authorization").rfind("NTLM TlRMTVNTUAAB", 0), 0u);

  // The same connection: the proven user is the connection's; the client sends no credentials
  // and the proxy asks the service nothing.
  Reply second = ntlm_fetch(*daemon, handle.get(), "alice-pw");
  EXPECT_EQ(second.status, 200) << second.head;
  EXPECT_EQ(second.connects, 0);
  EXPECT_EQ(service.requests().size(), 2u);
  EXPECT_TRUE(
      qvtest::eventually([&] { return qvtest::log_records(daemon->access_log()).size() >= 2; }));
  for (const std::string& record : qvtest::log_records(daemon->access_log()))
    EXPECT_TRUE(contains(record, "alice@127.0.0.1")) << record;

  // No log line carries a token the client sent, nor the password.
  const std::string native = daemon->native_log();
  EXPECT_TRUE(contains(native, "authenticated: [user:alice]")) << native;
  for (const auto& r : service.requests()) {
    const std::string token = r.header("Proxy-Authorization").substr(5);
    ASSERT_GT(token.size(), 20u);
    EXPECT_FALSE(contains(native, token)) << "token in the native log";
    EXPECT_FALSE(contains(daemon->access_log(), token));
    EXPECT_FALSE(contains(daemon->extended_log(), token));
  }
  EXPECT_FALSE(contains(native, "alice-pw"));
  EXPECT_TRUE(contains(native, "Authorization: Basic ***")) << "the server's head was logged";
  EXPECT_FALSE(contains(native, kServerSecret));
}

// Every way the relay can fail ends in the challenge again and a closed connection.
TEST_F(SsoNtlmTest, AFailedHandshakeIsChallengedAgainAndTheConnectionCloses) {
  struct Case {
    const char* name;
    NtlmAuthService::Behaviour behaviour;
    bool service_down;
    const char* password;
    const char* logged;
  } cases[] = {
      {"wrong password", NtlmAuthService::Behaviour::verify, false, "wrong", "code:401"},
      {"service down", NtlmAuthService::Behaviour::verify, true, "alice-pw",
       "connection failed to 127.0.0.1"},
      {"garbage answer", NtlmAuthService::Behaviour::garbage, false, "alice-pw",
       "response corrupted"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    service.behave(k.behaviour);
    Settings s;
    if (k.service_down) s.service_port = qvtest::free_port();
    auto daemon = start(s);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    Reply refused = ntlm_fetch(*daemon, handle.get(), k.password);
    EXPECT_EQ(refused.status, 407) << refused.head;
    EXPECT_TRUE(contains(refused.head, "Proxy-Authenticate: NTLM")) << refused.head;
    // The refused connection is gone: the next fetch on the handle needs a new one.
    Reply again =
        qvtest::proxy_fetch(qvtest::loopback_proxy(daemon->port()), url, nullptr, handle.get());
    EXPECT_EQ(again.connects, 1);
    EXPECT_EQ(again.status, 407);
    EXPECT_TRUE(contains(daemon->native_log(), k.logged)) << daemon->native_log();
    EXPECT_TRUE(qvtest::eventually([&] {
      const auto records = qvtest::log_records(daemon->access_log());
      return !records.empty() && contains(records.front(), "407");
    })) << daemon->access_log();
  }
}

TEST_F(SsoNtlmTest, WithSignOnOffNtlmCredentialsAreIgnored) {
  Settings off;
  off.ntlm = false;
  auto daemon = start(off);
  RawBrowser browser(daemon->port());
  ASSERT_TRUE(browser.send_text(request_with(std::string("NTLM ") + kType1)));
  const std::string answer = browser.answer();
  EXPECT_EQ(status_of(answer), 407) << answer;
  EXPECT_TRUE(contains(answer, "Proxy-Authenticate: Basic realm=\"proxy.test\"\r\n")) << answer;
  EXPECT_FALSE(contains(answer, "NTLM")) << answer;
  EXPECT_TRUE(service.requests().empty());
}

// A challenged request's body is read off the connection and dropped: the client's next head is
// read where it starts, and the body never reaches the service or the origin.
TEST_F(SsoNtlmTest, ABodyOnAChallengeLegIsDiscarded) {
  auto daemon = start({});
  RawBrowser browser(daemon->port());
  // The first request's body is buffered with it; the second one's is still on the socket when
  // its challenge is due.
  ASSERT_TRUE(browser.send_text(request_with(std::string("NTLM ") + kType1, "POST", "first")));
  const std::string challenge = browser.answer();
  ASSERT_EQ(status_of(challenge), 407) << challenge;
  EXPECT_TRUE(contains(challenge, "Proxy-Authenticate: NTLM TlRMTVNTUAAC")) << challenge;
  const size_t token_at = challenge.find("NTLM TlRMTVNTUAAC") + 5;
  const std::string token = challenge.substr(token_at, challenge.find('\r', token_at) - token_at);
  ASSERT_TRUE(browser.send_text(
      request_with(std::string("NTLM ") + kType1, "POST", "GET /smuggled HTTP/1.1\r\n\r\n")));
  const std::string second = browser.answer();
  ASSERT_EQ(status_of(second), 407) << second;
  EXPECT_TRUE(contains(second, "Proxy-Authenticate: NTLM TlRMTVNTUAAC")) << second;
  // The next head is read where it starts: its (wrong) answer reaches the service.
  ASSERT_TRUE(browser.send_text(request_with("NTLM bm90IGFuIGFuc3dlcg==")));
  EXPECT_EQ(status_of(browser.answer()), 407);
  EXPECT_TRUE(browser.closed());
  ASSERT_EQ(service.requests().size(), 3u);
  EXPECT_EQ(service.requests()[2].header("Proxy-Authorization"), "NTLM bm90IGFuIGFuc3dlcg==");
  EXPECT_TRUE(origin.requests().empty());
  EXPECT_TRUE(contains(daemon->native_log(), "must recieve the POSTDATA and discard it"));
  EXPECT_FALSE(contains(daemon->native_log(), token)) << "the service's challenge in the log";
}

TEST_F(SsoNtlmTest, AHandshakeThatGoesOnAndOnEndsAfterItsLegs) {
  service.behave(NtlmAuthService::Behaviour::endless_challenge);
  auto daemon = start({});
  RawBrowser browser(daemon->port());
  ASSERT_TRUE(browser.send_text(request_with(std::string("NTLM ") + kType1)));
  int challenges = 0;
  for (;;) {
    const std::string answer = browser.answer();
    ASSERT_EQ(status_of(answer), 407) << answer;
    if (!contains(answer, "Proxy-Authenticate: NTLM TlRMTVNTUAACAAAA")) {
      // The access stage's own challenge: the handshake is over.
      EXPECT_TRUE(contains(answer, "Proxy-Authenticate: Negotiate\r\n")) << answer;
      break;
    }
    ++challenges;
    ASSERT_LE(challenges, SSO_HANDSHAKE_LEGS_MAX);
    ASSERT_TRUE(browser.send_text(request_with(std::string("NTLM ") + kType1)));
  }
  EXPECT_EQ(challenges, SSO_HANDSHAKE_LEGS_MAX);
  EXPECT_TRUE(browser.closed());
  EXPECT_TRUE(origin.requests().empty());
}

// Only a handshake's own answers reach the service: a client that answers the challenge with
// Basic keeps its password from it, and one that answers with nothing is let go.
TEST_F(SsoNtlmTest, AChallengeAnsweredOutsideTheHandshakeEndsIt) {
  const std::string basic = "Basic " + std::string("YWxpY2U6YWxpY2UtcHc=");  // alice:alice-pw
  for (const std::string& answer : {basic, std::string()}) {
    SCOPED_TRACE(answer);
    auto daemon = start({});
    const size_t asked_before = service.requests().size();
    RawBrowser browser(daemon->port());
    ASSERT_TRUE(browser.send_text(request_with(std::string("NTLM ") + kType1)));
    ASSERT_TRUE(contains(browser.answer(), "Proxy-Authenticate: NTLM TlRMTVNTUAAC"));
    ASSERT_TRUE(browser.send_text(request_with(answer)));
    const std::string last = browser.answer();
    EXPECT_EQ(status_of(last), 407) << last;
    EXPECT_TRUE(browser.closed());
    EXPECT_EQ(service.requests().size(), asked_before + 1) << "only the negotiate message";
    for (const auto& r : service.requests())
      EXPECT_FALSE(contains(r.header("Proxy-Authorization"), "YWxpY2U6YWxpY2UtcHc="));
    EXPECT_TRUE(origin.requests().empty());
  }
}

// A client that stops answering in the middle of a handshake holds its worker no longer than
// the connection's time-out: then it gets the challenge again and the connection closes.
TEST_F(SsoNtlmTest, AClientSilentMidHandshakeIsLetGoAtTheTimeOut) {
  Settings short_timeout;
  short_timeout.timeout = 2;
  auto daemon = start(short_timeout);
  RawBrowser browser(daemon->port());
  ASSERT_TRUE(browser.send_text(request_with(std::string("NTLM ") + kType1)));
  const std::string challenge = browser.answer();
  ASSERT_TRUE(contains(challenge, "Proxy-Authenticate: NTLM TlRMTVNTUAAC")) << challenge;
  const std::string last = browser.answer(15);
  EXPECT_EQ(status_of(last), 407) << last;
  EXPECT_TRUE(contains(last, "Proxy-Authenticate: Negotiate\r\n")) << last;
  EXPECT_TRUE(browser.closed());
  EXPECT_TRUE(contains(daemon->native_log(), "no response from client"));
}

// The proven name drives the directory lookup: the user's groups select the rule.
TEST_F(SsoNtlmTest, TheProvenUsersDirectoryGroupsSelectTheRule) {
  qvtest::SlapdServer slapd(qvtest::auth_directory_ldif());
  NtlmAuthService ann_service({"ann", "CORP", "ann-pw"});
  struct Case {
    const char* groups;
    long status;
  } cases[] = {{"cn=Sales", 200}, {"cn=Ops", 407}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.groups);
    Settings s;
    s.service_port = ann_service.port();
    s.groups = k.groups;
    s.ldap_port = slapd.port();
    auto daemon = start(s);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    Reply reply = qvtest::proxy_fetch(
        qvtest::loopback_proxy(daemon->port()), url,
        [](CURL* h) {
          curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_NTLM);
          curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, "CORP\\ann");
          curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, "ann-pw");
          curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
        },
        handle.get());
    EXPECT_EQ(reply.status, k.status) << reply.head;
    const bool denied =
        contains(daemon->native_log(), "NTLM user [ann] denied by access restrictions");
    EXPECT_EQ(denied, k.status != 200) << daemon->native_log();
    EXPECT_GE(slapd.searches(), 1);
  }
}

}  // namespace

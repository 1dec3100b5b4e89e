// A parent proxy that demands NTLM: the real daemon with a forwarding rule that carries the
// parent's user, domain and password, the NTLM-demanding test parent (which checks the answers
// against the account's password), libcurl as the browser. Every category of the native log is
// on, so the checks that no secret reaches a log see the head dumps too.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cache_setup.h"
#include "curl_reply.h"
#include "daemon.h"
#include "harness.h"
#include "ntlm_parent.h"
#include "origin_server.h"
#include "rule_builder.h"

namespace {

using qvtest::Daemon;
using qvtest::NtlmAccount;
using qvtest::NtlmParent;
using qvtest::OriginServer;
using qvtest::ProxyClient;
using qvtest::Reply;

const NtlmAccount kAccount{"relay", "CORP", "Upstream-Secret-42"};
// Every NTLM message is Base64 text that starts with the encoded signature.
constexpr char kNtlmMessage[] = "TlRMTVNT";

class ParentNtlmTest : public testing::Test {
 protected:
  void start(const NtlmParent& parent, const std::string& password) {
    const std::string rule =
        qvtest::forward_rule_builder()("forward", {{"host", "127.0.0.1"},
                                                   {"port", std::to_string(parent.port())},
                                                   {"user", kAccount.user},
                                                   {"password", password},
                                                   {"domain", kAccount.domain}});
    daemon_ = std::make_unique<Daemon>(
        dir_,
        [&](int port) {
          pugi::xml_document doc;
          doc.load_string(qvtest::cache_config_text({}, port, dir_).c_str());
          pugi::xml_node root = doc.child("quorvelin");
          root.remove_child("forward");
          pugi::xml_document forward;
          const std::string text =
              "<forward><enabled>true</enabled><carp>false</carp>"
              "<carp_modulus>0</carp_modulus>" +
              rule + "</forward>";
          EXPECT_TRUE(forward.load_string(text.c_str())) << text;
          root.append_copy(forward.child("forward"));
          std::ostringstream out;
          doc.save(out);
          return out.str();
        },
        std::vector<std::string>{"-d", std::to_string(0xFFFFFFF)});
    ASSERT_TRUE(daemon_->ready()) << qvtest::read_file(dir_.file("stdout"));
  }
  void TearDown() override {
    if (daemon_ == nullptr) return;
    daemon_.reset();
    // The daemon has written everything it will: no log holds the parent's password or any
    // NTLM message, whatever the test's outcome.
    for (const char* log : {"native.log", "access.log", "extended.log"}) {
      const std::string text = qvtest::read_file(dir_.file(log));
      EXPECT_FALSE(qvtest::contains(text, kAccount.password)) << log;
      EXPECT_FALSE(qvtest::contains(text, "Wrong-Secret")) << log;
      EXPECT_FALSE(qvtest::contains(text, kNtlmMessage)) << log << ":\n" << text;
    }
    EXPECT_EQ(origin_.requests().size(), 0u) << "no way around the parent";
  }

  // The access-log record of `url` has `status`.
  bool logged_with(const std::string& url, int status) {
    return qvtest::eventually([&] {
      for (const std::string& record : qvtest::log_records(daemon_->access_log()))
        if (qvtest::contains(record, url) && qvtest::contains(record, "/" + std::to_string(status)))
          return true;
      return false;
    });
  }

  qvtest::TempDir dir_;
  OriginServer origin_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(ParentNtlmTest, TheRequestGoesThroughAsTheRulesUser) {
  NtlmParent parent(kAccount);
  start(parent, kAccount.password);
  const std::string url = origin_.url("/through-ntlm?q=1");
  Reply r = ProxyClient(daemon_->port()).fetch(url);
  EXPECT_EQ(r.status, 200) << r.head;
  EXPECT_EQ(r.body, "user=relay request=GET " + url + " body=\n");
  const std::vector<NtlmParent::Admitted> admitted = parent.admitted();
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(admitted[0].user, kAccount.user);
  EXPECT_EQ(parent.refused(), 0);
  // The first request, the negotiate leg and the authenticated one, on one connection.
  const std::vector<qvtest::OriginRequest> legs = parent.requests();
  ASSERT_EQ(legs.size(), 3u);
  EXPECT_EQ(legs[2].connection, legs[1].connection);
  EXPECT_TRUE(logged_with(url, 200)) << daemon_->access_log();
  // The legs' heads were logged, their credentials masked (what TearDown looks for is absent
  // because it was masked, not because nothing was logged).
  EXPECT_TRUE(qvtest::contains(daemon_->native_log(), "Proxy-Authorization: NTLM ***"))
      << daemon_->native_log();
}

TEST_F(ParentNtlmTest, APostReachesTheParentWithItsMethodAndBodyAfterTheHandshake) {
  NtlmParent parent(kAccount);
  start(parent, kAccount.password);
  const std::string url = origin_.url("/form");
  const std::string body = "field=value&other=" + std::string(3000, 'x');
  Reply r = ProxyClient(daemon_->port())
                .fetch(url, {"Content-Type: application/x-www-form-urlencoded"}, "POST", body);
  EXPECT_EQ(r.status, 200) << r.head;
  const std::vector<NtlmParent::Admitted> admitted = parent.admitted();
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_EQ(admitted[0].method, "POST");
  EXPECT_EQ(admitted[0].target, url);
  EXPECT_EQ(admitted[0].body, body);
  EXPECT_EQ(r.body, "user=relay request=POST " + url + " body=" + body + "\n");
  // The negotiate leg carried no body: the request's own went once, with the proven head.
  const std::vector<qvtest::OriginRequest> legs = parent.requests();
  ASSERT_EQ(legs.size(), 3u);
  EXPECT_EQ(legs[1].method, "GET");
  EXPECT_EQ(legs[1].body, "");
  EXPECT_FALSE(legs[1].has_header("Content-Length"));
}

TEST_F(ParentNtlmTest, ATunnelIsOpenedAsTheRulesUser) {
  NtlmParent parent(kAccount);
  start(parent, kAccount.password);
  // The parent plays the tunnel's far end too: it answers what comes through as the proven
  // connection's next request.
  Reply r =
      qvtest::proxy_fetch(qvtest::loopback_proxy(daemon_->port()), "http://127.0.0.1:443/inside",
                          [](CURL* h) { curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L); });
  EXPECT_EQ(r.status, 200) << r.head;
  EXPECT_EQ(r.body, "user=relay request=GET /inside body=\n");
  const std::vector<NtlmParent::Admitted> admitted = parent.admitted();
  ASSERT_EQ(admitted.size(), 2u);
  EXPECT_EQ(admitted[0].method, "CONNECT");
  EXPECT_EQ(admitted[0].target, "127.0.0.1:443");
  EXPECT_EQ(admitted[0].user, kAccount.user);
}

TEST_F(ParentNtlmTest, AWrongPasswordLeavesTheClientWithTheParents407) {
  NtlmParent parent(kAccount);
  start(parent, "Wrong-Secret-1");
  const std::string url = origin_.url("/refused");
  Reply r = ProxyClient(daemon_->port()).fetch(url);
  EXPECT_EQ(r.status, 407) << r.head;
  // The parent's challenges are the proxy's business: the client is never asked to answer them.
  EXPECT_EQ(r.header("Proxy-Authenticate"), "") << r.head;
  EXPECT_TRUE(parent.admitted().empty());
  EXPECT_EQ(parent.refused(), 1);
  EXPECT_TRUE(logged_with(url, 407)) << daemon_->access_log();
}

TEST_F(ParentNtlmTest, AParentWithoutAChallengeEndsTheHandshakeWith407) {
  NtlmParent parent(kAccount, NtlmParent::Behaviour::no_challenge);
  start(parent, kAccount.password);
  const std::string url = origin_.url("/no-challenge");
  Reply r = ProxyClient(daemon_->port()).fetch(url);
  EXPECT_EQ(r.status, 407) << r.head;
  EXPECT_EQ(r.header("Proxy-Authenticate"), "") << r.head;
  EXPECT_TRUE(parent.admitted().empty());
  EXPECT_TRUE(qvtest::eventually([&] {
    return qvtest::contains(daemon_->native_log(), "error in NTLM forwarding");
  })) << daemon_->native_log();
  EXPECT_TRUE(logged_with(url, 407)) << daemon_->access_log();
  // The client can go on: its next request is answered on the same connection.
  ProxyClient client(daemon_->port());
  EXPECT_EQ(client.fetch(url).status, 407);
  EXPECT_EQ(client.fetch(url).status, 407);
}

}  // namespace

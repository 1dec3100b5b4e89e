// The NTLM-demanding test parent against a real NTLM client (libcurl signing on to it as its
// proxy): curl's answers with the account's password admit the connection and name its user, a
// wrong password or no credentials get the parent's 407.
#include "ntlm_parent.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "curl_reply.h"

namespace {

using qvtest::NtlmAccount;
using qvtest::NtlmParent;
using qvtest::Reply;

// Only the password is checked against the account; the user and domain curl sends are not
// compared with it.
const NtlmAccount kAccount{"relay", "CORP", "Relay-Pass-7"};
constexpr char kUrl[] = "http://www.example.invalid/page?x=1";

// With null credentials curl's proxy authentication is left unset, so the parent sees a plain
// request and answers 407 without any handshake.
Reply fetch_through(const NtlmParent& parent, const char* credentials) {
  return qvtest::proxy_fetch(qvtest::loopback_proxy(parent.port()), kUrl, [&](CURL* h) {
    if (credentials == nullptr) return;
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_NTLM);
    curl_easy_setopt(h, CURLOPT_PROXYUSERPWD, credentials);
  });
}

struct Case {
  const char* name;
  const char* credentials;  // null: none offered
  long status;
};

class NtlmParentClient : public ::testing::TestWithParam<Case> {};

TEST_P(NtlmParentClient, AdmitsOnlyTheAccountsPassword) {
  NtlmParent parent(kAccount);
  Reply r = fetch_through(parent, GetParam().credentials);
  ASSERT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, GetParam().status) << r.head;
  // Both 200 cases expect the user "relay", so giving the domain as "CORP\\relay" does not put it
  // into the carried name. The body is what answer_body builds for a GET with an empty body.
  if (GetParam().status == 200) {
    ASSERT_EQ(parent.admitted().size(), 1u);
    EXPECT_EQ(parent.admitted()[0].user, "relay");
    EXPECT_EQ(parent.admitted()[0].target, kUrl);
    EXPECT_EQ(r.body, "user=relay request=GET " + std::string(kUrl) + " body=\n");
    EXPECT_EQ(parent.refused(), 0);
  } else {
    EXPECT_TRUE(parent.admitted().empty());
    // A wrong password is refused once, at its authenticate message; without credentials no
    // authenticate message is sent, so nothing counts as refused.
    EXPECT_EQ(parent.refused(), GetParam().credentials != nullptr ? 1 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, NtlmParentClient,
                         ::testing::Values(Case{"right_password", "relay:Relay-Pass-7", 200},
                                           Case{"domain_and_right_password",
                                                "CORP\\relay:Relay-Pass-7", 200},
                                           Case{"wrong_password", "relay:Relay-Pass-8", 407},
                                           Case{"no_credentials", nullptr, 407}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NtlmParent, AParentWithoutChallengeOffersOnlyBasic) {
  NtlmParent parent(kAccount, NtlmParent::Behaviour::no_challenge);
  // curl is limited to NTLM, and the parent answers its negotiate message with a 407 offering only
  // Basic, so the fetch ends at that 407 with nothing admitted.
  Reply r = fetch_through(parent, "relay:Relay-Pass-7");
  EXPECT_EQ(r.status, 407);
  EXPECT_TRUE(parent.admitted().empty());
  EXPECT_NE(r.head.find("Basic realm="), std::string::npos) << r.head;
}

}  // namespace

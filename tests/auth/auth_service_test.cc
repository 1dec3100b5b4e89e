/*
 * Tests how a sign-on service's response head is parsed into a verdict with its value, location,
 * status and body length, and how the endpoint settings fall back to defaults. The verdict table
 * feeds auth_service_answer_parse heads at each limit: the user name length, keep-alive on a
 * challenge, a body that cannot be skipped, and bytes that make a head corrupted. The endpoint
 * test changes module-wide settings and puts the defaults back at its end.
 */
#include "auth/auth_service.h"

#include <gtest/gtest.h>

#include <string>

#include "auth/basic_auth.h"

namespace {

using V = AuthServiceVerdict;

TEST(AuthServiceAnswerTest, VerdictTable) {
  // A user of exactly BASIC_FIELD_MAX bytes is accepted, while one byte more turns the verdict
  // into failure rather than corrupted.
  const std::string long_user(BASIC_FIELD_MAX, 'u');
  struct Case {
    const char* name;
    std::string head;
    V verdict;
    std::string value;
  } cases[] = {
      {"proven user", "HTTP/1.1 200 OK\r\nProxy-Authenticate: alice\r\n\r\n", V::authenticated,
       "alice"},
      {"user at the length limit",
       "HTTP/1.1 200 OK\r\nProxy-Authenticate: " + long_user + "\r\n\r\n", V::authenticated,
       long_user},
      {"user past the length limit",
       "HTTP/1.1 200 OK\r\nProxy-Authenticate: " + long_user + "u\r\n\r\n", V::failure, ""},
      {"user with a control byte", "HTTP/1.1 200 OK\r\nProxy-Authenticate: al\x7fice\r\n\r\n",
       V::corrupted, ""},
      {"200 without a user", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", V::failure, ""},
      {"challenge, HTTP/1.1 kept alive",
       "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM TlRMTVNTUAACAAAA\r\n\r\n", V::challenge,
       "NTLM TlRMTVNTUAACAAAA"},
      {"challenge, HTTP/1.0 asking to keep alive",
       "HTTP/1.0 407 Auth\r\nConnection: Keep-Alive\r\nProxy-Authenticate: NTLM abc\r\n"
       "Content-Length: 12\r\n\r\n",
       V::challenge, "NTLM abc"},
      {"challenge on a closing connection",
       "HTTP/1.1 407 Auth\r\nConnection: close\r\nProxy-Authenticate: NTLM abc\r\n\r\n", V::failure,
       ""},
      {"challenge, HTTP/1.0 without keep-alive",
       "HTTP/1.0 407 Auth\r\nProxy-Authenticate: NTLM abc\r\n\r\n", V::failure, ""},
      {"challenge without a value", "HTTP/1.1 407 Auth\r\nContent-Length: 0\r\n\r\n", V::failure,
       ""},
      {"challenge with a chunked body",
       "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM abc\r\nTransfer-Encoding: chunked\r\n\r\n",
       V::failure, ""},
      {"challenge with a body too large to skip",
       "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM abc\r\nContent-Length: 65537\r\n\r\n",
       V::failure, ""},
      {"refusal", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", V::failure, ""},
      {"server error", "HTTP/1.1 500 Oops\r\n\r\n", V::failure, ""},
      {"not HTTP", "\x01\x02 certainly not HTTP\r\n\r\n", V::corrupted, ""},
      {"empty", "", V::corrupted, ""},
      {"line break inside the value",
       "HTTP/1.1 200 OK\r\nProxy-Authenticate: alice\rX-Evil: 1\r\n\r\n", V::corrupted, ""},
  };
  // The value is only compared for verdicts that carry one; for the others its content is not
  // checked.
  for (const Case& k : cases) {
    const AuthServiceAnswer a = auth_service_answer_parse(k.head);
    EXPECT_EQ(a.verdict, k.verdict) << k.name;
    if (k.verdict == V::authenticated || k.verdict == V::challenge) {
      EXPECT_EQ(a.value, k.value) << k.name;
    }
  }
}

// Location is kept on a proven user; on a challenge the status code and the declared body length,
// 12 here, are reported.
TEST(AuthServiceAnswerTest, LocationAndBodyLengthAreReported) {
  const AuthServiceAnswer proven = auth_service_answer_parse(
      "HTTP/1.1 200 OK\r\nProxy-Authenticate: alice\r\nLocation: ldap changed\r\n\r\n");
  EXPECT_EQ(proven.location, "ldap changed");
  const AuthServiceAnswer challenge = auth_service_answer_parse(
      "HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM abc\r\nContent-Length: 12\r\n\r\n");
  EXPECT_EQ(challenge.status, 407);
  EXPECT_EQ(challenge.body_length, 12u);
}

// An empty host falls back to AUTH_SERVICE_HOST_DEFAULT, and a port of 0 or 65536 falls back to
// AUTH_SERVICE_PORT_DEFAULT; a usable value is kept as given.
TEST(AuthServiceEndpointTest, UnusableSettingsFallBackToTheDefaults) {
  struct Case {
    std::string host;
    int port;
    std::string want_host;
    int want_port;
  } cases[] = {
      {"127.0.0.1", 9000, "127.0.0.1", 9000},
      {"", 9000, AUTH_SERVICE_HOST_DEFAULT, 9000},
      {"auth.corp", 0, "auth.corp", AUTH_SERVICE_PORT_DEFAULT},
      {"auth.corp", 65536, "auth.corp", AUTH_SERVICE_PORT_DEFAULT},
  };
  for (const Case& k : cases) {
    // auth_service_configure changes the state that auth_service_endpoint reads, so each case
    // reads back its own settings.
    auth_service_configure(k.host, k.port);
    EXPECT_EQ(auth_service_endpoint().host, k.want_host);
    EXPECT_EQ(auth_service_endpoint().port, k.want_port);
  }
  // The settings outlive this test, so it leaves the endpoint on its defaults for the tests that
  // follow.
  auth_service_configure("", 0);
}

}  // namespace

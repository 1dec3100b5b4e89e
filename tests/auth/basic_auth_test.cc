/*
 * Tests the Basic authentication helpers: splitting an authorization value into scheme and
 * parameter, decoding and building credentials, the PAM message table and auth_pam, and how the
 * proxy handles a parent's 407. The PAM fixture rewrites the global options().pam_service and puts
 * the saved bytes back after each test. The parent fixture runs the connection over a loopback
 * pair: the test plays the parent on browser_end, queues what the parent sends next and reads back
 * what the proxy sent again.
 */
#include "auth/basic_auth.h"

#include <gtest/gtest.h>
#include <security/pam_appl.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/base64.h"
#include "connection_fixture.h"
#include "core/options.h"
#include "harness.h"
#include "http/connection.h"
#include "http/header.h"
#include "net/socket.h"
#include "pam_service.h"

namespace {

using qvtest::PamService;

// Scheme names match without regard to case and only as whole words, so Basicx and Negotiates
// count as other schemes. Spaces after the name are skipped. A scheme without a parameter, an
// empty value or a null value is invalid.
TEST(AuthSchemeTest, SchemeTable) {
  struct Case {
    const char* value;
    AuthScheme scheme;
    const char* parameter;
  } cases[] = {
      {"Basic YWxpY2U6cHc=", AUTH_SCHEME_BASIC, "YWxpY2U6cHc="},
      {"basic   YQ==", AUTH_SCHEME_BASIC, "YQ=="},
      {"NTLM TlRMTQ==", AUTH_SCHEME_NTLM, "TlRMTQ=="},
      {"Negotiate YII=", AUTH_SCHEME_NEGOTIATE, "YII="},
      {"Basicx YQ==", AUTH_SCHEME_OTHER, "YQ=="},
      {"Bearer abc", AUTH_SCHEME_OTHER, "abc"},
      {"Negotiates abc", AUTH_SCHEME_OTHER, "abc"},
      {"Basic", AUTH_SCHEME_INVALID, ""},
      {"", AUTH_SCHEME_INVALID, ""},
  };
  for (const auto& k : cases) {
    std::string_view parameter;
    EXPECT_EQ(auth_scheme_parse(k.value, &parameter), k.scheme) << k.value;
    if (k.scheme != AUTH_SCHEME_INVALID) {
      EXPECT_EQ(parameter, k.parameter) << k.value;
    }
  }
  EXPECT_EQ(auth_scheme_parse(nullptr, nullptr), AUTH_SCHEME_INVALID);
}

// Each input is base64-encoded before decoding. The first colon splits the pair, so later colons
// stay in the password. A three-byte pair, a pair without a colon, a zero byte or more than
// BASIC_CREDENTIALS_MAX bytes makes it unusable. For example, "u:" plus MAX - 2 bytes is exactly
// MAX and passes.
TEST(BasicCredentialsTest, DecodingTable) {
  struct Case {
    const char* name;
    std::string decoded;  // what the client encoded
    bool usable;
    const char* user;
    const char* password;
  } cases[] = {
      {"plain pair", "alice:pw", true, "alice", "pw"},
      {"colon in the password", "alice:p:w:", true, "alice", "p:w:"},
      {"empty password", "alice:", true, "alice", ""},
      {"empty user", ":secret", true, "", "secret"},
      {"non-ASCII", "J\xc3\xb6rg:p\xc3\xa4ss", true, "J\xc3\xb6rg", "p\xc3\xa4ss"},
      {"four bytes", "ab:c", true, "ab", "c"},
      {"three bytes", "a:b", false, "", ""},
      {"no colon", "alicepw", false, "", ""},
      {"empty", "", false, "", ""},
      {"zero byte", std::string("alice:p\0w", 9), false, "", ""},
      {"longest", "u:" + std::string(BASIC_CREDENTIALS_MAX - 2, 'p'), true, "u",
       nullptr /* checked by length */},
      {"too long", "u:" + std::string(BASIC_CREDENTIALS_MAX - 1, 'p'), false, "", ""},
  };
  for (const auto& k : cases) {
    BasicCredentials pair;
    ASSERT_EQ(basic_credentials_decode(base64_encode(k.decoded), &pair), k.usable) << k.name;
    if (!k.usable) continue;
    EXPECT_EQ(pair.user, k.user) << k.name;
    // The longest case has a null password, so its MAX - 2 bytes are checked by size instead of by
    // text.
    if (k.password != nullptr)
      EXPECT_EQ(pair.password, k.password) << k.name;
    else
      EXPECT_EQ(pair.password.size(), BASIC_CREDENTIALS_MAX - 2) << k.name;
  }
}

// A bad character does not fail the whole value: the decoded prefix is kept and judged like any
// other pair, so a user with an empty password is accepted.
TEST(BasicCredentialsTest, DecodingStopsAtTheFirstBadGroup) {
  BasicCredentials pair;
  // "alice:pw" is YWxpY2U6cHc=; a bad character in the third group leaves "alice:".
  ASSERT_TRUE(basic_credentials_decode("YWxpY2U6c!c=", &pair));
  EXPECT_EQ(pair.user, "alice");
  EXPECT_EQ(pair.password, "");
  // Bad in the first group: nothing is left.
  EXPECT_FALSE(basic_credentials_decode("!WxpY2U6cHc=", &pair));
  EXPECT_FALSE(basic_credentials_decode("%%%%", &pair));
}

// Builds the header value sent to a parent: the scheme name, a space and the encoded pair. Null
// user and password still give a Basic value.
TEST(BasicCredentialsTest, TheHeaderValueForAParent) {
  EXPECT_EQ(basic_credentials_value("alice", "pw"), "Basic YWxpY2U6cHc=");
  EXPECT_EQ(basic_credentials_value(nullptr, nullptr), "Basic Og==");
}

// pam_message_format returns a printf format with %d for the code, and an empty string for 0 and
// 33. The loop checks that exactly five codes count as credential failures and every other code
// from 0 to 33 does not.
TEST(PamMessageTest, CodesAndTheirVerdicts) {
  EXPECT_STREQ(pam_message_format(PAM_AUTH_ERR), "[pam: %d: PAM_AUTH_ERR] Authentication failure");
  EXPECT_STREQ(
      pam_message_format(1),
      "[pam: %d: PAM_OPEN_ERR] dlopen() failure when dynamically loading a service module");
  EXPECT_STREQ(pam_message_format(32),
               "[pam: %d: _PAM_RETURN_VALUES] this is the number of return values");
  EXPECT_STREQ(pam_message_format(0), "");
  EXPECT_STREQ(pam_message_format(33), "");
  for (int code = 0; code <= 33; ++code) {
    const bool credentials = code == PAM_PERM_DENIED || code == PAM_AUTH_ERR ||
                             code == PAM_USER_UNKNOWN || code == PAM_MAXTRIES ||
                             code == PAM_NEW_AUTHTOK_REQD;
    EXPECT_EQ(pam_code_is_credential_failure(code), credentials) << code;
  }
}

// auth_pam against a service of the test's own, named by path.
class PamTest : public ::testing::Test {
 protected:
  // SetUp copies the whole pam_service buffer and TearDown writes it back, so one test's service
  // name does not leak into the next.
  void SetUp() override { std::memcpy(saved_, options().pam_service, sizeof saved_); }
  void TearDown() override { std::memcpy(options().pam_service, saved_, sizeof saved_); }
  static void use(const PamService& service) {
    snprintf(options().pam_service, sizeof options().pam_service, "%s", service.service().c_str());
  }
  char saved_[sizeof options().pam_service];
};

// The service is named by its path. A password with a colon and UTF-8 names pass through
// unchanged. An unknown user gets the same PAM_AUTH_ERR as a wrong password. The service records
// every user it was asked about, in order.
TEST_F(PamTest, AServiceFileNamedByPathDecides) {
  PamService service({{"ann", "pw:with colon"}, {"J\xc3\xb6rg", "p\xc3\xa4ss"}});
  use(service);
  EXPECT_EQ(auth_pam("ann", "pw:with colon"), PAM_SUCCESS);
  EXPECT_EQ(auth_pam("ann", "pw"), PAM_AUTH_ERR);
  EXPECT_EQ(auth_pam("J\xc3\xb6rg", "p\xc3\xa4ss"), PAM_SUCCESS);
  EXPECT_EQ(auth_pam("nobody", "pw:with colon"), PAM_AUTH_ERR);
  EXPECT_EQ(service.calls(), (std::vector<std::string>{"ann", "ann", "J\xc3\xb6rg", "nobody"}));
}

// A module failing with PAM_SYSTEM_ERR must stay apart from credential failures, so that it is not
// counted as a wrong password.
TEST_F(PamTest, AFailingModuleIsNotACredentialVerdict) {
  PamService service({{"ann", "pw"}}, PamService::Refusal::system);
  use(service);
  const int code = auth_pam("ann", "bad");
  EXPECT_EQ(code, PAM_SYSTEM_ERR);
  EXPECT_FALSE(pam_code_is_credential_failure(code));
}

TEST_F(PamTest, AMissingServiceRefuses) {
  qvtest::TempDir dir;
  snprintf(options().pam_service, sizeof options().pam_service, "%s", dir.file("none").c_str());
  // A service path that does not exist makes auth_pam return PAM_ABORT instead of judging the
  // password.
  EXPECT_EQ(auth_pam("ann", "pw"), PAM_ABORT);
}

// ------------------------------------------------------------ a parent's 407 --

class ParentChallengeTest : public ::testing::Test {
 protected:
  // The Socket takes the proxy end of the pair, and the link's copy is set to -1 so the descriptor
  // has one owner.
  void SetUp() override {
    c.reset(connection_new());
    c->server = std::make_unique<Socket>(link.proxy_end);
    link.proxy_end = -1;
    c->header.reset(http_header_parse_request(
        "GET http://www.example.com/ HTTP/1.1\r\nHost: www.example.com\r\n\r\n"));
    ASSERT_NE(c->header, nullptr);
    c->forward_user = "proxyuser";
    c->forward_password = "proxy:pass";
  }
  void answer(const std::string& head) {
    c->rheader.reset(http_header_parse_response(head.c_str()));
    ASSERT_NE(c->rheader, nullptr);
  }
  // What the parent received after the proxy handled its 407.
  std::string parent_received() {
    // Shutting the write side, flushing and then dropping the server socket means everything the
    // proxy wrote has been sent before link.received() reads it.
    shutdown(link.browser_end, SHUT_WR);
    c->server->Flush();
    c->server.reset();
    return link.received();
  }

  qvtest::Loopback link;
  qvtest::Connection c;
};

// The parent offers Digest and then Basic. The proxy picks Basic, sends the request again with the
// forwarding credentials and returns 1. It also reads off the 11-byte body, so the next line is
// the following answer. The resent request is in absolute form with port 80 added.
TEST_F(ParentChallengeTest, ABasicChallengeIsAnsweredWithTheForwardingCredentials) {
  answer(
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Digest realm=\"x\"\r\n"
      "Proxy-Authenticate: Basic realm=\"parent\"\r\nContent-Length: 11\r\n\r\n");
  // The body of the 407 still waits on the connection, followed by the next answer.
  const std::string after = "HTTP/1.1 200 OK\r\n";
  // 11 is the length of "go away 407", the body that Content-Length declares.
  ASSERT_EQ(send(link.browser_end, ("go away 407" + after).data(), 11 + after.size(), 0),
            static_cast<ssize_t>(11 + after.size()));
  EXPECT_EQ(proxy_authenticate(c.get()), 1);
  EXPECT_TRUE(c->proxy_authorization.empty()) << "the credentials are for this one resend";
  char next[64] = {};
  ASSERT_GT(c->server->GetLine(next, sizeof next, 5, sizeof next - 1), 0);
  EXPECT_STREQ(next, "HTTP/1.1 200 OK\r\n") << "the 407's body was read off the connection";
  const std::string sent = parent_received();
  EXPECT_NE(sent.find("GET http://www.example.com:80/ HTTP/1.1\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("Proxy-Authorization: " + basic_credentials_value("proxyuser", "proxy:pass") +
                      "\r\n"),
            std::string::npos)
      << sent;
}

// Each challenge the proxy cannot answer itself makes proxy_authenticate return 0 and send
// nothing: NTLM without a forwarding user, Digest alone, and a 407 without Proxy-Authenticate.
TEST_F(ParentChallengeTest, OtherChallengesGoToTheClient) {
  struct Case {
    const char* head;
    bool forward_user;
  } cases[] = {
      // NTLM signs on as the forwarding rule's user: without one there is nobody to be.
      {"HTTP/1.1 407 No\r\nProxy-Authenticate: NTLM\r\nContent-Length: 0\r\n\r\n", false},
      {"HTTP/1.1 407 No\r\nProxy-Authenticate: Digest realm=\"x\"\r\nContent-Length: 0\r\n\r\n",
       true},
      {"HTTP/1.1 407 No\r\nContent-Length: 0\r\n\r\n", true},
  };
  for (const Case& k : cases) {
    c->rheader.reset();
    if (k.forward_user) {
      c->forward_user = "proxyuser";
    } else {
      c->forward_user.reset();
    }
    answer(k.head);
    EXPECT_EQ(proxy_authenticate(c.get()), 0) << k.head;
  }
  EXPECT_EQ(parent_received(), "") << "nothing was sent again";
}

// Credentials in the URL go out as an Authorization header on the server connection. The request's
// authorization is left empty afterwards, so they are sent only once.
TEST_F(ParentChallengeTest, UrlCredentialsGoOutOnceAsAuthorization) {
  c->header.reset();
  c->header.reset(http_header_parse_request(
      "GET http://ann:pw@www.example.com/ HTTP/1.1\r\nHost: www.example.com\r\n\r\n"));
  ASSERT_NE(c->header, nullptr);
  ASSERT_FALSE(c->header->username.empty());
  EXPECT_GT(authenicate_basic_response(c.get()), 0);
  EXPECT_TRUE(c->header->authorization.empty());
  EXPECT_NE(parent_received().find("Authorization: Basic YW5uOnB3\r\n"), std::string::npos);
}

}  // namespace

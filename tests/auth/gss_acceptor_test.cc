#include "auth/gss_acceptor.h"

#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/basic_auth.h"
#include "auth/spnego_codec.h"
#include "base/base64.h"
#include "connection_fixture.h"
#include "core/options.h"
#include "harness.h"
#include "http/connection.h"
#include "kdc_server.h"

// Under the leak checker: the GSS-API library keeps a copy of the principal when acquiring
// acceptor credentials fails (the no-key case below), whatever its caller releases. The
// suppression names that library call, and only an unwind that does not rely on frame pointers
// sees it through the library's frames. Without the sanitizers nothing reads these.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:gss_add_cred_from\n";
}
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

namespace {

using qvtest::KdcServer;

gss_OID_desc spnego_mech{6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};

// A client's first token for `service` from the ticket cache in KRB5CCNAME: through SPNEGO
// (a NegTokenInit) or the raw Kerberos mechanism. Empty when the library refuses to make one.
std::string client_token(const std::string& service, bool spnego, OM_uint32 flags = 0,
                         OM_uint32* lifetime = nullptr,
                         gss_cred_id_t credential = GSS_C_NO_CREDENTIAL) {
  OM_uint32 minor = 0;
  gss_buffer_desc text{service.size(), const_cast<char*>(service.data())};
  GssName target;
  if (GSS_ERROR(gss_import_name(&minor, &text, GSS_KRB5_NT_PRINCIPAL_NAME, target.out())))
    return "";
  GssContext context;
  GssBuffer out;
  const OM_uint32 major = gss_init_sec_context(
      &minor, credential, context.out(), target.get(),
      spnego ? &spnego_mech : const_cast<gss_OID>(gss_mech_krb5), flags, 0,
      GSS_C_NO_CHANNEL_BINDINGS, GSS_C_NO_BUFFER, nullptr, out.out(), nullptr, lifetime);
  if (GSS_ERROR(major)) return "";
  return std::string(out.view());
}

// A first raw Kerberos token for `service` from `user`, signed on with the password in this
// process (no ticket cache); empty when the KDC refuses.
std::string password_token(const std::string& service, const std::string& user,
                           const std::string& password) {
  OM_uint32 minor = 0;
  gss_buffer_desc user_text{user.size(), const_cast<char*>(user.data())};
  GssName name;
  if (GSS_ERROR(gss_import_name(&minor, &user_text, GSS_KRB5_NT_PRINCIPAL_NAME, name.out())))
    return "";
  gss_buffer_desc secret{password.size(), const_cast<char*>(password.data())};
  GssCredential credential;
  gss_OID_set_desc kerberos{1, const_cast<gss_OID>(gss_mech_krb5)};
  if (GSS_ERROR(gss_acquire_cred_with_password(&minor, name.get(), &secret, 0, &kerberos,
                                               GSS_C_INITIATE, credential.out(), nullptr, nullptr)))
    return "";
  return client_token(service, false, 0, nullptr, credential.get());
}

void set_principal(const std::string& name) {
  std::snprintf(options().kerberos_principal, sizeof options().kerberos_principal, "%s",
                name.c_str());
}

// One realm for the whole suite (making one takes seconds); the acceptor's keytab holds
// HTTP/proxy.qv.test and HTTP/other.qv.test, the KDC also knows HTTP/nokey.qv.test.
class GssAcceptorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    kdc_ = std::make_unique<KdcServer>();
    ASSERT_TRUE(kdc_->add_service("HTTP/other.qv.test"));
    ASSERT_TRUE(kdc_->add_service("HTTP/nokey.qv.test", false));
    kdc_->apply_environment();
    RunResultCheck(kdc_->kinit());
  }
  static void TearDownTestSuite() { kdc_.reset(); }
  static void RunResultCheck(const qvtest::RunResult& r) {
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  void SetUp() override {
    kdc_->apply_environment();
    set_principal(kdc_->service());
    ASSERT_EQ(setup_gss_service_name(), 0);
  }

  // The handshake through the connection, as the access stage runs it.
  static int authenticate(CONNECTION_T* connection, const std::string& token) {
    const std::string value = "Negotiate " + base64_encode(token);
    connection->header = std::make_unique<HEADER>();
    connection->header->proxy_authorization = value;
    connection->header->raw =
        "GET http://example.test/ HTTP/1.1\r\nProxy-Authorization: " + value + "\r\n\r\n";
    return try_kerberos_authentication(connection);
  }

  static std::unique_ptr<KdcServer> kdc_;
};

std::unique_ptr<KdcServer> GssAcceptorTest::kdc_;

TEST_F(GssAcceptorTest, SpnegoTokenProvesTheUserAndTheReplyIsANegTokenTarg) {
  const std::string token = client_token(kdc_->service(), true, GSS_C_MUTUAL_FLAG);
  ASSERT_FALSE(token.empty());
  GssAuth auth;
  ASSERT_EQ(auth.base64_to_input_token(base64_encode(token)), 0);
  EXPECT_TRUE(auth.spnego());
  ASSERT_EQ(auth.validate_security_credentials(), 200);
  EXPECT_EQ(auth.user(), kdc_->local_user());

  // Mutual authentication makes the acceptor answer: a NegTokenTarg, accept-completed, naming
  // the legacy Kerberos mechanism, around a Kerberos token.
  const std::vector<unsigned char>& reply = auth.reply_token();
  ASSERT_GT(reply.size(), 20u);
  EXPECT_EQ(reply[0], 0xa1);
  const std::string bytes(reply.begin(), reply.end());
  EXPECT_NE(bytes.find(std::string("\xa0\x03\x0a\x01\x00", 5)), std::string::npos);
  EXPECT_NE(bytes.find(std::string(g_stcMechOIDList[kMechKerberosLegacy].der)), std::string::npos);
  EXPECT_EQ(base64_decode(auth.reply_text()), bytes);
}

TEST_F(GssAcceptorTest, HandshakeSetsTheConnectionsUserAndLogsNoToken) {
  qvtest::NativeLog log;
  const std::string token = client_token(kdc_->service(), true);
  ASSERT_FALSE(token.empty());
  qvtest::Connection connection = qvtest::new_connection();
  ASSERT_EQ(authenticate(connection.get(), token), 200);
  EXPECT_EQ(connection->auth_user, kdc_->local_user());
  EXPECT_EQ(connection->ntlm_state, NtlmState::complete);
  const std::string text = base64_encode(token);
  bool masked_head = false;
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find(text.substr(0, 24)), std::string::npos) << line;
    masked_head = masked_head || qvtest::contains(line, "Proxy-Authorization: Negotiate ***");
  }
  EXPECT_TRUE(masked_head) << "the head is logged with its credentials masked";
}

TEST_F(GssAcceptorTest, RawKerberosTokenIsAcceptedUnwrapped) {
  const std::string token = client_token(kdc_->service(), false);
  ASSERT_FALSE(token.empty());
  GssAuth auth;
  ASSERT_EQ(auth.base64_to_input_token(base64_encode(token)), 0);
  EXPECT_FALSE(auth.spnego());
  ASSERT_EQ(auth.validate_security_credentials(), 200);
  EXPECT_EQ(auth.user(), kdc_->local_user());
}

// Workers of many clients ask the one acceptor at once; each fresh token proves its user.
TEST_F(GssAcceptorTest, ConcurrentHandshakesAllSucceed) {
  constexpr int kThreads = 4;
  constexpr int kTokensEach = 8;
  std::vector<std::vector<std::string>> tokens(kThreads);
  for (auto& list : tokens)
    for (int i = 0; i < kTokensEach; ++i) {
      list.push_back(client_token(kdc_->service(), i % 2 == 0));
      ASSERT_FALSE(list.back().empty());
    }
  std::vector<int> proven(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (const std::string& token : tokens[t]) {
        GssAuth auth;
        if (auth.base64_to_input_token(base64_encode(token)) == 0 &&
            auth.validate_security_credentials() == 200 && auth.user() == kdc_->local_user())
          ++proven[t];
      }
    });
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(proven[t], kTokensEach) << t;
}

TEST_F(GssAcceptorTest, ReplayedTokenIsRefused) {
  const std::string token = client_token(kdc_->service(), true);
  ASSERT_FALSE(token.empty());
  qvtest::Connection first = qvtest::new_connection();
  ASSERT_EQ(authenticate(first.get(), token), 200);
  qvtest::Connection second = qvtest::new_connection();
  EXPECT_EQ(authenticate(second.get(), token), 407);
  EXPECT_TRUE(second->auth_user.empty());
  EXPECT_NE(second->ntlm_state, NtlmState::complete);
}

TEST_F(GssAcceptorTest, TicketForAnotherServiceIsRefusedAndLoggedWithoutTheToken) {
  qvtest::NativeLog log;
  // Both keys are in the keytab, but the acceptor was set up for one of them.
  const std::string token = client_token("HTTP/other.qv.test@" + kdc_->realm(), true);
  ASSERT_FALSE(token.empty());
  qvtest::Connection connection = qvtest::new_connection();
  EXPECT_EQ(authenticate(connection.get(), token), 407);
  EXPECT_TRUE(connection->auth_user.empty());

  bool library_error = false, refusal = false;
  const std::string text = base64_encode(token);
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find(text.substr(0, 24)), std::string::npos) << line;
    library_error = library_error || qvtest::contains(line, "Kerberos: gss_accept_sec_context():");
    refusal = refusal || qvtest::contains(line, "could not validate: Negotiate ***");
  }
  EXPECT_TRUE(library_error);
  EXPECT_TRUE(refusal);
}

TEST_F(GssAcceptorTest, NoNameAcceptsEveryPrincipalOfTheKeytabAndNoOther) {
  set_principal("gss_c_no_name");
  ASSERT_EQ(setup_gss_service_name(), 0);
  for (const char* host : {"proxy.qv.test", "other.qv.test"}) {
    const std::string token = client_token(std::string("HTTP/") + host + "@" + kdc_->realm(), true);
    ASSERT_FALSE(token.empty()) << host;
    qvtest::Connection connection = qvtest::new_connection();
    EXPECT_EQ(authenticate(connection.get(), token), 200) << host;
  }
  const std::string token = client_token("HTTP/nokey.qv.test@" + kdc_->realm(), true);
  ASSERT_FALSE(token.empty());
  qvtest::Connection connection = qvtest::new_connection();
  EXPECT_EQ(authenticate(connection.get(), token), 407);
}

TEST_F(GssAcceptorTest, TokenFromAnotherRealmIsRefused) {
  KdcServer other("OTHER.TEST");
  other.apply_environment();
  ASSERT_EQ(other.kinit().status, 0);
  const std::string token = client_token(other.service(), true);
  kdc_->apply_environment();
  ASSERT_FALSE(token.empty());
  for (const std::string& principal : {kdc_->service(), std::string("GSS_C_NO_NAME")}) {
    set_principal(principal);
    ASSERT_EQ(setup_gss_service_name(), 0);
    GssAuth auth;
    ASSERT_EQ(auth.base64_to_input_token(base64_encode(token)), 0);
    EXPECT_EQ(auth.validate_security_credentials(), -1) << principal;
    EXPECT_TRUE(auth.user().empty());
  }
}

TEST_F(GssAcceptorTest, ExpiredTicketIsRefused) {
  qvtest::TempDir dir;
  const std::string ccache = dir.file("short");
  ASSERT_EQ(kdc_->kinit("4s", ccache).status, 0);
  ::setenv("KRB5CCNAME", ("FILE:" + ccache).c_str(), 1);
  OM_uint32 lifetime = 0;
  const std::string token = client_token(kdc_->service(), true, 0, &lifetime);
  kdc_->apply_environment();
  ASSERT_FALSE(token.empty());
  ASSERT_LE(lifetime, 4u);
  // The realm allows one second of clock skew; wait until the ticket is past it.
  const time_t expired = std::time(nullptr) + lifetime + 1;
  ASSERT_TRUE(qvtest::eventually([&] { return std::time(nullptr) > expired; }, 15));
  qvtest::Connection connection = qvtest::new_connection();
  EXPECT_EQ(authenticate(connection.get(), token), 407);
  EXPECT_TRUE(connection->auth_user.empty());
}

TEST_F(GssAcceptorTest, NegTokenInitOfferingNtlmFirstIsRefused) {
  qvtest::NativeLog log;
  // mechTypes: NTLMSSP, then Kerberos; the mechToken an NTLM type 1 message.
  const std::string token = std::string(
      "\x60\x3c\x06\x06\x2b\x06\x01\x05\x05\x02\xa0\x32\x30\x30\xa0\x19\x30\x17"
      "\x06\x0a\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a"
      "\x06\x09\x2a\x86\x48\x86\xf7\x12\x01\x02\x02"
      "\xa2\x13\x04\x11NTLMSSP\x00\x01\x00\x00\x00\x07\x82\x08\xa2\x00",
      62);
  GssAuth auth;
  EXPECT_EQ(auth.base64_to_input_token(base64_encode(token)), -1);
  EXPECT_TRUE(log.has("Invalid GSS-SPNEGO query [62 bytes]"));
  qvtest::Connection connection = qvtest::new_connection();
  EXPECT_EQ(authenticate(connection.get(), token), 407);
}

TEST_F(GssAcceptorTest, RawNtlmMessageIsLoggedAndPassedOnUnchanged) {
  qvtest::NativeLog log;
  const std::string type1("NTLMSSP\x00\x01\x00\x00\x00\x07\x82\x08\xa2", 16);
  GssAuth auth;
  ASSERT_EQ(auth.base64_to_input_token(base64_encode(type1)), 0);
  EXPECT_FALSE(auth.spnego());
  EXPECT_TRUE(log.has("received type 1 NTLM token"));
  EXPECT_EQ(auth.validate_security_credentials(), -1);
}

// A proven name is still refused when no other part of the proxy could take it as a user name
// (the realm is not part of it: the principal maps to its local name).
TEST_F(GssAcceptorTest, ProvenNamesUnfitForAUserAreRefused) {
  struct Case {
    std::string name;
    int result;
  };
  const std::vector<Case> cases = {
      {"bob", 200},
      {std::string(BASIC_FIELD_MAX, 'u'), 200},
      {std::string(BASIC_FIELD_MAX + 1, 'v'), 407},
      {"eve\x07"
       "bell",
       407},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(kdc_->add_user(c.name, "pw-" + std::to_string(c.name.size())));
    const std::string token = password_token(kdc_->service(), c.name + "@" + kdc_->realm(),
                                             "pw-" + std::to_string(c.name.size()));
    ASSERT_FALSE(token.empty()) << c.name.size();
    qvtest::Connection connection = qvtest::new_connection();
    EXPECT_EQ(authenticate(connection.get(), token), c.result) << c.name.size();
    // The realm is the machine's own: the proven name is the local one.
    EXPECT_EQ(connection->auth_user, c.result == 200 ? c.name : "") << c.name.size();
  }
}

TEST_F(GssAcceptorTest, WithoutCredentialsNothingIsAccepted) {
  // A principal the keytab has no key for: set-up fails, and the acceptor must not fall back
  // on the library's defaults (which would take any key of the keytab).
  set_principal("HTTP/nokey.qv.test@" + kdc_->realm());
  EXPECT_EQ(setup_gss_service_name(), -1);
  EXPECT_FALSE(kerberos_ready());
  const std::string token = client_token(kdc_->service(), true);
  ASSERT_FALSE(token.empty());
  qvtest::Connection connection = qvtest::new_connection();
  EXPECT_EQ(authenticate(connection.get(), token), 407);
  EXPECT_TRUE(connection->auth_user.empty());
}

TEST_F(GssAcceptorTest, HeaderWithoutAUsableTokenIsChallenged) {
  qvtest::Connection connection = qvtest::new_connection();
  connection->header = std::make_unique<HEADER>();
  connection->header->proxy_authorization = "Negotiate";
  EXPECT_EQ(try_kerberos_authentication(connection.get()), 407);
  connection->header->proxy_authorization = "Averyveryverylongscheme abcd";
  EXPECT_EQ(try_kerberos_authentication(connection.get()), 407);
  connection->header->proxy_authorization = "Negotiate !!!!";
  EXPECT_EQ(try_kerberos_authentication(connection.get()), 407);
  EXPECT_TRUE(connection->auth_user.empty());
}

}  // namespace

// The NTLM handshake towards a parent proxy, against a parent played on a socket pair that checks
// the answers with the test-side NTLM verifier: the legs' shapes, the restored request, and what
// a parent that does not follow through leaves behind.
#include "auth/ntlm_upstream.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "auth/basic_auth.h"
#include "base/base64.h"
#include "connection_fixture.h"
#include "harness.h"
#include "http/connection.h"
#include "http/header.h"
#include "net/socket.h"
#include "ntlm_verify.h"

namespace {

using qvtest::NtlmAccount;
using qvtest::NtlmVerifier;

// The account the parent's verifier checks answers against; SetUp copies the same user, password
// and domain into the connection's forwarding fields, so a test fails verification only when it
// changes one of them.
const NtlmAccount kParentAccount{"proxyuser", "CORP", "Parent-Pass-9"};
// The parent's first refusal offers both NTLM and Basic; its 4-byte body is left out of the head
// and written to the socket in SetUp, so the handshake has to read it off before the next leg.
constexpr char kFirst407[] =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM\r\n"
    "Proxy-Authenticate: Basic realm=\"parent\"\r\nContent-Length: 4\r\n\r\n";
constexpr char kFirst407Body[] = "deny";

// One head from the raw socket, up to its empty line; "" when none came within 10 s.
std::string read_head(int fd) {
  std::string head;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (head.find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char byte;
    if (recv(fd, &byte, 1, 0) != 1) return "";
    head += byte;
  }
  return head;
}

// Matches the name only after a CRLF, so the request or status line can never match. Skipping the
// CRLF and ": " is the +4: a name of length 10 found at index i gives a value starting at i+14. An
// absent field reads as "".
std::string field(const std::string& head, const std::string& name) {
  size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return head.substr(at, head.find("\r\n", at) - at);
}

void send_all(int fd, const std::string& text) {
  // The whole text must go in one send; a failed ASSERT here returns only from this helper, not
  // from the calling test.
  ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// What the parent saw of the handshake.
struct ParentView {
  std::string negotiate_leg;
  // Empty when the parent stopped after the challenge leg.
  std::string authenticate_leg;
  // The verifier's verdict on the type-3 message; false also when no authenticate leg came.
  bool verified = false;
  // The name the verifier read from the type-3 message, filled even when the password was wrong.
  std::string user;
};

class NtlmUpstreamTest : public ::testing::Test {
 protected:
  // The connection starts as if the parent's first 407 had just been parsed: a POST with a 7-byte
  // body and forwarding credentials, the 407 head in rheader and its body waiting on the socket.
  void SetUp() override {
    c->server = std::make_unique<Socket>(link.proxy_end);
    // The descriptor now belongs to the connection's Socket; clearing it here leaves the Socket as
    // its only holder.
    link.proxy_end = -1;
    c->timeout = 10;
    c->header.reset(http_header_parse_request(
        "POST http://www.example.com/form HTTP/1.1\r\nHost: www.example.com\r\n"
        "Content-Length: 7\r\n\r\n"));
    ASSERT_NE(c->header, nullptr);
    c->forward_user = kParentAccount.user;
    c->forward_password = kParentAccount.password;
    c->forward_domain = kParentAccount.domain;
    c->rheader.reset(http_header_parse_response(kFirst407));
    ASSERT_NE(c->rheader, nullptr);
    send_all(link.browser_end, kFirst407Body);
  }
  void TearDown() override {
    // A test that fails before its own join would otherwise destroy a joinable std::thread, which
    // calls std::terminate.
    if (parent.joinable()) parent.join();
  }

  // The parent answers the negotiate leg with what `challenge_reply` makes of the verifier's
  // challenge, then reads the authenticate leg when one comes.
  void play_parent(std::function<std::string(const std::string&)> challenge_reply,
                   NtlmAccount account = kParentAccount) {
    // The thread strips the scheme word by taking everything after the first space, gets a
    // challenge from the verifier, and sends what challenge_reply makes of it. It writes into
    // `seen`, so tests read `seen` only after joining.
    parent = std::thread([this, challenge_reply, account] {
      NtlmVerifier verifier(account);
      seen.negotiate_leg = read_head(link.browser_end);
      std::string type1 = field(seen.negotiate_leg, "Proxy-Authorization");
      std::string challenge = verifier.challenge_for(type1.substr(type1.find(' ') + 1));
      std::string reply = challenge_reply(challenge);
      // An empty reply stands for a parent that gives up: shutting the write side shows the proxy
      // end of stream instead of a second 407.
      if (reply.empty()) {
        shutdown(link.browser_end, SHUT_WR);
        return;
      }
      send(link.browser_end, reply.data(), reply.size(), MSG_NOSIGNAL);
      seen.authenticate_leg = read_head(link.browser_end);
      std::string type3 = field(seen.authenticate_leg, "Proxy-Authorization");
      seen.verified = verifier.verify(type3.substr(type3.find(' ') + 1), &seen.user);
    });
  }

  qvtest::Loopback link;
  qvtest::Connection c = qvtest::new_connection();
  qvtest::NativeLog log;
  std::thread parent;
  ParentView seen;
};

// The second-leg 407 carries the challenge plus a 5-byte body; that body must also be drained
// before the authenticate leg, which the 200 check below relies on.
std::string ntlm_407(const std::string& challenge) {
  return "HTTP/1.1 407 Again\r\nProxy-Authenticate: NTLM " + challenge +
         "\r\nContent-Length: 5\r\n\r\nagain";
}

// The negotiate leg goes out as a body-less GET with an explicit port 80 and keep-alive. The POST
// with its Content-Length goes out only on the authenticate leg, and afterwards the connection's
// own request is as it came.
TEST_F(NtlmUpstreamTest, SignsOnAsTheForwardingUserAndSendsTheRequestAsItCame) {
  play_parent(ntlm_407);
  ASSERT_EQ(proxy_authenticate(c.get()), 1);
  parent.join();

  // rfind(prefix, 0) == 0 is a starts-with test.
  EXPECT_EQ(seen.negotiate_leg.rfind("GET http://www.example.com:80/form HTTP/1.1\r\n", 0), 0u)
      << seen.negotiate_leg;
  EXPECT_EQ(field(seen.negotiate_leg, "Content-Length"), "") << "the negotiate leg has no body";
  EXPECT_EQ(field(seen.negotiate_leg, "Connection"), "keep-alive");
  const std::string negotiate = field(seen.negotiate_leg, "Proxy-Authorization");
  // The type-1 message is base64 after the scheme word; decoded, it has to contain the forwarding
  // domain.
  EXPECT_NE(base64_decode(negotiate.substr(negotiate.find(' ') + 1)).find("CORP"),
            std::string::npos)
      << "the negotiate message names the rule's domain";
  EXPECT_EQ(seen.authenticate_leg.rfind("POST http://www.example.com:80/form HTTP/1.1\r\n", 0), 0u)
      << seen.authenticate_leg;
  EXPECT_EQ(field(seen.authenticate_leg, "Content-Length"), "7");
  EXPECT_TRUE(seen.verified);
  EXPECT_EQ(seen.user, "proxyuser");

  EXPECT_EQ(c->header->method, "POST");
  EXPECT_EQ(c->header->content_length, 7u);
  EXPECT_TRUE(c->header->flags & HEADER_HAS_LENGTH);
  EXPECT_TRUE(c->proxy_authorization.empty()) << "the credentials are for this one request";
  // Both 407 bodies were read off: the next bytes are the parent's answer to come.
  send_all(link.browser_end, "HTTP/1.1 200 OK\r\n");
  char next[64] = {};
  ASSERT_GT(c->server->GetLine(next, sizeof next, 5, sizeof next - 1), 0);
  EXPECT_STREQ(next, "HTTP/1.1 200 OK\r\n");
}

// The proxy completes both legs and returns 1 even with a wrong password; only the parent's
// verifier notices, and it still reads the user name.
TEST_F(NtlmUpstreamTest, AWrongPasswordIsWhatTheParentRefuses) {
  c->forward_password = "not-the-password";
  play_parent(ntlm_407);
  ASSERT_EQ(proxy_authenticate(c.get()), 1);
  parent.join();
  EXPECT_FALSE(seen.verified);
  EXPECT_EQ(seen.user, "proxyuser");
}

// With no forwarding user no NTLM is tried, so no parent thread runs. Flush pushes whatever
// proxy_authenticate buffered, and the head read back must carry Basic credentials from the 407's
// second offer.
TEST_F(NtlmUpstreamTest, WithoutAForwardingUserTheBasicOfferIsTaken) {
  c->forward_user.reset();
  c->forward_password = "pw";
  EXPECT_EQ(proxy_authenticate(c.get()), 1);
  shutdown(link.browser_end, SHUT_RDWR);
  c->server->Flush();
  std::string sent = read_head(link.browser_end);
  EXPECT_EQ(field(sent, "Proxy-Authorization").rfind("Basic ", 0), 0u) << sent;
}

// The name becomes the test-name suffix; reply turns the verifier's challenge into what the parent
// sends, and an empty string closes instead.
struct BrokenParent {
  const char* name;
  std::function<std::string(const std::string&)> reply;
};

class NtlmUpstreamBroken : public NtlmUpstreamTest,
                           public ::testing::WithParamInterface<BrokenParent> {};

// The handshake has begun: the client gets the first 407 without its body (already read off),
// the request as it came, and the parent's connection is not reused.
TEST_P(NtlmUpstreamBroken, EndsWithTheFirst407AndNoReuse) {
  play_parent(GetParam().reply);
  // Failure returns 0 and leaves the first 407 in rheader for the client, with content_length 0
  // because its body was already consumed. The parent connection is marked not to be kept alive,
  // and the request and credentials are put back as they were.
  EXPECT_EQ(proxy_authenticate(c.get()), 0);
  parent.join();
  EXPECT_TRUE(log.has("error in NTLM forwarding"));
  EXPECT_EQ(seen.authenticate_leg, "") << "no authenticate leg without a challenge";
  ASSERT_NE(c->rheader, nullptr);
  EXPECT_EQ(c->rheader->reason.value_or(""), "Proxy Authentication Required");
  EXPECT_EQ(c->rheader->content_length, 0u);
  EXPECT_EQ(c->server_keepalive, 0);
  EXPECT_EQ(c->header->method, "POST");
  EXPECT_EQ(c->header->content_length, 7u);
  EXPECT_TRUE(c->proxy_authorization.empty());
}

// Two bytes are changed in place and the message is re-encoded, so its length is unchanged and
// only the offset field is out of range.
std::string corrupt_target(const std::string& challenge) {
  std::string bytes = base64_decode(challenge);
  bytes[16] = '\xff';  // target name offset, far past the message
  bytes[17] = '\x7f';
  return ntlm_407(base64_encode(bytes));
}

// Each case is one way a parent can fail after the negotiate leg; the last lambda names each
// instance after its `name`.
INSTANTIATE_TEST_SUITE_P(
    Parents, NtlmUpstreamBroken,
    ::testing::Values(
        BrokenParent{"basic_only",
                     [](const std::string&) {
                       return std::string(
                           "HTTP/1.1 407 No\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
                           "Content-Length: 0\r\n\r\n");
                     }},
        BrokenParent{"not_a_challenge",
                     [](const std::string&) { return ntlm_407("TlRMTVNTUAABAAAAB4IIAA=="); }},
        BrokenParent{"target_past_end", corrupt_target},
        BrokenParent{"longer_than_a_challenge_can_be",
                     [](const std::string& challenge) {
                       // The real challenge with 2000 extra bytes appended before re-encoding.
                       return ntlm_407(
                           base64_encode(base64_decode(challenge) + std::string(2000, 'A')));
                     }},
        BrokenParent{"closed", [](const std::string&) { return std::string(); }},
        BrokenParent{"unparsable",
                     [](const std::string&) { return std::string("HTTP/1.1 abc\r\n\r\n"); }}),
    [](const auto& info) { return std::string(info.param.name); });

// A first 407 that says Connection: close rules out NTLM, which needs both legs on one connection.
// The call fails without sending anything and leaves the 407's 4-byte body counted for relaying.
TEST_F(NtlmUpstreamTest, AParentThatClosesAfterIts407GetsNoHandshake) {
  c->rheader.reset(http_header_parse_response(
      "HTTP/1.1 407 No\r\nProxy-Authenticate: NTLM\r\nConnection: close\r\n"
      "Content-Length: 4\r\n\r\n"));
  ASSERT_NE(c->rheader, nullptr);
  EXPECT_EQ(proxy_authenticate(c.get()), 0);
  EXPECT_TRUE(log.has("error in NTLM forwarding"));
  EXPECT_EQ(c->rheader->content_length, 4u) << "its body still waits to be relayed";
  // The Socket is flushed and destroyed first, so anything it had buffered for the parent would
  // have reached the socket before received() is checked.
  shutdown(link.browser_end, SHUT_WR);
  c->server->Flush();
  c->server.reset();
  EXPECT_EQ(link.received(), "") << "nothing went to the parent";
}

}  // namespace

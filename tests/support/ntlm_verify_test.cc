// The test-side NTLM check against answers the NTLM library builds as a client would: the right
// password passes, a wrong one, a replayed or re-targeted answer, and messages whose lengths or
// offsets point outside what was received do not.
#include "ntlm_verify.h"

#include <gtest/gtest.h>
#include <ntlm.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/base64.h"

namespace {

using qvtest::NtlmAccount;
using qvtest::NtlmVerifier;

const NtlmAccount kAccount{"alice", "EXAMPLE", "Secret-1"};

// Builds a negotiate message with libntlm as a client would, sending only the bytes SmbLength
// counts.
std::string negotiate_message(const char* user = "alice", const char* domain = "EXAMPLE") {
  tSmbNtlmAuthRequest request;
  buildSmbNtlmAuthRequest(&request, user, domain);
  return base64_encode(std::string(reinterpret_cast<const char*>(&request), SmbLength(&request)));
}

std::string raw_answer(const std::string& challenge_base64, const char* user,
                       const char* password) {
  std::string bytes = base64_decode(challenge_base64);
  tSmbNtlmAuthChallenge challenge;
  // The struct is zeroed and at most its size is copied in, so an empty or short challenge gives a
  // zeroed struct rather than a read past the decoded bytes.
  std::memset(&challenge, 0, sizeof challenge);
  std::memcpy(&challenge, bytes.data(), std::min(bytes.size(), sizeof challenge));
  tSmbNtlmAuthResponse response;
  // The verifier's challenge requests neither target information nor extended session security, so
  // libntlm builds the plain answers the verifier can recompute.
  buildSmbNtlmAuthResponse(&challenge, &response, user, password);
  return std::string(reinterpret_cast<const char*>(&response), SmbLength(&response));
}

std::string answer(const std::string& challenge_base64, const char* user, const char* password) {
  return base64_encode(raw_answer(challenge_base64, user, password));
}

// At the start of a field header this writes the length and maximum length together; at its offset
// field it writes the whole offset.
void put_le32(std::string& bytes, std::size_t at, unsigned value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = char((value >> (8 * i)) & 0xff);
}

struct PasswordCase {
  const char* name;
  const char* password;
  bool accepted;
};

class NtlmVerifierPassword : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(NtlmVerifierPassword, AcceptsOnlyTheAccountsPassword) {
  NtlmVerifier verifier(kAccount);
  std::string challenge = verifier.challenge_for(negotiate_message());
  ASSERT_FALSE(challenge.empty());
  std::string user;
  EXPECT_EQ(verifier.verify(answer(challenge, "alice", GetParam().password), &user),
            GetParam().accepted);
  // The name is expected even for a refused password, because verify reports it before comparing
  // the NT answer.
  EXPECT_EQ(user, "alice");
}

// other_case and longer show that the password must match exactly, case and length included.
INSTANTIATE_TEST_SUITE_P(Passwords, NtlmVerifierPassword,
                         ::testing::Values(PasswordCase{"right", "Secret-1", true},
                                           PasswordCase{"wrong", "Secret-2", false},
                                           PasswordCase{"other_case", "secret-1", false},
                                           PasswordCase{"empty", "", false},
                                           PasswordCase{"longer", "Secret-1x", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NtlmVerifier, ReportsTheUserTheAnswerCarries) {
  NtlmVerifier verifier(kAccount);
  std::string challenge = verifier.challenge_for(negotiate_message("bob"));
  std::string user;
  // The account's user is alice, yet bob with the right password passes, because only the password
  // is checked.
  EXPECT_TRUE(verifier.verify(answer(challenge, "bob", "Secret-1"), &user));
  EXPECT_EQ(user, "bob");
}

TEST(NtlmVerifier, ChallengesAreFreshPerHandshake) {
  NtlmVerifier first(kAccount), second(kAccount);
  std::string a = first.challenge_for(negotiate_message());
  std::string b = second.challenge_for(negotiate_message());
  ASSERT_FALSE(a.empty());
  // Two random 8-byte challenges match only by a negligible chance.
  EXPECT_NE(a, b);
  // An answer made for one challenge does not answer another.
  EXPECT_FALSE(second.verify(answer(a, "alice", "Secret-1"), nullptr));
}

TEST(NtlmVerifier, AnAnswerCountsOnceAndOnlyAfterAChallenge) {
  NtlmVerifier verifier(kAccount);
  NtlmVerifier other(kAccount);
  std::string made = answer(other.challenge_for(negotiate_message()), "alice", "Secret-1");
  EXPECT_FALSE(verifier.verify(made, nullptr));  // no challenge issued yet

  std::string reply = answer(verifier.challenge_for(negotiate_message()), "alice", "Secret-1");
  EXPECT_TRUE(verifier.verify(reply, nullptr));
  // The first verify closed the challenge, so the same answer is refused the second time.
  EXPECT_FALSE(verifier.verify(reply, nullptr));
}

TEST(NtlmVerifier, ChallengeNamesTheDomainInsideTheMessage) {
  NtlmVerifier verifier(kAccount);
  std::string bytes = base64_decode(verifier.challenge_for(negotiate_message()));
  ASSERT_GE(bytes.size(), offsetof(tSmbNtlmAuthChallenge, buffer));
  EXPECT_EQ(bytes.substr(0, 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(bytes[8], 2);
  // Bytes 12 and 13 hold the domain's length and bytes 16 and 17 the low half of its offset; the
  // high half is zero because the offset is only the size of the fixed part.
  unsigned len = std::uint8_t(bytes[12]) | std::uint8_t(bytes[13]) << 8;
  unsigned offset = std::uint8_t(bytes[16]) | std::uint8_t(bytes[17]) << 8;
  ASSERT_LE(offset + len, bytes.size());
  EXPECT_EQ(bytes.substr(offset, len), std::string("E\0X\0A\0M\0P\0L\0E\0", 14));
}

struct BadNegotiate {
  const char* name;
  std::string base64;
};

std::string with_bytes(std::string bytes, std::size_t at, unsigned value) {
  put_le32(bytes, at, value);
  return base64_encode(bytes);
}

class NtlmVerifierBadNegotiate : public ::testing::TestWithParam<BadNegotiate> {};

TEST_P(NtlmVerifierBadNegotiate, GetsNoChallenge) {
  NtlmVerifier verifier(kAccount);
  // challenge_for refuses the message and leaves challenge_open_ false. The answer built below is
  // made over a zeroed challenge struct, because the decoded challenge is empty.
  EXPECT_EQ(verifier.challenge_for(GetParam().base64), "");
  // Nor does a failed negotiation leave an earlier challenge open.
  EXPECT_FALSE(verifier.verify(
      answer(verifier.challenge_for(GetParam().base64), "alice", "Secret-1"), nullptr));
}

std::string good_negotiate_bytes() {
  return base64_decode(negotiate_message());
}

// Each case breaks one check in challenge_for. truncated keeps 12 bytes, fewer than the end of the
// flags; type_three fails the type check; and the two past_end cases push a supplied length or
// offset outside the message.
INSTANTIATE_TEST_SUITE_P(
    Messages, NtlmVerifierBadNegotiate,
    ::testing::Values(
        BadNegotiate{"empty", ""}, BadNegotiate{"not_base64", "!!!!"},
        BadNegotiate{"wrong_signature",
                     base64_encode("NTLMSSQ" + good_negotiate_bytes().substr(7))},
        BadNegotiate{"type_three", with_bytes(good_negotiate_bytes(), 8, 3)},
        BadNegotiate{"truncated", base64_encode(good_negotiate_bytes().substr(0, 12))},
        BadNegotiate{"domain_past_end", with_bytes(good_negotiate_bytes(), 20, 0x10000)},
        BadNegotiate{"domain_length_past_end", with_bytes(good_negotiate_bytes(), 16, 0xffff)}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadAnswer {
  const char* name;
  std::size_t at;  // where the damage goes
  unsigned value;
};

class NtlmVerifierBadAnswer : public ::testing::TestWithParam<BadAnswer> {};

TEST_P(NtlmVerifierBadAnswer, IsRefused) {
  NtlmVerifier verifier(kAccount);
  std::string bytes = raw_answer(verifier.challenge_for(negotiate_message()), "alice", "Secret-1");
  // The damaged four bytes must lie inside the message, so each case rewrites an existing field
  // instead of writing past the end.
  ASSERT_GT(bytes.size(), GetParam().at + 4);
  put_le32(bytes, GetParam().at, GetParam().value);
  // Each kind of damage changes the type, moves a length or offset past the end, or shortens the
  // NT answer so it fails the 24-byte size check.
  EXPECT_FALSE(verifier.verify(base64_encode(bytes), nullptr));
}

// Offsets of the length/offset fields: lm 12, nt 20, domain 28, user 36, workstation 44.
INSTANTIATE_TEST_SUITE_P(Messages, NtlmVerifierBadAnswer,
                         ::testing::Values(BadAnswer{"type_one", 8, 1},
                                           BadAnswer{"nt_offset_past_end", 24, 0x7fffffff},
                                           BadAnswer{"nt_offset_wraps", 24, 0xffffffff},
                                           BadAnswer{"nt_length_past_end", 20, 0x0fff0fff},
                                           BadAnswer{"nt_length_short", 20, 0x00100010},
                                           BadAnswer{"user_past_end", 36, 0x04000400},
                                           BadAnswer{"lm_past_end", 16, 0x00ffffff},
                                           BadAnswer{"workstation_past_end", 48, 0x7fff0000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NtlmVerifier, ATruncatedAnswerIsRefused) {
  NtlmVerifier verifier(kAccount);
  std::string bytes = raw_answer(verifier.challenge_for(negotiate_message()), "alice", "Secret-1");
  // Dropping one byte must be refused, since every field of the answer is bounds-checked against
  // the bytes actually received.
  EXPECT_FALSE(verifier.verify(base64_encode(bytes.substr(0, bytes.size() - 1)), nullptr));
}

}  // namespace

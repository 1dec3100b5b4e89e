// The server side of one NTLM handshake for tests: answers a negotiate message with a fresh
// random challenge and checks the authenticate message against one account's password, so test
// services can tell a right answer from a wrong one. Each verifier belongs to one handshake and
// one thread; it has no shared state and no locks.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qvtest {

struct NtlmAccount {
  std::string user, domain, password;
};

class NtlmVerifier {  // server side of one NTLM handshake
 public:
  explicit NtlmVerifier(NtlmAccount account);
  // Base64 type 2 challenge for a Base64 type 1 message; "" when it is not one.
  std::string challenge_for(const std::string& type1_base64);
  // Whether a Base64 type 3 answers the last challenge with the account's password;
  // the user name it carries goes to *user.
  bool verify(const std::string& type3_base64, std::string* user);

 private:
  NtlmAccount account_;
  std::array<std::uint8_t, 8> challenge_{};
  // A challenge is answered once: a second authenticate message for it is a replay.
  bool challenge_open_ = false;
};

}  // namespace qvtest

/*
 * Implements one NTLM handshake's server side on the libntlm message structures, whose field
 * offsets give every byte position read and written here. challenge_for checks a negotiate
 * message, draws 8 random bytes and builds a challenge message naming the account's domain. verify
 * checks one authenticate message against that challenge by recomputing the NT answer from the
 * account's password. challenge_open_ links the two calls: only a successful challenge_for sets it
 * and both methods clear it first, so verify can succeed at most once per challenge.
 */
#include "ntlm_verify.h"

#include <ntlm.h>
#include <sys/random.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "base/base64.h"
#include "base/secret_equals.h"

namespace qvtest {
namespace {

constexpr std::string_view kSignature{"NTLMSSP\0", 8};
constexpr std::uint32_t kFlagUnicode = 0x00000001;
constexpr std::uint32_t kFlagRequestTarget = 0x00000004;
constexpr std::uint32_t kFlagNtlm = 0x00000200;
constexpr std::uint32_t kFlagTargetDomain = 0x00010000;
// Without target information or the extended session flag a client falls back to the plain
// challenge/response answers, which the library's encryption helpers can recompute.
constexpr std::uint32_t kChallengeFlags =
    kFlagUnicode | kFlagRequestTarget | kFlagNtlm | kFlagTargetDomain;
// An NT answer of any other size is refused before any comparison.
constexpr std::size_t kNtAnswerSize = 24;

// Little-endian read with no bounds check: callers first make sure at + width lies inside bytes,
// as is_message and field_bytes do.
std::uint32_t get_le(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i)
    value |= std::uint32_t(std::uint8_t(bytes[at + i])) << (8 * i);
  return value;
}

void put_le(std::string& bytes, std::size_t at, std::uint32_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) bytes[at + i] = char((value >> (8 * i)) & 0xff);
}

// The bytes a message's length/offset field names, or nothing when they are not all inside
// what was received.
std::optional<std::string_view> field_bytes(std::string_view message, std::size_t header_at) {
  // Length and offset are widened to 64 bits and the offset is checked first, so the subtraction
  // cannot wrap. For a 100-byte message, offset 90 with length 20 fails because 20 > 100 - 90, and
  // offset 0xffffffff fails at once.
  if (header_at + sizeof(tSmbStrHeader) > message.size()) return std::nullopt;
  std::uint64_t length = get_le(message, header_at + offsetof(tSmbStrHeader, len), 2);
  std::uint64_t offset = get_le(message, header_at + offsetof(tSmbStrHeader, offset), 4);
  if (offset > message.size() || length > message.size() - offset) return std::nullopt;
  return message.substr(offset, length);
}

bool is_message(std::string_view message, std::uint32_t type, std::size_t min_size) {
  return message.size() >= min_size && message.substr(0, kSignature.size()) == kSignature &&
         get_le(message, kSignature.size(), 4) == type;
}

// UTF-16LE to text, printable ASCII only, so a name cannot carry control characters past a test.
std::optional<std::string> from_utf16(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    std::uint32_t unit = get_le(bytes, i, 2);
    if (unit < 0x20 || unit >= 0x80) return std::nullopt;
    text.push_back(char(unit));
  }
  return text;
}

std::optional<std::string> from_ascii(std::string_view bytes) {
  for (char c : bytes)
    if (std::uint8_t(c) < 0x20 || std::uint8_t(c) >= 0x80) return std::nullopt;
  return std::string(bytes);
}

// Each character becomes itself plus a zero byte, so "EXAMPLE" becomes 14 bytes.
std::string to_utf16(std::string_view text) {
  std::string bytes;
  for (char c : text) {
    bytes.push_back(c);
    bytes.push_back('\0');
  }
  return bytes;
}

}  // namespace

NtlmVerifier::NtlmVerifier(NtlmAccount account) : account_(std::move(account)) {}

std::string NtlmVerifier::challenge_for(const std::string& type1_base64) {
  // Closing the challenge first means a rejected negotiate message also leaves no earlier
  // challenge answerable.
  challenge_open_ = false;
  std::string negotiate = base64_decode(type1_base64);
  constexpr std::size_t kFlagsEnd = offsetof(tSmbNtlmAuthRequest, flags) + 4;
  if (!is_message(negotiate, 1, kFlagsEnd)) return "";
  // The supplied domain and workstation are optional; when present they must lie inside.
  for (std::size_t at :
       {offsetof(tSmbNtlmAuthRequest, user), offsetof(tSmbNtlmAuthRequest, domain)})
    if (negotiate.size() >= at + sizeof(tSmbStrHeader) && !field_bytes(negotiate, at)) return "";

  std::size_t got = 0;
  // Loops until all 8 bytes are filled, since getrandom may return fewer than asked.
  while (got < challenge_.size()) {
    ssize_t n = getrandom(challenge_.data() + got, challenge_.size() - got, 0);
    if (n > 0) got += std::size_t(n);
  }

  const std::size_t head = offsetof(tSmbNtlmAuthChallenge, buffer);
  std::string target = to_utf16(account_.domain);
  // The fixed part up to buffer starts zero-filled, so any field not set below stays zero; the
  // UTF-16 domain is appended right after it, at offset head.
  std::string message(head, '\0');
  message.replace(0, kSignature.size(), kSignature);
  put_le(message, offsetof(tSmbNtlmAuthChallenge, msgType), 2, 4);
  const std::size_t domain_at = offsetof(tSmbNtlmAuthChallenge, uDomain);
  put_le(message, domain_at + offsetof(tSmbStrHeader, len), target.size(), 2);
  put_le(message, domain_at + offsetof(tSmbStrHeader, maxlen), target.size(), 2);
  put_le(message, domain_at + offsetof(tSmbStrHeader, offset), head, 4);
  put_le(message, offsetof(tSmbNtlmAuthChallenge, flags), kChallengeFlags, 4);
  std::memcpy(message.data() + offsetof(tSmbNtlmAuthChallenge, challengeData), challenge_.data(),
              challenge_.size());
  put_le(message, offsetof(tSmbNtlmAuthChallenge, emptyString) + offsetof(tSmbStrHeader, offset),
         head + target.size(), 4);
  message += target;
  challenge_open_ = true;
  return base64_encode(message);
}

bool NtlmVerifier::verify(const std::string& type3_base64, std::string* user) {
  if (!challenge_open_) return false;
  challenge_open_ = false;
  std::string answer = base64_decode(type3_base64);
  // Older clients end the message before the flags; everything up to the session key is needed.
  constexpr std::size_t kHeadersEnd = offsetof(tSmbNtlmAuthResponse, flags);
  if (!is_message(answer, 3, kHeadersEnd)) return false;
  auto lm = field_bytes(answer, offsetof(tSmbNtlmAuthResponse, lmResponse));
  auto nt = field_bytes(answer, offsetof(tSmbNtlmAuthResponse, ntResponse));
  auto domain = field_bytes(answer, offsetof(tSmbNtlmAuthResponse, uDomain));
  auto name = field_bytes(answer, offsetof(tSmbNtlmAuthResponse, uUser));
  auto workstation = field_bytes(answer, offsetof(tSmbNtlmAuthResponse, uWks));
  auto session_key = field_bytes(answer, offsetof(tSmbNtlmAuthResponse, sessionKey));
  if (!lm || !nt || !domain || !name || !workstation || !session_key) return false;

  std::uint32_t flags = kChallengeFlags;
  // Without a flags field the default kChallengeFlags applies, and it includes kFlagUnicode, so
  // the name is then read as UTF-16.
  if (answer.size() >= kHeadersEnd + 4) flags = get_le(answer, kHeadersEnd, 4);
  std::optional<std::string> carried =
      (flags & kFlagUnicode) ? from_utf16(*name) : from_ascii(*name);
  if (!carried) return false;
  // The name is stored before the password check, so *user is filled even when verify then returns
  // false; the account's own user name is never compared.
  if (user) *user = *carried;

  if (nt->size() != kNtAnswerSize) return false;
  std::array<std::uint8_t, kNtAnswerSize> expected{};
  // Recomputes the 24-byte answer from the account's password and the stored challenge; the LM
  // answer, domain, workstation and session key are only bounds-checked.
  ntlm_smb_nt_encrypt(account_.password.c_str(), challenge_.data(), expected.data());
  return secret_equals(
      std::string_view(reinterpret_cast<const char*>(expected.data()), expected.size()), *nt);
}

}  // namespace qvtest

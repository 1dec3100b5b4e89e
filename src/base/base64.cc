#include "base/base64.h"

#include <openssl/crypto.h>

#include <cstdint>

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kBase64Alphabet[(v >> shift) & 63];
  }
  if (i < bytes.size()) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i + 4 <= text.size(); i += 4) {
    int v[4];
    for (int k = 0; k < 4; ++k) v[k] = base64_value(text[i + k]);
    if (v[0] < 0 || v[1] < 0) break;
    // "xx==" carries one byte, "xxx=" two; padding anywhere else is not Base64.
    const bool pad2 = text[i + 2] == '=' && text[i + 3] == '=';
    const bool pad1 = !pad2 && v[2] >= 0 && text[i + 3] == '=';
    if (!pad2 && !pad1 && (v[2] < 0 || v[3] < 0)) break;
    uint32_t bits = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12;
    if (!pad2) bits |= static_cast<uint32_t>(v[2]) << 6;
    if (!pad2 && !pad1) bits |= static_cast<uint32_t>(v[3]);
    out += static_cast<char>(bits >> 16);
    if (!pad2) out += static_cast<char>(bits >> 8 & 0xFF);
    if (!pad2 && !pad1) out += static_cast<char>(bits & 0xFF);
    if (pad1 || pad2) break;
  }
  return out;
}

std::string basic_credentials_value(const char* user, const char* password) {
  std::string pair = std::string(user != nullptr ? user : "") + ":" +
                     std::string(password != nullptr ? password : "");
  std::string value = "Basic " + base64_encode(pair);
  OPENSSL_cleanse(pair.data(), pair.size());
  return value;
}

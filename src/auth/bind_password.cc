/*
 * Seals bind passwords with AES-256-GCM under a 32-byte key kept as 64 hex digits in a file, and
 * opens them again. ldap_key_load reads the key, making it through key_file_create when the file
 * is missing, and that key is what bind_password_protect and bind_password_reveal take. A sealed
 * value is BIND_PASSWORD_PREFIX followed by Base64 of the 12-byte nonce, the ciphertext and the
 * 16-byte tag, in that order, and the ciphertext is as long as the password. Key bytes and
 * plaintext copies are wiped with OPENSSL_cleanse once used.
 */
#include "auth/bind_password.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/base64.h"
#include "core/log.h"

namespace {

// 32 bytes for AES-256, a 12-byte GCM nonce and the full 16-byte GCM tag.
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

std::string hex_encode(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

bool hex_decode(std::string_view text, std::string* out) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Odd length is refused; either case of hex digit is taken, while hex_encode writes lower case.
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

bool key_file_create(const std::string& path, std::string* why) {
  unsigned char key[kKeyBytes];
  if (RAND_bytes(key, sizeof key) != 1) {
    *why = "no random bytes for a new key";
    return false;
  }
  std::string text = hex_encode(key, sizeof key) + "\n";
  OPENSSL_cleanse(key, sizeof key);
  // O_EXCL lets only one start create the file, and O_NOFOLLOW refuses a symbolic link at the
  // path; mode 0600 is what ldap_key_load demands.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Another start may have made it meanwhile: then that one is read.
    OPENSSL_cleanse(text.data(), text.size());
    if (errno == EEXIST) return true;
    *why = std::string("cannot create it: ") + std::strerror(errno);
    return false;
  }
  bool ok =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  close(fd);
  OPENSSL_cleanse(text.data(), text.size());
  // A short write or a failed fsync removes the file, so the next start makes a new key instead of
  // refusing a broken one.
  if (!ok) {
    unlink(path.c_str());
    *why = "cannot write it";
  }
  return ok;
}

}  // namespace

std::string bind_password_protect(std::string_view password, const std::string& key) {
  if (key.size() != kKeyBytes) return "";
  unsigned char nonce[kNonceBytes];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return "";
  std::string sealed(reinterpret_cast<char*>(nonce), sizeof nonce);
  // Example: a 10-byte password gives 12 + 10 + 16 = 38 sealed bytes, which become 52 Base64
  // characters after the prefix.
  sealed.resize(kNonceBytes + password.size() + kTagBytes);
  auto* out = reinterpret_cast<unsigned char*>(sealed.data()) + kNonceBytes;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, tail = 0;
  // The tag is written right after the ciphertext; any failed step gives "", which callers must
  // treat as failure.
  bool ok = ctx != nullptr &&
            EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
            EVP_EncryptUpdate(ctx, out, &n, reinterpret_cast<const unsigned char*>(password.data()),
                              static_cast<int>(password.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, out + n, &tail) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, out + password.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? BIND_PASSWORD_PREFIX + base64_encode(sealed) : "";
}

bool bind_password_reveal(const std::string& stored, const std::string& key,
                          std::string* password) {
  const size_t prefix = std::strlen(BIND_PASSWORD_PREFIX);
  // A value without the prefix is taken as a plain password and returned unchanged, with true.
  if (stored.compare(0, prefix, BIND_PASSWORD_PREFIX) != 0) {
    *password = stored;
    return true;
  }
  const std::string sealed = base64_decode(std::string_view(stored).substr(prefix));
  // Fewer than 28 bytes cannot hold a nonce and a tag; a key of the wrong size is refused before
  // any decryption.
  if (key.size() != kKeyBytes || sealed.size() < kNonceBytes + kTagBytes) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  const size_t length = sealed.size() - kNonceBytes - kTagBytes;
  std::string plain(length, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, tail = 0;
  // The expected tag is set before DecryptFinal, which fails when it does not match, as with a
  // wrong key or an altered value; the plaintext written so far is then wiped.
  bool ok =
      ctx != nullptr &&
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), bytes) == 1 &&
      EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n,
                        bytes + kNonceBytes, static_cast<int>(length)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes,
                          const_cast<unsigned char*>(bytes + kNonceBytes + length)) == 1 &&
      EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return false;
  }
  *password = std::move(plain);
  return true;
}

bool ldap_key_load(const std::string& path, std::string* key, std::string* why) {
  struct stat st;
  // lstat looks at the path itself; only a missing file leads to creation, and any other error is
  // reported.
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      *why = std::string("cannot read it: ") + std::strerror(errno);
      return false;
    }
    if (!key_file_create(path, why)) return false;
    putlog(LOG_SECURITY, "LDAP: created the key for bind passwords in %s", path.c_str());
  }
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = std::string("cannot open it: ") + std::strerror(errno);
    return false;
  }
  // The file must be a regular file owned by the effective user with no group or other permission
  // bits; 0600 and 0400 pass, 0640 does not.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    close(fd);
    *why = "it must be a file of this user that no one else may read or write (mode 0600)";
    return false;
  }
  char text[2 * kKeyBytes + 2] = {};
  // At most 65 bytes are read. Trailing CR and LF are stripped, so "<64 digits>\n" passes, while a
  // file of 65 or more digits keeps too many and is refused.
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  std::string_view hex(text, n > 0 ? static_cast<size_t>(n) : 0);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.remove_suffix(1);
  std::string decoded;
  const bool ok = hex.size() == 2 * kKeyBytes && hex_decode(hex, &decoded);
  OPENSSL_cleanse(text, sizeof text);
  if (!ok) {
    *why = "it does not hold 64 hexadecimal digits";
    return false;
  }
  *key = std::move(decoded);
  return true;
}

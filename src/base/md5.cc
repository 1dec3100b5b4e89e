#include "base/md5.h"

#include <openssl/evp.h>

#include <cstring>

#include "core/mem.h"

struct Md5::Context {
  EVP_MD_CTX* evp = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(evp); }
};

namespace {

void to_hex(const unsigned char* digest, unsigned len, char* out) {
  static constexpr char digits[] = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = digits[digest[i] >> 4];
    out[2 * i + 1] = digits[digest[i] & 0xf];
  }
  out[2 * len] = '\0';
}

}  // namespace

// Cache names and checksums cannot exist without the digest, so a library
// that refuses it (no memory, or a policy that disables MD5) is fatal.
Md5::Md5() : ctx_(std::make_unique<Context>()) {
  if (ctx_->evp == nullptr || EVP_DigestInit_ex(ctx_->evp, EVP_md5(), nullptr) != 1)
    FATAL_ASSERT("src/md5", "unable to start an MD5 digest");
}

Md5::~Md5() = default;

void Md5::update(const void* data, size_t len) {
  if (len == 0) return;
  if (EVP_DigestUpdate(ctx_->evp, data, len) != 1)
    FATAL_ASSERT("src/md5", "unable to feed an MD5 digest");
}

void Md5::hex(char* out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx_->evp, digest, &len) != 1 || len != 16)
    FATAL_ASSERT("src/md5", "unable to finish an MD5 digest");
  to_hex(digest, len, out);
}

void md5_buffer(const void* data, size_t len, char* out) {
  Md5 md5;
  md5.update(data, len);
  md5.hex(out);
}

void md5_string(const char* text, char* out) {
  md5_buffer(text, text ? std::strlen(text) : 0, out);
}

// MD5 digests as 32 lower-case hexadecimal digits: cache file names and the
// checksums of stored objects. No shared state; an Md5 belongs to the thread
// that made it.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

// Room for the 32 digits and the terminator.
constexpr size_t MD5_HEX_SIZE = 33;

// Digest of the NUL-terminated text into out (MD5_HEX_SIZE bytes).
void md5_string(const char* text, char* out);
// Digest of len raw bytes (zero bytes included) into out.
void md5_buffer(const void* data, size_t len, char* out);

// A digest fed in pieces, for objects that are not contiguous (a stored
// head followed by its body).
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void update(const void* data, size_t len);
  void update(std::string_view text) { update(text.data(), text.size()); }
  // Writes the digest of everything fed so far into out (MD5_HEX_SIZE
  // bytes); the object is spent afterwards.
  void hex(char* out);

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

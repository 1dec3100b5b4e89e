#include "base/url_coding.h"

#include <algorithm>
#include <cstring>

#include "base/c_string.h"
#include "base/url_canonical.h"

namespace {

// '+' is not among them: decoding turns it into a blank, so a literal one
// has to travel as "%2b".
bool is_url_safe(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80 ||
         c == ',' || c == '-' || c == '.' || c == '/';
}

}  // namespace

char* url_encode(const char* s, unsigned len) {
  if (s == nullptr) return nullptr;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len && s[i]; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ') {
      out += '+';
    } else if (is_url_safe(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return heap_copy(out);
}

char* url_decode(const char* s, unsigned len) {
  if (s == nullptr) return nullptr;
  return heap_copy(url_decode_bytes(std::string_view(s, strnlen(s, len))));
}

std::string url_decode_bytes(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
      ++i;
    } else if (c == '%' && i + 1 < in.size()) {
      // The number ends at the first non-hex character of the pair; the pair
      // is consumed whatever it holds, but never beyond the input.
      size_t pair_end = std::min(i + 3, in.size());
      int value = 0;
      for (size_t j = i + 1; j < pair_end && hex_digit_value(in[j]) >= 0; ++j)
        value = value * 16 + hex_digit_value(in[j]);
      out += static_cast<char>(value);
      i = pair_end;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

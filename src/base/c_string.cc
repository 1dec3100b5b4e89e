#include "base/c_string.h"

#include <strings.h>

#include <cstring>

#include "core/mem.h"

// Every heap string leaving the base helpers comes from here: a failed allocation
// is fatal, so callers never see a null for lack of memory.
char* heap_copy(std::string_view s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p == nullptr) FATAL_ASSERT("src/c_string", "unable to allocate %zu bytes", s.size() + 1);
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

void* heap_resize(void* block, size_t bytes) {
  void* p = std::realloc(block, bytes);
  if (p == nullptr) FATAL_ASSERT("src/c_string", "unable to allocate %zu bytes", bytes);
  return p;
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::vector<std::string_view> nonempty_pieces(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = s.find_first_not_of(sep, pos);
    if (start == std::string_view::npos) break;
    size_t stop = s.find(sep, start);
    if (stop == std::string_view::npos) stop = s.size();
    out.push_back(s.substr(start, stop - start));
    pos = stop;
  }
  return out;
}

char* s_strncpy(char* dst, const char* src, size_t n) {
  if (dst == nullptr || n == 0) return dst;
  size_t len = src ? strnlen(src, n - 1) : 0;
  if (len) std::memcpy(dst, src, len);
  dst[len] = '\0';
  return dst;
}

char* s_strncat(char* dst, const char* src, size_t n) {
  if (dst == nullptr || n == 0) return dst;
  size_t have = strnlen(dst, n - 1);
  if (src == nullptr) {
    dst[have] = '\0';
    return dst;
  }
  s_strncpy(dst + have, src, n - have);
  return dst;
}

size_t s_strnlen(const char* s, size_t n) {
  return s ? strnlen(s, n) : 0;
}

char* s_strcasestr(const char* hay, const char* needle) {
  if (hay == nullptr || needle == nullptr) return nullptr;
  size_t n = std::strlen(needle);
  for (const char* p = hay;; ++p) {
    if (strncasecmp(p, needle, n) == 0) return const_cast<char*>(p);
    if (*p == '\0') return nullptr;
  }
}

void string_tolower(char* s) {
  for (; s && *s; ++s) *s = ascii_lower(*s);
}

char* string_append(char* s, const char* t) {
  size_t have = s ? std::strlen(s) : 0;
  size_t add = t ? std::strlen(t) : 0;
  auto grown = static_cast<char*>(heap_resize(s, have + add + 1));
  if (add) std::memcpy(grown + have, t, add);
  grown[have + add] = '\0';
  return grown;
}

bool isip(const char* s) {
  if (s == nullptr || *s == '\0') return false;
  int dots = 0;
  for (; *s; ++s) {
    if (*s == '.')
      ++dots;
    else if (*s < '0' || *s > '9')
      return false;
  }
  return dots == 3;
}

bool isempty(const char* s, unsigned len) {
  if (s == nullptr) return true;
  for (unsigned i = 0; i < len && s[i]; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c > 0x20 && c != 0x7f) return false;
  }
  return true;
}

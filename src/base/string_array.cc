/*
 * Builds and edits null-terminated arrays of heap strings: each array has one slot more than its
 * entries for the null end, and each entry is its own heap copy freed with the array.
 */
#include "base/string_array.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/c_string.h"

namespace {

char** new_array(size_t entries) {
  auto a = static_cast<char**>(heap_resize(nullptr, (entries + 1) * sizeof(char*)));
  a[entries] = nullptr;
  return a;
}

}  // namespace

char** string_break(const char* s, char sep) {
  if (s == nullptr) return nullptr;
  std::vector<std::string_view> parts = nonempty_pieces(s, sep);
  // Keeps the rule that non-null text gives at least one entry, so "" or ",,," gives one empty
  // string.
  if (parts.empty()) parts.emplace_back();
  char** a = new_array(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) a[i] = heap_copy(parts[i]);
  return a;
}

int array_length(char* const* a) {
  int n = 0;
  while (a && a[n]) ++n;
  return n;
}

void array_free(char** a) {
  if (a == nullptr) return;
  for (char** p = a; *p; ++p) std::free(*p);
  std::free(a);
}

char** array_dup(char* const* a) {
  if (a == nullptr) return nullptr;
  int n = array_length(a);
  char** copy = new_array(n);
  for (int i = 0; i < n; ++i) copy[i] = heap_copy(a[i]);
  return copy;
}

char** array_add(char** a, const char* s) {
  if (s == nullptr) return a;
  int n = array_length(a);
  // The block may move, so callers must keep the returned pointer; n + 2 slots hold the old
  // entries, the new copy and the null end.
  auto grown = static_cast<char**>(heap_resize(a, (n + 2) * sizeof(char*)));
  grown[n] = heap_copy(s);
  grown[n + 1] = nullptr;
  return grown;
}

char** array_delete(char** a, const char* s) {
  if (a == nullptr || s == nullptr) return a;
  char** out = a;
  for (char** p = a; *p; ++p) {
    if (std::strcmp(*p, s) == 0)
      std::free(*p);
    else
      *out++ = *p;
  }
  *out = nullptr;
  // Kept entries are compacted in place, then the block shrinks to them plus the null end;
  // deleting every entry leaves a one-slot array.
  return static_cast<char**>(heap_resize(a, (out - a + 1) * sizeof(char*)));
}

bool array_find(char* const* a, const char* s) {
  if (s == nullptr) return false;
  for (int i = 0; a && a[i]; ++i)
    if (std::strcmp(a[i], s) == 0) return true;
  return false;
}

char* array_merge(char* const* a, char c) {
  std::string out;
  for (int i = 0; a && a[i]; ++i) {
    if (i) out += c;
    out += a[i];
  }
  return heap_copy(out);
}

#include "heap_text.h"

#include "base/c_string.h"

std::string take(char* s) {
  unique_cstr owned(s);
  return owned ? std::string(owned.get()) : std::string("(null)");
}

std::vector<std::string> entries(char* const* a) {
  std::vector<std::string> out;
  for (int i = 0; a && a[i]; ++i) out.emplace_back(a[i]);
  return out;
}

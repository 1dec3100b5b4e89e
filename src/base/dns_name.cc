#include "base/dns_name.h"

namespace {

bool label_char(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
         ch == '-';
}

}  // namespace

bool dns_name_valid(std::string_view name) {
  if (name.empty() || name.size() > DNS_NAME_MAX) return false;
  size_t label = 0;
  for (char ch : name) {
    if (ch == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!label_char(ch) || ++label > DNS_LABEL_MAX) return false;
  }
  return label != 0;
}

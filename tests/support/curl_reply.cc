#include "curl_reply.h"

#include <regex>

namespace qvtest {

std::string Reply::header(const std::string& name) const {
  std::regex line("(^|\r\n)" + name + ": ([^\r]*)\r\n", std::regex::icase);
  std::smatch m;
  return std::regex_search(head, m, line) ? m[2].str() : "";
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace qvtest

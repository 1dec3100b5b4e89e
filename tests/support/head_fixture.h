// What the tests of head parsing, reading, writing and editing share: a head owned by a test
// and freed through http_header_free (so it goes back to the thread's spares as the daemon's
// do), a field as the cases print it, and a head written as text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/filebuf.h"
#include "http/connection.h"
#include "http/header.h"

namespace qvtest {

struct HeaderFree {
  void operator()(HEADER* h) const { http_header_free(h); }
};
using HeaderPtr = std::unique_ptr<HEADER, HeaderFree>;

inline std::string str(const char* s) {
  return s ? s : "(null)";
}

// A head's field as the cases name it: one the head does not have reads as "(null)".
inline std::string str(const std::string& field) {
  return field.empty() ? "(null)" : field;
}

inline std::string to_text(HEADER* h, CONNECTION_T* c, int kind) {
  Filebuf buf;
  header_send_filebuf(&buf, h, c, kind);
  return std::string(buf.view());
}

// The values of every `name` line of a head written as text, in order.
inline std::vector<std::string> sent_values(const std::string& text, const std::string& name) {
  std::vector<std::string> values;
  const std::string key = "\r\n" + name + ": ";
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    size_t start = at + key.size();
    values.push_back(text.substr(start, text.find("\r\n", start) - start));
  }
  return values;
}

}  // namespace qvtest

// What a libcurl transfer in a test brought back, and the callback that collects head and body
// into it. No shared state.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>

namespace qvtest {

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string head;
  std::string body;
  long connects = 0;  // new connections this transfer opened

  // The value of the last-found header line `name` (a regular expression), "" when absent.
  std::string header(const std::string& name) const;
};

// CURLOPT_WRITEFUNCTION / CURLOPT_HEADERFUNCTION that appends to the std::string given as data.
size_t collect(char* data, size_t size, size_t n, void* out);

}  // namespace qvtest

// What a libcurl transfer in a test brought back, and the callback that collects head and body
// into it. No shared state.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <functional>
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

// The address libcurl is given for a proxy listening on 127.0.0.1:`port`.
std::string loopback_proxy(int port);

using CurlSettings = std::function<void(CURL*)>;

// One request for `url` through `proxy` ("http://127.0.0.1:3128") as a browser sends it: no
// exceptions from the environment's proxy settings, a 30 s limit, head and body collected.
// `extra` adds or overrides settings. With `handle` the transfer runs on it (reset first, its
// connections kept for the caller's next transfer), else on a handle of its own.
Reply proxy_fetch(const std::string& proxy, const std::string& url,
                  const CurlSettings& extra = nullptr, CURL* handle = nullptr);

}  // namespace qvtest

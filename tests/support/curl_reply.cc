#include "curl_reply.h"

#include <memory>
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

std::string loopback_proxy(int port) {
  return "http://127.0.0.1:" + std::to_string(port);
}

Reply proxy_fetch(const std::string& proxy, const std::string& url, const CurlSettings& extra,
                  CURL* handle) {
  std::unique_ptr<CURL, void (*)(CURL*)> own(handle == nullptr ? curl_easy_init() : nullptr,
                                             curl_easy_cleanup);
  CURL* h = handle != nullptr ? handle : own.get();
  if (handle != nullptr) curl_easy_reset(h);
  Reply r;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  // A loopback origin must still go through the proxy, whatever the environment says.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r.head);
  if (extra) extra(h);
  r.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &r.connects);
  return r;
}

}  // namespace qvtest

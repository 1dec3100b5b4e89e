#include "interface_client.h"

#include <pugixml.hpp>
#include <regex>
#include <sstream>

#include "daemon.h"
#include "harness.h"

namespace qvtest {

std::string interface_config(const std::string& rights, int port) {
  pugi::xml_document doc;
  if (!sample_config_load(doc)) return "";
  pugi::xml_node root = doc.child("quorvelin");
  single_client_config(root, port, rights, "", kInterfaceUser, kInterfacePassword);
  std::ostringstream out;
  doc.save(out);
  return out.str();
}

Reply interface_fetch(int proxy_port, const std::string& path, const InterfaceRequest& request) {
  return proxy_fetch(loopback_proxy(proxy_port), kInterfaceBase + path, [&](CURL* h) {
    if (!request.referer.empty()) curl_easy_setopt(h, CURLOPT_REFERER, request.referer.c_str());
    if (!request.cookie.empty()) curl_easy_setopt(h, CURLOPT_COOKIE, request.cookie.c_str());
    if (!request.post.empty()) curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.post.c_str());
  });
}

std::string interface_login(int proxy_port) {
  const std::string credentials =
      std::string("username=") + kInterfaceUser + "&password=" + kInterfacePassword;
  const Reply r = interface_fetch(proxy_port, "/config", {.post = credentials});
  const std::string set = r.header("Set-Cookie");
  return set.substr(0, set.find(';'));
}

std::string form_token_in(const std::string& page) {
  std::smatch m;
  if (!std::regex_search(page, m, std::regex("name=\"token\" value=\"([0-9a-f]+)\""))) return "";
  return m[1];
}

}  // namespace qvtest

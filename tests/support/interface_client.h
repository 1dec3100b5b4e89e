// The web interface as a browser sees it through the proxy, for integration tests: a
// configuration whose one access rule admits 127.0.0.1 with chosen rights and an interface
// login, libcurl requests for the interface host (with the interface's Referer, a cookie and a
// POST body as the test gives them), the login and the form token the pages carry.
// No shared state: every call makes its own transfer.
#pragma once

#include <string>

#include "curl_reply.h"

namespace qvtest {

inline constexpr char kInterfaceBase[] = "http://quorvelin.invalid";
inline constexpr char kInterfaceUser[] = "admin";
inline constexpr char kInterfacePassword[] = "s3cret-Pw";

// The sample configuration listening on 127.0.0.1:`port`, its access section reduced to one
// allow rule for 127.0.0.1 granting `rights` (the access field's text, "interface,proxy"...)
// with the interface login kInterfaceUser / kInterfacePassword.
std::string interface_config(const std::string& rights, int port);

struct InterfaceRequest {
  std::string post{};  // a POST body when not empty
  std::string referer = std::string(kInterfaceBase) + "/";
  std::string cookie{};
};

// `path` of the interface host through the proxy at 127.0.0.1:`proxy_port`.
Reply interface_fetch(int proxy_port, const std::string& path,
                      const InterfaceRequest& request = {});
// Logs in with the rule's credentials; the cookie pair to send afterwards ("login=..."), empty
// when no cookie came back.
std::string interface_login(int proxy_port);
// The form token a page writes into its forms; empty when it has none.
std::string form_token_in(const std::string& page);

}  // namespace qvtest

// One request written on a raw socket to a server on loopback and its response read back, for
// requests no client library would send as they are (brackets in a host name, a Host line the
// URL does not name). No shared state.
#pragma once

#include <string>

namespace qvtest {

// Sends `request` as it is on a fresh connection to 127.0.0.1:`port` and returns the whole
// response: the head and the body its Content-Length announces, or what came before the
// connection closed or `timeout_s` ran out; "" when nothing came.
std::string exchange(int port, const std::string& request, double timeout_s = 10);

// The response's first line without its line end.
std::string status_line(const std::string& response);
// What follows the response's head, "" when the head never ended.
std::string body_of(const std::string& response);

}  // namespace qvtest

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

// One client connection kept open across requests, for tests of what one request leaves behind
// for the next on the same connection. Each request() writes a request and reads one response
// (head and the body its Content-Length announces; "" when none came within timeout_s).
class KeptConnection {
 public:
  explicit KeptConnection(int port);
  ~KeptConnection();
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;
  std::string request(const std::string& text, double timeout_s = 10);
  // Whether the proxy has closed the connection (waits up to timeout_s for it).
  bool closed(double timeout_s = 0);

 private:
  int fd_ = -1;
  std::string pending_;  // bytes that came after the last response
};

// The response's first line without its line end.
std::string status_line(const std::string& response);
// What follows the response's head, "" when the head never ended.
std::string body_of(const std::string& response);

}  // namespace qvtest

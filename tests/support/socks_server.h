// A real SOCKS server for tests: danted listening on 127.0.0.1 with a configuration written into
// its own temporary directory, allowed to connect to loopback addresses only, stopped (and its
// directory removed) on destruction.
#pragma once

#include <memory>
#include <string>

#include "harness.h"

namespace qvtest {

class SocksServer {
 public:
  enum class Auth {
    none,      // clients need no authentication (SOCKS 4 and SOCKS 5 method 0)
    username,  // SOCKS 5 clients must authenticate with a user name and password
  };

  // Starts danted; connections to 127.0.0.1:blocked_port are refused (0 = none refused).
  explicit SocksServer(Auth auth = Auth::none, int blocked_port = 0);
  ~SocksServer();
  SocksServer(const SocksServer&) = delete;
  SocksServer& operator=(const SocksServer&) = delete;

  // True once the server accepts connections; otherwise error() says why.
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
  bool ready_ = false;
  std::string error_;
};

}  // namespace qvtest

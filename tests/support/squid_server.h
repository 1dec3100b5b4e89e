// A real Squid for tests, as a peer of the proxy: started in the foreground with a squid.conf of
// the test's own in a temporary directory (HTTP port on a free loopback port, optionally an ICP
// port, memory cache only, logs and pid file in the directory), stopped at the end. No shared
// state: each object belongs to the test thread that made it.
#pragma once

#include <memory>
#include <string>

#include "harness.h"

namespace qvtest {

class SquidServer {
 public:
  struct Settings {
    bool icp = false;  // answer ICP queries on a free UDP port
    // The loopback address its ICP port and a second HTTP port are bound to (HTTP is always on
    // 127.0.0.1 too). Squid ignores ICP queries from the address it sends its own from, so a
    // proxy on 127.0.0.1 queries an ICP peer at another loopback address.
    std::string address = "127.0.0.1";
    // Further squid.conf lines (cache_peer, never_direct...), written before the access rules.
    std::string extra;
  };

  explicit SquidServer(const Settings& settings);
  SquidServer() : SquidServer(Settings{}) {}
  ~SquidServer();
  SquidServer(const SquidServer&) = delete;
  SquidServer& operator=(const SquidServer&) = delete;

  // True once the HTTP port accepts connections (and the ICP port is bound, when asked for);
  // otherwise error() says why.
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  int icp_port() const { return icp_port_; }
  const std::string& address() const { return address_; }
  // The access log's text so far.
  std::string access_log() const;
  // Waits until the access log holds `needle` (Squid writes its records after the answer).
  bool wait_access_log(const std::string& needle, double timeout_s = 10.0) const;
  // The cache log's text so far: what Squid reports of itself, at the debug_options given.
  std::string cache_log() const;

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
  std::string address_;
  int port_ = 0;
  int icp_port_ = 0;
  bool ready_ = false;
  std::string error_;
};

}  // namespace qvtest

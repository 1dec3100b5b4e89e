// A real Squid for tests that need another proxy as a peer: started in the foreground with a
// configuration written into its own temporary directory (pid file, logs and swap state there
// too), listening for HTTP and ICP on free loopback ports, stopped on destruction. The caller
// gives the peer lines and anything else its test needs. No shared state.
#pragma once

#include <memory>
#include <string>

#include "harness.h"

namespace qvtest {

class SquidServer {
 public:
  // `extra` is appended to a configuration that lets every client in and keeps objects in
  // memory only; "cache_peer" lines name this proxy's peers.
  explicit SquidServer(const std::string& extra);
  ~SquidServer();
  SquidServer(const SquidServer&) = delete;
  SquidServer& operator=(const SquidServer&) = delete;

  // True once it accepts HTTP connections; otherwise error() says why.
  bool ready() const { return ready_; }
  const std::string& error() const { return error_; }
  int http_port() const { return http_port_; }
  int icp_port() const { return icp_port_; }
  std::string access_log() const { return read_file(dir_.file("access.log")); }
  std::string cache_log() const { return read_file(dir_.file("cache.log")); }

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
  int http_port_ = 0;
  int icp_port_ = 0;
  bool ready_ = false;
  std::string error_;
};

}  // namespace qvtest

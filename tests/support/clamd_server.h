// Debian's clamd as a scanner of the test's own: started in the foreground with a configuration
// in a temporary directory, a local socket there (and a loopback TCP port when asked), a
// signature database the test writes (one body signature that marks a test file infected) and
// a small stream limit; stopped by its PID with the object. Beside it, a Unix-socket listener
// of the test's own that either relays every connection to clamd, counting them, or accepts
// and never answers.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace qvtest {

class ClamdServer {
 public:
  // The text whose presence the signature database flags, and the name it reports.
  static constexpr const char* kMarker = "QV-TEST-MALWARE-7d1f2e9c-INFECTED";
  static constexpr const char* kSignature = "Qv.Test.Marker";
  // StreamMaxLength of the server.
  static constexpr size_t kStreamMax = 1024 * 1024;

  // Throws when clamd does not come to listen within its deadline.
  explicit ClamdServer(bool tcp = false);
  ~ClamdServer();
  ClamdServer(const ClamdServer&) = delete;
  ClamdServer& operator=(const ClamdServer&) = delete;

  const std::string& socket_path() const { return socket_; }
  int tcp_port() const { return port_; }
  // Scans clamd has answered clean so far, by its own log.
  int clean_scans() const;

 private:
  TempDir dir_;
  std::string socket_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

// A listener on a Unix socket in `dir`. With a target it relays each connection to that
// socket; without one it accepts and keeps the connections open, answering nothing.
class UnixListener {
 public:
  UnixListener(const TempDir& dir, const std::string& target = "");
  ~UnixListener();
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;

  const std::string& path() const { return path_; }
  int accepted() const { return accepted_.load(); }

 private:
  void serve();

  std::string path_;
  std::string target_;
  int listener_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<int> accepted_{0};
  std::vector<std::thread> relays_;
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace qvtest

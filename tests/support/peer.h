// The test's own end of a connection, driven directly with system calls: the client or server a
// unit under test talks to. Owns its descriptor; no shared state.
#pragma once

#include <cstddef>
#include <string>

namespace qvtest {

class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { Close(); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int fd() const { return fd_; }
  void Close();
  // Closes with a reset instead of an orderly end.
  void Reset();
  // Sends all of `data`; false when the connection would not take it.
  bool Send(const std::string& data);
  // One line without its '\n', or "" when none came within timeout_s.
  std::string Line(double timeout_s = 5.0);
  // Whether the other end closed (end of stream or reset) within timeout_s.
  bool SeesClose(double timeout_s = 5.0);
  // Nothing has arrived and the connection is still open.
  bool Quiet();
  // Reads until end of stream.
  std::string ReadAll();
  // Reads exactly n bytes (or less at end of stream).
  std::string ReadExact(size_t n);
  // What is readable right now, without waiting.
  std::string ReadNow();

 private:
  int fd_;
};

}  // namespace qvtest

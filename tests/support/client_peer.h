// A connection record whose client is one end of a socket pair the test writes to and reads
// from: what the request handling's tests drive a request through. Owns both ends; no shared
// state.
#pragma once

#include <string>

#include "http/connection.h"

namespace qvtest {

class ClientPeer {
 public:
  ClientPeer();
  ~ClientPeer();
  ClientPeer(const ClientPeer&) = delete;
  ClientPeer& operator=(const ClientPeer&) = delete;

  // Writes all of `bytes` as the client; fails the test when they do not all go.
  void put(const std::string& bytes) const;
  // What the connection sent the client so far, without waiting.
  std::string received() const;

  CONNECTION_T* c;
  int peer;
};

}  // namespace qvtest

/*
 * Builds a connection record whose client socket wraps one end of a socket pair. The test keeps
 * the other end in `peer`, writing requests to it and reading replies from it.
 */
#include "client_peer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "net/socket.h"

namespace qvtest {

ClientPeer::ClientPeer() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  c = connection_new();
  c->client = std::make_unique<Socket>(fds[0]);
  peer = fds[1];
  c->ip = "192.0.2.7";
  c->interface = "127.0.0.1";
  c->port = 3128;
  c->id = 7;
  c->timeout = 1;
}

ClientPeer::~ClientPeer() {
  // The client socket is dropped before connection_free, with `peer` closed last.
  c->client.reset();
  connection_free(c);
  close(peer);
}

void ClientPeer::put(const std::string& bytes) const {
  ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

std::string ClientPeer::received() const {
  // MSG_DONTWAIT stops the loop at the first read with nothing waiting, or at end of file.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = recv(peer, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, n);
  return out;
}

}  // namespace qvtest

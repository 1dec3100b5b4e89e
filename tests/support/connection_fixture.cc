/*
 * Test deleter and factory for connection records: the deleter ignores null and drops both sockets
 * before calling connection_free.
 */
#include "connection_fixture.h"

#include "net/socket.h"

namespace qvtest {

void ConnectionFree::operator()(CONNECTION_T* c) const {
  if (c == nullptr) return;
  c->client.reset();
  c->server.reset();
  connection_free(c);
}

Connection new_connection(const char* ip) {
  Connection c(connection_new());
  if (ip != nullptr && *ip != '\0') c->ip = ip;
  return c;
}

}  // namespace qvtest

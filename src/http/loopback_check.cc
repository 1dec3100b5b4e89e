// The loop-back test: whether the upstream connection leads back to this proxy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "http/transfer.h"
#include "net/network.h"
#include "net/socket.h"

namespace {

// Listens on the local address of the upstream connection, on a port the kernel picks (written
// into `bound`). -1 when no such socket can be made.
int loopback_listener(const Socket* server, sockaddr_in* bound) {
  socklen_t len = sizeof *bound;
  if (getsockname(server->fd, reinterpret_cast<sockaddr*>(bound), &len) != 0) return -1;
  if (bound->sin_family != AF_INET) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  bound->sin_port = 0;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  len = sizeof *bound;
  if (bind(fd, reinterpret_cast<sockaddr*>(bound), sizeof *bound) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(bound), &len) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// The first connection to `listener` within `seconds`, or -1.
int accept_within(int listener, int seconds) {
  const long long deadline = monotonic_ms() + std::max(seconds, 0) * 1000LL;
  for (;;) {
    const long long left = deadline - monotonic_ms();
    pollfd p{listener, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(std::max(left, 0LL)));
    if (ready > 0) return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (ready < 0 && errno == EINTR && monotonic_ms() < deadline) continue;
    return -1;
  }
}

}  // namespace

bool proxy_test(CONNECTION_T* c) {
  if (c == nullptr || c->header == nullptr || c->server == nullptr) return false;
  sockaddr_in bound{};
  int listener = loopback_listener(c->server.get(), &bound);
  if (listener < 0) {
    int err = errno;
    putlog(LOG_ERROR | LOG_NETWORK, "[system: listen:%d:%s], in %s, unable to open a test socket",
           err, strerror(err), "proxy_test");
    return false;
  }
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &bound.sin_addr, address, sizeof address);

  // The request itself is left as it is; a copy pointed at the test socket goes out, without
  // the credentials that belong to the real site.
  HEADER probe = *c->header;
  probe.protocol = "http";
  probe.host = address;
  probe.file = "/";
  probe.rule_file.clear();
  probe.username.clear();
  probe.password.clear();
  probe.port = ntohs(bound.sin_port);
  header_complete(&probe);
  header_send(&probe, c, 1, 1);

  int looped = accept_within(listener, c->ctimeout);
  close(listener);
  c->rheader.reset();
  if (looped >= 0) {
    // The head comes in on the looped-back connection, read as if from the server.
    std::unique_ptr<Socket> upstream = std::exchange(c->server, std::make_unique<Socket>(looped));
    std::optional<std::string> head = header_get(c, 1, c->timeout);
    c->server = std::move(upstream);
    if (head) c->rheader.reset(http_header_parse_request(*head));
  }
  // The parent still owes an answer to the test request on this connection.
  c->server_keepalive = 0;
  if (c->rheader == nullptr)
    putlog(LOG_FORWARDING, "[IP:%s] proxy test: nothing came back through %s:%d", client_ip(c),
           c->forward_host.c_str(), c->forward_port);
  return c->rheader != nullptr;
}

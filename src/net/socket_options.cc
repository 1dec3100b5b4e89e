/*
 * Thin wrappers over getsockopt, setsockopt, fcntl and ioctl on a bare descriptor, with failures
 * logged through putlog in wsa_strerror text. The TCP option setters check is_tcp_socket first, so
 * a local or datagram descriptor is left alone and reports 0. The unread and unsent counters share
 * queued_bytes and differ only in the ioctl request.
 */
#include "net/socket_options.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/compat.h"
#include "core/log.h"

bool is_tcp_socket(int fd) {
  int type = 0, domain = 0;
  socklen_t len = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  len = sizeof(domain);
  // SO_DOMAIN is asked only once SOCK_STREAM is confirmed; an AF_UNIX stream ends here as false.
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) return false;
  return domain == AF_INET || domain == AF_INET6;
}

int set_tcp_option(int fd, int option, bool on, const char* what) {
  int value = on ? 1 : 0;
  if (setsockopt(fd, IPPROTO_TCP, option, &value, sizeof(value)) != 0) {
    int err = errno;
    putlog(LOG_ERROR | LOG_NETWORK, "[socket %s retune] %s", what, wsa_strerror(err));
    return -err;
  }
  return 0;
}

namespace {

int queued_bytes(int fd, unsigned long request, unsigned long& n, const char* what) {
  n = 0;
  // Descriptor 0 is refused along with negative ones, as in the other fd < 1 checks.
  if (fd < 1) return -1;
  int count = 0;
  if (ioctl(fd, request, &count) != 0) {
    int err = errno;
    putlog(LOG_ERROR | LOG_NETWORK, "failed to get %s data:[%d: %s]", what, err, wsa_strerror(err));
    return -err;
  }
  n = static_cast<unsigned long>(count);
  // FIONREAD reporting 1200 bytes gives n 1200 and a result of 1; an empty queue gives n 0 and 0.
  return n > 0 ? 1 : 0;
}

}  // namespace

int set_nodelay(int fd, bool on) {
  if (fd < 1) return -1;
  return is_tcp_socket(fd) ? set_tcp_option(fd, TCP_NODELAY, on, "TCP_NODELAY") : 0;
}

int net_set_cork(int fd, bool on) {
  if (fd < 1) return -1;
  return is_tcp_socket(fd) ? set_tcp_option(fd, TCP_CORK, on, "TCP_CORK") : 0;
}

void net_linger_off(int fd) {
  if (fd < 1) return;
  struct linger l {};
  // l_onoff 1 with l_linger 0 makes close discard unsent data and reset the connection instead of
  // a normal shutdown.
  l.l_onoff = 1;
  l.l_linger = 0;
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
  int zero = 0;
  setsockopt(fd, IPPROTO_TCP, TCP_LINGER2, &zero, sizeof(zero));
}

int net_get_sock_type(int fd) {
  int type = 0;
  socklen_t len = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
    int err = errno;
    putlog(LOG_ERROR | LOG_NETWORK, "getsockopt %s", wsa_strerror(err));
    return -err;
  }
  return type;
}

int net_blocking(int fd, bool on) {
  if (fd < 0) return 0;
  int type = 0;
  socklen_t len = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return 0;
  int flags = fcntl(fd, F_GETFL);
  // A negative flags value passes through to the log below; when wanted equals flags F_SETFL is
  // skipped, so a mode that is already right costs one fcntl.
  int wanted = flags < 0 ? flags : (on ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
  if (flags < 0 || (wanted != flags && fcntl(fd, F_SETFL, wanted) != 0)) {
    int err = errno;
    putlog(LOG_ERROR | LOG_NETWORK, "%s %d: %s", "net_blocking", err, wsa_strerror(err));
    return err;
  }
  return 0;
}

int net_get_unread(int fd, unsigned long& n) {
  return queued_bytes(fd, FIONREAD, n, "unread");
}

int net_get_unsent(int fd, unsigned long& n) {
  return queued_bytes(fd, TIOCOUTQ, n, "unsent");
}

int net_get_error(int fd, const char* where, int line) {
  if (fd < 1) {
    putlog(LOG_ERROR | LOG_NETWORK, "%s:%d invalid fd:%d", where, line, fd);
    return -1;
  }
  int err = 0;
  socklen_t len = sizeof(err);
  int r = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (r != 0) {
    putlog(LOG_ERROR | LOG_NETWORK, "%s:%d [%s]", where, line, wsa_strerror(errno));
    // When getsockopt itself fails its -1 is returned; a pending socket error comes back below as
    // its positive errno value.
    return r;
  }
  if (err != 0) putlog(LOG_ERROR | LOG_NETWORK, "%s:%d [%s]", where, line, wsa_strerror(err));
  return err;
}

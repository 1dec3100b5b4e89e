#include "net/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "base/c_string.h"
#include "base/clock.h"
#include "base/compat.h"
#include "config/field_table.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/options.h"
#include "core/threads.h"
#include "net/socket.h"
#include "net/socket_options.h"

Mutex socklist_lock;
SOCKLIST socklist[NET_LISTEN_SLOTS];
NetworkSection* network_section = nullptr;

ExtensionPoint<void(NetEvent event)> net_events;

namespace {

void count(NetEvent event) {
  net_events.notify(event);
}

const char* errtext(int err) {
  return wsa_strerror(err);
}

int getsockopt_int(int fd, int level, int option) {
  int value = 0;
  socklen_t len = sizeof value;
  if (getsockopt(fd, level, option, &value, &len) != 0) return -1;
  return value;
}

void setsockopt_int(int fd, int level, int option, int value) {
  setsockopt(fd, level, option, &value, sizeof value);
}

// ---------------------------------------------------------------- listening

int listen_backlog() {
  unsigned somaxconn = 0;
  FILE* file = std::fopen("/proc/sys/net/core/somaxconn", "r");
  bool read_ok = file != nullptr && std::fscanf(file, "%u", &somaxconn) == 1;
  if (file != nullptr) std::fclose(file);
  if (!read_ok) somaxconn = NET_DEFAULT_SOMAXCONN;
  putlog(read_ok ? LOG_NETWORK : LOG_ERROR, "default system somaxconn: %d",
         static_cast<int>(somaxconn));
  int backlog = std::min(static_cast<int>(std::min(somaxconn, 0x7fffffffu)), options().max_threads);
  putlog(LOG_NETWORK, "listen queue: %d", backlog);
  return backlog;
}

// Every socket read or written in one go uses options().block_size bytes of scratch; sized to what
// the kernel buffers hold, one read empties a full receive buffer.
void tune_blocksize(int fd) {
  int rcv = getsockopt_int(fd, SOL_SOCKET, SO_RCVBUF);
  putlog(LOG_NETWORK, "System Default TCP Buffer size for client->quorvelin->website %d bytes",
         rcv);
  if (rcv > 0) options().block_size = rcv;
  int snd = getsockopt_int(fd, SOL_SOCKET, SO_SNDBUF);
  putlog(LOG_NETWORK, "System Default TCP Buffer size for client<-quorvelin<-website %d bytes ",
         snd);
  options().block_size = std::max(options().block_size, snd);
}

// The kernel doubles what it is given, so half the requested size is set.
int request_buffer(int fd, int option, int requested) {
  setsockopt_int(fd, SOL_SOCKET, option, requested / 2);
  return getsockopt_int(fd, SOL_SOCKET, option);
}

void tune_buffers(int fd) {
  if (options().receive_buffer > 0) {
    int allowed = request_buffer(fd, SO_RCVBUF, options().receive_buffer);
    putlog(LOG_NETWORK, "TCP RCV Buffer size Requested[%d bytes ], Allowed[%d bytes ]",
           options().receive_buffer, allowed);
  }
  if (options().send_buffer > 0) {
    int allowed = request_buffer(fd, SO_SNDBUF, options().send_buffer);
    putlog(LOG_NETWORK, "TCP SEND Buffer size Requested[%d bytes ], Allowed[%d bytes ]",
           options().send_buffer, allowed);
  }
  // One read can take what the buffers really hold, as read back after any change: a default
  // measured before pinning them smaller would no longer describe the socket.
  if (options().receive_buffer > 0 || options().send_buffer > 0) {
    int rcv = getsockopt_int(fd, SOL_SOCKET, SO_RCVBUF);
    int snd = getsockopt_int(fd, SOL_SOCKET, SO_SNDBUF);
    if (std::max(rcv, snd) > 0) options().block_size = std::max(rcv, snd);
  }
  putlog(LOG_NETWORK, "Memory allocation: per socket R/W: %d bytes", options().block_size);
}

struct KeepaliveOption {
  int option;
  const int* value;
  const char* default_text;
  const char* changed_text;
};

const KeepaliveOption kKeepalive[] = {
    {TCP_KEEPIDLE, &options().keepalive_idle, "System Default TCP_KEEPIDLE %d seconds",
     "Changed TCP_KEEPIDLE to %d seconds"},
    {TCP_KEEPINTVL, &options().keepalive_interval, "System Default TCP_KEEPINTVL %d seconds",
     "Changed TCP_KEEPINTVL to %d seconds"},
    {TCP_KEEPCNT, &options().keepalive_count, "System Default TCP_KEEPCNT %d probes",
     "Changed TCP_KEEPCNT to %d probes"},
};

void tune_keepalive_logged(int fd) {
  for (const auto& k : kKeepalive)
    putlog(LOG_NETWORK, k.default_text, getsockopt_int(fd, IPPROTO_TCP, k.option));
  for (const auto& k : kKeepalive) {
    if (*k.value <= 0) continue;
    setsockopt_int(fd, IPPROTO_TCP, k.option, *k.value);
    putlog(LOG_NETWORK, k.changed_text, getsockopt_int(fd, IPPROTO_TCP, k.option));
  }
}

void set_cloexec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void set_nonblocking(int fd, bool on) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return;
  fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

int free_slot() REQUIRES(socklist_lock) {
  for (int i = 0; i < NET_LISTEN_SLOTS; ++i)
    if (!socklist[i].active) return i;
  return -1;
}

void slot_release(SOCKLIST& slot) REQUIRES(socklist_lock) {
  std::free(slot.address);
  slot = SOCKLIST{};
}

// The peer or local address of an accepted socket as text; nothing when it has none. An IPv4
// client on an IPv6 socket is named by its IPv4 address.
std::optional<std::string> address_text(const sockaddr_storage& sa, socklen_t len) {
  std::optional<IpAddress> address =
      IpAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&sa), len);
  if (!address) return std::nullopt;
  std::string text = address->unmapped().text();
  if (text.empty()) return std::nullopt;
  return text;
}

// Accepts one client on slot `i`. -1 when nothing came of it.
int accept_on_slot(int i, std::string& peer, std::string& local) REQUIRES(socklist_lock) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  int fd = s_accept(socklist[i].fd, reinterpret_cast<sockaddr*>(&sa), &len);
  if (fd < 0) {
    int err = errno;
    // EAGAIN: the client gave up between poll and accept.
    if (err != ENOTSOCK && err != EAGAIN && err != EWOULDBLOCK)
      putlog(LOG_ERROR | LOG_NETWORK,
             "[system: accept:%d:%s], in %s, failed to accept a new connection", err, errtext(err),
             "net_accept");
    return -1;
  }
  set_cloexec(fd);
  // Accepted sockets start blocking whatever the listener is; say so explicitly.
  set_nonblocking(fd, false);
  std::optional<std::string> peer_text = address_text(sa, len);
  if (!peer_text) {
    putlog(LOG_ERROR | LOG_NETWORK, "client ip identification failed");
    close(fd);
    return -1;
  }
  sockaddr_storage me{};
  len = sizeof me;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) != 0) {
    int err = errno;
    putlog(LOG_ERROR | LOG_NETWORK,
           "[system: getsockname:%d:%s], in %s, problem in accepting a new connection", err,
           errtext(err), "net_accept");
    close(fd);
    return -1;
  }
  std::optional<std::string> local_text = address_text(me, len);
  if (!local_text) {
    putlog(LOG_ERROR | LOG_NETWORK, "interface ip identification failed");
    close(fd);
    return -1;
  }
  peer = std::move(*peer_text);
  local = std::move(*local_text);
  return fd;
}

// ---------------------------------------------------------------- connecting

void tune_outgoing(int fd) {
  setsockopt_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setsockopt_int(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  if (options().receive_buffer > 0)
    setsockopt_int(fd, SOL_SOCKET, SO_RCVBUF, options().receive_buffer / 2);
  if (options().send_buffer > 0)
    setsockopt_int(fd, SOL_SOCKET, SO_SNDBUF, options().send_buffer / 2);
  for (const auto& k : kKeepalive)
    if (*k.value > 0) setsockopt_int(fd, IPPROTO_TCP, k.option, *k.value);
  set_cloexec(fd);
  set_nonblocking(fd, true);
}

void bind_source(int fd, const IpAddress& destination, const std::optional<IpAddress>& source) {
  // Binding to any address would only use up an ephemeral port before the route is known; a
  // source of the other family cannot carry this attempt at all.
  if (!source || source->family != destination.family) return;
  sockaddr_storage sa;
  socklen_t len = source->to_sockaddr(0, sa);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0)
    putlog(LOG_ERROR | LOG_NETWORK, "failed to bind on %s for outgoing connection",
           source->text().c_str());
}

// Families take turns, starting with the family the resolver put first: when one family is
// unreachable, the second attempt already uses the other.
AddressList families_interleaved(const AddressList& addresses) {
  if (addresses.empty()) return {};
  AddressList first, other;
  for (const IpAddress& a : addresses)
    (a.family == addresses.front().family ? first : other).push_back(a);
  AddressList order;
  for (size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
    if (i < first.size()) order.push_back(first[i]);
    if (i < other.size()) order.push_back(other[i]);
  }
  return order;
}

// Starts a non-blocking connect: the descriptor (connected or in progress, *done tells), or -2.
int attempt_start(const IpAddress& address, int port, const std::optional<IpAddress>& source,
                  const char* label, bool* done) {
  int fd = s_socket(address.family, SOCK_STREAM, 0);
  if (fd < 0) return -2;
  tune_outgoing(fd);
  bind_source(fd, address, source);
  sockaddr_storage sa;
  socklen_t len = address.to_sockaddr(static_cast<uint16_t>(port), sa);
  *done = connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0;
  if (*done) return fd;
  int err = errno;
  if (err == EINPROGRESS) {
    putlog(LOG_DEBUG | LOG_NETWORK, "%s %s:%s", "net_connect", label, errtext(err));
    return fd;
  }
  putlog(LOG_ERROR | LOG_NETWORK, "%s %s:%s", "net_connect", label, errtext(err));
  close(fd);
  return -2;
}

// The attempts in progress of one connect, closed when it ends whichever way.
struct PendingAttempts {
  std::vector<pollfd> fds;
  PendingAttempts() = default;
  PendingAttempts(const PendingAttempts&) = delete;
  PendingAttempts& operator=(const PendingAttempts&) = delete;
  ~PendingAttempts() {
    for (const pollfd& p : fds) close(p.fd);
  }
  // Takes one descriptor out of the set: the caller owns it now.
  int take(size_t k) {
    int fd = fds[k].fd;
    fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(k));
    return fd;
  }
};

// How long the race may sleep: until the deadline, or until the next attempt is due.
int race_wait(long long now, long long deadline, bool more, long long next_start) {
  long long wait = deadline < 0 ? -1 : std::max(deadline - now, 0LL);
  if (more) wait = wait < 0 ? next_start - now : std::min(wait, next_start - now);
  return static_cast<int>(std::clamp(wait, -1LL, 0x7fffffffLL));
}

// The race over the addresses: the first established connection, or a failure as
// net_connect_addresses reports it. The time-out ends the whole race: a worker must not stay
// blocked for the minutes the system may keep retrying an unanswered connect.
int connect_race(const AddressList& addresses, int port, const std::optional<IpAddress>& source,
                 int timeout, const char* label) {
  const AddressList order = families_interleaved(addresses);
  const long long deadline = timeout < 0 ? -1 : monotonic_ms() + timeout * 1000LL;
  PendingAttempts pending;
  size_t next = 0;
  long long next_start = monotonic_ms();
  for (;;) {
    long long now = monotonic_ms();
    if (next < order.size() && (pending.fds.empty() || now >= next_start)) {
      bool done = false;
      int fd = attempt_start(order[next++], port, source, label, &done);
      if (fd >= 0 && done) return fd;
      if (fd >= 0) pending.fds.push_back(pollfd{fd, POLLOUT, 0});
      next_start = now + NET_ATTEMPT_DELAY_MS;
      continue;
    }
    if (pending.fds.empty()) return -2;
    int r = poll(pending.fds.data(), pending.fds.size(),
                 race_wait(now, deadline, next < order.size(), next_start));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (r == 0 && deadline >= 0 && monotonic_ms() >= deadline)) {
      putlog(LOG_ERROR | LOG_NETWORK, "%s: %s poll[%d]: %s", "net_connect", label, r,
             errtext(r < 0 ? errno : ETIMEDOUT));
      return r < 0 ? -2 : NET_CONNECT_TIMEOUT;
    }
    for (size_t k = pending.fds.size(); k-- > 0;) {
      if (pending.fds[k].revents == 0) continue;
      if (net_get_error(pending.fds[k].fd, "net_connect", __LINE__) == 0) return pending.take(k);
      close(pending.take(k));
      // A refused or unreachable address hands its turn to the next one at once.
      next_start = monotonic_ms();
    }
  }
}

// One connect to resolved addresses with its log lines and count: the descriptor in blocking
// mode or a negative failure.
int connect_logged(const AddressList& addresses, int port, const std::optional<IpAddress>& source,
                   int timeout, const char* label) {
  int fd = connect_race(addresses, port, source, timeout, label);
  if (fd < 0) {
    putlog(LOG_ERROR | LOG_NETWORK, "%s: failed to %s", "net_connect", label);
    return fd;
  }
  set_nonblocking(fd, false);
  putlog(LOG_DEBUG | LOG_NETWORK, "%s: successful [fd:%d] to %s:%d", "net_connect", fd, label,
         port);
  count(NetEvent::connect_ok);
  return fd;
}

// The attempt itself: the descriptor, or a failure as net_connect reports it.
int connect_attempt(const char* host, int port, const std::optional<IpAddress>& source,
                    int timeout) {
  if (host == nullptr || *host == '\0' || port <= 0 || port > 65535) return -1;
  AddressList addresses = net_dns(host);
  if (addresses.empty()) {
    count(NetEvent::connect_dns_failed);
    return -3;
  }
  return connect_logged(addresses, port, source, timeout, host);
}

// ---------------------------------------------------------------- name resolution

std::string dns_key(const char* host) {
  std::string key(host, s_strnlen(host, DNS_KEY_MAX));
  for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return key;
}

// The cache's text of an address list: "a,b,c".
std::string addresses_text(const AddressList& addresses) {
  std::string text;
  for (const IpAddress& a : addresses) {
    if (!text.empty()) text += ',';
    text += a.text();
  }
  return text;
}

AddressList addresses_read(std::string_view text) {
  AddressList addresses;
  while (!text.empty()) {
    size_t comma = std::min(text.find(','), text.size());
    if (std::optional<IpAddress> a = IpAddress::parse(text.substr(0, comma)))
      addresses.push_back(*a);
    text.remove_prefix(std::min(comma + 1, text.size()));
  }
  return addresses;
}

// RFC 6761: names under "invalid" never resolve, so no query is sent for them.
bool reserved_invalid(const char* host) {
  size_t n = std::strlen(host);
  while (n > 0 && host[n - 1] == '.') --n;
  constexpr size_t tld = sizeof "invalid" - 1;
  if (n < tld || strncasecmp(host + n - tld, "invalid", tld) != 0) return false;
  return n == tld || host[n - tld - 1] == '.';
}

}  // namespace

// ------------------------------------------------------------------ listening

void net_init() {
  MutexLock guard(socklist_lock);
  for (auto& slot : socklist) slot_release(slot);
}

int net_listen(int port, const char* address) {
  bool given = address != nullptr && *address != '\0';
  const char* shown = given ? address : "0.0.0.0";
  int backlog = listen_backlog();

  MutexLock guard(socklist_lock);
  int fd = -1;
  auto fail = [&]() {
    if (fd >= 0) close(fd);
    putlog(LOG_ERROR | LOG_NETWORK, "failed to bind to %s:%d", shown, port);
    return -1;
  };
  IpAddress bind_address = IpAddress::v4(in_addr{htonl(INADDR_ANY)});
  // A mistyped address must not turn into "every interface": that would open the proxy to
  // networks it was meant to stay off.
  if (given) {
    std::optional<IpAddress> parsed = IpAddress::parse(address);
    if (!parsed) return fail();
    bind_address = *parsed;
  }
  if (port < 1 || port > 65535) return fail();
  int slot = free_slot();
  if (slot < 0) return fail();
  fd = s_socket(bind_address.family, SOCK_STREAM, 0);
  if (fd < 0) return fail();
  // "::" then means the IPv6 addresses only, and an IPv4 listener on the same port can open
  // beside it; the system's default would take both and refuse the second listener.
  if (bind_address.is_v6()) setsockopt_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1);
  setsockopt_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
  setsockopt_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  setsockopt_int(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  tune_blocksize(fd);
  tune_buffers(fd);
  tune_keepalive_logged(fd);
  set_cloexec(fd);
  // Non-blocking, so that a client gone between poll and accept cannot stall the main loop.
  set_nonblocking(fd, true);
  // The kernel holds a connection back until its first bytes arrive (or this wait is over),
  // so clients that connect and say nothing cost no work here.
  setsockopt_int(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, NET_LISTEN_DEFER_SECONDS);

  sockaddr_storage sa;
  socklen_t sa_len = bind_address.to_sockaddr(static_cast<uint16_t>(port), sa);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sa_len) != 0 || listen(fd, backlog) != 0)
    return fail();

  SOCKLIST& entry = socklist[slot];
  entry.active = 1;
  entry.fd = fd;
  entry.port = port;
  entry.address = given ? xstrdup(address) : nullptr;
  putlog(LOG_NETWORK, "listening on %s:%d", shown, port);
  return slot;
}

void net_listen_closeall() {
  MutexLock guard(socklist_lock);
  for (auto& slot : socklist) {
    if (!slot.active) continue;
    // shutdown wakes a main loop polling this listener; close alone would not.
    shutdown(slot.fd, SHUT_RDWR);
    close(slot.fd);
    slot_release(slot);
  }
}

std::optional<NetAccepted> net_accept(int timeout) {
  std::vector<pollfd> fds;
  std::vector<int> slots;
  {
    MutexLock guard(socklist_lock);
    for (int i = 0; i < NET_LISTEN_SLOTS; ++i) {
      if (!socklist[i].active) continue;
      fds.push_back(pollfd{socklist[i].fd, POLLIN, 0});
      slots.push_back(i);
    }
  }
  int r = poll(fds.data(), fds.size(), timeout < 0 ? -1 : timeout * 1000);
  if (r <= 0) return std::nullopt;
  for (size_t k = 0; k < fds.size(); ++k) {
    if (!(fds[k].revents & POLLIN)) continue;
    std::string peer;
    std::string local;
    int fd;
    int port;
    {
      MutexLock guard(socklist_lock);
      SOCKLIST& slot = socklist[slots[k]];
      // Closed (and maybe reused) while we were polling.
      if (!slot.active || slot.fd != fds[k].fd) continue;
      port = slot.port;
      fd = accept_on_slot(slots[k], peer, local);
    }
    if (fd >= 0) return NetAccepted{fd, port, std::move(peer), std::move(local)};
  }
  return std::nullopt;
}

void net_client_closed(const char* ip, int requests) {
  count(NetEvent::connection_closed);
  putlog(LOG_NETWORK, "%s disconnected after making %d requests", ip, requests);
}

// ------------------------------------------------------------------ connecting

int net_connect(const char* host, int port, const std::optional<IpAddress>& source, int timeout) {
  int result = connect_attempt(host, port, source, timeout);
  if (result < 0) {
    // The name may have moved; the next attempt asks the resolver again.
    net_dns_purge(host);
    count(NetEvent::connect_failed);
  }
  return result;
}

int net_connect(const char* host, int port, int timeout) {
  return net_connect(host, port, std::nullopt, timeout);
}

int net_connect(const char* host, int port) {
  return net_connect(host, port, -1);
}

int net_connect_addresses(const AddressList& addresses, int port,
                          const std::optional<IpAddress>& source, int timeout, const char* label) {
  int result = -1;
  if (!addresses.empty() && port > 0 && port <= 65535)
    result = connect_logged(addresses, port, source, timeout, label != nullptr ? label : "");
  if (result < 0) count(NetEvent::connect_failed);
  return result;
}

// ------------------------------------------------------------------ name resolution

DnsOutcome dns_outcome_of(int getaddrinfo_error) {
  switch (getaddrinfo_error) {
    case 0:
      return DnsOutcome::found;
    // NXDOMAIN, and a name that exists with no address of the families asked for: both are
    // the server's answer.
    case EAI_NONAME:
    case EAI_NODATA:
    case EAI_ADDRFAMILY:
      return DnsOutcome::no_such_name;
    // EAI_AGAIN (SERVFAIL, REFUSED, time-out, no server reachable), EAI_FAIL, EAI_SYSTEM,
    // EAI_MEMORY: the question was never answered.
    default:
      return DnsOutcome::no_answer;
  }
}

DnsResult resolver_query(const char* host) {
  if (host == nullptr || *host == '\0' || reserved_invalid(host))
    return {DnsOutcome::no_such_name, {}};
  addrinfo hints{};
  // Both families, whatever addresses this machine has itself: an origin on ::1 is reached by
  // name on a host whose only IPv6 address is the loopback.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int error = getaddrinfo(host, nullptr, &hints, &found); error != 0)
    return {dns_outcome_of(error), {}};
  DnsResult result{DnsOutcome::found, {}};
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    std::optional<IpAddress> a = IpAddress::from_sockaddr(ai->ai_addr, ai->ai_addrlen);
    if (a &&
        std::find(result.addresses.begin(), result.addresses.end(), *a) == result.addresses.end())
      result.addresses.push_back(*a);
  }
  freeaddrinfo(found);
  // Records of no family this proxy can use are as good as none.
  if (result.addresses.empty()) result.outcome = DnsOutcome::no_such_name;
  return result;
}

AddressList resolver_lookup(const char* host) {
  return resolver_query(host).addresses;
}

DnsResult net_dns_lookup(const char* host) {
  if (host == nullptr || *host == '\0') return {DnsOutcome::no_such_name, {}};
  if (std::optional<IpAddress> literal = IpAddress::parse(host))
    return {DnsOutcome::found, {*literal}};
  // Four numbers that are no address (300.1.2.3) are not a name either.
  if (isip(host)) return {DnsOutcome::no_such_name, {}};
  std::string key = dns_key(host);
  time_t now = std::time(nullptr);
  std::string cached = dnscache_fresh(key, now).value_or(std::string());
  if (AddressList hit = addresses_read(cached); !hit.empty()) {
    count(NetEvent::dns_hit);
    putlog(LOG_DEBUG | LOG_NETWORK, "DNS: cache: hit: %s -> %s", key.c_str(), cached.c_str());
    return {DnsOutcome::found, std::move(hit)};
  }

  DnsResult result = resolver_query(host);
  if (result.outcome != DnsOutcome::found) {
    count(NetEvent::dns_failed);
    putlog(LOG_ERROR, "DNS: failed: %s%s", host,
           result.outcome == DnsOutcome::no_answer ? " (no answer)" : "");
    return result;
  }
  const std::string text = addresses_text(result.addresses);
  dnscache_store(key, text, now);
  count(NetEvent::dns_miss);
  putlog(LOG_DEBUG | LOG_NETWORK, "DNS: cache: insert: %s -> %s", key.c_str(), text.c_str());
  return result;
}

AddressList net_dns(const char* host) {
  return net_dns_lookup(host).addresses;
}

void net_dns_purge(const char* host) {
  if (host == nullptr || *host == '\0' || isip(host) || is_ip_literal(host)) return;
  putlog(LOG_NETWORK, "purged dns: %s", host);
  dnscache_forget(dns_key(host));
}

// ------------------------------------------------------------------ the network section

namespace {

const FieldTable<Listen> kListenFields{
    {"enabled", Field::BOOL, &Listen::enabled},
    {"comment", Field::STRING, &Listen::comment},
    {"port", Field::INT, &Listen::port},
    {"address", Field::STRING, &Listen::address},
};

const FieldTable<Interface> kInterfaceFields{
    {"enabled", Field::BOOL, &Interface::enabled},
    {"comment", Field::STRING, &Interface::comment},
    {"groups", Field::STRING_LIST, &Interface::groups},
    {"profiles", Field::STRING_LIST, &Interface::profiles},
    {"address", Field::STRING, &Interface::address},
};

}  // namespace

Listen::Listen(const FieldVector& f) {
  kListenFields.fill(*this, f);
}

Interface::Interface(const FieldVector& f) {
  kInterfaceFields.fill(*this, f);
  // An address that does not parse binds to nothing in particular: the system's route
  // decides, as with an empty address. update() tells the administrator.
  if (!address.empty()) source = IpAddress::parse(address);
}

NetworkSection::NetworkSection() : Section("network", 0) {
  fields_bind("listen", kListenFields);
  fields_bind("interface", kInterfaceFields);
}

void NetworkSection::update() {
  listens_.clear();
  interfaces_.clear();
  for (const auto& item : subsection_get("listen")->items) listens_.emplace_back(item.fields);
  for (const auto& item : subsection_get("interface")->items) {
    const Interface& record = interfaces_.emplace_back(item.fields);
    if (!record.address.empty() && !record.source)
      putlog(LOG_WARNING | LOG_NETWORK,
             "network: outgoing address %s is not an IP address; any local address is used",
             record.address.c_str());
  }
}

int NetworkSection::check() {
  ReadGuard guard(*this);
  int started = 0;
  for (const auto& record : listens_) {
    if (!record.enabled || record.port == -1) continue;
    if (net_listen(record.port, record.address.c_str()) >= 0) ++started;
  }
  return started;
}

std::optional<IpAddress> NetworkSection::interface_select(Selectors request) {
  ReadGuard guard(*this);
  for (const auto& record : interfaces_) {
    if (!record.enabled || !group_find(request.groups, record.groups) ||
        !profile_find(request.profiles, record.profiles))
      continue;
    putlog(LOG_NETWORK, "binding outgoing connection to %s",
           record.source ? record.source->text().c_str() : "0.0.0.0");
    return record.source;
  }
  return std::nullopt;
}

std::list<Listen> NetworkSection::listens_get() {
  ReadGuard guard(*this);
  return listens_;
}

std::list<Interface> NetworkSection::interfaces_get() {
  ReadGuard guard(*this);
  return interfaces_;
}

#include "http/serverpool.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "base/compat.h"
#include "config/general.h"
#include "core/log.h"
#include "core/threads.h"

ExtensionPoint<void(ServerPoolEvent event, long value)> serverpool_events;
ServerPool* server_pool = nullptr;

namespace {

std::atomic<int> clean_period{SERVERPOOL_CLEAN_PERIOD};

// Used only while no general section exists (early start-up, tools); the same values the
// shipped section definitions give.
constexpr int FALLBACK_POOLSIZE = 64;
constexpr int FALLBACK_POOLTIMEOUT = 60;

struct PoolLimits {
  int size;
  int timeout;
};

PoolLimits pool_limits() {
  if (general_section == nullptr) return {FALLBACK_POOLSIZE, FALLBACK_POOLTIMEOUT};
  return {general_section->poolsize_get(), general_section->pooltimeout_get()};
}

void count(ServerPoolEvent event, long value = 1) {
  serverpool_events.notify(event, value);
}

// Expiry must not jump with the wall clock.
time_t monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

const char* text(const char* s) {
  return s ? s : "";
}

const char* kind_of(unsigned id) {
  return id == SERVERPOOL_COMMON ? "common" : "private";
}

bool same_text_nocase(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

// A user name and a password travel together: a request that names a user only gets a
// connection authenticated as that user with exactly the same password (an absent password
// matches only an absent one), and a request without a user name only gets unauthenticated
// connections. The password is compared exactly: a connection logged in with it must never
// serve someone who does not know it.
bool credentials_match(const serverpool_t& entry, const char* user, const char* password) {
  if (*user == '\0') return entry.user.empty() && entry.password.empty();
  return same_text_nocase(entry.user, user) && entry.password == password;
}

bool key_matches(const serverpool_t& entry, const char* protocol, const char* host, int port,
                 const char* user, const char* password, unsigned id) {
  return entry.id == id && entry.port == port && same_text_nocase(entry.protocol, protocol) &&
         same_text_nocase(entry.host, host) && credentials_match(entry, user, password);
}

// Whether an idle upstream connection can still carry a request: the peer has not closed or
// reset it, and has sent nothing unasked. A plain server that sent something while idle (a
// time-out response before closing, say) would have it read as the answer to the next
// request. A TLS peer may send protocol records (session tickets) while idle, so for TLS
// sockets only the end of the stream and errors count. The same look tells whether the socket
// can take bytes now.
bool still_usable(const Socket& socket, bool& writable) {
  writable = false;
  if (socket.fd < 0) return false;
  pollfd p{socket.fd, POLLIN | POLLOUT, 0};
  int ready = poll(&p, 1, 0);
  if (ready <= 0) return ready == 0 || errno == EINTR;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  writable = (p.revents & POLLOUT) != 0;
  if (!(p.revents & POLLIN)) return true;
  char byte;
  ssize_t n = recv(socket.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  return socket.encrypted;
}

// A pooled socket belongs to no request: whatever the last request attached to it (observers
// pointing into its state, its user's bandwidth groups, a frozen output queue) goes.
void make_idle(Socket& socket) {
  socket.Clear(0);
  socket.Clear(1);
  socket.callbacks.clear();
  socket.SetRate(nullptr, nullptr);
  socket.Freeze(false);
}

}  // namespace

ServerPool::ServerPool() = default;
ServerPool::~ServerPool() = default;

Socket* ServerPool::Find(const char* protocol, const char* host, int port, const char* user,
                         const char* password, unsigned id, bool* writable) {
  bool can_write = false;
  protocol = text(protocol);
  host = text(host);
  user = text(user);
  password = text(password);
  Socket* found = nullptr;
  {
    MutexLock lock(mutex);
    for (auto it = entries.begin(); it != entries.end();) {
      if (!key_matches(*it, protocol, host, port, user, password, id)) {
        ++it;
        continue;
      }
      if (!still_usable(*it->socket, can_write)) {
        putlog(LOG_DEBUG | LOG_NETWORK, "Connection Pool: dropping closed connection: %s://%s:%d",
               protocol, host, port);
        it = entries.erase(it);
        continue;
      }
      found = it->socket.release();
      entries.erase(it);
      break;
    }
  }
  if (found == nullptr) {
    count(ServerPoolEvent::miss);
    putlog(LOG_DEBUG | LOG_NETWORK, "Connection Pool: miss[%s]: %s://%s:*@%s:%d", kind_of(id),
           protocol, user, host, port);
    return nullptr;
  }
  found->Clear(0);
  found->Clear(1);
  if (writable != nullptr) *writable = can_write;
  count(ServerPoolEvent::hit);
  putlog(LOG_DEBUG | LOG_NETWORK, "Connection Pool: hit[%s]: %s://%s:*@%s:%d", kind_of(id),
         protocol, user, host, port);
  return found;
}

void ServerPool::Add(Socket* socket, const char* protocol, const char* host, int port,
                     const char* user, const char* password, unsigned id) {
  std::unique_ptr<Socket> owned(socket);
  protocol = text(protocol);
  host = text(host);
  user = text(user);
  password = text(password);
  putlog(LOG_DEBUG | LOG_NETWORK, "adding %s socket [%d] to pool: %s:%d", kind_of(id),
         static_cast<int>(id), host, port);
  PoolLimits limits = pool_limits();
  bool warn = false;
  {
    MutexLock lock(mutex);
    // A client owns at most one private upstream connection.
    CloseMyTunnelUnlocked(id);
    // A pool size of 0 or less switches pooling off.
    if (!owned || owned->failed || limits.size <= 0) return;
    make_idle(*owned);
    while (static_cast<long>(entries.size()) >= limits.size) {
      entries.pop_front();
      if (limits.size != warn_level) {
        warn_level = limits.size;
        warn = true;
      }
    }
    serverpool_t entry;
    entry.socket = std::move(owned);
    entry.time = monotonic_seconds();
    entry.protocol = protocol;
    entry.host = host;
    entry.user = user;
    entry.password = password;
    entry.port = port;
    entry.id = id;
    entries.push_back(std::move(entry));
  }
  // The password never reaches the log.
  if (warn)
    putlog(0,
           "Connection Pool: size:%d is inadequate, users accessing %s://%s:%s@%s:%d could report "
           "problems, consider increasing this, else reduce Connection Pool Timeout",
           limits.size, protocol, user, *password ? "*" : "", host, port);
}

int ServerPool::CloseMyTunnel(unsigned id) {
  MutexLock lock(mutex);
  return CloseMyTunnelUnlocked(id);
}

int ServerPool::CloseMyTunnelUnlocked(unsigned id) {
  if (id == SERVERPOOL_COMMON) return 0;
  int closed = 0;
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->id == id) {
      it = entries.erase(it);
      ++closed;
    } else {
      ++it;
    }
  }
  return closed;
}

void ServerPool::Clean(int force) {
  MutexLock lock(mutex);
  CleanUnlocked(force);
}

// Besides the idle ones, drops the oldest common entries beyond the pool size (it may have
// been lowered), as Add does when the pool is full.
void ServerPool::CleanUnlocked(int force) {
  int total = static_cast<int>(entries.size());
  count(ServerPoolEvent::pool_size, total);
  if (entries.empty()) {
    warn_level = 0;
    return;
  }
  time_t now = monotonic_seconds();
  PoolLimits limits = pool_limits();
  int surplus = total - std::max(limits.size, 0);
  int deleted = 0;
  for (auto it = entries.begin(); it != entries.end();) {
    bool expired = force || now >= it->time + limits.timeout || surplus > 0;
    if (it->id == SERVERPOOL_COMMON && expired) {
      it = entries.erase(it);
      ++deleted;
      --surplus;
    } else {
      ++it;
    }
  }
  putlog(LOG_DEBUG, "connection pool: deleted: %d of %d connections", deleted, total);
  warn_level = 0;
}

size_t ServerPool::Count() {
  MutexLock lock(mutex);
  return entries.size();
}

std::vector<ServerPoolListing> ServerPool::Listing() {
  std::vector<ServerPoolListing> listing;
  MutexLock lock(mutex);
  const time_t now = monotonic_seconds();
  listing.reserve(entries.size());
  for (const serverpool_t& e : entries)
    listing.push_back({e.protocol, e.host, e.port, e.user, static_cast<long>(now - e.time), e.id});
  return listing;
}

void serverpool_init() {
  if (server_pool == nullptr) server_pool = new ServerPool();
  server_pool_relief.add(serverpool_relieve);
}

bool serverpool_add(Socket* socket, const char* protocol, const char* host, int port,
                    const char* user, const char* password, unsigned id) {
  if (server_pool == nullptr) return false;
  server_pool->Add(socket, protocol, host, port, user, password, id);
  return true;
}

void serverpool_close_tunnel(unsigned id) {
  if (server_pool != nullptr) server_pool->CloseMyTunnel(id);
}

void serverpool_relieve() {
  if (server_pool != nullptr) server_pool->Clean(1);
}

void* serverpool_clean(void* pool) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(clean_period.load()));
    ServerPool* target = pool ? static_cast<ServerPool*>(pool) : server_pool;
    if (target != nullptr) target->Clean(0);
  }
  return nullptr;
}

void serverpool_clean_period_set(int seconds) {
  clean_period.store(seconds < 1 ? 1 : seconds);
}

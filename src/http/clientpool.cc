#include "http/clientpool.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/compat.h"
#include "base/filebuf.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/options.h"
#include "core/threads.h"
#include "http/connection.h"
#include "net/network.h"
#include "net/socket.h"
#include "net/socket_options.h"

// One epoll set holds every parked connection, so a pass costs in proportion to the
// connections that became ready or due, not to all parked ones, and the memory per parked
// connection is its two index nodes. Registrations carry the parking sequence number, never a
// pointer or a descriptor: an event that arrives for a connection that Clean has meanwhile
// taken away (and whose descriptor may already be reused) then simply finds nothing.

ExtensionPoint<void(ClientPoolEvent event, long value)> clientpool_events;
ClientPool* client_pool = nullptr;

namespace {

// Registration data of the wake-up pipe; parked connections count from 1.
constexpr uint64_t WAKEPIPE_SEQ = 0;
constexpr int MAX_EVENTS = 256;
// Even with nothing due the pool thread looks round once a minute.
constexpr int64_t LONGEST_WAIT_MS = 60000;
constexpr int CLOSER_WAIT_S = 10;
// How long Clean waits for the closing thread to give descriptors back.
constexpr auto RELIEF_WAIT = std::chrono::seconds(2);
constexpr auto POLL_FAILURE_PAUSE = std::chrono::milliseconds(100);

void count(ClientPoolEvent event, long value) {
  clientpool_events.notify(event, value);
}

int64_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int client_fd(const CONNECTION_T* connection) {
  return connection->client ? connection->client->fd : -1;
}

// A connection that has served requests may idle for its keep-alive time-out; one that has
// served none (so it is still waiting for its first request) for its read time-out.
int64_t close_time(const clientpool_t& entry) {
  const CONNECTION_T* c = entry.connection;
  int limit = c->requests > 0 ? c->keeptimeout : c->timeout;
  return entry.time + static_cast<int64_t>(std::max(limit, 0)) * 1000;
}

// The pool and closing threads log on behalf of the client they are working for.
class ClientIdScope {
 public:
  explicit ClientIdScope(const CONNECTION_T* connection) { thread_set_clientid(connection->id); }
  ~ClientIdScope() { thread_set_clientid(0); }
  ClientIdScope(const ClientIdScope&) = delete;
  ClientIdScope& operator=(const ClientIdScope&) = delete;
};

ClientPool* pool_of(void* arg) {
  auto* pool = arg ? static_cast<ClientPool*>(arg) : client_pool;
  if (pool == nullptr) FATAL_ASSERT("src/clientpool", "client pool thread without a pool");
  return pool;
}

}  // namespace

ClientPool::ClientPool() {
  if (pipe2(wakepipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    int err = errno;
    FATAL_ASSERT("src/clientpool", "[system: pipe:%d:%s] no wake-up pipe", err, strerror(err));
  }
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = WAKEPIPE_SEQ;
  if (epoll_fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wakepipe[0], &ev) != 0) {
    int err = errno;
    FATAL_ASSERT("src/clientpool", "[system: epoll:%d:%s] no poll set", err, strerror(err));
  }
}

ClientPool::~ClientPool() {
  for (auto& [seq, parked] : pooled) net_close(parked.entry.connection);
  for (clientpool_t& entry : additions) net_close(entry.connection);
  for (CONNECTION_T* connection : close_list) net_close(connection);
  if (epoll_fd >= 0) close(epoll_fd);
  for (int fd : wakepipe)
    if (fd >= 0) close(fd);
}

void ClientPool::Add(CONNECTION_T* connection) {
  if (connection->client) {
    connection->client->Blocking(true);
    // Thousands of clients may sit here; none of them needs a buffer while idle.
    connection->client->ReleaseIdleBuffers();
  }
  bool was_empty;
  {
    MutexLock lock(additions_mutex);
    was_empty = additions.empty();
    additions.push_back({connection, monotonic_ms()});
  }
  // One byte per batch: the pool thread takes the whole list when it wakes.
  if (was_empty) Wakeup();
}

// The pipe is non-blocking: when it is full the pool thread has plenty of wake-ups waiting
// already, so a byte that does not fit is not missed.
void ClientPool::Wakeup() {
  const char zero = 0;
  ssize_t ignored = write(wakepipe[1], &zero, 1);
  (void)ignored;
}

void ClientPool::ADD_close_item(CONNECTION_T* connection, const char* reason) {
  int fd = client_fd(connection);
  putlog(LOG_DEBUG | LOG_NETWORK, "client pool: %s: closing connection from %s", reason,
         connection->ip.c_str());
  // The client learns at once; the descriptor itself goes with the closing thread.
  if (!(connection->flags & CONN_CLIENT_GONE) && fd >= 0) shutdown(fd, SHUT_RDWR);
  MutexLock lock(close_mutex);
  close_list.push_back(connection);
  ++close_queued;
}

ClientPool::Pooled::iterator ClientPool::Unpool(Pooled::iterator it) {
  CONNECTION_T* connection = it->second.entry.connection;
  int fd = client_fd(connection);
  if (fd >= 0) epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  deadlines.erase({it->second.deadline, it->first});
  return pooled.erase(it);
}

ClientPool::Pooled::iterator ClientPool::QueueClose(Pooled::iterator it, const char* reason) {
  CONNECTION_T* connection = it->second.entry.connection;
  auto next = Unpool(it);
  ADD_close_item(connection, reason);
  return next;
}

void ClientPool::Clean() {
  putlog(LOG_DEBUG | LOG_NETWORK, "client pool: load shedding");
  bool moved = false;
  {
    MutexLock lock(mutex);
    for (auto it = pooled.begin(); it != pooled.end();) {
      it = QueueClose(it, "Clean");
      moved = true;
    }
    // Connections on their way in are parked too, and hold descriptors as well.
    MutexLock additions_lock(additions_mutex);
    for (clientpool_t& entry : additions) {
      ADD_close_item(entry.connection, "Clean");
      moved = true;
    }
    additions.clear();
  }
  Wakeup();
  if (!moved) return;
  MutexLock lock(close_mutex);
  uint64_t target = close_queued;
  closure_cond.notify_one();
  closed_cond.wait_for(lock.native(), RELIEF_WAIT,
                       [&]() REQUIRES(close_mutex) { return close_done >= target; });
}

void ClientPool::load_shedding() {
  putlog(LOG_DEBUG | LOG_NETWORK, "client pool: load shedding");
  bool moved = false;
  {
    MutexLock lock(mutex);
    while (!pooled.empty() && options().max_threads / static_cast<long>(pooled.size() + 1) <
                                  options().overload_factor) {
      QueueClose(pooled.begin(), "load shedding");
      moved = true;
    }
  }
  if (moved) closure_cond.notify_one();
}

size_t ClientPool::Count() {
  MutexLock lock(mutex);
  return pooled.size();
}

void ClientPool::TakeAdditions() {
  {
    MutexLock lock(additions_mutex);
    additions.swap(taking);
  }
  for (const clientpool_t& entry : taking) {
    CONNECTION_T* connection = entry.connection;
    uint64_t seq = next_seq++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = seq;
    int fd = client_fd(connection);
    if (fd < 0 || epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      int err = fd < 0 ? EBADF : errno;
      putlog(LOG_ERROR | LOG_NETWORK, "%s: [system: epoll_ctl:%d:%s] socket unavailable", "Poll",
             err, strerror(err));
      ADD_close_item(connection, "Poll");
      continue;
    }
    int64_t deadline = close_time(entry);
    pooled.emplace(seq, Parked{entry, deadline});
    deadlines.emplace(deadline, seq);
  }
  taking.clear();
}

int ClientPool::WaitMilliseconds(int64_t now) const {
  if (deadlines.empty()) return -1;
  int64_t left = deadlines.begin()->first - now;
  return static_cast<int>(std::clamp<int64_t>(left, 0, LONGEST_WAIT_MS));
}

void ClientPool::DrainWakeups(size_t pool_size) {
  char bytes[64];
  int received = 0;
  for (;;) {
    ssize_t n = read(wakepipe[0], bytes, sizeof bytes);
    if (n > 0) {
      received += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      int err = errno;
      putlog(LOG_ERROR | LOG_NETWORK, "%s: [system: read:%d:%s] failed to read from wakepipe",
             "Poll", err, strerror(err));
      putlog(LOG_ERROR | LOG_NETWORK, "system unstable, please restart the service");
      return;
    }
    break;
  }
  putlog(LOG_DEBUG | LOG_NETWORK, "client pool: size:%zu poll received wakeup %d signals",
         pool_size, received);
}

// True when the connection was queued for closing.
bool ClientPool::HandleEvent(uint64_t seq, uint32_t events, int* threading_errors) {
  auto it = pooled.find(seq);
  if (it == pooled.end()) return false;  // taken away since the wait began
  CONNECTION_T* connection = it->second.entry.connection;
  ClientIdScope scope(connection);
  if (events & EPOLLIN) {
    unsigned long unread = 0;
    if (net_get_unread(client_fd(connection), unread) > 0) {
      Unpool(it);
      if (process_new(connection) >= 0) return false;
      ++*threading_errors;
      ADD_close_item(connection, "Poll");
      return true;
    }
    // Readable with nothing to read: the client closed.
    QueueClose(it, "Poll");
    return true;
  }
  if (events & (EPOLLERR | EPOLLHUP)) {
    QueueClose(it, "Poll");
    return true;
  }
  return false;
}

// True when anything was queued for closing.
bool ClientPool::ExpireDue(int64_t now) {
  bool queued = false;
  while (!deadlines.empty() && deadlines.begin()->first <= now) {
    auto it = pooled.find(deadlines.begin()->second);
    if (it == pooled.end()) {
      FATAL_ASSERT("src/clientpool", "deadline without a parked connection");
    }
    const CONNECTION_T* connection = it->second.entry.connection;
    ClientIdScope scope(connection);
    // A new connection waits here for its first bytes; going silent past its time-out is the
    // same as a worker waiting in vain for its head.
    if (connection->requests == 0)
      putlog(LOG_WARNING | LOG_REQUEST, "timeout waiting for request #%d header from %s",
             connection->requests, connection->ip.c_str());
    QueueClose(it, "Poll");
    queued = true;
  }
  return queued;
}

void ClientPool::Poll() {
  std::vector<epoll_event> events(MAX_EVENTS);
  for (;;) {
    size_t watched;
    int wait_ms;
    {
      MutexLock lock(mutex);
      TakeAdditions();
      watched = pooled.size();
      wait_ms = WaitMilliseconds(monotonic_ms());
    }
    count(ClientPoolEvent::pool_size, static_cast<long>(watched));

    int ready = epoll_wait(epoll_fd, events.data(), MAX_EVENTS, wait_ms);
    if (ready < 0) {
      int err = errno;
      if (err == EINTR) continue;
      putlog(LOG_ERROR | LOG_NETWORK, "%s: [system: poll:%d:%s] socket unavailable", "Poll", err,
             strerror(err));
      fd_failure();
      // A wait that keeps failing must not turn into a busy loop.
      std::this_thread::sleep_for(POLL_FAILURE_PAUSE);
      continue;
    }
    for (int i = 0; i < ready; ++i)
      if (events[i].data.u64 == WAKEPIPE_SEQ) DrainWakeups(watched);

    int threading_errors = 0;
    bool queued = false;
    size_t remaining;
    {
      MutexLock lock(mutex);
      for (int i = 0; i < ready; ++i) {
        uint64_t seq = events[i].data.u64;
        if (seq != WAKEPIPE_SEQ) queued |= HandleEvent(seq, events[i].events, &threading_errors);
      }
      queued |= ExpireDue(monotonic_ms());
      remaining = pooled.size();
    }
    if (threading_errors > 0) count(ClientPoolEvent::threading_errors, threading_errors);
    count(ClientPoolEvent::pool_size, static_cast<long>(remaining));
    if (queued) closure_cond.notify_one();
  }
}

void ClientPool::client_close() {
  std::vector<CONNECTION_T*> closing;
  for (;;) {
    {
      MutexLock lock(close_mutex);
      closure_cond.wait_for(lock.native(), std::chrono::seconds(CLOSER_WAIT_S),
                            [this]() REQUIRES(close_mutex) { return !close_list.empty(); });
      closing.swap(close_list);
    }
    for (CONNECTION_T* connection : closing) {
      {
        ClientIdScope scope(connection);
        net_close(connection);
      }
      {
        MutexLock lock(close_mutex);
        ++close_done;
      }
      closed_cond.notify_all();
      sched_yield();
    }
    closing.clear();
  }
}

void ClientPool::show_connections(Filebuf* buf) {
  MutexLock lock(mutex);
  int64_t now = monotonic_ms();
  buf->Add("<table class=\"list\">\n");
  buf->Add(
      "<tr class=\"dialoghead\"><td id=\"client-pool\" colspan=\"4\" align=\"center\"><b>Total "
      "Client Connections in pool: </b></td></tr>\n");
  buf->Add(
      "<tr class=\"listhead\"><td>Client ID</td><td>IP</td><td>Requests</td><td>Idle</td></tr>\n");
  int row = 0;
  for (const auto& [seq, parked] : pooled) {
    const CONNECTION_T* c = parked.entry.connection;
    buf->Addf("<tr class=\"%s\"><td>%u</td><td>%s</td><td>%d</td><td>%d</td></tr>\n",
              row % 2 == 0 ? "listeven" : "listodd", c->id, c->ip.c_str(), c->requests,
              static_cast<int>((now - parked.entry.time) / 1000));
    ++row;
  }
  buf->Add("</table>\n");
  buf->Addf(
      "<script>document.getElementById(\"client-pool\").innerHTML=\"<b>Total Client Connections "
      "in pool: %d</b>\";</script>\n",
      row);
}

void clientpool_init() {
  if (client_pool == nullptr) client_pool = new ClientPool();
  client_pool_relief.add(clientpool_relieve);
}

void clientpool_relieve() {
  if (client_pool != nullptr) client_pool->Clean();
}

void* clientpool_thread(void* pool) {
  pool_of(pool)->Poll();
  return nullptr;
}

void* clientclose_thread(void* pool) {
  pool_of(pool)->client_close();
  return nullptr;
}

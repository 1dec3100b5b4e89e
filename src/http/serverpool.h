// The server pool: idle upstream connections (to origin servers and parent proxies) kept for
// reuse, shared by every client ("common") or kept for the one client connection whose upstream
// authentication they carry ("private"), and the thread that expires them.
// Locks: ServerPool::mutex guards the entry list and warn_level; pooled sockets are destroyed
// under it.
#pragma once

#include <ctime>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "core/extension_point.h"
#include "core/thread_safety.h"
#include "net/socket.h"

// Id of an entry any client may take.
constexpr unsigned SERVERPOOL_COMMON = 0xFFFFFFFF;
// Seconds between two runs of the cleaning thread.
constexpr int SERVERPOOL_CLEAN_PERIOD = 10;

// One idle upstream connection and the key it was pooled under. Absent user names and
// passwords are kept as empty strings.
struct serverpool_t {
  std::unique_ptr<Socket> socket;
  time_t time = 0;  // when it was added, seconds on the monotonic clock
  std::string protocol;
  std::string host;
  std::string user;
  std::string password;
  int port = 0;
  unsigned id = SERVERPOOL_COMMON;  // else the tunnel_id of the owning client connection
};

// One idle entry as the status page lists it (no socket, no password).
struct ServerPoolListing {
  std::string protocol;
  std::string host;
  int port = 0;
  std::string user;  // empty: none
  long age = 0;      // seconds since it entered the pool
  unsigned id = SERVERPOOL_COMMON;
};

class ServerPool {
 public:
  ServerPool();
  ~ServerPool();
  ServerPool(const ServerPool&) = delete;
  ServerPool& operator=(const ServerPool&) = delete;

  // Takes the oldest live entry with this key out of the pool and returns its socket (buffers
  // emptied), or null. Protocol, host and user name compare without case, the password
  // exactly; a request without a user name only gets entries that have none. Matching entries
  // that the peer has closed, or that hold bytes nobody asked for, are destroyed on the way.
  // `writable` (when given) tells whether the socket returned could take bytes when it was
  // looked at.
  Socket* Find(const char* protocol, const char* host, int port, const char* user,
               const char* password, unsigned id, bool* writable = nullptr);
  // Takes ownership of `socket` and keeps it under the key, dropping the private entries kept
  // for `id` first and the oldest entries when the pool is full. A failed socket, or any socket
  // while the configured pool size is 0 or less, is destroyed instead.
  void Add(Socket* socket, const char* protocol, const char* host, int port, const char* user,
           const char* password, unsigned id);
  // Destroys every entry kept for `id` (none for SERVERPOOL_COMMON); returns how many.
  int CloseMyTunnel(unsigned id);
  // Expires common entries: those idle for the pool time-out, those beyond the pool size, or
  // all of them when `force` is set. Private entries stay.
  void Clean(int force);
  // Entries held (common and private).
  size_t Count();
  // Every entry, oldest first, copied in one hold of the mutex.
  std::vector<ServerPoolListing> Listing();

 private:
  void CleanUnlocked(int force) REQUIRES(mutex);
  int CloseMyTunnelUnlocked(unsigned id) REQUIRES(mutex);

  Mutex mutex;
  std::list<serverpool_t> entries GUARDED_BY(mutex);  // oldest first
  // Pool size last reported as inadequate; 0 once the pool has been cleaned.
  int warn_level GUARDED_BY(mutex) = 0;
};

// What the pool counts, told to serverpool_events (below) for the statistics
// ("connection pool" hit and miss) and the performance log. `value` is the pool size for
// pool_size, else 1.
enum class ServerPoolEvent { hit, miss, pool_size };
extern ExtensionPoint<void(ServerPoolEvent event, long value)> serverpool_events;

// The process's pool: made by serverpool_init on the start-up thread before any worker exists,
// null until then (a test may point it at a pool of its own while no worker runs).
extern ServerPool* server_pool;

// Start-up: creates server_pool (once) and plugs it into the descriptor relief.
void serverpool_init();
// What the connection record does with its upstream socket, on server_pool: parks it under its
// key (false, the caller keeping the socket, only when there is no pool), and closes the private
// entries kept for a client id when its connection ends.
bool serverpool_add(Socket* socket, const char* protocol, const char* host, int port,
                    const char* user, const char* password, unsigned id);
void serverpool_close_tunnel(unsigned id);
// Descriptor relief: empties the common part of server_pool.
void serverpool_relieve();

// Body of the cleaning thread: forever, waits the cleaning period and runs Clean(0) on `pool`
// (a ServerPool*; null means server_pool).
void* serverpool_clean(void* pool);
// Changes the cleaning period (seconds, at least 1) of every cleaning thread from its next
// wait on.
void serverpool_clean_period_set(int seconds);

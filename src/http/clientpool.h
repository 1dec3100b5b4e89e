// The client pool: keep-alive client connections parked between requests without a worker
// thread, the pool thread that hands them back to a worker when the client sends again (or
// closes them when it goes silent or away), and the closing thread.
// Locks: `mutex` guards the pooled list, its deadline index and the epoll registrations;
// `additions_mutex` guards the additions list; `close_mutex` guards the close list and the
// closing counters. Order: mutex, then additions_mutex, then close_mutex; nothing else is taken
// while close_mutex is held. The pool thread hands connections over (threadlistlock) while
// holding `mutex`.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/extension_point.h"
#include "core/thread_safety.h"

struct CONNECTION_T;
class Filebuf;

// One parked connection and when it was parked (milliseconds on the monotonic clock).
struct clientpool_t {
  CONNECTION_T* connection = nullptr;
  int64_t time = 0;
};

class ClientPool {
 public:
  // Empty lists and the wake-up pipe. A pool that cannot get its descriptors is a fatal
  // assertion: without it no keep-alive connection could ever be parked.
  ClientPool();
  // Closes every connection the pool still holds. Only for a pool whose threads never ran:
  // the pool threads run for the life of the process.
  ~ClientPool();
  ClientPool(const ClientPool&) = delete;
  ClientPool& operator=(const ClientPool&) = delete;

  // Parks a connection after a request (the caller gives it up): client socket to blocking
  // mode, onto the additions list, and the pool thread is woken.
  void Add(CONNECTION_T* connection);
  // Interrupts the pool thread's wait.
  void Wakeup();
  // Shuts the client socket down (unless the client is already gone) and queues the
  // connection for the closing thread.
  void ADD_close_item(CONNECTION_T* connection, const char* reason);
  // Closes every parked connection, and waits a little for the closing thread to have given
  // their descriptors back (it is called when descriptors run out).
  void Clean();
  // Closes the oldest parked connections while max_threads / (parked + 1) is below
  // overload_factor.
  void load_shedding();
  // Body of the pool thread; never returns.
  void Poll();
  // Body of the closing thread; never returns.
  void client_close();
  // Appends the web interface's table of parked connections.
  void show_connections(Filebuf* buf);
  // Connections the pool thread watches (additions not yet taken in are not counted).
  size_t Count();

 private:
  struct Parked {
    clientpool_t entry;
    int64_t deadline;  // when it is closed unless the client sends
  };
  using Pooled = std::map<uint64_t, Parked>;  // by parking sequence: oldest first

  void TakeAdditions() REQUIRES(mutex);
  int WaitMilliseconds(int64_t now) const REQUIRES(mutex);
  void DrainWakeups(size_t pool_size);
  bool HandleEvent(uint64_t seq, uint32_t events, int* threading_errors) REQUIRES(mutex);
  bool ExpireDue(int64_t now) REQUIRES(mutex);
  Pooled::iterator Unpool(Pooled::iterator it) REQUIRES(mutex);
  Pooled::iterator QueueClose(Pooled::iterator it, const char* reason) REQUIRES(mutex);

  int wakepipe[2] = {-1, -1};
  int epoll_fd = -1;

  Mutex mutex ACQUIRED_BEFORE(additions_mutex);
  Pooled pooled GUARDED_BY(mutex);
  std::set<std::pair<int64_t, uint64_t>> deadlines GUARDED_BY(mutex);  // {close time, sequence}
  uint64_t next_seq GUARDED_BY(mutex) = 1;

  Mutex additions_mutex ACQUIRED_BEFORE(close_mutex);
  std::vector<clientpool_t> additions GUARDED_BY(additions_mutex);
  // The pool thread's batch; keeps its capacity.
  std::vector<clientpool_t> taking GUARDED_BY(mutex);

  Mutex close_mutex;
  std::vector<CONNECTION_T*> close_list GUARDED_BY(close_mutex);
  std::condition_variable closure_cond;
  // Connections ever queued / ever closed, so that Clean can wait for its own.
  uint64_t close_queued GUARDED_BY(close_mutex) = 0;
  uint64_t close_done GUARDED_BY(close_mutex) = 0;
  std::condition_variable closed_cond;
};

// What the pool reports to the performance log through clientpool_events
// (below): the number of parked connections after each pass, and hand-overs that found
// no worker thread.
enum class ClientPoolEvent { pool_size, threading_errors };
extern ExtensionPoint<void(ClientPoolEvent event, long value)> clientpool_events;

// Start-up: creates global.clientpool (once) and plugs it into the descriptor relief.
void clientpool_init();
// Descriptor relief: closes every connection parked in global.clientpool.
void clientpool_relieve();

// Thread bodies for thread_create_internal; `pool` is a ClientPool*, null for
// global.clientpool. The pool must outlive the threads.
void* clientpool_thread(void* pool);
void* clientclose_thread(void* pool);

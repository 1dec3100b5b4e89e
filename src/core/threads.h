// The worker thread table (`threads`); the process-wide record `global` is in global.h.
// threadlistlock guards the entries' thread, state, hand-over and client id and every
// hand-over; each entry's status_lock guards what its worker is serving (requests, ip, url,
// method, started).
// Each thread keeps a copy of its own client id for log lines (thread_clientid.h), so putlog
// never takes threadlistlock; still, never call putlog while holding threadlistlock (it may
// allocate, and an allocation failure logs and may stop the process).
#pragma once

#include <pthread.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/extension_point.h"
#include "core/global.h"
#include "core/options.h"

// What the main thread hands a worker to serve. The layer that serves connections derives its
// connection record from it, so that the table carries the record without knowing its type.
struct Handover {};

enum ThreadState : int {
  THREAD_FREE = 0,
  THREAD_BUSY = 1,
  THREAD_IDLE = 2,
  THREAD_RESERVED = 3,
};

struct THREAD_T {
  pthread_t tid{};
  std::condition_variable cond;
  Handover* handed = nullptr;  // set by a hand-over until the worker takes it
  unsigned clientid = 0;
  int state = THREAD_FREE;
  // The entry's own lock for what its worker is serving: the worker updates these on every
  // request without the table-wide lock; readers and the table's resets take it (always after
  // threadlistlock, never before).
  std::mutex status_lock;
  int requests = 0;
  // What the entry's worker is serving, for the status pages; empty: none.
  std::string ip;
  std::string url;
  std::string method;
  time_t started = 0;
};

struct thread_repo_t {
  int count[5];
};

extern THREAD_T threads[THREAD_TABLE_SIZE];
extern std::mutex threadlistlock;

// Empties the table and makes the caller (the main thread) entry 0.
void threads_init();
// The caller's entry and its client id. A thread without an entry is an
// impossible state here: the fatal assertion, ending in the orderly stop.
int thread_find();
unsigned thread_get_clientid();
void thread_set_clientid(unsigned id);
// Starts a service thread (10 MiB stack, state 3 for good); its index, or -1
// (logged) when the table is full or the thread could not start.
int thread_create_internal(void* (*start)(void*), void* arg);
// The name worker threads carry (as seen in /proc/<pid>/task/<tid>/comm).
inline constexpr char WORKER_THREAD_NAME[] = "worker";
// Starts a worker (options().stack_size bytes of stack) that runs `start` with `first` as its
// argument; its index, or -1 when the table is full (silently) or the thread could not start.
int thread_create(void* (*start)(void*), Handover* first);
// What new workers run (the request loop, given the first hand-over): the layer that serves
// connections adds it at start-up, before any hand-over. Without one process_new starts no
// worker (-1).
extern ExtensionPoint<void(Handover* first)> worker_loop;
// Hands `work` to an idle worker, else to a new one; index or -1.
int process_new(Handover* work);
// Counts the first options().max_threads entries by state (count[4] is always 0).
void thread_report(thread_repo_t* report);
// Adds the calling thread's own resource usage to global.rusage.
void rusage_update();

// The worker's side of the table, for the request loop (process_entry, request.h).
// Marks the entry busy with a request of its connection: state 1 (under threadlistlock only the
// first time after the worker started or was handed a connection), the connection's request
// count, a copy of the client address and the start time (under the entry's status_lock).
void thread_request_begin(int index, int requests, const char* ip);
// Replaces the entry's copies of the client address, URL and method (null leaves none).
// Both copy outside the entry's lock and swap the copies in under it; a worker's earlier
// strings come back to it for the next request, so a request costs no allocation here.
void thread_request_describe(int index, const char* ip, const char* url, const char* method);
// After a connection is done (closed or parked): the entry goes idle and waits up to
// options().thread_timeout seconds. Returns the next hand-over, or null when the worker must end
// (its entry is then free and its resource usage counted).
Handover* thread_wait_handover(int index);

// Next client id for an accepted connection. 0 and 0xFFFFFFFF are never
// handed out: when the counter reaches 0xFFFFFFFF the id is 1 and counting
// goes on from 2. Main thread only (the counter is unguarded).
unsigned clientid_next();

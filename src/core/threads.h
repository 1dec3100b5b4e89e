// The worker thread table (`threads`); the process-wide record `global` is in global.h.
// threadlistlock guards the entries' thread, state, connection and client id and every
// hand-over; each entry's status_lock guards what its worker is serving (requests, ip, url,
// method, started).
// Each thread keeps a copy of its own client id for log lines, so putlog
// takes threadlistlock only for a thread's first line after the table was
// (re)initialised; still, never call putlog while holding threadlistlock.
// Stages: core owns the stage table (stages.h) and the registry template under every table,
// the stop steps (signals.h) and the periodic timers (timers.h).
#pragma once

#include <pthread.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/global.h"
#include "core/options.h"

struct CONNECTION_T;

enum ThreadState : int {
  THREAD_FREE = 0,
  THREAD_BUSY = 1,
  THREAD_IDLE = 2,
  THREAD_RESERVED = 3,
};

struct THREAD_T {
  pthread_t tid{};
  std::condition_variable cond;
  CONNECTION_T* connection = nullptr;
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
// Client id of the calling thread for log lines: 0 for a thread that has no
// entry in the table (never a fatal assertion, so any thread may log).
unsigned thread_log_clientid();
// Starts a service thread (10 MiB stack, state 3 for good); its index, or -1
// (logged) when the table is full or the thread could not start.
int thread_create_internal(void* (*start)(void*), void* arg);
// The name worker threads carry (as seen in /proc/<pid>/task/<tid>/comm).
inline constexpr char WORKER_THREAD_NAME[] = "worker";
// Starts a worker (options().stack_size bytes of stack) for `connection`; its index,
// or -1 when the table is full (silently) or the thread could not start.
int thread_create(void* (*start)(void*), CONNECTION_T* connection);
// The function new workers run (the request loop); the layer that serves
// connections registers it at start-up, before any hand-over. A worker
// started before one is registered ends at once (-1 from process_new).
void threads_set_worker(void* (*worker)(void*));
// Hands `connection` to an idle worker, else to a new one; index or -1.
int process_new(CONNECTION_T* connection);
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
// options().thread_timeout seconds. Returns the next connection handed over, or null when the
// worker must end (its entry is then free and its resource usage counted).
CONNECTION_T* thread_wait_handover(int index);

// Next client id for an accepted connection. 0 and 0xFFFFFFFF are never
// handed out: when the counter reaches 0xFFFFFFFF the id is 1 and counting
// goes on from 2. Main thread only (the counter is unguarded).
unsigned clientid_next();

// The worker thread table (`threads`) and the process-wide record `global`.
// threadlistlock guards every field of every table entry and every hand-over;
// global.lock guards global.rusage only. Never call putlog while holding
// threadlistlock (putlog takes it to read the client id).
#pragma once

#include <pthread.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "options.h"

struct CONNECTION_T;
struct LOGBUFFER;
struct TIMERS;
struct HASH_TABLE;
class ServerPool;
class ClientPool;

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
  int requests = 0;
  char* ip = nullptr;
  char* url = nullptr;
  char* method = nullptr;
  time_t started = 0;
};

struct thread_repo_t {
  int count[5];
};

// Accumulated resource usage of ended worker threads.
struct RUSAGE_TOTALS {
  struct timeval utime {};
  struct timeval stime {};
  long minflt = 0;
  long majflt = 0;
};

struct GLOBAL_T {
  std::mutex lock;
  RUSAGE_TOTALS rusage;
  LOGBUFFER* logbuffer = nullptr;
  HASH_TABLE* dnscache = nullptr;
  ServerPool* serverpool = nullptr;
  ClientPool* clientpool = nullptr;
  TIMERS* timers = nullptr;
  std::mutex dnscache_lock;
};

extern THREAD_T threads[THREAD_TABLE_SIZE];
extern std::mutex threadlistlock;
extern GLOBAL_T global;

void threads_init();
int thread_find();
unsigned thread_get_clientid();
void thread_set_clientid(unsigned id);
// Client id of the calling thread for log lines: 0 for a thread that has no
// entry in the table (never a fatal assertion, so any thread may log).
unsigned thread_log_clientid();
int thread_create_internal(void* (*start)(void*), void* arg);
int thread_create(void* (*start)(void*), CONNECTION_T* connection);
int process_new(CONNECTION_T* connection);
int add_new_connection(CONNECTION_T* connection);
void thread_report(thread_repo_t* report);
void rusage_update();

#include "core/threads.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include "core/log.h"
#include "core/mem.h"
#include "core/thread_clientid.h"

THREAD_T threads[THREAD_TABLE_SIZE];
std::mutex threadlistlock;

ExtensionPoint<void(Handover* first)> worker_loop;

namespace {

constexpr int NO_ENTRY = -1;
constexpr size_t INTERNAL_STACK_SIZE = 10485760;
constexpr unsigned LAST_CLIENT_ID = 0xFFFFFFFFu;

// Every log line looks up the caller's entry, so each thread remembers the
// index it found last (verified against the table before use) and, for
// threads that have none, that it has none. A thread gains an entry only when
// it is created (the creator fills the entry before the new thread can take
// the lock) or by running threads_init itself, which bumps the generation
// and so invalidates the remembered "none". The generation changes under
// threadlistlock and is read without it.
std::atomic<unsigned> table_generation{1};
thread_local int cached_entry = NO_ENTRY;
thread_local unsigned cached_absent_generation = 0;

// The start routine of every worker: the loop the serving layer added.
void* worker_start(void* first) {
  worker_loop.notify(static_cast<Handover*>(first));
  return nullptr;
}

int table_limit() {
  return std::clamp(options().max_threads, 0, THREAD_TABLE_SIZE);
}

// The entry serves nothing. Caller holds threadlistlock.
void release_request_strings(THREAD_T& entry) {
  std::lock_guard<std::mutex> status(entry.status_lock);
  entry.method.clear();
  entry.url.clear();
  entry.ip.clear();
  entry.requests = 0;
  entry.started = 0;
}

// Whether the calling worker's entry is known to be busy: set when the worker itself made it
// so, cleared when it goes idle. Nobody else changes a busy entry's state.
thread_local bool entry_marked_busy = false;

void reset_entry(THREAD_T& entry) {
  release_request_strings(entry);
  entry.tid = pthread_t{};
  entry.handed = nullptr;
  entry.clientid = 0;
  entry.state = THREAD_FREE;
}

// Index of the calling thread's entry or NO_ENTRY. Caller holds
// threadlistlock.
int caller_entry_locked() {
  pthread_t self = pthread_self();
  int cached = cached_entry;
  if (cached != NO_ENTRY && threads[cached].state != THREAD_FREE &&
      pthread_equal(threads[cached].tid, self)) {
    return cached;
  }
  unsigned generation = table_generation.load(std::memory_order_relaxed);
  if (cached_absent_generation == generation) return NO_ENTRY;
  int limit = table_limit();
  for (int i = 0; i < limit; ++i) {
    if (threads[i].state != THREAD_FREE && pthread_equal(threads[i].tid, self)) {
      cached_entry = i;
      return i;
    }
  }
  cached_entry = NO_ENTRY;
  cached_absent_generation = generation;
  return NO_ENTRY;
}

// First free entry from `from` on, or NO_ENTRY. Caller holds threadlistlock.
int first_free_locked(int from) {
  int limit = table_limit();
  for (int i = from; i < limit; ++i) {
    if (threads[i].state == THREAD_FREE) return i;
  }
  return NO_ENTRY;
}

// Why a thread could not be started: the error number and the step.
enum class StartStep { ATTR_INIT, STACK_SIZE, DETACH, CREATE };
struct StartFailure {
  int err = 0;
  StartStep step = StartStep::CREATE;
};

// Starts a detached thread with the given stack size: true with its handle,
// or false with the failure.
bool start_detached(void* (*start)(void*), void* arg, size_t stack_size, pthread_t* tid,
                    StartFailure* failure) {
  pthread_attr_t attr;
  int err = pthread_attr_init(&attr);
  if (err != 0) {
    *failure = {err, StartStep::ATTR_INIT};
    return false;
  }
  if ((err = pthread_attr_setstacksize(&attr, stack_size)) != 0) {
    *failure = {err, StartStep::STACK_SIZE};
  } else if ((err = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED)) != 0) {
    *failure = {err, StartStep::DETACH};
  } else if ((err = pthread_create(tid, &attr, start, arg)) != 0) {
    *failure = {err, StartStep::CREATE};
  }
  pthread_attr_destroy(&attr);
  return err == 0;
}

// Logs a failed start; called without threadlistlock.
void log_start_failure(const StartFailure& failure, const char* function, const char* init_text,
                       size_t stack_size) {
  const char* text = std::strerror(failure.err);
  switch (failure.step) {
    case StartStep::ATTR_INIT:
      putlog(LOG_ERROR, "[system: pthread_attr_setstacksize:%d:%s], in %s, %s", failure.err, text,
             function, init_text);
      break;
    case StartStep::STACK_SIZE:
      putlog(
          LOG_ERROR,
          "[system: pthread_attr_setstacksize:%d:%s], in %s, failed to set thread stack_size: %d",
          failure.err, text, function, static_cast<int>(stack_size));
      break;
    case StartStep::DETACH:
      putlog(LOG_ERROR,
             "[system: pthread_attr_setdetachstate:%d:%s], in %s, failed to start thread",
             failure.err, text, function);
      break;
    case StartStep::CREATE:
      putlog(LOG_ERROR, "[system: pthread_create:%d:%s], in %s, failed to create thread",
             failure.err, text, function);
      break;
  }
}

void add_timeval(struct timeval& total, const struct timeval& part) {
  total.tv_sec += part.tv_sec;
  total.tv_usec += part.tv_usec;
  while (total.tv_usec > 999999) {
    total.tv_usec -= 1000000;
    ++total.tv_sec;
  }
}

}  // namespace

void threads_init() {
  std::lock_guard<std::mutex> lock(threadlistlock);
  for (THREAD_T& entry : threads) reset_entry(entry);
  entry_marked_busy = false;
  threads[0].state = THREAD_RESERVED;
  threads[0].clientid = 0;
  threads[0].tid = pthread_self();
  table_generation.fetch_add(1, std::memory_order_release);
  thread_clientids_forget();
  cached_entry = 0;
  thread_clientid_keep(true, 0);
}

int thread_find() {
  int index;
  {
    std::lock_guard<std::mutex> lock(threadlistlock);
    index = caller_entry_locked();
  }
  if (index == NO_ENTRY) FATAL_ASSERT("src/main");
  return index;
}

unsigned thread_get_clientid() {
  unsigned id = 0;
  int index;
  {
    std::lock_guard<std::mutex> lock(threadlistlock);
    index = caller_entry_locked();
    if (index != NO_ENTRY) id = threads[index].clientid;
  }
  if (index == NO_ENTRY) FATAL_ASSERT("src/main");
  return id;
}

void thread_set_clientid(unsigned id) {
  // A worker sets the same id before every request of a connection.
  if (thread_clientid_kept(id)) return;
  int index;
  {
    std::lock_guard<std::mutex> lock(threadlistlock);
    index = caller_entry_locked();
    if (index != NO_ENTRY) threads[index].clientid = id;
    thread_clientid_keep(index != NO_ENTRY, index != NO_ENTRY ? id : 0);
  }
  if (index == NO_ENTRY) FATAL_ASSERT("src/main");
}

int thread_create_internal(void* (*start)(void*), void* arg) {
  std::unique_lock<std::mutex> lock(threadlistlock);
  int index = first_free_locked(0);
  if (index == NO_ENTRY) {
    lock.unlock();
    putlog(LOG_ERROR | LOG_NETWORK, "increase MAXTHREADS: %d maybe inadequate",
           options().max_threads);
    return -1;
  }
  THREAD_T& entry = threads[index];
  release_request_strings(entry);
  entry.state = THREAD_RESERVED;
  entry.handed = nullptr;
  pthread_t tid;
  StartFailure failure;
  if (!start_detached(start, arg, INTERNAL_STACK_SIZE, &tid, &failure)) {
    // A thread that never started must not hold its entry for ever.
    entry.state = THREAD_FREE;
    lock.unlock();
    log_start_failure(failure, "thread_create_internal", "failed to inititalise thread",
                      INTERNAL_STACK_SIZE);
    return -1;
  }
  entry.tid = tid;
  return index;
}

int thread_create(void* (*start)(void*), Handover* first) {
  std::unique_lock<std::mutex> lock(threadlistlock);
  if (options().max_threads <= 0) return -1;
  int index = first_free_locked(0);
  if (index == NO_ENTRY) return -1;
  size_t stack_size = static_cast<size_t>(std::max(options().stack_size, 1));
  pthread_t tid;
  StartFailure failure;
  if (!start_detached(start, first, stack_size, &tid, &failure)) {
    lock.unlock();
    log_start_failure(failure, "thread_create", "failed to initialize thread", stack_size);
    return -1;
  }
  // The new thread's first act is to look itself up, which waits for this
  // lock, so it always finds the entry filled (and is still there to be
  // named). Workers carry a name of their own so that process listings
  // tell them from the service threads.
  pthread_setname_np(tid, WORKER_THREAD_NAME);
  THREAD_T& entry = threads[index];
  release_request_strings(entry);
  entry.state = THREAD_RESERVED;
  entry.tid = tid;
  entry.handed = first;
  return index;
}

int process_new(Handover* work) {
  {
    std::unique_lock<std::mutex> lock(threadlistlock);
    int limit = table_limit();
    for (int i = 0; i < limit; ++i) {
      THREAD_T& entry = threads[i];
      if (entry.state != THREAD_IDLE) continue;
      // The worker takes the work from its entry once it wakes; the
      // reserved state keeps every other hand-over away from it meanwhile.
      entry.handed = work;
      entry.state = THREAD_RESERVED;
      // Woken after the lock is released, so that the worker does not wake
      // only to wait for the lock again. The entry cannot go meanwhile: a
      // reserved worker waits for its hand-over, which is already there.
      lock.unlock();
      entry.cond.notify_one();
      return i;
    }
  }
  if (worker_loop.empty()) return -1;
  return thread_create(worker_start, work);
}

namespace {

// The calling worker's copies of what it serves, made before threadlistlock is taken (an
// allocation failure logs, and logging may take that lock) and swapped with the entry's under
// it; the entry's previous strings come back here and keep their blocks for the next request.
struct RequestStrings {
  std::string ip;
  std::string url;
  std::string method;
};
thread_local RequestStrings request_strings;

void copy_or_clear(std::string& to, const char* from) {
  if (from != nullptr)
    to.assign(from);
  else
    to.clear();
}

}  // namespace

void thread_request_begin(int index, int requests, const char* ip) {
  RequestStrings& copy = request_strings;
  copy_or_clear(copy.ip, ip);
  THREAD_T& entry = threads[index];
  if (!entry_marked_busy) {
    std::lock_guard<std::mutex> lock(threadlistlock);
    entry.state = THREAD_BUSY;
    entry_marked_busy = true;
  }
  std::lock_guard<std::mutex> status(entry.status_lock);
  entry.requests = requests;
  entry.ip.swap(copy.ip);
  entry.started = std::time(nullptr);
}

void thread_request_describe(int index, const char* ip, const char* url, const char* method) {
  RequestStrings& copy = request_strings;
  copy_or_clear(copy.ip, ip);
  copy_or_clear(copy.url, url);
  copy_or_clear(copy.method, method);
  THREAD_T& entry = threads[index];
  std::lock_guard<std::mutex> status(entry.status_lock);
  entry.ip.swap(copy.ip);
  entry.url.swap(copy.url);
  entry.method.swap(copy.method);
}

Handover* thread_wait_handover(int index) {
  std::unique_lock<std::mutex> lock(threadlistlock);
  THREAD_T& entry = threads[index];
  release_request_strings(entry);
  entry.state = THREAD_IDLE;
  entry.handed = nullptr;
  entry_marked_busy = false;
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::seconds(std::max(options().thread_timeout, 0));
  // The predicate makes a hand-over that coincides with the time-out (or a
  // spurious wake-up) count as a hand-over: the main thread already believes
  // the connection is taken, so it must be served, not dropped.
  bool handed_over =
      entry.cond.wait_until(lock, deadline, [&entry] { return entry.handed != nullptr; });
  if (handed_over) {
    Handover* next = entry.handed;
    entry.handed = nullptr;
    entry.state = THREAD_BUSY;
    entry_marked_busy = true;
    return next;
  }
  rusage_update();
  entry.state = THREAD_FREE;
  entry.clientid = 0;
  thread_clientid_keep(false, 0);
  return nullptr;
}

void thread_report(thread_repo_t* report) {
  *report = thread_repo_t{};
  std::lock_guard<std::mutex> lock(threadlistlock);
  int limit = table_limit();
  for (int i = 0; i < limit; ++i) {
    int state = threads[i].state;
    if (state >= 0 && state < 5) ++report->count[state];
  }
}

// Counts the calling thread's own usage (RUSAGE_THREAD), so that the totals
// cover exactly the workers that have ended. Called with threadlistlock held
// by an ending worker, so a failed query is skipped rather than logged.
void rusage_update() {
  struct rusage usage;
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return;
  MutexLock lock(global.lock);
  add_timeval(global.rusage.utime, usage.ru_utime);
  add_timeval(global.rusage.stime, usage.ru_stime);
  global.rusage.minflt += usage.ru_minflt;
  global.rusage.majflt += usage.ru_majflt;
}

unsigned clientid_next() {
  unsigned id = clientid;
  if (id == 0 || id == LAST_CLIENT_ID) {
    id = 1;
    clientid = 2;
  } else {
    clientid = id + 1;
  }
  return id;
}

/* Preloaded into the daemon by bench/request_cost.sh: counts heap allocations and lock
 * acquisitions (mutexes, read/write locks) of the whole process and writes the totals to the
 * file named by QV_COUNTER_FILE every 50 ms, so the script can read them before and after a
 * fixed load. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static atomic_ulong allocations, locks;
static void* (*real_malloc)(size_t);
static void* (*real_calloc)(size_t, size_t);
static void* (*real_realloc)(void*, size_t);
static int (*real_mutex_lock)(pthread_mutex_t*);
static int (*real_rdlock)(pthread_rwlock_t*);
static int (*real_wrlock)(pthread_rwlock_t*);

/* calloc is asked for by dlsym itself before real_calloc is known: serve it from here. */
static char bootstrap[4096];
static size_t bootstrap_used;

void* malloc(size_t n) {
  if (!real_malloc) real_malloc = dlsym(RTLD_NEXT, "malloc");
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return real_malloc(n);
}

void* calloc(size_t count, size_t n) {
  if (!real_calloc) {
    static int resolving;
    if (resolving) {
      void* p = bootstrap + bootstrap_used;
      bootstrap_used += (count * n + 15) & ~(size_t)15;
      return p;
    }
    resolving = 1;
    real_calloc = dlsym(RTLD_NEXT, "calloc");
    resolving = 0;
  }
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return real_calloc(count, n);
}

void* realloc(void* p, size_t n) {
  if (!real_realloc) real_realloc = dlsym(RTLD_NEXT, "realloc");
  atomic_fetch_add_explicit(&allocations, 1, memory_order_relaxed);
  return real_realloc(p, n);
}

void free(void* p) {
  static void (*real_free)(void*);
  if ((char*)p >= bootstrap && (char*)p < bootstrap + sizeof bootstrap) return;
  if (!real_free) real_free = dlsym(RTLD_NEXT, "free");
  real_free(p);
}

int pthread_mutex_lock(pthread_mutex_t* m) {
  if (!real_mutex_lock) real_mutex_lock = dlsym(RTLD_NEXT, "pthread_mutex_lock");
  atomic_fetch_add_explicit(&locks, 1, memory_order_relaxed);
  return real_mutex_lock(m);
}

int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
  if (!real_rdlock) real_rdlock = dlsym(RTLD_NEXT, "pthread_rwlock_rdlock");
  atomic_fetch_add_explicit(&locks, 1, memory_order_relaxed);
  return real_rdlock(l);
}

int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
  if (!real_wrlock) real_wrlock = dlsym(RTLD_NEXT, "pthread_rwlock_wrlock");
  atomic_fetch_add_explicit(&locks, 1, memory_order_relaxed);
  return real_wrlock(l);
}

static void* reporter(void* arg) {
  const char* path = arg;
  for (;;) {
    char tmp[4096];
    snprintf(tmp, sizeof tmp, "%s.tmp", path);
    FILE* f = fopen(tmp, "w");
    if (f) {
      fprintf(f, "%lu %lu\n", atomic_load(&allocations), atomic_load(&locks));
      fclose(f);
      rename(tmp, path);
    }
    struct timespec pause = {0, 50 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  return NULL;
}

__attribute__((constructor)) static void start(void) {
  const char* path = getenv("QV_COUNTER_FILE");
  if (!path || !*path) return;
  static char copy[4096];
  snprintf(copy, sizeof copy, "%s", path);
  pthread_t t;
  pthread_create(&t, NULL, reporter, copy);
  pthread_detach(t);
}

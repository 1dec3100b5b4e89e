// The process-wide record `global`: the shared objects that start-up creates and every thread
// reaches (log buffer, timers) and the resource usage of ended workers.
// global.lock guards global.rusage only; the pointers are set by the start-up thread before any
// other thread exists.
#pragma once

#include <sys/time.h>

#include "core/thread_safety.h"

struct LOGBUFFER;
struct TIMERS;

// Accumulated resource usage of ended worker threads.
struct RUSAGE_TOTALS {
  struct timeval utime {};
  struct timeval stime {};
  long minflt = 0;
  long majflt = 0;
};

struct GLOBAL_T {
  Mutex lock;
  RUSAGE_TOTALS rusage GUARDED_BY(lock);
  LOGBUFFER* logbuffer = nullptr;
  TIMERS* timers = nullptr;
};

extern GLOBAL_T global;

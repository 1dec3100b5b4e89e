// The list of periodic housekeeping timers and the thread that runs them.
// TIMERS::lock guards the list and the id counter, and is held while a
// callback runs: callbacks run one at a time and must not add or remove
// timers on the list that runs them (the lock is not recursive).
#pragma once

#include <ctime>

#include "core/thread_safety.h"

struct TIMERS_LIST {
  TIMERS_LIST* prev;
  TIMERS_LIST* next;
  int id;
  int period;  // seconds between two runs
  time_t due;  // next run, seconds since the epoch
  int repeat;  // bit 0: periodic; clear: runs once and is freed
  void (*callback)(void*);
  void* arg;  // not owned
};

struct TIMERS {
  Mutex lock;
  int next_id GUARDED_BY(lock) = 0;  // never reused
  // Earliest due first; equal dues in insertion order.
  TIMERS_LIST* head GUARDED_BY(lock) = nullptr;
};

TIMERS* timers_init();
// Frees the list and every entry; the proxy's own list lives until exit.
void timers_free(TIMERS* list);

// Adds a timer first due `period` seconds from now and returns its id.
int timers_add(TIMERS* list, int period, int repeat, void (*callback)(void*), void* arg);
// Runs every due timer once, earliest first.
void timers_check(TIMERS* list);
// timers_check with the clock read by the caller.
void timers_check_at(TIMERS* list, time_t now);
// Removes the timer with that id when it exists; always 0.
int timers_remove(TIMERS* list, int id);

// Body of the internal timer thread: checks global.timers once a second.
void* timer_thread(void*);

#include "core/timers.h"

#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "core/log.h"
#include "core/mem.h"
#include "core/threads.h"

namespace {

void timers_link_after(TIMERS* list, TIMERS_LIST* after, TIMERS_LIST* entry) REQUIRES(list->lock) {
  entry->prev = after;
  if (after == nullptr) {
    entry->next = list->head;
    list->head = entry;
  } else {
    entry->next = after->next;
    after->next = entry;
  }
  if (entry->next != nullptr) entry->next->prev = entry;
}

// Keeps the list sorted by due; an entry goes after every entry with an equal
// due so that timers due in the same second run in the order they were added.
void timers_insert(TIMERS* list, TIMERS_LIST* entry) REQUIRES(list->lock) {
  if (list->head == nullptr || list->head->due > entry->due) {
    timers_link_after(list, nullptr, entry);
    return;
  }
  TIMERS_LIST* last = list->head;
  while (last->next != nullptr && last->next->due <= entry->due) last = last->next;
  timers_link_after(list, last, entry);
}

void timers_unlink(TIMERS* list, TIMERS_LIST* entry) REQUIRES(list->lock) {
  if (entry->prev != nullptr)
    entry->prev->next = entry->next;
  else
    list->head = entry->next;
  if (entry->next != nullptr) entry->next->prev = entry->prev;
  entry->prev = entry->next = nullptr;
}

// A periodic timer keeps its phase; one that fell behind runs once and is set
// one second ahead rather than running again for every period it missed.
time_t timers_next_due(const TIMERS_LIST* entry, time_t now) {
  time_t due = entry->due + entry->period;
  return due > now ? due : now + 1;
}

}  // namespace

TIMERS* timers_init() {
  TIMERS* list = new (std::nothrow) TIMERS;
  if (list == nullptr)
    FATAL_ASSERT("src/timers", "Failed to allocate %u bytes of memory",
                 static_cast<unsigned>(sizeof(TIMERS)));
  return list;
}

// The list is no one else's any more, so its lock is not taken.
void timers_free(TIMERS* list) NO_THREAD_SAFETY_ANALYSIS {
  if (list == nullptr) return;
  for (TIMERS_LIST* entry = list->head; entry != nullptr;) {
    TIMERS_LIST* next = entry->next;
    free(entry);
    entry = next;
  }
  delete list;
}

int timers_add(TIMERS* list, int period, int repeat, void (*callback)(void*), void* arg) {
  int id;
  {
    MutexLock guard(list->lock);
    auto* entry = reinterpret_cast<TIMERS_LIST*>(xmalloc(sizeof(TIMERS_LIST)));
    if (entry == nullptr)
      FATAL_ASSERT("src/timers", "Failed to allocate %u bytes of memory",
                   static_cast<unsigned>(sizeof(TIMERS_LIST)));
    id = list->next_id++;
    entry->id = id;
    entry->callback = callback;
    entry->arg = arg;
    entry->period = period;
    entry->repeat = repeat;
    entry->due = time(nullptr) + period;
    timers_insert(list, entry);
  }
  putlog(LOG_DEBUG, "added timer %d", id);
  return id;
}

void timers_check(TIMERS* list) {
  timers_check_at(list, time(nullptr));
}

void timers_check_at(TIMERS* list, time_t now) {
  MutexLock guard(list->lock);
  TIMERS_LIST* entry = list->head;
  while (entry != nullptr && entry->due <= now) {
    TIMERS_LIST* next = entry->next;
    entry->callback(entry->arg);
    timers_unlink(list, entry);
    if (entry->repeat & 1) {
      // The new due is always later than now, so the entry cannot be met
      // again in this check.
      entry->due = timers_next_due(entry, now);
      timers_insert(list, entry);
    } else {
      free(entry);
    }
    entry = next;
  }
}

int timers_remove(TIMERS* list, int id) {
  MutexLock guard(list->lock);
  for (TIMERS_LIST* entry = list->head; entry != nullptr; entry = entry->next) {
    if (entry->id == id) {
      timers_unlink(list, entry);
      free(entry);
      break;
    }
  }
  return 0;
}

void* timer_thread(void*) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (global.timers != nullptr) timers_check(global.timers);
  }
  return nullptr;
}

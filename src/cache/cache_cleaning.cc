// Cleaning the cache: when a run is due, and freeing memory and store space down to their
// limits.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>

#include "cache/cache_section.h"
#include "core/log.h"
#include "core/mem.h"

namespace {

// Cleaning removes no more than this many mapped objects below the limit per run.
constexpr unsigned kCleanObjectsStep = 500;
// A full store whose cleaning amount is smaller frees this many bytes instead.
constexpr uint64_t kCleanAmountFloor = 10000000;

}  // namespace

// ---------------------------------------------------------------- cleaning

time_t CacheSection::clean_spacing() const {
  return settings_.clean_interval != 0 ? settings_.clean_interval : 30;
}

unsigned CacheSection::count_limit() const {
  return mem_objects_ + kCleanObjectsStep < max_mementries ? max_mementries : kCleanObjectsStep;
}

void CacheSection::cleaning_trigger_unlocked(CACHEMAP* returned, time_t now) {
  const size_t aim = settings_.memory_size > settings_.memory_free_extra
                         ? settings_.memory_size - settings_.memory_free_extra
                         : 0;
  if (memory_state_ <= 2 && mem_bytes_ > aim && clean_time_ != 0 &&
      now < clean_time_ + clean_spacing())
    memory_state_ = 3;
  Store* store = returned != nullptr ? returned->store : nullptr;
  const bool store_over = store != nullptr && store->used > store->size_limit;
  if (store_over) store->full = true;
  if (mem_objects_ >= max_mementries || mem_bytes_ > settings_.memory_size || store_over)
    clean_unlocked(now);
}

void CacheSection::clean() {
  MutexLock guard(mutex_);
  clean_unlocked(now_s());
}

void CacheSection::memory_log_unlocked(const char* when) {
  const unsigned share =
      settings_.memory_size != 0
          ? static_cast<unsigned>(std::min<uint64_t>(
                static_cast<uint64_t>(mem_bytes_) * 100 / settings_.memory_size, 100000))
          : 0;
  putlog(LOG_CACHE, "%s cleaning: memory: %d entries, bytes %u, used: %u%%", when,
         static_cast<int>(mem_objects_), static_cast<unsigned>(mem_bytes_), share);
}

void CacheSection::stores_log_unlocked(const char* when) {
  for (auto& store : stores_) {
    if (!store->usable()) continue;
    putlog(
        LOG_CACHE,
        "%s cleaning: disk store: %s, entries: %d entries, bytes: %llu, used: %u%%, diskfull: %d",
        when, store->directory.c_str(), static_cast<int>(store->objects),
        static_cast<unsigned long long>(store->used), store->used_share(), store->full ? 1 : 0);
  }
}

void CacheSection::clean_unlocked(time_t now) {
  const unsigned object_limit = count_limit();
  if (cleaning_) return;
  // Cleanings are spaced, except when memory is over its budget or a store over its limit: the
  // limits are ceilings, not wishes. A cleaning frees the margin below them (memory_free_extra,
  // clean_amount), so the next one is that many bytes of new objects away.
  bool over_limit = mem_bytes_ > settings_.memory_size;
  for (auto& store : stores_)
    over_limit = over_limit || (store->usable() && store->used > store->size_limit);
  // A cleaning that could not get memory under its target (everything held by readers) is not
  // repeated within the same second.
  if (memory_state_ == 2 && now == clean_time_) over_limit = false;
  if (clean_time_ != 0 && now < clean_time_ + clean_spacing() && !over_limit) {
    if (memory_state_ == 0) {
      if (mem_bytes_ > settings_.memory_size || mem_objects_ >= max_mementries) {
        putlog(LOG_WARNING | LOG_CACHE,
               "memory: [objects:bytes max_size:free_extra - %d:%zu %u:%u] can not clean for "
               "next %d seconds",
               static_cast<int>(mem_objects_), mem_bytes_, settings_.memory_size,
               settings_.memory_free_extra, static_cast<int>(clean_time_ + clean_spacing() - now));
        putlog(LOG_WARNING | LOG_CACHE,
               "Memory cache size: %u bytes, Memory free extra: %u bytes maybe too less, if "
               "system has more free memory - increase Memory cache size, else increase Memory "
               "free extra",
               settings_.memory_size, settings_.memory_free_extra);
      }
      for (auto& store : stores_) {
        if (!store->usable() || store->used <= store->size_limit) continue;
        putlog(LOG_WARNING | LOG_CACHE,
               "disk store: %s, entries: %d entries, bytes: %llu, used: %u%%",
               store->directory.c_str(), static_cast<int>(store->objects),
               static_cast<unsigned long long>(store->used), store->used_share());
        putlog(LOG_WARNING | LOG_CACHE,
               "disk store %s is underdimensioned, please consider increasing it",
               store->directory.c_str());
      }
    }
    memory_state_ = 1;
    return;
  }
  clean_time_ = now;
  putlog(LOG_CACHE, "cleaning triggered");
  cleaning_ = true;
  // Unreferenced objects, least recently used first: the walk below stops freeing as soon as
  // memory and every store are back within their targets, so the newest objects stay.
  std::vector<CACHEMAP*> idle;
  for (const Bucket& bucket : index_)
    for (const auto& o : bucket)
      if (o->refcount <= 0) idle.push_back(o.get());
  std::sort(idle.begin(), idle.end(),
            [](const CACHEMAP* a, const CACHEMAP* b) { return a->atime < b->atime; });
  const bool any = !idle.empty();
  if (!any) {
    clean_time_ = 0;
    putlog(LOG_WARNING | LOG_CACHE, "no new objects to clean");
    cleaning_ = false;
    return;
  }
  stores_log_unlocked("before");
  for (auto& store : stores_) {
    if (!store->usable()) continue;
    if (!store->full && store->used <= store->size_limit) {
      store->clean_target = store->size_limit;
    } else {
      // A full store frees its cleaning amount (kCleanAmountFloor bytes when it is 0) and always
      // comes back below its limit.
      const uint64_t amount = store->clean_amount != 0 ? store->clean_amount : kCleanAmountFloor;
      const uint64_t below_limit = store->size_limit > amount ? store->size_limit - amount : 0;
      const uint64_t below_used = store->used > amount ? store->used - amount : 0;
      store->clean_target = std::min(below_limit, below_used);
    }
  }
  memory_log_unlocked("before");
  const size_t memory_target = mem_bytes_ <= settings_.memory_size
                                   ? settings_.memory_size
                                   : (settings_.memory_size > settings_.memory_free_extra
                                          ? settings_.memory_size - settings_.memory_free_extra
                                          : 0);
  for (CACHEMAP* o : idle) {
    const bool discard = (o->flags & CACHE_DISCARD) && now - o->mtime > CACHE_DISCARD_AFTER;
    if (discard || (o->flags & CACHE_INVALID)) {
      invalidate_unlocked(o);
      continue;
    }
    if ((o->flags & CACHE_DISK) && o->store != nullptr) {
      if (o->store->used > o->store->clean_target) {
        invalidate_unlocked(o);
        continue;
      }
      o->store->full = false;
    }
    if ((o->flags & CACHE_MEM) && (mem_bytes_ > memory_target || mem_objects_ > object_limit)) {
      if ((o->flags & CACHE_DISK) && o->store != nullptr) {
        mem_delete_unlocked(o);
      } else {
        invalidate_unlocked(o);
      }
    }
  }
  clean_time_ = now;
  memory_log_unlocked("after");
  const size_t aim = settings_.memory_size > settings_.memory_free_extra
                         ? settings_.memory_size - settings_.memory_free_extra
                         : 0;
  if (mem_bytes_ > aim) {
    underdimensioned_ = true;
    memory_state_ = 2;
    putlog(LOG_WARNING | LOG_CACHE,
           "memory cache: underdimensioned, please consider increasing memory cache size");
  } else {
    memory_state_ = 0;
  }
  stores_log_unlocked("after");
  cleaning_ = false;
}

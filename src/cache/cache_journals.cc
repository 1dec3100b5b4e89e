// The disk stores' journals: recording objects, writing a journal anew and reading one back at
// start-up, and writing them all at exit.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>

#include "base/hash.h"
#include "cache/cache_section.h"
#include "core/log.h"
#include "core/mem.h"

namespace {

// Whether a store folder holds anything besides its journals: a folder without them is a store
// starting out, not one that lost its objects.
bool store_holds_files(const std::string& directory) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    if (name != "journal" && name != "journal.new") return true;
  }
  return false;
}

JournalRecord record_of(const CACHEMAP* o) {
  JournalRecord r;
  r.flags = o->flags & ~(CACHE_COND | CACHE_NOSTALE);
  r.key = o->key;
  r.size = o->disk_size != 0 ? o->disk_size : o->size;
  r.mtime = o->mtime;
  r.atime = o->atime;
  r.has_freshness = true;
  r.lm_minimum = o->lm_minimum;
  r.maximum_age = o->maximum_age;
  r.heuristic_maximum_age = o->heuristic_maximum_age;
  r.lm_factor = o->lm_factor;
  r.md5 = o->md5;
  return r;
}

}  // namespace

// ---------------------------------------------------------------- journals

void CacheSection::journal_add_unlocked(CACHEMAP* o) {
  Store* store = o->store;
  if (store == nullptr) return;
  journal_append(store, record_of(o));
  const unsigned limit =
      settings_.journal_entries != 0 ? settings_.journal_entries : JOURNAL_ENTRIES_DEFAULT;
  if (store->journal_appends >= limit) journal_write_unlocked(store, false);
}

void CacheSection::journal_write_unlocked(Store* store, bool forced) {
  const time_t now = now_s();
  if (!forced && store->journal_time != 0 && now - store->journal_time < JOURNAL_REWRITE_SPACING)
    return;
  std::vector<JournalRecord> records;
  for (const Bucket& bucket : index_)
    for (const auto& o : bucket)
      if (o->store == store && (o->flags & CACHE_DISK)) records.push_back(record_of(o.get()));
  journal_rewrite(store, records);
}

void CacheSection::journal_read_unlocked(Store* store) {
  std::vector<JournalRecord> records;
  if (!journal_load(store->directory, &records)) {
    if (store_holds_files(store->directory)) {
      putlog(LOG_WARNING | LOG_CACHE,
             "store: %s journal missing, all cached objects have been lost",
             store->directory.c_str());
    } else {
      putlog(LOG_CACHE, "store: %s: new store started", store->directory.c_str());
    }
    return;
  }
  const Refresh* fallback = select_refresh_unlocked(nullptr);
  for (const JournalRecord& r : records) {
    CACHEMAP* o = find_unlocked(r.key);
    if (o != nullptr && o->refcount > 0) continue;
    // An object already in memory is kept as it is: its bytes may not be the file's.
    if (o != nullptr && o->data != nullptr && o->store != store) continue;
    if (o != nullptr && o->store != nullptr && o->store != store && o->mtime > r.mtime) continue;
    if (o == nullptr) {
      auto fresh = std::make_unique<CACHEMAP>();
      fresh->key = r.key;
      o = fresh.get();
      index_[hash_key(CACHE_INDEX_BUCKETS, r.key.c_str())].push_back(std::move(fresh));
      ++objects_;
    }
    o->size = r.size;
    o->flags = (o->flags & (CACHE_MEM | CACHE_COND)) | (r.flags & ~(CACHE_MEM | CACHE_COND));
    o->mtime = r.mtime;
    o->atime = r.atime;
    if (r.has_freshness) {
      o->lm_minimum = r.lm_minimum;
      o->maximum_age = r.maximum_age;
      o->heuristic_maximum_age = r.heuristic_maximum_age;
      o->lm_factor = r.lm_factor;
    } else {
      refresh_apply(fallback, o);
    }
    std::snprintf(o->md5, sizeof o->md5, "%s", r.md5.c_str());
    o->store = store;
  }
  for (Bucket& bucket : index_) {
    for (auto it = bucket.begin(); it != bucket.end();) {
      CACHEMAP* o = it->get();
      if (o->store != store || o->refcount > 0) {
        ++it;
        continue;
      }
      o->flags &= ~(CACHE_EXPIRED | CACHE_VALIDATE | CACHE_PREFETCHED | CACHE_VIOLATION |
                    CACHE_MEM | CACHE_COND | CACHE_BUFFERWAIT);
      if (o->data != nullptr) o->flags |= CACHE_MEM;
      const bool kept =
          (o->flags & CACHE_DISK) && !(o->flags & (CACHE_WRITING | CACHE_INVALID | CACHE_DISCARD));
      if (kept) {
        ++store->objects;
        store->used += o->size;
        ++it;
        continue;
      }
      putlog(LOG_DEBUG | LOG_CACHE, "object %s final state was invalid: %d", o->key.c_str(),
             static_cast<int>(o->flags));
      unlink_queue().add(store_object_path(store->directory, o->key));
      if (o->flags & CACHE_MEM) mem_delete_unlocked(o);
      it = bucket.erase(it);
      --objects_;
    }
  }
}

void CacheSection::graceful_exit() {
  putlog(LOG_CACHE, "starting graceful exit");
  unlink_queue().drain();
  {
    MutexLock guard(mutex_);
    for (auto& store : stores_) {
      if (!store->usable() && store->journal_fd < 0) continue;
      journal_write_unlocked(store.get(), true);
    }
  }
  putlog(LOG_CACHE, "graceful exit done");
}

void CacheSection::journals_write() {
  MutexLock guard(mutex_);
  for (auto& store : stores_)
    if (store->journal_fd >= 0) journal_write_unlocked(store.get(), true);
}

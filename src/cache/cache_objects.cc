// The cache section's objects: finding and creating them in the index, opening a stored copy
// (loading and checking it), writing a new one, closing, invalidating and dropping them.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/hash.h"
#include "cache/cache_section.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/connection.h"
#include "http/header.h"

namespace {

constexpr const char* kUnit = "src/cache";

// A reader's access is journaled (and stamped on its file) at most this often: a hit then costs
// no disk write, and cleaning still sees ages to the minute after a restart.
constexpr time_t kAccessJournalSpacing = 60;

// What `size` bytes of a mapping keep resident: whole pages. The memory budget counts these, so
// the mappings of many small objects stay within it too.
size_t resident_size(size_t size) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

}  // namespace

// ---------------------------------------------------------------- index

CACHEMAP* CacheSection::find_unlocked(const std::string& key) {
  Bucket& bucket = index_[hash_key(CACHE_INDEX_BUCKETS, key.c_str())];
  for (auto& o : bucket)
    if (o->key == key) return o.get();
  return nullptr;
}

CACHEMAP* CacheSection::create_unlocked(CONNECTION_T* c, const std::string& key, unsigned flags,
                                        time_t now) {
  auto o = std::make_unique<CACHEMAP>();
  o->cond = std::make_unique<std::condition_variable>();
  o->flags = flags | CACHE_COND;
  o->key = key;
  o->mtime = now;
  o->atime = now;
  o->refcount = 1;
  const Refresh* rule = select_refresh_unlocked(c);
  refresh_apply(rule, o.get());
  if (rule != nullptr && rule->cache == 0 && !(o->flags & CACHE_FORCE)) o->flags |= CACHE_INVALID;
  CACHEMAP* raw = o.get();
  index_[hash_key(CACHE_INDEX_BUCKETS, key.c_str())].push_back(std::move(o));
  ++objects_;
  return raw;
}

void CacheSection::free_unlocked(CACHEMAP* o) {
  if (o->key.empty()) FATAL_ASSERT(kUnit, "freeing a cache object without a key");
  Bucket& bucket = index_[hash_key(CACHE_INDEX_BUCKETS, o->key.c_str())];
  for (auto it = bucket.begin(); it != bucket.end(); ++it) {
    if (it->get() != o) continue;
    if (o->flags & CACHE_MEM) mem_delete_unlocked(o);
    bucket.erase(it);
    --objects_;
    return;
  }
}

// ---------------------------------------------------------------- opening

CACHEMAP* CacheSection::cache_open(CONNECTION_T* c, const std::string& key,
                                   const std::string* head_text, unsigned flags) {
  MutexLock lock(mutex_);
  const time_t now = now_s();
  const bool creating = (flags & CACHE_WRITING) != 0;
  if (!settings_.enabled || key.empty()) return nullptr;
  if (creating && (head_text == nullptr || (c != nullptr && (c->flags & CONN_NOSTORE))))
    return nullptr;
  CACHEMAP* o = find_unlocked(key);
  CACHEMAP* result = nullptr;
  if (o != nullptr && (o->flags & CACHE_INVALID)) {
    putlog(LOG_DEBUG | LOG_CACHE, "object is invalid: %s", key.c_str());
    cleaning_trigger_unlocked(nullptr, now);
    return nullptr;
  }
  if (o != nullptr) {
    if ((o->flags & CACHE_PREFETCHED) && now - o->mtime > settings_.prefetch_window)
      o->flags &= ~CACHE_PREFETCHED;
    if (creating) {
      if (o->refcount > 0 || (o->flags & CACHE_PREFETCHED)) {
        putlog(LOG_DEBUG | LOG_CACHE, "attempted to recreate cached file within prefetch window");
        return nullptr;
      }
      putlog(LOG_DEBUG | LOG_CACHE, "recreating file: %s", key.c_str());
      invalidate_unlocked(o);
      o = create_unlocked(c, key, flags, now);
    } else if (o->flags & CACHE_WRITING) {
      ++o->refcount;
    } else if (o->data != nullptr) {
      if (!md5_check_unlocked(o)) {
        invalidate_unlocked(o);
        return nullptr;
      }
      ++o->refcount;
    } else {
      if (!load_unlocked(o)) return nullptr;
      ++o->refcount;
    }
  } else if (creating) {
    o = create_unlocked(c, key, flags, now);
  }
  if (o != nullptr) result = open_checks_unlocked(c, o, head_text, flags, now);
  cleaning_trigger_unlocked(result, now);
  return result;
}

bool CacheSection::load_unlocked(CACHEMAP* o) {
  if (o->store == nullptr || !(o->flags & CACHE_DISK) || o->fd >= 0 || o->refcount != 0) {
    putlog(LOG_ERROR | LOG_CACHE, "failed to open cache file: %s", o->key.c_str());
    invalidate_unlocked(o);
    return false;
  }
  const std::string path = store_object_path(o->store->directory, o->key);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) != 0) {
    int err = errno;
    putlog(LOG_ERROR | LOG_CACHE, "%s [system: fstat:%d:%s] unable to return information about %s",
           "cache_open", err, std::strerror(err), path.c_str());
    close(fd);
    fd = -1;
  }
  if (fd < 0 || st.st_size <= 0) {
    if (fd >= 0) close(fd);
    putlog(LOG_ERROR | LOG_CACHE, "failed to open cache file: %s", path.c_str());
    invalidate_unlocked(o);
    return false;
  }
  const size_t file_size = static_cast<size_t>(st.st_size);
  // A file rounded up to whole steps when it was written holds its object in its first `size`
  // bytes; only a file shorter than that is not the object the journal describes.
  size_t length = file_size;
  if (o->size > 0 && o->size <= file_size) {
    length = o->size;
  } else if (o->size != file_size) {
    putlog(LOG_WARNING | LOG_CACHE, "file meta information didn't match journaled data: %s",
           o->key.c_str());
    if (o->store->used >= o->size) o->store->used -= o->size;
    o->store->used += file_size;
    o->size = file_size;
    journal_add_unlocked(o);
  }
  if (!cachemap_map_file(o, fd, length)) {
    close(fd);
    invalidate_unlocked(o);
    return false;
  }
  close(fd);
  o->mtime = std::max<time_t>(o->mtime, 0);
  o->atime = st.st_atime;
  ++mem_objects_;
  mem_bytes_ += resident_size(o->size);
  if (!md5_check_unlocked(o)) {
    invalidate_unlocked(o);
    return false;
  }
  return true;
}

bool CacheSection::md5_check_unlocked(CACHEMAP* o) {
  if (o->store == nullptr || !o->store->checksum || (o->flags & CACHE_WRITING)) return true;
  // The mapping is the old file of a rewritten head: the file's checksum is computed when it is
  // mapped.
  if (o->disk_size != 0) return true;
  char computed[MD5_HEX_SIZE];
  cachemap_md5(o, computed);
  if (std::strcmp(o->md5, "0") == 0 || o->md5[0] == '(') {
    std::memcpy(o->md5, computed, MD5_HEX_SIZE);
    return true;
  }
  if (std::strncmp(o->md5, computed, 32) == 0) return true;
  putlog(LOG_ERROR | LOG_CACHE, "%s: mismatch, expected: [%s] got: [%s]", "md5_check", o->md5,
         computed);
  return false;
}

CACHEMAP* CacheSection::open_checks_unlocked(CONNECTION_T* c, CACHEMAP* o,
                                             const std::string* head_text, unsigned flags,
                                             time_t now) {
  const bool creating = (flags & CACHE_WRITING) != 0;
  if (o->flags & CACHE_INVALID) {
    putlog(LOG_DEBUG | LOG_CACHE, "refresh: uncachable: %s", o->key.c_str());
    invalidate_unlocked(o);
    return nullptr;
  }
  if ((o->flags & CACHE_DISCARD) && !(o->flags & CACHE_WRITING) &&
      now - o->mtime > CACHE_DISCARD_AFTER) {
    invalidate_unlocked(o);
    return nullptr;
  }
  o->atime = now;
  if (creating) {
    o->store = select_store_unlocked(c);
    HeaderRefusal refusal;
    o->header.reset(http_header_parse_response(*head_text, &refusal));
    o->freshness_known = false;
    if (o->header == nullptr) {
      putlog(LOG_ERROR | LOG_CACHE, "corrupt object: %s", o->key.c_str());
      invalidate_unlocked(o);
      return nullptr;
    }
    o->offset = head_text->size();
    const HEADER* h = o->header.get();
    if ((h->flags & HEADER_HAS_LENGTH) && settings_.max_size != 0 &&
        h->content_length > settings_.max_size && !(o->flags & CACHE_FORCE)) {
      putlog(LOG_DEBUG | LOG_CACHE, "file size: %zu exceeds maxsize: %u", h->content_length,
             settings_.max_size);
      invalidate_unlocked(o);
      return nullptr;
    }
    if (add_unlocked(o, head_text->data(), head_text->size()) != 0) {
      // add invalidated it, keeping the caller's reference for the close.
      close_unlocked(o, false);
      return nullptr;
    }
    putlog(LOG_DEBUG | LOG_CACHE, "cache header offset: %zu", o->offset);
    return o;
  }
  if (o->header == nullptr) {
    o->offset = o->data != nullptr ? header_length(o->data, o->size) : 0;
    if (o->offset != 0)
      o->header.reset(http_header_parse_response(std::string_view(o->data, o->offset)));
    o->freshness_known = false;
    // A body of another length than its head announced is a torn object: never served.
    const bool torn = o->header != nullptr && !(o->flags & CACHE_WRITING) &&
                      (o->header->flags & HEADER_HAS_LENGTH) &&
                      o->header->content_length != o->size - o->offset;
    if (o->header == nullptr || torn) {
      putlog(LOG_ERROR | LOG_CACHE, "corrupt object: %s", o->key.c_str());
      invalidate_unlocked(o);
      return nullptr;
    }
  }
  if (!cacheable(o->header.get()) && !(o->flags & CACHE_FORCE)) {
    putlog(LOG_ERROR | LOG_CACHE, "corrupt object: %s", o->key.c_str());
    invalidate_unlocked(o);
    return nullptr;
  }
  // A no-cache object is kept and served only once its origin confirmed it: check_header marks
  // it stale at every use.
  check_header(o, now);
  return o;
}

// ---------------------------------------------------------------- writing

bool CacheSection::file_create_unlocked(CACHEMAP* o) {
  Store* store = o->store;
  const std::string bucket = store_bucket_path(store->directory, o->key);
  if (mkdir(bucket.c_str(), 0755) != 0 && errno != EEXIST) {
    int err = errno;
    putlog(LOG_ERROR | LOG_CACHE, "%s [%d:%s]", bucket.c_str(), err, std::strerror(err));
    if (err == ENOSPC) {
      store->full = true;
    } else {
      putlog(LOG_ERROR | LOG_CACHE, "store: %s: failed to create cache directory structure",
             store->directory.c_str());
    }
    errno = err;
    return false;
  }
  const std::string path = store_object_path(store->directory, o->key);
  unlink_queue().remove(path);
  o->fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (o->fd < 0) {
    int err = errno;
    putlog(LOG_ERROR | LOG_CACHE, "%s [%d:%s]", store->directory.c_str(), err, std::strerror(err));
    errno = err;
    return false;
  }
  ++store->objects;
  o->flags |= CACHE_DISK;
  journal_add_unlocked(o);
  return true;
}

int CacheSection::add(CACHEMAP* o, const char* bytes, size_t len) {
  MutexLock guard(mutex_);
  return add_unlocked(o, bytes, len);
}

int CacheSection::add_unlocked(CACHEMAP* o, const char* bytes, size_t len) {
  if (o->flags & CACHE_INVALID) return -1;
  if (len == 0) return 0;
  if (!(o->flags & CACHE_MEM)) {
    if (o->store != nullptr) {
      if (!file_create_unlocked(o)) {
        if (errno == ENOSPC) {
          o->store->full = true;
          ++o->refcount;
          invalidate_unlocked(o);
          return -1;
        }
        o->store = nullptr;
      }
    }
    if (o->store == nullptr) {
      putlog(LOG_DEBUG | LOG_CACHE, "caching only in memory: %s", o->key.c_str());
      o->flags &= ~CACHE_DISK;
    }
  }
  const bool was_mapped = (o->flags & CACHE_MEM) != 0;
  // Readers send from the mapping without the lock: it may grow in place, never move.
  if (!cachemap_resize(o, len, o->refcount <= 1)) {
    putlog(LOG_ERROR | LOG_CACHE,
           "cache: memory: %d objects, %u bytes, Memory cache size: %u bytes, Memory free extra: "
           "%u bytes",
           static_cast<int>(mem_objects_), static_cast<unsigned>(mem_bytes_), settings_.memory_size,
           settings_.memory_free_extra);
    ++o->refcount;
    invalidate_unlocked(o);
    return -1;
  }
  if (!was_mapped) ++mem_objects_;
  std::memcpy(o->data + o->size, bytes, len);
  o->size += len;
  mem_bytes_ += resident_size(o->size) - resident_size(o->size - len);
  if ((o->flags & CACHE_DISK) && o->store != nullptr) {
    o->store->used += len;
    if (o->store->used > o->store->size_limit) o->store->full = true;
  }
  if (settings_.max_size != 0 && o->size > settings_.max_size &&
      !(o->flags & (CACHE_INVALID | CACHE_FORCE))) {
    putlog(LOG_DEBUG | LOG_CACHE, "invalidating object: file size: %zu exceeds maxsize: %u",
           o->size, settings_.max_size);
    ++o->refcount;
    invalidate_unlocked(o);
    return -1;
  }
  if (o->refcount > 1) wake_readers(o);
  return 0;
}

void CacheSection::wake_readers(CACHEMAP* o) {
  if (o->cond != nullptr) o->cond->notify_all();
}

// ---------------------------------------------------------------- closing

void CacheSection::cache_close(CACHEMAP* o, bool finish) {
  if (o == nullptr || o->key.empty()) return;
  MutexLock guard(mutex_);
  close_unlocked(o, finish);
}

void CacheSection::close_unlocked(CACHEMAP* o, bool finish) {
  --o->refcount;
  if ((o->flags & CACHE_WRITING) && !finish) {
    // A reader leaving an object still being written; the writer carries on.
    if (!(o->flags & CACHE_INVALID) || o->refcount > 0) return;
  }
  if (finish) wake_readers(o);
  if ((o->flags & CACHE_BUFFERWAIT) && !finish && !(o->flags & CACHE_INVALID)) return;
  if (o->flags & CACHE_INVALID) {
    if (o->refcount <= 0) {
      if (o->flags & CACHE_DISK) {
        if (o->flags & CACHE_MEM) mem_delete_unlocked(o);
        disk_delete_unlocked(o);
      }
      free_unlocked(o);
    }
    return;
  }
  if (!(o->flags & CACHE_WRITING)) {
    touch_unlocked(o, false, false);
    // The last reader of the old mapping is gone: the next use maps the rewritten file.
    if (o->refcount <= 0 && o->disk_size != 0) mem_delete_unlocked(o);
    return;
  }
  // The writer finishing.
  o->flags &= ~(CACHE_WRITING | CACHE_BUFFERWAIT);
  HEADER* h = o->header.get();
  const size_t body = o->size > o->offset ? o->size - o->offset : 0;
  const bool short_body =
      h != nullptr && (h->flags & HEADER_HAS_LENGTH) && h->content_length != body;
  if (h != nullptr) {
    h->content_length = body;
    h->flags |= HEADER_HAS_LENGTH;
  }
  cachemap_resize(o, 0, false);
  if (o->fd >= 0 && o->data != nullptr) msync(o->data, o->mapsize, MS_ASYNC);
  if (short_body) {
    // The server's body ended before its announced length: a torn object is never served.
    ++o->refcount;
    invalidate_unlocked(o);
    return;
  }
  if (o->size < settings_.min_size) {
    putlog(LOG_DEBUG | LOG_CACHE, "file size: %zu less than minsize: %u", o->size,
           settings_.min_size);
    // Stays in the index as a marker until cleaning removes it, so the next response to the
    // same URL is not stored either.
    o->flags |= CACHE_INVALID;
    journal_add_unlocked(o);
    wake_readers(o);
    return;
  }
  if (o->store != nullptr && o->store->checksum) cachemap_md5(o, o->md5);
  // The record that says the object is whole: without it a restart drops the object.
  touch_unlocked(o, false, true);
  if (o->refcount > 0) wake_readers(o);
}

void CacheSection::touch_unlocked(CACHEMAP* o, bool stored, bool journal) {
  const time_t now = now_s();
  const time_t journaled = o->atime;
  o->atime = now;
  if (stored) o->mtime = now;
  if (o->store == nullptr || !(o->flags & CACHE_DISK)) return;
  if (!stored && !journal && now - journaled < kAccessJournalSpacing && journaled != 0) return;
  const std::string path = store_object_path(o->store->directory, o->key);
  const timespec times[2] = {{o->atime, 0}, {o->mtime, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
  journal_add_unlocked(o);
}

void CacheSection::invalidate(CACHEMAP* o) {
  if (o == nullptr) return;
  MutexLock guard(mutex_);
  invalidate_unlocked(o);
  if (mem_objects_ >= max_mementries) clean_unlocked(now_s());
}

void CacheSection::invalidate_key(const std::string& key) {
  MutexLock guard(mutex_);
  std::vector<std::string> keys = {key};
  for (unsigned slot = 0; slot < CACHE_VARIANT_SLOTS; ++slot)
    keys.push_back(variant_slot_key(key, slot));
  for (const std::string& k : keys) {
    CACHEMAP* o = find_unlocked(k);
    if (o == nullptr || (o->flags & CACHE_INVALID)) continue;
    // Nobody's reference is given up: the invalidation takes one of its own.
    ++o->refcount;
    invalidate_unlocked(o);
  }
}

std::string CacheSection::variant_key(CACHEMAP* o, const HEADER* request) {
  MutexLock guard(mutex_);
  if (o->header == nullptr || o->key.find(' ') != std::string::npos) return "";
  const std::string variant = cache_variant(request, o->header.get());
  return variant.empty() ? "" : variant_slot_key(o->key, variant);
}

bool CacheSection::other_variant_stored(const std::string& key, const std::string& variant) {
  MutexLock guard(mutex_);
  const CACHEMAP* o = find_unlocked(key);
  if (o == nullptr || (o->flags & CACHE_INVALID) || o->header == nullptr) return false;
  const std::string* kept = head_line(o->header.get(), CACHE_VARIANT_LINE);
  return kept != nullptr && *kept != variant;
}

void CacheSection::invalidate_unlocked(CACHEMAP* o) {
  if (!(o->flags & CACHE_INVALID)) {
    putlog(LOG_DEBUG | LOG_CACHE, "invalidated: %s", o->key.c_str());
    o->flags |= CACHE_INVALID;
    journal_add_unlocked(o);
  }
  if (o->refcount < 2) {
    if (o->flags & CACHE_MEM) mem_delete_unlocked(o);
    if ((o->flags & CACHE_DISK) && o->store != nullptr) disk_delete_unlocked(o);
    free_unlocked(o);
    return;
  }
  --o->refcount;
  if (o->flags & CACHE_WRITING) {
    o->flags &= ~CACHE_WRITING;
    wake_readers(o);
  }
}

void CacheSection::mem_delete_unlocked(CACHEMAP* o) {
  if (!(o->flags & CACHE_MEM)) return;
  // Readers may still wait on the condition variable of an object that is being written.
  if (o->refcount <= 0) {
    o->cond.reset();
    o->flags &= ~CACHE_COND;
    o->header.reset();
    o->freshness_known = false;
  }
  putlog(LOG_DEBUG | LOG_CACHE, "unmapping: %s", o->key.c_str());
  mem_bytes_ -= std::min(mem_bytes_, resident_size(o->size));
  if (mem_objects_ > 0) --mem_objects_;
  cachemap_unmap(o);
  if (o->refcount <= 0 && o->disk_size != 0) {
    // The file was rewritten with the current head: it is what the next load maps.
    o->size = o->disk_size;
    o->disk_size = 0;
    o->head_text.clear();
    o->header.reset();
    o->freshness_known = false;
  }
}

void CacheSection::disk_delete_unlocked(CACHEMAP* o) {
  if (!(o->flags & CACHE_DISK) || o->store == nullptr) return;
  putlog(LOG_DEBUG | LOG_CACHE, "unlinking: %s", o->key.c_str());
  if (o->fd >= 0) {
    close(o->fd);
    o->fd = -1;
  }
  unlink_queue().add(store_object_path(o->store->directory, o->key));
  const size_t file_size = o->disk_size != 0 ? o->disk_size : o->size;
  o->store->used -= std::min(o->store->used, static_cast<uint64_t>(file_size));
  if (o->store->objects > 0) --o->store->objects;
  o->flags &= ~CACHE_DISK;
}

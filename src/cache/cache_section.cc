#include "cache/cache_section.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>

#include "base/filebuf.h"
#include "base/hash.h"
#include "cache/background.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/options.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/templates.h"
#include "net/socket.h"

CacheSection* cache_section = nullptr;
unsigned max_mementries = 2000;

namespace {

constexpr const char* kUnit = "src/cache";

enum CacheGlobal {
  G_ENABLED,
  G_VIOLATIONS,
  G_MEMORY_SIZE,
  G_MEMORY_FREE_EXTRA,
  G_MIN_SIZE,
  G_MAX_SIZE,
  G_PREFETCH_WINDOW,
  G_ICP_PORT,
  G_ICP_TIMEOUT,
  G_STORE_POLICY,
  G_JOURNAL_ENTRIES,
  G_CLEAN_INTERVAL,
};

// A reader's access is journaled (and stamped on its file) at most this often: a hit then costs
// no disk write, and cleaning still sees ages to the minute after a restart.
constexpr time_t kAccessJournalSpacing = 60;
// How long a reader waits for a writer that adds nothing, at the least.
constexpr int kReaderWaitMin = 30;
// Cleaning removes no more than this many mapped objects below the limit per run.
constexpr unsigned kCleanObjectsStep = 500;
// A full store whose cleaning amount is smaller frees this many bytes instead.
constexpr uint64_t kCleanAmountFloor = 10000000;

// What `size` bytes of a mapping keep resident: whole pages. The memory budget counts these, so
// the mappings of many small objects stay within it too.
size_t resident_size(size_t size) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

time_t now_s() {
  return time(nullptr);
}

// Writes all bytes, blocking within the socket's send time-out; false when the socket failed.
bool socket_send_all(Socket* socket, const char* bytes, size_t len) {
  socket->Blocking(true);
  if (socket->Frozen()) {
    // The head waits in the socket's queue for a small body: both leave in one send.
    socket->Write(bytes, static_cast<int>(len));
    return socket->Flush() == 0 && !socket->failed;
  }
  // What the socket still queues goes first, so the body is sent straight from the mapping
  // instead of being appended to the queue.
  if (socket->Flush() != 0 || socket->failed) return false;
  while (len > 0) {
    const int piece = static_cast<int>(std::min<size_t>(len, INT_MAX / 2));
    int k = socket->Write(bytes, piece);
    if (k < 0) {
      // The rest was queued (or the socket failed): Flush tells which.
      return socket->Flush() == 0 && !socket->failed;
    }
    bytes += k;
    len -= static_cast<size_t>(k);
    if (k < piece) {
      // The remainder of this piece went to the socket's queue.
      if (socket->Flush() != 0 || socket->failed) return false;
      bytes += piece - k;
      len -= static_cast<size_t>(piece - k);
    }
  }
  return !socket->failed;
}

int reader_wait_seconds(const CONNECTION_T* c) {
  return std::max(kReaderWaitMin, c != nullptr ? c->timeout : 0);
}

// Writes `head` and then `len` body bytes as the whole of a new file; false (errno set) when it
// could not be.
bool file_write_whole(const std::string& path, std::string_view head, const char* body,
                      size_t len) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written = true;
  const std::pair<const char*, size_t> parts[] = {{head.data(), head.size()}, {body, len}};
  for (auto [bytes, left] : parts) {
    while (written && left > 0) {
      const ssize_t k = write(fd, bytes, left);
      if (k < 0 && errno == EINTR) continue;
      written = k > 0;
      if (written) {
        bytes += k;
        left -= static_cast<size_t>(k);
      }
    }
  }
  const int err = errno;
  close(fd);
  errno = err;
  return written;
}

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

CacheSection::CacheSection() : Section("cache", 1), index_(CACHE_INDEX_BUCKETS) {
  const std::vector<int> number = {Field::INT, Field::UINT, Field::FILE_SIZE};
  schema_expect(global_fields, "global",
                {{Field::BOOL},
                 {Field::BOOL},
                 number,
                 number,
                 number,
                 number,
                 number,
                 number,
                 number,
                 number,
                 number,
                 number});
  Subsection* store = subsection_get("store");
  Subsection* refresh = subsection_get("refresh");
  if (store == nullptr || refresh == nullptr)
    FATAL_ASSERT(kUnit, "section.xml: cache needs the subsections store and refresh");
  schema_expect(store->fields, "store",
                {{Field::BOOL},
                 {Field::STRING},
                 {Field::STRING_LIST},
                 {Field::STRING},
                 {Field::LONG_FILE_SIZE, Field::FILE_SIZE},
                 number,
                 {Field::BOOL, Field::INT}});
  schema_expect(refresh->fields, "refresh",
                {{Field::BOOL},
                 {Field::STRING},
                 {Field::STRING_LIST},
                 number,
                 number,
                 number,
                 number,
                 number});
}

CacheSection::~CacheSection() = default;

// ---------------------------------------------------------------- configuration

void CacheSection::update() {
  auto value = [this](int pos) -> unsigned {
    const Field& f = global_fields[pos];
    if (f.type == Field::INT) return static_cast<unsigned>(std::max(0, f.int_value));
    return f.uint_value;
  };
  Settings s;
  s.enabled = global_fields[G_ENABLED].int_value != 0;
  s.violations = global_fields[G_VIOLATIONS].int_value != 0;
  s.memory_size = value(G_MEMORY_SIZE);
  s.memory_free_extra = value(G_MEMORY_FREE_EXTRA);
  s.min_size = value(G_MIN_SIZE);
  s.max_size = value(G_MAX_SIZE);
  s.prefetch_window = static_cast<int>(value(G_PREFETCH_WINDOW));
  s.icp_port = static_cast<int>(value(G_ICP_PORT));
  s.icp_timeout = static_cast<int>(value(G_ICP_TIMEOUT));
  s.store_policy = static_cast<int>(value(G_STORE_POLICY));
  s.journal_entries = value(G_JOURNAL_ENTRIES);
  s.clean_interval = value(G_CLEAN_INTERVAL);

  std::vector<std::unique_ptr<Store>> stores;
  for (const Item& item : subsection_get("store")->items) {
    auto store = std::make_unique<Store>(item.fields);
    store->directory = store_directory_resolve(store->directory, options().config_file);
    stores.push_back(std::move(store));
  }
  std::vector<Refresh> rules;
  for (const Item& item : subsection_get("refresh")->items) rules.emplace_back(item.fields);

  MutexLock guard(mutex_);
  settings_ = s;
  for (auto& store : stores_) journal_close(store.get());
  // Objects lose their old stores: a mapped one stays in memory only, one that lives only on
  // disk leaves the index (its file stays for the journal to bring back).
  for (Bucket& bucket : index_) {
    for (auto it = bucket.begin(); it != bucket.end();) {
      CACHEMAP* o = it->get();
      if (o->store == nullptr) {
        ++it;
        continue;
      }
      o->store = nullptr;
      o->flags &= ~CACHE_DISK;
      if (o->data == nullptr && o->refcount == 0) {
        it = bucket.erase(it);
        --objects_;
        continue;
      }
      ++it;
    }
  }
  stores_ = std::move(stores);
  rules_ = std::move(rules);
  for (auto& store : stores_) {
    if (!settings_.enabled || !store->enabled || store->directory.empty()) continue;
    // The store's folder is the administrator's to make: a missing one is more likely a wrong
    // path (or an unmounted disk) than a wish to fill the folder above it.
    struct stat st {};
    if (stat(store->directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      putlog(LOG_ERROR | LOG_CACHE, "store: %s: no such folder, the store is not used",
             store->directory.c_str());
      store->enabled = false;
      continue;
    }
    store->objects = 0;
    store->used = 0;
    store->full = false;
    journal_read_unlocked(store.get());
    journal_write_unlocked(store.get(), true);
  }
}

int CacheSection::icpport_get() {
  MutexLock guard(mutex_);
  return settings_.icp_port;
}

int CacheSection::icptimeout_get() {
  MutexLock guard(mutex_);
  return settings_.icp_timeout;
}

bool CacheSection::enabled_get() {
  MutexLock guard(mutex_);
  return settings_.enabled;
}

bool CacheSection::violations_get() {
  MutexLock guard(mutex_);
  return settings_.violations;
}

CacheSection::Totals CacheSection::totals() {
  MutexLock guard(mutex_);
  return {objects_, mem_objects_, mem_bytes_};
}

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

// ---------------------------------------------------------------- reading

long CacheSection::send(CACHEMAP* o, CONNECTION_T* c, int direction) {
  Socket* socket = direction == 1 ? c->server.get() : c->client.get();
  if (socket == nullptr || o == nullptr) return -1;
  MutexLock lock(mutex_);
  if (o->data == nullptr && !(o->flags & CACHE_WRITING)) return 0;
  if (!(o->flags & CACHE_WRITING)) return send_part_locked(o, socket, 0, SIZE_MAX);
  putlog(LOG_DEBUG | LOG_CACHE, "sending file while being written: %s", o->key.c_str());
  const auto idle = std::chrono::seconds(reader_wait_seconds(c));
  size_t sent = o->offset;
  for (;;) {
    if (o->flags & CACHE_INVALID) return -1;
    if (o->data != nullptr && o->size > sent) {
      const char* from = o->data + sent;
      const size_t len = o->size - sent;
      lock.unlock();
      const bool ok = socket_send_all(socket, from, len);
      lock.lock();
      if (!ok) return -1;
      sent += len;
      continue;
    }
    if (!(o->flags & CACHE_WRITING)) break;
    if (o->cond == nullptr || !o->cond->wait_for(lock.native(), idle, [o, sent] {
          return (o->flags & (CACHE_INVALID)) || !(o->flags & CACHE_WRITING) || o->size > sent;
        })) {
      putlog(LOG_WARNING | LOG_CACHE, "gave up waiting for %s after %ld seconds", o->key.c_str(),
             static_cast<long>(idle.count()));
      return -1;
    }
  }
  if (o->flags & CACHE_INVALID) return -1;
  return static_cast<long>(sent - o->offset);
}

long CacheSection::send_part(CACHEMAP* o, CONNECTION_T* c, size_t from, size_t length) {
  if (c->client == nullptr || o == nullptr) return -1;
  MutexLock lock(mutex_);
  if (o->data == nullptr || (o->flags & CACHE_WRITING)) return -1;
  return send_part_locked(o, c->client.get(), from, length);
}

long CacheSection::send_part_locked(CACHEMAP* o, Socket* socket, size_t from, size_t length) {
  const size_t body = cachemap_body_size(o);
  if (from >= body) return 0;
  const char* bytes = o->data + o->offset + from;
  const size_t len = std::min(length, body - from);
  // The reference keeps the mapping while it is sent without the lock.
  ++o->refcount;
  mutex_.unlock();
  socket->NoDelay(true);
  const bool sent = socket_send_all(socket, bytes, len);
  mutex_.lock();
  --o->refcount;
  return sent ? static_cast<long>(len) : -1;
}

bool CacheSection::read_filebuf(CACHEMAP* o, CONNECTION_T* c, Filebuf* into) {
  MutexLock lock(mutex_);
  if (o->flags & CACHE_WRITING) {
    putlog(LOG_DEBUG | LOG_CACHE, "reading file while being written: %s", o->key.c_str());
    const auto idle = std::chrono::seconds(reader_wait_seconds(c));
    size_t seen = o->size;
    while ((o->flags & CACHE_WRITING) && !(o->flags & CACHE_INVALID)) {
      if (o->cond == nullptr) return false;
      if (!o->cond->wait_for(lock.native(), idle, [o, seen] {
            return !(o->flags & CACHE_WRITING) || (o->flags & CACHE_INVALID) || o->size > seen;
          }))
        return false;
      seen = o->size;
    }
  }
  if ((o->flags & CACHE_INVALID) || o->data == nullptr) return false;
  if (o->size > o->offset)
    into->Add(o->data + o->offset, static_cast<unsigned>(o->size - o->offset));
  return true;
}

bool CacheSection::cachemap_headers(CACHEMAP* o, std::string* into) {
  MutexLock guard(mutex_);
  if (o->data == nullptr || o->offset == 0) return false;
  if (!o->head_text.empty()) {
    *into = o->head_text;
  } else {
    into->assign(o->data, o->offset);
  }
  return true;
}

std::unique_ptr<HEADER> CacheSection::stored_head(CACHEMAP* o) {
  std::string text;
  if (!cachemap_headers(o, &text)) return nullptr;
  return std::unique_ptr<HEADER>(http_header_parse_response(text));
}

size_t CacheSection::get_cachemap_size(CACHEMAP* o) {
  MutexLock guard(mutex_);
  return cachemap_body_size(o);
}

time_t CacheSection::get_mtime(CACHEMAP* o) {
  MutexLock guard(mutex_);
  return o->mtime;
}

unsigned CacheSection::flag_get(CACHEMAP* o) {
  MutexLock guard(mutex_);
  return o->flags;
}

unsigned CacheSection::flag_set(CACHEMAP* o, unsigned bits) {
  MutexLock guard(mutex_);
  return o->flags |= bits;
}

unsigned CacheSection::flag_unset(CACHEMAP* o, unsigned bits) {
  MutexLock guard(mutex_);
  return o->flags &= ~bits;
}

int CacheSection::refcount(CACHEMAP* o) {
  MutexLock guard(mutex_);
  if (o->refcount == 1) o->flags |= CACHE_INVALID;
  return o->refcount;
}

bool CacheSection::exists(const std::string& key) {
  MutexLock guard(mutex_);
  return find_unlocked(key) != nullptr;
}

void CacheSection::validated(CACHEMAP* o, time_t date, const std::string* head) {
  MutexLock lock(mutex_);
  confirm_locked(o, date, head);
}

void CacheSection::confirm_locked(CACHEMAP* o, time_t date, const std::string* head) {
  const time_t now = now_s();
  o->flags &= ~CACHE_VALIDATE;
  o->date = date != 0 ? std::min(date, now) : now;
  const bool rewrite = head != nullptr && !(o->flags & (CACHE_WRITING | CACHE_INVALID)) &&
                       head_replace_unlocked(o, *head);
  touch_unlocked(o, true, true);
  check_header(o, now);
  if (rewrite) head_persist_locked(o);
}

bool CacheSection::stale_usable(CACHEMAP* o, const HEADER* request, StaleUse use) {
  MutexLock guard(mutex_);
  return stale_use_allowed(request, o, now_s(), use);
}

std::unique_ptr<HEADER> CacheSection::stored_head_locked(CACHEMAP* o) {
  MutexLock lock(mutex_);
  if (o->header == nullptr) return nullptr;
  return std::make_unique<HEADER>(*o->header);
}

bool CacheSection::head_replace_unlocked(CACHEMAP* o, const std::string& text) {
  if (o->data == nullptr || o->header == nullptr) return false;
  std::unique_ptr<HEADER> parsed(http_header_parse_response(text));
  if (parsed == nullptr) return false;
  // The body is the one stored: its length is what the head says.
  parsed->content_length = cachemap_body_size(o);
  parsed->flags |= HEADER_HAS_LENGTH;
  parsed->chunked = 0;
  o->header = std::move(parsed);
  o->head_text = text;
  o->freshness_known = false;
  return o->store != nullptr && (o->flags & CACHE_DISK);
}

void CacheSection::head_persist_locked(CACHEMAP* o) {
  static std::atomic<unsigned> rewrites{0};
  Store* store = o->store;
  const std::string head = o->head_text;
  const std::string path = store_object_path(store->directory, o->key);
  const std::string temp = path + ".new" + std::to_string(++rewrites);
  const char* body = o->data + o->offset;
  const size_t body_size = cachemap_body_size(o);
  // The reference keeps the mapping while the file is written without the lock; the body of a
  // complete object never changes.
  ++o->refcount;
  mutex_.unlock();
  const bool written = file_write_whole(temp, head, body, body_size);
  const int err = errno;
  mutex_.lock();
  // Only the latest head of the object as it still is takes the file's name; readers still
  // sending from the old file's mapping keep it, the rename replaces the name only.
  const bool current = written && o->store == store && (o->flags & CACHE_DISK) &&
                       !(o->flags & CACHE_INVALID) && o->head_text == head;
  if (!current || rename(temp.c_str(), path.c_str()) != 0) {
    if (!written || current)
      putlog(LOG_ERROR | LOG_CACHE, "store: %s: the updated head of %s was not written [%d:%s]",
             store->directory.c_str(), o->key.c_str(), err, std::strerror(err));
    unlink(temp.c_str());
  } else {
    const size_t old_size = o->disk_size != 0 ? o->disk_size : o->size;
    o->disk_size = head.size() + body_size;
    store->used = store->used - std::min<uint64_t>(store->used, old_size) + o->disk_size;
    // The checksum is of the file's bytes: the next load computes it again.
    std::snprintf(o->md5, sizeof o->md5, "0");
    journal_add_unlocked(o);
  }
  close_unlocked(o, false);
}

bool CacheSection::check(const HEADER* request, CACHEMAP* o) {
  MutexLock guard(mutex_);
  if (request == nullptr || (o->flags & CACHE_PREFETCHED)) return false;
  if (!request->cache_control.empty())
    putlog(LOG_DEBUG | LOG_CACHE, "request cache-control header: %s",
           request->cache_control.c_str());
  const bool stale = request_wants_validation(request, o, now_s());
  if (stale) o->flags |= CACHE_VALIDATE;
  return stale;
}

CacheSection::HitCheck CacheSection::hit_check(HEADER* request, CACHEMAP* o, bool offline) {
  MutexLock guard(mutex_);
  HitCheck hit;
  if (o->flags & CACHE_BUFFERWAIT) {
    hit.bufferwait = true;
    return hit;
  }
  const HEADER* stored = o->header.get();
  // A request with credentials gets only what its response let be shared with them.
  hit.variant = stored != nullptr && variant_matches(request, stored) &&
                (request->authorization.empty() || shared_with_credentials(stored));
  if (!hit.variant) return hit;
  const time_t now = now_s();
  hit.client_match = !(o->flags & CACHE_WRITING) && client_validator_matches(request, stored);
  if (!offline && !(o->flags & CACHE_PREFETCHED) && request_wants_validation(request, o, now)) {
    // Stale, and only that: where the response allows it, this request is answered at once and
    // the origin asked meanwhile, by one revalidation at a time.
    if (!client_wants_validation(request, o, now) && !(o->flags & CACHE_WRITING) &&
        background_revalidation_possible(request) &&
        stale_use_allowed(request, o, now, StaleUse::while_revalidating)) {
      hit.background = true;
      if (o->background_until < now) {
        o->background_until = now + BACKGROUND_REVALIDATION_DEADLINE;
        hit.background_token = o->background_until;
      }
      return hit;
    }
    o->flags |= CACHE_VALIDATE;
    hit.revalidate = true;
    revalidation_headers(request, stored);
    return hit;
  }
  return hit;
}

void CacheSection::background_done(const std::string& key, time_t token, const HEADER& request,
                                   const HEADER* answer) {
  MutexLock lock(mutex_);
  CACHEMAP* o = find_unlocked(key);
  if (o == nullptr || o->background_until != token || (o->flags & (CACHE_INVALID | CACHE_WRITING)))
    return;
  o->background_until = 0;
  if (answer == nullptr || answer->code >= 500 || answer->code < 200) return;
  if (answer->code != 304 || o->header == nullptr || o->data == nullptr) {
    // Changed (or gone): the new version is fetched by the next request that wants it.
    ++o->refcount;
    invalidate_unlocked(o);
    return;
  }
  const std::string head = updated_head_text(&request, o->header.get(), answer);
  confirm_locked(o, response_date(answer, now_s()), &head);
}

CacheSection::HitFacts CacheSection::hit_facts(CACHEMAP* o) {
  MutexLock guard(mutex_);
  return {cache_current_age(o, now_s()), o->flags, cachemap_body_size(o)};
}

long CacheSection::current_age(CACHEMAP* o) {
  MutexLock guard(mutex_);
  return cache_current_age(o, now_s());
}

void CacheSection::send_status(CONNECTION_T* c, CACHEMAP* o) {
  std::string transferred;
  std::string mtime;
  std::string size = "0";
  {
    MutexLock guard(mutex_);
    transferred = std::to_string(cachemap_body_size(o));
    mtime = std::to_string(static_cast<long>(o->mtime));
    if (o->header != nullptr && (o->header->flags & HEADER_HAS_LENGTH))
      size = std::to_string(o->header->content_length);
  }
  variable_set(c, "TRANSFERRED", transferred);
  variable_set(c, "MTIME", mtime);
  variable_set(c, "SIZE", size);
  template_send(c, "downloading", 200);
}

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

// ---------------------------------------------------------------- rules and stores

bool CacheSection::refresh_stores_cookies(CONNECTION_T* c) {
  MutexLock guard(mutex_);
  const Refresh* rule = select_refresh_unlocked(c);
  return rule != nullptr && rule->cache == 2;
}

const Refresh* CacheSection::select_refresh_unlocked(CONNECTION_T* c) {
  for (const Refresh& rule : rules_) {
    if (!rule.enabled) continue;
    if (c == nullptr ? rule.profiles.empty() : profile_find(c->profiles, rule.profiles) != 0)
      return &rule;
  }
  return nullptr;
}

Store* CacheSection::select_store_unlocked(CONNECTION_T* c) {
  return store_choose(stores_, settings_.store_policy, c != nullptr ? &c->profiles : nullptr);
}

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

// The cache section (`cache`, plain-mutex kind) and everything it holds at run time: the index of
// objects (104729 buckets chained by hash_key), the memory counters, the disk stores with their
// journals, the freshness rules, and the cleaning state. One mutex, `mutex_`, guards the index,
// every object's fields and flags, the counters and the stores; readers of an object being written
// wait on the object's condition variable with it. The configuration fields are read under the
// section's own lock by update(), which copies them into `settings_` under `mutex_`.
// The members are defined by idea: cache_section.cc (the section, its settings, the choice of
// refresh rule and store), cache_objects.cc (finding, opening, writing, closing and dropping
// objects), cache_serving.cc (sending a stored copy, its head and the hit checks),
// cache_journals.cc (the stores' journals) and cache_cleaning.cc (the cleaning runs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "cache/cachemap.h"
#include "cache/freshness.h"
#include "cache/journal.h"
#include "cache/store.h"
#include "config/section.h"
#include "core/thread_safety.h"
#include "http/sides.h"

struct CONNECTION_T;
class Filebuf;
class Socket;

// Buckets of the object index (a prime).
constexpr unsigned CACHE_INDEX_BUCKETS = 104729;
// The process-wide limit on mapped objects.
extern unsigned max_mementries;

class CacheSection : public Section {
 public:
  CacheSection();
  ~CacheSection() override;
  void update() override REQUIRES(this);

  // Look up, load from disk or create (flags CACHE_WRITING, with `head_text` as the stored head);
  // a reference for the caller, or null. See the unit's notes on each refusal.
  CACHEMAP* cache_open(CONNECTION_T* connection, const std::string& key,
                       const std::string* head_text, unsigned flags);
  // Appends body bytes: 0, or -1 when the object became invalid.
  int add(CACHEMAP* object, const char* bytes, size_t len);
  // Whether the freshness rule of the connection's request lets responses that set a cookie be
  // stored (its `cache` is 2).
  bool refresh_stores_cookies(CONNECTION_T* connection);
  // Drops a reference; `finish`: the writer wrote everything.
  void cache_close(CACHEMAP* object, bool finish);
  // Sends the body to the destination of `flow`, streaming while it is written;
  // the bytes sent, or -1 when the socket failed.
  long send(CACHEMAP* object, CONNECTION_T* connection, Flow flow);
  // Sends `length` bytes of a complete object's body from `from` to the client; the bytes sent,
  // or -1 when the socket failed or the object is not complete.
  long send_part(CACHEMAP* object, CONNECTION_T* connection, size_t from, size_t length);
  // Waits (within the connection's time-out) while the object is written, then copies its body.
  // False when it did not complete.
  bool read_filebuf(CACHEMAP* object, CONNECTION_T* connection, Filebuf* into);
  // A copy of the stored head text; false when nothing is mapped.
  bool cachemap_headers(CACHEMAP* object, std::string* into);
  size_t get_cachemap_size(CACHEMAP* object);
  time_t get_mtime(CACHEMAP* object);
  unsigned flag_get(CACHEMAP* object);
  unsigned flag_set(CACHEMAP* object, unsigned bits);
  unsigned flag_unset(CACHEMAP* object, unsigned bits);
  // Runs `read` on the object (a reference the caller holds) under the mutex, so that it sees
  // every field of one moment. `read` must not call back into the section.
  void read_locked(CACHEMAP* object, const std::function<void(const CACHEMAP&)>& read);
  // The reference count; exactly 1 also marks the object invalid (an abandoned transfer).
  int refcount(CACHEMAP* object);
  void invalidate(CACHEMAP* object);
  // Drops the stored object of `key`, if any, and its other variants (an unsafe request changed
  // the resource).
  void invalidate_key(const std::string& key);
  // The key of the variant slot the request would find or store a variant in, given the URL's
  // own object (its Vary names); "" when that object does not vary.
  std::string variant_key(CACHEMAP* object, const HEADER* request);
  // Whether the URL's own object holds another variant than `variant`, so a response of that
  // variant goes to its slot instead of replacing it.
  bool other_variant_stored(const std::string& key, const std::string& variant);
  bool exists(const std::string& key);
  // The origin confirmed the stored copy: fresh again from now, dated `date` (0: now). With
  // `head` (the stored head updated with the confirming response's fields), that head replaces
  // the stored one, in the store file too.
  void validated(CACHEMAP* object, time_t date, const std::string* head = nullptr);
  // Whether the stale object may be served for `use` now (stale_use_allowed under the lock).
  bool stale_usable(CACHEMAP* object, const HEADER* request, StaleUse use);
  // A copy of the object's parsed head, the one its freshness is computed from (null: none).
  std::unique_ptr<HEADER> stored_head_locked(CACHEMAP* object);
  // Applies a request's own Cache-Control to its stored object; true: revalidate first.
  bool check(const HEADER* request, CACHEMAP* object);
  // What a request found stored may do with it, decided under one hold of the lock.
  struct HitCheck {
    bool bufferwait = false;  // a buffered download is in progress: the status page answers
    bool variant = false;     // the object answers this request as far as Vary and credentials go
    bool revalidate = false;  // ask the origin first (the request then carries the validators)
    // The client's own conditional holds for the stored copy: a 304 answers it (once the origin
    // confirmed the copy, when it is revalidated).
    bool client_match = false;
    // Served stale at once while this request starts its revalidation in the background.
    bool background = false;
    // Not 0: this request starts the revalidation, and background_done must be given it.
    time_t background_token = 0;
  };
  HitCheck hit_check(HEADER* request, CACHEMAP* object, bool offline);
  // The answer of a background revalidation started with `token` (null: none came): a 304
  // refreshes the object, another final answer drops it (the next request fetches the new one).
  void background_done(const std::string& key, time_t token, const HEADER& request,
                       const HEADER* answer);
  // What a response served from the object needs: its age, flags and body size.
  struct HitFacts {
    long age = 0;
    unsigned flags = 0;
    size_t body = 0;
  };
  HitFacts hit_facts(CACHEMAP* object);
  // The "downloading" page for an object still being buffered.
  void send_status(CONNECTION_T* connection, CACHEMAP* object);
  // The stored head parsed again, for a response served from the object (null: none mapped).
  std::unique_ptr<HEADER> stored_head(CACHEMAP* object);
  // The object's current age, for its Age line.
  long current_age(CACHEMAP* object);
  // At the orderly stop: deletes pending files and rewrites every open journal.
  void graceful_exit();
  // Rewrites every open journal now, whatever the spacing (SIGHUP).
  void journals_write();
  void clean();

  int icpport_get();
  int icptimeout_get();
  bool enabled_get();
  bool violations_get();

  // Counters, for the status page and tests.
  struct Totals {
    unsigned objects = 0;
    unsigned mem_objects = 0;
    size_t mem_bytes = 0;
  };
  Totals totals();

  // The global values, as the section publishes them to its users.
  struct Settings {
    bool enabled = false;
    bool violations = false;
    unsigned memory_size = 0;
    unsigned memory_free_extra = 0;
    unsigned min_size = 0;
    unsigned max_size = 0;
    int prefetch_window = 0;
    int icp_port = 0;
    int icp_timeout = 0;
    int store_policy = 0;
    unsigned journal_entries = 0;
    unsigned clean_interval = 0;
  };

 private:
  // The clock objects are stamped with, in whole seconds.
  static time_t now_s() { return time(nullptr); }

  using Bucket = std::list<std::unique_ptr<CACHEMAP>>;

  CACHEMAP* find_unlocked(const std::string& key) REQUIRES(mutex_);
  CACHEMAP* create_unlocked(CONNECTION_T* connection, const std::string& key, unsigned flags,
                            time_t now) REQUIRES(mutex_);
  CACHEMAP* open_checks_unlocked(CONNECTION_T* connection, CACHEMAP* o,
                                 const std::string* head_text, unsigned flags, time_t now)
      REQUIRES(mutex_);
  bool load_unlocked(CACHEMAP* o) REQUIRES(mutex_);
  bool md5_check_unlocked(CACHEMAP* o) REQUIRES(mutex_);
  int add_unlocked(CACHEMAP* o, const char* bytes, size_t len) REQUIRES(mutex_);
  // Sends part of a complete object's body, the lock released while it sends.
  long send_part_locked(CACHEMAP* o, Socket* socket, size_t from, size_t length) REQUIRES(mutex_);
  bool file_create_unlocked(CACHEMAP* o) REQUIRES(mutex_);
  // Makes `text` the object's head; true when its store file must be rewritten with it.
  bool head_replace_unlocked(CACHEMAP* o, const std::string& text) REQUIRES(mutex_);
  // Rewrites the store file with the object's current head, the lock released while it writes.
  void head_persist_locked(CACHEMAP* o) REQUIRES(mutex_);
  void confirm_locked(CACHEMAP* o, time_t date, const std::string* head) REQUIRES(mutex_);
  void close_unlocked(CACHEMAP* o, bool finish) REQUIRES(mutex_);
  // Marks an access (stored: also a new store or validation time). A reader's access reaches the
  // journal and the file's times at most once a minute unless `journal`.
  void touch_unlocked(CACHEMAP* o, bool stored, bool journal) REQUIRES(mutex_);
  void invalidate_unlocked(CACHEMAP* o) REQUIRES(mutex_);
  void mem_delete_unlocked(CACHEMAP* o) REQUIRES(mutex_);
  void disk_delete_unlocked(CACHEMAP* o) REQUIRES(mutex_);
  void free_unlocked(CACHEMAP* o) REQUIRES(mutex_);
  void wake_readers(CACHEMAP* o) REQUIRES(mutex_);
  void journal_add_unlocked(CACHEMAP* o) REQUIRES(mutex_);
  void journal_write_unlocked(Store* store, bool forced) REQUIRES(mutex_);
  void journal_read_unlocked(Store* store) REQUIRES(mutex_);
  const Refresh* select_refresh_unlocked(CONNECTION_T* connection) REQUIRES(mutex_);
  Store* select_store_unlocked(CONNECTION_T* connection) REQUIRES(mutex_);
  void cleaning_trigger_unlocked(CACHEMAP* returned, time_t now) REQUIRES(mutex_);
  void clean_unlocked(time_t now) REQUIRES(mutex_);
  void memory_log_unlocked(const char* when) REQUIRES(mutex_);
  void stores_log_unlocked(const char* when) REQUIRES(mutex_);
  time_t clean_spacing() const REQUIRES(mutex_);
  unsigned count_limit() const REQUIRES(mutex_);

  Mutex mutex_;
  Settings settings_ GUARDED_BY(mutex_);
  std::vector<Bucket> index_ GUARDED_BY(mutex_);
  unsigned objects_ GUARDED_BY(mutex_) = 0;
  // Resident bytes of all mappings: their held bytes in whole pages.
  size_t mem_bytes_ GUARDED_BY(mutex_) = 0;
  unsigned mem_objects_ GUARDED_BY(mutex_) = 0;
  std::vector<std::unique_ptr<Store>> stores_ GUARDED_BY(mutex_);
  std::vector<Refresh> rules_ GUARDED_BY(mutex_);
  time_t clean_time_ GUARDED_BY(mutex_) = 0;
  bool cleaning_ GUARDED_BY(mutex_) = false;
  int memory_state_ GUARDED_BY(mutex_) = 0;
  bool underdimensioned_ GUARDED_BY(mutex_) = false;
};

extern CacheSection* cache_section;

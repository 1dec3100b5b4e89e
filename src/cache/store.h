// Disk stores: the `Store` entries of the cache section with their run-time counters, where an
// object's file lives in a store, and the unlink queue whose thread deletes files so that a
// cleaning never waits for the disk. A store's fields are guarded by the cache's mutex; the
// unlink queue has its own mutex and condition variable, and its thread never takes the cache's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "config/values.h"
#include "core/thread_safety.h"

class FieldVector;

class Store {
 public:
  explicit Store(const FieldVector& fields);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  bool enabled = true;
  std::string comment;
  StringList profiles;
  std::string directory;  // absolute; empty: the entry defines no store
  uint64_t size_limit = 0;
  unsigned clean_amount = 0;
  bool checksum = false;

  int journal_fd = -1;
  unsigned journal_appends = 0;
  unsigned objects = 0;
  uint64_t used = 0;
  bool full = false;
  time_t journal_time = 0;
  uint64_t clean_target = 0;

  // Enabled, with a directory and a non-zero size limit.
  bool usable() const { return enabled && !directory.empty() && size_limit > 0; }
  // Whole percent of the limit used (0 when nothing is used).
  unsigned used_share() const;
};

// The store a new object goes to among `stores`: usable ones whose profile selector accepts
// `profiles` (null: no request to select by); policy 0 the fewest bytes used, 1 the smallest used
// share, ties to the earlier store; null for another policy or when none qualifies. Marks a store
// over its limit `full` (it stays eligible).
Store* store_choose(const std::vector<std::unique_ptr<Store>>& stores, int policy,
                    const StringList* profiles);

// A store directory as configured: a relative one is taken from the folder of the configuration
// file, so the daemon finds the same store whatever its working directory.
std::string store_directory_resolve(const std::string& configured, const std::string& config_file);
// "<dir>/<hash_key(256, key) as two hex digits>" and the file "<that>/<md5 of key>": the name
// comes from hashes of the key only, never from its text.
std::string store_bucket_path(const std::string& directory, const std::string& key);
std::string store_object_path(const std::string& directory, const std::string& key);

// Paths waiting to be deleted by the unlink thread.
class UnlinkQueue {
 public:
  void add(std::string path);
  // Takes back a pending deletion (a new file of that name is about to be made).
  void remove(const std::string& path);
  // Deletes every pending path now (the orderly stop).
  void drain();
  // The unlink thread's body: deletes paths one by one with a pause between files.
  [[noreturn]] void run();
  size_t pending();

 private:
  Mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::string> paths_ GUARDED_BY(mutex_);
};

UnlinkQueue& unlink_queue();
// Thread entry of the unlink thread.
void* unlink_thread(void*);

#include "cache/store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/hash.h"
#include "base/md5.h"
#include "config/section.h"
#include "core/log.h"

namespace {

enum StoreField {
  S_ENABLED,
  S_COMMENT,
  S_PROFILES,
  S_DIRECTORY,
  S_SIZE_LIMIT,
  S_CLEAN_AMOUNT,
  S_CHECKSUM
};

// Pause between two deletions, so a burst of them never hogs the disk.
constexpr auto kUnlinkPause = std::chrono::milliseconds(10);

}  // namespace

Store::Store(const FieldVector& f)
    : enabled(f[S_ENABLED].int_value != 0),
      comment(f[S_COMMENT].text),
      profiles(f[S_PROFILES].string_list),
      directory(f[S_DIRECTORY].text),
      size_limit(f[S_SIZE_LIMIT].long_value),
      clean_amount(f[S_CLEAN_AMOUNT].uint_value),
      checksum(f[S_CHECKSUM].int_value != 0) {}

Store::~Store() {
  if (journal_fd >= 0) close(journal_fd);
}

unsigned Store::used_share() const {
  if (used == 0 || size_limit == 0) return 0;
  return static_cast<unsigned>(std::min<uint64_t>(used * 100 / size_limit, 100000));
}

Store* store_choose(const std::vector<std::unique_ptr<Store>>& stores, int policy,
                    const StringList* profiles) {
  if (policy != 0 && policy != 1) return nullptr;
  Store* chosen = nullptr;
  for (const auto& store : stores) {
    if (!store->usable()) continue;
    if (store->used > store->size_limit) store->full = true;
    if (profiles != nullptr && profile_find(*profiles, store->profiles) == 0) continue;
    const bool better =
        chosen == nullptr ||
        (policy == 0 ? store->used < chosen->used : store->used_share() < chosen->used_share());
    if (better) chosen = store.get();
  }
  return chosen;
}

std::string store_directory_resolve(const std::string& configured, const std::string& config_file) {
  if (configured.empty() || configured.front() == '/') return configured;
  std::string base;
  size_t slash = config_file.rfind('/');
  if (slash != std::string::npos) base = config_file.substr(0, slash);
  if (base.empty() || base.front() != '/') {
    char cwd[4096];
    std::string here = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    base = base.empty() ? here : here + "/" + base;
  }
  return base + "/" + configured;
}

std::string store_bucket_path(const std::string& directory, const std::string& key) {
  char bucket[8];
  std::snprintf(bucket, sizeof bucket, "%.2x", hash_key(256, key.c_str()) & 0xff);
  return directory + "/" + bucket;
}

std::string store_object_path(const std::string& directory, const std::string& key) {
  char digest[MD5_HEX_SIZE];
  md5_buffer(key.data(), key.size(), digest);
  return store_bucket_path(directory, key) + "/" + digest;
}

void UnlinkQueue::add(std::string path) {
  {
    MutexLock guard(mutex_);
    paths_.push_back(std::move(path));
  }
  cond_.notify_one();
}

void UnlinkQueue::remove(const std::string& path) {
  MutexLock guard(mutex_);
  paths_.erase(std::remove(paths_.begin(), paths_.end(), path), paths_.end());
}

size_t UnlinkQueue::pending() {
  MutexLock guard(mutex_);
  return paths_.size();
}

void UnlinkQueue::drain() {
  std::deque<std::string> paths;
  {
    MutexLock guard(mutex_);
    paths.swap(paths_);
  }
  for (const std::string& path : paths) unlink(path.c_str());
}

void UnlinkQueue::run() {
  for (;;) {
    {
      // The file is deleted under the queue's lock: a writer that takes its path back (remove)
      // before creating a file of the same name then never sees that new file deleted.
      MutexLock lock(mutex_);
      cond_.wait(lock.native(), [this]() REQUIRES(mutex_) { return !paths_.empty(); });
      std::string path = std::move(paths_.front());
      paths_.pop_front();
      if (unlink(path.c_str()) != 0 && errno != ENOENT)
        putlog(LOG_ERROR | LOG_CACHE, "%s: delete failed, another %u to be deleted", path.c_str(),
               static_cast<unsigned>(paths_.size()));
    }
    std::this_thread::sleep_for(kUnlinkPause);
  }
}

UnlinkQueue& unlink_queue() {
  static UnlinkQueue queue;
  return queue;
}

void* unlink_thread(void*) {
  unlink_queue().run();
}

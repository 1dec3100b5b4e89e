/*
 * Keeps one hash table, guarded by cache_lock, mapping a key to its "a,b,c" address text and
 * resolve time. Every function takes the lock for its table work. Each one does nothing, or
 * returns empty, until dnscache_init has created the table. dnscache_fresh drops stale entries
 * when they are read, and dnscache_clean sweeps them on a timer.
 */
#include "net/dns_cache.h"

#include "base/hash.h"
#include "core/mem.h"
#include "core/thread_safety.h"

namespace {

Mutex cache_lock;
// Stays nullptr until dnscache_init; the null checks turn earlier calls into no-ops.
HASH_TABLE* cache GUARDED_BY(cache_lock) PT_GUARDED_BY(cache_lock) = nullptr;

}  // namespace

void dnscache_init() {
  MutexLock guard(cache_lock);
  if (cache == nullptr) cache = hash_create(DNS_CACHE_BUCKETS);
}

std::optional<std::string> dnscache_fresh(const std::string& key, time_t now) {
  MutexLock guard(cache_lock);
  if (cache == nullptr) return std::nullopt;
  HASH_NODE* node = hash_search(cache, key.c_str());
  if (node == nullptr) return std::nullopt;
  // The bound is inclusive: an entry resolved at 1000 with a TTL of 360 is fresh through now=1360,
  // and at 1361 it is purged below.
  if (static_cast<time_t>(node->time) + DNS_CACHE_TTL >= now)
    return std::string(static_cast<const char*>(node->value));
  hash_purge(cache, key.c_str());
  return std::nullopt;
}

std::optional<DnsCacheEntry> dnscache_find(const std::string& key) {
  MutexLock guard(cache_lock);
  if (cache == nullptr) return std::nullopt;
  HASH_NODE* node = hash_search(cache, key.c_str());
  if (node == nullptr) return std::nullopt;
  return DnsCacheEntry{static_cast<const char*>(node->value), static_cast<time_t>(node->time)};
}

void dnscache_store(const std::string& key, const std::string& addresses, time_t resolved) {
  MutexLock guard(cache_lock);
  if (cache == nullptr) return;
  // The table keeps its own xstrdup copy, so the value does not depend on the caller's string.
  HASH_NODE* node = hash_insert(cache, key.c_str(), xstrdup(addresses.c_str()));
  node->time = static_cast<int>(resolved);
}

void dnscache_forget(const std::string& key) {
  MutexLock guard(cache_lock);
  if (cache != nullptr) hash_purge(cache, key.c_str());
}

void dnscache_clear() {
  MutexLock guard(cache_lock);
  if (cache == nullptr) return;
  hash_destroy(cache);
  // The table is rebuilt at once, so later calls still find one rather than acting as before init.
  cache = hash_create(DNS_CACHE_BUCKETS);
}

void dnscache_clean(void*) {
  MutexLock guard(cache_lock);
  if (cache != nullptr) hash_expire(cache, DNS_CACHE_TTL);
}

std::vector<DnsCacheListing> dnscache_list() {
  std::vector<DnsCacheListing> listing;
  MutexLock guard(cache_lock);
  if (cache == nullptr) return listing;
  // Counting first lets reserve size the vector once; both passes run in the same lock hold, so
  // the count matches.
  size_t count = 0;
  for (const HASH_NODE* node : cache->buckets)
    for (; node != nullptr; node = node->next) ++count;
  listing.reserve(count);
  for (const HASH_NODE* node : cache->buckets)
    for (; node != nullptr; node = node->next)
      listing.push_back(
          {node->name, static_cast<const char*>(node->value), static_cast<time_t>(node->time)});
  return listing;
}

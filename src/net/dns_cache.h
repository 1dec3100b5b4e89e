// The process-wide DNS cache: each name (lower-cased, as net_dns keys it) with every address it
// resolved to, written "a,b,c", and when it was resolved. Failures are never stored.
// Lock: the cache's own mutex (internal) guards the table; it is never held during a resolver
// call.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

constexpr int DNS_CACHE_BUCKETS = 8111;
constexpr int DNS_CACHE_TTL = 360;    // seconds an entry is trusted
constexpr int DNS_CLEAN_PERIOD = 60;  // seconds between two dnscache_clean runs

struct DnsCacheEntry {
  std::string addresses;  // "a,b,c"
  time_t resolved = 0;
};

// One entry as the status page lists it.
struct DnsCacheListing {
  std::string name;
  std::string addresses;  // "a,b,c"
  time_t resolved = 0;
};

// Creates the table when it does not exist yet (start-up); until then nothing is stored.
void dnscache_init();
// The addresses of `key` when they were resolved at most DNS_CACHE_TTL seconds before `now`;
// an older entry is dropped (and nothing returned).
std::optional<std::string> dnscache_fresh(const std::string& key, time_t now);
// The entry of `key`, whatever its age.
std::optional<DnsCacheEntry> dnscache_find(const std::string& key);
// Stores the addresses of `key`. A name already there (another thread resolved it meanwhile)
// keeps its addresses and takes the new time.
void dnscache_store(const std::string& key, const std::string& addresses, time_t resolved);
// Drops `key`, if present.
void dnscache_forget(const std::string& key);
// Drops every entry.
void dnscache_clear();
// Every entry in bucket order (then chain order), copied under the cache's lock in one hold so
// that the page shows one moment of the table; empty before dnscache_init.
std::vector<DnsCacheListing> dnscache_list();
// Timer callback: removes entries older than DNS_CACHE_TTL. The argument is unused.
void dnscache_clean(void* unused);

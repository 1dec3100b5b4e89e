// The DN cache: what the directory said about each login (its DN, domain and profiles) and the
// names it did not know, so that requests need not wait on the directory. dn_cache_lock guards
// the process's table `dn_cache` (the pointer and everything in it): shared for lookups,
// exclusive for stores, expiry and clearing. The table functions work on any table they are
// given and take no lock; for `dn_cache` the caller holds dn_cache_lock.
#pragma once

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "auth/ldap_entry.h"
#include "core/thread_safety.h"

struct DN_CACHE_ENTRY : LdapUser {
  time_t time = 0;
};

struct DN_CACHE_TABLE {
  int size = 0;
  std::vector<std::vector<DN_CACHE_ENTRY>> buckets;  // chains in insertion order
  // Names the directory was asked about and did not know (or could not be asked), in lower
  // case, with the time until which they are not asked about again.
  std::map<std::string, time_t> misses;
};

constexpr int DN_CACHE_BUCKETS = 8111;
// The longest a name the directory did not know is not asked about again: a user just added
// to the directory waits no longer than this.
constexpr time_t DN_CACHE_MISS_SECONDS = 60;

extern SharedMutex dn_cache_lock;
extern std::unique_ptr<DN_CACHE_TABLE> dn_cache GUARDED_BY(dn_cache_lock);

// Replaces `dn_cache` by an empty table.
void dn_cache_init() EXCLUDES(dn_cache_lock);
unsigned dn_cache_key(int buckets, const char* name);
std::unique_ptr<DN_CACHE_TABLE> dn_cache_create(int buckets);
// Replaces the entry with the same login and DN (any case) by the record.
void dn_cache_store(DN_CACHE_TABLE* table, const LdapUser& user, time_t now);
// "ann@corp" and "corp\ann" find login ann of domain corp, "ann" the first login ann; any case.
const DN_CACHE_ENTRY* dn_cache_find(const DN_CACHE_TABLE* table, const char* name);
// Removes the entries `name` finds (as dn_cache_find) and any miss remembered for it, so that
// the next lookup asks the directory; the number of entries removed.
int dn_cache_forget(DN_CACHE_TABLE* table, const char* name);
// dn_cache_forget on the process's table, under its lock.
void update_dn_cache(const char* name) EXCLUDES(dn_cache_lock);
// Remembers at `now` that the directory did not know `name` (any case): for
// DN_CACHE_MISS_SECONDS, or for `age` when that is shorter.
void dn_cache_miss_add(DN_CACHE_TABLE* table, const char* name, time_t now, time_t age);
// Whether `name` (any case) is remembered as unknown at `now`.
bool dn_cache_missed(const DN_CACHE_TABLE* table, const char* name, time_t now);
// Removes the entries stored at or before now - age and the misses that ran out.
int dn_cache_expire(DN_CACHE_TABLE* table, unsigned age, time_t now);
void dn_cache_clear(DN_CACHE_TABLE* table);

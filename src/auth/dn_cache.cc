/*
 * Caches looked-up directory users by login in a chained hash table and remembers, for a limited
 * time, names that were not found. dn_cache_store, dn_cache_find and dn_cache_forget all pick the
 * bucket through dn_cache_key, which ignores case. Misses live in a separate map from the lowered
 * name to an expiry time and are dropped when that name is stored or forgotten. dn_cache_init and
 * update_dn_cache take dn_cache_lock themselves; the other functions work on the table they are
 * given and take no lock.
 */
#include "auth/dn_cache.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "auth/ldap_names.h"
#include "base/c_string.h"

SharedMutex dn_cache_lock;
std::unique_ptr<DN_CACHE_TABLE> dn_cache;

namespace {

constexpr size_t kMissesMax = 10000;

}  // namespace

// Letters are upper-cased first, so names that differ only in case share a bucket; a bucket count
// below 1 is taken as 1.
unsigned dn_cache_key(int buckets, const char* name) {
  uint32_t sum = 0;
  for (const char* p = name; p != nullptr && *p != '\0'; ++p) {
    const uint32_t c = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(*p)));
    sum += 20 * c + (c >> 4) + (c >> 2) + DN_CACHE_BUCKETS;
  }
  return sum % static_cast<uint32_t>(std::max(buckets, 1));
}

std::unique_ptr<DN_CACHE_TABLE> dn_cache_create(int buckets) {
  auto table = std::make_unique<DN_CACHE_TABLE>();
  table->size = std::max(buckets, 1);
  table->buckets.resize(static_cast<size_t>(table->size));
  return table;
}

void dn_cache_init() {
  auto table = dn_cache_create(DN_CACHE_BUCKETS);
  WriteLock guard(dn_cache_lock);
  dn_cache = std::move(table);
}

void dn_cache_store(DN_CACHE_TABLE* table, const LdapUser& user, time_t now) {
  auto& chain = table->buckets[dn_cache_key(table->size, user.login.c_str())];
  // An entry with the same login and DN, both compared without case, is replaced, so storing a
  // user again leaves one entry with the new time.
  std::erase_if(chain, [&user](const DN_CACHE_ENTRY& e) {
    return ascii_iequals(e.login, user.login) && ascii_iequals(e.dn, user.dn);
  });
  DN_CACHE_ENTRY entry;
  static_cast<LdapUser&>(entry) = user;
  entry.time = now;
  chain.push_back(std::move(entry));
  table->misses.erase(ascii_lowered(user.login));
}

const DN_CACHE_ENTRY* dn_cache_find(const DN_CACHE_TABLE* table, const char* name) {
  if (table == nullptr || !c_str_given(name)) return nullptr;
  std::string login, domain;
  split_login(name, &login, &domain);
  // A domain must match only when the name holds '@' or '\\'; a bare login matches the first entry
  // with that login, whatever its domain.
  const bool with_domain = std::strchr(name, '@') != nullptr || std::strchr(name, '\\') != nullptr;
  for (const DN_CACHE_ENTRY& e : table->buckets[dn_cache_key(table->size, login.c_str())]) {
    if (!ascii_iequals(e.login, login)) continue;
    if (with_domain && !ascii_iequals(e.domain, domain)) continue;
    return &e;
  }
  return nullptr;
}

int dn_cache_forget(DN_CACHE_TABLE* table, const char* name) {
  if (table == nullptr || !c_str_given(name)) return 0;
  int removed = 0;
  // The pointer find returns is turned back into an index to erase, and the loop repeats until
  // nothing matches, so every matching entry goes.
  while (const DN_CACHE_ENTRY* found = dn_cache_find(table, name)) {
    auto& chain = table->buckets[dn_cache_key(table->size, found->login.c_str())];
    chain.erase(chain.begin() + (found - chain.data()));
    ++removed;
  }
  table->misses.erase(ascii_lowered(name));
  return removed;
}

void update_dn_cache(const char* name) {
  WriteLock guard(dn_cache_lock);
  dn_cache_forget(dn_cache.get(), name);
}

void dn_cache_miss_add(DN_CACHE_TABLE* table, const char* name, time_t now, time_t age) {
  // Made-up names must not grow the table without end: past its bound, what has run out goes,
  // and when that is not enough the remembered misses are simply forgotten.
  if (table->misses.size() >= kMissesMax) {
    std::erase_if(table->misses, [now](const auto& miss) { return miss.second <= now; });
    if (table->misses.size() >= kMissesMax) table->misses.clear();
  }
  // A miss lasts at most DN_CACHE_MISS_SECONDS, or age seconds when that is shorter.
  table->misses[ascii_lowered(name)] = now + std::min(DN_CACHE_MISS_SECONDS, age);
}

bool dn_cache_missed(const DN_CACHE_TABLE* table, const char* name, time_t now) {
  if (table == nullptr || !c_str_given(name)) return false;
  auto miss = table->misses.find(ascii_lowered(name));
  return miss != table->misses.end() && miss->second > now;
}

int dn_cache_expire(DN_CACHE_TABLE* table, unsigned age, time_t now) {
  // Example: age 600 at now 1000 removes entries stored at time 400 or earlier; the count returned
  // covers entries only, not misses.
  const time_t limit = now - static_cast<time_t>(age);
  int removed = 0;
  for (auto& chain : table->buckets) {
    const size_t before = chain.size();
    std::erase_if(chain, [limit](const DN_CACHE_ENTRY& e) { return e.time <= limit; });
    removed += static_cast<int>(before - chain.size());
  }
  std::erase_if(table->misses, [now](const auto& miss) { return miss.second <= now; });
  return removed;
}

void dn_cache_clear(DN_CACHE_TABLE* table) {
  for (auto& chain : table->buckets) chain.clear();
  table->misses.clear();
}

/*
 * The cache section's configuration side. update() builds a Settings copy, new stores and new
 * refresh rules before taking mutex_, then swaps them in under the mutex: it closes the old
 * journals, detaches indexed objects from the old stores, and reads and rewrites the journal of
 * each usable new store. The getters, totals() and browse() copy values under the same mutex.
 * browse() can also invalidate unreferenced objects its visitor marks. The _unlocked helpers that
 * choose a refresh rule or a store expect the caller to hold mutex_.
 */
#include "cache/cache_section.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>

#include "config/field_table.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/options.h"
#include "http/connection.h"

CacheSection* cache_section = nullptr;
unsigned max_mementries = 2000;

namespace {

// A count the schema may write as a signed number: a negative one counts nothing.
template <class T>
FieldTable<CacheSection::Settings>::Store count(T CacheSection::Settings::*member) {
  // The schema's number is clamped at zero before the cast, so -5 stores 0 while 2000 stores 2000.
  return [member](CacheSection::Settings& s, const Field& f) {
    s.*member = static_cast<T>(std::max<int64_t>(0, field_number(f)));
  };
}

const FieldTable<CacheSection::Settings> kGlobalFields{
    {"enabled", Field::BOOL, &CacheSection::Settings::enabled},
    {"violations", Field::BOOL, &CacheSection::Settings::violations},
    {"memory_size", kFieldNumber, count(&CacheSection::Settings::memory_size)},
    {"memory_free_extra", kFieldNumber, count(&CacheSection::Settings::memory_free_extra)},
    {"min_size", kFieldNumber, count(&CacheSection::Settings::min_size)},
    {"max_size", kFieldNumber, count(&CacheSection::Settings::max_size)},
    {"prefetch_window", kFieldNumber, count(&CacheSection::Settings::prefetch_window)},
    {"icp_port", kFieldNumber, count(&CacheSection::Settings::icp_port)},
    {"icp_timeout", kFieldNumber, count(&CacheSection::Settings::icp_timeout)},
    {"store_policy", kFieldNumber, count(&CacheSection::Settings::store_policy)},
    {"journal_entries", kFieldNumber, count(&CacheSection::Settings::journal_entries)},
    {"clean_interval", kFieldNumber, count(&CacheSection::Settings::clean_interval)},
};

}  // namespace

// The index starts as CACHE_INDEX_BUCKETS empty buckets. The three tables are bound under the
// names that update() reads back through global_fields and subsection_get.
CacheSection::CacheSection() : Section("cache", 1), index_(CACHE_INDEX_BUCKETS) {
  fields_bind("global", kGlobalFields);
  fields_bind("store", store_fields());
  fields_bind("refresh", refresh_fields());
}

CacheSection::~CacheSection() = default;

// ---------------------------------------------------------------- configuration

void CacheSection::update() {
  Settings s;
  kGlobalFields.fill(s, global_fields);

  // Stores and rules are built, and their directories resolved, before mutex_ is taken, so the
  // locked part only swaps them in.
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
  // The old stores' journals are closed while those stores still exist, because the move into
  // stores_ below destroys them.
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
      // An object keeps its index entry, with no store, while it is still mapped or still
      // referenced. Only a disk-only, unreferenced object is erased, and objects_ follows.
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
    // A skipped store keeps its counters as constructed, and its journal is neither read nor
    // written.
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
    // The counters start from zero before the journal is read, and the journal is then rewritten
    // at once (forced true).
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

CacheSection::Usage CacheSection::browse(
    const std::function<BrowseAction(const ObjectView&)>& visit) {
  MutexLock guard(mutex_);
  Usage usage;
  usage.mem_objects = mem_objects_;
  usage.mem_bytes = mem_bytes_;
  // mem_share is mem_bytes_ as a percentage of memory_size, capped at 100000. For example,
  // 3,000,000 bytes against 2,000,000 gives 150. A memory_size of 0 leaves the share at its
  // default and avoids dividing by zero.
  if (settings_.memory_size != 0)
    usage.mem_share = static_cast<unsigned>(std::min<uint64_t>(
        static_cast<uint64_t>(mem_bytes_) * 100 / settings_.memory_size, 100000));
  for (const std::unique_ptr<Store>& store : stores_)
    if (!store->directory.empty())
      usage.stores.push_back({store->directory, store->objects, store->used, store->used_share()});
  if (!visit) return usage;
  // Invalidating takes an object out of its bucket, so a bucket's victims are dropped after its
  // walk.
  std::vector<CACHEMAP*> victims;
  // Objects already flagged CACHE_INVALID are neither shown nor counted. An object is invalidated
  // only if its refcount is 0 when the visitor returns invalidate.
  for (Bucket& bucket : index_) {
    for (const std::unique_ptr<CACHEMAP>& o : bucket) {
      if (o->flags & CACHE_INVALID) continue;
      const ObjectView view{o->key,
                            o->size,
                            o->mtime,
                            o->atime,
                            (o->flags & CACHE_MEM) != 0,
                            (o->flags & CACHE_DISK) != 0,
                            o->refcount};
      if (visit(view) == BrowseAction::invalidate && o->refcount == 0) victims.push_back(o.get());
    }
    for (CACHEMAP* o : victims) invalidate_unlocked(o);
    victims.clear();
  }
  return usage;
}

// ---------------------------------------------------------------- rules and stores

bool CacheSection::refresh_stores_cookies(CONNECTION_T* c) {
  MutexLock guard(mutex_);
  const Refresh* rule = select_refresh_unlocked(c);
  // With no matching rule the answer is false.
  return rule != nullptr && rule->cache == 2;
}

const Refresh* CacheSection::select_refresh_unlocked(CONNECTION_T* c) {
  for (const Refresh& rule : rules_) {
    if (!rule.enabled) continue;
    // The first enabled rule in rules_ order wins. Without a connection, only a rule with an empty
    // profile list matches; with one, profile_find must find one of the rule's profiles among the
    // connection's.
    if (c == nullptr ? rule.profiles.empty() : profile_find(c->profiles, rule.profiles) != 0)
      return &rule;
  }
  return nullptr;
}

Store* CacheSection::select_store_unlocked(CONNECTION_T* c) {
  // Without a connection, store_choose gets null instead of a profile list.
  return store_choose(stores_, settings_.store_policy, c != nullptr ? &c->profiles : nullptr);
}

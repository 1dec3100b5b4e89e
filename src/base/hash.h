// HASH_TABLE, the chained string-keyed table mapping names to owned heap
// values (DNS cache, HTML tag tables), and hash_key, also used by the cache
// to pick buckets and file names. No internal lock: each user guards its
// table with its own (the DNS cache with its mutex).
#pragma once

#include <vector>

// One entry. Both name and value are owned (freed with free()); a node with
// either missing is corrupt.
struct HASH_NODE {
  HASH_NODE* next = nullptr;
  // Seconds since the epoch (time(nullptr)), set by the user; 0 on insertion.
  int time = 0;
  char* name = nullptr;
  void* value = nullptr;
  int spare = 0;
};

struct HASH_TABLE {
  // Number of buckets, fixed at creation.
  int size = 0;
  // First node of each chain (null = empty); chains keep insertion order.
  std::vector<HASH_NODE*> buckets;
};

// Bucket of key in a table of `size` buckets; case-sensitive, so callers
// lower-case keys that are compared without case.
unsigned hash_key(unsigned size, const char* key);

HASH_TABLE* hash_create(int size);
// First node whose name equals key ignoring case, or null.
HASH_NODE* hash_search(HASH_TABLE* table, const char* key);
// Adds key -> value (ownership of value is taken) at the end of its chain.
// When the key is already present the given value is freed and the existing
// node is returned unchanged. A null key gives null (the value is freed).
HASH_NODE* hash_insert(HASH_TABLE* table, const char* key, void* value);
// Removes the node with this key, if any.
void hash_purge(HASH_TABLE* table, const char* key);
// Removes every node stamped at or before now - age; returns how many.
int hash_expire(HASH_TABLE* table, unsigned age);
void hash_destroy(HASH_TABLE* table);

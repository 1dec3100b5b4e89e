#include "base/hash.h"

#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "core/mem.h"

namespace {

void require_table(HASH_TABLE* table, const char* function) {
  if (table == nullptr) fatal_assertion("src/hash", __LINE__, function, "null hash table");
}

// Frees a node and what it owns; a node missing its key or value means the
// table was corrupted, which is not survivable.
void free_node(HASH_NODE* node) {
  if (node->name == nullptr || node->value == nullptr)
    FATAL_ASSERT("src/hash", "corrupt hash node");
  std::free(node->name);
  std::free(node->value);
  delete node;
}

HASH_NODE*& chain_of(HASH_TABLE* table, const char* key) {
  return table->buckets[hash_key(static_cast<unsigned>(table->size), key)];
}

}  // namespace

unsigned hash_key(unsigned size, const char* key) {
  uint32_t sum = 0;
  for (const char* p = key; *p != '\0'; ++p) {
    int32_t c = static_cast<signed char>(*p);
    // Right shifts of the negative bytes are arithmetic, as C++20 defines.
    sum += static_cast<uint32_t>(20 * c + (c >> 2) + (c >> 4) + 8111);
  }
  return size == 0 ? 0 : sum % size;
}

HASH_TABLE* hash_create(int size) {
  if (size <= 0) FATAL_ASSERT("src/hash", "hash table of %d buckets", size);
  auto* table = new HASH_TABLE;
  table->size = size;
  table->buckets.assign(static_cast<size_t>(size), nullptr);
  return table;
}

HASH_NODE* hash_search(HASH_TABLE* table, const char* key) {
  require_table(table, "hash_search");
  if (key == nullptr) return nullptr;
  for (HASH_NODE* node = chain_of(table, key); node != nullptr; node = node->next)
    if (strcasecmp(node->name, key) == 0) return node;
  return nullptr;
}

HASH_NODE* hash_insert(HASH_TABLE* table, const char* key, void* value) {
  require_table(table, "hash_insert");
  if (key == nullptr) {
    std::free(value);
    return nullptr;
  }
  HASH_NODE** link = &chain_of(table, key);
  for (; *link != nullptr; link = &(*link)->next) {
    if (strcasecmp((*link)->name, key) == 0) {
      if (value == nullptr) FATAL_ASSERT("src/hash", "null value for existing key %s", key);
      std::free(value);
      return *link;
    }
  }
  auto* node = new HASH_NODE;
  node->name = xstrdup(key);
  node->value = value;
  *link = node;
  return node;
}

void hash_purge(HASH_TABLE* table, const char* key) {
  require_table(table, "hash_purge");
  if (key == nullptr) return;
  for (HASH_NODE** link = &chain_of(table, key); *link != nullptr; link = &(*link)->next) {
    if (strcasecmp((*link)->name, key) == 0) {
      HASH_NODE* node = *link;
      *link = node->next;
      free_node(node);
      return;
    }
  }
}

int hash_expire(HASH_TABLE* table, unsigned age) {
  require_table(table, "hash_expire");
  long long cutoff = static_cast<long long>(std::time(nullptr)) - age;
  int removed = 0;
  for (HASH_NODE*& head : table->buckets) {
    HASH_NODE** link = &head;
    while (*link != nullptr) {
      HASH_NODE* node = *link;
      if (node->time <= cutoff) {
        *link = node->next;
        free_node(node);
        ++removed;
      } else {
        link = &node->next;
      }
    }
  }
  return removed;
}

void hash_destroy(HASH_TABLE* table) {
  require_table(table, "hash_destroy");
  for (HASH_NODE* head : table->buckets) {
    while (head != nullptr) {
      HASH_NODE* next = head->next;
      free_node(head);
      head = next;
    }
  }
  delete table;
}

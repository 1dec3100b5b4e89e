#include "base/hash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/mem.h"

namespace {

TEST(HashKey, MatchesHandComputedValues) {
  struct Case {
    unsigned size;
    std::string key;
    unsigned bucket;
  };
  // Each byte c adds 20c + (c >> 2) + (c >> 4) + 8111, shifts arithmetic on
  // the signed byte, the sum wrapping at 32 bits.
  const Case cases[] = {
      {8111, "a", 1970},  // 1940 + 24 + 6 + 8111 = 10081
      {1000000, "a", 10081},
      {1000000, "ab", 10081 + (1960 + 24 + 6 + 8111)},
      {1000000, "A", 1300 + 16 + 4 + 8111},  // case matters
      {7, "", 0},
      // 0xFF is -1: -20 + (-1) + (-1) + 8111 = 8089
      {1000000, "\xff", 8089},
      // 0x80 is -128: -2560 - 32 - 8 + 8111 = 5511
      {1000000, "\x80", 5511},
      {256, "\x80", 5511 % 256},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hash_key(c.size, c.key.c_str()), c.bucket) << c.key << " / " << c.size;
}

TEST(HashKey, WrapsAt32Bits) {
  // 600000 bytes of 'z' (122): 600000 * (2440 + 30 + 7 + 8111) = 6352800000,
  // which wraps to 6352800000 - 2^32 = 2057832704.
  std::string key(600000, 'z');
  EXPECT_EQ(hash_key(4294967295u, key.c_str()), 2057832704u);
  EXPECT_EQ(hash_key(104729, key.c_str()), 2057832704u % 104729);
}

TEST(HashKey, HighBytesStayInRange) {
  std::string key;
  for (int c = 0x80; c <= 0xff; ++c) key.push_back(static_cast<char>(c));
  for (unsigned size : {1u, 2u, 256u, 8111u, 104729u}) EXPECT_LT(hash_key(size, key.c_str()), size);
}

class HashTableTest : public testing::Test {
 protected:
  void TearDown() override { hash_destroy(table); }
  // Two buckets force long chains, so chain order and unlinking are tested.
  HASH_TABLE* table = hash_create(2);

  HASH_NODE* insert(const char* key, const char* value) {
    return hash_insert(table, key, xstrdup(value));
  }
  const char* value_of(const char* key) {
    HASH_NODE* node = hash_search(table, key);
    return node ? static_cast<const char*>(node->value) : nullptr;
  }
};

TEST_F(HashTableTest, InsertAndSearch) {
  HASH_NODE* node = insert("example.com", "10.0.0.1");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->time, 0);
  EXPECT_STREQ(node->name, "example.com");
  EXPECT_STREQ(static_cast<const char*>(node->value), "10.0.0.1");
  EXPECT_EQ(hash_search(table, "example.com"), node);
  EXPECT_EQ(hash_search(table, "missing"), nullptr);
  EXPECT_EQ(hash_search(table, nullptr), nullptr);
  EXPECT_EQ(hash_insert(table, nullptr, xstrdup("freed")), nullptr);
}

TEST_F(HashTableTest, NamesCompareIgnoringCaseWithinABucket) {
  // The key function is case-sensitive, so only a one-bucket table shows
  // the comparison on its own.
  HASH_TABLE* one = hash_create(1);
  HASH_NODE* node = hash_insert(one, "Example.COM", xstrdup("v"));
  EXPECT_EQ(hash_search(one, "example.com"), node);
  EXPECT_EQ(hash_insert(one, "EXAMPLE.com", xstrdup("w")), node);
  hash_purge(one, "eXample.com");
  EXPECT_EQ(hash_search(one, "Example.COM"), nullptr);
  hash_destroy(one);
}

TEST_F(HashTableTest, SecondInsertKeepsTheFirstNode) {
  HASH_NODE* first = insert("host", "1.1.1.1");
  first->time = 1234;
  HASH_NODE* again = insert("host", "2.2.2.2");  // its value is freed (ASan checks the leak)
  EXPECT_EQ(again, first);
  EXPECT_STREQ(value_of("host"), "1.1.1.1");
  EXPECT_EQ(first->time, 1234);
}

TEST_F(HashTableTest, CollidingKeysShareAChainInInsertionOrder) {
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) keys.push_back("host" + std::to_string(i));
  for (const auto& k : keys) insert(k.c_str(), ("v" + k).c_str());
  for (const auto& k : keys) EXPECT_STREQ(value_of(k.c_str()), ("v" + k).c_str());

  // Chains keep insertion order.
  for (HASH_NODE* head : table->buckets) {
    int last = -1;
    for (HASH_NODE* n = head; n != nullptr; n = n->next) {
      int index = std::atoi(n->name + 4);
      EXPECT_GT(index, last);
      last = index;
    }
  }
}

TEST_F(HashTableTest, PurgeUnlinksHeadMiddleAndTail) {
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) keys.push_back("k" + std::to_string(i));
  for (const auto& k : keys) insert(k.c_str(), k.c_str());
  // Remove from every position of the chains, in an order unrelated to
  // insertion, and check the survivors each time.
  const int order[] = {0, 11, 5, 6, 1, 10, 3, 8, 2, 9, 4, 7};
  std::vector<bool> gone(keys.size(), false);
  for (int i : order) {
    hash_purge(table, keys[i].c_str());
    gone[i] = true;
    for (size_t j = 0; j < keys.size(); ++j)
      EXPECT_EQ(hash_search(table, keys[j].c_str()) == nullptr, gone[j]) << keys[j];
  }
  hash_purge(table, "never there");
  for (HASH_NODE* head : table->buckets) EXPECT_EQ(head, nullptr);
}

TEST_F(HashTableTest, ExpireRemovesEntriesAtOrBeforeTheAge) {
  int now = static_cast<int>(std::time(nullptr));
  insert("old", "x")->time = now - 361;
  insert("edge", "x")->time = now - 360;
  // A few seconds of margin: the clock may tick between here and the call.
  insert("fresh", "x")->time = now - 350;
  insert("new", "x")->time = now + 5;
  EXPECT_EQ(hash_expire(table, 360), 2);
  EXPECT_EQ(hash_search(table, "old"), nullptr);
  EXPECT_EQ(hash_search(table, "edge"), nullptr);
  EXPECT_NE(hash_search(table, "fresh"), nullptr);
  EXPECT_NE(hash_search(table, "new"), nullptr);
  EXPECT_EQ(hash_expire(table, 360), 0);
}

TEST(HashTableDeathTest, CorruptUseStopsTheProcess) {
  EXPECT_EXIT(hash_search(nullptr, "x"), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(hash_insert(nullptr, "x", nullptr), testing::ExitedWithCode(1), "");
  EXPECT_EXIT(
      {
        HASH_TABLE* t = hash_create(4);
        hash_insert(t, "k", xstrdup("v"));
        hash_insert(t, "k", nullptr);
      },
      testing::ExitedWithCode(1), "");
}

}  // namespace

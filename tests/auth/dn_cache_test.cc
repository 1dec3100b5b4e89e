#include "auth/dn_cache.h"

#include <gtest/gtest.h>

#include <ctime>
#include <vector>

#include "config/values.h"

namespace {

// Names match without regard to case. A name without a domain finds the corp entry here. An
// unknown domain, an unknown user or an empty name finds nothing.
TEST(DnCacheTest, LoginFormsFindTheirDomain) {
  auto table = dn_cache_create(DN_CACHE_BUCKETS);
  dn_cache_store(table.get(), {"ann", "CN=Ann,DC=corp", "corp", {}}, 100);
  dn_cache_store(table.get(), {"ann", "CN=Ann,DC=labs", "labs", {}}, 100);
  struct Case {
    const char* name;
    const char* dn;  // null: not found
  } cases[] = {
      {"ann", "CN=Ann,DC=corp"},
      {"ANN", "CN=Ann,DC=corp"},
      {"ann@corp", "CN=Ann,DC=corp"},
      {"corp\\ann", "CN=Ann,DC=corp"},
      {"ann@LABS", "CN=Ann,DC=labs"},
      {"labs\\ann", "CN=Ann,DC=labs"},
      {"ann@other", nullptr},
      {"bob", nullptr},
      {"", nullptr},
  };
  for (const auto& k : cases) {
    const DN_CACHE_ENTRY* e = dn_cache_find(table.get(), k.name);
    if (k.dn == nullptr) {
      EXPECT_EQ(e, nullptr) << k.name;
    } else {
      ASSERT_NE(e, nullptr) << k.name;
      EXPECT_EQ(e->dn, k.dn) << k.name;
    }
  }
}

// Storing the same login and DN again, in any case, replaces the entry, so ann's chain keeps one
// entry with the newer profiles. Expiry with age 50 at time 200 drops bob, stored at 150, keeps
// ann, stored at 200, and clears every miss, even the one from 160.
TEST(DnCacheTest, AStoreReplacesTheSameLoginAndDnAndExpiryGoesByAge) {
  auto table = dn_cache_create(7);
  dn_cache_store(table.get(), {"ann", "CN=Ann", "corp", StringList("a", ',')}, 100);
  dn_cache_store(table.get(), {"ANN", "cn=ann", "corp", StringList("b", ',')}, 200);
  const auto& chain = table->buckets[dn_cache_key(7, "ann")];
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain.front().profiles, StringList("b", ','));
  dn_cache_store(table.get(), {"bob", "CN=Bob", "corp", {}}, 150);
  table->misses["eve"] = 160;
  EXPECT_EQ(dn_cache_expire(table.get(), 50, 200), 1) << "bob, stored at 150 = 200 - 50";
  EXPECT_TRUE(table->misses.empty());
  EXPECT_NE(dn_cache_find(table.get(), "ann"), nullptr);
  // An empty name keys to bucket 0, and the key ignores case.
  EXPECT_EQ(dn_cache_key(7, ""), 0u);
  EXPECT_EQ(dn_cache_key(8111, "ann"), dn_cache_key(8111, "ANN"));
}

// A miss lasts the smaller of the cache age and 60 seconds. Newbie, added at 1000 with age 600, is
// still missed at 1059 but not at 1060. short, with age 5, is missed until 1004.
TEST(DnCacheTest, AnUnknownNameIsRememberedForAMinuteAtMost) {
  auto table = dn_cache_create(7);
  dn_cache_miss_add(table.get(), "Newbie", 1000, 600);
  dn_cache_miss_add(table.get(), "short", 1000, 5);  // a cache age below a minute
  struct Case {
    const char* name;
    time_t now;
    bool missed;
  } cases[] = {
      {"newbie", 1000, true},  {"NEWBIE", 1059, true}, {"newbie", 1060, false},
      {"newbie", 1599, false}, {"short", 1004, true},  {"short", 1005, false},
      {"other", 1000, false},  {"", 1000, false},
  };
  for (const Case& k : cases)
    EXPECT_EQ(dn_cache_missed(table.get(), k.name, k.now), k.missed) << k.name << " " << k.now;
  EXPECT_FALSE(dn_cache_missed(nullptr, "newbie", 1000));
}

}  // namespace

// A sign-on service that says a user's directory data changed makes the next lookup ask the
// directory: the user's entries (of the domain named, when one is) and a remembered miss go.
TEST(DnCacheTest, ForgettingAUserRemovesOnlyThatUsersEntries) {
  // Every case starts from a fresh table with two ann entries in different domains, bob, and a
  // remembered miss for carl. A domain-qualified name removes only that domain's entry, a bare
  // name removes both, and the return value counts the entries removed.
  struct Case {
    const char* name;
    int removed;
    std::vector<const char*> left;  // names still found afterwards
  } cases[] = {
      {"ann@corp", 1, {"ann@labs", "bob"}},
      {"LABS\\ann", 1, {"ann@corp", "bob"}},
      {"ann", 2, {"bob"}},
      {"carl", 0, {"ann@corp", "ann@labs", "bob"}},
      {"", 0, {"ann@corp", "ann@labs", "bob"}},
  };
  for (const Case& k : cases) {
    auto table = dn_cache_create(7);
    dn_cache_store(table.get(), {"ann", "CN=Ann,DC=corp", "corp", {}}, 100);
    dn_cache_store(table.get(), {"ann", "CN=Ann,DC=labs", "labs", {}}, 100);
    dn_cache_store(table.get(), {"bob", "CN=Bob,DC=corp", "corp", {}}, 100);
    dn_cache_miss_add(table.get(), "carl", 100, 600);
    EXPECT_EQ(dn_cache_forget(table.get(), k.name), k.removed) << k.name;
    for (const char* name : k.left) {
      EXPECT_NE(dn_cache_find(table.get(), name), nullptr) << k.name;
    }
    if (k.removed > 0) {
      EXPECT_EQ(dn_cache_find(table.get(), k.name), nullptr) << k.name;
    }
  }
  // A remembered miss is dropped even when the name differs in case, so carl is looked up again at
  // once.
  auto table = dn_cache_create(7);
  dn_cache_miss_add(table.get(), "Carl", 100, 600);
  dn_cache_forget(table.get(), "carl");
  EXPECT_FALSE(dn_cache_missed(table.get(), "carl", 101));
}

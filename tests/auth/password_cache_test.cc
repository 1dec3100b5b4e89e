/*
 * Tests the password cache at two levels: a table's hashing, lookup, removal and expiry, called
 * directly with explicit times, and the process-wide cache, driven through options() and its lock
 * on the real clock. Tables keep a keyed digest per user and password instead of the password
 * itself. The fixture saves the three options the tests change, then restores them and drops the
 * global table under the write lock, so every test starts with no process-wide table.
 */
#include "auth/password_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "core/options.h"
#include "harness.h"

namespace {

// The settings -P changes, restored after each test.
class PasswordCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_size_ = options().password_cache_size;
    saved_age_ = options().password_cache_age;
    saved_flag_ = options().password_cache_off;
  }
  void TearDown() override {
    options().password_cache_size = saved_size_;
    options().password_cache_age = saved_age_;
    options().password_cache_off = saved_flag_;
    // The global table is reset under its write lock so a later test sees no table at all, as the
    // first check of the process-wide test expects.
    WriteLock guard(password_cache_lock);
    password_cache.reset();
  }
  int saved_size_ = 0, saved_age_ = 0, saved_flag_ = 0;
};

// Worked values: "a" gives 10081, which modulo 8111 is 1970. For "ab", the second byte adds 8111 +
// 1960 + 24 + 6 to 10081, making 20182, which modulo 10 is 2. An empty name or a single bucket
// gives 0.
TEST_F(PasswordCacheTest, BucketOfAUserNameTable) {
  options().password_cache_size = 8111;
  struct Case {
    const char* user;
    int buckets;
    unsigned bucket;
  } cases[] = {
      {"", 8111, 0},
      // 8111 + 20*97 + (97>>2) + (97>>4) = 10081
      {"a", 8111, 10081 % 8111},
      {"a", 1, 0},
      // Bytes count as signed: 0xE9 is -23, and -23>>2 = -6, -23>>4 = -2.
      {"\xe9", 8111, (8111u - 460u - 6u - 2u) % 8111u},
      {"ab", 10, (10081u + 8111u + 1960u + 24u + 6u) % 10u},
  };
  for (const auto& k : cases)
    EXPECT_EQ(password_cache_key(k.buckets, k.user), k.bucket) << k.user << " " << k.buckets;
}

// A hit needs the exact user and the exact password, with case kept. "an" with "nright" misses, so
// the pair is not matched as one joined string. Each password of a user is its own entry, and
// purge removes only the named pair.
TEST_F(PasswordCacheTest, PairsAreMatchedExactlyAndEachPasswordHasItsEntry) {
  auto table = password_cache_create(3);
  password_cache_insert(table.get(), "ann", "right", PASSWORD_ACCEPTED, 100);
  password_cache_insert(table.get(), "ann", "wrong", PASSWORD_REFUSED, 100);
  password_cache_insert(table.get(), "bob", "right", PASSWORD_REFUSED, 100);
  struct Case {
    const char* user;
    const char* password;
    int state;
  } cases[] = {
      {"ann", "right", PASSWORD_ACCEPTED},
      {"ann", "wrong", PASSWORD_REFUSED},
      {"bob", "right", PASSWORD_REFUSED},
      {"ann", "Right", 0},
      {"ANN", "right", 0},
      {"ann", "righ", 0},
      {"ann", "right ", 0},
      {"an", "nright", 0},
      {"ann", "", 0},
  };
  for (const auto& k : cases)
    EXPECT_EQ(password_cache_search(table.get(), k.user, k.password, 100), k.state)
        << k.user << ":" << k.password;

  password_cache_purge(table.get(), "ann", "wrong");
  EXPECT_EQ(password_cache_search(table.get(), "ann", "wrong", 100), 0);
  EXPECT_EQ(password_cache_search(table.get(), "ann", "right", 100), PASSWORD_ACCEPTED);
}

// With one bucket, every entry lands in the same chain. The plaintext must appear neither in the
// user field nor in the digest bytes, and the same password yields different digests for two users
// and for two tables with their own keys.
TEST_F(PasswordCacheTest, TheTableHoldsNoPasswordAndKeysDifferPerTable) {
  auto one = password_cache_create(1);
  auto two = password_cache_create(1);
  password_cache_insert(one.get(), "ann", "hunter2", PASSWORD_ACCEPTED, 1);
  password_cache_insert(one.get(), "bob", "hunter2", PASSWORD_ACCEPTED, 1);
  password_cache_insert(two.get(), "ann", "hunter2", PASSWORD_ACCEPTED, 1);
  const auto& chain = one->buckets[0];
  ASSERT_EQ(chain.size(), 2u);
  for (const auto& e : chain) {
    std::string stored(reinterpret_cast<const char*>(e.digest.data()), e.digest.size());
    EXPECT_EQ((e.user + stored).find("hunter2"), std::string::npos);
  }
  EXPECT_NE(chain[0].digest, chain[1].digest) << "the same password of two users";
  EXPECT_NE(chain[0].digest, two->buckets[0][0].digest) << "another key";
  EXPECT_NE(one->key, two->key);
}

// Each call removes one entry, the first of that user in chain order, and returns 1. Once the user
// has no entries left, it returns 0, as it does for a name never stored.
TEST_F(PasswordCacheTest, UserRemovalTakesTheFirstEntryOfThatUserOnly) {
  auto table = password_cache_create(1);
  password_cache_insert(table.get(), "ann", "one", PASSWORD_ACCEPTED, 1);
  password_cache_insert(table.get(), "bob", "one", PASSWORD_ACCEPTED, 1);
  password_cache_insert(table.get(), "ann", "two", PASSWORD_REFUSED, 1);
  EXPECT_EQ(password_cache_user_remove(table.get(), "ann"), 1);
  EXPECT_EQ(password_cache_search(table.get(), "ann", "one", 1), 0);
  EXPECT_EQ(password_cache_search(table.get(), "ann", "two", 1), PASSWORD_REFUSED);
  EXPECT_EQ(password_cache_search(table.get(), "bob", "one", 1), PASSWORD_ACCEPTED);
  EXPECT_EQ(password_cache_user_remove(table.get(), "ann"), 1);
  EXPECT_EQ(password_cache_user_remove(table.get(), "ann"), 0);
  EXPECT_EQ(password_cache_user_remove(table.get(), "nobody"), 0);
}

// An entry goes when its time plus the age is not past now. At age 600 and now 2000, 1000 and 1400
// (exactly 2000) go, while 1401 (2001) stays, so 2 are removed. At age 0 and now 1401, the last
// entry goes too.
TEST_F(PasswordCacheTest, ExpiryRemovesEntriesNotNewerThanTheAge) {
  auto table = password_cache_create(5);
  password_cache_insert(table.get(), "old", "p", PASSWORD_ACCEPTED, 1000);
  password_cache_insert(table.get(), "edge", "p", PASSWORD_ACCEPTED, 1400);
  password_cache_insert(table.get(), "new", "p", PASSWORD_ACCEPTED, 1401);
  EXPECT_EQ(password_cache_expire(table.get(), 600, 2000), 2);
  EXPECT_EQ(password_cache_search(table.get(), "edge", "p", 2000), 0);
  EXPECT_EQ(password_cache_search(table.get(), "new", "p", 2000), PASSWORD_ACCEPTED);
  EXPECT_EQ(password_cache_expire(table.get(), 0, 1401), 1) << "age 0 empties it";
}

// An unknown-name refusal is stored as such but reads back as PASSWORD_REFUSED for 59 seconds:
// still at 1059, gone at 1060. An ordinary refusal inserted at the same moment is still there at
// 1599.
TEST_F(PasswordCacheTest, ARefusalForAnUnknownNameLastsAMinuteOnly) {
  auto table = password_cache_create(3);
  password_cache_insert(table.get(), "newbie", "pw", PASSWORD_UNKNOWN_NAME, 1000);
  password_cache_insert(table.get(), "ann", "wrong", PASSWORD_REFUSED, 1000);
  struct Case {
    time_t now;
    int newbie;  // what the unknown name's refusal reads as
    int ann;     // an ordinary refusal lives the whole cache age
  } cases[] = {
      {1000, PASSWORD_REFUSED, PASSWORD_REFUSED},
      {1059, PASSWORD_REFUSED, PASSWORD_REFUSED},
      {1060, 0, PASSWORD_REFUSED},
      {1599, 0, PASSWORD_REFUSED},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(password_cache_search(table.get(), "newbie", "pw", k.now), k.newbie) << k.now;
    EXPECT_EQ(password_cache_search(table.get(), "ann", "wrong", k.now), k.ann) << k.now;
  }
  // Through the process-wide cache, on the real clock: refused at once.
  options().password_cache_size = 17;
  password_cache_init();
  update_password_cache("newbie", "pw", PASSWORD_UNKNOWN_NAME);
  EXPECT_EQ(check_password_cache("newbie", "pw"), PASSWORD_REFUSED);
}

// Storing the same pair again replaces its state rather than adding an entry. Cleaning honours the
// current age option, so an age of 0 empties the table, and the cleaning period then reads 1
// instead of 0.
TEST_F(PasswordCacheTest, ProcessWideCacheStoresReplacesFlushesAndCleans) {
  options().password_cache_size = 17;
  options().password_cache_age = 600;
  options().password_cache_off = 0;
  EXPECT_EQ(check_password_cache("ann", "pw"), 0) << "no table yet";
  password_cache_init();
  update_password_cache("ann", "pw", PASSWORD_REFUSED);
  update_password_cache("ann", "pw", PASSWORD_ACCEPTED);
  EXPECT_EQ(check_password_cache("ann", "pw"), PASSWORD_ACCEPTED);
  {
    ReadLock guard(password_cache_lock);
    EXPECT_EQ(password_cache->buckets[password_cache_key(17, "ann")].size(), 1u)
        << "the same pair is stored once";
  }
  password_cache_clean(nullptr);
  EXPECT_EQ(check_password_cache("ann", "pw"), PASSWORD_ACCEPTED) << "still young";
  options().password_cache_age = 0;
  password_cache_clean(nullptr);
  EXPECT_EQ(check_password_cache("ann", "pw"), 0);
  EXPECT_EQ(password_cache_period(), 1) << "the timer never runs with a period of 0";

  update_password_cache("ann", "pw", PASSWORD_ACCEPTED);
  EXPECT_EQ(password_cache_flush_user("ann"), 1);
  EXPECT_EQ(password_cache_flush_user("ann"), 0);
}

TEST_F(PasswordCacheTest, SwitchedOffNothingIsStored) {
  password_cache_init();
  // With the switch on, the update stores nothing; switching it back off shows the table is still
  // empty.
  options().password_cache_off = 1;
  EXPECT_FALSE(password_cache_enabled());
  update_password_cache("ann", "pw", PASSWORD_ACCEPTED);
  options().password_cache_off = 0;
  EXPECT_EQ(check_password_cache("ann", "pw"), 0);
}

TEST_F(PasswordCacheTest, ATableOfNoBucketsStillHasOne) {
  // A bucket count of 0 is raised to 1, so hashing modulo the size never divides by zero.
  auto table = password_cache_create(0);
  EXPECT_EQ(table->size, 1);
  password_cache_insert(table.get(), "ann", "pw", PASSWORD_ACCEPTED, 1);
  EXPECT_EQ(password_cache_search(table.get(), "ann", "pw", 1), PASSWORD_ACCEPTED);
}

TEST_F(PasswordCacheTest, ANullTableIsAnImpossibleState) {
  qvtest::TempDir dir;
  const std::string log = dir.file("native.log");
  // The null table is passed in a forked child, because the assertion path writes to the child's
  // log and stdout. Since "survived" never reaches stdout, the child does not continue past the
  // call.
  pid_t child = qvtest::fork_child(
      [&] {
        snprintf(options().native_log_file, sizeof options().native_log_file, "%s", log.c_str());
        password_cache_search(nullptr, "ann", "pw", 1);
        puts("survived");
      },
      dir.file("out"), dir.file("err"));
  qvtest::wait_child(child);
  EXPECT_EQ(qvtest::read_file(dir.file("out")), "\nSystem Unstable: Please Restart\n");
  EXPECT_TRUE(std::regex_search(
      qvtest::read_file(log),
      std::regex("ASSERTION: src/password_cache:[0-9]+ in function password_cache_search")));
}

}  // namespace

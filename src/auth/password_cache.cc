/*
 * Implements the password cache's table and the process-wide wrappers around it. Each verdict is
 * stored as an HMAC-SHA256 of the user name, a NUL byte and the password, keyed with the table's
 * random key. It goes into a chain chosen from the user name alone, and a lookup compares digests
 * across that whole chain. The wrappers take password_cache_lock, shared to search and exclusive
 * to change. Those that touch the table do nothing, or return 0, until password_cache_init has
 * created it. Old entries go through the timer callback password_cache_clean.
 */
#include "auth/password_cache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/log.h"
#include "core/mem.h"
#include "core/options.h"

SharedMutex password_cache_lock;
std::unique_ptr<PASSWORD_CACHE_TABLE> password_cache;

namespace {

constexpr const char* kUnit = "src/password_cache";

// A null table stops the process through fatal_assertion instead of returning, so callers never
// need to test for it.
void table_required(const PASSWORD_CACHE_TABLE* table, const char* function) {
  if (table == nullptr) fatal_assertion(kUnit, __LINE__, function, "no password cache table");
}

// The user name takes part too, so that two users with the same password get different
// digests.
std::array<unsigned char, 32> pair_digest(const PASSWORD_CACHE_TABLE* table, const char* user,
                                          const char* password) {
  std::string message(user);
  // The NUL separator keeps ("ab","c") and ("a","bc") from hashing the same message.
  message.push_back('\0');
  message.append(password);
  std::array<unsigned char, 32> digest{};
  unsigned length = 0;
  if (HMAC(EVP_sha256(), table->key.data(), static_cast<int>(table->key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest.data(),
           &length) == nullptr)
    FATAL_ASSERT(kUnit, "HMAC failed");
  // The joined message holds the password in clear, so it is wiped before the string releases its
  // memory.
  OPENSSL_cleanse(message.data(), message.size());
  return digest;
}

// Position of the first entry of the bucket with this pair; -1 when none. Every entry of the
// user is compared in full, so the time taken says nothing about where a match was.
int find_pair(const std::vector<PASSWORD_CACHE_ENTRY>& chain, const char* user,
              const std::array<unsigned char, 32>& digest) {
  int found = -1;
  for (size_t i = 0; i < chain.size(); ++i) {
    const PASSWORD_CACHE_ENTRY& e = chain[i];
    // Entries of other users that share the bucket are skipped, since the digest alone does not
    // name its user.
    if (e.user != user) continue;
    // The `found < 0` test keeps the first match while the loop still compares every remaining
    // entry of the user.
    if (CRYPTO_memcmp(e.digest.data(), digest.data(), digest.size()) == 0 && found < 0)
      found = static_cast<int>(i);
  }
  return found;
}

std::vector<PASSWORD_CACHE_ENTRY>& chain_of(PASSWORD_CACHE_TABLE* table, const char* user) {
  return table->buckets[password_cache_key(table->size, user)];
}

}  // namespace

std::unique_ptr<PASSWORD_CACHE_TABLE> password_cache_create(int buckets) {
  auto table = std::make_unique<PASSWORD_CACHE_TABLE>();
  // Zero or negative bucket counts still give one chain.
  table->size = std::max(buckets, 1);
  table->buckets.resize(static_cast<size_t>(table->size));
  if (RAND_bytes(table->key.data(), static_cast<int>(table->key.size())) != 1)
    FATAL_ASSERT(kUnit, "no random bytes for the password cache key");
  return table;
}

unsigned password_cache_key(int buckets, const char* user) {
  uint32_t sum = 0;
  // A null user name gives a sum of 0, which lands in bucket 0.
  for (const char* p = user; p != nullptr && *p != '\0'; ++p) {
    // Bytes are read as signed, so non-ASCII bytes add negative amounts, and the sum wraps in
    // uint32_t. For example, with password_cache_size 7 and user "A" (65), the sum is 7 + 1300 +
    // 16 + 4 = 1327, and 1327 % 7 gives bucket 4.
    const int32_t c = static_cast<signed char>(*p);
    sum += static_cast<uint32_t>(options().password_cache_size) + static_cast<uint32_t>(20 * c) +
           static_cast<uint32_t>(c >> 2) + static_cast<uint32_t>(c >> 4);
  }
  return sum % static_cast<uint32_t>(std::max(buckets, 1));
}

int password_cache_search(const PASSWORD_CACHE_TABLE* table, const char* user, const char* password,
                          time_t now) {
  table_required(table, __func__);
  const auto& chain = table->buckets[password_cache_key(table->size, user)];
  int at = find_pair(chain, user, pair_digest(table, user, password));
  if (at < 0) return 0;
  const PASSWORD_CACHE_ENTRY& e = chain[static_cast<size_t>(at)];
  // Accepted and refused entries report their state at any age; only expiry removes them.
  if (e.state != PASSWORD_UNKNOWN_NAME) return e.state;
  // The expiry timer runs once a cache age; this entry's shorter life is kept here.
  return now - e.time < PASSWORD_UNKNOWN_NAME_SECONDS ? PASSWORD_REFUSED : 0;
}

void password_cache_insert(PASSWORD_CACHE_TABLE* table, const char* user, const char* password,
                           int state, time_t now) {
  table_required(table, __func__);
  // No duplicate check is made here; update_password_cache purges the pair before every insert.
  chain_of(table, user).push_back({now, user, pair_digest(table, user, password), state});
}

void password_cache_purge(PASSWORD_CACHE_TABLE* table, const char* user, const char* password) {
  table_required(table, __func__);
  auto& chain = chain_of(table, user);
  int at = find_pair(chain, user, pair_digest(table, user, password));
  if (at >= 0) chain.erase(chain.begin() + at);
}

int password_cache_user_remove(PASSWORD_CACHE_TABLE* table, const char* user) {
  table_required(table, __func__);
  auto& chain = chain_of(table, user);
  // Only the first entry of the user goes, and entries for other passwords the user tried stay
  // until they expire.
  auto it = std::find_if(chain.begin(), chain.end(),
                         [user](const PASSWORD_CACHE_ENTRY& e) { return e.user == user; });
  if (it == chain.end()) return 0;
  chain.erase(it);
  return 1;
}

int password_cache_expire(PASSWORD_CACHE_TABLE* table, unsigned age, time_t now) {
  table_required(table, __func__);
  // With age 600 and now 5000 the limit is 4400: an entry stored at 4400 is removed and one stored
  // at 4401 is kept.
  const time_t limit = now - static_cast<time_t>(age);
  int removed = 0;
  for (auto& chain : table->buckets) {
    const size_t before = chain.size();
    std::erase_if(chain, [limit](const PASSWORD_CACHE_ENTRY& e) { return e.time <= limit; });
    removed += static_cast<int>(before - chain.size());
  }
  return removed;
}

// ------------------------------------------------------------ the process-wide cache --

void password_cache_init() {
  // The table and its key are made before the lock is taken, so the lock is held only for the
  // swap.
  auto table = password_cache_create(options().password_cache_size);
  WriteLock guard(password_cache_lock);
  password_cache = std::move(table);
}

bool password_cache_enabled() {
  return options().password_cache_off == 0;
}

int check_password_cache(const char* user, const char* password) {
  ReadLock guard(password_cache_lock);
  if (!password_cache) return 0;
  return password_cache_search(password_cache.get(), user, password, std::time(nullptr));
}

void update_password_cache(const char* user, const char* password, int state) {
  // Switched off, nothing would ever read the entry: better not to keep it.
  if (!password_cache_enabled()) return;
  WriteLock guard(password_cache_lock);
  if (!password_cache) return;
  password_cache_purge(password_cache.get(), user, password);
  password_cache_insert(password_cache.get(), user, password, state, std::time(nullptr));
}

int password_cache_flush_user(const char* user) {
  WriteLock guard(password_cache_lock);
  if (!password_cache) return 0;
  return password_cache_user_remove(password_cache.get(), user);
}

void password_cache_clean(void*) {
  WriteLock guard(password_cache_lock);
  if (!password_cache) return;
  // A negative cache age is treated as 0, which expires every entry stored up to now.
  password_cache_expire(password_cache.get(),
                        static_cast<unsigned>(std::max(options().password_cache_age, 0)),
                        std::time(nullptr));
}

int password_cache_period() {
  // The floor of 1 keeps the timer period from being zero or negative.
  return std::max(options().password_cache_age, 1);
}

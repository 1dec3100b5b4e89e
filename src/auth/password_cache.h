// The password cache: back-end verdicts on user name and password pairs, so that a user who
// proved a password is not sent to PAM or the directory again on every request. One
// process-wide table, created at start-up and guarded by password_cache_lock (shared for
// lookups, exclusive for stores, flushes and expiry); the table operations themselves take no
// lock. Passwords are never held: each entry keeps a keyed hash of the pair, under a random key
// made when the table is created, so a memory dump yields nothing to try elsewhere.
#pragma once

#include <array>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/thread_safety.h"

// Entry states.
enum : int {
  PASSWORD_ACCEPTED = 1,
  PASSWORD_REFUSED = 2,
  // Refused for a name no back-end knew. A search reports it as PASSWORD_REFUSED, but for
  // PASSWORD_UNKNOWN_NAME_SECONDS only: a user just added to the directory or the system is
  // not to be turned away for a whole cache age.
  PASSWORD_UNKNOWN_NAME = 3,
};
constexpr time_t PASSWORD_UNKNOWN_NAME_SECONDS = 60;

struct PASSWORD_CACHE_ENTRY {
  time_t time = 0;  // when stored
  std::string user;
  std::array<unsigned char, 32> digest{};  // keyed hash of user and password
  int state = 0;
};

struct PASSWORD_CACHE_TABLE {
  int size = 0;
  // One chain per bucket, in insertion order.
  std::vector<std::vector<PASSWORD_CACHE_ENTRY>> buckets;
  std::array<unsigned char, 32> key{};
};

// A table of `buckets` chains (at least one) with a fresh random key.
std::unique_ptr<PASSWORD_CACHE_TABLE> password_cache_create(int buckets);
// Bucket of a user name; the password takes no part, so every password a user tried shares
// one chain.
unsigned password_cache_key(int buckets, const char* user);
// The state of the entry with exactly this pair at `now`, or 0.
int password_cache_search(const PASSWORD_CACHE_TABLE* table, const char* user, const char* password,
                          time_t now);
// Appends an entry stamped `now` (the caller purged any equal one first).
void password_cache_insert(PASSWORD_CACHE_TABLE* table, const char* user, const char* password,
                           int state, time_t now);
// Removes the first entry with exactly this pair.
void password_cache_purge(PASSWORD_CACHE_TABLE* table, const char* user, const char* password);
// Removes the first entry of this user, whatever its password: 1 when one was removed, else 0.
int password_cache_user_remove(PASSWORD_CACHE_TABLE* table, const char* user);
// Removes every entry stored at or before now - age; returns how many.
int password_cache_expire(PASSWORD_CACHE_TABLE* table, unsigned age, time_t now);

// ---------------------------------------------------------- the process-wide cache --

extern SharedMutex password_cache_lock;
extern std::unique_ptr<PASSWORD_CACHE_TABLE> password_cache GUARDED_BY(password_cache_lock);

// Creates the process-wide table with options().password_cache_size buckets (replacing any earlier
// one).
void password_cache_init();
// Whether verdicts are to be taken from the cache (-P 0:0 switches it off).
bool password_cache_enabled();
// The state of the pair in the process-wide cache now: PASSWORD_ACCEPTED, PASSWORD_REFUSED or 0.
int check_password_cache(const char* user, const char* password);
// Stores the verdict on the pair, replacing an earlier one.
void update_password_cache(const char* user, const char* password, int state);
// The "password" URL command's flush: removes the first entry of the user; 1 or 0.
int password_cache_flush_user(const char* user);
// Timer callback: removes the entries older than the cache age.
void password_cache_clean(void* unused);
// The period of that timer, in seconds (at least 1).
int password_cache_period();

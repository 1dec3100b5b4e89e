// LdapPool: the open directory connections kept for reuse, by domain, kind and endpoint. Its
// mutex guards the list only and is never held during a directory call.
#pragma once

#include <ctime>
#include <list>
#include <memory>
#include <string>

#include "core/thread_safety.h"

typedef struct ldap LDAP;

class LdapPool {
 public:
  // Kinds of pooled connections.
  enum : int {
    USER_BINDS = 0,  // bound as some user: good for the next user bind only
    SEARCH = 2,      // bound with the entry's bind DN: good for searches
  };
  ~LdapPool();
  // Keeps the connection; when the pool is full the oldest is closed first.
  void Add(LDAP* handle, const std::string& domain, int kind, const std::string& endpoint)
      EXCLUDES(lock_);
  // Takes out the first connection of at least `kind` for the domain (any case; any domain when
  // empty) and endpoint (any when empty); null when none.
  LDAP* Find(const std::string& domain, int kind, const std::string& endpoint) EXCLUDES(lock_);
  // Closes every connection (`all`), or those idle longer than the client pool time-out and
  // those beyond the pool's capacity.
  void Clean(bool all) EXCLUDES(lock_);
  size_t size() EXCLUDES(lock_);
  // max_threads / 20, at least one.
  static size_t capacity();

 private:
  struct Pooled {
    LDAP* handle;
    time_t added;
    std::string domain;
    int kind;
    std::string endpoint;
  };
  Mutex lock_;
  std::list<Pooled> list_ GUARDED_BY(lock_);
};

extern std::unique_ptr<LdapPool> ldappool;

// Unbinds and closes a directory connection; null is allowed.
void ldap_close_handle(LDAP* handle);

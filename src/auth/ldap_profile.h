// Directory servers: the `ldap` section with its entries, loading users and their groups from
// the directory into the DN cache, the request side's lookups of a user's DN and directory
// profiles (the names `groups` selectors test), and verifying a password by binding as the
// user. Entries are in ldap_entry.h, names and filters in ldap_names.h, the client calls in
// ldap_client.h, the DN cache in dn_cache.h, the pool of open connections in ldap_pool.h, the
// protection of bind passwords in bind_password.h, the pages in ldap_pages.h.
// Locks, in the order they may be taken: the section's read/write lock (guards the entries;
// held while the directory is searched or bound to), dn_cache_lock (the DN cache; exclusive for
// stores), the pool's mutex (its list only, never held during a directory call), key_lock in
// ldap_profile.cc (the bind-password key as last loaded and the file it came from).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "auth/dn_cache.h"
#include "auth/ldap_entry.h"
#include "config/section.h"
#include "config/values.h"
#include "core/thread_safety.h"

typedef struct ldap LDAP;
struct CONNECTION_T;
class Filebuf;

// ---------------------------------------------------------------- the section --

class LdapSection : public Section {
 public:
  LdapSection();
  // Empties the DN cache and the pool, rebuilds the entries (revealing their bind passwords)
  // and, when the section is enabled, loads the users of every entry that loads them all.
  void update() override REQUIRES(this);

  bool enabled_get() const { return enabled_mirror_.load(); }
  // Seconds any one directory operation may take.
  int timeout_get() const { return timeout_mirror_.load(); }

  // Loads every user of the valid entries that search them all.
  void ldap_init_routine() REQUIRES_SHARED(this);
  // Searches the directory for one name (the entries of its domain, first that knows it):
  // the number of entries found, -1 when no directory was asked or none answered.
  int re_check_dn_cache(const char* user) REQUIRES_SHARED(this);
  // Binds as the user: 1 accepted, 0 refused, -1 no directory answered.
  int authenticate(const char* user, const char* password, const char* dn) REQUIRES_SHARED(this);
  // The plain-text dump of the DN cache: login TAB DN [TAB profiles].
  void interface_page_sendldap(Filebuf* page) EXCLUDES(dn_cache_lock);

  // The key that protects bind passwords, made on first use when its file is missing. False
  // (logged) when there is none to be had. Takes the read lock to learn the key file, so a
  // reload cannot change the name under it.
  bool key_get(std::string* key) EXCLUDES(this);

  // Entries as last built.
  const std::vector<LdapAuth>& entries() const REQUIRES_SHARED(this) { return entries_; }

 private:
  // Users of one entry into the DN cache: `user` null loads all. The number of entries the
  // search returned, -11 when the search failed; `lost` is set when the connection failed.
  int load_users(LDAP* handle, const LdapAuth& entry, const char* user, bool* lost)
      EXCLUDES(dn_cache_lock);
  // A connection bound for searches (from the pool or new); null when none could be had.
  LDAP* search_connection(const LdapAuth& entry, bool fresh);
  // The key file the global field names, else the default beside the configuration file.
  std::string key_path() REQUIRES_SHARED(this);
  // key_get for a known key file, through the cache of the last key read.
  bool key_load(const std::string& path, std::string* key);

  std::atomic<bool> enabled_mirror_{false};
  std::atomic<int> timeout_mirror_{5};
  std::vector<LdapAuth> entries_ GUARDED_BY(this);
};

extern LdapSection* ldap_section;

// ---------------------------------------------------------------- the request side --

// Whether a directory is in use: the section exists and is enabled.
bool ldap_enabled();
// Looks the user up in the DN cache (and the directory when needed) and sets the connection's
// `dn` and `groups`; the number of components of the DN, or -1 when LDAP is off or the user is
// not known.
int set_connection_dn(const char* user, CONNECTION_T* connection);
// 0 with the DN and profiles when the user is (or after a directory search becomes) known;
// otherwise -1.
int check_dn_cache(const char* user, std::string* dn, StringList* profiles);
// The directory's verdict on the password of the connection's DN: 1 accepted, 0 refused, -1 no
// answer (LDAP off, no DN, no server reachable). An empty password is refused without asking,
// since the directory would take it for an anonymous bind and say yes.
int auth_ldap(const char* user, const char* password, CONNECTION_T* connection);
const char* quorvelin_ldaperror(int result);

// At start-up, with the section there: creates the pool and adds the periodic timer below.
void ldap_configure();
// The timer: with LDAP off every pooled connection closes and the DN cache empties; with it on
// idle connections close, entries older than the cache age go (they are looked up again when
// next needed) and the entries that load every user are loaded afresh.
void ldap_configure(void* unused);

// Directory servers: the `ldap` section and its entries, the DN cache that maps login names to
// their DN and directory profiles (the names `groups` selectors test), loading users and groups
// into it, and verifying a password by binding as the user. The pool of open connections is in
// ldap_pool.h, the protection of bind passwords in bind_password.h, the pages in ldap_pages.h.
// Locks, in the order they may be taken: the section's read/write lock (entries; held while the
// directory is searched or bound to), dn_cache_lock (the DN cache; exclusive for stores), the
// pool's mutex (its list only, never held during a directory call), the key's mutex.
#pragma once

#include <atomic>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/section.h"
#include "config/values.h"
#include "http/cgimap.h"

typedef struct ldap LDAP;
struct CONNECTION_T;
class Filebuf;

// Domain recorded for a login whose entry serves no named domain.
inline constexpr char LDAP_NO_DOMAIN[] = "_NA_";

// A user's directory profiles, the names `groups` selectors test, come from group entries: each
// group the user is a member of gives its naming component ("cn=Sales") and its whole DN with
// ';' between the components ("cn=Sales;ou=Groups;dc=corp"), since commas already separate the
// names of a selector. The components of the user's own DN are kept too, behind this prefix
// ("dn:ou=Staff"): no group name can begin so (an attribute name holds no ':'), so where a
// user's entry sits never passes for membership of a group.
inline constexpr char LDAP_OWN_DN_PREFIX[] = "dn:";

// One directory entry of the section, with its bind password revealed.
class LdapAuth {
 public:
  bool enabled = false;
  std::string comment;
  std::string excluded_host;
  std::string server;  // host; "ldap://host" with `ssl` asks for StartTLS on the plain port
  int port = 389;
  bool ssl = false;
  int reserved = 0;
  int max_entries = 0;
  std::string user_filter;
  std::string group_filter;
  std::string bind_dn;
  std::string bind_password;
  std::string base_dn;
  std::string ldap_domain;
  StringList login_attributes;
  StringList group_attributes;

  bool valid = false;
  // 1: users are searched one at a time as they appear; above 1: the refresh loads them all.
  int search_mode = 1;

  LdapAuth() = default;
  // `password_ok` false: the stored bind password could not be revealed, so the entry cannot
  // search and is not valid.
  LdapAuth(const FieldVector& fields, std::string password, bool password_ok);

  // The host without a scheme.
  std::string host() const;
  // TLS after connecting on the plain port rather than from the first byte.
  bool starttls() const;
  // What a pooled connection to this entry is known by.
  std::string endpoint() const;
};

// ---------------------------------------------------------------- names and filters --

// The domain a login name carries: after the first '@'; else before the first '\'; else, for
// a DN-like text with a ',', the part from the first "dc=" (any case); else "".
std::string get_user_domain(const char* name);
// The components of a DN ("CN=Ann", "OU=Staff", "DC=corp"), escapes kept; empty for text
// that is not a DN.
StringList dn_components(const char* dn);
// The names a group's DN gives its members (see LDAP_OWN_DN_PREFIX); none for text that is not
// a DN.
StringList ldap_group_names(const char* group_dn);
// A value made safe for a search filter: '*', '(', ')', '\' and the zero byte become "\xx".
std::string ldap_filter_escape(std::string_view value);
// The user search filter of an entry: "(" user_filter "(|" one "(attribute=value)" per login
// attribute and name ")" ")", every name escaped; with no names, every user ("*").
std::string ldap_user_filter(const LdapAuth& entry, const std::vector<std::string>& names);
// The values a login attribute may hold for a name as typed: the name, and for "ann@corp" or
// "corp\ann" also "ann" and "ann@corp".
std::vector<std::string> ldap_search_names(const char* user);

// ---------------------------------------------------------------- the DN cache --

// What the directory says about one login.
struct LdapUser {
  std::string login;
  std::string dn;
  std::string domain;  // the entry's ldap_domain, or LDAP_NO_DOMAIN
  StringList profiles;
};

struct DN_CACHE_ENTRY : LdapUser {
  time_t time = 0;
};

struct DN_CACHE_TABLE {
  int size = 0;
  std::vector<std::vector<DN_CACHE_ENTRY>> buckets;  // chains in insertion order
  // Names the directory was asked about and did not know (or could not be asked), in lower
  // case, with the time until which they are not asked about again.
  std::map<std::string, time_t> misses;
};

constexpr int DN_CACHE_BUCKETS = 8111;
// The longest a name the directory did not know is not asked about again: a user just added
// to the directory waits no longer than this.
constexpr time_t DN_CACHE_MISS_SECONDS = 60;

extern std::unique_ptr<DN_CACHE_TABLE> dn_cache;
extern std::shared_mutex dn_cache_lock;

void dn_cache_init();
unsigned dn_cache_key(int buckets, const char* name);
// Table operations; the caller holds dn_cache_lock.
std::unique_ptr<DN_CACHE_TABLE> dn_cache_create(int buckets);
// Replaces the entry with the same login and DN (any case) by the record.
void dn_cache_store(DN_CACHE_TABLE* table, const LdapUser& user, time_t now);
// "ann@corp" and "corp\ann" find login ann of domain corp, "ann" the first login ann; any case.
const DN_CACHE_ENTRY* dn_cache_find(const DN_CACHE_TABLE* table, const char* name);
// Remembers at `now` that the directory did not know `name` (any case): for
// DN_CACHE_MISS_SECONDS, or for `age` when that is shorter.
void dn_cache_miss_add(DN_CACHE_TABLE* table, const char* name, time_t now, time_t age);
// Whether `name` (any case) is remembered as unknown at `now`.
bool dn_cache_missed(const DN_CACHE_TABLE* table, const char* name, time_t now);
// Removes the entries stored at or before now - age and the misses that ran out.
int dn_cache_expire(DN_CACHE_TABLE* table, unsigned age, time_t now);
void dn_cache_clear(DN_CACHE_TABLE* table);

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

  // Loads every user of the valid entries that search them all; the caller holds the lock.
  void ldap_init_routine();
  // Searches the directory for one name (the entries of its domain, first that knows it):
  // the number of entries found, -1 when no directory was asked or none answered.
  int re_check_dn_cache(const char* user);
  // Binds as the user: 1 accepted, 0 refused, -1 no directory answered.
  int authenticate(const char* user, const char* password, const char* dn);
  // The plain-text dump of the DN cache: login TAB DN [TAB profiles].
  void interface_page_sendldap(Filebuf* page);

  // The key that protects bind passwords, made on first use when its file is missing. False
  // (logged) when there is none to be had. Takes the read lock to learn the key file, so a
  // reload cannot change the name under it.
  bool key_get(std::string* key) EXCLUDES(this);

  // Entries as last built; the caller holds the lock.
  const std::vector<LdapAuth>& entries() const { return entries_; }

 private:
  // Users of one entry into the DN cache: `user` null loads all. The number of entries the
  // search returned, -11 when the search failed; `lost` is set when the connection failed.
  int load_users(LDAP* handle, const LdapAuth& entry, const char* user, bool* lost);
  // A connection bound for searches (from the pool or new); null when none could be had.
  LDAP* search_connection(const LdapAuth& entry, bool fresh);
  // The key file the global field names, else the default beside the configuration file.
  std::string key_path() REQUIRES_SHARED(this);
  // key_get for a known key file, through the cache of the last key read.
  bool key_load(const std::string& path, std::string* key);

  std::atomic<bool> enabled_mirror_{false};
  std::atomic<int> timeout_mirror_{5};
  std::vector<LdapAuth> entries_;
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

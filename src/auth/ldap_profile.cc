#include "auth/ldap_profile.h"

#include <ldap.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "auth/basic_auth.h"
#include "auth/bind_password.h"
#include "auth/ldap_client.h"
#include "auth/ldap_names.h"
#include "auth/ldap_pool.h"
#include "auth/password_cache.h"
#include "base/c_string.h"
#include "base/filebuf.h"
#include "config/field_table.h"
#include "core/log.h"
#include "core/options.h"
#include "core/threads.h"
#include "core/timers.h"
#include "http/connection.h"

LdapSection* ldap_section = nullptr;

namespace {

// The section reads its global values itself (update, key_path).
const FieldAccessors kGlobalFields{
    {"enabled", Field::BOOL},
    {"timeout", Field::INT},
    {"key_file", Field::STRING},
};

constexpr size_t kMaxAttributes = 10;
constexpr size_t kDnMax = 2047;
constexpr size_t kProfilesTextMax = 4095;
constexpr int kDefaultAge = 600;
constexpr const char* kKeyFileName = "ldap.key";

// The bind-password key as last loaded and the file it came from: read once rather than for
// every sealed password of every update.
Mutex key_lock;
std::string key_cache GUARDED_BY(key_lock);
std::string key_cache_path GUARDED_BY(key_lock);

const char* or_na(const std::string& text) {
  return text.empty() ? LDAP_NO_DOMAIN : text.c_str();
}

int cache_age() {
  return options().password_cache_age > 0 ? options().password_cache_age : kDefaultAge;
}

// Adds a login to the records collected from one search, once per login, DN and domain.
void add_user(std::vector<LdapUser>& users, const std::string& login, const std::string& dn,
              const std::string& domain) {
  for (const LdapUser& u : users) {
    if (ascii_iequals(u.login, login) && ascii_iequals(u.dn, dn) &&
        ascii_iequals(u.domain, domain)) {
      putlog(LOG_DEBUG | LOG_SECURITY,
             "%s: already added Loginattribute: [%s] UDN: [%s] domain: [%s]", "ldap", login.c_str(),
             dn.c_str(), domain.c_str());
      return;
    }
  }
  putlog(LOG_DEBUG | LOG_SECURITY, "%s: adding Loginattribute: [%s] UDN: [%s] domain: [%s]", "ldap",
         login.c_str(), dn.c_str(), domain.c_str());
  LdapUser user{login, dn, domain, {}};
  for (const std::string& component : dn_components(dn.c_str()))
    profile_add(user.profiles, LDAP_OWN_DN_PREFIX + component, false);
  users.push_back(std::move(user));
}

// The names of a group join the profiles of the records naming `member` (a DN or a login).
void add_group(std::vector<LdapUser>& users, const std::string& member, const std::string& group) {
  const StringList names = ldap_group_names(group.c_str());
  for (LdapUser& u : users) {
    if (!ascii_iequals(u.dn, member) && !ascii_iequals(u.login, member)) continue;
    for (const std::string& name : names) {
      if (profile_add(u.profiles, name, false))
        putlog(LOG_DEBUG | LOG_SECURITY,
               "%s: adding LDAP profile: [%s] to Loginattribute: [%s] domain: [%s]", "ldap",
               name.c_str(), u.login.c_str(), u.domain.c_str());
    }
  }
}

}  // namespace

// ==================================================================== the section ==

LdapSection::LdapSection() : Section("ldap", 0) {
  fields_bind("global", kGlobalFields);
  fields_bind("ldap", ldap_entry_fields);
}

std::string LdapSection::key_path() {
  const std::string& configured = field_named(global_fields, "key_file").text;
  if (!configured.empty()) return configured;
  const std::string config(options().config_file);
  if (config.empty()) return "";
  const size_t slash = config.find_last_of('/');
  return (slash == std::string::npos ? std::string(".") : config.substr(0, slash)) + "/" +
         kKeyFileName;
}

bool LdapSection::key_get(std::string* key) {
  std::string path;
  {
    ReadGuard guard(*this);
    path = key_path();
  }
  return key_load(path, key);
}

bool LdapSection::key_load(const std::string& path, std::string* key) {
  MutexLock guard(key_lock);
  if (!key_cache.empty() && key_cache_path == path) {
    *key = key_cache;
    return true;
  }
  std::string why;
  if (path.empty() || !ldap_key_load(path, key, &why)) {
    putlog(LOG_ERROR | LOG_SECURITY, "LDAP: no key for bind passwords in %s: %s",
           path.empty() ? "(none)" : path.c_str(),
           path.empty() ? "no key file named" : why.c_str());
    return false;
  }
  key_cache = *key;
  key_cache_path = path;
  return true;
}

void LdapSection::update() {
  enabled_mirror_ = field_named(global_fields, "enabled").int_value != 0;
  timeout_mirror_ = std::max(field_named(global_fields, "timeout").int_value, 1);
  {
    WriteLock guard(dn_cache_lock);
    if (dn_cache) dn_cache_clear(dn_cache.get());
  }
  if (!ldappool) ldappool = std::make_unique<LdapPool>();
  ldappool->Clean(true);

  entries_.clear();
  std::string key;
  bool have_key = false;
  bool key_tried = false;
  for (const Item& item : subsection_get("ldap")->items) {
    const std::string& stored = field_named(item.fields, "bind_password").text;
    std::string password;
    bool ok = true;
    if (stored.rfind(BIND_PASSWORD_PREFIX, 0) == 0) {
      if (!key_tried) {
        have_key = key_load(key_path(), &key);
        key_tried = true;
      }
      ok = have_key && bind_password_reveal(stored, key, &password);
      if (have_key && !ok)
        putlog(LOG_ERROR | LOG_SECURITY,
               "LDAP: the bind password of entry %s does not open with the key",
               field_named(item.fields, "comment").text.c_str());
    } else {
      password = stored;
    }
    entries_.emplace_back(item.fields, std::move(password), ok);
  }
  OPENSSL_cleanse(key.data(), key.size());
  if (enabled_mirror_) ldap_init_routine();
}

LDAP* LdapSection::search_connection(const LdapAuth& e, bool fresh) {
  if (!fresh && ldappool) {
    if (LDAP* pooled = ldappool->Find(e.ldap_domain, LdapPool::SEARCH, e.endpoint())) return pooled;
  }
  LDAP* handle = get_simple_ld(e, timeout_get());
  if (handle == nullptr) return nullptr;
  if (!e.bind_dn.empty()) {
    const int rc = quorvelin_ldap_bind(handle, e.bind_dn, e.bind_password);
    if (rc != LDAP_SUCCESS) {
      log_connection_failure(handle, rc, "search bind refused by", e);
      ldap_close_handle(handle);
      return nullptr;
    }
  }
  return handle;
}

int LdapSection::load_users(LDAP* handle, const LdapAuth& e, const char* user, bool* lost) {
  *lost = false;
  if (e.login_attributes.empty()) {
    putlog(LOG_ERROR | LOG_SECURITY, "Error %s ",
           "in Ldap Rule atleast 1 Login attribute required");
    return -1;
  }
  if (handle == nullptr) {
    putlog(LOG_ERROR | LOG_SECURITY, "Error %s ", "in obtaining Ldap Pointer to proceed");
    return -1;
  }
  const std::string filter =
      ldap_user_filter(e, user != nullptr ? ldap_search_names(user) : std::vector<std::string>{});
  putlog(LOG_DEBUG | LOG_SECURITY, "bind_filter: [%s]", filter.c_str());
  std::vector<std::string> requested;
  for (const StringList* list : {&e.login_attributes, &e.group_attributes})
    for (const std::string& a : *list)
      if (requested.size() < kMaxAttributes) requested.push_back(a);
  std::vector<char*> attributes;
  for (size_t i = 0; i < requested.size(); ++i) {
    putlog(LOG_DEBUG | LOG_SECURITY, "user search Requested Attributes: %d# %s",
           static_cast<int>(i), requested[i].c_str());
    attributes.push_back(const_cast<char*>(requested[i].c_str()));
  }
  attributes.push_back(nullptr);

  struct timeval limit = {timeout_get(), 0};
  const int size_limit =
      user != nullptr ? 0 : (e.max_entries < 1 ? LDAP_DEFAULT_SIZE_LIMIT : e.max_entries);
  LDAPMessage* result = nullptr;
  int rc = ldap_search_ext_s(handle, e.base_dn.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                             attributes.data(), 0, nullptr, nullptr, &limit, size_limit, &result);
  if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
    putlog(LOG_ERROR | LOG_SECURITY, "[LDAP:%d:%s] user search [%s] under [%s] pMsg is %s", rc,
           ldap_err2string(rc), filter.c_str(), e.base_dn.c_str(), result ? "Not NULL" : "NULL");
    *lost = connection_lost(rc);
    if (result == nullptr) return -11;
  }
  const int found = result != nullptr ? ldap_count_entries(handle, result) : 0;
  putlog(LOG_DEBUG | LOG_SECURITY, "user search returned %d matching entries", found);

  std::vector<LdapUser> users;
  for (LDAPMessage* entry = ldap_first_entry(handle, result); entry != nullptr;
       entry = ldap_next_entry(handle, entry)) {
    const std::string dn = entry_dn(handle, entry);
    if (dn.empty() || dn.size() > kDnMax) continue;
    for (const std::string& attribute : e.login_attributes) {
      for (const std::string& value : attribute_values(handle, entry, attribute.c_str())) {
        putlog(LOG_DEBUG | LOG_SECURITY, "UserDN: %s found value for Login attribute: %s",
               dn.c_str(), value.c_str());
        const size_t at = value.find('@');
        if (at == std::string::npos) {
          add_user(users, value, dn, or_na(e.ldap_domain));
        } else if (e.ldap_domain.empty() || ascii_iequals(value.substr(at + 1), e.ldap_domain)) {
          add_user(users, value.substr(0, at), dn, value.substr(at + 1));
        }
      }
    }
    if (!e.group_filter.empty()) continue;
    for (const std::string& attribute : e.group_attributes) {
      putlog(LOG_DEBUG | LOG_SECURITY, "searching for group info: %s", attribute.c_str());
      for (const std::string& group : attribute_values(handle, entry, attribute.c_str())) {
        putlog(LOG_DEBUG | LOG_SECURITY, "User: [%s] Groupname: [%s]", dn.c_str(), group.c_str());
        add_group(users, dn, group);
      }
    }
  }
  if (result != nullptr) ldap_msgfree(result);
  putlog(LOG_SECURITY, "ldap: entries returned [%d] refreshed [%d]", found,
         static_cast<int>(users.size()));

  if (!e.group_filter.empty() && !users.empty()) {
    const std::string groups_filter = group_search_filter(e, users, user != nullptr);
    putlog(LOG_DEBUG | LOG_SECURITY, "GROUP FILTER: %s", groups_filter.c_str());
    std::vector<char*> group_attributes;
    for (const std::string& a : e.group_attributes)
      group_attributes.push_back(const_cast<char*>(a.c_str()));
    group_attributes.push_back(nullptr);
    LDAPMessage* groups = nullptr;
    rc = ldap_search_ext_s(handle, e.base_dn.c_str(), LDAP_SCOPE_SUBTREE, groups_filter.c_str(),
                           group_attributes.data(), 0, nullptr, nullptr, &limit, 0, &groups);
    if (rc != LDAP_SUCCESS && rc != LDAP_SIZELIMIT_EXCEEDED) {
      putlog(LOG_ERROR | LOG_SECURITY, "%d: %s", rc, ldap_err2string(rc));
      *lost = *lost || connection_lost(rc);
    }
    putlog(LOG_DEBUG | LOG_SECURITY, "group num_entries_returned: %d",
           groups != nullptr ? ldap_count_entries(handle, groups) : 0);
    for (LDAPMessage* g = ldap_first_entry(handle, groups); g != nullptr;
         g = ldap_next_entry(handle, g)) {
      const std::string group_dn = entry_dn(handle, g);
      for (const std::string& attribute : e.group_attributes)
        for (const std::string& member : attribute_values(handle, g, attribute.c_str()))
          add_group(users, member, group_dn);
    }
    if (groups != nullptr) ldap_msgfree(groups);
  }

  if (!users.empty()) {
    const time_t now = std::time(nullptr);
    WriteLock guard(dn_cache_lock);
    if (!dn_cache) dn_cache = dn_cache_create(DN_CACHE_BUCKETS);
    for (const LdapUser& u : users) dn_cache_store(dn_cache.get(), u, now);
  }
  return found;
}

void LdapSection::ldap_init_routine() {
  for (const LdapAuth& e : entries_) {
    if (!e.valid || e.search_mode <= 1) continue;
    for (bool fresh : {false, true}) {
      LDAP* handle = search_connection(e, fresh);
      if (handle == nullptr) break;
      bool lost = false;
      load_users(handle, e, nullptr, &lost);
      if (lost) {
        ldap_close_handle(handle);
        continue;
      }
      ldappool->Add(handle, e.ldap_domain, LdapPool::SEARCH, e.endpoint());
      break;
    }
  }
}

int LdapSection::re_check_dn_cache(const char* user) {
  const std::string domain = get_user_domain(user);
  bool asked = false;
  for (const LdapAuth& e : entries_) {
    putlog(LOG_DEBUG | LOG_SECURITY, "LDAP: entry domain:[%s] entry basedn:[%s]",
           or_na(e.ldap_domain), or_na(e.base_dn));
    if (!e.valid || (!domain.empty() && !ascii_iequals(domain, e.ldap_domain))) continue;
    for (bool fresh : {false, true}) {
      LDAP* handle = search_connection(e, fresh);
      if (handle == nullptr) break;
      bool lost = false;
      const int found = load_users(handle, e, user, &lost);
      if (lost) {
        ldap_close_handle(handle);
        continue;
      }
      ldappool->Add(handle, e.ldap_domain, LdapPool::SEARCH, e.endpoint());
      asked = true;
      if (found > 0) return found;
      break;
    }
  }
  return asked ? 0 : -1;
}

int LdapSection::authenticate(const char* user, const char* password, const char* dn) {
  const std::string domain = get_user_domain(user);
  bool refused = false;
  for (const LdapAuth& e : entries_) {
    if (!e.valid) continue;
    putlog(LOG_DEBUG | LOG_SECURITY,
           "user domain:[%s] entry domain:[%s]  user basedn:[%s] entry basedn:[%s]", or_na(domain),
           or_na(e.ldap_domain), dn, or_na(e.base_dn));
    if (!domain.empty() && !ascii_iequals(domain, e.ldap_domain)) continue;
    // A pooled connection may have been closed by the server meanwhile: then a new one.
    for (bool fresh : {false, true}) {
      LDAP* handle =
          fresh ? nullptr : ldappool->Find(e.ldap_domain, LdapPool::USER_BINDS, e.endpoint());
      if (handle == nullptr && !fresh) continue;
      if (handle == nullptr) handle = get_simple_ld(e, timeout_get());
      if (handle == nullptr) break;
      const int rc = quorvelin_ldap_bind(handle, dn, password);
      if (connection_lost(rc)) {
        log_connection_failure(handle, rc, "bind failed with", e);
        ldap_close_handle(handle);
        continue;
      }
      // Whatever the verdict, the connection is now bound as (or refused for) this user and
      // serves only further user binds.
      ldappool->Add(handle, e.ldap_domain, LdapPool::USER_BINDS, e.endpoint());
      if (rc == LDAP_SUCCESS) {
        putlog(LOG_SECURITY, "LDAP: authentication %s: user[%s]", "succeeded", user);
        return 1;
      }
      putlog(LOG_SECURITY | LOG_WARNING, "LDAP: authentication %s: user[%s]", "failed", user);
      refused = true;
      break;
    }
  }
  return refused ? 0 : -1;
}

void LdapSection::interface_page_sendldap(Filebuf* page) {
  ReadLock guard(dn_cache_lock);
  if (!dn_cache) return;
  for (const auto& chain : dn_cache->buckets) {
    for (const DN_CACHE_ENTRY& e : chain) {
      std::string line = e.login + "\t" + e.dn;
      if (!e.profiles.empty()) {
        std::string joined;
        for (const std::string& p : e.profiles) joined += (joined.empty() ? "" : ",") + p;
        if (joined.size() > kProfilesTextMax) joined.resize(kProfilesTextMax);
        line += "\t" + joined;
      }
      page->Add(line + "\n");
    }
  }
}

// ================================================================ the request side ==

int check_dn_cache(const char* user, std::string* dn, StringList* profiles) {
  auto lookup = [&]() {
    ReadLock guard(dn_cache_lock);
    const DN_CACHE_ENTRY* e = dn_cache_find(dn_cache.get(), user);
    if (e == nullptr) return false;
    *dn = e->dn.substr(0, kDnMax);
    *profiles = e->profiles;
    return true;
  };
  if (lookup()) return 0;
  {
    ReadLock guard(dn_cache_lock);
    if (dn_cache_missed(dn_cache.get(), user, std::time(nullptr))) return -1;
  }
  if (ldap_section == nullptr) return -1;
  int searched;
  {
    Section::ReadGuard guard(*ldap_section);
    searched = ldap_section->re_check_dn_cache(user);
  }
  if (searched > 0 && lookup()) return 0;
  // Not asking again for every request of someone the directory does not know (or while it
  // does not answer) keeps a PAM user's requests, and everybody's while the directory is
  // down, from waiting on it.
  WriteLock guard(dn_cache_lock);
  if (dn_cache) dn_cache_miss_add(dn_cache.get(), user, std::time(nullptr), cache_age());
  return -1;
}

bool ldap_enabled() {
  return ldap_section != nullptr && ldap_section->enabled_get();
}

int set_connection_dn(const char* user, CONNECTION_T* c) {
  c->dn.clear();
  c->groups.clear();
  if (!ldap_enabled() || !c_str_given(user) ||
      // Longer names are refused before any back-end is asked, so the directory need not be.
      std::strlen(user) > BASIC_FIELD_MAX)
    return -1;
  std::string dn;
  StringList profiles;
  if (check_dn_cache(user, &dn, &profiles) != 0) {
    putlog(LOG_SECURITY | LOG_WARNING, "LDAP: [IP:%s] DN not found for user %s", client_ip(c),
           user);
    return -1;
  }
  c->dn = dn;
  c->groups = std::move(profiles);
  return static_cast<int>(dn_components(dn.c_str()).size());
}

const char* quorvelin_ldaperror(int result) {
  switch (result) {
    case 0:
      return "Authentication failed";
    case 1:
      return "Authentication successful";
    case -1:
      return "Authentication could not be performed";
    default:
      return "OK";
  }
}

int auth_ldap(const char* user, const char* password, CONNECTION_T* c) {
  if (!ldap_enabled()) return -1;
  int result;
  if (c->dn.empty()) {
    result = -1;
  } else if (!c_str_given(password)) {
    result = 0;
  } else {
    Section::ReadGuard guard(*ldap_section);
    result = ldap_section->authenticate(user, password, c->dn.c_str());
  }
  putlog(result < 1 ? LOG_SECURITY | LOG_WARNING : LOG_SECURITY, "LDAP: %s",
         quorvelin_ldaperror(result));
  return result;
}

void ldap_configure() {
  if (ldap_section == nullptr) return;
  if (!ldappool) ldappool = std::make_unique<LdapPool>();
  bool no_table;
  {
    ReadLock guard(dn_cache_lock);
    no_table = !dn_cache;
  }
  if (no_table) dn_cache_init();
  const int period = options().password_cache_age > 0 ? options().password_cache_age : kDefaultAge;
  if (global.timers != nullptr)
    timers_add(global.timers, period, 1, static_cast<void (*)(void*)>(ldap_configure), nullptr);
}

void ldap_configure(void*) {
  if (ldap_section == nullptr) return;
  if (!ldap_section->enabled_get()) {
    if (ldappool) ldappool->Clean(true);
    WriteLock guard(dn_cache_lock);
    if (dn_cache) dn_cache_clear(dn_cache.get());
    return;
  }
  if (ldappool) ldappool->Clean(false);
  {
    WriteLock guard(dn_cache_lock);
    if (dn_cache)
      dn_cache_expire(dn_cache.get(), static_cast<unsigned>(cache_age()), std::time(nullptr));
  }
  Section::ReadGuard guard(*ldap_section);
  ldap_section->ldap_init_routine();
}

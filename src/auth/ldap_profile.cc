#include "auth/ldap_profile.h"

#include <fcntl.h>
#include <ldap.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "auth/basic_auth.h"
#include "auth/bind_password.h"
#include "auth/ldap_pool.h"
#include "auth/password_cache.h"
#include "base/base64.h"
#include "base/c_string.h"
#include "base/filebuf.h"
#include "base/html_escape.h"
#include "base/secret_equals.h"
#include "config/field_table.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/options.h"
#include "core/threads.h"
#include "core/timers.h"
#include "http/connection.h"
#include "net/ssl.h"

LdapSection* ldap_section = nullptr;
std::unique_ptr<DN_CACHE_TABLE> dn_cache;
std::shared_mutex dn_cache_lock;

namespace {

// The section reads its global values itself (update, key_path).
const FieldAccessors kGlobalFields{
    {"enabled", Field::BOOL},
    {"timeout", Field::INT},
    {"key_file", Field::STRING},
};

// The bind password is read by update(), which opens a sealed one with the key first.
const FieldTable<LdapAuth> kDirectoryFields{
    {"enabled", Field::BOOL, &LdapAuth::enabled},
    {"comment", Field::STRING, &LdapAuth::comment},
    {"excluded_host", Field::STRING, &LdapAuth::excluded_host},
    {"server", Field::STRING, &LdapAuth::server},
    {"port", Field::INT, &LdapAuth::port},
    {"ssl", Field::BOOL, &LdapAuth::ssl},
    {"reserved", Field::INT, &LdapAuth::reserved},
    {"max_entries", Field::INT, &LdapAuth::max_entries},
    {"user_filter", Field::STRING, &LdapAuth::user_filter},
    {"group_filter", Field::STRING, &LdapAuth::group_filter},
    {"bind_dn", Field::STRING, &LdapAuth::bind_dn},
    {"bind_password", Field::STRING},
    {"base_dn", Field::STRING, &LdapAuth::base_dn},
    {"ldap_domain", Field::STRING, &LdapAuth::ldap_domain},
    {"login_attributes", Field::STRING_LIST, &LdapAuth::login_attributes},
    {"group_attributes", Field::STRING_LIST, &LdapAuth::group_attributes},
};

constexpr int kDefaultSizeLimit = 1024;
constexpr size_t kMaxAttributes = 10;
constexpr size_t kDnMax = 2047;
constexpr size_t kProfilesTextMax = 4095;
constexpr int kDefaultAge = 600;
constexpr size_t kMissesMax = 10000;
constexpr const char* kKeyFileName = "ldap.key";

std::mutex key_lock;
std::string key_cache;       // guarded by key_lock
std::string key_cache_path;  // the file key_cache came from

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool given(const char* text) {
  return text != nullptr && *text != '\0';
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const char* or_na(const std::string& text) {
  return text.empty() ? LDAP_NO_DOMAIN : text.c_str();
}

int cache_age() {
  return options().password_cache_age > 0 ? options().password_cache_age : kDefaultAge;
}

// The login and domain of a name as typed: "ann@corp" and "corp\ann" both give ann and corp.
void split_login(const char* name, std::string* login, std::string* domain) {
  const std::string text(name);
  size_t at = text.find('@');
  if (at != std::string::npos) {
    *login = text.substr(0, at);
    *domain = text.substr(at + 1);
    return;
  }
  size_t backslash = text.find('\\');
  if (backslash != std::string::npos) {
    *login = text.substr(backslash + 1);
    *domain = text.substr(0, backslash);
    return;
  }
  *login = text;
  domain->clear();
}

// ------------------------------------------------------------------ directory calls --

std::string diagnostic(LDAP* handle) {
  char* text = nullptr;
  std::string out;
  if (handle != nullptr && ldap_get_option(handle, LDAP_OPT_DIAGNOSTIC_MESSAGE, &text) == 0 &&
      text != nullptr) {
    out = text;
    ldap_memfree(text);
  }
  return out;
}

// A result that says the connection itself is gone or never answered, rather than a verdict.
bool connection_lost(int rc) {
  return rc < 0 || rc == LDAP_UNAVAILABLE || rc == LDAP_BUSY;
}

void log_connection_failure(LDAP* handle, int rc, const char* what, const LdapAuth& e) {
  const std::string why = diagnostic(handle);
  putlog(LOG_ERROR | LOG_SECURITY, "[LDAP:%d:%s] %s %s:%d%s%s", rc, ldap_err2string(rc), what,
         e.host().c_str(), e.port, why.empty() ? "" : ": ", why.c_str());
}

LDAP* get_ld(const LdapAuth& e, int timeout, bool verify);

// Why a TLS connection to the entry failed: the directory library says little, so the
// server's certificate is fetched over a connection that does not check it (and is closed
// again without a word sent) and checked the way the proxy checks every server.
std::string tls_failure_reason(const LdapAuth& e, int timeout) {
  LDAP* handle = get_ld(e, timeout, false);
  if (handle == nullptr) return "no TLS handshake at all";
  struct berval der = {0, nullptr};
  std::string reason = "the server sent no certificate";
  if (ldap_get_option(handle, LDAP_OPT_X_TLS_PEERCERT, &der) == LDAP_OPT_SUCCESS &&
      der.bv_val != nullptr) {
    reason = ssl_certificate_problem(std::string_view(der.bv_val, der.bv_len), e.host().c_str());
    if (reason.empty()) reason = "the certificate verifies; the TLS failure lies elsewhere";
    ber_memfree(der.bv_val);
  }
  ldap_close_handle(handle);
  return "certificate not accepted: " + reason;
}

// A connection to the entry's server with the protocol settings, limits and time-outs; TLS
// with the server's certificate verified when the entry asks for it. Null (logged) on failure.
LDAP* get_simple_ld(const LdapAuth& e, int timeout) {
  return get_ld(e, timeout, true);
}

// `verify` false only to diagnose a failure: such a connection is never bound.
LDAP* get_ld(const LdapAuth& e, int timeout, bool verify) {
  const bool tls_first = e.ssl && !e.starttls();
  const std::string uri =
      std::string(tls_first ? "ldaps://" : "ldap://") + e.host() + ":" + std::to_string(e.port);
  LDAP* handle = nullptr;
  int rc = ldap_initialize(&handle, uri.c_str());
  if (rc != LDAP_SUCCESS || handle == nullptr) {
    putlog(LOG_ERROR | LOG_SECURITY, "ldap_init: [LDAP:%d:%s]", rc, ldap_err2string(rc));
    return nullptr;
  }
  int version = LDAP_VERSION3;
  rc = ldap_set_option(handle, LDAP_OPT_PROTOCOL_VERSION, &version);
  if (rc != LDAP_OPT_SUCCESS) {
    putlog(LOG_ERROR | LOG_SECURITY, "[LDAP:%d:%s] incompatible version, server %s:%d", rc,
           ldap_err2string(rc), e.host().c_str(), e.port);
    ldap_close_handle(handle);
    return nullptr;
  }
  // Referrals would be followed with the credentials of this bind to whatever server they name.
  ldap_set_option(handle, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  struct timeval limit = {std::max(timeout, 1), 0};
  ldap_set_option(handle, LDAP_OPT_NETWORK_TIMEOUT, &limit);
  ldap_set_option(handle, LDAP_OPT_TIMEOUT, &limit);

  int size_limit = e.max_entries < 1 ? kDefaultSizeLimit : e.max_entries;
  int server_limit = 0;
  if (ldap_get_option(handle, LDAP_OPT_SIZELIMIT, &server_limit) == LDAP_OPT_SUCCESS &&
      server_limit > 0 && server_limit < size_limit) {
    putlog(LOG_DEBUG | LOG_SECURITY, "[LDAP: max record query limit] supported: %d, server %s:%d",
           server_limit, e.host().c_str(), e.port);
    size_limit = server_limit;
  }
  ldap_set_option(handle, LDAP_OPT_SIZELIMIT, &size_limit);
  int time_limit =
      options().client_pool_timeout > 0 ? options().client_pool_timeout : std::max(timeout, 1);
  rc = ldap_set_option(handle, LDAP_OPT_TIMELIMIT, &time_limit);
  if (rc != LDAP_OPT_SUCCESS) {
    putlog(LOG_ERROR | LOG_SECURITY, "[LDAP:%d:%s] incompatible timelimit, server %s:%d", rc,
           ldap_err2string(rc), e.host().c_str(), e.port);
    ldap_close_handle(handle);
    return nullptr;
  }
  if (e.ssl) {
    int demand = verify ? LDAP_OPT_X_TLS_DEMAND : LDAP_OPT_X_TLS_NEVER;
    int minimum = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
    ldap_set_option(handle, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
    ldap_set_option(handle, LDAP_OPT_X_TLS_PROTOCOL_MIN, &minimum);
    const std::string ca_file = ssl_ca_file_get();
    if (!ca_file.empty()) ldap_set_option(handle, LDAP_OPT_X_TLS_CACERTFILE, ca_file.c_str());
    int is_server = 0;
    rc = ldap_set_option(handle, LDAP_OPT_X_TLS_NEWCTX, &is_server);
    if (rc != LDAP_OPT_SUCCESS) {
      log_connection_failure(handle, rc, "no TLS context for", e);
      ldap_close_handle(handle);
      return nullptr;
    }
  }
  // Connecting now, so that a server that is down or a certificate that does not verify is
  // reported here, naming the server.
  const time_t started = std::time(nullptr);
  rc = ldap_connect(handle);
  if (rc == LDAP_SUCCESS && e.starttls()) rc = ldap_start_tls_s(handle, nullptr, nullptr);
  if (rc != LDAP_SUCCESS) {
    if (verify) {
      const std::string why = diagnostic(handle);
      // A server that answered at once but was refused is worth a second look; one that did
      // not answer in time would only make the request wait twice.
      const bool answered = std::time(nullptr) - started < std::max(timeout, 1);
      const std::string tls = e.ssl && answered ? tls_failure_reason(e, timeout) : "";
      putlog(LOG_ERROR | LOG_SECURITY, "[LDAP:%d:%s] unable to connect to %s:%d%s%s%s%s", rc,
             ldap_err2string(rc), e.host().c_str(), e.port, e.starttls() ? " with StartTLS" : "",
             why.empty() ? "" : ": ", why.c_str(), tls.empty() ? "" : ("; " + tls).c_str());
    }
    ldap_close_handle(handle);
    return nullptr;
  }
  return handle;
}

// A simple bind; the LDAP result. The password never reaches the log.
int quorvelin_ldap_bind(LDAP* handle, const std::string& dn, const std::string& password) {
  putlog(LOG_DEBUG | LOG_SECURITY, "user:%s", dn.c_str());
  struct berval credentials = {static_cast<ber_len_t>(password.size()),
                               const_cast<char*>(password.data())};
  return ldap_sasl_bind_s(handle, dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                          nullptr);
}

// The values of one attribute of a search result entry, as text (values holding a zero byte
// could not be told apart from shorter ones and are left out).
std::vector<std::string> attribute_values(LDAP* handle, LDAPMessage* entry, const char* name) {
  std::vector<std::string> out;
  struct berval** values = ldap_get_values_len(handle, entry, name);
  if (values == nullptr) return out;
  for (int i = 0; values[i] != nullptr; ++i) {
    std::string value(values[i]->bv_val, values[i]->bv_len);
    if (value.find('\0') == std::string::npos) out.push_back(std::move(value));
  }
  ldap_value_free_len(values);
  return out;
}

std::string entry_dn(LDAP* handle, LDAPMessage* entry) {
  char* dn = ldap_get_dn(handle, entry);
  std::string out = dn != nullptr ? dn : "";
  ldap_memfree(dn);
  return out;
}

// Adds a login to the records collected from one search, once per login, DN and domain.
void add_user(std::vector<LdapUser>& users, const std::string& login, const std::string& dn,
              const std::string& domain) {
  for (const LdapUser& u : users) {
    if (iequals(u.login, login) && iequals(u.dn, dn) && iequals(u.domain, domain)) {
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
    if (!iequals(u.dn, member) && !iequals(u.login, member)) continue;
    for (const std::string& name : names) {
      if (profile_add(u.profiles, name, false))
        putlog(LOG_DEBUG | LOG_SECURITY,
               "%s: adding LDAP profile: [%s] to Loginattribute: [%s] domain: [%s]", "ldap",
               name.c_str(), u.login.c_str(), u.domain.c_str());
    }
  }
}

// The filter of the separate group search; for a single user it also names that user as a
// member, so the directory sends only that user's groups.
std::string group_search_filter(const LdapAuth& e, const std::vector<LdapUser>& users,
                                bool one_user) {
  std::string base = e.group_filter;
  if (base.empty() || base.front() != '(') base = "(" + base + ")";
  if (!one_user || users.empty()) return base;
  std::string members;
  for (const std::string& attribute : e.group_attributes) {
    for (const LdapUser& u : users) {
      members += "(" + attribute + "=" + ldap_filter_escape(u.dn) + ")";
      members += "(" + attribute + "=" + ldap_filter_escape(u.login) + ")";
    }
  }
  return "(&" + base + "(|" + members + "))";
}

}  // namespace

// ====================================================================== entries ==

LdapAuth::LdapAuth(const FieldVector& f, std::string password, bool password_ok)
    : bind_password(std::move(password)) {
  kDirectoryFields.fill(*this, f);
  search_mode = max_entries > 1 ? max_entries : 1;
  const bool excluded =
      !excluded_host.empty() && strcasecmp(excluded_host.c_str(), options().proxy_host) == 0;
  valid = enabled && password_ok && port > 0 && !base_dn.empty() && !host().empty() &&
          !login_attributes.empty() && !excluded && !ldap_domain.empty();
}

std::string LdapAuth::host() const {
  for (const char* scheme : {"ldap://", "ldaps://"}) {
    const size_t n = std::strlen(scheme);
    if (server.size() >= n && strncasecmp(server.c_str(), scheme, n) == 0) return server.substr(n);
  }
  return server;
}

bool LdapAuth::starttls() const {
  return ssl && server.size() >= 7 && strncasecmp(server.c_str(), "ldap://", 7) == 0;
}

std::string LdapAuth::endpoint() const {
  return lowered(host()) + ":" + std::to_string(port) +
         (ssl ? (starttls() ? ":starttls" : ":tls") : "");
}

// ============================================================== names and filters ==

std::string get_user_domain(const char* name) {
  if (name == nullptr) return "";
  const std::string text(name);
  size_t at = text.find('@');
  if (at != std::string::npos) return text.substr(at + 1);
  size_t backslash = text.find('\\');
  if (backslash != std::string::npos) return text.substr(0, backslash);
  if (text.find(',') != std::string::npos) {
    const std::string lower = lowered(text);
    size_t dc = lower.find("dc=");
    if (dc != std::string::npos) return text.substr(dc);
  }
  return "";
}

StringList dn_components(const char* dn) {
  StringList out;
  LDAPDN parsed = nullptr;
  if (dn == nullptr || *dn == '\0' || ldap_str2dn(dn, &parsed, LDAP_DN_FORMAT_LDAP) != LDAP_SUCCESS)
    return out;
  for (int i = 0; parsed != nullptr && parsed[i] != nullptr; ++i) {
    char* text = nullptr;
    if (ldap_rdn2str(parsed[i], &text, LDAP_DN_FORMAT_LDAPV3 | LDAP_DN_PRETTY) == LDAP_SUCCESS &&
        text != nullptr)
      out.push_back(text);
    ldap_memfree(text);
  }
  ldap_dnfree(parsed);
  return out;
}

StringList ldap_group_names(const char* group_dn) {
  const StringList components = dn_components(group_dn);
  StringList names;
  if (components.empty()) return names;
  std::string whole;
  for (const std::string& component : components) whole += (whole.empty() ? "" : ";") + component;
  profile_add(names, components.front(), false);
  profile_add(names, whole, false);
  return names;
}

std::string ldap_filter_escape(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == '\0') {
      char code[4];
      std::snprintf(code, sizeof code, "\\%02x", static_cast<unsigned char>(c));
      out += code;
    } else {
      out += c;
    }
  }
  return out;
}

std::string ldap_user_filter(const LdapAuth& e, const std::vector<std::string>& names) {
  std::string alternatives;
  for (const std::string& attribute : e.login_attributes) {
    if (names.empty()) {
      alternatives += "(" + attribute + "=*)";
      continue;
    }
    for (const std::string& name : names)
      alternatives += "(" + attribute + "=" + ldap_filter_escape(name) + ")";
  }
  // Without a filter of its own the alternatives stand alone: "((|...))" is no filter.
  if (e.user_filter.empty()) return "(|" + alternatives + ")";
  return "(" + e.user_filter + "(|" + alternatives + "))";
}

std::vector<std::string> ldap_search_names(const char* user) {
  std::vector<std::string> names{user};
  std::string login, domain;
  split_login(user, &login, &domain);
  if (!domain.empty()) {
    for (std::string name : {login, login + "@" + domain})
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

// ===================================================================== the DN cache ==

unsigned dn_cache_key(int buckets, const char* name) {
  uint32_t sum = 0;
  for (const char* p = name; p != nullptr && *p != '\0'; ++p) {
    const uint32_t c = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(*p)));
    sum += 20 * c + (c >> 4) + (c >> 2) + DN_CACHE_BUCKETS;
  }
  return sum % static_cast<uint32_t>(std::max(buckets, 1));
}

std::unique_ptr<DN_CACHE_TABLE> dn_cache_create(int buckets) {
  auto table = std::make_unique<DN_CACHE_TABLE>();
  table->size = std::max(buckets, 1);
  table->buckets.resize(static_cast<size_t>(table->size));
  return table;
}

void dn_cache_init() {
  auto table = dn_cache_create(DN_CACHE_BUCKETS);
  std::unique_lock<std::shared_mutex> guard(dn_cache_lock);
  dn_cache = std::move(table);
}

void dn_cache_store(DN_CACHE_TABLE* table, const LdapUser& user, time_t now) {
  auto& chain = table->buckets[dn_cache_key(table->size, user.login.c_str())];
  std::erase_if(chain, [&user](const DN_CACHE_ENTRY& e) {
    return iequals(e.login, user.login) && iequals(e.dn, user.dn);
  });
  DN_CACHE_ENTRY entry;
  static_cast<LdapUser&>(entry) = user;
  entry.time = now;
  chain.push_back(std::move(entry));
  table->misses.erase(lowered(user.login));
}

const DN_CACHE_ENTRY* dn_cache_find(const DN_CACHE_TABLE* table, const char* name) {
  if (table == nullptr || !given(name)) return nullptr;
  std::string login, domain;
  split_login(name, &login, &domain);
  const bool with_domain = std::strchr(name, '@') != nullptr || std::strchr(name, '\\') != nullptr;
  for (const DN_CACHE_ENTRY& e : table->buckets[dn_cache_key(table->size, login.c_str())]) {
    if (!iequals(e.login, login)) continue;
    if (with_domain && !iequals(e.domain, domain)) continue;
    return &e;
  }
  return nullptr;
}

void dn_cache_miss_add(DN_CACHE_TABLE* table, const char* name, time_t now, time_t age) {
  // Made-up names must not grow the table without end: past its bound, what has run out goes,
  // and when that is not enough the remembered misses are simply forgotten.
  if (table->misses.size() >= kMissesMax) {
    std::erase_if(table->misses, [now](const auto& miss) { return miss.second <= now; });
    if (table->misses.size() >= kMissesMax) table->misses.clear();
  }
  table->misses[lowered(name)] = now + std::min(DN_CACHE_MISS_SECONDS, age);
}

bool dn_cache_missed(const DN_CACHE_TABLE* table, const char* name, time_t now) {
  if (table == nullptr || !given(name)) return false;
  auto miss = table->misses.find(lowered(name));
  return miss != table->misses.end() && miss->second > now;
}

int dn_cache_expire(DN_CACHE_TABLE* table, unsigned age, time_t now) {
  const time_t limit = now - static_cast<time_t>(age);
  int removed = 0;
  for (auto& chain : table->buckets) {
    const size_t before = chain.size();
    std::erase_if(chain, [limit](const DN_CACHE_ENTRY& e) { return e.time <= limit; });
    removed += static_cast<int>(before - chain.size());
  }
  std::erase_if(table->misses, [now](const auto& miss) { return miss.second <= now; });
  return removed;
}

void dn_cache_clear(DN_CACHE_TABLE* table) {
  for (auto& chain : table->buckets) chain.clear();
  table->misses.clear();
}

// ==================================================================== the section ==

LdapSection::LdapSection() : Section("ldap", 0) {
  fields_bind("global", kGlobalFields);
  fields_bind("ldap", kDirectoryFields);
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
  std::lock_guard<std::mutex> guard(key_lock);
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
    std::unique_lock<std::shared_mutex> guard(dn_cache_lock);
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
      user != nullptr ? 0 : (e.max_entries < 1 ? kDefaultSizeLimit : e.max_entries);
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
        } else if (e.ldap_domain.empty() || iequals(value.substr(at + 1), e.ldap_domain)) {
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
    std::unique_lock<std::shared_mutex> guard(dn_cache_lock);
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
    if (!e.valid || (!domain.empty() && !iequals(domain, e.ldap_domain))) continue;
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
    if (!domain.empty() && !iequals(domain, e.ldap_domain)) continue;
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
  std::shared_lock<std::shared_mutex> guard(dn_cache_lock);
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
    std::shared_lock<std::shared_mutex> guard(dn_cache_lock);
    const DN_CACHE_ENTRY* e = dn_cache_find(dn_cache.get(), user);
    if (e == nullptr) return false;
    *dn = e->dn.substr(0, kDnMax);
    *profiles = e->profiles;
    return true;
  };
  if (lookup()) return 0;
  {
    std::shared_lock<std::shared_mutex> guard(dn_cache_lock);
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
  std::unique_lock<std::shared_mutex> guard(dn_cache_lock);
  if (dn_cache) dn_cache_miss_add(dn_cache.get(), user, std::time(nullptr), cache_age());
  return -1;
}

bool ldap_enabled() {
  return ldap_section != nullptr && ldap_section->enabled_get();
}

int set_connection_dn(const char* user, CONNECTION_T* c) {
  c->dn.clear();
  c->groups.clear();
  if (!ldap_enabled() || !given(user) ||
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
  } else if (!given(password)) {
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
  if (!dn_cache) dn_cache_init();
  const int period = options().password_cache_age > 0 ? options().password_cache_age : kDefaultAge;
  if (global.timers != nullptr)
    timers_add(global.timers, period, 1, static_cast<void (*)(void*)>(ldap_configure), nullptr);
}

void ldap_configure(void*) {
  if (ldap_section == nullptr) return;
  if (!ldap_section->enabled_get()) {
    if (ldappool) ldappool->Clean(true);
    std::unique_lock<std::shared_mutex> guard(dn_cache_lock);
    if (dn_cache) dn_cache_clear(dn_cache.get());
    return;
  }
  if (ldappool) ldappool->Clean(false);
  {
    std::unique_lock<std::shared_mutex> guard(dn_cache_lock);
    if (dn_cache)
      dn_cache_expire(dn_cache.get(), static_cast<unsigned>(cache_age()), std::time(nullptr));
  }
  Section::ReadGuard guard(*ldap_section);
  ldap_section->ldap_init_routine();
}

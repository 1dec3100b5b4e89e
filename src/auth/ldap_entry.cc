/*
 * Builds one directory entry from a parsed field list and derives how to reach its server. The
 * table maps each configuration name to a member; the constructor fills members from it and then
 * decides validity, and host(), starttls() and endpoint() all read the server text.
 */
#include "auth/ldap_entry.h"

#include <strings.h>

#include <cstring>

#include "base/c_string.h"
#include "core/options.h"

const FieldTable<LdapAuth> ldap_entry_fields{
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

LdapAuth::LdapAuth(const FieldVector& f, std::string password, bool password_ok)
    : bind_password(std::move(password)) {
  ldap_entry_fields.fill(*this, f);
  // max_entries of 0 or below gives 1; 50 gives 50.
  search_mode = max_entries > 1 ? max_entries : 1;
  const bool excluded =
      !excluded_host.empty() && strcasecmp(excluded_host.c_str(), options().proxy_host) == 0;
  // An entry whose excluded_host equals this proxy's host (any case) is never valid.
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
  return ascii_lowered(host()) + ":" + std::to_string(port) +
         (ssl ? (starttls() ? ":starttls" : ":tls") : "");
}

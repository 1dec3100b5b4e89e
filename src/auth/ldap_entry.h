// The records the directory code passes around: one directory entry of the `ldap` section (which
// server to ask, how, and for whom) with the field table its items are read through, and what
// a directory says about one login. Plain values: no shared state and no lock; the section holds
// its entries under its own read/write lock.
#pragma once

#include <string>

#include "config/field_table.h"
#include "config/values.h"

// Domain recorded for a login whose entry serves no named domain.
inline constexpr char LDAP_NO_DOMAIN[] = "_NA_";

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

// The fields of an entry item. The bind password is listed but left unbound: the section
// opens a sealed one with the key before it reaches the entry.
extern const FieldTable<LdapAuth> ldap_entry_fields;

// What the directory says about one login.
struct LdapUser {
  std::string login;
  std::string dn;
  std::string domain;  // the entry's ldap_domain, or LDAP_NO_DOMAIN
  StringList profiles;
};

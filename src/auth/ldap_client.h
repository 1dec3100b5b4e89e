// The directory client: connecting to an entry's server with its protocol settings, limits,
// time-outs and TLS (saying why a certificate was refused), binding, and reading what a search
// result holds. Each call works on the connection it is given; no shared state and no lock
// (the pool of open connections is in ldap_pool.h).
#pragma once

#include <string>
#include <vector>

#include "auth/ldap_entry.h"

typedef struct ldap LDAP;
typedef struct ldapmsg LDAPMessage;

// Entries a search may return when the entry sets no max_entries.
inline constexpr int LDAP_DEFAULT_SIZE_LIMIT = 1024;

// A connection to the entry's server with the protocol settings, limits and time-outs; TLS
// with the server's certificate verified when the entry asks for it. Null (logged) on failure.
LDAP* get_simple_ld(const LdapAuth& entry, int timeout);
// A simple bind; the LDAP result. The password never reaches the log.
int quorvelin_ldap_bind(LDAP* handle, const std::string& dn, const std::string& password);
// The server's last diagnostic message on the connection; "" when none (or no connection).
std::string diagnostic(LDAP* handle);
// A result that says the connection itself is gone or never answered, rather than a verdict.
bool connection_lost(int rc);
// Logs a failed call `what` on the entry's server with the result and the diagnostic message.
void log_connection_failure(LDAP* handle, int rc, const char* what, const LdapAuth& entry);
// The values of one attribute of a search result entry, as text (values holding a zero byte
// could not be told apart from shorter ones and are left out).
std::vector<std::string> attribute_values(LDAP* handle, LDAPMessage* entry, const char* name);
// The DN of a search result entry; "" when it has none.
std::string entry_dn(LDAP* handle, LDAPMessage* entry);

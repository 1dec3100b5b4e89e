#include "auth/ldap_client.h"

#include <ldap.h>

#include <algorithm>
#include <ctime>

#include "auth/ldap_pool.h"
#include "core/log.h"
#include "core/options.h"
#include "net/ssl.h"

namespace {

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

  int size_limit = e.max_entries < 1 ? LDAP_DEFAULT_SIZE_LIMIT : e.max_entries;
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

}  // namespace

LDAP* get_simple_ld(const LdapAuth& e, int timeout) {
  return get_ld(e, timeout, true);
}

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

bool connection_lost(int rc) {
  return rc < 0 || rc == LDAP_UNAVAILABLE || rc == LDAP_BUSY;
}

void log_connection_failure(LDAP* handle, int rc, const char* what, const LdapAuth& e) {
  const std::string why = diagnostic(handle);
  putlog(LOG_ERROR | LOG_SECURITY, "[LDAP:%d:%s] %s %s:%d%s%s", rc, ldap_err2string(rc), what,
         e.host().c_str(), e.port, why.empty() ? "" : ": ", why.c_str());
}

int quorvelin_ldap_bind(LDAP* handle, const std::string& dn, const std::string& password) {
  putlog(LOG_DEBUG | LOG_SECURITY, "user:%s", dn.c_str());
  struct berval credentials = {static_cast<ber_len_t>(password.size()),
                               const_cast<char*>(password.data())};
  return ldap_sasl_bind_s(handle, dn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr,
                          nullptr);
}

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

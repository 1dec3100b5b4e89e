#include "policy/access.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "auth/auth_service.h"
#include "auth/basic_auth.h"
#include "auth/ldap_profile.h"
#include "auth/password_cache.h"
#include "auth/sso_handshake.h"
#include "base/atom.h"
#include "base/c_string.h"
#include "base/filebuf.h"
#include "base/ip_address.h"
#include "base/secret_equals.h"
#include "config/field_table.h"
#include "config/general.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/pipeline.h"
#include "http/proto_http.h"
#include "http/request_head.h"
#include "http/templates.h"
#include "http/url_commands.h"
#include "net/socket.h"

AccessSection* access_section = nullptr;

namespace {

// The section reads its global switches itself (allow_first_get, is_ntlm_enabled) and hands
// the authentication service's place to the sign-on relay.
const FieldAccessors kGlobalFields{
    {"allow_first", Field::BOOL},
    {"ntlm", Field::BOOL},
    {"auth_service_host", Field::STRING},
    {"auth_service_port", Field::INT},
};

const FieldTable<Access> kRuleFields{
    {"enabled", Field::BOOL, &Access::enabled},
    {"comment", Field::STRING, &Access::comment},
    {"log", Field::BOOL, &Access::log},
    {"groups", Field::STRING_LIST, &Access::groups},
    {"interfaces", Field::STRING_LIST,
     [](Access& r, const Field& f) {
       r.interfaces = f.string_list;
       for (const std::string& entry : r.interfaces)
         if (std::optional<AccessEndpoint> endpoint = access_endpoint_parse(entry))
           r.endpoints.push_back(*endpoint);
     }},
    {"addresses", Field::IP_RANGE_LIST, &Access::addresses},
    {"authenticate", Field::BOOL, &Access::authenticate},
    {"user", Field::STRING, &Access::user},
    {"password", Field::STRING, &Access::password},
    {"access", Field::STRING_SELECT_MANY, &Access::access},
    {"bypass", Field::STRING_SELECT_MANY, &Access::bypass},
    {"interface_user", Field::STRING, &Access::interface_user},
    {"interface_password", Field::STRING, &Access::interface_password},
    {"add_profiles", Field::STRING_LIST, &Access::add_profiles},
};

// Longest "user@address" text a connection carries.
constexpr size_t kUserTextMax = 511;
// Longest address text (IPv6 with brackets).
constexpr size_t kAddressMax = INET6_ADDRSTRLEN + 1;

bool given(const char* text) {
  return text != nullptr && *text != '\0';
}

// The buffer an answer's body goes into: the stage's buffer, else the connection's own.
Filebuf* answer_buffer(CONNECTION_T* c, Filebuf* body) {
  if (body != nullptr) return body;
  if (c->postdata == nullptr) c->postdata = std::make_unique<Filebuf>();
  return c->postdata.get();
}

void response_attach(CONNECTION_T* c, HEADER* head) {
  c->rheader.reset(head);
}

void refusal_attach(CONNECTION_T* c, Filebuf* body) {
  putlog(LOG_SECURITY | LOG_WARNING, "[IP:%s] Access Denied by Access Restrictions", client_ip(c));
  template_answer_attach(c, body, "noaccess", "Access denied\n", STATUS_FORBIDDEN);
}

// Whether the client asked to keep its connection: explicitly, or by speaking HTTP/1.1 without
// asking to close.
bool keepalive_asked(const HEADER* request) {
  if (request->keepalive == 1 || request->proxy_keepalive == 1) return true;
  return request->version == 2 && request->keepalive != 0 && request->proxy_keepalive != 0;
}

// The challenge as the connection's answer. A buffered request body is dropped rather than
// sent back to the client as the challenge's body.
void challenge_attach(CONNECTION_T* c, Filebuf* body, int error_type) {
  const bool transparent = c->header->type == HEADER_ORIGIN;
  set_access_error_code(c, error_type);
  const bool ntlm = access_section != nullptr && access_section->is_ntlm_enabled();
  response_attach(c, auth_header(transparent, ntlm, proxy_hostname().c_str()));
  // The record says what the client is sent: a failed sign-on is still answered with the
  // challenge, not the 403 its reason stands for.
  c->log.status = c->rheader->code;
  answer_buffer(c, body)->Resize(0);
}

// The host part of a Host header value (without the port; an IPv6 literal keeps its brackets).
std::string host_part(const char* value) {
  std::string host(value);
  size_t colon = host.find(':', host.starts_with('[') ? std::min(host.find(']'), host.size()) : 0);
  return colon == std::string::npos ? host : host.substr(0, colon);
}

// A transparent request is meant for the proxy itself when every host it names is the proxy's.
bool addressed_to_proxy(const HEADER* request) {
  const std::string self = proxy_hostname();
  if (self.empty()) return false;
  if (!request->host_header.empty() &&
      strcasecmp(host_part(request->host_header.c_str()).c_str(), self.c_str()) != 0)
    return false;
  return request->host.empty() || strcasecmp(request->host.c_str(), self.c_str()) == 0;
}

// The credentials the request offers the proxy: Proxy-Authorization for proxy and CONNECT
// requests; Authorization for a transparent request only when it is addressed to the proxy,
// since otherwise the credentials are meant for the origin server.
const char* credentials_of(const CONNECTION_T* c) {
  const HEADER* request = c->header.get();
  if (request->type != HEADER_ORIGIN) return c_str_or_null(request->proxy_authorization);
  if (request->authorization.empty() || !addressed_to_proxy(request)) return nullptr;
  return request->authorization.c_str();
}

}  // namespace

// -------------------------------------------------------- client address --

// ----------------------------------------------------------------- rules --

ExtensionPoint<Atom*()> access_rule_stats;

Access::Access(const FieldVector& f) {
  kRuleFields.fill(*this, f);
  user_re = rule_pattern(user);
  stats.reset(access_rule_stats.ask<Atom*>(nullptr));
}

std::optional<AccessEndpoint> access_endpoint_parse(const std::string& entry) {
  AccessEndpoint endpoint;
  if (entry == "*:*") return endpoint;
  // The port follows the last colon: an IPv6 address holds colons of its own ("[::1]:3128",
  // "::1:3128").
  size_t colon = entry.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string address = entry.substr(0, colon);
  const std::string port_text = entry.substr(colon + 1);
  if (address.size() > kAddressMax || port_text.empty()) return std::nullopt;
  if (port_text[0] != '*') {
    try {
      endpoint.port = string_to_int(port_text);
    } catch (const ConfigError&) {
      return std::nullopt;
    }
  }
  if (address == "*") return endpoint;
  // Addresses are compared, not their spellings ("::1" is "0:0::1", "[::1]" too).
  std::optional<IpAddress> wanted = IpAddress::parse(address);
  if (!wanted) return std::nullopt;
  endpoint.address = wanted->unmapped();
  return endpoint;
}

bool AccessEndpoint::matches(const char* interface, int local_port) const {
  if (port && *port != local_port) return false;
  if (!address) return true;
  if (interface == nullptr) return false;
  const std::optional<IpAddress> local = IpAddress::parse(interface);
  return local && local->unmapped() == *address;
}

bool access_interface_matches(const std::string& entry, const char* interface, int port) {
  const std::optional<AccessEndpoint> endpoint = access_endpoint_parse(entry);
  return endpoint && endpoint->matches(interface, port);
}

// --------------------------------------------------------- AccessSection --

AccessSection::AccessSection() : Section("access", 0) {
  fields_bind("global", kGlobalFields);
  fields_bind("allow", kRuleFields);
  fields_bind("deny", kRuleFields);
  allow_first_ = &field_named(global_fields, "allow_first").int_value;
  ntlm_ = &field_named(global_fields, "ntlm").int_value;
}

void AccessSection::update() {
  auth_service_configure(field_named(global_fields, "auth_service_host").text,
                         field_named(global_fields, "auth_service_port").int_value);
  allow_.clear();
  deny_.clear();
  for (const Item& item : subsection_get("allow")->items) allow_.emplace_back(item.fields);
  for (const Item& item : subsection_get("deny")->items) deny_.emplace_back(item.fields);
}

std::string AccessSection::item_refusal(const Subsection&, const FieldVector& fields) const {
  for (const std::string& entry : field_named(fields, "interfaces").string_list)
    if (!access_endpoint_parse(entry))
      return "field interfaces: \"" + entry +
             "\" is not an endpoint (address:port, either of them * for any)";
  return "";
}

bool AccessSection::is_ntlm_enabled() {
  return atomic_read(ntlm_) != 0;
}

bool AccessSection::allow_first_get() {
  return atomic_read(allow_first_) != 0;
}

RuleMatch AccessSection::matches(const Access& rule, const CONNECTION_T* c,
                                 const ClientAddress& client, const char* user,
                                 const char* password) const {
  if (!rule.enabled) return RuleMatch::no;
  if (!rule.interfaces.empty() &&
      std::none_of(rule.endpoints.begin(), rule.endpoints.end(), [c](const AccessEndpoint& e) {
        return e.matches(c_str_or_null(c->interface), c->port);
      }))
    return RuleMatch::no;
  if (!rule.addresses.empty()) {
    try {
      if (!rule.addresses.has(client.address.c_str())) return RuleMatch::no;
    } catch (const ConfigError&) {
      putlog(LOG_ERROR | LOG_SECURITY, "%s malformatted: %s",
             client.forwarded ? "xforwardedfor" : "connection ip", client.address.c_str());
      return RuleMatch::abandon;
    }
  }
  if (rule.authenticate) {
    const char* name = c->auth_user.empty() ? user : c->auth_user.c_str();
    if (rule.user_re) {
      // Nobody named yet: the rule applies, and the challenge will ask for a name.
      if (!given(name)) return RuleMatch::yes;
      if (reg_exec(rule.user_re.get(), name) != 0) return RuleMatch::no;
    }
    if (given(name) && !group_find(c->groups, rule.groups)) return RuleMatch::no;
    return RuleMatch::yes;
  }
  if (rule.user.empty()) {
    if (given(user)) return RuleMatch::no;
  } else if (given(user) && rule.user != user) {
    return RuleMatch::no;
  }
  if (!rule.password.empty() && password != nullptr && !secret_equals(rule.password, password))
    return RuleMatch::no;
  return RuleMatch::yes;
}

const Access* AccessSection::check(CONNECTION_T* c, const char* user, const char* password) {
  const ClientAddress client = client_address_find(c);
  auto result = allow_deny_evaluate(*allow_first_ != 0, allow_, deny_, [&](const Access& rule) {
    return matches(rule, c, client, user, password);
  });
  if (!result.admit) return nullptr;
  return result.rule != nullptr ? result.rule : &default_;
}

void access_user_set(CONNECTION_T* c, const char* name) {
  // Made in the record's own string: a kept-alive request reuses its storage.
  std::string& text = c->user;
  text.assign(name != nullptr ? name : "").append("@").append(client_address(c));
  if (text.size() > kUserTextMax) text.resize(kUserTextMax);
}

void AccessSection::setup(CONNECTION_T* c, const Access* rule) {
  if (rule->credentials_required()) {
    c->auth_flags |= AUTH_REQUIRED;
  } else {
    // The flag speaks of the current request: a challenge an earlier request of this connection
    // (perhaps for another client behind a trusted proxy) received must not outlive it.
    c->auth_flags &= ~AUTH_REQUIRED;
    access_user_set(c, "anonymous");
  }
  c->profiles.clear();
  for (const std::string& name : rule->add_profiles) profile_add(c->profiles, name, rule->log);
  // The rule that admitted this request decides what it skips; nothing an earlier request of
  // the connection was granted remains.
  c->bypass = rule->bypass;
  c->access = rule->access;
  c->interface_user = rule->interface_user;
  c->interface_password = rule->interface_password;
  // The same rule admits most requests of a connection: the shared count changes (under the
  // process-wide atomlock) only when another rule admits it.
  if (c->stats.get() != rule->stats.get()) c->stats.reset(atom_hold(rule->stats.get()));
}

int AccessSection::check_and_setup(CONNECTION_T* c) {
  ReadGuard guard(*this);
  if (const Access* rule = check(c, nullptr, nullptr)) {
    setup(c, rule);
    return 1;
  }
  return refusal_record(c);
}

int AccessSection::refusal_record(CONNECTION_T* c) {
  putlog(LOG_SECURITY | LOG_WARNING, "[IP:%s] access policy has refused connection on port %d",
         client_ip(c), c->port);
  c->log.set_refused(STATUS_FORBIDDEN, "access-section", "access policy restrictions");
  return 0;
}

// ------------------------------------------------------- the access stage --

void access_block(CONNECTION_T* c) {
  refusal_attach(c, nullptr);
}

void set_access_error_code(CONNECTION_T* c, int type) {
  c->variables.erase("FILTER");
  c->variables.erase("REASON");
  c->variables["FILTER"] = "access-restrictions";
  const char* reason = "Access Policy Denied";
  int status = STATUS_FORBIDDEN;
  switch (type) {
    case 2:
      reason = "Proxy Authentication Required";
      status = STATUS_PROXY_AUTH_REQUIRED;
      break;
    case 3:
      reason = "WWW Authentication Required";
      status = STATUS_UNAUTHORIZED;
      break;
    case 8:
      reason = "Invalid SSO Auth";
      break;
    default:
      break;
  }
  c->variables["REASON"] = reason;
  const bool reason_logged = type == 2 || type == 3 || type == 8;
  c->log.set_refused(status, "access-restrictions", reason_logged ? reason : "Unspecified");
}

void unset_access_error_code(CONNECTION_T* c) {
  c->variables.erase("FILTER");
  c->variables.erase("REASON");
  LogEntry& log = c->log;
  log.set_cachecode(CACHE_NONE);
  log.set_peercode(PEER_NONE);
  log.peer = "-";
  log.status = STATUS_OK;
  log.filter = "-";
  log.reason = "-";
}

// ------------------------------------------------------- the credentials path --

void AccessSection::display_pam_msg(int code, const char* user, const char* password) {
  char line[512];
  std::snprintf(line, sizeof line, pam_message_format(code), code);
  putlog(LOG_ERROR | LOG_SECURITY, "%s", line);
  if (!pam_code_is_credential_failure(code)) return;
  // PAM is asked only about names the directory does not know. A name that PAM or the
  // directory does not know today may be added at any moment (a new employee), so that
  // refusal is not held for a whole cache age.
  const bool name_unknown = pam_code_is_unknown_user(code) || ldap_enabled();
  update_password_cache(user, password, name_unknown ? PASSWORD_UNKNOWN_NAME : PASSWORD_REFUSED);
}

bool AccessSection::credentials_verified(CONNECTION_T* c, const char* user, const char* password,
                                         bool directory_user) {
  // The name the connection's sign-on proved needs no password; any other name does.
  if (c->ntlm_state == NtlmState::complete && c->auth_user == user) return true;
  if (password_cache_enabled()) {
    const int state = check_password_cache(user, password);
    if (state == PASSWORD_ACCEPTED) return true;
    if (state == PASSWORD_REFUSED) {
      putlog(LOG_SECURITY | LOG_WARNING, "[IP:%s] password cache: authentication failed for %s",
             client_ip(c), user);
      return false;
    }
  }
  // Users the directory knows (it gave their DN) are the directory's; everybody else is a PAM
  // user. Their groups say nothing here: a directory user may belong to none.
  if (!directory_user) {
    const int result = auth_pam(user, password);
    if (result != 0) {
      display_pam_msg(result, user, password);
      return false;
    }
    putlog(LOG_SECURITY, "[IP:%s] PAM: authentication succeeded for %s", client_ip(c), user);
    update_password_cache(user, password, PASSWORD_ACCEPTED);
    return true;
  }
  const int result = auth_ldap(user, password, c);
  if (result == 1) {
    putlog(LOG_SECURITY, "[IP:%s] LDAP: authentication %s for %s", client_ip(c), "successful",
           user);
    update_password_cache(user, password, PASSWORD_ACCEPTED);
    return true;
  }
  // Only a refusal is remembered: a directory that did not answer may answer next time.
  if (result == 0) update_password_cache(user, password, PASSWORD_REFUSED);
  return false;
}

int AccessSection::check_and_setup(CONNECTION_T* c, const char* user, const char* password) {
  const bool directory_user = !c->dn.empty();
  ReadGuard guard(*this);
  const Access* rule = check(c, user, password);
  if (rule == nullptr) return credentials_unmatched(c, user);

  bool accepted;
  if (rule->authenticate) {
    if (!given(user) || !given(password) || std::strlen(user) > BASIC_FIELD_MAX ||
        std::strlen(password) > BASIC_FIELD_MAX) {
      c->auth_flags |= AUTH_REQUIRED;
      putlog(LOG_SECURITY | LOG_WARNING,
             "[IP:%s] authentication failed either username or password is more than 510 "
             "characters",
             client_ip(c));
      return 1;
    }
    accepted = credentials_verified(c, user, password, directory_user);
  } else if (rule->credentials_required() && (!given(user) || !given(password))) {
    // The rule search skips the name when none was given; a local pair is only proof when
    // both halves are there.
    putlog(LOG_SECURITY | LOG_WARNING, "[IP:%s] authentication failed for %s@%s", client_ip(c),
           user != nullptr ? user : "", client_ip(c));
    accepted = false;
  } else {
    putlog(LOG_DEBUG | LOG_SECURITY, "[IP:%s] authentication succeeded for %s", client_ip(c), user);
    accepted = true;
  }
  if (!accepted) {
    c->auth_flags |= AUTH_REQUIRED;
    return 1;
  }
  setup(c, rule);
  bypass_check(c);
  if (profile_section != nullptr) profile_section->profiles_update(c);
  c->auth_flags &= ~AUTH_REQUIRED;
  access_user_set(c, user);
  // Only a name a back-end verified is proof of who the user is; a local pair of the rule is not.
  if (rule->authenticate) c->proven_user = c->auth_user.empty() ? user : c->auth_user;
  return 1;
}

int AccessSection::credentials_unmatched(CONNECTION_T* c, const char* user) {
  // Proxy credentials no rule takes leave the client what it may do without them; that may
  // still be a challenge, or nothing at all.
  if (c->header != nullptr && c->header->type != HEADER_ORIGIN) {
    const Access* anonymous = check(c, nullptr, nullptr);
    if (anonymous == nullptr) return refusal_record(c);
    setup(c, anonymous);
    return 1;
  }
  c->auth_flags |= AUTH_REQUIRED;
  putlog(LOG_SECURITY | LOG_WARNING, "[IP:%s] authentication failed for %s@%s", client_ip(c),
         user != nullptr ? user : "", client_ip(c));
  return 1;
}

// ------------------------------------------------------------- the access stage --

void template_answer_attach(CONNECTION_T* c, Filebuf* body, const char* name, const char* fallback,
                            int status) {
  Filebuf* out = answer_buffer(c, body);
  int code = -1;
  std::unique_ptr<Filebuf> page =
      template_section != nullptr ? template_section->get(c, name, &code) : nullptr;
  out->Resize(0);
  if (page) {
    out->Swap(page.get());
    out->type = page->type;
  } else {
    out->Add(fallback);
    out->type = "text/plain";
  }
  HEADER* head = header_new();
  head->type = HEADER_RESPONSE;
  // A status the administrator configured on the template wins, as for every page.
  head->code = code > 0 ? code : status > 0 ? status : STATUS_OK;
  head->content_type = out->type.empty() ? "text/plain" : out->type;
  head->cache_control = "no-cache";
  response_attach(c, head);
}

void report_password_change(CONNECTION_T* c, Filebuf* body) {
  const std::string text = "Password cache: " + c->variables["PASSCOUNT"] + " records for user " +
                           c->variables["USERNAME"] + " flushed\n";
  template_answer_attach(c, body, "password", text.c_str());
}

bool password_flush_allowed(const CONNECTION_T* c, const char* user) {
  if (c->access & ACCESS_INTERFACE) return true;
  return !c->proven_user.empty() && c->proven_user == user;
}

int password_command(CONNECTION_T* c, Filebuf* body, const char* user) {
  if (!password_flush_allowed(c, user)) {
    putlog(LOG_SECURITY | LOG_WARNING,
           "[IP:%s] password command refused: %s may not flush the entries of user %s",
           client_ip(c), c->proven_user.empty() ? "an unproven client" : c->proven_user.c_str(),
           user);
    template_answer_attach(c, body, "noaccess", "Access denied\n", STATUS_FORBIDDEN);
    c->log.set_refused(STATUS_FORBIDDEN, "url-commands", "password of another user");
    return 1;
  }
  const int count = password_cache_flush_user(user);
  putlog(LOG_SECURITY | LOG_WARNING, "[IP:%s] %d records for user: %s flushed from cache",
         client_ip(c), count, user);
  c->variables["USERNAME"] = user;
  c->variables["PASSCOUNT"] = std::to_string(count);
  report_password_change(c, body);
  c->log.set_own_answer(CACHE_NONE, c->rheader != nullptr ? c->rheader->code : STATUS_OK);
  c->log.filter = "password-cache";
  c->log.reason = std::to_string(count) + " records of " + user + " flushed";
  return 1;
}

namespace {

bool sign_on_complete(const CONNECTION_T* c) {
  return c->ntlm_state == NtlmState::complete && !c->auth_user.empty() &&
         access_section->is_ntlm_enabled();
}

// The credentials path for the user the connection's sign-on proved: the handshake was the
// proof, so no password is asked for. A proven user the rules do not admit is challenged with
// the failed sign-on's record (a rule may still admit another user on this connection).
int sign_on_user_admit(CONNECTION_T* c) {
  const char* user = c->auth_user.c_str();
  set_connection_dn(user, c);
  const int admitted = access_section->check_and_setup(c, user, user);
  if (admitted && !(c->auth_flags & AUTH_REQUIRED)) return 1;
  putlog(LOG_SECURITY | LOG_WARNING, "IP:%s] NTLM user [%s] denied by access restrictions",
         client_ip(c), user);
  c->auth_flags |= AUTH_REQUIRED;
  return 1;
}

// NTLM or Negotiate credentials: the handshake (over as many legs as it takes, each reading the
// client's next head into the connection), unless this connection finished one already.
int access_sign_on(CONNECTION_T* c, const char* credentials) {
  if (!sign_on_complete(c)) {
    std::string offered(credentials);
    if (ntlm_communicate(c, offered.data()) != 200 || !sign_on_complete(c)) {
      c->auth_flags |= AUTH_REQUIRED;
      return 1;
    }
  }
  return sign_on_user_admit(c);
}

// Verifies what the credentials header offers. 1 when a rule was applied (AUTH_REQUIRED then
// says whether the client still has to prove itself), 0 when no rule admits the client.
int access_credentials(CONNECTION_T* c, const char* credentials) {
  std::string_view parameter;
  const AuthScheme scheme = auth_scheme_parse(credentials, &parameter);
  if (scheme == AUTH_SCHEME_INVALID)
    putlog(LOG_ERROR | LOG_SECURITY, "[IP:%s] invalid authorization header", client_ip(c));
  if (scheme >= AUTH_SCHEME_BASIC) c->auth_scheme = scheme;
  // With sign-on off such credentials are none at all: the client is asked for Basic again.
  if ((scheme == AUTH_SCHEME_NTLM || scheme == AUTH_SCHEME_NEGOTIATE) &&
      access_section->is_ntlm_enabled())
    return access_sign_on(c, credentials);
  if (scheme == AUTH_SCHEME_BASIC) {
    BasicCredentials pair;
    if (basic_credentials_decode(parameter, &pair)) {
      set_connection_dn(pair.user.c_str(), c);
      const int result =
          access_section->check_and_setup(c, pair.user.c_str(), pair.password.c_str());
      OPENSSL_cleanse(pair.password.data(), pair.password.size());
      return result;
    }
  }
  // Credentials that prove nothing (malformed, or of a scheme not handled here) count as none.
  return access_section->check_and_setup(c);
}

// The stage's answer when the client still has to prove who it is.
int challenge(CONNECTION_T* c, Filebuf* body, bool after_credentials) {
  const bool transparent = c->header->type == HEADER_ORIGIN;
  int type = transparent ? 3 : 2;
  if (after_credentials) {
    // A refused attempt ends the connection, so the next attempt starts afresh.
    c->keepalive = 0;
    if (access_section->is_ntlm_enabled()) type = 8;
  } else if (!keepalive_asked(c->header.get())) {
    c->keepalive = 0;
  }
  challenge_attach(c, body, type);
  return 1;
}

}  // namespace

// The "password" command of an admitted request that holds the URL-command right: the user's own
// entries, or anyone's for a client with the web-interface right. Nothing without the right: the
// command is then dropped with the others.
bool password_command_run(CONNECTION_T* c, Filebuf* body) {
  if (!(c->access & ACCESS_URL_COMMANDS)) return false;
  const char* flush_user = nullptr;
  if (!url_command_present(c, "password", &flush_user) || flush_user == nullptr ||
      *flush_user == '\0')
    return false;
  return password_command(c, body, flush_user) == 1;
}

int access_auth(CONNECTION_T* c, Filebuf* body) {
  if (c == nullptr || c->header == nullptr || access_section == nullptr) return 0;
  const char* credentials = credentials_of(c);
  // A connection whose sign-on finished is its user's: its later requests carry no credentials
  // and are judged as that user.
  const int admitted = credentials != nullptr ? access_credentials(c, credentials)
                       : sign_on_complete(c)  ? sign_on_user_admit(c)
                                              : access_section->check_and_setup(c);
  if (!admitted) {
    refusal_attach(c, body);
    return 1;
  }
  pipeline_run(Phase::statistics, c, "ip addresses", client_ip(c));
  if (!(c->auth_flags & AUTH_REQUIRED)) {
    unset_access_error_code(c);
    return password_command_run(c, body) ? 1 : 0;
  }
  return challenge(c, body, credentials != nullptr || sign_on_complete(c));
}

unsigned bypass_apply(unsigned mask, const char* options) {
  if (options == nullptr) return mask | BYPASS_ALL;
  static const struct {
    char letter;
    unsigned bit;
  } kLetters[] = {{'f', BYPASS_URLFILTER}, {'h', BYPASS_HEADERFILTER}, {'m', BYPASS_MIMEFILTER},
                  {'r', BYPASS_REDIRECT},  {'c', BYPASS_COOKIEFILTER}, {'w', BYPASS_REWRITE},
                  {'e', BYPASS_UNUSED_E},  {'p', BYPASS_FORWARD},      {'k', BYPASS_KEYWORD},
                  {'d', BYPASS_DNSBL},     {'a', BYPASS_ANTIVIRUS},    {'i', BYPASS_UNUSED_I}};
  bool setting = true;
  for (const char* p = options; *p != '\0'; ++p) {
    if (*p == '+' || *p == '-') {
      setting = *p == '+';
      continue;
    }
    for (const auto& entry : kLetters) {
      if (entry.letter != *p) continue;
      mask = setting ? mask | entry.bit : mask & ~entry.bit;
      break;
    }
  }
  return mask;
}

void bypass_check(CONNECTION_T* c) {
  // A command is a URL command first: without that right it is no command at all.
  const unsigned rights = ACCESS_BYPASS | ACCESS_URL_COMMANDS;
  if ((c->access & rights) != rights) return;
  const char* options = nullptr;
  if (!url_command_present(c, "bypass", &options)) return;
  c->bypass = bypass_apply(c->bypass, options);
}

/*
 * Handles Basic credentials in both directions: it reads the scheme and the Base64 user:password
 * pair a client offers, checks such a pair against PAM, and answers a parent's or server's demand
 * by sending the request head again with an added authorization line. auth_scheme_parse yields the
 * parameter that basic_credentials_decode takes, and auth_pam checks the decoded pair.
 * pam_message_format and the pam_code_is_ helpers turn auth_pam's result into log text and
 * decisions. Upstream, proxy_authenticate picks NTLM or Basic from the joined challenge lines and
 * hands over to send_ntlm_response or send_basic_response. Each decoded or built secret is wiped
 * with OPENSSL_cleanse once used.
 */
#include "auth/basic_auth.h"

#include <openssl/crypto.h>
#include <security/pam_appl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "auth/ntlm_upstream.h"
#include "base/base64.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/options.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "http/transfer.h"

namespace {

// The length of "Negotiate", the longest scheme recognised; a longer scheme word is reported as
// AUTH_SCHEME_OTHER without being copied.
constexpr size_t kSchemeMax = 9;

bool blank(char c) {
  return c == ' ' || c == '\t';
}

// PAM asks its questions through this; every prompt is answered with the password. Info and
// error texts need no answer.
int auth_pam_talker(int count, const struct pam_message** messages, struct pam_response** replies,
                    void* password) {
  if (count <= 0 || messages == nullptr || replies == nullptr) return PAM_CONV_ERR;
  // calloc leaves every answer empty, so info and error messages keep a null resp. On success PAM
  // receives the array and its strings and frees them; on failure *replies is left untouched.
  auto* answers =
      static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (answers == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const int style = messages[i]->msg_style;
    if (style != PAM_PROMPT_ECHO_OFF && style != PAM_PROMPT_ECHO_ON) continue;
    // Each prompt gets its own copy of the password that auth_pam passed as appdata, since every
    // resp is freed on its own.
    answers[i].resp = strdup(static_cast<const char*>(password));
    if (answers[i].resp == nullptr) {
      // A failed copy undoes the answers made so far, wiping each password copy before it is
      // freed.
      for (int k = 0; k < i; ++k) {
        if (answers[k].resp == nullptr) continue;
        OPENSSL_cleanse(answers[k].resp, std::strlen(answers[k].resp));
        std::free(answers[k].resp);
      }
      std::free(answers);
      return PAM_BUF_ERR;
    }
  }
  *replies = answers;
  return PAM_SUCCESS;
}

// Entry i - 1 is the log format for PAM code i, so the order must follow the numbering of the PAM
// return codes; each entry takes the code as its %d.
const char* const kPamMessages[] = {
    "[pam: %d: PAM_OPEN_ERR] dlopen() failure when dynamically loading a service module",
    "[pam: %d: PAM_SYMBOL_ERR] Symbol not found",
    "[pam: %d: PAM_SERVICE_ERR] Error in service module",
    "[pam: %d: PAM_SYSTEM_ERR] System error",
    "[pam: %d: PAM_BUF_ERR] Memory buffer error",
    "[pam: %d: PAM_PERM_DENIED] Permission denied",
    "[pam: %d: PAM_AUTH_ERR] Authentication failure",
    "[pam: %d: PAM_CRED_INSUFFICIENT] Can not access authentication data due to insufficient "
    "credentials",
    "[pam: %d: PAM_AUTHINFO_UNAVAIL] Underlying authentication service an not retrieve "
    "authentication information",
    "[pam: %d: PAM_USER_UNKNOWN] User not known to the underlying authenticaiton module",
    "[pam: %d: PAM_MAXTRIES] An authentication service has maintained a retry count which has "
    "been reached. No further retries should be attempted",
    "[pam: %d: PAM_NEW_AUTHTOK_REQD] New authentication token required. This is normally "
    "returned if the machine security policies require that the password should be changed "
    "beccause the password is NULL or it has aged",
    "[pam: %d: PAM_ACCT_EXPIRED] User account has expired",
    "[pam: %d: PAM_SESSION_ERR] Can not make/remove an entry for the specified session",
    "[pam: %d: PAM_CRED_UNAVAIL] Underlying authentication service can not retrieve user "
    "credentials unavailable",
    "[pam: %d: PAM_CRED_EXPIRED] User credentials expired",
    "[pam: %d: PAM_CRED_ERR] Failure setting user credentials",
    "[pam: %d: PAM_NO_MODULE_DATA] No module specific data is present",
    "[pam: %d: PAM_CONV_ERR] Conversation error",
    "[pam: %d: PAM_AUTHTOK_ERR] Authentication token manipulation error",
    "[pam: %d: PAM_AUTHTOK_RECOVERY_ERR] Authentication information cannot be recovered",
    "[pam: %d: PAM_AUTHTOK_LOCK_BUSY] Authentication token lock busy",
    "[pam: %d: PAM_AUTHTOK_DISABLE_AGING] Authentication token aging disabled",
    "[pam: %d: PAM_TRY_AGAIN] Preliminary check by password service",
    "[pam: %d: PAM_IGNORE] Ignore underlying account module regardless of whether the control "
    "flag is required, optional, or sufficient",
    "[pam: %d: PAM_ABORT] Critical error (?module fail now request) ",
    "[pam: %d: PAM_AUTHTOK_EXPIRED] user's authentication token has expired",
    "[pam: %d: PAM_MODULE_UNKNOWN] module is not known",
    "[pam: %d: PAM_BAD_ITEM] Bad item passed to pam_*_item()",
    "[pam: %d: PAM_CONV_AGAIN] conversation function is event driven and data is not available "
    "yet",
    "[pam: %d: PAM_INCOMPLETE] please call this function again to complete authentication "
    "stack. Before calling again, verify that conversation is completed",
    "[pam: %d: _PAM_RETURN_VALUES] this is the number of return values",
};

// Each challenge line the parent sent (several Proxy-Authenticate lines arrive joined).
bool challenge_offers(const char* value, const char* scheme, bool ignore_case) {
  const size_t n = std::strlen(scheme);
  static const char kJoin[] = "\r\nProxy-Authenticate: ";
  // Example: for "Basic realm=x\r\nProxy-Authenticate: NTLM" and scheme NTLM, the first round
  // compares "Basic realm=x..." and fails. The loop then jumps past the separator and matches
  // "NTLM"; only the first strlen(scheme) bytes are compared, so the scheme is matched as a
  // prefix.
  for (const char* line = value; line != nullptr;) {
    while (blank(*line)) ++line;
    if ((ignore_case ? strncasecmp(line, scheme, n) : std::strncmp(line, scheme, n)) == 0)
      return true;
    line = std::strstr(line, kJoin);
    if (line != nullptr) line += sizeof kJoin - 1;
  }
  return false;
}

}  // namespace

AuthScheme auth_scheme_parse(const char* value, std::string_view* parameter) {
  const char* space = value != nullptr ? std::strchr(value, ' ') : nullptr;
  if (space == nullptr) return AUTH_SCHEME_INVALID;
  // The parameter starts at that space and skips every blank after it. For "Basic  xyz" the scheme
  // word has length 5 and the parameter is "xyz", a view into value.
  const char* rest = space;
  while (blank(*rest)) ++rest;
  if (parameter != nullptr) *parameter = rest;
  const size_t length = static_cast<size_t>(space - value);
  if (length > kSchemeMax) return AUTH_SCHEME_OTHER;
  const std::string scheme(value, length);
  if (strcasecmp(scheme.c_str(), "Basic") == 0) return AUTH_SCHEME_BASIC;
  if (strcasecmp(scheme.c_str(), "NTLM") == 0) return AUTH_SCHEME_NTLM;
  if (strcasecmp(scheme.c_str(), "Negotiate") == 0) return AUTH_SCHEME_NEGOTIATE;
  return AUTH_SCHEME_OTHER;
}

// With BASIC_CREDENTIALS_MAX 8191 the bound is 8193 / 3 * 4 + 4 = 10928 characters: 10924 encode
// 8191 bytes, and four more leave slack before decoding.
bool basic_credentials_decode(std::string_view parameter, BasicCredentials* out) {
  // Base64 of the largest accepted text, so a huge header is not decoded only to be refused.
  if (parameter.size() > (BASIC_CREDENTIALS_MAX + 2) / 3 * 4 + 4) return false;
  std::string text = base64_decode(parameter);
  const size_t colon = text.find(':');
  // Only the first ':' splits, so "ann:a:b" gives user "ann" and password "a:b". A text of 3 bytes
  // or fewer, such as "a:b", is refused, and out is written only when the text is usable.
  const bool usable = text.size() > 3 && colon != std::string::npos &&
                      text.size() <= BASIC_CREDENTIALS_MAX && text.find('\0') == std::string::npos;
  if (usable) {
    out->user = text.substr(0, colon);
    out->password = text.substr(colon + 1);
  }
  OPENSSL_cleanse(text.data(), text.size());
  return usable;
}

int auth_pam(const char* user, const char* password) {
  struct pam_conv conversation = {auth_pam_talker, const_cast<char*>(password)};
  pam_handle_t* handle = nullptr;
  int result;
  // Example: a service "/etc/px/web" gives the directory "/etc/px" and the service "web", while
  // "/web" gives the directory "/". A name without '/' is looked up by pam_start in the system's
  // own configuration.
  if (const char* slash = std::strrchr(options().pam_service, '/')) {
    // PAM loses a little memory on every start whose service file is missing; such a start is
    // answered here the way PAM answers it, without the loss.
    if (access(options().pam_service, R_OK) != 0) return PAM_ABORT;
    const std::string directory =
        slash == options().pam_service
            ? std::string("/")
            : std::string(options().pam_service,
                          static_cast<size_t>(slash - options().pam_service));
    result = pam_start_confdir(slash + 1, user, &conversation, directory.c_str(), &handle);
  } else {
    result = pam_start(options().pam_service, user, &conversation, &handle);
  }
  if (result == PAM_SUCCESS) {
    // Both steps refuse an empty password through PAM_DISALLOW_NULL_AUTHTOK. The account check
    // runs only after the password was accepted, so an unusable account fails even with the right
    // password.
    result = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    if (result == PAM_SUCCESS) result = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
  }
  if (handle != nullptr) pam_end(handle, result);
  return result;
}

const char* pam_message_format(int code) {
  constexpr int count = static_cast<int>(sizeof kPamMessages / sizeof kPamMessages[0]);
  // Codes below 1 or above the table's 32 entries give "", so PAM_SUCCESS (0) has no message.
  return code >= 1 && code <= count ? kPamMessages[code - 1] : "";
}

// These codes mean the pair itself was refused. Others, such as a missing module or a system
// error, say PAM could not decide and are not a verdict on the password.
bool pam_code_is_credential_failure(int code) {
  return code == PAM_PERM_DENIED || code == PAM_AUTH_ERR || code == PAM_USER_UNKNOWN ||
         code == PAM_MAXTRIES || code == PAM_NEW_AUTHTOK_REQD;
}

bool pam_code_is_unknown_user(int code) {
  return code == PAM_USER_UNKNOWN;
}

// ------------------------------------------------------------- upstream credentials --

int proxy_authenticate(CONNECTION_T* c) {
  if (c->rheader == nullptr || c->rheader->proxy_authenticate_value.empty()) return 0;
  const char* challenge = c->rheader->proxy_authenticate_value.c_str();
  // NTLM is matched with case and Basic without it; when NTLM is offered but the rule has no user,
  // Basic is still tried.
  const bool ntlm = challenge_offers(challenge, "NTLM", false);
  if (ntlm) putlog(0, "[IP:%s] got NTLM header", client_ip(c));
  // NTLM signs on as the forwarding rule's account; a rule without a user has none to offer.
  if (ntlm && c->forward_user) return send_ntlm_response(c);
  if (!challenge_offers(challenge, "Basic", true)) return 0;
  return send_basic_response(c);
}

int send_basic_response(CONNECTION_T* c) {
  // The 407's body stands between this answer and the next on a kept connection.
  http_transfer_discard(c, Side::response);
  std::string value =
      basic_credentials_value(c->forward_user ? c->forward_user->c_str() : nullptr,
                              c->forward_password ? c->forward_password->c_str() : nullptr);
  // The value lives on the connection only for the one header_send. The local copy and then the
  // connection's copy are wiped and cleared right after. The send's result is not looked at: 1 is
  // returned either way.
  c->proxy_authorization = value;
  OPENSSL_cleanse(value.data(), value.size());
  header_send(c->header.get(), c, Flow::to_server, 1);
  OPENSSL_cleanse(c->proxy_authorization.data(), c->proxy_authorization.size());
  c->proxy_authorization.clear();
  return 1;
}

int authenicate_basic_response(CONNECTION_T* c) {
  HEADER* h = c->header.get();
  // Both a user name and a password are needed; with either one empty nothing is sent and 0 is
  // returned.
  if (h == nullptr || h->username.empty() || h->password.empty()) return 0;
  std::string value = basic_credentials_value(h->username.c_str(), h->password.c_str());
  h->authorization = value;
  OPENSSL_cleanse(value.data(), value.size());
  int sent = header_send(h, c, Flow::to_server, 0);
  OPENSSL_cleanse(h->authorization.data(), h->authorization.size());
  h->authorization.clear();
  return sent;
}

// Basic authentication: reading the credentials a request offers, verifying a pair through PAM,
// and answering a parent proxy that asks this proxy for Basic credentials. No shared state:
// the PAM service comes from the command line (read-only once running) and everything else
// works on its arguments or on the connection of the calling worker.
// Stages: auth registers the LDAP section's start-up hook and its periodic reload, and the
// password cache's periodic cleaning (from main).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct CONNECTION_T;

// Schemes of a credentials header (CONNECTION_T.auth_scheme).
enum AuthScheme : int {
  AUTH_SCHEME_INVALID = -2,  // no blank after the scheme: not a credentials header at all
  AUTH_SCHEME_OTHER = -1,    // a scheme this proxy does not take
  AUTH_SCHEME_BASIC = 0,
  AUTH_SCHEME_NTLM = 1,
  AUTH_SCHEME_NEGOTIATE = 2,
};

// The scheme of a credentials header value, compared without case (as every HTTP client may
// spell it); `parameter` receives the text after the blanks that follow it.
AuthScheme auth_scheme_parse(const char* value, std::string_view* parameter);

// The most bytes decoded Basic credentials may have; longer ones are ignored rather than cut,
// since a cut password would be a different password.
constexpr size_t BASIC_CREDENTIALS_MAX = 8191;
// Longest user name or password a back-end is ever asked about.
constexpr size_t BASIC_FIELD_MAX = 510;

struct BasicCredentials {
  std::string user;
  std::string password;
};

// Decodes the Base64 parameter of a Basic header: the user is the text before the first ':',
// the password the rest. False (credentials ignored) when the decoded text has 3 bytes or
// fewer, has no ':', is longer than BASIC_CREDENTIALS_MAX, or holds a zero byte (which no
// back-end could be given).
bool basic_credentials_decode(std::string_view parameter, BasicCredentials* out);

// Verifies the pair through PAM with the service named by -x: 0 when it was accepted (and the
// account is usable), else the PAM result code. A service name holding a '/' names a service
// file: its directory is taken as the PAM configuration directory and its base name as the
// service, so a deployment (or a test) can use a stack of its own without touching the
// system's PAM files.
int auth_pam(const char* user, const char* password);
// The log message (a format taking the code) for a PAM result code; "" outside 1 to 32.
const char* pam_message_format(int code);
// Whether a PAM code says the credentials themselves were wrong (so the refusal may be cached),
// rather than that PAM could not decide.
bool pam_code_is_credential_failure(int code);
// Whether a PAM code says the stack does not know the user at all.
bool pam_code_is_unknown_user(int code);

// Upstream credentials. Called when a parent proxy answered 407 (the answer is the connection's
// `rheader`): an NTLM offer is answered with an NTLM handshake as the forwarding rule's user
// (auth/ntlm_upstream.h) when the rule names one, even beside a Basic offer; otherwise a Basic
// challenge is answered with the rule's user and password. Returns 1 when the request head went
// out again with credentials (the caller then sends any body and reads the new answer), else 0.
int proxy_authenticate(CONNECTION_T* connection);
// Drops the body of the 407 answer, sends the request head again to the parent with
// Proxy-Authorization built from forward_user and forward_password, and forgets those
// credentials (the next request may go to another parent). Returns 1.
int send_basic_response(CONNECTION_T* connection);
// For a request whose URL carries user and password: sends the head once to the server with an
// Authorization line made from them, then removes that line again. The header_send result; 0
// when the URL carries no credentials.
int authenicate_basic_response(CONNECTION_T* connection);

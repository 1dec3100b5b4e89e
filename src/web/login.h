// The web interface's login and its defences against forged requests. No server state: the
// login lives in the browser's "login" cookie, a token signed with a key made at start-up,
// so a token from another proxy or an earlier run is worthless, and logging out is the
// cookie's expiry. The key is written once by the start-up thread before any worker exists
// and only read afterwards; nothing else is shared.
//
// The login token is "nonce.expiry.mac": the nonce is random per login and kept when the
// cookie is renewed, the expiry one hour ahead in seconds since the epoch, the mac
// HMAC-SHA256 over the user, the password, the nonce and the expiry. With the password in the
// mac a changed password ends every session at once. The session's form token, which every
// form and link of the interface carries back, is HMAC-SHA256 over "form", the user and the
// nonce: it stays the same while the cookie is renewed and is another for every login. Where
// the access rule sets no login there is no nonce, and the client's address stands in its
// place.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/cgimap.h"

struct CONNECTION_T;
class Filebuf;

inline constexpr char LOGIN_COOKIE[] = "login";
inline constexpr time_t LOGIN_LIFETIME = 3600;

// Makes the process's key (random); called once at start-up.
void login_key_init();
const std::string& login_key();

struct LoginCredentials {
  std::string user;
  std::string password;
};

std::string login_token_make(std::string_view key, const LoginCredentials& who,
                             std::string_view nonce, time_t expiry);
// The token's nonce when the token is this key's for these credentials and its expiry is
// still ahead of `now`; nothing otherwise.
std::optional<std::string> login_token_check(std::string_view key, const LoginCredentials& who,
                                             std::string_view token, time_t now);
std::string form_token_make(std::string_view key, std::string_view user, std::string_view nonce);
// A fresh random nonce (hex).
std::string login_nonce();
// Whether the offered secret equals the expected one; the time taken depends on neither.
bool secret_matches(std::string_view key, std::string_view expected, std::string_view offered);

// Whether a Referer names a page of the interface: "http://" and the interface host name or
// the proxy's host name, ignoring case, followed by ":" or "/".
bool interface_referer_allowed(std::string_view referer, std::string_view proxy_host);
// The same for the request, logging a refusal with the client's address.
bool interface_check_referer(CONNECTION_T* connection);

// The value of the "login" pair of a Cookie line; empty when there is none.
std::string login_cookie_value(std::string_view cookie_line);
// The Set-Cookie value that carries a token until `expiry`; HttpOnly and SameSite=Strict keep
// it from scripts and from requests other sites start.
std::string login_cookie(std::string_view token, time_t expiry);
// The Set-Cookie value that ends the login.
std::string logout_cookie();

struct LoginResult {
  bool granted = false;
  std::string form_token;  // the session's, when granted
  std::string set_cookie;  // the Set-Cookie value to send, empty for none
};

// The login form, posting to `action`.
void login_form(Filebuf* page, std::string_view action);

// Decides whether the request is the administrator's: no login configured for the client, a
// good cookie (renewed), or the right credentials in a POST form (`from_post`). Otherwise
// appends the login form to the page (posting to `action`). Credentials in a query are
// ignored and logged without their values; a failed login is logged with the client's address.
LoginResult interface_login(CONNECTION_T* connection, const CGIMap& parameters, bool from_post,
                            std::string_view action, Filebuf* page);

// The anti-forgery rule: what becomes of the parameters a request brought.
enum class FormVerdict {
  none,    // no parameters, or the login form's own fields alone (they change nothing)
  pass,    // the session's form token came with them: the pages get them
  forged,  // without the token: the pages get none, and say that nothing was changed
};
FormVerdict form_parameters_check(const CGIMap& parameters, std::string_view form_token);

#include "web/login.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "base/c_string.h"
#include "base/filebuf.h"
#include "config/general.h"
#include "core/log.h"
#include "http/connection.h"
#include "http/templates.h"
#include "policy/diagnostic_page.h"

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 16;
// Referers compare at most this much of the proxy's host name.
constexpr size_t kProxyHostMax = 127;

std::string& key_storage() {
  static std::string key;
  return key;
}

std::string hex(const unsigned char* bytes, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xf];
  }
  return out;
}

std::string mac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// The fields of a mac's text are joined by NUL, which none of them can hold, so no two
// different sets of fields give the same text.
std::string joined(std::initializer_list<std::string_view> fields) {
  std::string text;
  for (std::string_view f : fields) {
    text.append(f);
    text += '\0';
  }
  return text;
}

std::string login_mac(std::string_view key, const LoginCredentials& who, std::string_view nonce,
                      std::string_view expiry) {
  const std::string m = mac(key, joined({"login", who.user, who.password, nonce, expiry}));
  return hex(reinterpret_cast<const unsigned char*>(m.data()), m.size());
}

std::string gmt_date(time_t when, const char* format) {
  tm parts{};
  gmtime_r(&when, &parts);
  char text[64];
  strftime(text, sizeof text, format, &parts);
  return text;
}

bool starts_with_host(std::string_view referer, std::string_view host) {
  const std::string prefix = "http://" + std::string(host);
  if (host.empty() || referer.size() <= prefix.size()) return false;
  if (!ascii_iequals(referer.substr(0, prefix.size()), prefix)) return false;
  const char next = referer[prefix.size()];
  return next == ':' || next == '/';
}

std::string parameter(const CGIMap& parameters, const char* name) {
  auto it = parameters.find(name);
  return it == parameters.end() ? std::string() : it->second;
}

}  // namespace

void login_form(Filebuf* page, std::string_view action) {
  page->Add("<form action=\"");
  page->Add(html_text(action));
  page->Add(
      "\" method=\"POST\">\n<table class=\"bigdialog\">\n"
      "<tr class=\"dialoghead\"><td colspan=\"2\" align=\"center\">Web interface login</td></tr>\n"
      "<tr><td>Username</td><td><input type=\"text\" name=\"username\" size=\"40\" "
      "autocomplete=\"username\"></td></tr>\n"
      "<tr><td>Password</td><td><input type=\"password\" name=\"password\" size=\"40\" "
      "autocomplete=\"current-password\"></td></tr>\n"
      "<tr><td colspan=\"2\"><input type=\"submit\" value=\"Submit\"></td></tr>\n"
      "</table>\n</form>\n");
}

void login_key_init() {
  std::string& key = key_storage();
  if (!key.empty()) return;
  unsigned char bytes[kKeyBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // Without a secret key every token could be forged: no login is possible then.
    putlog(LOG_ERROR, "web interface: no random key for the login, logins are refused");
    return;
  }
  key.assign(reinterpret_cast<const char*>(bytes), sizeof bytes);
  OPENSSL_cleanse(bytes, sizeof bytes);
}

const std::string& login_key() {
  return key_storage();
}

std::string login_nonce() {
  unsigned char bytes[kNonceBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  return hex(bytes, sizeof bytes);
}

std::string login_token_make(std::string_view key, const LoginCredentials& who,
                             std::string_view nonce, time_t expiry) {
  const std::string when = std::to_string(static_cast<long long>(expiry));
  return std::string(nonce) + "." + when + "." + login_mac(key, who, nonce, when);
}

std::optional<std::string> login_token_check(std::string_view key, const LoginCredentials& who,
                                             std::string_view token, time_t now) {
  if (key.empty()) return std::nullopt;
  const size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos || dot1 == 0) return std::nullopt;
  const size_t dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  const std::string_view nonce = token.substr(0, dot1);
  const std::string_view when = token.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view offered = token.substr(dot2 + 1);
  if (when.empty() || when.size() > 19 || when.find_first_not_of("0123456789") != when.npos)
    return std::nullopt;
  const std::string expected = login_mac(key, who, nonce, when);
  if (offered.size() != expected.size() ||
      CRYPTO_memcmp(offered.data(), expected.data(), expected.size()) != 0)
    return std::nullopt;
  if (std::strtoll(std::string(when).c_str(), nullptr, 10) <= static_cast<long long>(now))
    return std::nullopt;
  return std::string(nonce);
}

std::string form_token_make(std::string_view key, std::string_view user, std::string_view nonce) {
  const std::string m = mac(key, joined({"form", user, nonce}));
  return hex(reinterpret_cast<const unsigned char*>(m.data()), m.size());
}

bool secret_matches(std::string_view key, std::string_view expected, std::string_view offered) {
  // Both sides are brought to one length by the mac, so the comparison takes the same time
  // whatever was offered.
  const std::string a = mac(key, expected);
  const std::string b = mac(key, offered);
  return !key.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool interface_referer_allowed(std::string_view referer, std::string_view proxy_host) {
  if (proxy_host.size() > kProxyHostMax) proxy_host = proxy_host.substr(0, kProxyHostMax);
  return starts_with_host(referer, INTERFACE_HOSTNAME) || starts_with_host(referer, proxy_host);
}

bool interface_check_referer(CONNECTION_T* c) {
  const std::string& referer = c->header->referer;
  if (referer.empty()) {
    putlog(LOG_SECURITY | LOG_WARNING, "[IP: %s] web interface request without referer",
           client_ip(c));
    return false;
  }
  if (interface_referer_allowed(referer, proxy_hostname())) return true;
  putlog(LOG_SECURITY | LOG_WARNING, "[IP: %s] web interface request from invalid referer (%s)",
         client_ip(c), referer.c_str());
  return false;
}

std::string login_cookie_value(std::string_view line) {
  for (std::string_view pair : nonempty_pieces(line, ';')) {
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const size_t eq = pair.find('=');
    if (eq == std::string_view::npos || pair.substr(0, eq) != LOGIN_COOKIE) continue;
    std::string_view value = pair.substr(eq + 1);
    while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
    return std::string(value);
  }
  return "";
}

std::string login_cookie(std::string_view token, time_t expiry) {
  return std::string(LOGIN_COOKIE) + "=" + std::string(token) +
         "; Path=/; Max-Age=" + std::to_string(LOGIN_LIFETIME) +
         "; Expires=" + gmt_date(expiry, "%a, %d %b %Y %H:%M:%S GMT") +
         "; HttpOnly; SameSite=Strict";
}

std::string logout_cookie() {
  // The value is a placeholder no check accepts, never empty: the cookie filter the interface's
  // answers pass through drops a pair without a value, and the expiry would then name no cookie.
  return std::string(LOGIN_COOKIE) +
         "=out; Path=/; Max-Age=0; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; "
         "SameSite=Strict";
}

LoginResult interface_login(CONNECTION_T* c, const CGIMap& parameters, bool from_post,
                            std::string_view action, Filebuf* page) {
  const std::string& key = login_key();
  LoginResult result;
  const LoginCredentials who{c->interface_user, c->interface_password};
  if (who.user.empty() || who.password.empty()) {
    result.granted = true;
    result.form_token = form_token_make(key, "", client_ip(c));
    return result;
  }
  const time_t now = time(nullptr);
  const time_t expiry = now + LOGIN_LIFETIME;
  for (const HTTP_HEADER& line : c->header->headers) {
    if (!ascii_iequals(line.name, "Cookie")) continue;
    const std::string token = login_cookie_value(line.value);
    if (token.empty()) continue;
    if (auto nonce = login_token_check(key, who, token, now)) {
      result.granted = true;
      result.set_cookie = login_cookie(login_token_make(key, who, *nonce, expiry), expiry);
      result.form_token = form_token_make(key, who.user, *nonce);
      return result;
    }
    break;
  }
  const bool offered = parameters.count("username") || parameters.count("password");
  if (offered && !from_post) {
    putlog(LOG_SECURITY | LOG_WARNING,
           "[IP: %s] web interface: credentials in a query are ignored, only a form posts them",
           client_ip(c));
  } else if (offered) {
    // Both are compared whatever the first gave, so the time says nothing about the user name.
    const bool user_ok = secret_matches(key, who.user, parameter(parameters, "username"));
    const bool password_ok = secret_matches(key, who.password, parameter(parameters, "password"));
    const std::string nonce = login_nonce();
    if (user_ok && password_ok && !nonce.empty()) {
      result.granted = true;
      result.set_cookie = login_cookie(login_token_make(key, who, nonce, expiry), expiry);
      result.form_token = form_token_make(key, who.user, nonce);
      putlog(LOG_SECURITY, "[IP: %s] web interface login", client_ip(c));
      return result;
    }
    putlog(LOG_SECURITY | LOG_WARNING, "[IP: %s] web interface login failed", client_ip(c));
  }
  login_form(page, action);
  return result;
}

FormVerdict form_parameters_check(const CGIMap& parameters, std::string_view form_token) {
  bool others = false;
  for (const auto& [name, value] : parameters)
    if (name != "username" && name != "password") others = true;
  if (!others) return FormVerdict::none;
  auto it = parameters.find(FORM_TOKEN);
  if (it != parameters.end() && !form_token.empty() && it->second.size() == form_token.size() &&
      CRYPTO_memcmp(it->second.data(), form_token.data(), form_token.size()) == 0)
    return FormVerdict::pass;
  return FormVerdict::forged;
}

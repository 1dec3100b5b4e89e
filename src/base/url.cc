#include "base/url.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/c_string.h"
#include "base/url_canonical.h"

namespace {

// Longest path a URL may carry; url_path_fix copies no more, and url_parse
// refuses longer ones rather than fetch a different object than was asked.
constexpr size_t URL_PATH_LIMIT = 16384;
// Credentials longer than this are refused rather than cut.
constexpr size_t URL_CREDENTIAL_LIMIT = 128;
constexpr long PORT_MAX = 65535;

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Control characters (including DEL) and the blank never belong in a host
// name or a path on the wire.
bool is_url_noise(unsigned char c) {
  return c < 0x21 || c == 0x7f;
}

void append_without_noise(std::string_view s, std::string& out) {
  for (char c : s)
    if (!is_url_noise(static_cast<unsigned char>(c))) out += c;
}

std::string without_noise(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_without_noise(s, out);
  return out;
}

std::string fixed_path(std::string_view path) {
  std::string out;
  url_path_fix_into(path, out);
  return out;
}

// "user:password" with both parts non-empty and within the limit; the
// password may hold further colons.
bool split_credentials(std::string_view text, std::string& user, std::string& password) {
  size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos || colon + 1 == text.size()) return false;
  user = text.substr(0, colon);
  password = text.substr(colon + 1);
  return user.size() <= URL_CREDENTIAL_LIMIT && password.size() <= URL_CREDENTIAL_LIMIT;
}

// Decimal digits only (an empty number is port 0), within the TCP range: a
// port that would wrap round to another one is not accepted.
std::optional<int> parse_port(std::string_view digits) {
  long port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
    if (port > PORT_MAX) return std::nullopt;
  }
  return static_cast<int>(port);
}

}  // namespace

URL* url_parse(const char* text) {
  if (text == nullptr) return nullptr;
  std::string_view t(text);
  size_t colon = t.find(':');
  // The two characters after the scheme's colon stand for "//".
  if (colon == std::string_view::npos || t.size() - colon - 1 < 2) return nullptr;
  std::string_view rest = t.substr(colon + 3);

  std::string user, password;
  bool has_credentials = false;
  size_t stop = rest.find_first_of("/@");
  if (stop != std::string_view::npos && rest[stop] == '@') {
    if (!split_credentials(rest.substr(0, stop), user, password)) return nullptr;
    has_credentials = true;
    rest = rest.substr(stop + 1);
  }

  size_t slash = rest.find('/');
  std::string_view hostpart = rest.substr(0, slash);
  std::string protocol = lowered(t.substr(0, colon));
  int port;
  // The colons of an IPv6 literal are the address's own; the port follows its bracket.
  size_t port_search = 0;
  // An unclosed bracket is no literal: its first colon starts the port as in any other host
  // (the host check refuses it later), so that the URL written back reads the same again.
  if (!hostpart.empty() && hostpart.front() == '[' && hostpart.find(']') != std::string_view::npos)
    port_search = hostpart.find(']');
  size_t port_colon = hostpart.find(':', port_search);
  if (port_colon != std::string_view::npos) {
    std::optional<int> p = parse_port(hostpart.substr(port_colon + 1));
    if (!p) return nullptr;
    port = *p;
    hostpart = hostpart.substr(0, port_colon);
  } else {
    port = protocol_port(protocol.c_str());
  }

  std::string path = "/";
  if (slash != std::string_view::npos) {
    std::string_view raw = rest.substr(slash);
    if (raw.substr(0, raw.find('#')).size() > URL_PATH_LIMIT) return nullptr;
    path = fixed_path(raw);
  }

  auto url = new URL;
  if (has_credentials) {
    url->user = heap_copy(user);
    url->password = heap_copy(password);
  }
  url->protocol = heap_copy(protocol);
  url->host = heap_copy(lowered(without_noise(hostpart)));
  url->path = heap_copy(path);
  url->port = port;
  return url;
}

void url_free(URL* url) {
  if (url == nullptr) return;
  std::free(url->user);
  std::free(url->password);
  std::free(url->protocol);
  std::free(url->host);
  std::free(url->path);
  delete url;
}

char* url_create(const URL* url) {
  if (url == nullptr) return nullptr;
  std::string out = url->protocol ? url->protocol : "";
  out += "://";
  out += url->host ? url->host : "";
  out += ':';
  out += std::to_string(url->port);
  out += url->path ? url->path : "";
  return heap_copy(out);
}

int urlcmp(const URL* a, const URL* b) {
  if (a == nullptr || b == nullptr) return 0;
  auto same = [](const char* x, const char* y) { return std::strcmp(x ? x : "", y ? y : "") == 0; };
  auto same_nocase = [](const char* x, const char* y) {
    return strcasecmp(x ? x : "", y ? y : "") == 0;
  };
  if (a->user && b->user && !same(a->user, b->user)) return 0;
  if (a->password && b->password && !same(a->password, b->password)) return 0;
  return a->port == b->port && same_nocase(a->protocol, b->protocol) &&
         same_nocase(a->host, b->host) && same(a->path, b->path);
}

int protocol_port(const char* protocol) {
  if (protocol == nullptr) return 0;
  if (strcasecmp(protocol, "http") == 0) return 80;
  if (strcasecmp(protocol, "https") == 0) return 443;
  if (strcasecmp(protocol, "ftp") == 0) return 21;
  return 0;
}

void url_path_fix_into(std::string_view path, std::string& out) {
  path = path.substr(0, std::min(path.size(), URL_PATH_LIMIT));
  path = path.substr(0, path.find('#'));
  out.clear();
  out.reserve(path.size());
  append_without_noise(path, out);
}

char* url_path_fix(const char* path) {
  if (path == nullptr) return nullptr;
  return heap_copy(fixed_path(std::string_view(path, strnlen(path, URL_PATH_LIMIT))));
}

void url_strip(char* s) {
  if (s == nullptr) return;
  char* out = s;
  for (char* in = s; *in; ++in)
    if (!is_url_noise(static_cast<unsigned char>(*in))) *out++ = *in;
  *out = '\0';
}

namespace {

constexpr size_t HOST_NAME_MAX_BYTES = 255;

bool is_host_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool is_ipv6_literal(std::string_view s) {
  if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
  return std::all_of(s.begin() + 1, s.end() - 1,
                     [](char c) { return hex_digit_value(c) >= 0 || c == ':' || c == '.'; });
}

// The strict decoding of url_host_decode, lower-cased, before the name is brought to its one form.
HostFault host_decode(std::string_view raw, std::string& host) {
  host.clear();
  if (!raw.empty() && raw.front() == '[') {
    if (!is_ipv6_literal(raw)) return HostFault::bad_syntax;
    host.assign(raw);
  } else {
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '%') {
        if (i + 2 >= raw.size()) return HostFault::bad_syntax;
        int high = hex_digit_value(raw[i + 1]), low = hex_digit_value(raw[i + 2]);
        if (high < 0 || low < 0) return HostFault::bad_syntax;
        c = static_cast<char>(high * 16 + low);
        i += 2;
      }
      if (!is_host_name_byte(c)) return HostFault::bad_syntax;
      host += c;
    }
    if (host.empty() || host.size() > HOST_NAME_MAX_BYTES) return HostFault::bad_syntax;
  }
  for (char& c : host) c = ascii_lower(c);
  return HostFault::none;
}

}  // namespace

bool url_host_decode(std::string_view raw, std::string& host, HostFault* fault) {
  HostFault found = host_decode(raw, host);
  if (found == HostFault::none) found = url_host_canonical(host);
  if (fault != nullptr) *fault = found;
  return found == HostFault::none;
}

size_t url_command_element_length(std::string_view text) {
  constexpr std::string_view kMark = "xx--";
  if (text.size() < kMark.size() || strncasecmp(text.data(), kMark.data(), kMark.size()) != 0)
    return 0;
  size_t dot = text.find('.', kMark.size());
  return dot == std::string_view::npos ? 0 : dot + 1;
}

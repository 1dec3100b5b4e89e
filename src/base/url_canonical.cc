#include "base/url_canonical.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/ip_address.h"

namespace {

// ---------------------------------------------------------------- paths

bool is_unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

char upper_hex(char c) {
  return (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether the path part can differ from its canonical form: it holds an escape, or a segment
// that starts with a dot.
bool path_may_change(std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') return true;
    if (path[i] == '.' && i > 0 && path[i - 1] == '/') return true;
  }
  return false;
}

bool is_escape_at(std::string_view text, size_t i) {
  return text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
         hex_digit_value(text[i + 2]) >= 0;
}

// A '%' that starts no escape is a '%' of the name itself and is written as one ("%25"), so that
// no decoded character can complete it into an escape that a second reading would decode again
// ("%%32%65" would otherwise become "%2e", a dot to the origin but not to the rules).
bool has_stray_percent(std::string_view path) {
  for (size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', i + 1))
    if (!is_escape_at(path, i)) return true;
  return false;
}

void stray_percents_escape(std::string& file, size_t path_end) {
  std::string escaped;
  const std::string_view path = std::string_view(file).substr(0, path_end);
  for (size_t i = 0; i < path.size(); ++i) {
    escaped += path[i];
    if (path[i] == '%' && !is_escape_at(path, i)) escaped += "25";
  }
  escaped.append(file, path_end);
  file.swap(escaped);
}

// Decodes the escapes of unreserved characters of p[0..n) in place and upper-cases the hex
// digits of the others; every '%' starts an escape by now. New length.
size_t unreserved_decode(char* p, size_t n) {
  size_t w = 0;
  for (size_t r = 0; r < n;) {
    if (p[r] != '%') {
      p[w++] = p[r++];
      continue;
    }
    const auto byte =
        static_cast<unsigned char>(hex_digit_value(p[r + 1]) * 16 + hex_digit_value(p[r + 2]));
    if (is_unreserved(byte)) {
      p[w++] = static_cast<char>(byte);
    } else {
      p[w++] = '%';
      p[w++] = upper_hex(p[r + 1]);
      p[w++] = upper_hex(p[r + 2]);
    }
    r += 3;
  }
  return w;
}

// Removes the "." and ".." segments of the rooted path p[0..n) in place, as a client resolves a
// reference against a base: ".." takes the segment before it away (none above the root), and a
// dot segment at the end leaves the directory it names ("/a/b/.." is "/a/"). New length.
size_t dot_segments_remove(char* p, size_t n) {
  size_t w = 0;
  for (size_t r = 0; r < n;) {
    size_t end = r + 1;
    while (end < n && p[end] != '/') ++end;
    const std::string_view segment(p + r + 1, end - r - 1);
    if (segment == "." || segment == "..") {
      if (segment == "..") {
        while (w > 0 && p[w - 1] != '/') --w;
        if (w > 0) --w;
      }
      if (end == n) p[w++] = '/';
    } else {
      std::memmove(p + w, p + r, end - r);
      w += end - r;
    }
    r = end;
  }
  return w;
}

bool is_dot_segment(std::string_view segment) {
  return segment == "." || segment == "..";
}

// Whether a canonical path without its query would hold a "." or ".." segment if "%2F" separated
// segments too.
bool hides_dot_segment(std::string_view path) {
  constexpr std::string_view kEncodedSlash = "%2F";
  if (path.find(kEncodedSlash) == std::string_view::npos) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && path[end] != '/' && path.compare(end, 3, kEncodedSlash) != 0) ++end;
    if (is_dot_segment(path.substr(start, end - start))) return true;
    if (end == path.size()) break;
    start = end + (path[end] == '/' ? 1 : kEncodedSlash.size());
  }
  return false;
}

// ---------------------------------------------------------------- hosts

// Where the last label of a name without its trailing dot starts; nothing when a label is empty.
std::optional<size_t> last_label_start(std::string_view name) {
  if (name.empty()) return std::nullopt;
  size_t start = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '.') continue;
    if (i == start) return std::nullopt;
    start = i + 1;
  }
  if (start == name.size()) return std::nullopt;
  return start;
}

bool is_hex_prefix(std::string_view label) {
  return label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X');
}

// A label that makes the name an address rather than a name: decimal digits, or "0x" and hex
// digits.
bool is_numeric_label(std::string_view label) {
  if (is_hex_prefix(label)) {
    for (char c : label.substr(2))
      if (hex_digit_value(c) < 0) return false;
    return true;
  }
  for (char c : label)
    if (c < '0' || c > '9') return false;
  return true;
}

// One part of an IPv4 spelling: hex after "0x" (at least one digit), octal after a leading 0,
// else decimal; nothing for another text or a value past 32 bits.
std::optional<uint32_t> ipv4_part(std::string_view text) {
  unsigned base = 10;
  if (is_hex_prefix(text)) {
    base = 16;
    text.remove_prefix(2);
    if (text.empty()) return std::nullopt;
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    const int digit = hex_digit_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
    value = value * base + static_cast<unsigned>(digit);
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// The address of one to four parts separated by dots, as the resolver takes it: the parts but the
// last are one byte each, and the last fills the bytes that are left ("127.1" is 127.0.0.1).
std::optional<uint32_t> ipv4_parse(std::string_view name) {
  uint32_t parts[4];
  size_t count = 0;
  size_t start = 0;
  for (;;) {
    if (count == 4) return std::nullopt;
    size_t dot = name.find('.', start);
    std::optional<uint32_t> part =
        ipv4_part(name.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!part) return std::nullopt;
    parts[count++] = *part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  uint32_t address = 0;
  for (size_t i = 0; i + 1 < count; ++i) {
    if (parts[i] > 0xFF) return std::nullopt;
    address |= parts[i] << (8 * (3 - i));
  }
  const uint32_t last = parts[count - 1];
  const unsigned last_bytes = static_cast<unsigned>(5 - count);
  if (last_bytes < 4 && last >> (8 * last_bytes) != 0) return std::nullopt;
  return address | last;
}

void dotted_decimal_write(uint32_t address, std::string& out) {
  char text[16];
  size_t length = 0;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned byte = (address >> shift) & 0xFF;
    if (byte >= 100) text[length++] = static_cast<char>('0' + byte / 100);
    if (byte >= 10) text[length++] = static_cast<char>('0' + byte / 10 % 10);
    text[length++] = static_cast<char>('0' + byte % 10);
    if (shift > 0) text[length++] = '.';
  }
  out.assign(text, length);
}

}  // namespace

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view host_fault_text(HostFault fault) {
  switch (fault) {
    case HostFault::none:
      return "";
    case HostFault::bad_syntax:
      return "not a host name";
    case HostFault::empty_label:
      return "empty label in the host name";
    case HostFault::bad_ipv4:
      return "numeric host name that is no IPv4 address";
    case HostFault::bad_ipv6:
      return "bracketed host that is no IPv6 address";
  }
  return "";
}

HostFault url_host_canonical(std::string& host) {
  if (host.empty()) return HostFault::bad_syntax;
  if (host.front() == '[') {
    // Every spelling of one address ("[::0:1]", "[0:0::1]") keys the cache and meets the rules
    // as the one inet_ntop writes.
    const std::optional<IpAddress> address = IpAddress::parse(host);
    if (!address || !address->is_v6()) return HostFault::bad_ipv6;
    std::string canonical = address->url_text();
    if (canonical != host) host = std::move(canonical);
    return HostFault::none;
  }
  std::string_view name = host;
  if (name.back() == '.') name.remove_suffix(1);
  const std::optional<size_t> last = last_label_start(name);
  if (!last) return HostFault::empty_label;
  if (!is_numeric_label(name.substr(*last))) {
    host.resize(name.size());
    return HostFault::none;
  }
  const std::optional<uint32_t> address = ipv4_parse(name);
  if (!address) return HostFault::bad_ipv4;
  dotted_decimal_write(*address, host);
  return HostFault::none;
}

void url_path_canonical(std::string& file) {
  size_t path_end = std::min(file.find('?'), file.size());
  if (!path_may_change(std::string_view(file).substr(0, path_end))) return;
  if (has_stray_percent(std::string_view(file).substr(0, path_end))) {
    const size_t query = file.size() - path_end;
    stray_percents_escape(file, path_end);
    path_end = file.size() - query;
  }
  char* p = file.data();
  size_t length = unreserved_decode(p, path_end);
  if (length > 0 && p[0] == '/') length = dot_segments_remove(p, length);
  file.erase(length, path_end - length);
}

bool url_path_rule_form(std::string_view file, std::string& out) {
  out.clear();
  const size_t path_end = std::min(file.find('?'), file.size());
  const std::string_view path = file.substr(0, path_end);
  if (hides_dot_segment(path)) return false;
  if (path.find("//") == std::string_view::npos) return true;
  out.reserve(file.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  out += file.substr(path_end);
  return true;
}

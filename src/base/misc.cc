/*
 * Implements the helpers declared in misc.h: URL parsing, rebuilding and comparison, URL and
 * Base64 coding, strict host decoding, bounded C-string copies, HTML escaping, '@'-variable
 * substitution, null-terminated string arrays, size formatting and calendar-window tests. Public
 * functions mostly build their result in a std::string and copy it out through heap_copy, so
 * callers release it with free(). String blocks are allocated only through heap_copy and
 * heap_resize, so a failed allocation aborts instead of returning null. Small helpers in the
 * anonymous namespaces are shared by several entry points: url_parse and url_path_fix both go
 * through fixed_path, and url_parse, url_path_fix_into and url_strip all drop the same noise
 * bytes. The only state kept between calls is the html_line_length slot that string_to_html reads.
 */
#include "base/misc.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "base/filebuf.h"
#include "base/url_canonical.h"
#include "core/mem.h"
#include "core/options.h"

// Source of the run length used by string_to_html; it is asked with 0 on every call, so the value
// is looked up anew each time.
ExtensionPoint<int()> html_line_length;

namespace {

// Longest path a URL may carry; url_path_fix copies no more, and url_parse
// refuses longer ones rather than fetch a different object than was asked.
constexpr size_t URL_PATH_LIMIT = 16384;
// Credentials longer than this are refused rather than cut.
constexpr size_t URL_CREDENTIAL_LIMIT = 128;
// Largest TCP port; parse_port checks this after each digit, so long accumulation can never
// overflow.
constexpr long PORT_MAX = 65535;
// The longest variable name plus its closing '@'.
constexpr size_t VARIABLE_WINDOW = 63;

// Every heap string leaving this unit comes from here: a failed allocation
// is fatal, so callers never see a null for lack of memory.
char* heap_copy(std::string_view s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p == nullptr) FATAL_ASSERT("src/misc", "unable to allocate %zu bytes", s.size() + 1);
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// realloc with the same fatal-on-failure rule as heap_copy; a null block makes it a fresh
// allocation, which new_array and array_add rely on.
void* heap_resize(void* block, size_t bytes) {
  void* p = std::realloc(block, bytes);
  if (p == nullptr) FATAL_ASSERT("src/misc", "unable to allocate %zu bytes", bytes);
  return p;
}

char** new_array(size_t entries) {
  // One slot more than asked for, so the array is always null-terminated even with zero entries.
  auto a = static_cast<char**>(heap_resize(nullptr, (entries + 1) * sizeof(char*)));
  a[entries] = nullptr;
  return a;
}

// ASCII-only lowering, independent of the C locale, so bytes 0x80..0xFF pass through unchanged.
char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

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
  // url_path_fix_into applies the length limit, the '#' cut and the noise removal.
  url_path_fix_into(path, out);
  return out;
}

// "user:password" with both parts non-empty and within the limit; the
// password may hold further colons.
bool split_credentials(std::string_view text, std::string& user, std::string& password) {
  size_t colon = text.find(':');
  // Refuses ":pw", "user" and "user:"; with "a:b:c" the first colon splits, giving user "a" and
  // password "b:c".
  if (colon == 0 || colon == std::string_view::npos || colon + 1 == text.size()) return false;
  user = text.substr(0, colon);
  password = text.substr(colon + 1);
  // Both parts have already been assigned when this returns false; url_parse then discards them
  // and returns null.
  return user.size() <= URL_CREDENTIAL_LIMIT && password.size() <= URL_CREDENTIAL_LIMIT;
}

// Decimal digits only (an empty number is port 0), within the TCP range: a
// port that would wrap round to another one is not accepted.
std::optional<int> parse_port(std::string_view digits) {
  long port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "65536" the total reaches 65536 at the last digit and the check below rejects it.
    port = port * 10 + (c - '0');
    if (port > PORT_MAX) return std::nullopt;
  }
  return static_cast<int>(port);
}

// '+' is not among them: decoding turns it into a blank, so a literal one
// has to travel as "%2b".
bool is_url_safe(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80 ||
         c == ',' || c == '-' || c == '.' || c == '/';
}

// Each input character is tested against the cases in order, so with HTML_ESCAPE_SCRIPT a '/' or
// '(' gets a backslash and never reaches the entity cases; '"', '<', '>' and '&' are not in that
// set, so they always become entities.
std::string html_escaped(std::string_view s, int flags, int linelength) {
  static constexpr std::string_view script_specials = "';.?/\\[]{}()+*|$";
  // Run breaking only applies when flags is exactly HTML_BREAK_LINES, not when other flags are
  // or-ed in.
  bool break_runs = flags == HTML_BREAK_LINES && linelength > 0;
  int run = 0;
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (char c : s) {
    if ((flags & HTML_ESCAPE_SCRIPT) && script_specials.find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else if (c == '"') {
      out += "&quot;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '&') {
      out += "&amp;";
    } else if ((flags & HTML_BREAK_LINES) && c == '\n') {
      out += "<br>";
    } else if ((flags & HTML_HARD_BLANKS) && c == ' ') {
      out += "&nbsp;";
    } else {
      out += c;
    }
    if (break_runs) {
      // A blank starts a new run counted as 1, so with linelength 4 the text "abcdefgh" gets
      // "<br>" after "abcd" and after "efgh". Input characters are counted, not the output bytes
      // of their entities.
      run = (c == ' ') ? 1 : run + 1;
      if (run >= linelength) {
        out += "<br>";
        run = 0;
      }
    }
  }
  return out;
}

// Splits on runs of sep with no empty pieces: "/a//b/" gives "a" and "b", and "" or "///" gives
// none. The views point into s, so s must outlive the result.
std::vector<std::string_view> pieces(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  // pos always lands on a separator or the end, so the next find_first_not_of skips the whole run.
  while (pos < s.size()) {
    size_t start = s.find_first_not_of(sep, pos);
    if (start == std::string_view::npos) break;
    size_t stop = s.find(sep, start);
    if (stop == std::string_view::npos) stop = s.size();
    out.push_back(s.substr(start, stop - start));
    pos = stop;
  }
  return out;
}

char* file_size_text(double value, const char* unit) {
  char text[64];
  // snprintf cuts the text at 63 characters, far more than any value and unit of filesize need.
  std::snprintf(text, sizeof text, "%.1f %s", value, unit);
  return heap_copy(text);
}

// Start and end tests of one recurring component; an end before the start
// is a window that wraps round the cycle.
bool within_cycle(int now, const tm_partial::component& start, const tm_partial::component& end,
                  bool cyclic) {
  bool after_start = !start.present || now >= start.value;
  bool before_end = !end.present || now <= end.value;
  // Example with months: start 10, end 1, cyclic. Now 11 is after the start and so inside; now 5
  // is neither after the start nor before the end and so outside. Years are passed with cyclic
  // false and never wrap.
  if (cyclic && start.present && end.present && end.value < start.value)
    return after_start || before_end;
  return after_start && before_end;
}

bool after_daily_start(const tm& now, const tm_partial& start) {
  if (start.hour.present) {
    // A different hour decides alone; only the start hour itself looks at the minute, so start
    // 08:30 admits 09:05 but refuses 08:10.
    if (now.tm_hour != start.hour.value) return now.tm_hour > start.hour.value;
    return !start.minute.present || now.tm_min >= start.minute.value;
  }
  return !start.minute.present || now.tm_min >= start.minute.value;
}

bool before_daily_end(const tm& now, const tm_partial& end) {
  // Mirror of after_daily_start: an earlier hour is inside whatever the minute, and the end hour
  // itself is inside up to the end minute.
  if (end.hour.present && now.tm_hour != end.hour.value) return now.tm_hour < end.hour.value;
  return !end.minute.present || now.tm_min <= end.minute.value;
}

bool daily_window_wraps(const tm_partial& start, const tm_partial& end) {
  bool minutes = start.minute.present && end.minute.present;
  if (start.hour.present && end.hour.present) {
    // With both hours present, 22:00 to 06:00 wraps (6 < 22); equal hours wrap only when the end
    // minute is earlier, as in 10:50 to 10:10.
    if (end.hour.value != start.hour.value) return end.hour.value < start.hour.value;
    return minutes && end.minute.value < start.minute.value;
  }
  // When neither hour is given, only minutes form the window; when just one hour is given, the
  // window never wraps.
  return !start.hour.present && !end.hour.present && minutes &&
         end.minute.value < start.minute.value;
}

// The calendar components in the order the absolute comparison walks them.
struct component_ref {
  // Refers into a tm_partial, so an array of these is only valid while that bound lives.
  const tm_partial::component& bound;
  int now;
};

}  // namespace

// ---------------------------------------------------------------- URLs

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
  // With no '/', npos as the length takes the whole rest as host, and the path defaults to "/"
  // further down.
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
    // No explicit port: the scheme's default, e.g. 80 for "http", or 0 for a scheme protocol_port
    // does not know.
    port = protocol_port(protocol.c_str());
  }

  std::string path = "/";
  if (slash != std::string_view::npos) {
    std::string_view raw = rest.substr(slash);
    // The limit is applied to the part before the '#', so a long fragment alone does not make the
    // URL fail.
    if (raw.substr(0, raw.find('#')).size() > URL_PATH_LIMIT) return nullptr;
    path = fixed_path(raw);
  }

  // The URL struct comes from new and its strings from malloc; url_free releases each accordingly.
  auto url = new URL;
  if (has_credentials) {
    url->user = heap_copy(user);
    url->password = heap_copy(password);
  }
  url->protocol = heap_copy(protocol);
  // The host is lowered and stripped of noise here but not checked against host-name rules;
  // url_host_decode is separate.
  url->host = heap_copy(lowered(without_noise(hostpart)));
  url->path = heap_copy(path);
  url->port = port;
  return url;
}

void url_free(URL* url) {
  // Accepts null; user and password may be null when the URL had no credentials, which free()
  // accepts.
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
  // A credential missing on either side matches anything, so a URL without credentials equals the
  // same URL with them.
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
  // The limit comes first, so a '#' beyond 16384 characters is never seen.
  path = path.substr(0, std::min(path.size(), URL_PATH_LIMIT));
  path = path.substr(0, path.find('#'));
  out.clear();
  out.reserve(path.size());
  append_without_noise(path, out);
}

char* url_path_fix(const char* path) {
  if (path == nullptr) return nullptr;
  // strnlen reads at most URL_PATH_LIMIT bytes, so the path need not be terminated within that
  // span.
  return heap_copy(fixed_path(std::string_view(path, strnlen(path, URL_PATH_LIMIT))));
}

void url_strip(char* s) {
  if (s == nullptr) return;
  char* out = s;
  // Compacts in place: out never passes in, so each kept byte is written at or before where it was
  // read.
  for (char* in = s; *in; ++in)
    if (!is_url_noise(static_cast<unsigned char>(*in))) *out++ = *in;
  *out = '\0';
}

char* url_encode(const char* s, unsigned len) {
  if (s == nullptr) return nullptr;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  // Stops at len bytes or the first zero byte, whichever comes first. Example: "a b+" gives
  // "a+b%2b".
  for (size_t i = 0; i < len && s[i]; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ') {
      out += '+';
    } else if (is_url_safe(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High nibble first: byte 0x2f would give "%2f".
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return heap_copy(out);
}

char* url_decode(const char* s, unsigned len) {
  if (s == nullptr) return nullptr;
  return heap_copy(url_decode_bytes(std::string_view(s, strnlen(s, len))));
}

std::string url_decode_bytes(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
      ++i;
    } else if (c == '%' && i + 1 < in.size()) {
      // The number ends at the first non-hex character of the pair; the pair
      // is consumed whatever it holds, but never beyond the input.
      size_t pair_end = std::min(i + 3, in.size());
      int value = 0;
      // "%41" gives 'A'; "%4g" stops at 'g', gives byte 4 and consumes all three characters; "%zz"
      // gives a zero byte.
      for (size_t j = i + 1; j < pair_end && hex_digit_value(in[j]) >= 0; ++j)
        value = value * 16 + hex_digit_value(in[j]);
      out += static_cast<char>(value);
      i = pair_end;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

namespace {

constexpr size_t HOST_NAME_MAX_BYTES = 255;

bool is_host_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool is_ipv6_literal(std::string_view s) {
  // Needs at least one character between the brackets; only hex digits, ':' and '.' may appear,
  // and "%" escapes are never read inside a literal.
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
        // The two hex digits must exist inside raw: "a%4" is refused, not decoded in part.
        if (i + 2 >= raw.size()) return HostFault::bad_syntax;
        int high = hex_digit_value(raw[i + 1]), low = hex_digit_value(raw[i + 2]);
        if (high < 0 || low < 0) return HostFault::bad_syntax;
        c = static_cast<char>(high * 16 + low);
        i += 2;
      }
      // The decoded byte is checked, so "%2e" is accepted as '.' while "%20" or "%00" is refused.
      if (!is_host_name_byte(c)) return HostFault::bad_syntax;
      host += c;
    }
    // The 255-byte bound applies to the decoded name; a bracketed literal is not measured.
    if (host.empty() || host.size() > HOST_NAME_MAX_BYTES) return HostFault::bad_syntax;
  }
  // Lowering happens after decoding, so "%41" and "a" give the same host.
  for (char& c : host) c = ascii_lower(c);
  return HostFault::none;
}

}  // namespace

bool url_host_decode(std::string_view raw, std::string& host, HostFault* fault) {
  HostFault found = host_decode(raw, host);
  // The canonical form is computed only for a host that decoded; otherwise the decoding fault is
  // reported as is.
  if (found == HostFault::none) found = url_host_canonical(host);
  if (fault != nullptr) *fault = found;
  return found == HostFault::none;
}

size_t url_command_element_length(std::string_view text) {
  constexpr std::string_view kMark = "xx--";
  if (text.size() < kMark.size() || strncasecmp(text.data(), kMark.data(), kMark.size()) != 0)
    return 0;
  // The dot search starts after the mark, so in "xx--foo.example" the dot at index 7 gives a
  // length of 8; "xx--foo" without a dot gives 0.
  size_t dot = text.find('.', kMark.size());
  return dot == std::string_view::npos ? 0 : dot + 1;
}

// ---------------------------------------------------------------- text

char* s_strncpy(char* dst, const char* src, size_t n) {
  if (dst == nullptr || n == 0) return dst;
  // Reads at most n-1 bytes of src, so src need not be terminated within dst's size; n of 0 writes
  // nothing.
  size_t len = src ? strnlen(src, n - 1) : 0;
  if (len) std::memcpy(dst, src, len);
  dst[len] = '\0';
  return dst;
}

char* s_strncat(char* dst, const char* src, size_t n) {
  if (dst == nullptr || n == 0) return dst;
  // have is at most n-1, so the n-have handed to s_strncpy is never 0. Example: n 8, dst "abcde",
  // src "xyz" gives "abcdexy".
  size_t have = strnlen(dst, n - 1);
  if (src == nullptr) {
    dst[have] = '\0';
    return dst;
  }
  s_strncpy(dst + have, src, n - have);
  return dst;
}

size_t s_strnlen(const char* s, size_t n) {
  return s ? strnlen(s, n) : 0;
}

char* s_strcasestr(const char* hay, const char* needle) {
  if (hay == nullptr || needle == nullptr) return nullptr;
  size_t n = std::strlen(needle);
  // The terminator position is tried too, so an empty needle matches at the start of hay and an
  // empty hay only matches an empty needle.
  for (const char* p = hay;; ++p) {
    if (strncasecmp(p, needle, n) == 0) return const_cast<char*>(p);
    if (*p == '\0') return nullptr;
  }
}

void string_tolower(char* s) {
  for (; s && *s; ++s) *s = ascii_lower(*s);
}

char* string_append(char* s, const char* t) {
  size_t have = s ? std::strlen(s) : 0;
  size_t add = t ? std::strlen(t) : 0;
  // The block may move: the caller must use the returned pointer and drop s. A null s with a null
  // t gives an empty string.
  auto grown = static_cast<char*>(heap_resize(s, have + add + 1));
  if (add) std::memcpy(grown + have, t, add);
  grown[have + add] = '\0';
  return grown;
}

bool isip(const char* s) {
  if (s == nullptr || *s == '\0') return false;
  int dots = 0;
  for (; *s; ++s) {
    if (*s == '.')
      ++dots;
    else if (*s < '0' || *s > '9')
      return false;
  }
  return dots == 3;
}

bool isempty(const char* s, unsigned len) {
  if (s == nullptr) return true;
  for (unsigned i = 0; i < len && s[i]; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Same noise rule as is_url_noise: anything above blank other than DEL counts as text.
    if (c > 0x20 && c != 0x7f) return false;
  }
  return true;
}

char* string_to_html(const char* s, int flags) {
  if (s == nullptr) return nullptr;
  return heap_copy(html_escaped(s, flags, html_line_length.ask(0)));
}

char* path_to_url(const char* path) {
  if (path == nullptr) return nullptr;
  std::string out = "<a href=\"/\">/</a>";
  std::string cumulative = "/";
  // Each segment gets a link to the path up to and including it: "/a/b" gives links to "/", "/a/"
  // and "/a/b/" with texts "/", "a/" and "b/".
  for (std::string_view segment : pieces(path, '/')) {
    cumulative.append(segment).append("/");
    std::string text = html_escaped(segment, 0, 0) + "/";
    out += "<a href=\"" + html_escaped(cumulative, 0, 0) + "\">" + text + "</a>";
  }
  return heap_copy(out);
}

void variables_parse(std::map<std::string, std::string>& map, Filebuf* buf) {
  if (buf == nullptr || buf->data == nullptr) return;
  std::string_view in = buf->view();
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    size_t at = in.find('@', i);
    if (at == std::string_view::npos) {
      out.append(in.substr(i));
      break;
    }
    out.append(in.substr(i, at - i));
    // "@@" copies one '@' and resumes after both, so "a@@b" gives "a@b".
    if (at + 1 < in.size() && in[at + 1] == '@') {
      out += '@';
      i = at + 2;
      continue;
    }
    // The name is searched for within VARIABLE_WINDOW bytes after the '@'; for "x@n@y" with n
    // mapped to "1" the output is "x1y".
    std::string_view window = in.substr(at + 1, VARIABLE_WINDOW);
    size_t close = window.find('@');
    std::string_view name = window.substr(0, close);
    // operator[] inserts an unknown name with an empty value, so the map grows with every name
    // seen.
    out += map[std::string(name)];
    // An unclosed variable swallows its whole window and one byte more.
    i = close != std::string_view::npos ? at + 1 + close + 1
                                        : std::min(in.size(), at + 1 + VARIABLE_WINDOW + 1);
  }
  // The whole buffer is replaced only after the scan ends, since in is a view into the buffer's
  // own data.
  buf->Resize(0);
  buf->Add(out);
}

// ---------------------------------------------------------------- string arrays

char** string_break(const char* s, char sep) {
  if (s == nullptr) return nullptr;
  std::vector<std::string_view> parts = pieces(s, sep);
  // Empty or separator-only text yields one empty string, so the array is never empty for non-null
  // s.
  if (parts.empty()) parts.emplace_back();
  char** a = new_array(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) a[i] = heap_copy(parts[i]);
  return a;
}

int array_length(char* const* a) {
  int n = 0;
  while (a && a[n]) ++n;
  return n;
}

void array_free(char** a) {
  if (a == nullptr) return;
  for (char** p = a; *p; ++p) std::free(*p);
  std::free(a);
}

char** array_dup(char* const* a) {
  if (a == nullptr) return nullptr;
  int n = array_length(a);
  char** copy = new_array(n);
  for (int i = 0; i < n; ++i) copy[i] = heap_copy(a[i]);
  return copy;
}

char** array_add(char** a, const char* s) {
  if (s == nullptr) return a;
  int n = array_length(a);
  // Room for the new entry and the terminator; a null array has length 0, and heap_resize then
  // allocates afresh.
  auto grown = static_cast<char**>(heap_resize(a, (n + 2) * sizeof(char*)));
  grown[n] = heap_copy(s);
  grown[n + 1] = nullptr;
  return grown;
}

char** array_delete(char** a, const char* s) {
  if (a == nullptr || s == nullptr) return a;
  char** out = a;
  // Entries are compacted in place: kept ones move forward over the freed ones, then the block is
  // shrunk to the kept count plus the null.
  for (char** p = a; *p; ++p) {
    if (std::strcmp(*p, s) == 0)
      std::free(*p);
    else
      *out++ = *p;
  }
  *out = nullptr;
  return static_cast<char**>(heap_resize(a, (out - a + 1) * sizeof(char*)));
}

bool array_find(char* const* a, const char* s) {
  if (s == nullptr) return false;
  for (int i = 0; a && a[i]; ++i)
    if (std::strcmp(a[i], s) == 0) return true;
  return false;
}

char* array_merge(char* const* a, char c) {
  std::string out;
  for (int i = 0; a && a[i]; ++i) {
    // Separator only between entries: {"a","b"} with ',' gives "a,b"; a null or empty array gives
    // "".
    if (i) out += c;
    out += a[i];
  }
  return heap_copy(out);
}

// ---------------------------------------------------------------- sizes

char* filesize(unsigned n) {
  // Thresholds are one below each power of 1024, so 1048576 bytes prints as "1.0 MB" and 1048575
  // as "1024.0 KB".
  if (n > 1073741823u) return file_size_text(n / 1073741824.0, "GB");
  if (n > 1048575u) return file_size_text(n / 1048576.0, "MB");
  if (n < 1024u) return file_size_text(n, "B");
  return file_size_text(n / 1024.0, "KB");
}

double s_filesize(int n, int& unit) {
  // The magnitude of INT_MIN does not fit an int.
  int64_t magnitude = n < 0 ? -static_cast<int64_t>(n) : n;
  if (magnitude > 1073741823) {
    unit = 'G';
    return n / 1073741824.0;
  }
  if (magnitude > 1048575) {
    unit = 'M';
    return n / 1048576.0;
  }
  if (magnitude < 1024) {
    unit = 'B';
    return n;
  }
  unit = 'K';
  return n / 1024.0;
}

const char* unit_to_string(int unit) {
  switch (unit) {
    case 'B':
      return "B";
    case 'G':
      return "GB";
    case 'K':
      return "KB";
    case 'M':
      return "MB";
    default:
      // Any unit other than the four from s_filesize gives "U".
      return "U";
  }
}

// ---------------------------------------------------------------- time

bool in_absolutetimerange(const tm& now, const tm_partial& start, const tm_partial& end) {
  auto calendar = [&now](const tm_partial& b) {
    return std::array<component_ref, 5>{{{b.year, now.tm_year},
                                         {b.month, now.tm_mon},
                                         {b.day, now.tm_mday},
                                         {b.weekday, now.tm_wday},
                                         {b.hour, now.tm_hour}}};
  };
  bool start_decided = false;
  // The first present component that differs from now decides the start: earlier refuses, later
  // accepts without looking further. Example: start hour 9, now 10:05 passes even with a start
  // minute of 30.
  for (const component_ref& c : calendar(start)) {
    if (!c.bound.present || c.now == c.bound.value) continue;
    if (c.now < c.bound.value) return false;
    start_decided = true;
    break;
  }
  // The minute only counts when every present calendar component equals now's.
  if (!start_decided && start.minute.present && now.tm_min < start.minute.value) return false;

  for (const component_ref& c : calendar(end)) {
    if (!c.bound.present || c.now == c.bound.value) continue;
    // Same walk for the end: the first differing present component decides, and equality all the
    // way falls through to the minute.
    return c.now < c.bound.value;
  }
  return !end.minute.present || now.tm_min <= end.minute.value;
}

bool in_alltimerange(const tm& now, const tm_partial& start, const tm_partial& end) {
  // Each calendar component is tested on its own, not as one point in time; only the year never
  // wraps.
  if (!within_cycle(now.tm_year, start.year, end.year, false) ||
      !within_cycle(now.tm_mon, start.month, end.month, true) ||
      !within_cycle(now.tm_mday, start.day, end.day, true) ||
      !within_cycle(now.tm_wday, start.weekday, end.weekday, true))
    return false;
  bool after_start = after_daily_start(now, start);
  bool before_end = before_daily_end(now, end);
  // Example: 22:00 to 06:00 wraps, so 23:15 passes by the start and 05:00 by the end, while 12:00
  // fails both.
  if (daily_window_wraps(start, end)) return after_start || before_end;
  return after_start && before_end;
}

const char* month_name(int month) {
  static constexpr const char* names[] = {"January",   "February", "March",    "April",
                                          "May",       "June",     "July",     "August",
                                          "September", "October",  "November", "December"};
  // One-based, unlike tm_mon: 1 gives "January".
  return month >= 1 && month <= 12 ? names[month - 1] : "Invalid";
}

const char* weekday_name(int day) {
  static constexpr const char* names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
  // One-based, one more than tm_wday: 1 gives "Sunday".
  return day >= 1 && day <= 7 ? names[day - 1] : "Invalid";
}

int64_t timeval_diff_us(const timeval& a, const timeval& b) {
  return (static_cast<int64_t>(b.tv_sec) - a.tv_sec) * 1000000 +
         (static_cast<int64_t>(b.tv_usec) - a.tv_usec);
}

int64_t timeval_diff_ms(const timeval& a, const timeval& b) {
  // Integer division truncates toward zero, so -1500 us gives -1 ms.
  return timeval_diff_us(a, b) / 1000;
}

int timeval_cmp(const timeval& a, const timeval& b) {
  // Seconds decide first; microseconds only break a tie.
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_usec != b.tv_usec) return a.tv_usec < b.tv_usec ? -1 : 1;
  return 0;
}

char* timeval_to_string(const timeval* t) {
  if (t == nullptr) return nullptr;
  // Seconds and microseconds are added as signed 64-bit, so a negative interval in either field
  // gives one sign for the whole value.
  int64_t us = static_cast<int64_t>(t->tv_sec) * 1000000 + t->tv_usec;
  const char* sign = us < 0 ? "-" : "";
  // Negated in unsigned arithmetic, so even the most negative value has a magnitude.
  uint64_t magnitude = us < 0 ? -static_cast<uint64_t>(us) : static_cast<uint64_t>(us);
  uint64_t seconds = magnitude / 1000000;
  char text[64];
  // "%.2llu" pads to at least two digits: 3725.5 s prints as "01:02:05.50", and hours keep
  // counting past 24.
  std::snprintf(text, sizeof text, "%s%.2llu:%.2llu:%.2llu.%.2llu", sign,
                static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>(seconds / 60 % 60),
                static_cast<unsigned long long>(seconds % 60),
                static_cast<unsigned long long>(magnitude % 1000000 / 10000));
  return heap_copy(text);
}

long utc_time(long* out) {
  // The shift by gmtoffset is applied to the time() value; the same sum goes to *out and to the
  // return value.
  long now = static_cast<long>(std::time(nullptr)) + gmtoffset;
  if (out) *out = now;
  return now;
}

time_t local_mktime(tm* t) {
  return std::mktime(t) - gmtoffset;
}

bool secret_equals(std::string_view expected, std::string_view offered) {
  // A length mismatch is recorded up front, and the loop still runs over every byte offered,
  // comparing missing expected bytes with zero, so the loop length depends on offered alone.
  unsigned char difference = expected.size() == offered.size() ? 0 : 1;
  for (size_t i = 0; i < offered.size(); ++i)
    difference |= static_cast<unsigned char>(offered[i]) ^
                  static_cast<unsigned char>(i < expected.size() ? expected[i] : 0);
  return difference == 0;
}

// ---------------------------------------------------------------- Base64

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Whole groups of three bytes give four characters each, the high byte landing in the top six
  // bits.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kBase64Alphabet[(v >> shift) & 63];
  }
  // One leftover byte gives two characters and "=="; two give three characters and "=". Example:
  // "M" encodes as "TQ==".
  if (i < bytes.size()) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // A trailing group of fewer than four characters is never entered, so it contributes nothing.
  for (size_t i = 0; i + 4 <= text.size(); i += 4) {
    int v[4];
    for (int k = 0; k < 4; ++k) v[k] = base64_value(text[i + k]);
    if (v[0] < 0 || v[1] < 0) break;
    // "xx==" carries one byte, "xxx=" two; padding anywhere else is not Base64.
    const bool pad2 = text[i + 2] == '=' && text[i + 3] == '=';
    // pad1 needs a valid third character and '=' in fourth place; "x=y=" is neither form and fails
    // the check below.
    const bool pad1 = !pad2 && v[2] >= 0 && text[i + 3] == '=';
    if (!pad2 && !pad1 && (v[2] < 0 || v[3] < 0)) break;
    uint32_t bits = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12;
    if (!pad2) bits |= static_cast<uint32_t>(v[2]) << 6;
    if (!pad2 && !pad1) bits |= static_cast<uint32_t>(v[3]);
    out += static_cast<char>(bits >> 16);
    if (!pad2) out += static_cast<char>(bits >> 8 & 0xFF);
    if (!pad2 && !pad1) out += static_cast<char>(bits & 0xFF);
    // Padding ends decoding even when more text follows: "TQ==TQ==" gives one byte.
    if (pad1 || pad2) break;
  }
  return out;
}

/*
 * Parses the configuration's small value texts into string lists, address and port ranges and
 * numbers, and answers membership tests on them. Comma-separated texts are split by
 * StringList::parse, and each piece goes to the element's own constructor (IpRange, PortRange), so
 * one bad piece throws ConfigError out of the list's constructor. Every address range is kept as
 * two 16-byte big-endian lines with IPv4 in the last four bytes, so one byte-wise comparison
 * serves both families. The number parsers require the whole text to be consumed and saturate or
 * wrap at their bounds as each states. Both selector tests share selector_find and differ only in
 * how a name is looked up.
 */
#include "config/values.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"

namespace {

// strtol over a whole piece; ConfigError when anything is left over.
long whole_long(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  long value = std::strtol(begin, &end, 10);
  // An empty text passes as 0, since strtol stops at once and end already points at the
  // terminator; an overflowing value comes back as LONG_MAX or LONG_MIN for the caller to clamp.
  if (*end != '\0') throw ConfigError{};
  return value;
}

}  // namespace

// ---- StringList ----

StringList::StringList(const std::string& text, char separator) {
  parse(text, separator);
}

// Each separator found ends one piece, and the rest after the last separator becomes a piece only
// when non-empty: "a,,b," gives "a", "", "b", and an empty text gives nothing.
void StringList::parse(const std::string& text, char separator) {
  std::string::size_type from = 0;
  while (from < text.size()) {
    std::string::size_type at = text.find(separator, from);
    if (at == std::string::npos) {
      push_back(text.substr(from));
      return;
    }
    push_back(text.substr(from, at - from));
    from = at + 1;
  }
}

bool StringList::has(const std::string& s) const {
  // A list may hold empty pieces from parse, so the empty query is refused before the scan.
  if (s.empty()) return false;
  for (const auto& entry : *this)
    if (entry == s) return true;
  return false;
}

bool StringList::show_p(const char* what, std::string entry) {
  putlog(LOG_PROFILES, "%s Profile: %s", what, entry.c_str());
  return true;
}

void StringList::display(std::string entry, char* buffer) {
  std::sprintf(buffer, "%s,", entry.c_str());
}

void StringList::get_strlist(std::string entry, char* buffer) {
  std::strcpy(buffer, entry.c_str());
}

Couple::Couple(const std::string& text) : StringList(text, ',') {
  // "a,b," still has two entries because a trailing separator adds nothing, while "a,,b" has three
  // and is refused.
  if (size() != 2) throw ConfigError{};
}

// ---- addresses ----

uint32_t address_to_int(std::string_view text) {
  // An all-blank text becomes empty, the loop never runs and the piece count of 0 fails at the
  // end.
  std::string_view::size_type first = text.find_first_not_of(' ');
  text = first == std::string_view::npos ? std::string_view() : text.substr(first);
  // Read in place (a client's address is tested on every request): the pieces between dots, a
  // dot at the very end giving no piece, each a whole number as strtol reads it.
  uint32_t address = 0;
  int pieces = 0;
  size_t from = 0;
  while (from < text.size()) {
    size_t dot = text.find('.', from);
    std::string_view piece = text.substr(from, dot == std::string_view::npos ? dot : dot - from);
    char digits[32];
    // A fifth piece is refused before it is read, and a piece of 32 or more characters cannot fit
    // in digits with its terminator.
    if (++pieces > 4 || piece.size() >= sizeof digits) throw ConfigError{};
    piece.copy(digits, piece.size());
    digits[piece.size()] = '\0';
    char* end = nullptr;
    long octet = std::strtol(digits, &end, 10);
    if (*end != '\0' || octet < 0 || octet > 255) throw ConfigError{};
    address = address * 256 + static_cast<uint32_t>(octet);
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  // Fewer pieces, as in "10.0.1", are refused here.
  if (pieces != 4) throw ConfigError{};
  return address;
}

IpAddress range_address_parse(std::string_view text) {
  std::string_view::size_type first = text.find_first_not_of(' ');
  text = first == std::string_view::npos ? std::string_view() : text.substr(first);
  if (text.find(':') == std::string_view::npos) {
    // address_to_int gives host order, and in_addr holds network order.
    in_addr v4{htonl(address_to_int(text))};
    return IpAddress::v4(v4);
  }
  std::optional<IpAddress> v6 = IpAddress::parse(text);
  // A text with a ':' must be IPv6; anything IpAddress::parse refuses or reports as another family
  // is ConfigError.
  if (!v6 || !v6->is_v6()) throw ConfigError{};
  return *v6;
}

namespace {

using Line = std::array<uint8_t, 16>;

// The first or last address of the family's space, on the line.
Line family_edge(sa_family_t family, bool last) {
  IpAddress edge;
  edge.family = family;
  edge.bytes.fill(last ? 0xff : 0x00);
  // For IPv4 only the first four bytes carry the edge value before line() places the address.
  if (family == AF_INET) std::fill(edge.bytes.begin() + 4, edge.bytes.end(), 0);
  return edge.line();
}

// The block of `bits` leading bits of the address: its first and last address on the line.
void cidr_bounds(const IpAddress& address, const std::string& bits_text, Line& start, Line& end) {
  const int family_bits = address.is_v6() ? 128 : 32;
  if (bits_text.empty() || bits_text.find_first_not_of("0123456789") != std::string::npos ||
      bits_text.size() > 3)
    throw ConfigError{};
  const int bits = std::stoi(bits_text);
  if (bits > family_bits) throw ConfigError{};
  const int kept = 128 - family_bits + bits;  // IPv4 lives in the last 32 bits of the line
  start = end = address.line();
  for (int i = 0; i < 16; ++i) {
    const int in_byte = std::clamp(kept - i * 8, 0, 8);
    // The top in_byte bits are set, for example 3 gives 0xe0; start keeps them and end sets the
    // rest.
    const auto mask = static_cast<uint8_t>(in_byte == 0 ? 0 : 0xff << (8 - in_byte));
    start[i] &= mask;
    end[i] |= static_cast<uint8_t>(~mask);
  }
}

}  // namespace

IpRange::IpRange(const std::string& text) {
  // A slash is tested first, so "address/bits" never reaches the dash split.
  std::string::size_type slash = text.find('/');
  if (slash != std::string::npos) {
    cidr_bounds(range_address_parse(std::string_view(text).substr(0, slash)),
                text.substr(slash + 1), start, end);
    return;
  }
  std::string::size_type dash = text.find('-');
  // Without a dash both sides are the same text, so one address gives start equal to end.
  std::string start_text = dash == std::string::npos ? text : text.substr(0, dash);
  std::string end_text = dash == std::string::npos ? text : text.substr(dash + 1);
  // This covers both "" and a lone "-".
  if (start_text.empty() && end_text.empty()) {
    start = family_edge(AF_INET, false);
    end = family_edge(AF_INET, true);
    return;
  }
  std::optional<IpAddress> low, high;
  if (!start_text.empty()) low = range_address_parse(start_text);
  if (!end_text.empty()) high = range_address_parse(end_text);
  // A range from an IPv4 address to an IPv6 one would span the spaces between them, which no
  // one writing it can have meant.
  if (low && high && low->family != high->family) throw ConfigError{};
  start = low ? low->line() : family_edge(high->family, false);
  end = high ? high->line() : family_edge(low->family, true);
}

bool IpRange::has(const IpAddress& address) const {
  const Line a = address.line();
  // std::array compares byte by byte, which on big-endian bytes is numeric order.
  return start <= a && a <= end;
}

bool IpRange::has(const char* address) const {
  return has(
      range_address_parse(address == nullptr ? std::string_view() : std::string_view(address)));
}

IpRangeList::IpRangeList(const std::string& text) {
  parse(text);
}

void IpRangeList::parse(const std::string& text) {
  text_ = text;
  for (const auto& piece : StringList(text, ',')) emplace_back(piece);
}

bool IpRangeList::has(const IpAddress& address) const {
  if (empty()) return true;
  for (const auto& range : *this)
    if (range.has(address)) return true;
  return false;
}

bool IpRangeList::has(const char* address) const {
  // Emptiness is checked before parsing, so an empty list accepts even a text that is no address,
  // without throwing.
  if (empty()) return true;
  return has(
      range_address_parse(address == nullptr ? std::string_view() : std::string_view(address)));
}

// ---- ports ----

PortRange::PortRange(const std::string& text) {
  // Each side must be 1-65535; "0", "80-" and "-80" are refused because an empty side reads as 0.
  auto port = [](const std::string& part) {
    long value = whole_long(part);
    if (value < 1 || value > 65535) throw ConfigError{};
    return static_cast<int>(value);
  };
  std::string::size_type dash = text.find('-');
  if (dash == std::string::npos) {
    low = high = port(text);
  } else {
    low = port(text.substr(0, dash));
    high = port(text.substr(dash + 1));
  }
}

PortRangeList::PortRangeList(const std::string& text) {
  parse(text);
}

void PortRangeList::parse(const std::string& text) {
  for (const auto& piece : StringList(text, ',')) emplace_back(piece);
}

bool PortRangeList::has(int port) const {
  if (empty()) return true;
  for (const auto& range : *this)
    if (range.has(port)) return true;
  return false;
}

// ---- selections ----

int StringSelectVector::case_indexof(const std::string& s) const {
  for (size_t i = 0; i < size(); ++i)
    if (strcasecmp((*this)[i].value.c_str(), s.c_str()) == 0) return static_cast<int>(i);
  throw ConfigError{};
}

void StringSelectVector::reset() {
  for (auto& option : *this) option.selected = false;
}

// ---- numbers ----

int string_to_int(const std::string& text) {
  long value = whole_long(text);
  // On a 64-bit long, "3000000000" becomes INT_MAX rather than wrapping.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

uint32_t string_to_uint(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // errno is cleared so that an ERANGE seen below comes from this call.
  errno = 0;
  unsigned long value = std::strtoul(begin, &end, 10);
  if (*end != '\0') throw ConfigError{};
  // This finds the first character strtoul looked at after the same white space it skips.
  const char* sign = begin + std::strspn(begin, " \t\n\v\f\r");
  // A minus sign wraps modulo 2^32 as the unsigned conversion does; a
  // positive value too large for 32 bits saturates.
  if (*sign == '-' && errno == 0) return static_cast<uint32_t>(value);
  // On a 64-bit long, "5000000000" becomes UINT32_MAX.
  if (value > UINT32_MAX) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

double string_to_double(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  double value = std::strtod(begin, &end);
  if (*end != '\0') throw ConfigError{};
  return value;
}

namespace {

// The number and optional unit word of a size text; the multiplier of the
// unit, or ConfigError for a word that is no unit.
uint64_t size_with_unit(const std::string& text, unsigned long long* number) {
  const char* p = text.c_str();
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  // A text with no leading number, such as "kb" or an empty one, is refused here.
  if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != '+' && *p != '-') throw ConfigError{};
  char* end = nullptr;
  *number = std::strtoull(p, &end, 10);
  if (end == p) throw ConfigError{};
  p = end;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  std::string word;
  // At most 10 characters are taken, and a longer word matches no unit, so it ends in ConfigError.
  while (*p != '\0' && !std::isspace(static_cast<unsigned char>(*p)) && word.size() < 10)
    word += *p++;
  // A bare number has factor 1.
  if (word.empty()) return 1;
  static const struct {
    const char* name;
    uint64_t factor;
  } units[] = {{"k", 1024ULL},       {"kb", 1024ULL},       {"kbit", 1024ULL},
               {"m", 1048576ULL},    {"mb", 1048576ULL},    {"mbit", 1048576ULL},
               {"g", 1073741824ULL}, {"gb", 1073741824ULL}, {"gbit", 1073741824ULL}};
  for (const auto& unit : units)
    if (strcasecmp(word.c_str(), unit.name) == 0) return unit.factor;
  throw ConfigError{};
}

}  // namespace

uint32_t string_to_filesize(const std::string& text) {
  unsigned long long number = 0;
  uint64_t factor = size_with_unit(text, &number);
  // The number is cut to 32 bits before the 64-bit product, and the product is cut again: "5 mb"
  // gives 5242880, but "4 gb" wraps to 0.
  return static_cast<uint32_t>(static_cast<uint32_t>(number) * factor);
}

uint64_t string_to_longfilesize(const std::string& text) {
  unsigned long long number = 0;
  uint64_t factor = size_with_unit(text, &number);
  // "4 gb" gives 4294967296 here.
  return static_cast<uint64_t>(number) * factor;
}

namespace {
constexpr size_t kProfilesLogTextMax = 2045;
}  // namespace

// ---- Selectors: the lists of names a connection carries and the rules that pick them

namespace {

// The selector test, with `present(name)` telling whether the connection's list holds a name.
template <typename Present>
int selector_find(const StringList& have, const StringList& want, Present present) {
  // With want {"!guest","staff"}, have {"guest","staff"} gives 0 because "!guest" comes first, and
  // have {"staff"} gives 1.
  if (want.empty()) return 1;
  if (have.empty()) return 0;
  bool negation_seen = false;
  for (const std::string& entry : want) {
    const bool negated = !entry.empty() && entry[0] == '!';
    negation_seen = negation_seen || negated;
    if (present(negated ? std::string_view(entry).substr(1) : std::string_view(entry)))
      return negated ? 0 : 1;
  }
  // want {"!guest"} with have {"staff"} matches no entry but holds a negation, so it gives 1.
  return negation_seen ? 1 : 0;
}

// A directory name as group_names_equal compares it.
std::string group_name_key(std::string_view name) {
  std::string key;
  key.reserve(name.size());
  for (size_t k = 0; k < name.size(); ++k) {
    const char c = name[k];
    // "  CN=Sales ; OU=X " gives "cn=sales;ou=x": a blank is dropped when the key is empty or ends
    // in ';', or when only blanks or a ';' follow. Blanks inside "New York" are kept.
    if (c == ' ') {
      // Blanks at either end, or beside the ';' between components, mean nothing.
      const size_t next = name.find_first_not_of(' ', k);
      if (key.empty() || key.back() == ';' || next == std::string_view::npos || name[next] == ';')
        continue;
    }
    key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return key;
}

}  // namespace

int profile_find(const StringList& have, const StringList& want) {
  return selector_find(have, want,
                       [&have](std::string_view name) { return have.has(std::string(name)); });
}

bool group_names_equal(std::string_view a, std::string_view b) {
  return group_name_key(a) == group_name_key(b);
}

int group_find(const StringList& have, const StringList& want) {
  return selector_find(have, want, [&have](std::string_view name) {
    // A lone "!" entry names nothing and matches no group.
    if (name.empty()) return false;
    const std::string key = group_name_key(name);
    // Every group's key is computed again on each lookup.
    return std::any_of(have.begin(), have.end(),
                       [&key](const std::string& group) { return group_name_key(group) == key; });
  });
}

bool profile_add(StringList& list, const std::string& name, bool log) {
  // Duplicates and empty names return false without logging.
  if (name.empty() || list.has(name)) return false;
  list.push_back(name);
  if (log) StringList::show_p("Added", name);
  return true;
}

void profile_remove(StringList& list, const std::string& name, bool log) {
  if (log) StringList::show_p("Removed", name);
  list.remove(name);
}

std::string profiles_log_text(const StringList& list) {
  std::string text;
  for (const std::string& name : list) {
    if (!text.empty()) text += ',';
    text += name;
    // Appending stops once the cap is reached, so a long list costs no more than one extra name.
    if (text.size() >= kProfilesLogTextMax) break;
  }
  // The last name may pass the cap, so the text is cut to exactly 2045 characters.
  if (text.size() > kProfilesLogTextMax) text.resize(kProfilesLogTextMax);
  return text;
}

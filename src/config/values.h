// The small value types of the configuration model (string lists, couples,
// address and port range lists, selection options) and the number and size
// parsers. They carry no lock: they live inside fields and records whose
// owners (the sections) guard them.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip_address.h"

// Thrown by every parser and lookup of the configuration model; carries no
// data, the catcher knows what it was converting.
struct ConfigError {};

class StringList : public std::list<std::string> {
 public:
  StringList() = default;
  StringList(const std::string& text, char separator);
  // Appends the pieces of `text`: empty pieces between separators and a
  // leading empty piece are kept, a trailing separator adds nothing, blanks
  // are not trimmed.
  void parse(const std::string& text, char separator);
  // Exact whole-string membership; the empty string is never a member.
  bool has(const std::string& s) const;

  // Per-entry callbacks for lists shown in logs and pages.
  static bool show_p(const char* what, std::string entry);
  // Writes entry and "," at `buffer`; the caller owns the room.
  static void display(std::string entry, char* buffer);
  static void get_strlist(std::string entry, char* buffer);
};

// ---- Selectors: every policy rule names the groups and profiles it applies to.

// What a rule's selectors are tested against: the groups and profiles one request carries.
struct Selectors {
  const StringList& groups;
  const StringList& profiles;
};

// Whether a rule's selector `want` accepts a connection's list `have`. An empty selector
// accepts everything; otherwise an empty list is refused. The first selector entry whose name
// (without one leading "!") is in `have` decides: 0 when negated, 1 otherwise. When no entry's
// name is present, 1 if the selector holds a negated entry, else 0. Names compare exactly.
int profile_find(const StringList& have, const StringList& want);

// Whether two directory names (a group's naming component such as "cn=Sales", its whole DN
// written with ';' between the components, or a name of the user's own entry) are one: compared
// without case, as directories compare attribute types and the usual naming values, and
// without blanks at either end or beside a ';'.
bool group_names_equal(std::string_view a, std::string_view b);
// profile_find for `groups` selectors, whose names compare as group_names_equal says.
int group_find(const StringList& have, const StringList& want);

// Appends `name` unless it is already there (or empty: a blank name would only show up as a
// stray comma in the log); logs "Added Profile: ..." when `log` is set. True when appended.
bool profile_add(StringList& list, const std::string& name, bool log);
// Removes every occurrence of `name`; logs "Removed Profile: ..." when `log` is set, present
// or not, so that the log shows what each rule asked for.
void profile_remove(StringList& list, const std::string& name, bool log);
// The names joined by ",", at most 2045 characters: the access log's profiles text.
std::string profiles_log_text(const StringList& list);

// Exactly two comma-separated entries, else ConfigError.
class Couple : public StringList {
 public:
  explicit Couple(const std::string& text);
  const std::string& first() const { return front(); }
  const std::string& second() const { return back(); }
};

// Dotted IPv4 text to a host-order number; leading blanks are skipped,
// anything else that is not four numbers 0-255 is ConfigError.
uint32_t address_to_int(std::string_view text);

// A range of client or server addresses, on the one 128-bit line where IPv4 addresses sit at
// ::ffff:0:0/96 (so that an IPv4 client seen as ::ffff:1.2.3.4 meets the IPv4 rules). Forms:
// one address; "start-end" (an empty side reaches the edge of its family's space, an empty text
// is all of IPv4); "address/bits" (CIDR, 0-32 bits for IPv4, 0-128 for IPv6). IPv4 addresses
// are read as address_to_int reads them, IPv6 ones as inet_pton does. ConfigError otherwise.
struct IpRange {
  std::array<uint8_t, 16> start{};
  std::array<uint8_t, 16> end{};

  explicit IpRange(const std::string& text);
  // Throws ConfigError when `address` is not an IPv4 or IPv6 address.
  bool has(const char* address) const;
  bool has(const IpAddress& address) const;
};

class IpRangeList : public std::list<IpRange> {
 public:
  IpRangeList() = default;
  explicit IpRangeList(const std::string& text);
  void parse(const std::string& text);
  // An empty list matches every address.
  bool has(const char* address) const;
  bool has(const IpAddress& address) const;
  const std::string& text_get() const { return text_; }

 private:
  std::string text_;
};

// An address as the ranges read it (a dotted IPv4 address after leading blanks, or IPv6 alone
// or in brackets); ConfigError for anything else.
IpAddress range_address_parse(std::string_view text);

struct PortRange {
  int low = 0;
  int high = 0;
  explicit PortRange(const std::string& text);
  bool has(int port) const { return low <= port && port <= high; }
};

class PortRangeList : public std::list<PortRange> {
 public:
  PortRangeList() = default;
  explicit PortRangeList(const std::string& text);
  void parse(const std::string& text);
  // An empty list matches every port.
  bool has(int port) const;
};

struct StringSelect {
  std::string value;  // the keyword stored in the configuration file
  std::string label;
  std::string desc;
  bool selected = false;

  StringSelect() = default;
  StringSelect(std::string value, std::string label, std::string desc, bool selected)
      : value(std::move(value)),
        label(std::move(label)),
        desc(std::move(desc)),
        selected(selected) {}
};

class StringSelectVector : public std::vector<StringSelect> {
 public:
  // Index of the first option whose value equals `s` ignoring case;
  // ConfigError when there is none.
  int case_indexof(const std::string& s) const;
  void reset();
};

// Whole-text base-10 conversions: leading white space is allowed, anything
// left over is ConfigError; an empty text is 0. Out-of-range values saturate.
int string_to_int(const std::string& text);
uint32_t string_to_uint(const std::string& text);
double string_to_double(const std::string& text);
// A number optionally followed by a unit k/kb/kbit, m/mb/mbit, g/gb/gbit
// (any case). The 32-bit form wraps modulo 2^32.
uint32_t string_to_filesize(const std::string& text);
uint64_t string_to_longfilesize(const std::string& text);

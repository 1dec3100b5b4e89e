// Header filter: the "header-filtering" section, whose allow and deny rules decide which lines
// of a client's request head go on to the server and which lines of a server's response head
// go on to the client, and whose add rules append lines of their own (Stage::header_filter).
// The section's read/write lock guards its global fields and items; the rule records are
// published whole with the global values they were built with (Published) and read without
// the lock.
#pragma once

#include <list>
#include <string>

#include "base/regexp.h"
#include "config/section.h"
#include "config/values.h"
#include "http/sides.h"

struct CONNECTION_T;

// Which heads a rule applies to (`applies_to`, as the configuration writes it).
enum : unsigned {
  HEADER_FILTER_CLIENT = 0x1,  // the client's request head
  HEADER_FILTER_SERVER = 0x2,  // the server's response head
};

// The `applies_to` bit of one side's head.
constexpr unsigned header_filter_bit(Side side) {
  return side == Side::request ? HEADER_FILTER_CLIENT : HEADER_FILTER_SERVER;
}

class Header {
 public:
  bool enabled = false;
  std::string comment;
  StringList groups;
  StringList profiles;
  std::string name;   // allow and deny rules: a pattern on the line's name; add rules: the name
  std::string value;  // allow and deny rules: a pattern on the line's value; add rules: the value
  unsigned applies_to = 0;
  unique_regex name_re;   // allow and deny rules only; null: no condition on the name
  unique_regex value_re;  // allow and deny rules only; null: no condition on the value

  // `patterns`: compile name and value (allow and deny rules); add rules use the texts.
  Header(const FieldVector& fields, bool patterns);
};

// Everything a filtering reads, published together.
struct HeaderRules {
  bool enabled = false;
  bool allow_first = false;
  std::list<Header> allow;
  std::list<Header> deny;
  std::list<Header> add;
  // By side (bit HEADER_FILTER_CLIENT or HEADER_FILTER_SERVER): whether filtering can change
  // that side's heads at all. In deny-first order without an enabled rule for the side, every
  // line would be kept and nothing added, so the head is sent as received without the copy.
  unsigned sides_changed = 0;
};

class HeaderSection : public Section {
 public:
  HeaderSection();
  void update() override REQUIRES(this);
  // An add rule that would break the head it is added to: a name that is no header name (or
  // empty while a value is given), a value holding a line break, a NUL or another control
  // character, or a line the proxy writes itself (framing, connection handling). A deny rule
  // the proxy would never apply: one whose name pattern spells out a line that always passes
  // (framing, coding, type, Host, the connection lines, X-Cache).
  std::string item_refusal(const Subsection& sub, const FieldVector& fields) const override;

  // Fills the filtered list of the request or the response head and has the head sent from
  // it. The lines that frame
  // and route the message (its length and coding, its type, Host, the connection lines) always
  // pass; a removed line that the head writer makes from a field of the head record takes the
  // field with it. Nothing happens with the bypass bit or while the section is disabled.
  void filter(CONNECTION_T* connection, Side which);

 private:
  Published<HeaderRules> rules_;
};

extern HeaderSection* header_section;

// The header filter stage.
void header_filter(CONNECTION_T* connection, Side side);

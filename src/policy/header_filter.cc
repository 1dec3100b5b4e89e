#include "policy/header_filter.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <vector>

#include "config/field_table.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/connection.h"
#include "http/header.h"
#include "policy/access.h"

HeaderSection* header_section = nullptr;

namespace {

const FieldTable<HeaderRules> kGlobalFields{
    {"enabled", Field::BOOL, &HeaderRules::enabled},
    {"allow_first", Field::BOOL, &HeaderRules::allow_first},
};

// The same for the header lines the allow and deny rules match and for those the add rules add.
const FieldTable<Header> kRuleFields{
    {"enabled", Field::BOOL, &Header::enabled},
    {"comment", Field::STRING, &Header::comment},
    {"groups", Field::STRING_LIST, &Header::groups},
    {"profiles", Field::STRING_LIST, &Header::profiles},
    {"name", Field::STRING, &Header::name},
    {"value", Field::STRING, &Header::value},
    {"applies_to", Field::STRING_SELECT_MANY, &Header::applies_to},
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Lines that frame, type, code or route the message, or that the proxy extends with its own
// text: the proxy needs them to carry the message, so no rule removes them.
constexpr const char* kCarriedLines[] = {
    "Content-Length", "Transfer-Encoding", "Content-Encoding", "Host",
    "Connection",     "Proxy-Connection",  "Keep-Alive",       "TE",
    "Trailer",        "Upgrade",           "Content-Type",     "X-Cache",
};
// The first kUnaddable of them no add rule may add either: a second such line would change how
// the next peer frames or decodes the message, or whether it keeps the connection.
constexpr size_t kUnaddable = 10;

bool carried_by_proxy(std::string_view name) {
  for (const char* carried : kCarriedLines)
    if (iequals(name, carried)) return true;
  return false;
}

bool unaddable(std::string_view name) {
  for (size_t k = 0; k < kUnaddable; ++k)
    if (iequals(name, kCarriedLines[k])) return true;
  return false;
}

// The header names a name pattern spells out letter for letter: "X-Cache", "^X-Cache$" or
// "^(Content-Type|X-Cache)$" give their alternatives. Any other pattern gives none: what it
// matches cannot be told from its text.
std::vector<std::string_view> literal_names(std::string_view pattern) {
  if (!pattern.empty() && pattern.front() == '^') pattern.remove_prefix(1);
  if (!pattern.empty() && pattern.back() == '$') pattern.remove_suffix(1);
  if (pattern.size() >= 2 && pattern.front() == '(' && pattern.back() == ')') {
    pattern = pattern.substr(1, pattern.size() - 2);
    if (pattern.substr(0, 2) == "?:") pattern.remove_prefix(2);
  }
  std::vector<std::string_view> names;
  for (;;) {
    const size_t bar = pattern.find('|');
    const std::string_view name = pattern.substr(0, bar);
    const bool literal = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    });
    if (!literal) return {};
    names.push_back(name);
    if (bar == std::string_view::npos) return names;
    pattern.remove_prefix(bar + 1);
  }
}

// Why a deny rule with this name pattern would never apply, or "": loaded, it would silently
// leave its lines in place.
std::string deny_refusal(const std::string& name_pattern) {
  for (std::string_view name : literal_names(name_pattern))
    if (carried_by_proxy(name))
      return "field name: " + std::string(name) + " lines are the proxy's own and always pass";
  return "";
}

// Lines the head writer makes from a field of the head record rather than from the line list:
// removing such a line means emptying (or, for repeatable lines, rebuilding) the field.
struct FieldLine {
  const char* name;
  std::string HEADER::*field;
  const char* joiner;  // repeated lines are kept joined by this (as the parser joins them);
                       // null: the last one wins
};
constexpr FieldLine kFieldLines[] = {
    {"Accept-Encoding", &HEADER::accept_encoding, ", "},
    {"Authorization", &HEADER::authorization, nullptr},
    {"Cache-Control", &HEADER::cache_control, ", "},
    {"Encapsulated", &HEADER::encapsulated, nullptr},
    {"Expires", &HEADER::expires, nullptr},
    {"If-Modified-Since", &HEADER::if_modified_since, nullptr},
    {"Last-Modified", &HEADER::last_modified, nullptr},
    {"Location", &HEADER::location, nullptr},
    {"Proxy-Authenticate", &HEADER::proxy_authenticate_value, "\r\nProxy-Authenticate: "},
    {"Proxy-Authorization", &HEADER::proxy_authorization, nullptr},
    {"Range", &HEADER::range, nullptr},
    {"Referer", &HEADER::referer, nullptr},
    {"User-Agent", &HEADER::user_agent, nullptr},
    {"Via", &HEADER::via, ", "},
    {"WWW-Authenticate", &HEADER::www_authenticate, "\r\nWWW-Authenticate: "},
    {"X-Forwarded-For", &HEADER::x_forwarded_for, ", "},
};
static_assert(std::size(kFieldLines) <= 32, "one bit per field line");

int field_line_index(std::string_view name) {
  for (size_t k = 0; k < std::size(kFieldLines); ++k)
    if (iequals(name, kFieldLines[k].name)) return static_cast<int>(k);
  return -1;
}

// The field as the kept lines of its name leave it.
void field_rebuild(HEADER* h, const FieldLine& line) {
  std::string& field = h->*line.field;
  field.clear();
  for (const HTTP_HEADER& kept : h->filtered) {
    if (!iequals(kept.name, line.name)) continue;
    if (line.joiner != nullptr && !field.empty()) {
      field += line.joiner;
    } else {
      field.clear();
    }
    field += kept.value;
  }
}

// RFC 9110 token: the only shape a header name may have.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (c == '\0' || std::strchr("!#$%&'*+-.^_`|~", c) == nullptr) return false;
  }
  return true;
}

// Why a text cannot stand in a head line, or "".
std::string line_text_fault(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) return "holds a line break";
  if (text.find('\0') != std::string_view::npos) return "holds a NUL byte";
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return "holds a control character";
  }
  return "";
}

const char* side_name(Side which) {
  return which == Side::request ? "client" : "server";
}

bool rule_applies(const Header& rule, const CONNECTION_T* c, Side which) {
  return rule.enabled && (rule.applies_to & header_filter_bit(which)) != 0 &&
         group_find(c->groups, rule.groups) && profile_find(c->profiles, rule.profiles);
}

bool pattern_holds(const unique_regex& re, const std::string& subject) {
  return !re || reg_exec(re.get(), subject.c_str()) == 0;
}

}  // namespace

Header::Header(const FieldVector& f, bool patterns) {
  kRuleFields.fill(*this, f);
  if (patterns) {
    name_re = rule_pattern(name);
    value_re = rule_pattern(value);
  }
}

HeaderSection::HeaderSection() : Section("header-filtering", 0) {
  fields_bind("global", kGlobalFields);
  for (const char* list : {"allow", "deny", "add"}) fields_bind(list, kRuleFields);
}

void HeaderSection::update() {
  HeaderRules rules;
  kGlobalFields.fill(rules, global_fields);
  for (const Item& item : subsection_get("allow")->items)
    rules.allow.emplace_back(item.fields, true);
  for (const Item& item : subsection_get("deny")->items) rules.deny.emplace_back(item.fields, true);
  for (const Item& item : subsection_get("add")->items) rules.add.emplace_back(item.fields, false);
  rules.sides_changed = rules.allow_first ? HEADER_FILTER_CLIENT | HEADER_FILTER_SERVER : 0;
  for (const std::list<Header>* list : {&rules.allow, &rules.deny, &rules.add})
    for (const Header& rule : *list)
      if (rule.enabled) rules.sides_changed |= rule.applies_to;
  rules_.publish(std::move(rules));
}

std::string HeaderSection::item_refusal(const Subsection& sub, const FieldVector& fields) const {
  if (sub.name != "add") {
    // A pattern that does not compile would leave its condition out and widen the rule.
    std::string bad = pattern_refusal(fields, {"name", "value"});
    if (!bad.empty() || sub.name != "deny") return bad;
    return deny_refusal(field_named(fields, "name").text);
  }
  const std::string& name = field_named(fields, "name").text;
  const std::string& value = field_named(fields, "value").text;
  if (name.empty()) return value.empty() ? "" : "field name: empty while a value is given";
  std::string fault = line_text_fault(name);
  if (!fault.empty()) return "field name: " + fault;
  if (!is_token(name)) return "field name: not a header name (letters, digits and !#$%&'*+-.^_`|~)";
  if (unaddable(name)) return "field name: " + name + " lines are the proxy's own";
  fault = line_text_fault(value);
  if (!fault.empty()) return "field value: " + fault;
  return "";
}

void HeaderSection::filter(CONNECTION_T* c, Side which) {
  if (c == nullptr || (c->bypass & BYPASS_HEADERFILTER)) return;
  HEADER* h = which == Side::request ? c->header.get() : c->rheader.get();
  if (h == nullptr) return;
  const HeaderRules& rules = rules_.current(*this);
  if (!rules.enabled || !(rules.sides_changed & header_filter_bit(which))) return;

  h->flags |= HEADER_SEND_FILTERED;
  h->filtered.clear();
  const char* side = side_name(which);
  uint32_t emptied = 0;  // field lines (by index) that lost a line
  for (const HTTP_HEADER& line : h->headers) {
    bool keep = carried_by_proxy(line.name);
    if (!keep) {
      auto verdict =
          allow_deny_evaluate(rules.allow_first, rules.allow, rules.deny, [&](const Header& rule) {
            const bool holds = rule_applies(rule, c, which) &&
                               pattern_holds(rule.name_re, line.name) &&
                               pattern_holds(rule.value_re, line.value);
            return holds ? RuleMatch::yes : RuleMatch::no;
          });
      keep = verdict.admit;
    }
    if (keep) {
      header_line_add(h->filtered, line.type, line.name, line.value);
      continue;
    }
    putlog(LOG_HEADER, "removed: from %s: %s", side,
           header_redact("\n" + line.name + ": " + line.value).substr(1).c_str());
    const int field = line.type == 0 ? field_line_index(line.name) : -1;
    if (field >= 0) emptied |= 1u << field;
  }
  if (emptied != 0) {
    // The access log keeps what the client sent, even when the server is not to see it.
    if (which == Side::request) {
      if (!h->user_agent.empty()) c->log.user_agent = h->user_agent;
      if (!h->referer.empty()) c->log.referer = h->referer;
    }
    for (size_t k = 0; k < std::size(kFieldLines); ++k)
      if (emptied & (1u << k)) field_rebuild(h, kFieldLines[k]);
  }

  for (const Header& rule : rules.add) {
    if (!rule_applies(rule, c, which) || rule.name.empty() || rule.value.empty()) continue;
    header_line_add(h->filtered, 1, rule.name, rule.value);
    putlog(LOG_HEADER, "added: to %s: %s: %s", side, rule.name.c_str(), rule.value.c_str());
  }
}

void header_filter(CONNECTION_T* c, Side side) {
  if (header_section != nullptr) header_section->filter(c, side);
}

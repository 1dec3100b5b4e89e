// HTTP field values as their grammar has them: tokens, and lists whose members are separated by
// commas outside double-quoted strings. Pure functions of their arguments: no state, no lock.
#pragma once

#include <string_view>

// An HTTP token: letters, digits and !#$%&'*+-.^_`|~, at least one of them; the only shape a
// method, a header name, a coding or a media type may have.
bool http_token(std::string_view s);
// Reads the next member of a comma-separated field value from the front of `rest`: commas inside
// double-quoted strings (where a backslash escapes the next character) do not separate, blanks
// around a member are trimmed and empty members are skipped. False when no member is left.
bool field_list_next(std::string_view& rest, std::string_view& member);
// The value with the blanks (space and tab) around it removed.
std::string_view field_trimmed(std::string_view value);
// Field names and tokens compare without regard to ASCII case.
bool field_name_equals(std::string_view a, std::string_view b);
bool field_name_starts_with(std::string_view name, std::string_view prefix);

// The parameters of a web-interface form, by name, filled from a query string or an url-encoded
// form body. A page handler reads them by subscript, which yields an empty value for an absent
// name. No lock: a map lives for one request on the worker serving it.
#pragma once

#include <map>
#include <string>
#include <string_view>

// Longest form text parsed; the rest is ignored (a form of the interface is far smaller).
inline constexpr size_t CGIMAP_TEXT_MAX = 1 << 20;

class CGIMap : public std::map<std::string, std::string> {
 public:
  using std::map<std::string, std::string>::map;
  CGIMap() = default;
  explicit CGIMap(std::string_view text) { parse(text); }

  // Splits the text at every "&"; a piece with "=" gives a parameter named by the part before
  // its last "=" with the value after it, both url-decoded ("+" is a blank); a piece without
  // "=" is ignored; a later parameter of a name replaces an earlier one. Nothing for an empty
  // text. The text is never logged here: a login form carries a password.
  void parse(std::string_view text);
};

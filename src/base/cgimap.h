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

// The parameter that carries the anti-forgery token of the administrator's session. The
// dispatcher of the web interface checks the token a request brings (a request without the
// right one reaches the pages with no parameters) and then sets this parameter to the session's
// own token, so that every form and link a page writes carries it back.
inline constexpr char FORM_TOKEN[] = "token";
// The hidden input of a form: <input type="hidden" name="token" value="...">.
std::string form_token_field(const CGIMap& parameters);
// The token for a link's query, with its separator: "&amp;token=..." (empty without a token).
std::string form_token_query(const CGIMap& parameters);

// The form text for a log line: only the values of the parameters that say where a form goes
// (section, subsection, id, action, dialog, direction, show, overwrite, filename), who logs in
// (username) and what a
// page searches for (matchname, matchvalue, pattern) stand as they are; every other value (a
// password, the anti-forgery token, a field of the section editor) is written as "***".
std::string cgi_text_masked(std::string_view text);

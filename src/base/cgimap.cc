#include "base/cgimap.h"

#include "base/c_string.h"
#include "base/url_coding.h"

namespace {

// The token as the dispatcher sets it: only characters that need no escaping in an attribute
// or a query survive, so a token that came from elsewhere cannot break out of either.
std::string token_of(const CGIMap& parameters) {
  auto it = parameters.find(FORM_TOKEN);
  if (it == parameters.end()) return "";
  std::string token;
  for (char ch : it->second)
    if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
        ch == '-' || ch == '_')
      token += ch;
  return token;
}

}  // namespace

std::string form_token_field(const CGIMap& parameters) {
  return std::string("<input type=\"hidden\" name=\"") + FORM_TOKEN + "\" value=\"" +
         token_of(parameters) + "\">";
}

std::string form_token_query(const CGIMap& parameters) {
  const std::string token = token_of(parameters);
  return token.empty() ? "" : std::string("&amp;") + FORM_TOKEN + "=" + token;
}

void CGIMap::parse(std::string_view text) {
  if (text.size() > CGIMAP_TEXT_MAX) text = text.substr(0, CGIMAP_TEXT_MAX);
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    const size_t eq = piece.rfind('=');
    if (eq == std::string_view::npos) continue;
    (*this)[url_decode_bytes(piece.substr(0, eq))] = url_decode_bytes(piece.substr(eq + 1));
  }
}

namespace {

// The parameters that only say where a form goes (which section, which entry, which action) and
// how a page searches. Every other value may be a secret: a field of the section editor is
// named by its position ("F12"), so its name cannot tell an interface password from a port.
bool value_may_be_logged(const std::string& name) {
  static const char* const kNavigation[] = {
      "section",   "subsection", "id",      "action",    "dialog",   "direction", "show",
      "matchname", "matchvalue", "pattern", "overwrite", "filename", "username"};
  for (const char* allowed : kNavigation)
    if (name == allowed) return true;
  return false;
}

}  // namespace

std::string cgi_text_masked(std::string_view text) {
  std::string masked;
  while (true) {
    const size_t amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    const size_t eq = piece.rfind('=');
    if (eq == std::string_view::npos) {
      masked += piece;
    } else {
      const std::string name = ascii_lowered(url_decode_bytes(piece.substr(0, eq)));
      const bool secret = !value_may_be_logged(name);
      masked += secret ? std::string(piece.substr(0, eq + 1)) + "***" : std::string(piece);
    }
    if (amp == std::string_view::npos) break;
    masked += '&';
    text = text.substr(amp + 1);
  }
  return masked;
}

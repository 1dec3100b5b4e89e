#include "base/content_coding.h"

#include <strings.h>

#include "base/field_list.h"

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// One member of an Accept-Encoding value: its coding and whether its weight lets it be used.
struct Accepted {
  std::string_view coding;
  bool usable = true;
};

// A weight ("q=0.5") above 0. Only digits with at most one dot make a number; anything else
// is no weight a sender could rely on, and so counts as 0.
bool weight_positive(std::string_view q) {
  bool dot = false;
  bool nonzero = false;
  if (q.empty()) return false;
  for (char c : q) {
    if (c == '.' && !dot) {
      dot = true;
    } else if (c >= '0' && c <= '9') {
      nonzero = nonzero || c != '0';
    } else {
      return false;
    }
  }
  return nonzero;
}

Accepted accepted_member(std::string_view member) {
  const size_t semicolon = member.find(';');
  Accepted a{field_trimmed(member.substr(0, semicolon)), true};
  std::string_view params =
      semicolon == std::string_view::npos ? std::string_view() : member.substr(semicolon + 1);
  while (!params.empty()) {
    const size_t next = params.find(';');
    std::string_view param = field_trimmed(params.substr(0, next));
    params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
    const size_t equals = param.find('=');
    if (equals == std::string_view::npos) continue;
    if (same_name(field_trimmed(param.substr(0, equals)), "q"))
      a.usable = weight_positive(field_trimmed(param.substr(equals + 1)));
  }
  return a;
}

// The weight an Accept-Encoding value gives a coding: listed (usable or not), or not listed.
enum class Listing { usable, refused, absent };

Listing listing(std::string_view accept_encoding, std::string_view coding) {
  const ContentCoding kind = content_coding_of(coding);
  std::string_view rest = accept_encoding;
  std::string_view member;
  while (field_list_next(rest, member)) {
    const Accepted a = accepted_member(member);
    // gzip and x-gzip name one coding; any other name only itself.
    const bool same = kind == ContentCoding::gzip ? content_coding_of(a.coding) == kind
                                                  : same_name(a.coding, coding);
    if (same) return a.usable ? Listing::usable : Listing::refused;
  }
  return Listing::absent;
}

}  // namespace

ContentCoding content_coding_of(std::string_view name) {
  if (same_name(name, "gzip") || same_name(name, "x-gzip")) return ContentCoding::gzip;
  if (same_name(name, "deflate")) return ContentCoding::deflate;
  if (same_name(name, "identity")) return ContentCoding::identity;
  return ContentCoding::other;
}

std::vector<std::string_view> content_codings(std::string_view content_encoding) {
  std::vector<std::string_view> codings;
  std::string_view member;
  while (field_list_next(content_encoding, member)) codings.push_back(member);
  return codings;
}

bool accept_encoding_allows(std::string_view accept_encoding, std::string_view coding) {
  switch (listing(accept_encoding, coding)) {
    case Listing::usable:
      return true;
    case Listing::refused:
      return false;
    case Listing::absent:
      break;
  }
  const bool identity = content_coding_of(coding) == ContentCoding::identity;
  switch (listing(accept_encoding, "*")) {
    case Listing::usable:
      return true;
    case Listing::refused:
      return false;
    case Listing::absent:
      return identity;
  }
  return identity;
}

std::string accept_encoding_narrowed(std::string_view accept_encoding) {
  std::string narrowed;
  bool usable = false;
  std::string_view rest = accept_encoding;
  std::string_view member;
  while (field_list_next(rest, member)) {
    const Accepted a = accepted_member(member);
    if (content_coding_of(a.coding) == ContentCoding::other) continue;
    if (!narrowed.empty()) narrowed += ", ";
    narrowed += member;
    usable = usable || a.usable;
  }
  return usable ? narrowed : std::string("identity");
}

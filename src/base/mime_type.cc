#include "base/mime_type.h"

#include "base/field_list.h"
#include "base/regexp.h"

namespace {

// "type/subtype" of two tokens, then nothing or parameters after a ';'.
bool valid_type(std::string_view member) {
  const std::string_view essence = field_trimmed(member.substr(0, member.find(';')));
  const size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!http_token(type) || !http_token(subtype)) return false;
  return !(type == "*" && subtype == "*");
}

bool matches(const reg_t* pattern, std::string_view text) {
  // Empty text is still text: a pattern such as ^$ matches it.
  return reg_exec(pattern, text.empty() ? "" : text.data(), text.size()) == 0;
}

}  // namespace

std::string_view mime_type_effective(std::string_view content_type) {
  std::string_view found;
  std::string_view member;
  while (field_list_next(content_type, member)) {
    if (valid_type(member)) found = member;
  }
  return found;
}

bool mime_pattern_matches(const reg_t* pattern, std::string_view content_type,
                          MimeReading reading) {
  const bool whole = matches(pattern, content_type);
  // A value without a comma is one member, which a browser reads as the value itself: the
  // second reading could not differ, so the common response costs one match.
  if (content_type.find(',') == std::string_view::npos) return whole;
  const std::string_view effective = mime_type_effective(content_type);
  if (effective.empty()) return whole;
  if (reading == MimeReading::either) return whole || matches(pattern, effective);
  return whole && matches(pattern, effective);
}

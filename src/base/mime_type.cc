#include "base/mime_type.h"

#include <cctype>
#include <utility>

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

std::string_view mime_type_from_name(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"txt", "text/plain"},
      {"html", "text/html"},
      {"htm", "text/html"},
      {"css", "text/css"},
      {"csv", "text/csv"},
      {"xml", "text/xml"},
      {"js", "text/javascript"},
      {"json", "application/json"},
      {"gif", "image/gif"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"tgz", "application/gzip"},
      {"bz2", "application/x-bzip2"},
      {"xz", "application/x-xz"},
      {"tar", "application/x-tar"},
      {"iso", "application/x-iso9660-image"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"deb", "application/vnd.debian.binary-package"},
  };
  const std::size_t dot = name.rfind('.');
  const std::size_t slash = name.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view extension = name.substr(dot + 1);
    for (const auto& [known, type] : kTypes) {
      if (known.size() != extension.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < known.size() && same; ++i)
        same =
            known[i] == static_cast<char>(std::tolower(static_cast<unsigned char>(extension[i])));
      if (same) return type;
    }
  }
  return "application/octet-stream";
}

// Media types as a browser reads them from a Content-Type value, and matching a rule's pattern
// against both that reading and the value as sent. Pure functions of their arguments: no state,
// no lock (compiled patterns are shared read-only).
#pragma once

#include <string_view>

struct reg_t;

// The type a browser takes from a Content-Type value: of the members of the list (split at
// commas outside quoted strings) the last that is a valid type, "type/subtype" of two tokens
// with any parameters after a ';', and not "*/*". The member as written, blanks around it
// removed and parameters kept; empty when no member is valid. "text/plain,text/html" is HTML.
std::string_view mime_type_effective(std::string_view content_type);

// How a rule reads a Content-Type it is matched against.
enum class MimeReading {
  either,  // the pattern matches the whole value or the type a browser would use
  both,    // it matches the whole value and that type (the whole value alone when none is valid)
};

// Whether `pattern` matches the Content-Type value as `reading` asks. A rule that blocks (or
// picks a body to check) uses `either`, so that no reading slips past it; a rule that lets a
// response through uses `both`, so that it lets through only what it was written for.
bool mime_pattern_matches(const reg_t* pattern, std::string_view content_type, MimeReading reading);

// The media type a file's name suggests by its extension (any case), for content that comes
// without one (FTP downloads); "application/octet-stream" for a name it does not know.
std::string_view mime_type_from_name(std::string_view name);

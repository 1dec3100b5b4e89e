// String, URL, size and calendar helpers used by every unit: the URL record
// and its parser, URL coding, HTML escaping, null-terminated string arrays,
// '@'-variable substitution and time-window tests. No shared state and no
// locks: every function works only on what its arguments hold (the one
// exception, the line-length source of string_to_html, is set at start-up).
// Stages: none of its own; string_to_html's line length is a slot the general settings fill.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/url_canonical.h"
#include "core/extension_point.h"

class Filebuf;

// Deleters for the heap blocks these helpers hand out, so C++ callers can
// hold them without a matching free().
struct free_deleter {
  void operator()(void* p) const { std::free(p); }
};
using unique_cstr = std::unique_ptr<char, free_deleter>;

// A thread's scratch bytes: the block only grows and is never zero-filled, so only the pages
// really written become resident (a worker touches a few of a 64 KiB block per small request).
class ScratchBlock {
 public:
  std::span<char> get(size_t size) {
    if (size_ < size) {
      data_ = std::make_unique_for_overwrite<char[]>(size);
      size_ = size;
    }
    return {data_.get(), size};
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
};

// A record's string field where empty text means absent, for interfaces that take null for it.
inline const char* c_str_or_null(const std::string& field) {
  return field.empty() ? nullptr : field.c_str();
}

// ---------------------------------------------------------------- URLs

// A parsed URL. Every string is an owned heap block (free()); user and
// password are null when the URL carries no credentials.
struct URL {
  char* user = nullptr;
  char* password = nullptr;
  char* protocol = nullptr;  // lower-cased scheme
  char* host = nullptr;      // lower-cased, control characters and blanks removed
  char* path = nullptr;      // path and query, "/" when absent, fragment removed
  int port = 0;              // explicit port, else protocol_port(protocol)
};

// Null for text that is not a URL (no scheme separator, credentials that are
// not user:password, a port that is not a number in 0..65535 followed by
// '/' or the end, a path longer than the 16384-character limit).
URL* url_parse(const char* text);
void url_free(URL* url);
struct url_deleter {
  void operator()(URL* u) const { url_free(u); }
};
using unique_url = std::unique_ptr<URL, url_deleter>;

// "protocol://host:port/path", never cut (it serves as a cache key, where a
// cut would make two URLs collide).
char* url_create(const URL* url);
// 1 when a and b name the same object: credentials compared only where both
// sides carry them, protocol and host ignoring case, port and path exactly.
int urlcmp(const URL* a, const URL* b);
// 80 for http, 21 for ftp, 0 for anything else (no implicit https port).
int protocol_port(const char* protocol);
// Copy of at most 16384 characters of path, cut at the first '#', without
// control characters and blanks.
char* url_path_fix(const char* path);
// The same into `out`, which keeps its block (a path of a kept-alive request costs no allocation).
void url_path_fix_into(std::string_view path, std::string& out);
// Removes in place every byte below 0x21 and DEL; bytes 0x80..0xFF stay.
void url_strip(char* s);
// A blank becomes '+'; letters, digits, ",-./" and bytes 0x80..0xFF stay;
// everything else (a literal '+' included, so that decoding gives it back)
// becomes "%xx" (lower-case hex). At most len bytes of s.
char* url_encode(const char* s, unsigned len);
// '+' becomes a blank and "%xx" the byte xx (hex digits read up to the
// first non-hex one). A '%' with fewer than two characters after it within
// the input decodes only what is there. At most len bytes of s. The result
// may hold a zero byte from "%00" (or a "%" pair without digits), which ends
// it as a C string.
char* url_decode(const char* s, unsigned len);
// The same decoding on counted text: a "%00" stays a byte of the result instead of ending it.
std::string url_decode_bytes(std::string_view s);
// The host of a request target or of a Host line, decoded strictly into `host` in its canonical
// form (url_canonical.h): every '%' must be followed by two hex digits, and the result must be a
// host name (letters, digits, '-', '.', '_' and '~', at most 255 bytes) or a bracketed IPv6
// literal written without escapes. False for anything else, with the why in `fault` when given,
// so that no escape can smuggle a control byte, a blank or a delimiter past the rules that read
// the name, and no second spelling of a name or an address can pass a rule written for the first.
bool url_host_decode(std::string_view raw, std::string& host, HostFault* fault = nullptr);
// Length of the URL-command element that starts `text`: "xx--" (any case) and everything up to
// and including the first '.' after it; 0 when the text does not start with a whole element.
// A run of elements is the command prefix users write in front of a host name.
size_t url_command_element_length(std::string_view text);

// ---------------------------------------------------------------- Base64

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// Decodes groups of four characters up to the first group that is not valid Base64 (an
// incomplete group at the end counts as invalid); a group with padding ends the text. The
// bytes decoded before that point are the result.
std::string base64_decode(std::string_view text);

// ---------------------------------------------------------------- text

// Copies at most n-1 characters and always terminates (n = size of dst).
char* s_strncpy(char* dst, const char* src, size_t n);
// Appends so that dst holds at most n-1 characters, always terminated.
char* s_strncat(char* dst, const char* src, size_t n);
size_t s_strnlen(const char* s, size_t n);
// First case-insensitive occurrence of needle in hay, or null.
char* s_strcasestr(const char* hay, const char* needle);
void string_tolower(char* s);
// Grows the heap string s (null allowed) by t; returns the new block.
char* string_append(char* s, const char* t);
// True for non-empty text of digits and dots with exactly three dots.
bool isip(const char* s);
// True when the first len characters (up to the end of s) are all blanks or
// control characters. Bytes 0x80..0xFF count as text (UTF-8 letters).
bool isempty(const char* s, unsigned len);

// Whether a secret equals what was offered, compared in full whatever the first difference, so
// the time taken says nothing about how much of a guess was right.
bool secret_equals(std::string_view expected, std::string_view offered);

// HTML escaping of text for pages: '"', '<', '>', '&' become entities.
// Flag values may be or-ed:
enum : int {
  HTML_BREAK_LINES = 1,   // line feed -> "<br>"
  HTML_HARD_BLANKS = 2,   // blank -> "&nbsp;"
  HTML_ESCAPE_SCRIPT = 4  // backslash before each of ';.?/\[]{}()+*|$ and '
};
// With flags exactly HTML_BREAK_LINES a "<br>" is also inserted after every
// n-th character of a run without blanks, n being the configured line
// length; a line length of 0 or less (or no source registered) inserts none.
char* string_to_html(const char* s, int flags);
// string_to_html reads the line length here, where the general settings plug in at start-up.
extern ExtensionPoint<int()> html_line_length;

// Clickable path line of a directory listing: a link to "/" and one link per
// segment to the cumulative path. Targets and texts are HTML-escaped.
char* path_to_url(const char* path);

// Replaces "@name@" in buf by map[name] (names of at most 62 characters;
// unknown names are added with an empty value and insert nothing) and "@@"
// by '@'. An '@' without a closing one within 63 bytes takes those bytes as
// the name and drops itself and the 64 bytes after it. Values are inserted
// whole, however long.
void variables_parse(std::map<std::string, std::string>& map, Filebuf* buf);

// ---------------------------------------------------------------- string arrays
// Heap arrays of owned strings ending with a null entry. Every function
// accepts a null array (an empty one).

// Pieces of s between runs of sep (no empty pieces; text that is empty or
// only separators gives one empty piece). Null for null s.
char** string_break(const char* s, char sep);
int array_length(char* const* a);
void array_free(char** a);
char** array_dup(char* const* a);
// Appends a copy of s (a null s adds nothing); returns the grown array.
char** array_add(char** a, const char* s);
// Removes and frees every entry equal to s; returns the array.
char** array_delete(char** a, const char* s);
bool array_find(char* const* a, const char* s);
// Entries joined with c; an empty string for an empty array.
char* array_merge(char* const* a, char c);
struct array_deleter {
  void operator()(char** a) const { array_free(a); }
};
using unique_array = std::unique_ptr<char*, array_deleter>;

// ---------------------------------------------------------------- sizes

// "%.1f GB|MB|KB|B" of a byte count.
char* filesize(unsigned n);
// n scaled to G, M, K or B by the same thresholds on its magnitude, sign
// kept; unit receives 'G', 'M', 'K' or 'B'.
double s_filesize(int n, int& unit);
const char* unit_to_string(int unit);

// ---------------------------------------------------------------- time

// A partially specified calendar time; each component counts only when
// present. Units as in struct tm: years since 1900, month 0..11, day 1..31,
// weekday 0..6 from Sunday, hour 0..23, minute 0..59.
struct tm_partial {
  struct component {
    bool present = false;
    int value = 0;
  };
  component year, month, day, weekday, hour, minute;
};

// now between start and end compared as points in time over the present
// components (year, month, day, weekday, hour, minute); both ends inclusive.
bool in_absolutetimerange(const tm& now, const tm_partial& start, const tm_partial& end);
// Recurring window: year, month, day and weekday each within their bounds,
// and the time of day (hour and minute together) within its bounds. A
// cyclic bound whose end lies before its start wraps round: 22:00 to 06:00
// is the night, Friday to Monday the long weekend.
bool in_alltimerange(const tm& now, const tm_partial& start, const tm_partial& end);

// 1..12 -> "January".."December", 1..7 -> "Sunday".."Saturday", else "Invalid".
const char* month_name(int month);
const char* weekday_name(int day);

// Time from a to b (b - a).
int64_t timeval_diff_us(const timeval& a, const timeval& b);
int64_t timeval_diff_ms(const timeval& a, const timeval& b);
// -1, 0 or 1 as a is before, equal to or after b.
int timeval_cmp(const timeval& a, const timeval& b);
// "hh:mm:ss.cc" of an interval (hours not wrapped at 24; a negative interval
// gets a leading '-').
char* timeval_to_string(const timeval* t);

// The proxy's clock: the current time shifted by gmtoffset; also stored in
// *out when out is not null.
long utc_time(long* out);
// mktime of the broken-down local time, shifted back by gmtoffset.
time_t local_mktime(tm* t);

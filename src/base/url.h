// The URL record and its parser: splitting a request URL into its parts, writing it back,
// comparing two, and the strict decoding of a host name. No shared state and no locks.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/url_canonical.h"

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

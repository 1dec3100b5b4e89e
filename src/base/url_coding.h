// URL coding of form values and query text: '+' for blanks and "%xx" escapes, both ways.
// No shared state and no locks.
#pragma once

#include <string>
#include <string_view>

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

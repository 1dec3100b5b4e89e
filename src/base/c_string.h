// Heap C strings: the one allocator every base helper hands its strings out from, the deleters
// that let C++ callers hold them, and the bounded copy, search and test helpers on C text.
// No shared state and no locks.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Deleters for the heap blocks these helpers hand out, so C++ callers can
// hold them without a matching free().
struct free_deleter {
  void operator()(void* p) const { std::free(p); }
};
using unique_cstr = std::unique_ptr<char, free_deleter>;

// A record's string field where empty text means absent, for interfaces that take null for it.
inline const char* c_str_or_null(const std::string& field) {
  return field.empty() ? nullptr : field.c_str();
}

// A NUL-terminated heap copy of s (free()); running out of memory is fatal, never a null.
char* heap_copy(std::string_view s);
// realloc that never returns null: running out of memory is fatal.
void* heap_resize(void* block, size_t bytes);
// ASCII letters lowered, every other byte as it is (no locale).
char ascii_lower(char c);
// The text with its ASCII letters lowered (no locale).
std::string ascii_lowered(std::string_view text);
// Equal but for the case of ASCII letters (no locale); other bytes must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b);
// Text that is there and not empty.
inline bool c_str_given(const char* text) {
  return text != nullptr && *text != '\0';
}
// Pieces of s between runs of sep; empty pieces are left out.
std::vector<std::string_view> nonempty_pieces(std::string_view s, char sep);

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

// Null-terminated heap arrays of owned strings: making one by splitting text, and adding,
// finding, removing and joining entries. No shared state and no locks.
#pragma once

#include <memory>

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

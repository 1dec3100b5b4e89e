// Reading what the C-string helpers hand out in tests: each takes ownership, so a test never
// leaks what it checks. No state, no lock.
#pragma once

#include <string>
#include <vector>

// The text of a heap string, freed here; "(null)" for a null so a test can tell it apart.
std::string take(char* s);
// The entries of a null-terminated string array (which stays the caller's).
std::vector<std::string> entries(char* const* a);

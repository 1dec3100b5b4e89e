// Comparing secrets (passwords, tokens) without the time taken telling how close a guess came.
// No state, no lock.
#pragma once

#include <string_view>

// Whether a secret equals what was offered, compared in full whatever the first difference, so
// the time taken says nothing about how much of a guess was right.
bool secret_equals(std::string_view expected, std::string_view offered);

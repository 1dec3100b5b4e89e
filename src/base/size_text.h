// Byte counts as people read them: scaled to GB, MB, KB or B. No shared state and no locks.
#pragma once

#include <cstdint>

// "%.1f GB|MB|KB|B" of a byte count.
char* filesize(std::uint64_t n);
// n scaled to G, M, K or B by the same thresholds on its magnitude, sign
// kept; unit receives 'G', 'M', 'K' or 'B'.
double s_filesize(int n, int& unit);
const char* unit_to_string(int unit);

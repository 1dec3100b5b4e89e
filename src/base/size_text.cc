/*
 * Turns byte counts into heap text or into a scaled value with a unit letter, both by binary steps
 * of 1024 and the same thresholds.
 */
#include "base/size_text.h"

#include <cstdint>
#include <cstdio>

#include "base/c_string.h"

namespace {

char* file_size_text(double value, const char* unit) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %s", value, unit);
  return heap_copy(text);
}

}  // namespace

char* filesize(std::uint64_t n) {
  // Each threshold is one below a power of 1024, so exactly 1073741824 bytes is already "1.0 GB"
  // and 1536 bytes is "1.5 KB".
  if (n > 1073741823u) return file_size_text(n / 1073741824.0, "GB");
  if (n > 1048575u) return file_size_text(n / 1048576.0, "MB");
  if (n < 1024u) return file_size_text(n, "B");
  return file_size_text(n / 1024.0, "KB");
}

double s_filesize(int n, int& unit) {
  // The magnitude of INT_MIN does not fit an int.
  int64_t magnitude = n < 0 ? -static_cast<int64_t>(n) : n;
  if (magnitude > 1073741823) {
    unit = 'G';
    return n / 1073741824.0;
  }
  if (magnitude > 1048575) {
    unit = 'M';
    return n / 1048576.0;
  }
  if (magnitude < 1024) {
    unit = 'B';
    return n;
  }
  unit = 'K';
  return n / 1024.0;
}

const char* unit_to_string(int unit) {
  switch (unit) {
    case 'B':
      return "B";
    case 'G':
      return "GB";
    case 'K':
      return "KB";
    case 'M':
      return "MB";
    default:
      // Any letter other than the four s_filesize hands out gives "U".
      return "U";
  }
}

// What the head fuzz targets require of every head the proxy regenerates.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

// Every line of a regenerated head ends in CRLF and holds no other CR or LF (anything else could
// smuggle a header past the next hop); returns the longest line.
inline size_t check_lines(std::string_view text) {
  size_t longest = 0;
  while (!text.empty()) {
    size_t end = text.find("\r\n");
    if (end == std::string_view::npos) __builtin_trap();
    std::string_view line = text.substr(0, end);
    if (line.find_first_of("\r\n") != std::string_view::npos) __builtin_trap();
    longest = std::max(longest, line.size());
    text.remove_prefix(end + 2);
  }
  return longest;
}

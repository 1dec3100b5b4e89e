// Feeds arbitrary bytes to the chunk-size line parser. A line it accepts must give a size within
// the accepted range, and the canonical line for that size must parse back to the same value;
// nothing it is given may read past the line or wrap around.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "http/transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that the sanitizer catches any read past the line.
  std::vector<char> line(data, data + size);
  uint64_t value = 0;
  if (!net_chunk_size_parse(line.data(), line.size(), &value)) return 0;
  if (value > NET_CHUNK_SIZE_MAX) __builtin_trap();
  char canonical[32];
  int n = std::snprintf(canonical, sizeof canonical, "%llx\r\n",
                        static_cast<unsigned long long>(value));
  uint64_t again = 0;
  if (!net_chunk_size_parse(canonical, static_cast<size_t>(n), &again) || again != value)
    __builtin_trap();
  return 0;
}

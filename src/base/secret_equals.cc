/*
 * Compares secrets by OR-ing the XOR of every offered byte, with a length mismatch preset as a
 * difference, so no early exit shows where a guess went wrong.
 */
#include "base/secret_equals.h"

#include <cstddef>

bool secret_equals(std::string_view expected, std::string_view offered) {
  unsigned char difference = expected.size() == offered.size() ? 0 : 1;
  for (size_t i = 0; i < offered.size(); ++i)
    difference |= static_cast<unsigned char>(offered[i]) ^
                  static_cast<unsigned char>(i < expected.size() ? expected[i] : 0);
  return difference == 0;
}

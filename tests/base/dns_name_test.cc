#include "base/dns_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NameCase {
  std::string name;
  bool valid;
};

std::string labels(int count, size_t length) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i != 0) out += '.';
    out += std::string(length, 'a');
  }
  return out;
}

TEST(DnsNameTest, AcceptsOnlyWhatAQueryMayCarry) {
  const NameCase cases[] = {
      {"example.com", true},
      {"a-b.c0.EXAMPLE.org", true},
      {"localhost", true},
      {"1.2.3.4", true},
      {std::string(63, 'x') + ".com", true},
      {std::string(64, 'x') + ".com", false},
      // 4 labels of 62 and 3 dots: 251 characters, then exactly 253 and one over.
      {labels(4, 62), true},
      {labels(4, 62) + ".a", true},
      {labels(4, 62) + ".ab", false},
      {"", false},
      {".", false},
      {".example.com", false},
      {"example.com.", false},
      {"example..com", false},
      {"exa mple.com", false},
      {"exa_mple.com", false},
      {"[::1]", false},
      {"host:80", false},
      {"h\xc3\xa9.com", false},
      {std::string("a\0b.com", 7), false},
      {"a%2e.com", false},
  };
  for (const NameCase& c : cases) EXPECT_EQ(dns_name_valid(c.name), c.valid) << c.name;
}

}  // namespace

#include "base/secret_equals.h"

#include <gtest/gtest.h>

namespace {

TEST(SecretEquals, WholeValuesOnly) {
  EXPECT_TRUE(secret_equals("pw", "pw"));
  EXPECT_TRUE(secret_equals("", ""));
  EXPECT_FALSE(secret_equals("pw", "pw2"));
  EXPECT_FALSE(secret_equals("pw2", "pw"));
  EXPECT_FALSE(secret_equals("pw", ""));
  EXPECT_FALSE(secret_equals(std::string_view("p\0", 2), "p"));
}

}  // namespace

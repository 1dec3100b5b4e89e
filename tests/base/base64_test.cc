#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Base64, EncodingTable) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, DecodingStopsAtTheFirstInvalidGroup) {
  struct Case {
    const char* text;
    const char* bytes;
  } cases[] = {
      {"Zm9vYmFy", "foobar"},
      {"Zm9v!mFy", "foo"},       // a bad character spoils its whole group
      {"Zm9vYg==Zm9v", "foob"},  // padding ends the text
      {"Zm9vYmF", "foo"},        // an incomplete last group counts as invalid
      {"Zg=a", ""},              // padding followed by data
      {"=Zm9", ""},
      {"Zm9v Zm9v", "foo"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
}

}  // namespace

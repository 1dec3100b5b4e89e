#include "base/url_coding.h"

#include <gtest/gtest.h>

#include <string>

#include "base/c_string.h"
#include "heap_text.h"

namespace {

TEST(UrlEncode, KeepsSafeBytesAndEscapesTheRest) {
  const char input[] = "a b_c~";
  EXPECT_EQ(take(url_encode(input, sizeof input - 1)), "a+b%5fc%7e");
  EXPECT_EQ(take(url_encode(",-./09AZaz", 100)), ",-./09AZaz");
  // A literal '+' must not come back as a blank.
  EXPECT_EQ(take(url_encode("a+b", 100)), "a%2bb");
  EXPECT_EQ(take(url_encode("\x01\x1f\"%&=?#\x7f", 100)), "%01%1f%22%25%26%3d%3f%23%7f");
  EXPECT_EQ(take(url_encode("\x80\xff", 100)), "\x80\xff");
  EXPECT_EQ(take(url_encode("abcdef", 3)), "abc");
  EXPECT_EQ(take(url_encode("", 5)), "");
}

TEST(UrlCoding, EveryByteSurvivesARoundTrip) {
  std::string all;
  for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  std::string encoded = take(url_encode(all.c_str(), all.size()));
  EXPECT_EQ(take(url_decode(encoded.c_str(), encoded.size())), all);
}

TEST(UrlDecode, OddEscapes) {
  // A pair without hex digits is byte 0, which ends the C string; the
  // bytes after it are still there.
  unique_cstr d(url_decode("%41%zz+", 7));
  EXPECT_EQ(std::string(d.get(), 3), std::string("A\0 ", 3));

  struct Case {
    const char* in;
    unsigned len;
    std::string out;
  } cases[] = {
      {"a+b%2B%2b", 100, "a b++"},
      {"%4gX", 100, "\x04X"},  // the number ends at the 'g', both are consumed
      {"%4", 100, "\x04"},     // a pair cut short by the end of the text
      {"x%", 100, "x%"},       // a lone '%' at the end stays
      {"%414", 100, "A4"},
      {"%41", 2, "\x04"},  // the length limit cuts the pair too
      {"%e9t%C3%A9", 100, "\xe9t\xc3\xa9"},
      {"", 10, ""},
  };
  for (const Case& c : cases) {
    unique_cstr out(url_decode(c.in, c.len));
    EXPECT_EQ(std::string(out.get()), c.out) << c.in;
  }
}

TEST(UrlDecodeBytes, KeepsWhatFollowsADecodedNul) {
  EXPECT_EQ(url_decode_bytes("127.0.0.1%00.example.invalid"),
            std::string("127.0.0.1\0.example.invalid", 26));
  EXPECT_EQ(url_decode_bytes("%41%zz+"), std::string("A\0 ", 3));
}

}  // namespace

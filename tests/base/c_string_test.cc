#include "base/c_string.h"

#include <gtest/gtest.h>

#include <cstring>

#include "heap_text.h"

namespace {

// Logins and DNs compare without case, but only ASCII letters fold: other bytes (UTF-8 among
// them) must match exactly, and a prefix is no match.
TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"Ann", "aNN", true},
      {"", "", true},
      {"ann", "ann ", false},
      {"ann", "an", false},
      {"[", "{", false},
      {"caf\xc3\xa9", "CAF\xc3\xa9", true},
      {"\xc3\xa9", "\xc3\x89", false},
  };
  for (const Case& k : cases) EXPECT_EQ(ascii_iequals(k.a, k.b), k.equal) << k.a << " " << k.b;
  EXPECT_EQ(ascii_lowered("CN=Ann,DC=Corp\xc3\x89"), "cn=ann,dc=corp\xc3\x89");
  EXPECT_FALSE(c_str_given(nullptr));
  EXPECT_FALSE(c_str_given(""));
  EXPECT_TRUE(c_str_given("a"));
}

TEST(BoundedStrings, NeverOverrunAndAlwaysTerminate) {
  char dst[6];
  std::memset(dst, 'X', sizeof dst);
  s_strncpy(dst, "abcdefgh", sizeof dst);
  EXPECT_STREQ(dst, "abcde");
  s_strncpy(dst, "ab", sizeof dst);
  EXPECT_STREQ(dst, "ab");
  s_strncat(dst, "cdefg", sizeof dst);
  EXPECT_STREQ(dst, "abcde");
  s_strncat(dst, "z", sizeof dst);
  EXPECT_STREQ(dst, "abcde");
  char one[1] = {'X'};
  s_strncpy(one, "abc", 1);
  EXPECT_EQ(one[0], '\0');

  EXPECT_EQ(s_strnlen("abcdef", 3), 3u);
  EXPECT_EQ(s_strnlen("ab", 3), 2u);
  EXPECT_EQ(s_strnlen(nullptr, 3), 0u);
}

TEST(StrCaseStr, FindsFirstOccurrenceIgnoringCase) {
  const char* hay = "Content-Type: TEXT/html; text/plain";
  EXPECT_EQ(s_strcasestr(hay, "text/"), hay + 14);
  EXPECT_EQ(s_strcasestr(hay, "plain"), hay + 30);
  EXPECT_EQ(s_strcasestr(hay, "xml"), nullptr);
  EXPECT_EQ(s_strcasestr(hay, ""), hay);
  EXPECT_EQ(s_strcasestr("ab", "abc"), nullptr);
  EXPECT_EQ(s_strcasestr(nullptr, "a"), nullptr);
}

TEST(StringAppend, GrowsFromNullAndKeepsContents) {
  char* s = string_append(nullptr, "ab");
  s = string_append(s, "");
  s = string_append(s, nullptr);
  s = string_append(s, "cd");
  EXPECT_EQ(take(s), "abcd");
}

TEST(StringTolower, AsciiOnly) {
  char s[] = "MiXeD \xc3\x89";
  string_tolower(s);
  EXPECT_STREQ(s, "mixed \xc3\x89");
}

TEST(Isip, DigitsAndExactlyThreeDots) {
  struct Case {
    const char* s;
    bool ip;
  } cases[] = {{"10.0.0.1", true},     {"999.1.2.3", true},  {"...", true}, {"1.2.3", false},
               {"1.2.3.4.5", false},   {"1.2.3.a", false},   {"", false},   {" 1.2.3.4", false},
               {"example.com", false}, {"1.2.3.4/24", false}};
  for (const Case& c : cases) EXPECT_EQ(isip(c.s), c.ip) << c.s;
  EXPECT_FALSE(isip(nullptr));
}

TEST(Isempty, BlanksAndControlsWithinLength) {
  EXPECT_TRUE(isempty(" \t\r\n", 10));
  EXPECT_TRUE(isempty("", 10));
  EXPECT_TRUE(isempty("   x", 3));
  EXPECT_FALSE(isempty("   x", 4));
  EXPECT_FALSE(isempty("\xc3\xa9", 2));
  EXPECT_TRUE(isempty(nullptr, 4));
}

}  // namespace

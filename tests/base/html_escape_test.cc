#include "base/html_escape.h"

#include <gtest/gtest.h>

#include <string>

#include "heap_text.h"

namespace {

int line_length_4() {
  return 4;
}
int line_length_0() {
  return 0;
}

class StringToHtml : public testing::Test {
 protected:
  void TearDown() override {
    html_line_length.remove(line_length_4);
    html_line_length.remove(line_length_0);
  }
};

TEST_F(StringToHtml, EscapesEverySpecialCharacterPerFlags) {
  struct Case {
    int flags;
    const char* in;
    std::string out;
  } cases[] = {
      {0, "a\"b<c>d&e", "a&quot;b&lt;c&gt;d&amp;e"},
      {0, "x y\nz", "x y\nz"},
      {HTML_BREAK_LINES, "x y\nz", "x y<br>z"},
      {HTML_HARD_BLANKS, "x y\nz", "x&nbsp;y\nz"},
      {HTML_BREAK_LINES | HTML_HARD_BLANKS, "a b\n<", "a&nbsp;b<br>&lt;"},
      {HTML_ESCAPE_SCRIPT, "';.?/\\[]{}()+*|$",
       "\\'\\;\\.\\?\\/\\\\\\[\\]\\{\\}\\(\\)\\+\\*\\|\\$"},
      {HTML_ESCAPE_SCRIPT, "a\"<>&b", "a&quot;&lt;&gt;&amp;b"},
      {0, "';.?/", "';.?/"},
      {0, "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(take(string_to_html(c.in, c.flags)), c.out) << c.in << " flags " << c.flags;
  EXPECT_EQ(string_to_html(nullptr, 0), nullptr);
}

TEST_F(StringToHtml, BreaksLongRunsOnlyWithLineFlagAlone) {
  html_line_length.add(line_length_4);
  EXPECT_EQ(take(string_to_html("abcdefghij", HTML_BREAK_LINES)), "abcd<br>efgh<br>ij");
  // The blank restarts the count and is the first character of the new run.
  EXPECT_EQ(take(string_to_html("abc defgh", HTML_BREAK_LINES)), "abc def<br>gh");
  // An escaped character counts once.
  EXPECT_EQ(take(string_to_html("a<bcd", HTML_BREAK_LINES)), "a&lt;bc<br>d");
  EXPECT_EQ(take(string_to_html("abcdefghij", HTML_BREAK_LINES | HTML_HARD_BLANKS)), "abcdefghij");
  EXPECT_EQ(take(string_to_html("abcdefghij", 0)), "abcdefghij");

  html_line_length.remove(line_length_4);
  html_line_length.add(line_length_0);
  EXPECT_EQ(take(string_to_html("abcdefghij", HTML_BREAK_LINES)), "abcdefghij");
}

TEST(PathToUrl, LinksEveryCumulativeSegment) {
  EXPECT_EQ(take(path_to_url("/pub/x")),
            "<a href=\"/\">/</a><a href=\"/pub/\">pub/</a><a href=\"/pub/x/\">x/</a>");
  EXPECT_EQ(take(path_to_url("/")), "<a href=\"/\">/</a>");
  EXPECT_EQ(take(path_to_url("//a//b/")),
            "<a href=\"/\">/</a><a href=\"/a/\">a/</a><a href=\"/a/b/\">b/</a>");
  EXPECT_EQ(path_to_url(nullptr), nullptr);
}

TEST(PathToUrl, EscapesMarkupInSegments) {
  EXPECT_EQ(take(path_to_url("/a\"><script>")),
            "<a href=\"/\">/</a><a href=\"/a&quot;&gt;&lt;script&gt;/\">a&quot;&gt;&lt;script&gt;/"
            "</a>");
}

}  // namespace

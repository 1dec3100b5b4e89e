#include "base/cgimap.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
  const char* text;
  CGIMap expected;
};

TEST(CGIMapTest, ParsesPiecesByTheirLastEqualsSign) {
  const Case cases[] = {
      {"", {}},
      {"a&b=1", {{"b", "1"}}},
      {"x=1=2", {{"x=1", "2"}}},
      {"a=1&a=2", {{"a", "2"}}},
      {"name=J%C3%BCrgen+M&empty=", {{"name", "J\xC3\xBCrgen M"}, {"empty", ""}}},
      {"%3D=%26&&=v", {{"=", "&"}, {"", "v"}}},
      {"nul=a%00b", {{"nul", std::string("a\0b", 3)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CGIMap(c.text), c.expected);
  }
}

TEST(CGIMapTest, AbsentNamesReadEmptyAndParsingAddsToWhatIsThere) {
  CGIMap map("section=acl");
  EXPECT_EQ(map["missing"], "");
  map.parse("id=3");
  EXPECT_EQ(map["section"], "acl");
  EXPECT_EQ(map["id"], "3");
}

TEST(CGIMapTest, TextBeyondTheBoundIsIgnored) {
  std::string text = "a=" + std::string(CGIMAP_TEXT_MAX, 'x') + "&b=1";
  CGIMap map(text);
  EXPECT_EQ(map["a"].size(), CGIMAP_TEXT_MAX - 2);
  EXPECT_EQ(map.count("b"), 0u);
}

TEST(CGIMapTest, TheFormTokenGoesIntoFormsAndLinksOnlyAsSafeCharacters) {
  CGIMap map;
  EXPECT_EQ(form_token_query(map), "");
  map[FORM_TOKEN] = "aZ09-_";
  EXPECT_EQ(form_token_field(map), "<input type=\"hidden\" name=\"token\" value=\"aZ09-_\">");
  EXPECT_EQ(form_token_query(map), "&amp;token=aZ09-_");
  map[FORM_TOKEN] = "a\"><script>&b";
  EXPECT_EQ(form_token_field(map), "<input type=\"hidden\" name=\"token\" value=\"ascriptb\">");
}

}  // namespace

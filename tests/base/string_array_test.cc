#include "base/string_array.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "heap_text.h"

namespace {

TEST(StringBreak, PiecesBetweenSeparatorRuns) {
  struct Case {
    const char* s;
    char sep;
    std::vector<std::string> pieces;
  } cases[] = {
      {"/a//b/", '/', {"a", "b"}},     {"a", '/', {"a"}},     {"", '/', {""}}, {"///", '/', {""}},
      {",x,,y z,", ',', {"x", "y z"}}, {"a b", ',', {"a b"}},
  };
  for (const Case& c : cases) {
    unique_array a(string_break(c.s, c.sep));
    EXPECT_EQ(entries(a.get()), c.pieces) << c.s;
    EXPECT_EQ(array_length(a.get()), static_cast<int>(c.pieces.size()));
  }
  EXPECT_EQ(string_break(nullptr, '/'), nullptr);
}

TEST(StringArrays, AddFindDeleteDupMerge) {
  char** a = nullptr;
  EXPECT_EQ(array_length(a), 0);
  EXPECT_FALSE(array_find(a, "x"));
  a = array_add(a, "one");
  a = array_add(a, "two");
  a = array_add(a, "one");
  a = array_add(a, nullptr);
  EXPECT_EQ(entries(a), (std::vector<std::string>{"one", "two", "one"}));
  EXPECT_TRUE(array_find(a, "two"));
  EXPECT_FALSE(array_find(a, "tw"));

  unique_array copy(array_dup(a));
  EXPECT_EQ(entries(copy.get()), entries(a));
  EXPECT_NE(copy.get()[0], a[0]);  // a deep copy

  a = array_delete(a, "one");
  EXPECT_EQ(entries(a), (std::vector<std::string>{"two"}));
  EXPECT_EQ(take(array_merge(copy.get(), ',')), "one,two,one");
  a = array_delete(a, "two");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(array_length(a), 0);
  EXPECT_EQ(take(array_merge(a, ',')), "");
  array_free(a);

  EXPECT_EQ(array_dup(nullptr), nullptr);
  EXPECT_EQ(array_delete(nullptr, "x"), nullptr);
  EXPECT_EQ(take(array_merge(nullptr, ',')), "");
  array_free(nullptr);
}

}  // namespace

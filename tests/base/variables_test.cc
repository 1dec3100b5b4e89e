#include "base/variables.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/filebuf.h"

namespace {

class VariablesParse : public testing::Test {
 protected:
  std::string parse(const std::string& text) {
    Filebuf buf;
    buf.Add(text);
    variables_parse(vars, &buf);
    return std::string(buf.view());
  }
  std::map<std::string, std::string> vars{{"name", "World"}, {"empty", ""}};
};

TEST_F(VariablesParse, Substitutions) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Hello @name@!", "Hello World!"},
      {"mail@@example.com", "mail@example.com"},
      {"@@@name@@@", "@World@"},
      {"[@empty@]", "[]"},
      {"no variables", "no variables"},
      {"@name@@name@", "WorldWorld"},
      {std::string("a\0@name@\0b", 10), std::string("a\0World\0b", 9)},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.in), c.out) << c.in;
}

TEST_F(VariablesParse, UnknownNameVanishesAndIsAdded) {
  EXPECT_EQ(parse("x@missing@y"), "xy");
  ASSERT_TRUE(vars.count("missing"));
  EXPECT_EQ(vars["missing"], "");
}

TEST_F(VariablesParse, NameLengthWindow) {
  std::string name62(62, 'n'), name63(63, 'n');
  vars[name62] = "V";
  EXPECT_EQ(parse("<@" + name62 + "@>"), "<V>");
  // A 63-character name has no closing '@' within the window: the '@', the
  // window and the byte after it (here the closing '@') are dropped.
  EXPECT_EQ(parse("<@" + name63 + "@>"), "<>");
  // Unclosed near the end: the rest of the buffer is the name.
  EXPECT_EQ(parse("abc@de"), "abc");
  EXPECT_TRUE(vars.count("de"));
  EXPECT_EQ(parse("abc@"), "abc");
  // Unclosed with more text behind: exactly 65 bytes go.
  std::string tail(100, 't');
  EXPECT_EQ(parse("a@" + tail), "a" + std::string(100 - 64, 't'));
}

TEST_F(VariablesParse, LongValuesAreInsertedWhole) {
  vars["big"] = std::string(40000, 'b');
  EXPECT_EQ(parse("<@big@>"), "<" + std::string(40000, 'b') + ">");
}

TEST(VariablesParseNull, NullOrEmptyBufferIsLeftAlone) {
  std::map<std::string, std::string> vars;
  variables_parse(vars, nullptr);
  Filebuf empty;
  variables_parse(vars, &empty);
  EXPECT_EQ(empty.size, 0);
  EXPECT_TRUE(vars.empty());
}

}  // namespace

#include "base/pattern_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(PatternGateTest, JoinableTable) {
  struct Case {
    const char* pattern;
    bool joinable;
  } cases[] = {
      {"ads\\.", true},
      {"(^|\\.)doubleclick\\.net$", true},
      {"^track(er|ing)[0-9]*\\.", true},
      {"(?:a|b)c", true},
      {"foo(?=bar)", true},
      {"(?<!x)y", true},
      {"(?>a+)b", true},
      {"\\x{41}\\d\\w", true},
      {"(a)\\1", false},         // back-reference: renumbered in the alternation
      {"(?<n>a)\\k<n>", false},  // named group and reference
      {"(?P<n>a)", false},
      {"\\g{1}", false},
      {"a\\Qb.c", false},  // quoting to the end of the pattern
      {"(?x)a # comment", false},
      {"a#b", false},
      {"(?i)a", false},
      {"(*COMMIT)a", false},
      {"(*UTF)a", false},
      {"(?|(a)|(b))", false},
      {"(?(1)a|b)", false},
      {"(?R)", false},
      {"\\c", false},
      {"a\\", false},
      {"", false},
  };
  for (const Case& k : cases) EXPECT_EQ(PatternGate::joinable(k.pattern), k.joinable) << k.pattern;
}

TEST(PatternGateTest, LiteralRunsTable) {
  struct Case {
    const char* pattern;
    std::vector<std::string> runs;
  } cases[] = {
      {"(^|\\.)DoubleClick\\.net$", {"doubleclick.net"}},
      {"ads\\.", {"ads."}},
      {"^track(er|ing)[0-9]*\\.", {"track", "."}},
      {"a{2}bcd", {"bcd"}},  // a repeated letter may be absent; its bounds are no text
      {"ab+cde", {"a", "cde"}},
      {"x?yz", {"yz"}},
      {"a{b", {"b"}},       // no counted repeat: still no run through it
      {"[)]abc", {"abc"}},  // a class holding a parenthesis
      {"[[:alpha:]]xyz", {"xyz"}},
      // "[[:]" is a class of '[' and ':', not the start of a named class: the alternation after
      // it is at the top level, so neither branch's text is in every match.
      {"xyz[[:]|q[:]]", {}},
      {"[[:]abc", {"abc"}},
      {"\\(abc", {"(abc"}},
      {"a\\dbc", {"a", "bc"}},
      // The digits and braces of coded characters and properties are no text of the subject.
      {"\\x0abc", {"bc"}},
      {"\\x{41}bcd", {"bcd"}},
      {"\\012abc", {"abc"}},
      {"\\pLxyz", {"xyz"}},
      {"\\p{Lu}xyz", {"xyz"}},
      {"\\bads\\b", {"ads"}},
      {"a.b", {"a", "b"}},
      {"(ab)cd{1,3}", {"c"}},
      {"ab|cd", {}},  // either branch alone may match
      {"(?:ab|cd)", {}},
      {"^[0-9]+$", {}},
  };
  for (const Case& k : cases) EXPECT_EQ(PatternGate::literal_runs(k.pattern), k.runs) << k.pattern;
}

TEST(PatternGateTest, AThousandHostNamesAreRuledOutByLookUpsNotSearches) {
  PatternGate gate;
  std::vector<int> ids;
  for (int i = 0; i < 1000; ++i)
    ids.push_back(gate.add("(^|\\.)ads" + std::to_string(i) + "\\.example\\.(com|net)$"));
  gate.build();
  EXPECT_EQ(gate.indexed(), 1000u);
  EXPECT_EQ(gate.parts(), 0u);
  PatternGate::Memo memo;
  memo.reset(gate.parts());
  EXPECT_TRUE(gate.may_match(ids[737], "www.ADS737.example.net", memo));
  // Only patterns sharing one of the subject's pieces remain; the others are ruled out.
  int remaining = 0;
  for (int id : ids) remaining += gate.may_match(id, "www.ADS737.example.net", memo) ? 1 : 0;
  EXPECT_LT(remaining, 20);
  memo.reset(gate.parts());
  for (int id : ids) EXPECT_FALSE(gate.may_match(id, "www.news.example.org", memo)) << id;
}

TEST(PatternGateTest, PartsTooLargeToCompileAreSplitUntilTheyFit) {
  // No literal outside a group, so they are joined. Each compiles alone (its counted group is
  // written out 150 times), but a part of a few hundred of them exceeds what one compiled
  // pattern can hold.
  PatternGate gate;
  std::vector<int> ids;
  for (int i = 0; i < 300; ++i)
    ids.push_back(gate.add("^(?:h" + std::to_string(i) + "x)(?:ab|cd){150}$"));
  gate.build();
  EXPECT_EQ(gate.indexed(), 0u);
  EXPECT_GT(gate.parts(), 2u);
  std::string long_host = "h299x";
  for (int i = 0; i < 150; ++i) long_host += i % 2 ? "cd" : "ab";
  PatternGate::Memo memo;
  memo.reset(gate.parts());
  EXPECT_TRUE(gate.may_match(ids[299], long_host, memo));
  // The first 256 patterns never share a part with the last ones; every part of theirs could
  // be compiled, searched, and said no.
  for (size_t k = 0; k < 256; ++k) EXPECT_FALSE(gate.may_match(ids[k], long_host, memo)) << k;
}

#include "base/regexp.h"

#include <gtest/gtest.h>
#include <regex.h>

#include <map>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/filebuf.h"

namespace {

constexpr int kRuleOptions = REGSUB_CASELESS | REGSUB_MULTILINE | REGSUB_DOTALL | REGSUB_EXTENDED;

// A compiled rule pattern is no C library pattern: handing one to regfree or regexec by
// mistake (they would free or read memory of another layout) must not compile.
using RulePattern = std::remove_pointer_t<decltype(reg_compile("", 0))>;
static_assert(!std::is_same_v<RulePattern, regex_t>);
static_assert(!std::is_invocable_v<decltype(&regfree), RulePattern*>);
static_assert(!std::is_invocable_v<decltype(&regexec), const RulePattern*, const char*, size_t,
                                   regmatch_t*, int>);

TEST(RegExec, MatchesAsRulesExpect) {
  struct Case {
    const char* pattern;
    int flags;
    const char* text;
    bool matches;
  };
  const Case cases[] = {
      {"^www\\.", REGEXP_ICASE, "WWW.example.com", true},
      {"^www\\.", 0, "WWW.example.com", false},
      {"example", REGEXP_ICASE, "http://www.Example.com/", true},  // anywhere in the text
      {"^/path$", REGEXP_ICASE, "/path/more", false},
      {"^b", REGEXP_ICASE, "a\nb", false},
      {"^b", REGEXP_ICASE | REGEXP_NEWLINE, "a\nb", true},
      {"a.b", REGEXP_ICASE, "a\nb", false},
      {"a.b", REGEXP_ICASE | REGEXP_DOTALL, "a\nb", true},
      {"(a)(b)(c)(d)", REGEXP_ICASE, "xabcdx", true},  // groups are irrelevant to a test
      {"", REGEXP_ICASE, "", true},
      {"^text/html", REGEXP_ICASE, "Text/HTML; charset=utf-8", true},
      {"\\xe9t\\xe9", REGEXP_ICASE, "caf\xe9t\xe9", true},  // bytes, not UTF-8
  };
  for (const auto& c : cases) {
    reg_t* re = reg_compile(c.pattern, c.flags);
    ASSERT_NE(re, nullptr) << c.pattern;
    EXPECT_EQ(reg_exec(re, c.text) == 0, c.matches) << c.pattern << " on " << c.text;
    reg_free(re);
  }
}

TEST(RegExec, LengthFormSeesPastNulBytes) {
  reg_t* re = reg_compile("virus-signature", REGEXP_ICASE);
  ASSERT_NE(re, nullptr);
  const char body[] = "binary\0data\0VIRUS-SIGNATURE";
  EXPECT_NE(reg_exec(re, body), 0);
  EXPECT_EQ(reg_exec(re, body, sizeof body - 1), 0);
  EXPECT_NE(reg_exec(re, nullptr), 0);
  EXPECT_NE(reg_exec(nullptr, "x"), 0);
  reg_free(re);
}

TEST(RegCompile, BadPatternsGiveNull) {
  for (const char* bad : {"(unclosed", "[z-a]", "a{2,1}", "*start", "\\"}) {
    EXPECT_EQ(reg_compile(bad, REGEXP_ICASE), nullptr) << bad;
    EXPECT_EQ(reg_sub_compile(bad, kRuleOptions), nullptr) << bad;
  }
  EXPECT_EQ(reg_compile(nullptr, REGEXP_ICASE), nullptr);
}

TEST(RegexpDeathTest, FreeingNullStopsTheProcess) {
  EXPECT_EXIT(reg_free(nullptr), testing::ExitedWithCode(1), "");
}

TEST(RegSubExec, ReportsMatchAndGroups) {
  regex_sub_t* sub = reg_sub_compile("(\\w+) \\. (com|org) (/\\S*)?", kRuleOptions);
  ASSERT_NE(sub, nullptr);
  regmatch_sub_t* m = reg_sub_exec(sub, "see EXAMPLE.ORG/index for more");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->start, 4);
  EXPECT_EQ(m->end, 21);
  ASSERT_EQ(m->count, 4);
  EXPECT_EQ(m->groups, (std::vector<std::string>{"EXAMPLE.ORG/index", "EXAMPLE", "ORG", "/index"}));
  reg_sub_match_free(m);

  // An optional group that took no part is empty; count covers the highest
  // group that did.
  m = reg_sub_exec(sub, "a.com");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->count, 3);
  reg_sub_match_free(m);

  EXPECT_EQ(reg_sub_exec(sub, "no match here"), nullptr);
  reg_sub_free(sub);
}

TEST(RegSubExec, ExtendedSyntaxIgnoresBlanksAndComments) {
  regex_sub_t* sub = reg_sub_compile("a b  # the letters\n c", kRuleOptions);
  ASSERT_NE(sub, nullptr);
  regmatch_sub_t* m = reg_sub_exec(sub, "xABCx");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->groups[0], "ABC");
  reg_sub_match_free(m);
  reg_sub_free(sub);
}

TEST(RegSubExec, TooManyGroupsGiveNoMatch) {
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += "(.)";
  regex_sub_t* sub = reg_sub_compile(sixteen.c_str(), kRuleOptions);
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(reg_sub_exec(sub, "abcdefghijklmnopq"), nullptr);
  reg_sub_free(sub);

  std::string fifteen;
  for (int i = 0; i < 15; ++i) fifteen += "(.)";
  sub = reg_sub_compile(fifteen.c_str(), kRuleOptions);
  regmatch_sub_t* m = reg_sub_exec(sub, "abcdefghijklmnopq");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->count, 16);
  EXPECT_EQ(m->groups[15], "o");
  reg_sub_match_free(m);
  reg_sub_free(sub);
}

TEST(RegSubParse, ExpandsGroupsEscapesAndVariables) {
  regmatch_sub_t match;
  match.count = 3;
  match.groups = {"www.example.com", "www", "example"};
  RegVariables vars = {{"HOST", "proxy.local"}, {"REF", "$1"}, {"AT", "a@b"}};
  struct Case {
    const char* replacement;
    std::string expected;
  };
  const Case cases[] = {
      {"$1-$2", "www-example"},
      {"[$0]", "[www.example.com]"},
      {"$9", ""},  // beyond the groups: nothing
      {"$$", "$"},
      {"cost $", "cost $"},  // final '$'
      {"$x$1", "www"},       // any other character: nothing
      {"a\\tb", "a\tb"},
      {"\\\\ \\a\\e\\f\\n\\r \\q", std::string("\\ \a\x1b\f\n\r q")},
      {"end\\", "end"},
      {"http://@HOST@/$2", "http://proxy.local/example"},
      {"@REF@", "www"},  // variables first, so a value holding $1 expands
      {"user@@host", "user@host"},
      {"@UNKNOWN@x", "x"},
      {"@AT@", "a@b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reg_sub_parse(&match, c.replacement, vars), c.expected) << c.replacement;
  RegVariables none;
  EXPECT_EQ(reg_sub_parse(&match, "$1", none), "www");
}

TEST(RegSubParse, UnclosedVariableSwallowsItsNameWindow) {
  regmatch_sub_t match;
  std::string tail(70, 'x');
  std::string text = "keep@" + tail;
  // The '@' and the 64 bytes after it are dropped, as in template pages.
  RegVariables none;
  EXPECT_EQ(reg_sub_parse(&match, text.c_str(), none), "keep" + std::string(6, 'x'));
  EXPECT_EQ(reg_sub_parse(&match, "short@open", none), "short");
}

std::string replace(const char* pattern, const std::string& text, const char* replacement,
                    int* count = nullptr, RegVariables vars = {}) {
  regex_sub_t* sub = reg_sub_compile(pattern, kRuleOptions);
  EXPECT_NE(sub, nullptr) << pattern;
  if (sub == nullptr) return "<bad pattern>";
  Filebuf buf;
  buf.Add(text);
  int n = reg_replace(&buf, sub, replacement, vars);
  if (count) *count = n;
  reg_sub_free(sub);
  return std::string(buf.view());
}

TEST(RegReplace, ReplacesEveryMatch) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* replacement;
    const char* expected;
    int count;
  };
  const Case cases[] = {
      {"(\\w+)@(\\w+)", "a@b and c@d", "$2 at $1", "b at a and d at c", 2},
      {"foo", "FOO bar foo", "baz", "baz bar baz", 2},
      {"<script.*?</script>", "x<SCRIPT>\nbad\n</script>y", nullptr, "xy", 1},  // null deletes
      {"nothing", "unchanged text", "z", "unchanged text", 0},
      // Empty matches step one byte forward, as in the usual global
      // substitution.
      {"x*", "abc", "-", "-a-b-c-", 4},
      {"b*", "abc", "-", "-a--c-", 4},
      {"x*", "", "-", "-", 1},
      {"(?=b)", "abab", "|", "a|ba|b", 2},
      // '^' also matches where the previous match ended.
      {"^a", "aaa", "b", "bbb", 3},
      {"^x", "ab\nxy\nx", "Y", "ab\nYy\nY", 2},
  };
  for (const auto& c : cases) {
    int count = -1;
    EXPECT_EQ(replace(c.pattern, c.text, c.replacement, &count), c.expected)
        << c.pattern << " on " << c.text;
    EXPECT_EQ(count, c.count) << c.pattern << " on " << c.text;
  }
}

TEST(RegReplace, UsesVariablesAndKeepsBytesAfterNul) {
  RegVariables vars = {{"IP", "127.0.0.1"}};
  std::string text("x=old\0tail old", 14);
  int count = 0;
  EXPECT_EQ(replace("old", text, "@IP@", &count, vars),
            std::string("x=127.0.0.1\0tail 127.0.0.1", 26));
  EXPECT_EQ(count, 2);
}

TEST(RegReplace, AResultPastItsBoundLeavesTheTextAsItWas) {
  regex_sub_t* sub = reg_sub_compile("x*", kRuleOptions);
  ASSERT_NE(sub, nullptr);
  RegVariables none;
  struct Case {
    size_t max_size;
    int result;
    std::string text;
  };
  // "abc" becomes "-a-b-c-": 7 bytes.
  const Case cases[] = {{7, 4, "-a-b-c-"}, {6, -1, "abc"}, {2, -1, "abc"}};
  for (const Case& c : cases) {
    Filebuf buf;
    buf.Add("abc");
    EXPECT_EQ(reg_replace(&buf, sub, "-", none, c.max_size), c.result) << c.max_size;
    EXPECT_EQ(std::string(buf.view()), c.text) << c.max_size;
  }
  reg_sub_free(sub);
}

TEST(RegReplace, LargeBodies) {
  std::string body;
  for (int i = 0; i < 50000; ++i) body += "<img src=\"/a.gif\">text ";
  std::string expected;
  for (int i = 0; i < 50000; ++i) expected += "<img src=\"/b.png\">text ";
  int count = 0;
  EXPECT_EQ(replace("/a\\.gif", body, "/b.png", &count), expected);
  EXPECT_EQ(count, 50000);
}

TEST(RegSubGroups, CountIsTheCapturingGroupsOfThePattern) {
  struct Case {
    const char* pattern;
    int groups;
  };
  const Case cases[] = {
      {"plain", 0},           {"(a)(b)", 2}, {"(?:a)(b)", 1},  // a non-capturing group is no group
      {"(a(b(c)))", 3},                                        // nested groups count each
      {"(?<name>x)", 1},                                       // named groups are numbered too
      {"\\(a\\)", 0},                                          // escaped parentheses
      {"[(]a[)]", 0},                                          // parentheses in a class
      {"a ( b ) # (c)\n", 1},  // extended syntax: the comment holds no group
  };
  for (const auto& c : cases) {
    unique_regex_sub sub(reg_sub_compile(c.pattern, kRuleOptions));
    ASSERT_NE(sub, nullptr) << c.pattern;
    EXPECT_EQ(reg_sub_group_count(sub.get()), c.groups) << c.pattern;
  }
  EXPECT_EQ(reg_sub_group_count(nullptr), -1);
}

TEST(RegSubGroups, HighestGroupIsReadAsTheReplacementIsExpanded) {
  struct Case {
    const char* replacement;
    int highest;
  };
  const Case cases[] = {
      {"", -1},        {"no groups at all", -1}, {"$0", 0},
      {"$1-$2", 2},    {"$3 then $1", 3},        {"$9", 9},
      {"$$1", -1},     // a dollar sign, then a 1
      {"$$$2", 2},     // a dollar sign, then group 2
      {"cost $", -1},  // a final dollar sign
      {"$x1", -1},     // "$x" gives nothing; the 1 is text
      {"$12", 1},      // one digit per reference
      {"\\$1", -1},    // an escaped dollar sign is a dollar sign
      {"\\\\$1", 1},   // an escaped backslash, then group 1
      {"@$4@", -1},    // inside a variable name, no reference
      {"@@$4", 4},     // "@@" is an at sign, the reference stays
      {"@HOST@$2", 2},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reg_sub_highest_group(c.replacement), c.highest) << c.replacement;
  EXPECT_EQ(reg_sub_highest_group(nullptr), -1);
}

TEST(Regexp, OneCompiledPatternServesManyThreads) {
  reg_t* re = reg_compile("^(www\\.)?example\\.(com|org)$", REGEXP_ICASE);
  regex_sub_t* sub = reg_sub_compile("(\\d+)", kRuleOptions);
  ASSERT_NE(re, nullptr);
  ASSERT_NE(sub, nullptr);
  std::vector<int> failures(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        bool should = (i + t) % 2 == 0;
        const char* host = should ? "WWW.Example.ORG" : "www.example.net";
        if ((reg_exec(re, host) == 0) != should) ++failures[t];
        std::string text = "n" + std::to_string(t * 100000 + i) + "n";
        regmatch_sub_t* m = reg_sub_exec(sub, text.c_str());
        if (m == nullptr || m->groups[1] != std::to_string(t * 100000 + i)) ++failures[t];
        reg_sub_match_free(m);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  reg_free(re);
  reg_sub_free(sub);
}

}  // namespace

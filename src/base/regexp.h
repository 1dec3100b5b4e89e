// Regular expressions: the plain match wrapper every rule uses (reg_t,
// reg_compile, reg_exec) and the search-and-replace of redirect and rewrite
// rules (regex_sub_t, reg_sub_*, reg_replace) with "$n" groups and
// '@'-delimited variables. Compiled patterns are read-only after compilation
// and shared between threads without a lock; match state is per call or per
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class Filebuf;
struct pcre2_real_code_8;

// Flags of reg_compile.
enum : int {
  REGEXP_ICASE = 0x1,    // case-insensitive (what every rule asks for)
  REGEXP_NEWLINE = 0x2,  // '^' and '$' also match at line feeds
  REGEXP_DOTALL = 0x10,  // '.' also matches a line feed
};

// Options of reg_sub_compile; rules pass all four (15).
enum : int {
  REGSUB_CASELESS = 0x1,
  REGSUB_MULTILINE = 0x2,
  REGSUB_DOTALL = 0x4,
  REGSUB_EXTENDED = 0x8,  // white space in the pattern ignored, '#' starts a comment
};

// A compiled pattern for plain tests, owned by whoever reg_compile gave it
// to and released with reg_free. A type of its own, not the C library's
// regex_t: a stray regfree or regexec on it must not compile.
struct reg_t {
  pcre2_real_code_8* code = nullptr;
};

// A compiled pattern for substitution.
struct regex_sub_t {
  pcre2_real_code_8* code = nullptr;
};

// One match: byte offsets of the whole match in the subject, and the
// captured strings (groups[0] is the whole match; a group that took no part
// is empty). count == groups.size().
struct regmatch_sub_t {
  int start = 0;
  int end = 0;
  int count = 0;
  std::vector<std::string> groups;
};

// Template variables by name, as a connection keeps them. Expanding a
// replacement adds names it does not know with an empty value, as filling a
// template does.
using RegVariables = std::map<std::string, std::string>;

// Compiles with the REGEXP_* flags; a bad pattern is logged and gives null.
reg_t* reg_compile(const char* pattern, int flags);
// 0 when the pattern matches anywhere in text, non-zero otherwise.
int reg_exec(const reg_t* re, const char* text);
// The same over len bytes that may hold NUL bytes (bodies).
int reg_exec(const reg_t* re, const char* text, size_t len);
// Frees; a null pointer stops the process.
void reg_free(reg_t* re);

// The most groups a substitution captures: an expression with more never matches.
constexpr int REGSUB_GROUPS_MAX = 15;

// Compiles with the REGSUB_* options; a bad expression is logged and gives
// null.
regex_sub_t* reg_sub_compile(const char* expression, int options);
// The first match in text with at most 15 groups; null when there is no
// match or the groups do not fit.
regmatch_sub_t* reg_sub_exec(const regex_sub_t* sub, const char* text);
void reg_sub_free(regex_sub_t* sub);
void reg_sub_match_free(regmatch_sub_t* match);

// Expands a replacement for one match: first the '@' variables ("@@" is one
// '@'), then "$n" groups ("$$" and a final '$' are one '$'; a digit not
// below the group count and any other character give nothing) and the
// backslash escapes \\ \a \e \f \n \r \t (any other escaped character is
// itself; a final backslash gives nothing).
std::string reg_sub_parse(const regmatch_sub_t* match, const char* replacement,
                          RegVariables& variables);
// Replaces every match in the buffer by the expanded replacement (a null
// replacement deletes the matches); returns the number of matches. The
// buffer is left untouched when nothing matches, and when the result would
// pass max_size bytes (then -1).
int reg_replace(Filebuf* buf, const regex_sub_t* sub, const char* replacement,
                RegVariables& variables, size_t max_size = SIZE_MAX);

// What a rule's replacement can rely on, checked when the rule is loaded: the number of
// capturing groups of a compiled expression (the whole match not counted; -1 for none given),
// and the highest group "$n" a replacement refers to (-1 when it refers to none; "$$" is a
// dollar sign, and a reference inside an '@' variable name is no reference). A replacement
// whose highest group is above the count names a group the match can never have.
int reg_sub_group_count(const regex_sub_t* sub);
int reg_sub_highest_group(const char* replacement);

// Owner of a pattern from reg_compile.
struct RegexFree {
  void operator()(reg_t* re) const { reg_free(re); }
};
using unique_regex = std::unique_ptr<reg_t, RegexFree>;
// Owner of an expression from reg_sub_compile.
struct RegexSubFree {
  void operator()(regex_sub_t* sub) const { reg_sub_free(sub); }
};
using unique_regex_sub = std::unique_ptr<regex_sub_t, RegexSubFree>;
// The case-insensitive compiled form of a rule's pattern; null for an empty text and for a
// pattern that does not compile (reg_compile logs it), so that the condition is absent.
unique_regex rule_pattern(const std::string& text);

#define PCRE2_CODE_UNIT_WIDTH 8
#include "base/regexp.h"

#include <pcre2.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/filebuf.h"
#include "base/variables.h"
#include "core/log.h"
#include "core/mem.h"

namespace {

// Whole match plus the groups a substitution rule may capture.
constexpr uint32_t kSubPairs = REGSUB_GROUPS_MAX + 1;

struct MatchDataDeleter {
  void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

MatchData new_match_data(uint32_t pairs) {
  MatchData md(pcre2_match_data_create(pairs, nullptr));
  if (!md) FATAL_ASSERT("src/regexp", "unable to allocate match data");
  return md;
}

pcre2_code* compile(const char* pattern, uint32_t options) {
  if (pattern == nullptr) return nullptr;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   options, &error, &offset, nullptr);
  if (code == nullptr) {
    putlog(LOG_ERROR, "failed to compile regular expression: %s", pattern);
    return nullptr;
  }
  // Without JIT support (or when it refuses the pattern) the interpreter
  // serves the same matches, only slower.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

// One match attempt. A pattern that exhausts the JIT's small stack on a
// large subject is tried again by the interpreter, which keeps its state on
// the heap.
int match(const pcre2_code* code, const char* subject, size_t len, uint32_t options,
          pcre2_match_data* md) {
  auto s = reinterpret_cast<PCRE2_SPTR>(subject);
  int rc = pcre2_match(code, s, len, 0, options, md, nullptr);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(code, s, len, 0, options | PCRE2_NO_JIT, md, nullptr);
  return rc;
}

uint32_t sub_options(int options) {
  uint32_t native = 0;
  if (options & REGSUB_CASELESS) native |= PCRE2_CASELESS;
  if (options & REGSUB_MULTILINE) native |= PCRE2_MULTILINE;
  if (options & REGSUB_DOTALL) native |= PCRE2_DOTALL;
  if (options & REGSUB_EXTENDED) native |= PCRE2_EXTENDED;
  return native;
}

// Builds the match record from a successful match of `subject`. Returns
// false when the groups did not fit.
bool fill_match(int rc, pcre2_match_data* md, const char* subject, regmatch_sub_t& out) {
  if (rc <= 0) return false;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  out.start = static_cast<int>(ov[0]);
  out.end = static_cast<int>(ov[1]);
  out.count = rc;
  out.groups.clear();
  out.groups.reserve(static_cast<size_t>(rc));
  for (int i = 0; i < rc; ++i) {
    PCRE2_SIZE from = ov[2 * i];
    PCRE2_SIZE to = ov[2 * i + 1];
    if (from == PCRE2_UNSET || to < from)
      out.groups.emplace_back();
    else
      out.groups.emplace_back(subject + from, to - from);
  }
  return true;
}

// Expands the '@name@' variables the same way template pages are filled.
std::string expand_variables(const char* text, RegVariables& variables) {
  Filebuf buf;
  buf.Add(text, static_cast<unsigned>(std::strlen(text)));
  variables_parse(variables, &buf);
  return std::string(buf.view());
}

char escaped(char c) {
  switch (c) {
    case 'a':
      return '\a';
    case 'e':
      return '\x1b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return c;
  }
}

// Walks a replacement whose variables are already expanded, the one way its "$n" groups and
// escapes are read: `group(n)` for each group reference, `literal(c)` for each byte it yields
// itself.
template <class Group, class Literal>
void replacement_scan(std::string_view text, Group group, Literal literal) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool last = i + 1 == text.size();
    if (c == '$') {
      if (last) {
        literal('$');
        break;
      }
      char next = text[++i];
      if (next == '$')
        literal('$');
      else if (next >= '0' && next <= '9')
        group(next - '0');
    } else if (c == '\\') {
      if (last) break;
      literal(escaped(text[++i]));
    } else {
      literal(c);
    }
  }
}

// Appends the replacement (variables already expanded) for one match.
void expand_groups(std::string_view text, const regmatch_sub_t& match, std::string& out) {
  replacement_scan(
      text,
      [&](int n) {
        if (n < match.count) out += match.groups[static_cast<size_t>(n)];
      },
      [&](char c) { out.push_back(c); });
}

}  // namespace

reg_t* reg_compile(const char* pattern, int flags) {
  uint32_t options = 0;
  if (flags & REGEXP_ICASE) options |= PCRE2_CASELESS;
  if (flags & REGEXP_NEWLINE) options |= PCRE2_MULTILINE;
  if (flags & REGEXP_DOTALL) options |= PCRE2_DOTALL;
  pcre2_code* code = compile(pattern, options);
  if (code == nullptr) return nullptr;
  return new reg_t{code};
}

int reg_exec(const reg_t* re, const char* text) {
  if (text == nullptr) return 1;
  return reg_exec(re, text, std::strlen(text));
}

int reg_exec(const reg_t* re, const char* text, size_t len) {
  if (re == nullptr || text == nullptr) return 1;
  // A plain test needs no groups; one small match block per thread keeps
  // the hot path free of allocations.
  thread_local MatchData md = new_match_data(1);
  int rc = match(re->code, text, len, 0, md.get());
  // 0 means matched but the groups did not fit, which a plain test ignores.
  return rc >= 0 ? 0 : 1;
}

void reg_free(reg_t* re) {
  if (re == nullptr) FATAL_ASSERT("src/regexp", "freeing a null regular expression");
  pcre2_code_free(re->code);
  delete re;
}

regex_sub_t* reg_sub_compile(const char* expression, int options) {
  pcre2_code* code = compile(expression, sub_options(options));
  if (code == nullptr) return nullptr;
  auto* sub = new regex_sub_t;
  sub->code = code;
  return sub;
}

regmatch_sub_t* reg_sub_exec(const regex_sub_t* sub, const char* text) {
  if (sub == nullptr || sub->code == nullptr || text == nullptr) return nullptr;
  MatchData md = new_match_data(kSubPairs);
  int rc = match(sub->code, text, std::strlen(text), 0, md.get());
  auto result = std::make_unique<regmatch_sub_t>();
  if (!fill_match(rc, md.get(), text, *result)) return nullptr;
  return result.release();
}

void reg_sub_free(regex_sub_t* sub) {
  if (sub == nullptr) return;
  pcre2_code_free(sub->code);
  delete sub;
}

void reg_sub_match_free(regmatch_sub_t* match) {
  delete match;
}

std::string reg_sub_parse(const regmatch_sub_t* match, const char* replacement,
                          RegVariables& variables) {
  std::string out;
  if (replacement == nullptr) return out;
  std::string expanded = expand_variables(replacement, variables);
  regmatch_sub_t none;
  expand_groups(expanded, match ? *match : none, out);
  return out;
}

int reg_replace(Filebuf* buf, const regex_sub_t* sub, const char* replacement,
                RegVariables& variables, size_t max_size) {
  if (buf == nullptr || sub == nullptr || sub->code == nullptr) return 0;
  // The variables are the same for every match: expand them once.
  std::string templ = replacement ? expand_variables(replacement, variables) : std::string();
  std::string_view text = buf->view();
  MatchData md = new_match_data(kSubPairs);
  regmatch_sub_t found;
  std::string out;
  size_t p = 0;
  int matches = 0;
  uint32_t options = 0;
  while (p <= text.size()) {
    // Each search begins a new subject at the continuation point, so '^'
    // matches there as well as at line starts; rules are written for that.
    std::string_view rest = text.substr(p);
    int rc = match(sub->code, rest.data(), rest.size(), options, md.get());
    if (rc == PCRE2_ERROR_NOMATCH && options != 0) {
      // No non-empty match here after an empty one: step over one byte,
      // otherwise the same empty match would be found for ever.
      if (p == text.size()) break;
      out.push_back(text[p++]);
      options = 0;
      continue;
    }
    if (!fill_match(rc, md.get(), rest.data(), found)) break;
    ++matches;
    out.append(rest.substr(0, static_cast<size_t>(found.start)));
    if (replacement) expand_groups(templ, found, out);
    // A replacement longer than its match, at every place a pattern matches (even where it
    // matches nothing), can make any text huge.
    if (out.size() > max_size) return -1;
    p += static_cast<size_t>(found.end);
    // After an empty match, the next attempt at the same place must not be
    // empty too.
    options = found.start == found.end ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0;
  }
  if (matches == 0) return 0;
  if (p < text.size()) out.append(text.substr(p));
  if (out.size() > max_size) return -1;
  Filebuf result;
  result.Add(out);
  buf->Swap(&result);
  return matches;
}

int reg_sub_group_count(const regex_sub_t* sub) {
  if (sub == nullptr || sub->code == nullptr) return -1;
  uint32_t groups = 0;
  if (pcre2_pattern_info(sub->code, PCRE2_INFO_CAPTURECOUNT, &groups) != 0) return -1;
  return static_cast<int>(groups);
}

int reg_sub_highest_group(const char* replacement) {
  if (replacement == nullptr) return -1;
  // Variables are expanded before groups are read, so a "$n" inside a variable's name is no
  // reference; their values are not known before a request, and count as empty.
  RegVariables none;
  int highest = -1;
  replacement_scan(
      expand_variables(replacement, none), [&](int n) { highest = std::max(highest, n); },
      [](char) {});
  return highest;
}

unique_regex rule_pattern(const std::string& text) {
  if (text.empty()) return nullptr;
  return unique_regex(reg_compile(text.c_str(), REGEXP_ICASE));
}

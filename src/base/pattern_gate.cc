#define PCRE2_CODE_UNIT_WIDTH 8
#include "base/pattern_gate.h"

#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/log.h"
#include "core/mem.h"

namespace {

// Its fatal messages still name the URL filter, whose rules it serves.
constexpr const char* kUnit = "src/filter";

// How much one part of a combined pattern takes before the next part starts: small enough that
// the compiled form fits the library's limit, large enough that a request searches few parts.
constexpr size_t kPartPatterns = 256;
constexpr size_t kPartBytes = 8192;

}  // namespace

bool PatternGate::joinable(const std::string& pattern) {
  const size_t n = pattern.size();
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    const char ch = pattern[i];
    if (ch == '\\') {
      if (i + 1 >= n) return false;
      const char next = pattern[++i];
      // Back-references and subroutine calls name groups by number or name, which the
      // alternation renumbers; \Q quotes to the end of the whole pattern; \c takes the next
      // character, whatever it is, as its argument.
      if ((next >= '1' && next <= '9') || std::strchr("gkQEc", next) != nullptr) return false;
      continue;
    }
    // A comment (with the extended option) runs to the end of the whole pattern.
    if (ch == '#') return false;
    if (ch != '(' || i + 1 >= n) continue;
    const char kind = pattern[i + 1];
    // Verbs can abandon the other alternatives; start-of-pattern options only work first.
    if (kind == '*') return false;
    if (kind != '?') continue;
    if (i + 2 >= n) return false;
    const char what = pattern[i + 2];
    // Plain groups and assertions only: option settings, named groups, conditions, recursion
    // and branch resets all reach beyond their own group.
    if (what == ':' || what == '=' || what == '!' || what == '>') continue;
    if (what == '<' && i + 3 < n && (pattern[i + 3] == '=' || pattern[i + 3] == '!')) continue;
    return false;
  }
  return true;
}

namespace {

// Case folded as the patterns match: ASCII letters only, whatever the process's locale.
unsigned char lower(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

// Three characters, case folded, as one key.
uint32_t piece_key(const char* text) {
  return static_cast<uint32_t>(lower(text[0])) << 16 | static_cast<uint32_t>(lower(text[1])) << 8 |
         lower(text[2]);
}

// Where a named class "[:name:]" whose "[:" stands at `at` ends: the index of its closing ']',
// or npos when the text is no named class. As the matcher reads it, a ']' or another "[:"
// before the closing ":]" means the '[' was an ordinary member of the enclosing class.
size_t named_class_end(const std::string& p, size_t at) {
  for (size_t k = at + 2; k < p.size(); ++k) {
    if (p[k] == '\\' && k + 1 < p.size() && (p[k + 1] == ']' || p[k + 1] == '\\')) {
      ++k;
    } else if ((p[k] == '[' && k + 1 < p.size() && p[k + 1] == ':') || p[k] == ']') {
      return std::string::npos;
    } else if (p[k] == ':' && k + 1 < p.size() && p[k + 1] == ']') {
      return k + 1;
    }
  }
  return std::string::npos;
}

// Where a character class that starts at `open` ('[') ends: the index of its closing ']', or
// npos.
size_t class_end(const std::string& p, size_t open) {
  size_t i = open + 1;
  if (i < p.size() && p[i] == '^') ++i;
  if (i < p.size() && p[i] == ']') ++i;  // a leading ']' is a member
  for (; i < p.size(); ++i) {
    if (p[i] == '\\') {
      ++i;
    } else if (p[i] == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      const size_t close = named_class_end(p, i);
      if (close != std::string::npos) i = close;
    } else if (p[i] == ']') {
      return i;
    }
  }
  return std::string::npos;
}

// Where an escape whose letter or digit stands at `at` ends: the index of its last character,
// or npos when it is not closed.
size_t escape_end(const std::string& p, size_t at) {
  auto digits_after = [&p](size_t from, size_t most, const char* set) {
    size_t end = from;
    while (end < p.size() && end - from < most && std::strchr(set, p[end]) != nullptr &&
           p[end] != '\0')
      ++end;
    return end - 1;
  };
  const char kind = p[at];
  const bool braced = at + 1 < p.size() && p[at + 1] == '{';
  switch (kind) {
    case 'x':
      if (braced) return p.find('}', at);
      return digits_after(at + 1, 2, "0123456789abcdefABCDEF");
    case '0':
      return digits_after(at + 1, 2, "01234567");
    case 'o':
    case 'N':
      return braced ? p.find('}', at) : at;
    case 'p':
    case 'P':
      if (braced) return p.find('}', at);
      return at + 1 < p.size() ? at + 1 : std::string::npos;
    default:
      return at;
  }
}

// Whether the text between "{" and "}" makes them a counted repeat: bounds of digits and one
// comma, blanks allowed.
bool is_repeat_count(const std::string& inside) {
  bool digits = false;
  int commas = 0;
  for (char c : inside) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      digits = true;
    } else if (c == ',') {
      ++commas;
    } else if (c != ' ' && c != '\t') {
      return false;
    }
  }
  return digits && commas <= 1;
}

}  // namespace

std::vector<std::string> PatternGate::literal_runs(const std::string& p) {
  std::vector<std::string> runs;
  std::string run;
  auto end_run = [&] {
    if (!run.empty()) runs.push_back(run);
    run.clear();
  };
  // Whether the item ending before `next` is repeated (possibly zero times) by a quantifier.
  auto quantified = [&](size_t next) {
    return next < p.size() && std::strchr("?*+{", p[next]) != nullptr;
  };
  int depth = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    const char ch = p[i];
    if (ch == '[') {
      const size_t close = class_end(p, i);
      if (close == std::string::npos) return {};
      i = close;
      end_run();
      continue;
    }
    if (ch == '\\') {
      if (i + 1 >= p.size()) return {};
      const char escaped = p[++i];
      if (std::isalnum(static_cast<unsigned char>(escaped))) {
        // A class, an anchor or a coded character, whose digits and braces are no text.
        i = escape_end(p, i);
        if (i == std::string::npos) return {};
        end_run();
      } else if (depth > 0 || quantified(i + 1)) {
        end_run();
      } else {
        run += static_cast<char>(lower(escaped));
      }
      continue;
    }
    if (ch == '(') {
      ++depth;
      end_run();
      continue;
    }
    if (ch == ')') {
      if (--depth < 0) return {};
      continue;
    }
    if (depth > 0) continue;
    // One branch of a top-level alternation may match without another's text.
    if (ch == '|') return {};
    if (ch == '{') {
      // A counted repeat's bounds are no text of the subject.
      const size_t close = p.find('}', i);
      if (close != std::string::npos && is_repeat_count(p.substr(i + 1, close - i - 1))) i = close;
      end_run();
      continue;
    }
    if (std::strchr(".^$?*+{}", ch) != nullptr || quantified(i + 1)) {
      end_run();
      continue;
    }
    run += static_cast<char>(lower(ch));
  }
  if (depth != 0) return {};
  end_run();
  return runs;
}

int PatternGate::add(const std::string& pattern) {
  if (!joinable(pattern)) return -1;
  patterns_.push_back(pattern);
  return static_cast<int>(patterns_.size() - 1);
}

void PatternGate::build_range(const std::vector<size_t>& joined, size_t first, size_t last) {
  std::string text;
  for (size_t k = first; k < last; ++k) {
    if (k > first) text += '|';
    text.append("(?:").append(patterns_[joined[k]]).append(")");
  }
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                   PCRE2_CASELESS, &error, &offset, nullptr);
  if (code == nullptr && last - first > 1) {
    // Too large for one compiled pattern: halves, until each part fits.
    const size_t middle = first + (last - first) / 2;
    build_range(joined, first, middle);
    build_range(joined, middle, last);
    return;
  }
  if (code != nullptr) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  for (size_t k = first; k < last; ++k) part_of_[joined[k]] = static_cast<int>(parts_.size());
  parts_.push_back(Part{std::shared_ptr<pcre2_real_code_8>(code, pcre2_code_free)});
}

void PatternGate::build() {
  parts_.clear();
  by_piece_.clear();
  indexed_ = 0;
  part_of_.assign(patterns_.size(), kByPiece);

  // Every pattern's pieces, and how many patterns share each piece.
  std::vector<std::vector<uint32_t>> pieces(patterns_.size());
  std::unordered_map<uint32_t, size_t> sharing;
  for (size_t id = 0; id < patterns_.size(); ++id) {
    for (const std::string& run : literal_runs(patterns_[id]))
      for (size_t k = 0; k + 3 <= run.size(); ++k) pieces[id].push_back(piece_key(&run[k]));
    std::sort(pieces[id].begin(), pieces[id].end());
    pieces[id].erase(std::unique(pieces[id].begin(), pieces[id].end()), pieces[id].end());
    for (uint32_t key : pieces[id]) ++sharing[key];
  }
  std::vector<size_t> joined;
  for (size_t id = 0; id < patterns_.size(); ++id) {
    if (pieces[id].empty()) {
      joined.push_back(id);
      continue;
    }
    const uint32_t rarest =
        *std::min_element(pieces[id].begin(), pieces[id].end(),
                          [&sharing](uint32_t a, uint32_t b) { return sharing[a] < sharing[b]; });
    by_piece_[rarest].push_back(static_cast<uint32_t>(id));
    ++indexed_;
  }

  size_t first = 0;
  while (first < joined.size()) {
    size_t last = first;
    size_t bytes = 0;
    while (last < joined.size() && last - first < kPartPatterns &&
           (last == first || bytes + patterns_[joined[last]].size() <= kPartBytes)) {
      bytes += patterns_[joined[last]].size() + 6;
      ++last;
    }
    build_range(joined, first, last);
    first = last;
  }
  // Only the index and the compiled parts are needed from here on.
  patterns_.clear();
  patterns_.shrink_to_fit();
}

void PatternGate::Memo::reset(size_t parts) {
  answers_.assign(parts, kUnknown);
  pieces_looked_up_ = false;
  if (++round_ == 0) {
    // The counter wrapped: old marks could pass for this round's.
    std::fill(present_.begin(), present_.end(), 0);
    round_ = 1;
  }
}

void PatternGate::pieces_look_up(const std::string& subject, Memo& memo) const {
  memo.pieces_looked_up_ = true;
  memo.found_.clear();
  if (memo.present_.size() < part_of_.size()) memo.present_.resize(part_of_.size(), 0);
  for (size_t k = 0; k + 3 <= subject.size(); ++k) {
    auto found = by_piece_.find(piece_key(&subject[k]));
    if (found == by_piece_.end()) continue;
    for (uint32_t id : found->second) {
      if (memo.present_[id] == memo.round_) continue;
      memo.present_[id] = memo.round_;
      memo.found_.push_back(id);
    }
  }
}

bool PatternGate::by_piece(int id) const {
  return id >= 0 && static_cast<size_t>(id) < part_of_.size() &&
         part_of_[static_cast<size_t>(id)] == kByPiece;
}

const std::vector<uint32_t>& PatternGate::pieces_present(const std::string& subject,
                                                         Memo& memo) const {
  if (!memo.pieces_looked_up_) pieces_look_up(subject, memo);
  return memo.found_;
}

bool PatternGate::may_match(int id, const std::string& subject, Memo& memo) const {
  if (id < 0 || static_cast<size_t>(id) >= part_of_.size()) return true;
  const int part = part_of_[static_cast<size_t>(id)];
  if (part == kByPiece) {
    if (!memo.pieces_looked_up_) pieces_look_up(subject, memo);
    return memo.present_[static_cast<size_t>(id)] == memo.round_;
  }
  if (memo.answers_.size() != parts_.size()) memo.answers_.assign(parts_.size(), Memo::kUnknown);
  signed char& answer = memo.answers_[static_cast<size_t>(part)];
  if (answer != Memo::kUnknown) return answer != 0;
  const pcre2_code* code = parts_[static_cast<size_t>(part)].code.get();
  if (code == nullptr) {
    answer = 1;
    return true;
  }
  struct MatchDataFree {
    void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
  };
  thread_local std::unique_ptr<pcre2_match_data, MatchDataFree> md(
      pcre2_match_data_create(1, nullptr));
  if (!md) {
    // Out of memory for a fixed, tiny block: the part answers as a match does on any other
    // matching error (the gate's conservative side), and asks again next time.
    putlog(LOG_ERROR, "%s: no memory for match data, pattern part taken as matching", kUnit);
    return true;
  }
  auto text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc = pcre2_match(code, text, subject.size(), 0, 0, md.get(), nullptr);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(code, text, subject.size(), 0, PCRE2_NO_JIT, md.get(), nullptr);
  answer = rc == PCRE2_ERROR_NOMATCH ? 0 : 1;
  return answer != 0;
}

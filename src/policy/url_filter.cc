#define PCRE2_CODE_UNIT_WIDTH 8
#include "policy/url_filter.h"

#include <arpa/inet.h>
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/filebuf.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/refusal.h"
#include "http/request.h"
#include "http/templates.h"
#include "http/transfer.h"
#include "net/network.h"
#include "net/socket.h"
#include "policy/access.h"
#include "policy/diagnostic_page.h"

FilterSection* filter_section = nullptr;

namespace {

constexpr const char* kUnit = "src/filter";

// Positions of the section's global fields and of the rule fields.
enum FilterGlobal { G_ENABLED, G_ALLOW_FIRST, G_TEMPLATE };
enum FilterField {
  F_ENABLED,
  F_COMMENT,
  F_GROUPS,
  F_PROFILES,
  F_HOST,
  F_FILE,
  F_DESTINATION,
  F_TEMPLATE,
};

// How much one part of a combined pattern takes before the next part starts: small enough that
// the compiled form fits the library's limit, large enough that a request searches few parts.
constexpr size_t kPartPatterns = 256;
constexpr size_t kPartBytes = 8192;

}  // namespace

// ------------------------------------------------------ combined patterns --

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
      size_t close = p.find(":]", i + 2);
      if (close == std::string::npos) return std::string::npos;
      i = close + 1;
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
  if (!md) FATAL_ASSERT(kUnit, "unable to allocate match data");
  auto text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc = pcre2_match(code, text, subject.size(), 0, 0, md.get(), nullptr);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
    rc = pcre2_match(code, text, subject.size(), 0, PCRE2_NO_JIT, md.get(), nullptr);
  answer = rc == PCRE2_ERROR_NOMATCH ? 0 : 1;
  return answer != 0;
}

// ------------------------------------------------------------ match pages --

RuleView rule_view(const FieldVector& fields) {
  RuleView view;
  view.reserve(fields.size());
  for (const Field& field : fields) view.emplace_back(field.comment, field.text);
  return view;
}

int rule_match_page(CONNECTION_T* c, const std::string& title, const RuleView* view, bool global) {
  // The title holds the request's host and path, the table the rule's texts: all escaped.
  std::string table = "<table class=\"list\">\n";
  if (view != nullptr) {
    for (const auto& [label, text] : *view)
      table += "<tr><td>" + page_escaped(label) + "</td><td>" + page_escaped(text) + "</td></tr>\n";
  } else {
    table += std::string("<tr><td>") + (global ? "Global Policy" : "None") + "</td></tr>\n";
  }
  table += "</table>\n";
  return diagnostic_page_send(c, page_escaped(title), table) ? 1 : 0;
}

// --------------------------------------------------------------- rules --

Filter::Filter(const FieldVector& f)
    : enabled(f[F_ENABLED].int_value != 0),
      comment(f[F_COMMENT].text),
      groups(f[F_GROUPS].string_list),
      profiles(f[F_PROFILES].string_list),
      host(f[F_HOST].text),
      file(f[F_FILE].text),
      destination(f[F_DESTINATION].ip_ranges),
      template_name(f[F_TEMPLATE].text),
      host_re(rule_pattern(host)),
      file_re(rule_pattern(file)),
      view(rule_view(f)) {}

namespace {

// One request against the rules of one check: the combined patterns are searched at most once
// per part and the host is resolved at most once, on the first rule that needs its address.
class FilterMatcher {
 public:
  FilterMatcher(CONNECTION_T* c, const FilterRules& rules)
      : c_(c), rules_(rules), host_(c->header->host), file_(header_rule_file(*c->header)) {
    thread_local PatternGate::Memo host_memo, file_memo;
    host_memo.reset(rules.host_gate.parts());
    file_memo.reset(rules.file_gate.parts());
    host_memo_ = &host_memo;
    file_memo_ = &file_memo;
  }

  // The rules of both lists that the request's host and path leave possible, in order: the
  // rules no piece rules out, merged with those whose piece the request holds.
  void candidates(std::vector<const Filter*> (&walk)[2]) const {
    thread_local std::vector<FilterRef> extra[2];
    for (auto& list : extra) list.clear();
    const auto add = [](const std::vector<FilterRules::PieceRule>& pieces,
                        const std::vector<uint32_t>& present) {
      for (uint32_t id : present)
        if (pieces[id].list >= 0) extra[pieces[id].list].push_back(pieces[id].ref);
    };
    add(rules_.host_pieces, rules_.host_gate.pieces_present(host_, *host_memo_));
    add(rules_.file_pieces, rules_.file_gate.pieces_present(file_, *file_memo_));
    const auto by_position = [](const FilterRef& a, const FilterRef& b) {
      return a.position < b.position;
    };
    for (int list = 0; list < 2; ++list) {
      std::sort(extra[list].begin(), extra[list].end(), by_position);
      walk[list].clear();
      const std::vector<FilterRef>& always = rules_.unindexed[list];
      auto a = always.begin();
      auto b = extra[list].begin();
      while (a != always.end() || b != extra[list].end()) {
        const bool from_always =
            b == extra[list].end() || (a != always.end() && a->position < b->position);
        walk[list].push_back(from_always ? (a++)->rule : (b++)->rule);
      }
    }
  }

  RuleMatch operator()(const Filter& rule) {
    if (!rule.enabled) return RuleMatch::no;
    if (!group_find(c_->groups, rule.groups) || !profile_find(c_->profiles, rule.profiles))
      return RuleMatch::no;
    if (!pattern_holds(rule.host_re, rule.host_gate, rules_.host_gate, host_, *host_memo_))
      return RuleMatch::no;
    if (!pattern_holds(rule.file_re, rule.file_gate, rules_.file_gate, file_, *file_memo_))
      return RuleMatch::no;
    return destination_holds(rule) ? RuleMatch::yes : RuleMatch::no;
  }

 private:
  static bool pattern_holds(const unique_regex& re, int gate_id, const PatternGate& gate,
                            const std::string& subject, PatternGate::Memo& memo) {
    if (!re) return true;
    if (gate_id >= 0 && !gate.may_match(gate_id, subject, memo)) return false;
    return reg_exec(re.get(), subject.c_str()) == 0;
  }

  // The addresses the request may connect to must be in the list. A host that does not resolve
  // has no address any list could hold: an allow rule that names addresses cannot admit it, a
  // deny rule that names them refuses it (failing closed whichever list is walked first). The
  // connection may fall back to any of the host's addresses, so an allow rule must hold them
  // all, and a deny rule takes the request when it holds any. A request the cache answers is
  // judged the same way: its copy came from one of them.
  bool destination_holds(const Filter& rule) {
    if (rule.destination.empty()) return true;
    const std::vector<IpAddress>* addresses = request_address(c_);
    if (addresses == nullptr) return rule.deny;
    auto listed = [&rule](const IpAddress& a) { return rule.destination.has(a); };
    return rule.deny ? std::any_of(addresses->begin(), addresses->end(), listed)
                     : std::all_of(addresses->begin(), addresses->end(), listed);
  }

  CONNECTION_T* c_;
  const FilterRules& rules_;
  const std::string& host_;
  const std::string& file_;
  PatternGate::Memo* host_memo_;
  PatternGate::Memo* file_memo_;
};

// The pattern of a rule joins the section's combined pattern when it compiled on its own.
int gate_add(PatternGate& gate, const unique_regex& re, const std::string& pattern) {
  return re ? gate.add(pattern) : -1;
}

// Files every rule under the way a check finds it: by a piece of its host pattern, else by a
// piece of its path pattern, else among the rules every check walks.
void rules_index(FilterRules& rules) {
  // Pattern numbers never exceed the number of rules.
  const size_t count = rules.lists[0].size() + rules.lists[1].size();
  rules.host_pieces.assign(count, {});
  rules.file_pieces.assign(count, {});
  for (int list = 0; list < 2; ++list) {
    rules.unindexed[list].clear();
    size_t position = 0;
    for (const Filter& rule : rules.lists[list]) {
      const FilterRef ref{position++, &rule};
      if (rules.host_gate.by_piece(rule.host_gate)) {
        rules.host_pieces.at(static_cast<size_t>(rule.host_gate)) = {list, ref};
      } else if (rules.file_gate.by_piece(rule.file_gate)) {
        rules.file_pieces.at(static_cast<size_t>(rule.file_gate)) = {list, ref};
      } else {
        rules.unindexed[list].push_back(ref);
      }
    }
  }
}

// The record a check returns, against the rules of one published set.
const Filter* filter_check(const FilterRules& rules, const Filter& fallback, CONNECTION_T* c) {
  if (c == nullptr || c->header == nullptr) return nullptr;
  if (!rules.enabled || (c->bypass & BYPASS_URLFILTER)) return nullptr;
  FilterMatcher matcher(c, rules);
  thread_local std::vector<const Filter*> walk[2];
  matcher.candidates(walk);
  auto result = allow_deny_evaluate(rules.allow_first, walk[0], walk[1],
                                    [&matcher](const Filter* rule) { return matcher(*rule); });
  if (result.admit) return nullptr;
  return result.rule != nullptr ? *result.rule : &fallback;
}

}  // namespace

// --------------------------------------------------------- FilterSection --

FilterSection::FilterSection() : Section("url-filtering", 0) {
  schema_expect(global_fields, "global", {{Field::BOOL}, {Field::BOOL}, {Field::STRING}});
  if (subsections.size() < 2)
    FATAL_ASSERT(kUnit, "section.xml: url-filtering needs the subsections allow and deny");
  for (const Subsection& sub : subsections)
    schema_expect(sub.fields, sub.name,
                  {{Field::BOOL},
                   {Field::STRING},
                   {Field::STRING_LIST},
                   {Field::STRING_LIST},
                   {Field::STRING},
                   {Field::STRING},
                   {Field::IP_RANGE_LIST},
                   {Field::STRING}});
}

void FilterSection::update() {
  FilterRules rules;
  rules.enabled = global_fields[G_ENABLED].int_value != 0;
  rules.allow_first = global_fields[G_ALLOW_FIRST].int_value != 0;
  rules.template_name = global_fields[G_TEMPLATE].text;
  for (int list = 0; list < 2; ++list) {
    for (const Item& item : subsections[list].items) {
      Filter& rule = rules.lists[list].emplace_back(item.fields);
      rule.deny = list == 1;
      rule.host_gate = gate_add(rules.host_gate, rule.host_re, rule.host);
      rule.file_gate = gate_add(rules.file_gate, rule.file_re, rule.file);
    }
  }
  rules.host_gate.build();
  rules.file_gate.build();
  rules_index(rules);
  rules_.publish(std::move(rules));
}

const Filter* FilterSection::check(CONNECTION_T* c) {
  return filter_check(rules_.current(*this), default_, c);
}

int FilterSection::check_and_block(CONNECTION_T* c) {
  const FilterRules& rules = rules_.current(*this);
  const Filter* rule = filter_check(rules, default_, c);
  if (rule == nullptr) return 0;
  const HEADER* h = c->header.get();
  putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", client_ip(c), h->host.c_str(), h->file.c_str());
  const std::string page = !rule->template_name.empty()   ? rule->template_name
                           : !rules.template_name.empty() ? rules.template_name
                                                          : std::string("blocked");
  refuse(c, {.page = page.c_str(),
             .page_filter = "URL Filter",
             .page_reason = "",
             .status = STATUS_FORBIDDEN,
             .filter = "url-filter",
             .reason = "-",
             .ends_connection = false});
  return 1;
}

int FilterSection::check_show(CONNECTION_T* c) {
  if (c == nullptr || c->header == nullptr) return 0;
  const Filter* rule = filter_check(rules_.current(*this), default_, c);
  const std::string title = "URL filter match for " + c->header->host + c->header->file;
  const bool global = rule == &default_;
  return rule_match_page(c, title, rule != nullptr && !global ? &rule->view : nullptr, global);
}

int filter_reqcheck(CONNECTION_T* c, Filebuf*) {
  if (c == nullptr || c->header == nullptr || filter_section == nullptr) return 0;
  if (isthis_interface_request(c)) return 0;
  return filter_section->check_and_block(c);
}

bool filter_page(CONNECTION_T* c, const char* command) {
  if (filter_section == nullptr || std::strcmp(command, "filter") != 0) return false;
  filter_section->check_show(c);
  return true;
}

#define PCRE2_CODE_UNIT_WIDTH 8
#include "policy/url_filter.h"

#include <arpa/inet.h>
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/filebuf.h"
#include "config/field_table.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/refusal.h"
#include "http/request_admission.h"
#include "http/templates.h"
#include "http/transfer.h"
#include "net/network.h"
#include "net/socket.h"
#include "policy/access.h"
#include "policy/diagnostic_page.h"

FilterSection* filter_section = nullptr;

namespace {

const FieldTable<FilterRules> kGlobalFields{
    {"enabled", Field::BOOL, &FilterRules::enabled},
    {"allow_first", Field::BOOL, &FilterRules::allow_first},
    {"template", Field::STRING, &FilterRules::template_name},
};

const FieldTable<Filter> kRuleFields{
    {"enabled", Field::BOOL, &Filter::enabled},
    {"comment", Field::STRING, &Filter::comment},
    {"groups", Field::STRING_LIST, &Filter::groups},
    {"profiles", Field::STRING_LIST, &Filter::profiles},
    {"host", Field::STRING, &Filter::host},
    {"file", Field::STRING, &Filter::file},
    {"destination", Field::IP_RANGE_LIST, &Filter::destination},
    {"template", Field::STRING, &Filter::template_name},
};

}  // namespace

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
      table += "<tr><td>" + html_text(label) + "</td><td>" + html_text(text) + "</td></tr>\n";
  } else {
    table += std::string("<tr><td>") + (global ? "Global Policy" : "None") + "</td></tr>\n";
  }
  table += "</table>\n";
  return diagnostic_page_send(c, html_text(title), table) ? 1 : 0;
}

// --------------------------------------------------------------- rules --

Filter::Filter(const FieldVector& f) : view(rule_view(f)) {
  kRuleFields.fill(*this, f);
  host_re = rule_pattern(host);
  file_re = rule_pattern(file);
}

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
  fields_bind("global", kGlobalFields);
  fields_bind("allow", kRuleFields);
  fields_bind("deny", kRuleFields);
}

void FilterSection::update() {
  FilterRules rules;
  kGlobalFields.fill(rules, global_fields);
  for (int list = 0; list < 2; ++list) {
    for (const Item& item : subsection_get(list == 0 ? "allow" : "deny")->items) {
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

bool FilterSection::refuse_if_blocked(CONNECTION_T* c) {
  const FilterRules& rules = rules_.current(*this);
  const Filter* rule = filter_check(rules, default_, c);
  if (rule == nullptr) return false;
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
  return true;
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
  return filter_section->refuse_if_blocked(c) ? 1 : 0;
}

bool filter_page(CONNECTION_T* c, const char* command) {
  if (filter_section == nullptr || std::strcmp(command, "filter") != 0) return false;
  filter_section->check_show(c);
  return true;
}

std::string FilterSection::item_refusal(const Subsection&, const FieldVector& fields) const {
  return pattern_refusal(fields, {"host", "file"});
}

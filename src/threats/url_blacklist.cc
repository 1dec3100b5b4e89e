#include "threats/url_blacklist.h"

#include <algorithm>

#include "config/field_table.h"
#include "config/xml.h"
#include "core/log.h"
#include "core/options.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/pipeline.h"
#include "http/refusal.h"
#include "http/request_admission.h"
#include "policy/access.h"

UrlblSection* urlbl_section = nullptr;

namespace {

const FieldTable<UrlblRules> kGlobalFields{
    {"enabled", Field::BOOL, &UrlblRules::enabled},
    {"allow_first", Field::BOOL, &UrlblRules::allow_first},
    {"directory", Field::STRING, &UrlblRules::directory},
    {"template", Field::STRING, &UrlblRules::template_name},
};

const FieldTable<UrlblRule> kRuleFields{
    {"enabled", Field::BOOL, &UrlblRule::enabled},
    {"comment", Field::STRING, &UrlblRule::comment},
    {"groups", Field::STRING_LIST, &UrlblRule::groups},
    {"profiles", Field::STRING_LIST, &UrlblRule::profiles},
    {"categories", Field::STRING_LIST, &UrlblRule::categories},
    {"template", Field::STRING, &UrlblRule::template_name},
};

void rule_resolve(UrlblRule& rule, const CategoryDatabase& database) {
  rule.ids.clear();
  for (const std::string& name : rule.categories) {
    const int id = database.category_find(name);
    if (id >= 0) rule.ids.push_back(static_cast<CategoryId>(id));
  }
  std::sort(rule.ids.begin(), rule.ids.end());
  rule.ids.erase(std::unique(rule.ids.begin(), rule.ids.end()), rule.ids.end());
}

// The first category (in name order) that both the rule names and the database lists the
// request under; -1 when none. Both lists are ascending.
int first_common(const std::vector<CategoryId>& wanted, const std::vector<CategoryId>& listed) {
  auto a = wanted.begin();
  auto b = listed.begin();
  while (a != wanted.end() && b != listed.end()) {
    if (*a == *b) return *a;
    if (*a < *b) {
      ++a;
    } else {
      ++b;
    }
  }
  return -1;
}

}  // namespace

UrlblRule::UrlblRule(const FieldVector& fields) {
  kRuleFields.fill(*this, fields);
}

UrlblSection::UrlblSection() : Section("urlblacklist", 0) {
  fields_bind("global", kGlobalFields);
  fields_bind("allow", kRuleFields);
  fields_bind("deny", kRuleFields);
}

void UrlblSection::update() {
  UrlblRules rules;
  kGlobalFields.fill(rules, global_fields);
  rules.database = database_;
  for (const Item& item : subsection_get("allow")->items)
    rule_resolve(rules.allow.emplace_back(item.fields), *database_);
  for (const Item& item : subsection_get("deny")->items)
    rule_resolve(rules.deny.emplace_back(item.fields), *database_);
  rules_.publish(std::move(rules));
}

CategoryLoadReport UrlblSection::load() {
  std::string directory;
  {
    ReadGuard guard(*this);
    directory = field_named(global_fields, "directory").text;
  }
  // Read without the lock: a large database takes seconds, and requests go on meanwhile.
  auto database = std::make_shared<CategoryDatabase>();
  const CategoryLoadReport report =
      directory.empty() ? CategoryLoadReport{} : database->load(directory);
  if (directory.empty()) putlog(LOG_URLBL | LOG_WARNING, "URL blacklist: no directory set");
  WriteGuard guard(*this);
  database_ = std::move(database);
  update();
  return report;
}

UrlblVerdict UrlblSection::check(CONNECTION_T* c) {
  UrlblVerdict verdict;
  if (c == nullptr || c->header == nullptr) return verdict;
  const UrlblRules& rules = rules_.current(*this);
  if (!rules.enabled || (c->bypass & BYPASS_URLBL)) return verdict;
  const HEADER& h = *c->header;
  // The database is asked once per request; each rule is then a walk of two short lists.
  thread_local std::vector<CategoryId> listed;
  rules.database->matches(h.host, header_rule_file(h), listed);
  const auto category_of = [&](const UrlblRule& rule) -> int {
    if (!rule.enabled || !group_find(c->groups, rule.groups) ||
        !profile_find(c->profiles, rule.profiles))
      return -1;
    return first_common(rule.ids, listed);
  };
  auto result =
      allow_deny_evaluate(rules.allow_first, rules.allow, rules.deny, [&](const UrlblRule& rule) {
        const int id = category_of(rule);
        if (id < 0) return RuleMatch::no;
        const std::string& name = rules.database->categories()[id];
        variable_set(c, "CATEGORY", name);
        putlog(LOG_URLBL, "[IP:%s] match found in %s category", client_ip(c), name.c_str());
        return RuleMatch::yes;
      });
  if (result.admit) return verdict;
  if (result.rule == nullptr) {
    verdict.rule = &default_;
    return verdict;
  }
  verdict.rule = result.rule;
  verdict.category = rules.database->categories()[first_common(result.rule->ids, listed)];
  return verdict;
}

bool UrlblSection::check_and_block(CONNECTION_T* c) {
  if (c == nullptr || c->header == nullptr || c->header->host.empty()) return false;
  const UrlblVerdict verdict = check(c);
  if (verdict.rule == nullptr) return false;
  const UrlblRules& rules = rules_.current(*this);
  const HEADER& h = *c->header;
  putlog(LOG_URLBL, "blocked %s%s", h.host.c_str(), h.file.c_str());
  const std::string page = !verdict.rule->template_name.empty() ? verdict.rule->template_name
                           : !rules.template_name.empty()       ? rules.template_name
                                                                : std::string("blacklisted");
  // The default record blocks what no allow rule let through: there is no category to name.
  const std::string reason =
      verdict.category.empty() ? "not in an allowed category" : verdict.category;
  variable_set(c, "CATEGORY", verdict.category);
  refuse(c, {.page = page.c_str(),
             .page_filter = "URL BlackList",
             .page_reason = reason,
             .status = STATUS_FORBIDDEN,
             .filter = "urlbl",
             .reason = reason,
             .ends_connection = false});
  return true;
}

int urlbl_reqcheck(CONNECTION_T* c, Filebuf*) {
  if (c == nullptr || c->header == nullptr || urlbl_section == nullptr) return 0;
  if (isthis_interface_request(c)) return 0;
  return urlbl_section->check_and_block(c) ? 1 : 0;
}

void url_blacklist_install() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  section_register("urlblacklist", [] { urlbl_section = new UrlblSection(); });
  // After the configuration, before any listener opens: no request is checked against a
  // database that is still being read.
  startup_configure.add([] {
    if (urlbl_section != nullptr) urlbl_section->load();
  });
  pipeline_add(
      Phase::request_checks, "threats", "url blacklist", +[](CONNECTION_T* c, Filebuf* body) {
        return urlbl_reqcheck(c, body) == 1 ? Verdict::refused : Verdict::proceed;
      });
}

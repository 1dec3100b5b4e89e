#include "policy/mime_filter.h"

#include <cstring>

#include "base/c_string.h"
#include "base/mime_type.h"
#include "config/field_table.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/connection.h"
#include "http/refusal.h"
#include "policy/access.h"

MimeSection* mime_section = nullptr;

namespace {

const FieldTable<MimeRules> kGlobalFields{
    {"enabled", Field::BOOL, &MimeRules::enabled},
    {"allow_first", Field::BOOL, &MimeRules::allow_first},
    {"template", Field::STRING, &MimeRules::template_name},
};

const FieldTable<Mime> kRuleFields{
    {"enabled", Field::BOOL, &Mime::enabled},
    {"comment", Field::STRING, &Mime::comment},
    {"groups", Field::STRING_LIST, &Mime::groups},
    {"profiles", Field::STRING_LIST, &Mime::profiles},
    {"host", Field::STRING, &Mime::host},
    {"file", Field::STRING, &Mime::file},
    {"mime", Field::STRING, &Mime::mime},
    {"template", Field::STRING, &Mime::template_name},
};

// The response's Content-Type as received; null when it has none (or there is no response).
const char* content_type_of(const CONNECTION_T* c) {
  return c->rheader != nullptr ? c_str_or_null(c->rheader->content_type) : nullptr;
}

bool pattern_holds(const unique_regex& re, const char* subject) {
  return !re || (subject != nullptr && reg_exec(re.get(), subject) == 0);
}

// A rule's `mime` against the Content-Type, read as sent and as a browser reads it
// ("text/plain,video/mp4" is video to a browser): a deny rule matches either reading, so that
// no list of types slips a blocked one past it; an allow rule must match both, so that it lets
// through only the types it was written for.
bool mime_holds(const Mime& rule, const char* type) {
  if (!rule.mime_re) return true;
  if (type == nullptr) return false;
  return mime_pattern_matches(rule.mime_re.get(), type,
                              rule.allows ? MimeReading::both : MimeReading::either);
}

const Mime* mime_rules_check(const MimeRules& rules, const Mime& fallback, CONNECTION_T* c) {
  if (c == nullptr || c->header == nullptr) return nullptr;
  if (!rules.enabled || (c->bypass & BYPASS_MIMEFILTER)) return nullptr;
  const HEADER* request = c->header.get();
  const char* type = content_type_of(c);
  auto result =
      allow_deny_evaluate(rules.allow_first, rules.allow, rules.deny, [&](const Mime& rule) {
        const bool holds = rule.enabled && group_find(c->groups, rule.groups) &&
                           profile_find(c->profiles, rule.profiles) &&
                           pattern_holds(rule.host_re, request->host.c_str()) &&
                           pattern_holds(rule.file_re, header_rule_file(*request).c_str()) &&
                           mime_holds(rule, type);
        return holds ? RuleMatch::yes : RuleMatch::no;
      });
  if (result.admit) return nullptr;
  return result.rule != nullptr ? result.rule : &fallback;
}

}  // namespace

Mime::Mime(const FieldVector& f) : view(rule_view(f)) {
  kRuleFields.fill(*this, f);
  host_re = rule_pattern(host);
  file_re = rule_pattern(file);
  mime_re = rule_pattern(mime);
}

MimeSection::MimeSection() : Section("mime-filtering", 0) {
  fields_bind("global", kGlobalFields);
  fields_bind("allow", kRuleFields);
  fields_bind("deny", kRuleFields);
}

void MimeSection::update() {
  MimeRules rules;
  kGlobalFields.fill(rules, global_fields);
  for (const Item& item : subsection_get("allow")->items)
    rules.allow.emplace_back(item.fields).allows = true;
  for (const Item& item : subsection_get("deny")->items) rules.deny.emplace_back(item.fields);
  rules_.publish(std::move(rules));
}

const Mime* MimeSection::check(CONNECTION_T* c) {
  return mime_rules_check(rules_.current(*this), default_, c);
}

bool MimeSection::refuse_if_blocked(CONNECTION_T* c) {
  const MimeRules& rules = rules_.current(*this);
  const Mime* rule = mime_rules_check(rules, default_, c);
  if (rule == nullptr) return false;
  const HEADER* request = c->header.get();
  const char* type = content_type_of(c);
  const std::string reason = type != nullptr ? type : "(none)";
  putlog(LOG_MIMEFILTER, "blocked: mime-type %s from %s%s", reason.c_str(), request->host.c_str(),
         request->file.c_str());
  c->variables.erase("MIME");
  variable_set(c, "MIME", type != nullptr ? type : "(UNKNOWN)");
  putlog(LOG_MIMEFILTER, "blocked: [IP: %s] %s", client_ip(c), reason.c_str());
  const std::string page = !rule->template_name.empty()   ? rule->template_name
                           : !rules.template_name.empty() ? rules.template_name
                                                          : std::string("blocked");
  refuse(c, {.page = page.c_str(),
             .page_filter = "MiMe Filter",
             .page_reason = reason,
             .status = STATUS_FORBIDDEN,
             .filter = "mime-filter",
             .reason = reason,
             .ends_connection = false});
  // The refused response is never sent on, but the pipeline logs the status its head carries:
  // that is now the refusal's.
  if (c->rheader != nullptr) c->rheader->code = STATUS_FORBIDDEN;
  return true;
}

int MimeSection::check_show(CONNECTION_T* c) {
  if (c == nullptr || c->header == nullptr) return 0;
  const Mime* rule = mime_rules_check(rules_.current(*this), default_, c);
  const std::string title = "MIME filter match for " + c->header->host + c->header->file;
  const bool global = rule == &default_;
  return rule_match_page(c, title, rule != nullptr && !global ? &rule->view : nullptr, global);
}

int mime_check(CONNECTION_T* c) {
  if (mime_section == nullptr || c == nullptr) return 0;
  return mime_section->refuse_if_blocked(c) ? 1 : 0;
}

bool mime_page(CONNECTION_T* c, const char* command) {
  if (mime_section == nullptr || std::strcmp(command, "mime") != 0) return false;
  mime_section->check_show(c);
  return true;
}

std::string MimeSection::item_refusal(const Subsection&, const FieldVector& fields) const {
  return pattern_refusal(fields, {"host", "file", "mime"});
}

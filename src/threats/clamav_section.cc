#include "threats/clamav_section.h"

#include <string>
#include <string_view>

#include "base/filebuf.h"
#include "config/field_table.h"
#include "core/log.h"
#include "http/connection.h"
#include "http/proto_http.h"
#include "http/refusal.h"
#include "http/request_admission.h"
#include "http/templates.h"

ClamavSection* clamav_section = nullptr;

namespace {

const FieldTable<ClamavSettings> kGlobalFields{
    {"enabled", Field::BOOL, &ClamavSettings::enabled},
    {"host", Field::STRING, &ClamavSettings::host},
    {"port", Field::INT, &ClamavSettings::port},
    {"template", Field::STRING, &ClamavSettings::template_name},
    {"fail_open", Field::BOOL, &ClamavSettings::fail_open},
    {"timeout", Field::INT, &ClamavSettings::timeout},
};

const FieldTable<ClamavRule> kRuleFields{
    {"enabled", Field::BOOL, &ClamavRule::enabled},
    {"comment", Field::STRING, &ClamavRule::comment},
    {"groups", Field::STRING_LIST, &ClamavRule::groups},
    {"profiles", Field::STRING_LIST, &ClamavRule::profiles},
    {"template", Field::STRING, &ClamavRule::template_name},
};

// A configured template that does not exist would leave the client without a page: the
// built-in one stands in.
std::string block_page(CONNECTION_T* c, const std::string& wanted) {
  if (wanted.empty() || template_section == nullptr) return "virus";
  int code = -1;
  if (template_section->get(c, wanted.c_str(), &code) == nullptr) {
    putlog(LOG_ANTIVIRUS | LOG_WARNING, "template %s not found, virus page sent instead",
           wanted.c_str());
    return "virus";
  }
  return wanted;
}

void finding_refuse(CONNECTION_T* c, const ScanPlan& plan, const std::string& verdict) {
  putlog(LOG_ANTIVIRUS, "ClamAV: detected %s virus", verdict.c_str());
  variable_set(c, "AVSCANNER", "ClamAV");
  variable_set(c, "VIRUSNAME", verdict);
  const std::string page = block_page(c, plan.template_name);
  // The body was read whole, so the client's connection can carry its next request.
  keepalive_check_client(c);
  refuse(c, {.page = page.c_str(),
             .page_filter = "Antivirus",
             .page_reason = verdict,
             .status = STATUS_FORBIDDEN,
             .filter = "ClamAV",
             .reason = verdict,
             .ends_connection = false});
}

// The scanner could not say whether the body is safe: refused as a gateway that could not do
// its part (503), never passed as if it had been scanned.
void unscanned_refuse(CONNECTION_T* c, const std::string& why) {
  variable_set(c, "AVSCANNER", "ClamAV");
  keepalive_check_client(c);
  refuse_unchecked(c, {.check = "Antivirus",
                       .filter = "ClamAV",
                       .why = why,
                       .record_reason = "not scanned: " + why,
                       .status = STATUS_SERVICE_UNAVAILABLE,
                       .log_level = LOG_ANTIVIRUS});
}

// The scan the response needs: the rule's, unless the response is a stored copy that was
// scanned clean when it was stored (the same bytes would only be scanned again).
std::optional<ScanPlan> scan_needed(CONNECTION_T* c) {
  if (clamav_section == nullptr) return std::nullopt;
  std::optional<ScanPlan> plan = clamav_section->find(c);
  if (plan && cached_copy_scanned.ask(false, c)) {
    putlog(LOG_DEBUG | LOG_ANTIVIRUS, "ClamAV: cached file already checked for viruses");
    return std::nullopt;
  }
  return plan;
}

}  // namespace

ClamavSection::ClamavSection() : Section("clamav", 0) {
  fields_bind("global", kGlobalFields);
  fields_bind("rule", kRuleFields);
}

void ClamavSection::update() {
  ClamavSettings set;
  kGlobalFields.fill(set, global_fields);
  for (const Item& item : subsection_get("rule")->items) {
    ClamavRule rule;
    kRuleFields.fill(rule, item.fields);
    set.rules.push_back(std::move(rule));
  }
  records_.publish(std::move(set));
  // The pooled connections may lead to a clamd the section no longer names.
  clamav_pool().clean(true, time(nullptr));
}

std::optional<ScanPlan> ClamavSection::find(CONNECTION_T* c) {
  if (c == nullptr) return std::nullopt;
  const ClamavSettings& set = records_.current(*this);
  if (!set.enabled || (c->bypass & BYPASS_ANTIVIRUS) || isthis_interface_request(c))
    return std::nullopt;
  for (const ClamavRule& rule : set.rules) {
    if (!rule.enabled || !group_find(c->groups, rule.groups) ||
        !profile_find(c->profiles, rule.profiles))
      continue;
    return ScanPlan{
        .endpoint = {set.host, set.port},
        .template_name = !rule.template_name.empty() ? rule.template_name : set.template_name,
        .fail_open = set.fail_open,
        .timeout = set.timeout > 0 ? set.timeout : CLAMD_TIMEOUT_DEFAULT};
  }
  return std::nullopt;
}

bool clamav_check_match(CONNECTION_T* c) {
  return scan_needed(c).has_value();
}

bool clamav_unread_refused(CONNECTION_T* c) {
  const std::optional<ScanPlan> plan = scan_needed(c);
  if (!plan) return false;
  if (plan->fail_open) {
    putlog(LOG_WARNING | LOG_ANTIVIRUS,
           "[IP:%s] response delivered without a scan (fail_open): larger than the download buffer",
           client_ip(c));
    return false;
  }
  return true;
}

bool clamav_check_and_block(CONNECTION_T* c, Filebuf* body) {
  if (body == nullptr) return false;
  const std::optional<ScanPlan> plan = scan_needed(c);
  if (!plan) return false;
  const ScanOutcome outcome = clamav_scan(plan->endpoint, body->view(), plan->timeout);
  switch (outcome.result) {
    case ScanResult::clean:
      putlog(LOG_DEBUG | LOG_ANTIVIRUS, "ClamAV: no viruses found");
      // Only a verdict marks the stored copy: one let through unscanned (fail_open) is not.
      cached_copy_mark_scanned.notify(c);
      return false;
    case ScanResult::infected:
      finding_refuse(c, *plan, outcome.detail);
      return true;
    case ScanResult::failed:
      break;
  }
  if (plan->fail_open) {
    putlog(LOG_WARNING | LOG_ANTIVIRUS, "[IP:%s] response delivered without a scan (fail_open): %s",
           client_ip(c), outcome.detail.c_str());
    return false;
  }
  unscanned_refuse(c, outcome.detail);
  return true;
}

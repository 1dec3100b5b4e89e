#include "threats/dnsbl.h"

#include <string>

#include "base/dns_name.h"
#include "base/filebuf.h"
#include "config/field_table.h"
#include "config/xml.h"
#include "core/log.h"
#include "core/options.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/pipeline.h"
#include "http/refusal.h"
#include "http/request_admission.h"
#include "http/templates.h"
#include "net/network.h"

DnsblSection* dnsbl_section = nullptr;

namespace {

const FieldTable<DnsblSettings> kGlobalFields{
    {"enabled", Field::BOOL, &DnsblSettings::enabled},
    {"template", Field::STRING, &DnsblSettings::template_name},
    {"zone", Field::STRING, &DnsblSettings::zone},
    {"listed", Field::IP_RANGE_LIST, &DnsblSettings::listed},
    {"fail_open", Field::BOOL, &DnsblSettings::fail_open},
};

bool section_idle(const DnsblSettings& set, CONNECTION_T* c) {
  return !set.enabled || (c->bypass & BYPASS_DNSBL) || set.zone.empty() || set.listed.empty() ||
         c->header == nullptr || c->header->host.empty();
}

// The page a listing answers with: the configured template when there is one, else "blocked".
std::string block_page(const DnsblSettings& set, CONNECTION_T* c) {
  if (set.template_name.empty() || template_section == nullptr) return "blocked";
  int code = -1;
  if (template_section->get(c, set.template_name.c_str(), &code) == nullptr) {
    putlog(LOG_DNSBL | LOG_WARNING, "template %s not found, blocked page sent instead",
           set.template_name.c_str());
    return "blocked";
  }
  return set.template_name;
}

// The answer a listing is read from: blacklists answer with IPv4 addresses, so the first of
// those; a name with only IPv6 addresses is judged by its first.
std::optional<IpAddress> answer_address(const AddressList& addresses) {
  for (const IpAddress& a : addresses)
    if (!a.is_v6()) return a;
  if (addresses.empty()) return std::nullopt;
  return addresses.front();
}

void block(const DnsblSettings& set, CONNECTION_T* c, const std::string& answer) {
  variable_set(c, "DNSBL_IP", answer);
  const std::string page = block_page(set, c);
  refuse(c, {.page = page.c_str(),
             .page_filter = "DNS BlackList",
             .page_reason = answer,
             .status = STATUS_FORBIDDEN,
             .filter = "DNSBL",
             .reason = answer,
             .ends_connection = false});
  putlog(LOG_DNSBL, "domain %s is blacklisted", c->header->host.c_str());
}

// A blacklist that did not answer has not said the domain is unlisted: the request is
// refused as one that could not be checked, unless the section fails open. True when refused.
bool unanswered(const DnsblSettings& set, CONNECTION_T* c, const std::string& name) {
  if (set.fail_open) {
    putlog(LOG_WARNING | LOG_DNSBL,
           "[IP:%s] request for %s passes unchecked (fail_open): no answer for %s", client_ip(c),
           c->header->host.c_str(), name.c_str());
    return false;
  }
  refuse_unchecked(c, {.check = "DNS BlackList",
                       .filter = "DNSBL",
                       .why = "the blacklist gave no answer for " + name,
                       .record_reason = "not checked: no answer for " + name,
                       .status = STATUS_SERVICE_UNAVAILABLE,
                       .log_level = LOG_DNSBL});
  return true;
}

}  // namespace

std::string_view dnsbl_domain(std::string_view host) {
  // "example.com." is the same domain as "example.com": without this the final dot would
  // make every listed domain pass by being written fully qualified.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  const size_t last = host.rfind('.');
  if (last == std::string_view::npos || last == 0) return host;
  const size_t second = host.rfind('.', last - 1);
  return second == std::string_view::npos ? host : host.substr(second + 1);
}

std::optional<std::string> dnsbl_query_name(std::string_view host, std::string_view zone) {
  std::string name(dnsbl_domain(host));
  name += '.';
  name += zone;
  if (!dns_name_valid(name)) return std::nullopt;
  return name;
}

DnsblSection::DnsblSection() : Section("dnsbl", 0) {
  fields_bind("global", kGlobalFields);
}

void DnsblSection::update() {
  DnsblSettings set;
  kGlobalFields.fill(set, global_fields);
  settings_.publish(std::move(set));
}

bool DnsblSection::check_and_block(CONNECTION_T* c) {
  if (c == nullptr) return false;
  const DnsblSettings& set = settings_.current(*this);
  if (section_idle(set, c)) return false;
  // A host that cannot be a DNS name (an IPv6 literal, stray characters, an overlong label)
  // is not queried: such a name cannot exist in the zone, so it cannot be listed, and the
  // request passes.
  const std::optional<std::string> name = dnsbl_query_name(c->header->host, set.zone);
  if (!name) {
    putlog(LOG_DNSBL | LOG_DEBUG, "host %s is no DNS name: not looked up", c->header->host.c_str());
    return false;
  }
  // The resolver's own time-outs bound the wait.
  const DnsResult lookup = net_dns_lookup(name->c_str());
  if (lookup.outcome == DnsOutcome::no_answer) return unanswered(set, c, *name);
  // The blacklist answered that the name does not exist: not listed.
  const std::optional<IpAddress> answer = answer_address(lookup.addresses);
  if (!answer) return false;
  const std::string text = answer->text();
  if (!set.listed.has(*answer)) return false;
  block(set, c, text);
  return true;
}

void dnsbl_install() {
  section_register("dnsbl", [] { dnsbl_section = new DnsblSection(); });
  pipeline_add(
      Phase::request_checks, "threats", "dns blacklist", +[](CONNECTION_T* c, Filebuf*) {
        if (dnsbl_section == nullptr || isthis_interface_request(c)) return Verdict::proceed;
        return dnsbl_section->check_and_block(c) ? Verdict::refused : Verdict::proceed;
      });
}

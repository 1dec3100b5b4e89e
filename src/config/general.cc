#include "config/general.h"

#include "base/regexp.h"
#include "config/field_table.h"
#include "core/log.h"
#include "core/options.h"

GeneralSection* general_section = nullptr;
FtpSection* ftp_section = nullptr;

namespace {

// The section reads its global values itself, through the getters below.
// "note" is for the administrator only: nothing reads it.
const FieldAccessors kGlobalFields{
    {"proxy_hostname", Field::STRING},   {"note", Field::STRING},
    {"linelength", Field::INT},          {"poolsize", Field::INT},
    {"pooltimeout", Field::INT},         {"trusted_proxies", Field::IP_RANGE_LIST},
    {"tls_ca_file", Field::STRING},      {"tls_noverify_hosts", Field::STRING_LIST},
    {"max_head_size", Field::FILE_SIZE},
};

const FieldTable<General> kGeneralFields{
    {"enabled", Field::BOOL, &General::enabled},
    {"comment", Field::STRING, &General::comment},
    {"groups", Field::STRING_LIST, &General::groups},
    {"profiles", Field::STRING_LIST, &General::profiles},
    {"ctimeout", Field::INT, &General::ctimeout},
    {"timeout", Field::INT, &General::timeout},
    {"keeptimeout", Field::INT, &General::keeptimeout},
    {"maxdbuffer", {Field::FILE_SIZE, Field::UINT}, &General::maxdbuffer},
    {"maxubuffer", {Field::FILE_SIZE, Field::UINT}, &General::maxubuffer},
    {"bufferwait", Field::INT, &General::bufferwait},
    {"cportrange", Field::PORT_RANGE_LIST, &General::cportrange},
    {"encodemime", Field::STRING, &General::encodemime},
    {"compressout", Field::BOOL, &General::compressout},
    {"compressin", Field::STRING_SELECT_ONE, &General::compressin},
    {"xforwardedfor", Field::BOOL, &General::xforwardedfor},
    {"via", Field::BOOL, &General::via},
};

// The ftp section reads its values itself, through its getters.
const FieldAccessors kFtpFields{
    {"passive", Field::BOOL},
    {"timeout", Field::INT},
    {"username", Field::STRING},
    {"password", Field::STRING},
    {"sortorder", Field::STRING_SELECT_ONE},
    {"sortfield", Field::STRING_SELECT_ONE},
};

}  // namespace

int html_linelength() {
  return general_section != nullptr ? general_section->linelength_get() : 0;
}

// ---------------------------------------------------------------- General --

General::General(const FieldVector& f) {
  kGeneralFields.fill(*this, f);
  encodemime_re = rule_pattern(encodemime);
}

// --------------------------------------------------------- GeneralSection --

GeneralSection::GeneralSection() : Section("general", 0) {
  fields_bind("global", kGlobalFields);
  if (subsection_get("properties") != nullptr) fields_bind("properties", kGeneralFields);
  proxy_hostname_ = &field_named(global_fields, "proxy_hostname").text;
  linelength_ = &field_named(global_fields, "linelength").int_value;
  poolsize_ = &field_named(global_fields, "poolsize").int_value;
  pooltimeout_ = &field_named(global_fields, "pooltimeout").int_value;
  trusted_proxies_ = &field_named(global_fields, "trusted_proxies").ip_ranges;
  pool_values_publish();
}

void GeneralSection::pool_values_publish() {
  pool_values_.publish(PoolValues{*linelength_, *poolsize_, *pooltimeout_});
}

void GeneralSection::update() {
  std::list<General> records;
  if (const Subsection* properties = subsection_get("properties"))
    for (const auto& item : properties->items) records.emplace_back(item.fields);
  records_.publish(std::move(records));
  pool_values_publish();
}

std::string GeneralSection::tls_ca_file_get() {
  ReadGuard guard(*this);
  return field_named(global_fields, "tls_ca_file").text;
}

StringList GeneralSection::tls_noverify_hosts_get() {
  ReadGuard guard(*this);
  return field_named(global_fields, "tls_noverify_hosts").string_list;
}

unsigned GeneralSection::max_head_size_get() {
  ReadGuard guard(*this);
  return field_named(global_fields, "max_head_size").uint_value;
}

const General* GeneralSection::find(Selectors request) {
  for (const auto& record : records_.current(*this))
    if (record.enabled && group_find(request.groups, record.groups) &&
        profile_find(request.profiles, record.profiles))
      return &record;
  return nullptr;
}

GeneralProperties GeneralSection::properties_get(Selectors request) {
  GeneralProperties p;
  const General* rule = find(request);
  if (rule == nullptr) return p;
  p.ctimeout = rule->ctimeout;
  p.timeout = rule->timeout;
  p.keeptimeout = rule->keeptimeout;
  p.maxdbuffer = rule->maxdbuffer;
  p.maxubuffer = rule->maxubuffer;
  p.bufferwait = rule->bufferwait;
  p.compressout = rule->compressout;
  p.compressin = rule->compressin;
  p.xforwardedfor = rule->xforwardedfor;
  p.via = rule->via;
  return p;
}

int GeneralSection::timeout_get(Selectors request) {
  return properties_get(request).timeout;
}

int GeneralSection::keeptimeout_get(Selectors request) {
  return properties_get(request).keeptimeout;
}

int GeneralSection::ctimeout_get(Selectors request) {
  return properties_get(request).ctimeout;
}

uint32_t GeneralSection::maxdbuffer_get(Selectors request) {
  return properties_get(request).maxdbuffer;
}

uint32_t GeneralSection::maxubuffer_get(Selectors request) {
  return properties_get(request).maxubuffer;
}

int GeneralSection::bufferwait_get(Selectors request) {
  return properties_get(request).bufferwait;
}

int GeneralSection::compressout_get(Selectors request) {
  return properties_get(request).compressout;
}

int GeneralSection::compressin_get(Selectors request) {
  return properties_get(request).compressin;
}

int GeneralSection::xforwardedfor_get(Selectors request) {
  return properties_get(request).xforwardedfor;
}

int GeneralSection::via_get(Selectors request) {
  return properties_get(request).via;
}

bool GeneralSection::cportrange_check(Selectors request, int port) {
  const General* rule = find(request);
  return rule == nullptr || rule->cportrange.has(port);
}

bool GeneralSection::encodemime_check(Selectors request, const char* mime) {
  const General* rule = find(request);
  if (rule == nullptr || rule->encodemime_re == nullptr || mime == nullptr) return false;
  return reg_exec(rule->encodemime_re.get(), mime) == 0;
}

int GeneralSection::linelength_get() {
  return pool_values_.current(*this).linelength;
}
int GeneralSection::poolsize_get() {
  return pool_values_.current(*this).poolsize;
}
int GeneralSection::pooltimeout_get() {
  return pool_values_.current(*this).pooltimeout;
}

std::string GeneralSection::proxy_hostname_get() {
  ReadGuard guard(*this);
  return *proxy_hostname_;
}

IpRangeList GeneralSection::trusted_proxies_get() {
  ReadGuard guard(*this);
  return *trusted_proxies_;
}

std::string proxy_hostname() {
  if (options().proxy_host[0] != '\0') return options().proxy_host;
  return general_section != nullptr ? general_section->proxy_hostname_get() : std::string();
}

// ------------------------------------------------------------- FtpSection --

FtpSection::FtpSection() : Section("ftp", 0) {
  fields_bind("global", kFtpFields);
  passive_ = &field_named(global_fields, "passive").int_value;
  timeout_ = &field_named(global_fields, "timeout").int_value;
  username_ = &field_named(global_fields, "username").text;
  password_ = &field_named(global_fields, "password").text;
  sortorder_ = &field_named(global_fields, "sortorder").int_value;
  sortfield_ = &field_named(global_fields, "sortfield").int_value;
}

int FtpSection::passive_get() {
  return atomic_read(passive_);
}
int FtpSection::timeout_get() {
  return atomic_read(timeout_);
}
int FtpSection::sortorder_get() {
  return atomic_read(sortorder_);
}
int FtpSection::sortfield_get() {
  return atomic_read(sortfield_);
}

void FtpSection::credentials_get(std::string* username, std::string* password) {
  ReadGuard guard(*this);
  if (username != nullptr) *username = *username_;
  if (password != nullptr) *password = *password_;
}

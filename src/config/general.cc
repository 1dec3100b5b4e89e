#include "config/general.h"

#include "base/regexp.h"
#include "core/log.h"
#include "core/options.h"

GeneralSection* general_section = nullptr;
FtpSection* ftp_section = nullptr;

namespace {

// Positions of the general section's global fields and rule fields.
enum GeneralGlobal {
  G_PROXY_HOSTNAME,
  G_UNUSED,
  G_LINELENGTH,
  G_POOLSIZE,
  G_POOLTIMEOUT,
  G_TRUSTED_PROXIES,
  G_TLS_CA_FILE,
  G_TLS_NOVERIFY_HOSTS,
  G_MAX_HEAD_SIZE,
};
enum GeneralRule {
  R_ENABLED,
  R_COMMENT,
  R_GROUPS,
  R_PROFILES,
  R_CTIMEOUT,
  R_TIMEOUT,
  R_KEEPTIMEOUT,
  R_MAXDBUFFER,
  R_MAXUBUFFER,
  R_BUFFERWAIT,
  R_CPORTRANGE,
  R_ENCODEMIME,
  R_COMPRESSOUT,
  R_COMPRESSIN,
  R_XFORWARDEDFOR,
  R_VIA,
};
enum FtpGlobal { F_PASSIVE, F_TIMEOUT, F_USERNAME, F_PASSWORD, F_SORTORDER, F_SORTFIELD };

}  // namespace

int html_linelength() {
  return general_section != nullptr ? general_section->linelength_get() : 0;
}

// ---------------------------------------------------------------- General --

General::General(const FieldVector& f)
    : enabled(f[R_ENABLED].int_value != 0),
      comment(f[R_COMMENT].text),
      groups(f[R_GROUPS].string_list),
      profiles(f[R_PROFILES].string_list),
      ctimeout(f[R_CTIMEOUT].int_value),
      timeout(f[R_TIMEOUT].int_value),
      keeptimeout(f[R_KEEPTIMEOUT].int_value),
      maxdbuffer(f[R_MAXDBUFFER].uint_value),
      maxubuffer(f[R_MAXUBUFFER].uint_value),
      bufferwait(f[R_BUFFERWAIT].int_value),
      cportrange(f[R_CPORTRANGE].port_ranges),
      encodemime(f[R_ENCODEMIME].text),
      compressout(f[R_COMPRESSOUT].int_value),
      compressin(f[R_COMPRESSIN].int_value),
      xforwardedfor(f[R_XFORWARDEDFOR].int_value),
      via(f[R_VIA].int_value) {
  encodemime_re = rule_pattern(encodemime);
}

// --------------------------------------------------------- GeneralSection --

GeneralSection::GeneralSection() : Section("general", 0) {
  schema_expect(global_fields, "global",
                {{Field::STRING},
                 {Field::STRING},
                 {Field::INT},
                 {Field::INT},
                 {Field::INT},
                 {Field::IP_RANGE_LIST},
                 {Field::STRING},
                 {Field::STRING_LIST},
                 {Field::FILE_SIZE}});
  if (!subsections.empty())
    schema_expect(subsections.front().fields, subsections.front().name,
                  {{Field::BOOL},
                   {Field::STRING},
                   {Field::STRING_LIST},
                   {Field::STRING_LIST},
                   {Field::INT},
                   {Field::INT},
                   {Field::INT},
                   {Field::FILE_SIZE, Field::UINT},
                   {Field::FILE_SIZE, Field::UINT},
                   {Field::INT},
                   {Field::PORT_RANGE_LIST},
                   {Field::STRING},
                   {Field::BOOL},
                   {Field::STRING_SELECT_ONE},
                   {Field::BOOL},
                   {Field::BOOL}});
  proxy_hostname_ = &global_fields[G_PROXY_HOSTNAME].text;
  linelength_ = &global_fields[G_LINELENGTH].int_value;
  poolsize_ = &global_fields[G_POOLSIZE].int_value;
  pooltimeout_ = &global_fields[G_POOLTIMEOUT].int_value;
  trusted_proxies_ = &global_fields[G_TRUSTED_PROXIES].ip_ranges;
  pool_values_publish();
}

void GeneralSection::pool_values_publish() {
  pool_values_.publish(PoolValues{*linelength_, *poolsize_, *pooltimeout_});
}

void GeneralSection::update() {
  std::list<General> records;
  if (!subsections.empty())
    for (const auto& item : subsections.front().items) records.emplace_back(item.fields);
  records_.publish(std::move(records));
  pool_values_publish();
}

std::string GeneralSection::tls_ca_file_get() {
  ReadGuard guard(*this);
  return global_fields[G_TLS_CA_FILE].text;
}

StringList GeneralSection::tls_noverify_hosts_get() {
  ReadGuard guard(*this);
  return global_fields[G_TLS_NOVERIFY_HOSTS].string_list;
}

unsigned GeneralSection::max_head_size_get() {
  ReadGuard guard(*this);
  return global_fields[G_MAX_HEAD_SIZE].uint_value;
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
  schema_expect(global_fields, "global",
                {{Field::BOOL},
                 {Field::INT},
                 {Field::STRING},
                 {Field::STRING},
                 {Field::STRING_SELECT_ONE},
                 {Field::STRING_SELECT_ONE}});
  passive_ = &global_fields[F_PASSIVE].int_value;
  timeout_ = &global_fields[F_TIMEOUT].int_value;
  username_ = &global_fields[F_USERNAME].text;
  password_ = &global_fields[F_PASSWORD].text;
  sortorder_ = &global_fields[F_SORTORDER].int_value;
  sortfield_ = &global_fields[F_SORTFIELD].int_value;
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

#include "policy/profiles.h"

#include <algorithm>
#include <cstdlib>

#include "base/c_string.h"
#include "base/filebuf.h"
#include "config/field_table.h"
#include "config/general.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "http/templates.h"
#include "http/transfer.h"
#include "http/url_commands.h"
#include "net/socket.h"
#include "policy/diagnostic_page.h"

ProfileSection* profile_section = nullptr;

namespace {

// A pattern condition: absent, or a value that exists and matches. A missing value fails, so
// that rules on the response wait for the evaluation that can see it.
bool pattern_holds(const unique_regex& re, const char* value) {
  if (!re) return true;
  return value != nullptr && reg_exec(re.get(), value) == 0;
}

// A field of a head that is not there (or a head that is not there) matches no pattern.
bool field_holds(const unique_regex& re, const HEADER* head, const std::string HEADER::*field) {
  return pattern_holds(re, head != nullptr ? c_str_or_null(head->*field) : nullptr);
}

// One time field into both bounds: an inactive field leaves the component absent.
void window_set(const Field& field, tm_partial::component& start, tm_partial::component& end) {
  if (field.optional && !field.active) return;
  start = {true, field.int_value};
  end = {true, field.int_value2};
}

// One time field into both bounds of the profile's window.
FieldTable<Profile>::Store window(tm_partial::component tm_partial::*part) {
  return [part](Profile& r, const Field& f) { window_set(f, r.start.*part, r.end.*part); };
}

// The header patterns may be written on several lines. The year is never part of a window.
const FieldTable<Profile> kProfileFields{
    {"enabled", Field::BOOL, &Profile::enabled},
    {"comment", Field::STRING, &Profile::comment},
    {"log", Field::BOOL, &Profile::log},
    {"groups", Field::STRING_LIST, &Profile::groups},
    {"profiles", Field::STRING_LIST, &Profile::profiles},
    {"protocol", Field::STRING, &Profile::protocol},
    {"host", Field::STRING, &Profile::host},
    {"file", Field::STRING, &Profile::file},
    {"mime", Field::STRING, &Profile::mime},
    {"ports", Field::PORT_RANGE_LIST, &Profile::ports},
    {"url_commands", Field::STRING_LIST, &Profile::url_commands},
    {"proxy_host", Field::STRING, &Profile::proxy_host},
    {"request_header",
     {Field::STRING, Field::MULTILINE_STRING},
     [](Profile& r, const Field& f) { r.request_header = f.text; }},
    {"response_header",
     {Field::STRING, Field::MULTILINE_STRING},
     [](Profile& r, const Field& f) { r.response_header = f.text; }},
    {"month", Field::STRING_RANGE, window(&tm_partial::month)},
    {"day", Field::STRING_RANGE, window(&tm_partial::day)},
    {"weekday", Field::STRING_RANGE, window(&tm_partial::weekday)},
    {"hour", Field::STRING_RANGE, window(&tm_partial::hour)},
    {"minute", Field::STRING_RANGE, window(&tm_partial::minute)},
    {"recurring", Field::BOOL, &Profile::recurring},
    {"add_profiles", Field::STRING_LIST, &Profile::add_profiles},
    {"remove_profiles", Field::STRING_LIST, &Profile::remove_profiles},
};

// Commands select profiles only for a request whose access rule grants URL commands: before the
// access stage (no rights yet) and without the right, a rule that wants commands never applies.
bool url_commands_hold(const StringList& wanted, const CONNECTION_T* connection) {
  if (wanted.empty()) return true;
  if (!(connection->access & ACCESS_URL_COMMANDS)) return false;
  StringList present = url_command_names(connection);
  return std::any_of(present.begin(), present.end(),
                     [&wanted](const std::string& name) { return wanted.has(name); });
}

}  // namespace

// -------------------------------------------------------------- Profile --

Profile::Profile(const FieldVector& f) {
  kProfileFields.fill(*this, f);
  protocol_re = rule_pattern(protocol);
  host_re = rule_pattern(host);
  file_re = rule_pattern(file);
  mime_re = rule_pattern(mime);
  proxy_host_re = rule_pattern(proxy_host);
  request_header_re = rule_pattern(request_header);
  response_header_re = rule_pattern(response_header);
}

bool Profile::time_matches(const tm& now) const {
  return recurring ? in_alltimerange(now, start, end) : in_absolutetimerange(now, start, end);
}

bool Profile::conditions_match(const CONNECTION_T* c, const tm& now,
                               const std::string& proxy_hostname) const {
  const HEADER* request = c->header.get();
  const HEADER* response = c->rheader.get();
  if (!ports.empty() && request != nullptr && !ports.has(request->port)) return false;
  if (!field_holds(mime_re, response, &HEADER::content_type)) return false;
  if (!field_holds(request_header_re, request, &HEADER::raw)) return false;
  if (!field_holds(response_header_re, response, &HEADER::raw)) return false;
  if (!field_holds(protocol_re, request, &HEADER::protocol)) return false;
  if (!field_holds(host_re, request, &HEADER::host)) return false;
  if (!pattern_holds(file_re,
                     request != nullptr ? c_str_or_null(header_rule_file(*request)) : nullptr))
    return false;
  if (!url_commands_hold(url_commands, c)) return false;
  if (!pattern_holds(proxy_host_re, proxy_hostname.c_str())) return false;
  return time_matches(now);
}

// ------------------------------------------------------- ProfileSection --

ProfileSection::ProfileSection() : Section("profiles", 0) {
  fields_bind("profile", kProfileFields);
}

std::string ProfileSection::item_refusal(const Subsection&, const FieldVector& fields) const {
  return pattern_refusal(fields, {"protocol", "host", "file", "mime", "proxy_host",
                                  "request_header", "response_header"});
}

void ProfileSection::update() {
  std::list<Profile> records;
  // Disabled rules are kept: `enabled` is tested when the rules run.
  for (const Item& item : subsection_get("profile")->items) records.emplace_back(item.fields);
  records_.publish(std::move(records));
}

int ProfileSection::profiles_update(CONNECTION_T* connection) {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  return profiles_update_at(connection, local);
}

int ProfileSection::profiles_update_at(CONNECTION_T* c, const tm& now) {
  {
    const std::list<Profile>& rules = records_.current(*this);
    // Read once per pass, and only when a rule looks at it: it takes the general section's lock.
    std::string hostname;
    if (std::any_of(rules.begin(), rules.end(),
                    [](const Profile& p) { return p.proxy_host_re != nullptr; }))
      hostname = proxy_hostname();
    for (const Profile& rule : rules) {
      if (!rule.enabled || !group_find(c->groups, rule.groups) ||
          !profile_find(c->profiles, rule.profiles) || !rule.conditions_match(c, now, hostname))
        continue;
      for (const std::string& name : rule.add_profiles) profile_add(c->profiles, name, rule.log);
      for (const std::string& name : rule.remove_profiles)
        profile_remove(c->profiles, name, rule.log);
    }
  }
  // The site-category scores would adjust the list here once that section exists.
  c->log.profiles = profiles_log_text(c->profiles);
  return general_section != nullptr ? set_general_properties(c) : c->ctimeout;
}

// ------------------------------------------------------- diagnostic page --

namespace {

void table_rows(Filebuf& page, const StringList& names) {
  page.Add("<table class=\"list\">\n");
  for (const std::string& name : names)
    page.Addf("<tr><td>%s</td></tr>\n", html_text(name).c_str());
  page.Add("</table>\n");
}

}  // namespace

int show_profiles(CONNECTION_T* c) {
  if (c == nullptr) return 0;
  const HEADER* request = c->header.get();
  // Every text on the page may come from the client or the directory, so all of it is escaped.
  std::string where =
      html_text(request ? request->host : "") + html_text(request ? request->file : "");
  Filebuf body;
  table_rows(body, c->profiles);
  body.Addf("<h2>LDAP profiles for %s LDAP DN: <B>%s</B></h2>\n", html_text(c->user).c_str(),
            c->dn.empty() ? "_NA_" : html_text(c->dn).c_str());
  table_rows(body, c->groups);
  return diagnostic_page_send(c, "Active profiles for " + where, body.view()) ? 1 : 0;
}

#include "policy/cookie_filter.h"

#include <strings.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/filebuf.h"
#include "config/field_table.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/request_admission.h"
#include "http/templates.h"
#include "http/transfer.h"
#include "net/socket.h"
#include "policy/access.h"
#include "policy/diagnostic_page.h"

CookieSection* cookie_section = nullptr;

namespace {

// ---------------------------------------------------------------- calendar --
// Dates are worked out by arithmetic on the proleptic Gregorian calendar rather than through the
// C library, whose names follow the locale and whose conversions follow the time zone.

constexpr std::array<const char*, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"January",   "February", "March",    "April",
                                                 "May",       "June",     "July",     "August",
                                                 "September", "October",  "November", "December"};

bool leap_year(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 1 && leap_year(year) ? 29 : days[month];
}

// Days since 1 January 1970 of a date (month 1-12).
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// The date (month 1-12) of a count of days since 1 January 1970.
void civil_from_days(long long z, long long* y, unsigned* m, unsigned* d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<long long>(yoe) + era * 400 + (*m <= 2);
}

// 1 January 1970 was a Thursday.
int weekday_of(long long days) {
  long long w = (days + 4) % 7;
  return static_cast<int>(w < 0 ? w + 7 : w);
}

// A broken-down GMT time of a date and time of day that are known to be valid.
tm tm_of(int year, int month0, int day, int hour, int minute, int second) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month0;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  const long long days =
      days_from_civil(year, static_cast<unsigned>(month0 + 1), static_cast<unsigned>(day));
  t.tm_wday = weekday_of(days);
  t.tm_yday = static_cast<int>(days - days_from_civil(year, 1, 1));
  return t;
}

// ------------------------------------------------------------ date reading --

// A cursor over the text of one expiry.
class DateScanner {
 public:
  explicit DateScanner(std::string_view text) : s_(text) {}

  bool at_end() const { return i_ == s_.size(); }
  // A blank in a date format stands for any number of blanks, none included.
  void blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  bool literal(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool word(const char* w) {
    size_t n = std::strlen(w);
    if (s_.size() - i_ < n || strncasecmp(s_.data() + i_, w, n) != 0) return false;
    i_ += n;
    return true;
  }
  // Between min and max digits, as many as there are.
  bool number(size_t min, size_t max, int* value) {
    size_t n = 0;
    int v = 0;
    while (n < max && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      v = v * 10 + (s_[i_] - '0');
      ++i_;
      ++n;
    }
    *value = v;
    return n >= min && !(i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9');
  }
  // A full name or its first three letters, in any case.
  template <size_t N>
  bool name(const std::array<const char*, N>& names, int* index) {
    for (size_t k = 0; k < N; ++k) {
      if (word(names[k])) {
        *index = static_cast<int>(k);
        return true;
      }
    }
    for (size_t k = 0; k < N; ++k) {
      char abbreviation[4] = {names[k][0], names[k][1], names[k][2], '\0'};
      if (word(abbreviation)) {
        *index = static_cast<int>(k);
        return true;
      }
    }
    return false;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

enum class DateForm { dashes_long_year, dashes_short_year, blanks_long_year };

bool date_read(std::string_view text, DateForm form, tm* out) {
  DateScanner d(text);
  const bool dashes = form != DateForm::blanks_long_year;
  int weekday = 0, day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
  d.blanks();
  if (!d.name(kWeekdays, &weekday) || !d.literal(',')) return false;
  d.blanks();
  if (!d.number(1, 2, &day)) return false;
  if (dashes) {
    if (!d.literal('-')) return false;
  } else {
    d.blanks();
  }
  if (!d.name(kMonths, &month)) return false;
  if (dashes) {
    if (!d.literal('-')) return false;
  } else {
    d.blanks();
  }
  const size_t year_digits = form == DateForm::dashes_short_year ? 2 : 4;
  if (!d.number(year_digits, year_digits, &year)) return false;
  if (form == DateForm::dashes_short_year) year += year < 69 ? 2000 : 1900;
  d.blanks();
  if (!d.number(1, 2, &hour) || !d.literal(':') || !d.number(1, 2, &minute) || !d.literal(':') ||
      !d.number(1, 2, &second))
    return false;
  d.blanks();
  if (!d.word("GMT")) return false;
  d.blanks();
  if (!d.at_end()) return false;
  if (day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 59)
    return false;
  *out = tm_of(year, month, day, hour, minute, second);
  return true;
}

// ------------------------------------------------------------ parsing --

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view without_leading_blanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && is_blank(s[i])) ++i;
  return s.substr(i);
}

std::string_view without_trailing_blanks(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && is_blank(s[n - 1])) --n;
  return s.substr(0, n);
}

bool named(std::string_view name, const char* attribute) {
  const size_t n = std::strlen(attribute);
  auto same = [](std::string_view a, const char* b, size_t len) {
    return a.size() == len && strncasecmp(a.data(), b, len) == 0;
  };
  return same(name, attribute, n) ||
         (!name.empty() && name[0] == '$' && same(name.substr(1), attribute, n));
}

// A decimal number with an optional sign, read up to the first other character; too large a
// number stops at the bound of int.
int decimal_value(std::string_view text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > INT_MAX) {
      v = INT_MAX;
      break;
    }
  }
  return static_cast<int>(negative ? -v : v);
}

// ------------------------------------------------------------ rules --

// One time field into both bounds, shifted by `offset`; an inactive field leaves the component
// absent.
void window_set(const Field& field, tm_partial::component& start, tm_partial::component& end,
                int offset = 0) {
  if (field.optional && !field.active) return;
  start = {true, field.int_value - offset};
  end = {true, field.int_value2 - offset};
}

// One time field into both bounds of the rule's window.
FieldTable<Cookie>::Store window(tm_partial::component tm_partial::*part, int offset = 0) {
  return [part, offset](Cookie& r, const Field& f) {
    window_set(f, r.start.*part, r.end.*part, offset);
  };
}

const FieldTable<CookieSection::Rules> kGlobalFields{
    {"enabled", Field::BOOL, &CookieSection::Rules::enabled},
    {"allow_first", Field::BOOL, &CookieSection::Rules::allow_first},
};

const FieldTable<Cookie> kRuleFields{
    {"enabled", Field::BOOL, &Cookie::enabled},
    {"comment", Field::STRING, &Cookie::comment},
    {"groups", Field::STRING_LIST, &Cookie::groups},
    {"profiles", Field::STRING_LIST, &Cookie::profiles},
    {"year", Field::INT_RANGE, window(&tm_partial::year, 1900)},
    {"month", Field::STRING_RANGE, window(&tm_partial::month)},
    {"day", Field::STRING_RANGE, window(&tm_partial::day)},
    {"weekday", Field::STRING_RANGE, window(&tm_partial::weekday)},
    {"hour", Field::STRING_RANGE, window(&tm_partial::hour)},
    {"minute", Field::STRING_RANGE, window(&tm_partial::minute)},
    {"domain", Field::STRING, &Cookie::domain},
    {"path", Field::STRING, &Cookie::path},
    {"direction", Field::STRING_SELECT_ONE, &Cookie::direction},
    {"recurring", Field::BOOL, &Cookie::recurring},
};

// The path a cookie without a path attribute belongs to: the request path up to its last "/"
// (not included), or "/".
std::string default_path(const std::string& request_file) {
  std::string_view p(request_file);
  p = p.substr(0, p.find('?'));
  if (p.empty() || p[0] != '/') return "/";
  size_t last = p.rfind('/');
  return last == 0 ? "/" : std::string(p.substr(0, last));
}

// The domain rules read: the attribute, or the host that set a cookie without one. A domain
// written with the root's trailing dot names the same domain and is read without it, as the
// request's host is.
std::string rule_domain(const CookieHeader& cookie, const std::string& host) {
  if (cookie.domain.empty()) return host;
  std::string_view domain = cookie.domain;
  if (domain.size() > 1 && domain.back() == '.') domain.remove_suffix(1);
  return std::string(domain);
}

// ------------------------------------------------------------ page --

void row(Filebuf& page, std::string_view name, std::string_view value) {
  page.Addf("<tr><td>%s</td><td>%s</td></tr>\n", html_text(name).c_str(), html_text(value).c_str());
}

void cookie_table(Filebuf& page, const char* heading, const std::string& value) {
  CookieHeader cookie(value);
  page.Addf("<h3>%s</h3>\n<table class=\"list\">\n", heading);
  for (const auto& [name, text] : cookie.pairs) row(page, name, text);
  row(page, "Domain", cookie.domain);
  row(page, "Path", cookie.path);
  row(page, "Expires", cookie.has_expires ? cookie_date_format(cookie.expires) : "");
  if (!cookie.flags.empty()) {
    std::string flags;
    for (const std::string& flag : cookie.flags) flags += (flags.empty() ? "" : ", ") + flag;
    row(page, "Flags", flags);
  }
  page.Add("</table>\n");
}

void cookie_tables(Filebuf& page, const HEADER* head, const char* name1, const char* name2,
                   const char* heading) {
  if (head == nullptr) return;
  for (const HTTP_HEADER& line : head->headers) {
    if (strcasecmp(line.name.c_str(), name1) == 0 || strcasecmp(line.name.c_str(), name2) == 0)
      cookie_table(page, heading, line.value);
  }
}

}  // namespace

// ------------------------------------------------------------ dates --

bool cookie_date_parse(std::string_view text, tm* out) {
  for (DateForm form :
       {DateForm::dashes_long_year, DateForm::dashes_short_year, DateForm::blanks_long_year}) {
    if (date_read(text, form, out)) return true;
  }
  return false;
}

std::string cookie_date_format(const tm& t) {
  const int year = t.tm_year + 1900;
  const int month = t.tm_mon >= 0 && t.tm_mon < 12 ? t.tm_mon : 0;
  const long long days = days_from_civil(year, static_cast<unsigned>(month + 1),
                                         static_cast<unsigned>(t.tm_mday > 0 ? t.tm_mday : 1));
  char text[64];
  std::snprintf(text, sizeof text, "%.3s, %02d-%.3s-%04d %02d:%02d:%02d GMT",
                kWeekdays[static_cast<size_t>(weekday_of(days))], t.tm_mday,
                kMonths[static_cast<size_t>(month)], year, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

tm cookie_time_gmt(time_t t) {
  long long seconds = static_cast<long long>(t);
  long long days = seconds / 86400;
  long long rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  long long y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days, &y, &m, &d);
  return tm_of(static_cast<int>(y), static_cast<int>(m) - 1, static_cast<int>(d),
               static_cast<int>(rest / 3600), static_cast<int>(rest % 3600 / 60),
               static_cast<int>(rest % 60));
}

// ------------------------------------------------------------ CookieHeader --

void CookieHeader::Parse(const std::string& value) {
  *this = CookieHeader();
  if (value.empty()) return;
  putlog(LOG_DEBUG | LOG_COOKIEFILTER, "%s: %s", "Parse", value.c_str());
  std::string_view rest(value);
  for (;;) {
    const size_t cut = rest.find(';');
    std::string_view piece = without_leading_blanks(rest.substr(0, cut));
    const size_t equals = piece.find('=');
    if (equals == std::string_view::npos) {
      piece = without_trailing_blanks(piece);
      if (!piece.empty()) flags.emplace_back(piece);
    } else if (equals + 1 < piece.size()) {
      std::string_view name = piece.substr(0, equals);
      std::string_view text = piece.substr(equals + 1);
      if (named(name, "version")) {
        version = decimal_value(text);
      } else if (named(name, "domain")) {
        domain = text;
      } else if (named(name, "path")) {
        path = text;
      } else if (named(name, "expires") && cookie_date_parse(text, &expires)) {
        has_expires = true;
      } else {
        if (named(name, "expires")) {
          putlog(LOG_WARNING | LOG_COOKIEFILTER, "%s: failed: cookie expiry time: %s", "Parse",
                 std::string(text).c_str());
        }
        pairs.emplace_back(name, text);
      }
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
}

std::string CookieHeader::Build() const {
  if (pairs.empty()) return "";
  std::string out;
  for (const auto& [name, text] : pairs) {
    if (!out.empty()) out += "; ";
    out += name;
    out += '=';
    out += text;
  }
  if (!domain.empty()) out += "; domain=" + domain;
  if (!path.empty()) out += "; path=" + path;
  if (has_expires) out += "; expires=" + cookie_date_format(expires);
  if (version != 0) out += "; version=" + std::to_string(version);
  for (const std::string& flag : flags) out += "; " + flag;
  putlog(LOG_DEBUG | LOG_COOKIEFILTER, "%s: %s", "Build", out.c_str());
  return out;
}

// ------------------------------------------------------------ Cookie --

Cookie::Cookie(const FieldVector& f) {
  kRuleFields.fill(*this, f);
  domain_re = rule_pattern(domain);
  path_re = rule_pattern(path);
}

bool Cookie::conditions_match(Side side, const CookieHeader& cookie, const std::string& host,
                              const std::string& request_path) const {
  const CookieDirection way =
      side == Side::response ? CookieDirection::incoming : CookieDirection::outgoing;
  if (direction != CookieDirection::both && direction != way) return false;
  if (way == CookieDirection::outgoing) return true;
  const bool in_window = recurring ? in_alltimerange(cookie.expires, start, end)
                                   : in_absolutetimerange(cookie.expires, start, end);
  if (!in_window) return false;
  // A cookie without a domain or path attribute belongs to the host and path that set it.
  if (domain_re && reg_exec(domain_re.get(), rule_domain(cookie, host).c_str()) != 0) return false;
  if (path_re &&
      reg_exec(path_re.get(),
               (cookie.path.empty() ? default_path(request_path) : cookie.path).c_str()) != 0)
    return false;
  return true;
}

// ------------------------------------------------------------ CookieSection --

CookieSection::CookieSection() : Section("cookies-filtering", 0) {
  fields_bind("global", kGlobalFields);
  fields_bind("allow", kRuleFields);
  fields_bind("deny", kRuleFields);
}

void CookieSection::update() {
  Rules rules;
  kGlobalFields.fill(rules, global_fields);
  // Disabled rules are kept: `enabled` is tested when the rules run.
  for (const Item& item : subsection_get("allow")->items) rules.allow.emplace_back(item.fields);
  for (const Item& item : subsection_get("deny")->items) rules.deny.emplace_back(item.fields);
  rules_.publish(std::move(rules));
}

std::string CookieSection::item_refusal(const Subsection&, const FieldVector& fields) const {
  return pattern_refusal(fields, {"domain", "path"});
}

bool CookieSection::check(Side side, const CONNECTION_T* c, const CookieHeader& cookie) {
  if (c != nullptr && (c->bypass & BYPASS_COOKIEFILTER)) return true;
  const Rules& rules = rules_.current(*this);
  if (!rules.enabled) return true;
  static const StringList kNone;
  const StringList& groups = c != nullptr ? c->groups : kNone;
  const StringList& profiles = c != nullptr ? c->profiles : kNone;
  const HEADER* request = c != nullptr ? c->header.get() : nullptr;
  static const std::string kEmpty;
  const std::string& host = request != nullptr ? request->host : kEmpty;
  const std::string& file = request != nullptr ? header_rule_file(*request) : kEmpty;
  auto verdict =
      allow_deny_evaluate(rules.allow_first, rules.allow, rules.deny, [&](const Cookie& rule) {
        bool hit = rule.enabled && group_find(groups, rule.groups) &&
                   profile_find(profiles, rule.profiles) &&
                   rule.conditions_match(side, cookie, host, file);
        return hit ? RuleMatch::yes : RuleMatch::no;
      });
  return verdict.admit;
}

// ------------------------------------------------------------ the header writer's stage --

int cookie_filter_line(CONNECTION_T* connection, Side side, const std::string& value,
                       std::string* rebuilt) {
  // The interface's login cookie is the proxy's own, not a site's: no rule may take it away.
  if (cookie_section == nullptr || isthis_interface_request(connection)) return 1;
  CookieHeader cookie(value);
  if (!cookie_section->check(side, connection, cookie)) return 0;
  if (side != Side::response || cookie.pairs.empty() || rebuilt == nullptr) return 1;
  *rebuilt = cookie.Build();
  return 2;
}

// ------------------------------------------------------------ diagnostic page --

int interface_cookies_show(CONNECTION_T* c) {
  if (c == nullptr) return 0;
  const HEADER* request = c->header.get();
  // Every text on the page comes from the client or the server, so all of it is escaped.
  std::string where =
      html_text(request ? request->host : "") + html_text(request ? request->file : "");
  Filebuf body;
  cookie_tables(body, request, "Cookie", "Cookie2", "Sent cookie");
  cookie_tables(body, c->rheader.get(), "Set-Cookie", "Set-Cookie2", "Received cookie");
  return diagnostic_page_send(c, "Cookies for " + where, body.view()) ? 1 : 0;
}

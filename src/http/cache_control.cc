#include "http/cache_control.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <string>

namespace {

// The largest delta-seconds a cache needs to tell apart from "for ever".
constexpr long kDeltaMax = 2147483648L;

bool blank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool same_word(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A quoted-string's content with its escapes undone; a token as it is.
std::string unquoted(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  std::string out;
  for (size_t i = 1; i + 1 < v.size(); ++i) {
    if (v[i] == '\\' && i + 2 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

// A delta-seconds directive: an invalid value, or a second different one, leaves 0 (stale).
void delta_set(std::optional<long>& slot, std::optional<std::string> value) {
  std::optional<long> n = value ? delta_seconds_parse(*value) : std::nullopt;
  long v = n.value_or(0);
  slot = slot && *slot != v ? 0 : v;
}

void directive_apply(std::string_view name, std::optional<std::string> value, CacheControl& cc) {
  if (same_word(name, "no-store")) {
    cc.no_store = true;
  } else if (same_word(name, "no-cache")) {
    cc.no_cache = true;
  } else if (same_word(name, "private")) {
    cc.is_private = true;
  } else if (same_word(name, "public")) {
    cc.is_public = true;
  } else if (same_word(name, "must-revalidate")) {
    cc.must_revalidate = true;
  } else if (same_word(name, "proxy-revalidate")) {
    cc.proxy_revalidate = true;
  } else if (same_word(name, "only-if-cached")) {
    cc.only_if_cached = true;
  } else if (same_word(name, "no-transform")) {
    cc.no_transform = true;
  } else if (same_word(name, "max-age")) {
    delta_set(cc.max_age, value);
  } else if (same_word(name, "s-maxage")) {
    delta_set(cc.s_maxage, value);
  } else if (same_word(name, "min-fresh")) {
    delta_set(cc.min_fresh, value);
  } else if (same_word(name, "stale-if-error")) {
    delta_set(cc.stale_if_error, value);
  } else if (same_word(name, "stale-while-revalidate")) {
    delta_set(cc.stale_while_revalidate, value);
  } else if (same_word(name, "max-stale")) {
    cc.max_stale = true;
    if (value) delta_set(cc.max_stale_limit, value);
  }
  // Unknown directives are ignored, as the caching rules require.
}

// ------------------------------------------------------------------ dates --

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long days_from_civil(long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

unsigned days_in_month(long y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Reads the fields of one date form from left to right.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}
  bool literal(std::string_view text) {
    if (s_.substr(0, text.size()) != text) return false;
    s_.remove_prefix(text.size());
    return true;
  }
  bool blanks() {
    if (s_.empty() || s_.front() != ' ') return false;
    while (!s_.empty() && s_.front() == ' ') s_.remove_prefix(1);
    return true;
  }
  // min to max digits.
  bool number(size_t min, size_t max, long& out) {
    size_t n = 0;
    out = 0;
    while (n < s_.size() && n < max && s_[n] >= '0' && s_[n] <= '9')
      out = out * 10 + (s_[n++] - '0');
    if (n < min) return false;
    s_.remove_prefix(n);
    return true;
  }
  bool word(size_t min_letters, std::string_view& out) {
    size_t n = 0;
    while (n < s_.size() && std::isalpha(static_cast<unsigned char>(s_[n]))) ++n;
    if (n < min_letters) return false;
    out = s_.substr(0, n);
    s_.remove_prefix(n);
    return true;
  }
  bool month(unsigned& out) {
    std::string_view w;
    if (!word(3, w) || w.size() != 3) return false;
    for (unsigned i = 0; i < kMonths.size(); ++i)
      if (same_word(w, kMonths[i])) {
        out = i + 1;
        return true;
      }
    return false;
  }
  bool clock(long& h, long& m, long& sec) {
    return number(2, 2, h) && literal(":") && number(2, 2, m) && literal(":") && number(2, 2, sec);
  }
  bool done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

struct Civil {
  long year = 0;
  unsigned month = 0;
  long day = 0, hour = 0, minute = 0, second = 0;
};

std::optional<time_t> to_epoch(const Civil& c) {
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > days_in_month(c.year, c.month) ||
      c.hour > 23 || c.minute > 59 || c.second > 60)
    return std::nullopt;
  long days = days_from_civil(c.year, c.month, static_cast<unsigned>(c.day));
  return static_cast<time_t>(days) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

std::optional<time_t> imf_fixdate(std::string_view s) {
  DateReader r(s);
  Civil c;
  std::string_view day_name;
  if (r.word(3, day_name) && r.literal(",") && r.blanks() && r.number(1, 2, c.day) && r.blanks() &&
      r.month(c.month) && r.blanks() && r.number(4, 4, c.year) && r.blanks() &&
      r.clock(c.hour, c.minute, c.second) && r.blanks() && r.literal("GMT") && r.done())
    return to_epoch(c);
  return std::nullopt;
}

std::optional<time_t> rfc850_date(std::string_view s, time_t now) {
  DateReader r(s);
  Civil c;
  std::string_view day_name;
  if (!(r.word(3, day_name) && r.literal(",") && r.blanks() && r.number(1, 2, c.day) &&
        r.literal("-") && r.month(c.month) && r.literal("-") && r.number(2, 2, c.year) &&
        r.blanks() && r.clock(c.hour, c.minute, c.second) && r.blanks() && r.literal("GMT") &&
        r.done()))
    return std::nullopt;
  // The century that puts the date no more than 50 years after now.
  tm parts{};
  if (gmtime_r(&now, &parts) == nullptr) return std::nullopt;
  const long this_year = 1900L + parts.tm_year;
  long year = this_year / 100 * 100 + c.year;
  if (year > this_year + 50) year -= 100;
  c.year = year;
  return to_epoch(c);
}

std::optional<time_t> asctime_date(std::string_view s) {
  DateReader r(s);
  Civil c;
  std::string_view day_name;
  if (r.word(3, day_name) && r.blanks() && r.month(c.month) && r.blanks() &&
      r.number(1, 2, c.day) && r.blanks() && r.clock(c.hour, c.minute, c.second) && r.blanks() &&
      r.number(4, 4, c.year) && r.done())
    return to_epoch(c);
  return std::nullopt;
}

}  // namespace

std::optional<long> delta_seconds_parse(std::string_view v) {
  if (v.empty()) return std::nullopt;
  long n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = std::min(kDeltaMax, n * 10 + (c - '0'));
  }
  return n;
}

void cache_control_read(std::string_view value, CacheControl& into) {
  size_t i = 0;
  while (i <= value.size()) {
    // One list element: up to the next comma outside a quoted string.
    size_t end = i;
    bool quoted = false;
    while (end < value.size() && (quoted || value[end] != ',')) {
      if (value[end] == '\\' && quoted && end + 1 < value.size()) {
        end += 2;
        continue;
      }
      if (value[end] == '"') quoted = !quoted;
      ++end;
    }
    std::string_view element = trimmed(value.substr(i, end - i));
    if (!element.empty()) {
      size_t equals = element.find('=');
      std::string_view name = trimmed(element.substr(0, equals));
      std::optional<std::string> argument;
      if (equals != std::string_view::npos)
        argument = unquoted(trimmed(element.substr(equals + 1)));
      directive_apply(name, argument, into);
    }
    i = end + 1;
  }
}

CacheControl cache_control_parse(std::string_view value) {
  CacheControl cc;
  cache_control_read(value, cc);
  return cc;
}

std::optional<time_t> http_date_parse(std::string_view text, time_t now) {
  std::string_view s = trimmed(text);
  if (auto t = imf_fixdate(s)) return t;
  if (auto t = rfc850_date(s, now)) return t;
  return asctime_date(s);
}

long http_current_age(const AgeInputs& in, time_t now) {
  const long apparent = in.date ? std::max<long>(0, in.response_time - *in.date) : 0;
  const long delay = std::max<long>(0, in.response_time - in.request_time);
  const long corrected_age = std::max<long>(0, in.age_value) + delay;
  const long initial = std::max(apparent, corrected_age);
  const long resident = std::max<long>(0, now - in.response_time);
  return std::min(kDeltaMax, initial + resident);
}

std::optional<long> http_freshness_lifetime(const CacheControl& response, time_t date,
                                            std::optional<std::string_view> expires) {
  if (response.s_maxage) return *response.s_maxage;
  if (response.max_age) return *response.max_age;
  if (!expires) return std::nullopt;
  std::optional<time_t> until = http_date_parse(*expires, date);
  if (!until) return 0;
  return std::clamp<long>(*until - date, 0, kDeltaMax);
}

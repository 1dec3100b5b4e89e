/*
 * Checks the HTTP caching helpers against fixed tables: Cache-Control parsing into a CacheControl
 * value, delta-seconds and HTTP-date reading, the current-age arithmetic, and the freshness
 * lifetime a shared cache takes. Every date is read relative to kNow, which decides the century of
 * a two-digit year. cache_control_parse builds a fresh value, while cache_control_read adds one
 * more header line's directives to a value it is given.
 */
#include "http/cache_control.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// 2026-12-13 12:00:00 GMT.
constexpr time_t kNow = 1797163200;

// Directive names match in any case, and spaces around '=' are skipped, as are quotes around a
// number. An unreadable or conflicting max-age reads as 0 rather than as absent, so the response
// counts as stale. A repeated equal value is kept, and a number past the cap reads as 2147483648.
TEST(CacheControl, ReadsTheListSyntax) {
  struct Case {
    const char* value;
    std::optional<long> max_age;
    std::optional<long> s_maxage;
    bool no_store, no_cache, is_private, is_public, must_revalidate;
  };
  const Case cases[] = {
      {"public, max-age=60", 60, std::nullopt, false, false, false, true, false},
      {"PUBLIC,MAX-AGE=60", 60, std::nullopt, false, false, false, true, false},
      {"  max-age = \"120\" ,s-maxage=30", 120, 30, false, false, false, false, false},
      {"no-store", std::nullopt, std::nullopt, true, false, false, false, false},
      // A quoted field list keeps its commas inside: they do not start new directives.
      {"private=\"Set-Cookie, X-A\", max-age=5", 5, std::nullopt, false, false, true, false, false},
      {"no-cache=\"Set-Cookie\", must-revalidate", std::nullopt, std::nullopt, false, true, false,
       false, true},
      // Not a number, or two different values: stale rather than a guess.
      {"max-age=abc", 0, std::nullopt, false, false, false, false, false},
      {"max-age=60, max-age=3600", 0, std::nullopt, false, false, false, false, false},
      {"max-age=60, max-age=60", 60, std::nullopt, false, false, false, false, false},
      {"max-age=99999999999999999999", 2147483648L, std::nullopt, false, false, false, false,
       false},
      // Unknown directives and empty elements are passed over.
      {",, immutable, foo=\"a,b\", max-age=7,", 7, std::nullopt, false, false, false, false, false},
      {"", std::nullopt, std::nullopt, false, false, false, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    CacheControl cc = cache_control_parse(k.value);
    EXPECT_EQ(cc.max_age, k.max_age);
    EXPECT_EQ(cc.s_maxage, k.s_maxage);
    EXPECT_EQ(cc.no_store, k.no_store);
    EXPECT_EQ(cc.no_cache, k.no_cache);
    EXPECT_EQ(cc.is_private, k.is_private);
    EXPECT_EQ(cc.is_public, k.is_public);
    EXPECT_EQ(cc.must_revalidate, k.must_revalidate);
  }
}

// cache_control_read adds to the value it is given, so directives from a second header line join
// those already read. A bare max-stale sets the flag but no limit; max-stale with a number sets
// both.
TEST(CacheControl, RequestDirectivesAndSeveralLines) {
  CacheControl cc;
  cache_control_read("max-stale", cc);
  EXPECT_TRUE(cc.max_stale);
  EXPECT_FALSE(cc.max_stale_limit);
  cache_control_read("min-fresh=10, only-if-cached", cc);
  EXPECT_EQ(cc.min_fresh, 10);
  EXPECT_TRUE(cc.only_if_cached);
  CacheControl limited = cache_control_parse("max-stale=100");
  EXPECT_TRUE(limited.max_stale);
  EXPECT_EQ(limited.max_stale_limit, 100);
}

// Extension names also match in any case and take quoted values. An unreadable stale-if-error
// reads as 0, while an absent one stays empty. delta_seconds_parse itself is strict: a sign, a
// fraction, a trailing space or empty text gives no value, and large values are capped at
// 2147483648.
TEST(CacheControl, StaleExtensionsAndDeltaSeconds) {
  CacheControl cc =
      cache_control_parse("max-age=5, stale-while-revalidate=30, Stale-If-Error=\"60\"");
  EXPECT_EQ(cc.stale_while_revalidate, 30);
  EXPECT_EQ(cc.stale_if_error, 60);
  EXPECT_EQ(cache_control_parse("stale-if-error=soon").stale_if_error, 0);
  EXPECT_FALSE(cache_control_parse("max-age=5").stale_if_error);
  const struct {
    const char* text;
    std::optional<long> value;
  } deltas[] = {{"0", 0},
                {"120", 120},
                {"99999999999", 2147483648L},
                {"", std::nullopt},
                {"-1", std::nullopt},
                {"1 ", std::nullopt},
                {"1.5", std::nullopt}};
  for (const auto& d : deltas) EXPECT_EQ(delta_seconds_parse(d.text), d.value) << d.text;
}

// Each text must be a real calendar date. A 31st of November, a leap day in a year that has none,
// hour 24, any zone but GMT and trailing text all give no value. Weekday and month names may be in
// any case.
TEST(HttpDate, ReadsTheThreeFormsAndNothingElse) {
  const time_t t = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* text;
    std::optional<time_t> expected;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", t},
      {"Sunday, 06-Nov-94 08:49:37 GMT", t},
      {"Sun Nov  6 08:49:37 1994", t},
      {"sun, 06 nov 1994 08:49:37 GMT", t},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Sat, 29 Feb 2020 00:00:00 GMT", 1582934400},
      // A two-digit year more than 50 years ahead belongs to the century before; 50 years
      // ahead is still ahead.
      {"Saturday, 01-Jan-77 00:00:00 GMT", 220924800},
      {"Wednesday, 01-Jan-76 00:00:00 GMT", 3345062400},
      {"Friday, 01-Jan-27 00:00:00 GMT", 1798761600},
      {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 29 Feb 2019 00:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 PST", std::nullopt},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT trailing", std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(http_date_parse(k.text, kNow), k.expected);
  }
}

// First case worked through: the apparent age is 1002 - 990 = 12, and the corrected Age is 0 +
// (1002 - 1000) = 2. The initial age is the larger, 12, and the resident time 1002 - 1002 adds 0.
// With age_value 30 at 1102, the result is max(0, 30 + 2) + 100 = 132. With no Date, only the
// corrected Age and the resident time count.
TEST(HttpAge, FollowsTheCorrectedInitialAgePlusResidentTime) {
  AgeInputs in;
  in.request_time = 1000;
  in.response_time = 1002;
  // The origin's clock is behind: the apparent age is 0, the round trip still counts.
  in.date = 990;
  in.age_value = 0;
  EXPECT_EQ(http_current_age(in, 1002), 12);  // apparent 12 beats 0 + 2
  in.date = 1010;                             // Date after arrival: no negative apparent age
  EXPECT_EQ(http_current_age(in, 1002), 2);
  in.age_value = 30;  // a cache upstream held it 30 s
  EXPECT_EQ(http_current_age(in, 1102), 30 + 2 + 100);
  in.date.reset();
  in.age_value = 0;
  EXPECT_EQ(http_current_age(in, 1012), 2 + 10);
}

// s-maxage wins over max-age, and max-age wins over Expires. With neither directive, the lifetime
// is Expires minus Date, here one hour or 3600 s. Moving Date two hours on puts Expires before it,
// giving 0. No directive and no Expires give no lifetime at all.
TEST(HttpFreshness, SharedCacheOrderOfSources) {
  const time_t date = 784111777;
  const std::string later = "Sun, 06 Nov 1994 09:49:37 GMT";
  EXPECT_EQ(http_freshness_lifetime(cache_control_parse("max-age=60, s-maxage=5"), date, later), 5);
  EXPECT_EQ(http_freshness_lifetime(cache_control_parse("max-age=60"), date, later), 60);
  EXPECT_EQ(http_freshness_lifetime(cache_control_parse(""), date, later), 3600);
  // An Expires that is no date, or lies before Date, means already expired.
  EXPECT_EQ(http_freshness_lifetime(cache_control_parse(""), date, std::string_view("0")), 0);
  EXPECT_EQ(http_freshness_lifetime(cache_control_parse(""), date + 7200, later), 0);
  EXPECT_EQ(http_freshness_lifetime(cache_control_parse("public"), date, std::nullopt),
            std::nullopt);
}

}  // namespace

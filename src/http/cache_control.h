// What a message says about caching, read the way the HTTP caching rules read it: the
// Cache-Control list (any case, blanks around commas, quoted values), HTTP dates in their three
// forms, and the age and freshness lifetime a shared cache computes for a stored response. Pure
// functions of their arguments: no state, no lock.
#pragma once

#include <ctime>
#include <optional>
#include <string_view>

// The directives of one or more Cache-Control lines. A delta-seconds value that is not a number,
// or a directive given twice with different values, is taken as 0: the caching rules ask a cache
// to treat such a response as stale rather than guess. Values above 2^31 are cut to 2^31.
struct CacheControl {
  bool no_store = false;
  bool no_cache = false;    // also its qualified form no-cache="field": revalidate it all
  bool is_private = false;  // also private="field": a shared cache stores none of it
  bool is_public = false;
  bool must_revalidate = false;
  bool proxy_revalidate = false;
  bool only_if_cached = false;
  bool no_transform = false;
  std::optional<long> max_age;
  std::optional<long> s_maxage;
  std::optional<long> min_fresh;
  // How long past its expiry a response may still be served when its origin answers with an
  // error, or while it is revalidated in the background.
  std::optional<long> stale_if_error;
  std::optional<long> stale_while_revalidate;
  bool max_stale = false;               // present, with or without a value
  std::optional<long> max_stale_limit;  // its value; none: any staleness is accepted
};

// delta-seconds (digits only, cut to 2^31); none for anything else.
std::optional<long> delta_seconds_parse(std::string_view text);

// Adds the directives of one Cache-Control value to `into` (several lines add up).
void cache_control_read(std::string_view value, CacheControl& into);
CacheControl cache_control_parse(std::string_view value);

// An HTTP date in any of its three forms (IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", the
// obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and asctime "Sun Nov  6 08:49:37 1994"), as seconds
// since the epoch. None for anything else, impossible dates (31 Nov) included. A two-digit year
// that would lie more than 50 years after `now` is the previous century's. Neither the locale nor
// the time zone is consulted.
std::optional<time_t> http_date_parse(std::string_view text, time_t now);

// What the current age of a stored response is made of.
struct AgeInputs {
  std::optional<time_t> date;  // its Date line, when it had a valid one
  long age_value = 0;          // its Age line (0 when absent or invalid)
  time_t request_time = 0;     // when the request that brought it was sent
  time_t response_time = 0;    // when the response arrived
};

// The current age at `now`: the larger of the apparent age (arrival less Date) and the Age line
// corrected by the request's round trip, plus the time the response has been held since.
long http_current_age(const AgeInputs& in, time_t now);

// How long a response stays fresh for a shared cache: s-maxage, else max-age, else Expires less
// `date` (its Date line, or the time it arrived when it had none); an Expires that is not a valid
// date, like "0", means already expired. None when the response says nothing, leaving the
// lifetime to the administrator's rules.
std::optional<long> http_freshness_lifetime(const CacheControl& response, time_t date,
                                            std::optional<std::string_view> expires);

// Feeds arbitrary bytes to the cookie parser as one Cookie or Set-Cookie value. What Build writes
// must parse back to the same cookie (pairs, attributes, expiry and flags) and build to the same
// text again; an expiry the date reader accepts must be written in a form it reads back as the
// same date; nothing may read past the input, overflow or leak.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "core/options.h"
#include "policy/cookie_filter.h"

namespace {

void require(bool ok) {
  if (!ok) __builtin_trap();
}

bool same_time(const tm& a, const tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
         a.tm_wday == b.tm_wday && a.tm_hour == b.tm_hour && a.tm_min == b.tm_min &&
         a.tm_sec == b.tm_sec;
}

void check_round_trip(const std::string& value) {
  CookieHeader first(value);
  const std::string built = first.Build();
  require(built.empty() == first.pairs.empty());
  CookieHeader second(built);
  if (first.pairs.empty()) {
    require(second.pairs.empty());
    return;
  }
  require(second.pairs == first.pairs);
  require(second.domain == first.domain);
  require(second.path == first.path);
  require(second.version == first.version);
  require(second.flags == first.flags);
  require(second.has_expires == first.has_expires);
  if (first.has_expires) require(same_time(second.expires, first.expires));
  require(second.Build() == built);
}

void check_date(std::string_view text) {
  tm read{};
  if (!cookie_date_parse(text, &read)) return;
  const std::string written = cookie_date_format(read);
  tm again{};
  require(cookie_date_parse(written, &again));
  require(same_time(read, again));
  require(cookie_date_format(again) == written);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The parser logs every value it reads and every expiry it cannot; the fuzzer needs neither.
  options().log_level = 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  check_round_trip(value);
  check_date(value);
  return 0;
}

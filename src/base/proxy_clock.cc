#include "base/proxy_clock.h"

#include "core/options.h"

long utc_time(long* out) {
  long now = static_cast<long>(std::time(nullptr)) + gmtoffset;
  if (out) *out = now;
  return now;
}

time_t local_mktime(tm* t) {
  return std::mktime(t) - gmtoffset;
}

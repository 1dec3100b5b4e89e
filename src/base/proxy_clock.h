// The proxy's calendar clock: the time of day shifted by the configured offset from UTC, and
// the way back from a broken-down time. Reads gmtoffset, which is set at start-up only.
#pragma once

#include <ctime>

// The proxy's clock: the current time shifted by gmtoffset; also stored in
// *out when out is not null.
long utc_time(long* out);
// mktime of the broken-down local time, shifted back by gmtoffset.
time_t local_mktime(tm* t);

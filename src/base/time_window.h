// Calendar windows that rules are valid in: a partially specified time, the absolute and the
// recurring window tests over it, and the names of months and weekdays. No state, no lock.
#pragma once

#include <ctime>

// A partially specified calendar time; each component counts only when
// present. Units as in struct tm: years since 1900, month 0..11, day 1..31,
// weekday 0..6 from Sunday, hour 0..23, minute 0..59.
struct tm_partial {
  struct component {
    bool present = false;
    int value = 0;
  };
  component year, month, day, weekday, hour, minute;
};

// now between start and end compared as points in time over the present
// components (year, month, day, weekday, hour, minute); both ends inclusive.
bool in_absolutetimerange(const tm& now, const tm_partial& start, const tm_partial& end);
// Recurring window: year, month, day and weekday each within their bounds,
// and the time of day (hour and minute together) within its bounds. A
// cyclic bound whose end lies before its start wraps round: 22:00 to 06:00
// is the night, Friday to Monday the long weekend.
bool in_alltimerange(const tm& now, const tm_partial& start, const tm_partial& end);

// 1..12 -> "January".."December", 1..7 -> "Sunday".."Saturday", else "Invalid".
const char* month_name(int month);
const char* weekday_name(int day);

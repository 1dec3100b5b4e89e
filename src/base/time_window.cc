/*
 * Decides whether a struct tm lies inside a window bounded by two partial times, either as one
 * stretch of time or as a recurring one. The absolute test walks year, month, day, weekday and
 * hour in order and lets the first present component that differs decide each bound, falling back
 * to the minute. The recurring test checks each calendar component on its own and then the time of
 * day, letting a window whose end precedes its start wrap round.
 */
#include "base/time_window.h"

#include <array>

namespace {

// Start and end tests of one recurring component; an end before the start
// is a window that wraps round the cycle.
bool within_cycle(int now, const tm_partial::component& start, const tm_partial::component& end,
                  bool cyclic) {
  bool after_start = !start.present || now >= start.value;
  bool before_end = !end.present || now <= end.value;
  // Years are passed as not cyclic, so only month, day and weekday can wrap: months 10 to 1 match
  // November through February.
  if (cyclic && start.present && end.present && end.value < start.value)
    return after_start || before_end;
  return after_start && before_end;
}

bool after_daily_start(const tm& now, const tm_partial& start) {
  if (start.hour.present) {
    // A differing hour settles the start on its own; only an equal hour lets the minute count, so
    // a 9:30 start passes at 10:15.
    if (now.tm_hour != start.hour.value) return now.tm_hour > start.hour.value;
    return !start.minute.present || now.tm_min >= start.minute.value;
  }
  return !start.minute.present || now.tm_min >= start.minute.value;
}

bool before_daily_end(const tm& now, const tm_partial& end) {
  if (end.hour.present && now.tm_hour != end.hour.value) return now.tm_hour < end.hour.value;
  return !end.minute.present || now.tm_min <= end.minute.value;
}

bool daily_window_wraps(const tm_partial& start, const tm_partial& end) {
  bool minutes = start.minute.present && end.minute.present;
  if (start.hour.present && end.hour.present) {
    // With both hours given, 22 to 6 wraps; equal hours wrap only when both minutes are given and
    // reversed. One hour given and the other absent never wraps.
    if (end.hour.value != start.hour.value) return end.hour.value < start.hour.value;
    return minutes && end.minute.value < start.minute.value;
  }
  return !start.hour.present && !end.hour.present && minutes &&
         end.minute.value < start.minute.value;
}

// The calendar components in the order the absolute comparison walks them.
struct component_ref {
  const tm_partial::component& bound;
  int now;
};

}  // namespace

bool in_absolutetimerange(const tm& now, const tm_partial& start, const tm_partial& end) {
  auto calendar = [&now](const tm_partial& b) {
    return std::array<component_ref, 5>{{{b.year, now.tm_year},
                                         {b.month, now.tm_mon},
                                         {b.day, now.tm_mday},
                                         {b.weekday, now.tm_wday},
                                         {b.hour, now.tm_hour}}};
  };
  bool start_decided = false;
  for (const component_ref& c : calendar(start)) {
    if (!c.bound.present || c.now == c.bound.value) continue;
    // now below the first differing start component is before the window; above it, the lower
    // components no longer matter.
    if (c.now < c.bound.value) return false;
    start_decided = true;
    break;
  }
  if (!start_decided && start.minute.present && now.tm_min < start.minute.value) return false;

  for (const component_ref& c : calendar(end)) {
    if (!c.bound.present || c.now == c.bound.value) continue;
    // The first differing end component decides: with only an end of 17:00 set, 17:00 passes on
    // the minute and 18:05 fails on the hour.
    return c.now < c.bound.value;
  }
  return !end.minute.present || now.tm_min <= end.minute.value;
}

bool in_alltimerange(const tm& now, const tm_partial& start, const tm_partial& end) {
  if (!within_cycle(now.tm_year, start.year, end.year, false) ||
      !within_cycle(now.tm_mon, start.month, end.month, true) ||
      !within_cycle(now.tm_mday, start.day, end.day, true) ||
      !within_cycle(now.tm_wday, start.weekday, end.weekday, true))
    return false;
  bool after_start = after_daily_start(now, start);
  bool before_end = before_daily_end(now, end);
  if (daily_window_wraps(start, end)) return after_start || before_end;
  return after_start && before_end;
}

const char* month_name(int month) {
  static constexpr const char* names[] = {"January",   "February", "March",    "April",
                                          "May",       "June",     "July",     "August",
                                          "September", "October",  "November", "December"};
  return month >= 1 && month <= 12 ? names[month - 1] : "Invalid";
}

const char* weekday_name(int day) {
  static constexpr const char* names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
  return day >= 1 && day <= 7 ? names[day - 1] : "Invalid";
}

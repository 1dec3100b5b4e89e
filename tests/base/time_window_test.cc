#include "base/time_window.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

tm_partial::component at(int v) {
  return {true, v};
}

// Local calendar time for the tests: year as written, month 1..12.
tm when(int year, int month, int day, int hour, int minute, int weekday = 0) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_wday = weekday;
  return t;
}

tm_partial daily(int hour, int minute) {
  tm_partial p;
  p.hour = at(hour);
  p.minute = at(minute);
  return p;
}

TEST(AbsoluteTimeRange, LexicographicOverPresentComponents) {
  tm_partial start, end;
  start.year = at(108);
  start.month = at(2);
  start.day = at(10);
  start.hour = at(10);
  start.minute = at(0);
  end.year = at(108);
  end.month = at(2);
  end.day = at(12);
  end.hour = at(9);
  end.minute = at(30);
  struct Case {
    tm now;
    bool in;
  } cases[] = {
      {when(2008, 3, 11, 23, 59), true},   {when(2008, 3, 12, 9, 30), true},
      {when(2008, 3, 12, 9, 31), false},   {when(2008, 3, 10, 10, 0), true},
      {when(2008, 3, 10, 9, 59), false},   {when(2008, 3, 10, 11, 0), true},
      {when(2008, 2, 28, 12, 0), false},   {when(2008, 4, 1, 0, 0), false},
      {when(2007, 12, 31, 23, 59), false}, {when(2009, 1, 1, 0, 0), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(in_absolutetimerange(c.now, start, end), c.in)
        << c.now.tm_mon + 1 << "-" << c.now.tm_mday << " " << c.now.tm_hour << ":" << c.now.tm_min;
}

TEST(AbsoluteTimeRange, EmptyBoundsMatchEverything) {
  EXPECT_TRUE(in_absolutetimerange(when(2020, 1, 1, 0, 0), tm_partial{}, tm_partial{}));
}

struct RecurringCase {
  const char* label;
  tm_partial start, end;
  std::vector<std::pair<tm, bool>> probes;
};

TEST(RecurringTimeRange, Windows) {
  tm_partial weekday_fri, weekday_mon, month_nov, month_feb, year_2010, year_2005, min50, min10;
  weekday_fri.weekday = at(5);
  weekday_mon.weekday = at(1);
  month_nov.month = at(10);
  month_feb.month = at(1);
  year_2010.year = at(110);
  year_2005.year = at(105);
  min50.minute = at(50);
  min10.minute = at(10);
  tm_partial office_start = daily(9, 0), office_end = daily(17, 30);
  office_start.weekday = at(1);
  office_end.weekday = at(5);

  RecurringCase cases[] = {
      {"09:00-17:30",
       daily(9, 0),
       daily(17, 30),
       {{when(2020, 5, 5, 17, 30), true},
        {when(2020, 5, 5, 17, 31), false},
        {when(2020, 5, 5, 8, 59), false},
        {when(2020, 5, 5, 9, 0), true},
        {when(2021, 12, 25, 12, 0), true}}},
      {"22:00-06:00 across midnight",
       daily(22, 0),
       daily(6, 0),
       {{when(2020, 5, 5, 22, 0), true},
        {when(2020, 5, 5, 23, 59), true},
        {when(2020, 5, 6, 0, 0), true},
        {when(2020, 5, 6, 6, 0), true},
        {when(2020, 5, 6, 6, 1), false},
        {when(2020, 5, 6, 21, 59), false},
        {when(2020, 5, 6, 12, 0), false}}},
      {"22:30-22:10 wraps within its hour",
       daily(22, 30),
       daily(22, 10),
       {{when(2020, 5, 5, 22, 20), false},
        {when(2020, 5, 5, 22, 30), true},
        {when(2020, 5, 5, 22, 10), true},
        {when(2020, 5, 5, 3, 0), true}}},
      {"minute 50 to minute 10 of every hour",
       min50,
       min10,
       {{when(2020, 5, 5, 3, 55), true},
        {when(2020, 5, 5, 3, 5), true},
        {when(2020, 5, 5, 3, 30), false}}},
      {"Monday to Friday, 09:00-17:30",
       office_start,
       office_end,
       {{when(2020, 5, 4, 10, 0, 1), true},
        {when(2020, 5, 8, 17, 30, 5), true},
        {when(2020, 5, 9, 10, 0, 6), false},
        {when(2020, 5, 10, 10, 0, 0), false},
        {when(2020, 5, 6, 18, 0, 3), false}}},
      {"Friday to Monday",
       weekday_fri,
       weekday_mon,
       {{when(2020, 5, 8, 0, 0, 5), true},
        {when(2020, 5, 9, 0, 0, 6), true},
        {when(2020, 5, 10, 0, 0, 0), true},
        {when(2020, 5, 11, 0, 0, 1), true},
        {when(2020, 5, 12, 0, 0, 2), false},
        {when(2020, 5, 14, 0, 0, 4), false}}},
      {"November to February",
       month_nov,
       month_feb,
       {{when(2020, 11, 1, 0, 0), true},
        {when(2020, 1, 15, 0, 0), true},
        {when(2020, 2, 29, 0, 0), true},
        {when(2020, 3, 1, 0, 0), false},
        {when(2020, 10, 31, 0, 0), false}}},
      {"years never wrap",
       year_2010,
       year_2005,
       {{when(2012, 1, 1, 0, 0), false}, {when(2003, 1, 1, 0, 0), false}}},
      {"only a start",
       daily(12, 0),
       tm_partial{},
       {{when(2020, 1, 1, 11, 59), false}, {when(2020, 1, 1, 23, 59), true}}},
  };
  for (const RecurringCase& c : cases)
    for (const auto& [now, in] : c.probes)
      EXPECT_EQ(in_alltimerange(now, c.start, c.end), in)
          << c.label << " at " << now.tm_mon + 1 << "-" << now.tm_mday << " wday " << now.tm_wday
          << " " << now.tm_hour << ":" << now.tm_min;
}

TEST(CalendarNames, InRangeAndOut) {
  EXPECT_STREQ(month_name(1), "January");
  EXPECT_STREQ(month_name(12), "December");
  EXPECT_STREQ(month_name(0), "Invalid");
  EXPECT_STREQ(month_name(13), "Invalid");
  EXPECT_STREQ(weekday_name(1), "Sunday");
  EXPECT_STREQ(weekday_name(7), "Saturday");
  EXPECT_STREQ(weekday_name(0), "Invalid");
  EXPECT_STREQ(weekday_name(8), "Invalid");
}

}  // namespace

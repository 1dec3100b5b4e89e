// Intervals between two timevals, their order and their "hh:mm:ss.cc" text. No state, no lock.
#pragma once

#include <sys/time.h>

#include <cstdint>

// Time from a to b (b - a).
int64_t timeval_diff_us(const timeval& a, const timeval& b);
int64_t timeval_diff_ms(const timeval& a, const timeval& b);
// -1, 0 or 1 as a is before, equal to or after b.
int timeval_cmp(const timeval& a, const timeval& b);
// "hh:mm:ss.cc" of an interval (hours not wrapped at 24; a negative interval
// gets a leading '-').
char* timeval_to_string(const timeval* t);
// Milliseconds from `since` to now on the calendar clock.
long ms_since(const timeval& since);

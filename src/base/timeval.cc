/*
 * Computes microsecond and millisecond intervals between timevals, orders them, formats them as
 * heap text, and measures elapsed time against gettimeofday.
 */
#include "base/timeval.h"

#include <cstdio>

#include "base/c_string.h"

int64_t timeval_diff_us(const timeval& a, const timeval& b) {
  // Seconds are widened to 64 bits before the multiply; a={1,900000} and b={2,100000} give 200000.
  return (static_cast<int64_t>(b.tv_sec) - a.tv_sec) * 1000000 +
         (static_cast<int64_t>(b.tv_usec) - a.tv_usec);
}

int64_t timeval_diff_ms(const timeval& a, const timeval& b) {
  return timeval_diff_us(a, b) / 1000;
}

int timeval_cmp(const timeval& a, const timeval& b) {
  if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
  if (a.tv_usec != b.tv_usec) return a.tv_usec < b.tv_usec ? -1 : 1;
  return 0;
}

char* timeval_to_string(const timeval* t) {
  if (t == nullptr) return nullptr;
  int64_t us = static_cast<int64_t>(t->tv_sec) * 1000000 + t->tv_usec;
  const char* sign = us < 0 ? "-" : "";
  // Negating in unsigned also covers the most negative value; 3725.5 s prints "01:02:05.50", with
  // two digits of hundredths.
  uint64_t magnitude = us < 0 ? -static_cast<uint64_t>(us) : static_cast<uint64_t>(us);
  uint64_t seconds = magnitude / 1000000;
  char text[64];
  std::snprintf(text, sizeof text, "%s%.2llu:%.2llu:%.2llu.%.2llu", sign,
                static_cast<unsigned long long>(seconds / 3600),
                static_cast<unsigned long long>(seconds / 60 % 60),
                static_cast<unsigned long long>(seconds % 60),
                static_cast<unsigned long long>(magnitude % 1000000 / 10000));
  return heap_copy(text);
}

long ms_since(const timeval& since) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  // Seconds and microseconds are subtracted separately: from {10,999000} to {11,1000} is 1000 -
  // 998 = 2 ms.
  return (now.tv_sec - since.tv_sec) * 1000L + (now.tv_usec - since.tv_usec) / 1000L;
}

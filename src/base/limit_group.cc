#include "base/limit_group.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include "base/timeval.h"

LimitGroup::LimitGroup(unsigned rate_)
    : rate(rate_), quota(std::max(1, static_cast<int>(std::min(rate_ / 10, 0x7fffffffu)))) {}

unsigned LimitGroup::Allowance() {
  std::unique_lock<std::mutex> guard(lock);
  if (count == 0) {
    gettimeofday(&window_start, nullptr);
    return static_cast<unsigned>(quota);
  }
  long e = ms_since(window_start);
  unsigned allowed;
  if (e > 99 || e < 0) {
    allowed = static_cast<unsigned>(quota);
  } else if (count < quota) {
    guard.unlock();
    sched_yield();
    return static_cast<unsigned>(quota - count);
  } else {
    // Sleeping with the lock held is deliberate: the other members of the
    // group queue behind us and all start on the fresh window together.
    usleep(static_cast<useconds_t>(100000 - e * 1000));
    allowed = static_cast<unsigned>(quota);
  }
  count = 0;
  gettimeofday(&window_start, nullptr);
  guard.unlock();
  sched_yield();
  return allowed;
}

void LimitGroup::Incr(int bytes) {
  std::lock_guard<std::mutex> guard(lock);
  count += bytes;
}

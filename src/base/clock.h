// The one monotonic clock that deadlines and waits are measured on. No state and no lock: a wall
// clock change (NTP step, date) must never stretch or cut short a wait, so nothing that measures a
// duration reads the calendar time.
#pragma once

#include <chrono>

// Milliseconds on the monotonic clock; only differences between two readings mean anything.
inline long long monotonic_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

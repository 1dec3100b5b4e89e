// LimitGroup: a bandwidth allowance shared by the sockets attached to it, handed out in windows.
// Its mutex guards count and window_start; being an Atom, its references change under atomlock.
#pragma once

#include <sys/time.h>

#include <mutex>

#include "base/atom.h"

// A bandwidth limit shared by every socket attached to it: `rate` bytes per
// second, handed out in windows of 100 ms.
class LimitGroup : public Atom {
 public:
  explicit LimitGroup(unsigned rate);

  // Bytes the caller may move now. When the current window is spent this
  // sleeps until it ends, holding the group's lock, so that every member of
  // the group waits for the same window.
  unsigned Allowance();
  // Charges bytes moved to the current window.
  void Incr(int bytes);

  const unsigned rate;
  int count = 0;
  // Bytes per window. At least 1, so that a rate below 10 bytes a second
  // still limits instead of turning into "unlimited" (0).
  const int quota;
  struct timeval window_start {};
  std::mutex lock;
};

// The words the body movers and their callers share: which way a body goes (http/sides.h), how it
// may travel, and the most a Filebuf holds. Constants only: no state, no lock.
#pragma once

#include <climits>
#include <cstddef>

#include "http/sides.h"

// How a streamed body may travel. Only a body that nothing on its way reads or changes (no
// filter, scan or cache copy wants its bytes) may pass socket to socket inside the kernel, and
// then only between plain sockets without bandwidth groups; any other goes through user space.
enum class BodyPassage {
  in_user_space,
  unmodified,
};

// Most bytes of a body a Filebuf is ever asked to hold: it counts its size in an int and grows
// in 64 KiB steps.
constexpr size_t NET_BODY_HOLD_MAX = INT_MAX - 2 * 65536;

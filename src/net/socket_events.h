// What a Socket tells the observers attached to it: the event bits and the record of one
// observer. The list itself is the Socket's, used by one thread at a time like the Socket.
#pragma once

// Event bits of observers.
enum : int {
  SOCKET_EVENT_READ = 1,   // bytes delivered by a read
  SOCKET_EVENT_WRITE = 2,  // bytes accepted by a write
  SOCKET_EVENT_ERROR = 4,  // a read or write failed (len -1, buf null)
  // Not an event: set beside READ or WRITE by an observer that only looks at
  // len. Bytes may then pass the socket without entering user space, and the
  // observer sees them with buf null.
  SOCKET_OBSERVE_COUNT_ONLY = 8,
};

// An observer sees the bytes of the events in its mask. A write that only
// pushed queued bytes reports len (unsigned)-1 and no new bytes, so an
// observer of writes must check len before touching buf. Returning -1 makes
// the read or write that called it return -1.
using SocketObserverFn = int (*)(void* arg, unsigned len, const char* buf);

struct SocketCallBack {
  SocketObserverFn fn = nullptr;
  int id = 0;
  int mask = 0;
  void* arg = nullptr;
};

// What the socket, splice and socket-option tests share: connected descriptor pairs made with
// system calls, a wait for readable bytes, data whose every offset can be told apart, and an
// observer that records what a socket tells it. No shared state, no lock.
#pragma once

#include <cstddef>
#include <string>

namespace qvtest {

// Both ends of one connection; -1 on both when it could not be made.
struct Connection {
  int mine = -1;
  int peer = -1;
};

// A local stream pair.
Connection unix_pair();
// A TCP connection over loopback (its listener is closed once the connection is accepted).
Connection tcp_pair();

// Whether `fd` has something to read within five seconds.
bool wait_readable(int fd);

// n bytes whose pattern does not repeat within a pipe's or a buffer's size, so that a byte
// out of place or missing shows.
std::string pattern(size_t n);

// What a socket observer is told.
struct Recorder {
  std::string bytes;
  int calls = 0;
  int errors = 0;
  int pushes = 0;  // write events without new bytes
  int answer = 0;  // what the observer answers: 0 goes on, -1 refuses
};

// A socket observer that fills the Recorder given as its argument: bytes are appended, an
// error (len -1, no buffer) and a push (len -1 with a buffer) are counted apart.
int record(void* arg, unsigned len, const char* buf);

}  // namespace qvtest

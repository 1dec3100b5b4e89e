// Passing bytes from one socket to another inside the kernel: SplicePipe, the pipe they pass
// through (Socket::SpliceIn fills it, Socket::SpliceOut empties it), and SigpipeHold, which keeps
// the signal a vanished peer raises away from the splicing thread. A pipe is used by one thread
// at a time and has no lock.
#pragma once

#include <signal.h>

#include <cstddef>

// A pipe that carries bytes from one socket to another inside the kernel:
// Socket::SpliceIn fills it, Socket::SpliceOut empties it. Made once for the
// thread that uses it and kept; closed on destruction.
class SplicePipe {
 public:
  SplicePipe() = default;
  ~SplicePipe();
  SplicePipe(const SplicePipe&) = delete;
  SplicePipe& operator=(const SplicePipe&) = delete;

  // Makes the pipe, asking the kernel for room for `size` bytes (it keeps
  // its default when it refuses); true when a pipe is open.
  bool Open(int size);
  // Throws away what the pipe holds by replacing it with an empty one of
  // the same room, so that bytes of a broken transfer never reach the next.
  bool Reset();
  bool is_open() const { return read_end_ >= 0; }
  std::size_t held() const { return held_; }
  std::size_t capacity() const { return capacity_; }

 private:
  friend class Socket;
  void Close();
  int read_end_ = -1;
  int write_end_ = -1;
  std::size_t capacity_ = 0;
  std::size_t held_ = 0;
};

// Holds SIGPIPE back from the calling thread while it lives. splice() cannot
// be told not to raise it when the peer has gone, so a thread that splices
// into sockets holds it and Socket::SpliceOut takes back the one its failure
// raised: a vanished peer shows up as EPIPE only, as with every other write.
class SigpipeHold {
 public:
  SigpipeHold();
  ~SigpipeHold();
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

 private:
  sigset_t saved_{};
  bool held_ = false;
};

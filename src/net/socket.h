// Socket: one TCP conversation with read-ahead and output buffers, observers,
// byte counters, optional bandwidth groups and an optional TLS client session;
// SplicePipe, the kernel pipe through which bytes pass from one socket to
// another without entering user space; LimitGroup, the bandwidth counter
// sockets share; Atom, the reference-counted base of shared objects; and the
// small socket-option helpers.
// A Socket remembers the descriptor modes and options it set (O_NONBLOCK, TCP_NODELAY, TCP_CORK)
// and the values it read once (socket type, send buffer, segment size), so a request does not
// ask the kernel again for what the socket already knows.
// Locks: a Socket is used by one thread at a time and has none, and so is a
// SplicePipe. A LimitGroup's mutex guards its count and window_start.
// Reference counts of Atoms change only under atomlock.
#pragma once

#include <openssl/types.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "core/extension_point.h"

class Filebuf;

// Reference-counted base of objects shared between connections (bandwidth
// groups, statistics sets). The creator holds the first reference.
class Atom {
 public:
  Atom() = default;
  Atom(const Atom&) = delete;
  Atom& operator=(const Atom&) = delete;
  // Destroying an object that is still referenced is a fatal assertion.
  virtual ~Atom();

  // Both are called with atomlock held. New adds a reference and returns the
  // object; Delete removes one and tells whether it was the last.
  Atom* New();
  bool Delete();
  int References() const { return count; }

 private:
  int count = 1;
};

extern std::mutex atomlock;

// Takes a reference under atomlock; null is allowed and returned as is.
Atom* atom_hold(Atom* atom);
// Drops a reference under atomlock and destroys the object when it was the
// last one; null is allowed.
void atom_release(Atom* atom);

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

// Longest line GetLine accepts by default, line feed included.
constexpr unsigned SOCKET_MAX_LINE = 65536;
// Seconds a blocking send waits for the peer to take more bytes until the
// connection's own time-out is given to the socket.
constexpr int SOCKET_SEND_TIMEOUT = 60;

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

struct SslFree {
  void operator()(SSL* ssl) const;
};
struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const;
};

class Socket {
 public:
  Socket();
  explicit Socket(int fd);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Reads up to len bytes into buf, buffered bytes first; len -1 only reads
  // ahead into the input buffer. timeout in seconds; -1 does not wait first.
  // Returns the bytes delivered, 0 on time-out or end of stream, -1 on error
  // or when an observer refused.
  int Read(char* buf, int len, int timeout = -1);
  // Read(nullptr, -1, ...) with the wait in milliseconds.
  int ReadAhead(int timeout_ms);
  // One line, line feed (and carriage return) included, cut to len - 1
  // characters and NUL-terminated; the rest of a longer line is dropped.
  // len -1 drops the line. A line longer than max_line bytes is refused
  // with -1 (errno EMSGSIZE) and left buffered.
  int GetLine(char* buf, int len, int timeout = -1, unsigned max_line = SOCKET_MAX_LINE);
  // Sends or queues len bytes; len -1 only pushes queued bytes. Returns the
  // bytes sent now, 0, or -1 (also when the bytes were queued after EAGAIN).
  int Write(const char* buf, int len);
  // printf into a scratch area of 8192 bytes (longer results are cut),
  // TCP_NODELAY on, then Write.
  int PutSock(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Write of the whole buffer, then Flush; returns Write's result.
  int WriteFilebuf(const Filebuf* fb);
  // Unfreezes and sends everything queued in blocking mode, unless the
  // connection failed; whatever could not be sent is dropped. Returns 0 when
  // the queue went out, -1 when bytes were dropped.
  int Flush();
  // How long a blocking send (and so a Flush) waits for the peer to take
  // more bytes, in seconds; below 1 means SOCKET_SEND_TIMEOUT. A peer that
  // takes nothing for that long is given up: the socket becomes `failed`.
  void Set_send_timeout(int seconds);
  int Get_send_timeout() const { return send_timeout; }
  // Puts len bytes back in front of the input buffer.
  void PushFront(const char* buf, unsigned len);
  void Freeze(bool on) { frozen = on; }
  bool Frozen() const { return frozen; }
  // on: blocking mode; off: non-blocking. The mode is what the socket's own
  // reads and writes do; costs no system call (see ApplyMode).
  void Blocking(bool on);
  // Makes the descriptor's O_NONBLOCK flag match the mode, for code that
  // reads or writes the descriptor itself; a flag already right is not set
  // again. Once a descriptor is a Socket's, only the Socket changes that flag
  // (a TLS handshake through Encrypt included). Reads and writes of a plain socket in non-blocking
  // mode pass MSG_DONTWAIT instead, so its descriptor stays blocking whatever the mode and
  // switching modes costs nothing; a TLS session reads and writes the descriptor itself, so it is
  // switched (once per change) before it does.
  void ApplyMode();
  // TCP_NODELAY / TCP_CORK as set_nodelay / net_set_cork, remembered: a value
  // the socket already has is not set again (except TCP_NODELAY on while
  // corked, which also pushes out what the cork holds).
  int NoDelay(bool on);
  int Cork(bool on);
  // SO_SNDBUF and TCP_MAXSEG, read once per socket (-1 when unknown).
  int SendBufferSize();
  int SegmentSize();
  void Set_timeout(int seconds) { timeout = seconds; }
  int Get_timeout() const { return timeout; }
  void Set_start();
  // Milliseconds since `start`.
  long Get_delay() const;
  // Attaches the bandwidth groups charged for reads and writes (null for
  // unlimited), taking a reference on each and dropping the old ones.
  void SetRate(LimitGroup* read, LimitGroup* write);
  // 0 = read group, 1 = write group: bytes allowed for the next operation,
  // 0 for unlimited.
  unsigned Throttle(int which);
  // Mode 1 starts a TLS client session towards `host` (a name or an address
  // literal) and verifies the server's certificate for it, unless the host
  // is exempted from verification. Anything else fails.
  bool Encrypt(int mode, const char* host);

  int CallBackAdd(SocketObserverFn fn, void* arg, int mask);
  void CallBackRemove(int id);
  void CallBackMaskSet(int id, int mask);
  int CallBackMaskGet(int id);
  // Calls every observer whose mask shares a bit with event, in order of
  // registration; -1 at the first that refuses, else 0.
  int CallBackEvent(int event, unsigned len, const char* buf);

  // Whether bytes may pass this socket without entering user space: a plain
  // (not TLS) open descriptor, no bandwidth group, not frozen, and no
  // observer that needs the bytes themselves.
  bool Spliceable() const;
  // Moves at most `max` bytes, and no more than the pipe has room for, into
  // the pipe without waiting: what the input buffer holds first (the pipe
  // takes a copy of it, no other user-space buffer does), then from the
  // kernel's receive queue. Read observers see the bytes (buf null for those
  // that never entered user space). Returns the bytes moved, 0 at the end of
  // the stream, -1 with errno: EAGAIN when nothing can move now (nothing
  // came, or the pipe has no free page), ECANCELED when an observer refused
  // (the bytes are in the pipe and must not go on), EINVAL when this socket
  // or the pipe cannot splice.
  ssize_t SpliceIn(SplicePipe& pipe, std::size_t max);
  // Moves what the pipe holds to the peer; waits only when the descriptor is
  // in blocking mode. Write observers see the count (buf null). Returns the
  // bytes moved, -1 with errno: EAGAIN when the peer has no room, EBUSY while
  // the output queue holds bytes (they go first, by Write), EINVAL as for
  // SpliceIn; any other failure marks the socket failed. A peer that went
  // away is EPIPE, and the SIGPIPE it raised is taken back when a
  // SigpipeHold is in force.
  ssize_t SpliceOut(SplicePipe& pipe);

  // Appends the input (0) or output (1) buffer to fb, frees that buffer and
  // returns the byte count.
  unsigned XfertoFilebuf(Filebuf* fb, int which);

  // Buffer rule: a block of capacity c with n <= c is kept when c < n + 65536
  // or c is no more than the retained size (see Clear); n 0 empties like
  // Clear; otherwise it is reallocated to n rounded up to 64 KiB.
  void Resize(unsigned n, int which);
  // Empties a buffer; a block above the retained size is freed, a smaller one
  // kept. The retained size is 64 KiB, or one read of BLOCKSIZE bytes rounded
  // up to 64 KiB when that is more, so that reading a request never
  // reallocates a buffer of a kept-alive connection.
  void Clear(int which);
  // Frees the input and output blocks when they hold nothing, so an idle
  // connection costs no buffer memory until it is used again.
  void ReleaseIdleBuffers();

  bool encrypted = false;
  int next_callback_id = 0;
  unsigned in_capacity = 0;
  unsigned out_capacity = 0;
  char* in_data = nullptr;
  char* out_data = nullptr;
  std::list<SocketCallBack> callbacks;
  std::unique_ptr<SSL, SslFree> ssl;
  std::unique_ptr<SSL_CTX, SslCtxFree> ssl_ctx;
  int timeout;
  int send_timeout = SOCKET_SEND_TIMEOUT;
  struct timeval start {};
  LimitGroup* read_limit = nullptr;
  LimitGroup* write_limit = nullptr;
  int fd = -1;
  unsigned in_len = 0;
  unsigned out_len = 0;
  // 64-bit: one long download or tunnel passes 2 GiB easily.
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  bool frozen = false;
  bool failed = false;

 private:
  // A remembered mode or option: not known yet, off or on.
  enum class Known : signed char { unknown, off, on };
  enum class Mode : signed char { unknown, blocking, nonblocking };
  // Flags for a plain send or recv in the current mode, after making the
  // descriptor fit a blocking one.
  int PlainIoFlags();
  void SetDescriptorMode(Mode wanted);
  bool IsTcp();
  int TcpOption(int option, bool on, const char* what, Known& current);
  int CachedOption(int level, int option, int& cached);
  // Result of waiting before a read: go on with the read, or return `result`.
  struct WaitOutcome {
    bool go_on;
    int result;
  };
  WaitOutcome WaitReadable(long long timeout_ms);
  // Read with the wait in milliseconds (-1: none).
  int ReadWaiting(char* buf, int len, long long timeout_ms);
  // One system (or TLS) read of at most n bytes into dst; -1 with errno set
  // on failure. deadline_ms is the poll budget for TLS records that carry
  // no application data (-1: none).
  int RawRead(char* dst, unsigned n, long long deadline_ms);
  int RawWrite(const char* src, unsigned n);
  // After a send that would block: in blocking mode the send time-out ran
  // out, so the peer is given up; otherwise later writes block (with that
  // time-out).
  void WouldBlock();
  void ApplySendTimeout();
  int WriteFresh(const char* buf, int len);
  int WriteQueued(const char* buf, int len);
  void Append(const char* src, unsigned len, int which);
  void DropFront(unsigned n, int which);
  SocketCallBack& FindCallBack(int id, const char* operation);
  void CloseTls();

  Mode mode_ = Mode::unknown;     // as Blocking() last asked; unknown: the descriptor's own
  Mode fd_mode_ = Mode::unknown;  // the descriptor's O_NONBLOCK as last set here
  Known tcp_ = Known::unknown;    // a TCP stream socket
  Known nodelay_ = Known::unknown;
  Known cork_ = Known::off;  // descriptors come uncorked; only this class corks them
  int send_buffer_ = -1;
  int segment_size_ = -1;
};

// A destroyed socket's byte counters go here, where the statistics and the performance log
// plug in.
extern ExtensionPoint<void(std::uint64_t bytes_in, std::uint64_t bytes_out)> socket_bytes;

// Socket-option helpers; each takes a descriptor.
// TCP_NODELAY on/off for TCP sockets (others are left alone and give 0);
// fd < 1 gives -1; failure logs and gives -errno.
int set_nodelay(int fd, bool on);
// TCP_CORK likewise.
int net_set_cork(int fd, bool on);
// Close resets the connection at once.
void net_linger_off(int fd);
// SO_TYPE, or -errno.
int net_get_sock_type(int fd);
// Blocking (on) or non-blocking mode for stream sockets; others and fd < 0
// give 0; failure logs and gives errno.
int net_blocking(int fd, bool on);
// Bytes readable (FIONREAD) / still in the send queue (TIOCOUTQ): 1 when
// n > 0, 0 when none, -1 for fd < 1, -errno on failure (n = 0).
int net_get_unread(int fd, unsigned long& n);
int net_get_unsent(int fd, unsigned long& n);
// SO_ERROR of the socket (0 = none), logged with where:line when set.
int net_get_error(int fd, const char* where, int line);

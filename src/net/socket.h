// Socket: one TCP conversation with read-ahead and output buffers, observers,
// byte counters, optional bandwidth groups and an optional TLS client session.
// Its observer list lives in socket_observers.cc, its TLS session in socket_tls.cc and its
// splicing half in splice.cc.
// A Socket remembers the descriptor modes and options it set (O_NONBLOCK, TCP_NODELAY, TCP_CORK)
// and the values it read once (socket type, send buffer, segment size), so a request does not
// ask the kernel again for what the socket already knows.
// Locks: a Socket is used by one thread at a time and has none.
#pragma once

#include <openssl/types.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

#include "core/extension_point.h"
#include "net/socket_events.h"

class Filebuf;
class LimitGroup;
class SplicePipe;

// Longest line GetLine accepts by default, line feed included.
constexpr unsigned SOCKET_MAX_LINE = 65536;
// Seconds a blocking send waits for the peer to take more bytes until the
// connection's own time-out is given to the socket.
constexpr int SOCKET_SEND_TIMEOUT = 60;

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
  // kept. The retained size is 64 KiB, or one read of block_size bytes rounded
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

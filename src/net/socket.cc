/*
 * Wraps one descriptor, plain or TLS, with an input and an output buffer, each held in an
 * anonymous mapping sized in whole 64 KiB steps. Reads go through ReadWaiting: it waits with poll,
 * serves buffered bytes first, then reads from the descriptor at most one block or the read
 * group's allowance. Writes send at once while nothing is queued, otherwise behind the queue;
 * Flush drains it in blocking mode. mode_ is the wanted blocking mode and fd_mode_ the
 * descriptor's last known one: plain sockets get non-blocking per call (MSG_DONTWAIT), TLS and
 * pipes through the descriptor flag. TCP options and buffer sizes are remembered to avoid repeated
 * system calls.
 */
#include "net/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/clock.h"
#include "base/compat.h"
#include "base/filebuf.h"
#include "base/limit_group.h"
#include "base/timeval.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/options.h"
#include "net/socket_options.h"
#include "net/ssl.h"

namespace {

// Every buffer capacity is a whole multiple of this step.
constexpr unsigned kBufferStep = 65536;
// PutSock output beyond this, less one byte, is cut off.
constexpr int kPutSockScratch = 8192;

const char* error_text(int err) {
  return wsa_strerror(err);
}

// Rounds up to whole steps: 70000 gives 131072, 0 gives 0. Near UINT_MAX the sum wraps and the
// result is smaller than n, which Resize checks.
unsigned round_up_step(unsigned n) {
  return (n + kBufferStep - 1) / kBufferStep * kBufferStep;
}

// Bytes asked for by one read: the block_size option, or 8192 when it is not positive.
unsigned read_block() {
  return static_cast<unsigned>(options().block_size > 0 ? options().block_size : 8192);
}

// The largest empty block a buffer keeps: one step, or what one read needs when that is more.
// Buffer blocks are mappings of their own (their sizes are whole steps, so whole pages): a block
// freed when a connection goes idle gives its pages back to the system at once, where a heap
// block would leave a resident hole between the records of the connections that stay, about
// 5 KiB for every parked connection. A kept-alive connection keeps its block, so the request
// path makes none of these calls.
char* block_resize(char* data, unsigned old_size, unsigned new_size) {
  // With no block yet a new mapping is made; otherwise mremap may move it, so callers must keep
  // the returned pointer. old_size must be the mapped size.
  void* block = data == nullptr ? mmap(nullptr, new_size, PROT_READ | PROT_WRITE,
                                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                : mremap(data, old_size, new_size, MREMAP_MAYMOVE);
  return block == MAP_FAILED ? nullptr : static_cast<char*>(block);
}

// Resets pointer and capacity, so a second call does nothing.
void block_free(char*& data, unsigned& capacity) {
  if (data != nullptr) munmap(data, capacity);
  data = nullptr;
  capacity = 0;
}

// With the default 8192-byte block this is 65536; a 100000-byte block makes it 131072.
unsigned retained_capacity() {
  return std::max(kBufferStep, round_up_step(read_block()));
}

// Polls fd for `events` until something is reported or deadline_ms (steady
// clock) passes, repeating after signals. Returns poll's result.
int poll_until(int fd, short events, long long deadline_ms, short& revents) {
  struct pollfd p {};
  p.fd = fd;
  p.events = events;
  for (;;) {
    // The time left is recomputed on each pass, so signals do not stretch the deadline; a passed
    // deadline gives one poll that does not wait, and the clamp keeps the value within int.
    long long left = std::max(0LL, deadline_ms - monotonic_ms());
    int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    revents = p.revents;
    return r;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Socket: life cycle

Socket::Socket() : Socket(-1) {}

// Stamps the start time and applies the send time-out; with fd -1 no socket option is set.
Socket::Socket(int fd_) : timeout(options().client_pool_timeout), fd(fd_) {
  Set_start();
  ApplySendTimeout();
}

Socket::~Socket() {
  if (!failed) Flush();
  // The TLS session says goodbye before the descriptor is closed: once
  // closed, the number may already belong to another thread's connection.
  if (encrypted) CloseTls();
  // Only after the flush and the TLS close, so no bytes are written to a reused number.
  if (fd != -1) close(fd);
  block_free(in_data, in_capacity);
  block_free(out_data, out_capacity);
  // Releases the socket's holds on both limit groups.
  SetRate(nullptr, nullptr);
  // The byte totals are reported once, when the socket goes.
  socket_bytes.notify(bytes_in, bytes_out);
}

ExtensionPoint<void(std::uint64_t bytes_in, std::uint64_t bytes_out)> socket_bytes;

void Socket::Set_start() {
  gettimeofday(&start, nullptr);
}

// Milliseconds since the last Set_start.
long Socket::Get_delay() const {
  return ms_since(start);
}

void Socket::Set_send_timeout(int seconds) {
  // Zero or negative means SOCKET_SEND_TIMEOUT; an unchanged value skips the setsockopt.
  int wanted = seconds > 0 ? seconds : SOCKET_SEND_TIMEOUT;
  if (wanted == send_timeout) return;
  send_timeout = wanted;
  ApplySendTimeout();
}

// The kernel enforces the limit on every blocking send, TLS records
// included, so no write can hold a worker longer than that while the peer
// takes nothing.
void Socket::ApplySendTimeout() {
  if (fd < 0) return;
  struct timeval tv {};
  tv.tv_sec = send_timeout;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Called after a write reported EAGAIN, with the unsent bytes already queued. An unknown wanted
// mode is read from the descriptor's O_NONBLOCK flag. In blocking mode EAGAIN means SO_SNDTIMEO
// ran out, so the socket is marked failed; in non-blocking mode the socket switches to blocking,
// so the next write (Flush) waits, at most the send time-out.
void Socket::WouldBlock() {
  Mode mode = mode_;
  if (mode == Mode::unknown) {
    int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
    mode = flags >= 0 && !(flags & O_NONBLOCK) ? Mode::blocking : Mode::nonblocking;
  }
  if (mode == Mode::blocking) {
    putlog(LOG_WARNING | LOG_NETWORK, "[socket write] peer took nothing for %d seconds",
           send_timeout);
    failed = true;
    return;
  }
  Blocking(true);
}

void Socket::Blocking(bool on) {
  if (fd < 0) return;
  // Records the wanted mode only; the descriptor follows later, in PlainIoFlags or ApplyMode.
  mode_ = on ? Mode::blocking : Mode::nonblocking;
}

void Socket::ApplyMode() {
  // For TLS and descriptors that are not sockets, which have no per-call flag, the descriptor's
  // own flag is made to match.
  if (mode_ != Mode::unknown) SetDescriptorMode(mode_);
}

void Socket::SetDescriptorMode(Mode wanted) {
  if (fd < 0 || wanted == fd_mode_) return;
  // FIONBIO changes O_NONBLOCK alone in one call, without reading the other flags first.
  int on = wanted == Mode::nonblocking ? 1 : 0;
  // A failed ioctl leaves the state unknown, so the next call tries again.
  fd_mode_ = ioctl(fd, FIONBIO, &on) == 0 ? wanted : Mode::unknown;
}

int Socket::PlainIoFlags() {
  // Non-blocking is asked per call, leaving the descriptor's flag alone; blocking needs the flag
  // itself cleared, or the descriptor would still return EAGAIN.
  if (mode_ == Mode::nonblocking) return MSG_DONTWAIT;
  if (mode_ == Mode::blocking) SetDescriptorMode(Mode::blocking);
  return 0;
}

// ---------------------------------------------------------------------------
// Buffers

void Socket::Resize(unsigned n, int which) {
  // which 0 is the input buffer, any other value the output buffer. The length becomes n, growing
  // or shrinking the block.
  char*& data = which ? out_data : in_data;
  unsigned& capacity = which ? out_capacity : in_capacity;
  unsigned& length = which ? out_len : in_len;
  if (n == 0) {
    Clear(which);
    return;
  }
  // The block is kept when n fits and the surplus is under one step or the block is no larger than
  // the retained size. Example: capacity 262144, n 1000, retained 65536: neither holds, so it is
  // remapped down to 65536; mremap keeps the contents that still fit.
  if (data && n <= capacity && (capacity - n < kBufferStep || capacity <= retained_capacity())) {
    length = n;
    return;
  }
  unsigned wanted = round_up_step(n);
  if (wanted < n) FATAL_ASSERT("src/socket", "Resize");
  char* block = block_resize(data, capacity, wanted);
  if (!block) FATAL_ASSERT("src/socket", "Resize");
  data = block;
  capacity = wanted;
  length = n;
}

void Socket::Clear(int which) {
  char*& data = which ? out_data : in_data;
  unsigned& capacity = which ? out_capacity : in_capacity;
  (which ? out_len : in_len) = 0;
  // A block of at most the retained size stays mapped for reuse; a larger one is unmapped.
  if (capacity > retained_capacity()) block_free(data, capacity);
}

void Socket::ReleaseIdleBuffers() {
  // Unlike Clear, this frees even a block of retained size, as long as its buffer is empty.
  if (in_len == 0) block_free(in_data, in_capacity);
  if (out_len == 0) block_free(out_data, out_capacity);
}

void Socket::Append(const char* src, unsigned len, int which) {
  if (len == 0) return;
  unsigned old = which ? out_len : in_len;
  // Resize may move the block, so the data pointer is read only after it.
  Resize(old + len, which);
  std::memcpy((which ? out_data : in_data) + old, src, len);
}

void Socket::DropFront(unsigned n, int which) {
  char* data = which ? out_data : in_data;
  unsigned length = which ? out_len : in_len;
  if (n >= length) {
    Clear(which);
    return;
  }
  // Keeps the remaining bytes at the front; the Resize after it may then shrink the block.
  std::memmove(data, data + n, length - n);
  Resize(length - n, which);
}

void Socket::PushFront(const char* buf, unsigned len) {
  if (len == 0) return;
  unsigned old = in_len;
  // The bytes go before whatever is buffered, so the next read returns them first.
  Resize(old + len, 0);
  std::memmove(in_data + len, in_data, old);
  std::memcpy(in_data, buf, len);
}

unsigned Socket::XfertoFilebuf(Filebuf* fb, int which) {
  char*& data = which ? out_data : in_data;
  unsigned& length = which ? out_len : in_len;
  unsigned count = length;
  if (count > 0) fb->Add(data, count);
  // The block is unmapped whatever its size; the count of bytes moved is returned.
  block_free(data, which ? out_capacity : in_capacity);
  length = 0;
  return count;
}

// ---------------------------------------------------------------------------
// Bandwidth

void Socket::SetRate(LimitGroup* read, LimitGroup* write) {
  // Hold the new groups first, so that re-attaching the same group never
  // lets its count touch zero in between.
  atom_hold(read);
  atom_hold(write);
  atom_release(read_limit);
  atom_release(write_limit);
  // The socket holds each group it points to from here until the next SetRate, the destructor's
  // included.
  read_limit = read;
  write_limit = write;
}

unsigned Socket::Throttle(int which) {
  LimitGroup* group = which ? write_limit : read_limit;
  // 0, which every caller here reads as no limit.
  return group ? group->Allowance() : 0;
}

// ---------------------------------------------------------------------------
// Reading

Socket::WaitOutcome Socket::WaitReadable(long long timeout_ms) {
  Blocking(true);
  short revents = 0;
  int r = poll_until(fd, POLLIN | POLLERR | POLLHUP, monotonic_ms() + timeout_ms, revents);
  if (r == 0) {
    if (in_len == 0) return {false, 0};
  } else if (r > 0) {
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
      failed = true;
      // A peer that hung up after sending still gets its last bytes read.
      unsigned long unread = 0;
      int readable = (revents & POLLIN) ? net_get_unread(fd, unread) : 0;
      if (in_len == 0 && readable <= 0) return {false, -1};
    }
    // Plain input needs no count first: a peer that closed makes the read itself return 0.
  } else if (in_len == 0) {
    return {false, -1};
  }
  // After the wait the socket reads in non-blocking mode, taking only what has arrived.
  Blocking(false);
  return {true, 0};
}

// Returns bytes read, 0 at the end of input, or -1 with errno. A TLS read wanting more is waited
// on with poll until deadline_ms; with deadline -1 it gives EAGAIN at once. TLS protocol errors
// are logged and read as ECONNRESET.
int Socket::RawRead(char* dst, unsigned n, long long deadline_ms) {
  if (!encrypted) {
    int flags = PlainIoFlags();
    for (;;) {
      ssize_t k = flags != 0 ? recv(fd, dst, n, flags) : read(fd, dst, n);
      if (k < 0 && errno == ENOTSOCK) {
        // Not a socket (a pipe): only its own flag can make a read non-blocking.
        ApplyMode();
        flags = 0;
        continue;
      }
      if (k < 0 && errno == EINTR) continue;
      return static_cast<int>(k);
    }
  }
  ApplyMode();
  for (;;) {
    ERR_clear_error();
    int k = SSL_read(ssl.get(), dst, static_cast<int>(n));
    if (k > 0) return k;
    int err = SSL_get_error(ssl.get(), k);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // Records without application data (a TLS 1.3 session ticket) wake
      // poll too; keep waiting within the caller's time limit.
      short revents = 0;
      short events = err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
      if (deadline_ms >= 0 && poll_until(fd, events, deadline_ms, revents) > 0 &&
          !(revents & (POLLERR | POLLNVAL)))
        continue;
      errno = EAGAIN;
      return -1;
    }
    if (err == SSL_ERROR_SYSCALL && errno != 0) return -1;
    ssl_log_errors("SSL_read");
    errno = ECONNRESET;
    return -1;
  }
}

int Socket::Read(char* buf, int len, int timeout_s) {
  // Seconds become milliseconds; -1 means no wait before the read.
  return ReadWaiting(buf, len, timeout_s == -1 ? -1 : timeout_s * 1000LL);
}

int Socket::ReadAhead(int timeout_ms) {
  // Reads once into the input buffer, after waiting up to timeout_ms.
  return ReadWaiting(nullptr, -1, timeout_ms);
}

int Socket::ReadWaiting(char* buf, int len, long long timeout_ms) {
  // len -1 reads ahead into the input buffer; 0 or below -1 does nothing.
  if (len == 0 || len < -1) return 0;
  long long deadline = -1;
  // The wait happens only with a time limit and when the buffer cannot fill the request; bytes
  // already decrypted inside the TLS session do not show on the descriptor, so poll is skipped for
  // them.
  if (timeout_ms != -1 && (len == -1 || in_len < static_cast<unsigned>(len))) {
    deadline = monotonic_ms() + timeout_ms;
    bool tls_ready = encrypted && SSL_pending(ssl.get()) > 0;
    if (!tls_ready) {
      WaitOutcome w = WaitReadable(timeout_ms);
      if (!w.go_on) return w.result;
    }
  }

  unsigned delivered = 0;
  if (len != -1 && in_len > 0) {
    unsigned want = static_cast<unsigned>(len);
    // Example: 100 bytes buffered, len 40: 40 are copied, 60 stay, and 40 is returned without
    // touching the descriptor.
    if (in_len > want) {
      std::memcpy(buf, in_data, want);
      DropFront(want, 0);
      return CallBackEvent(SOCKET_EVENT_READ, want, buf) == -1 ? -1 : len;
    }
    delivered = in_len;
    std::memcpy(buf, in_data, delivered);
    Clear(0);
    if (delivered == want) return CallBackEvent(SOCKET_EVENT_READ, want, buf) == -1 ? -1 : len;
  }

  // One read asks for the group's allowance, capped at one block: allowance 0 or 20000 gives 8192,
  // 3000 gives 3000.
  unsigned n = Throttle(0);
  unsigned block = read_block();
  if (n == 0 || n > block) n = block;

  int k;
  if (len == -1) {
    unsigned old = in_len;
    Resize(old + n, 0);
    k = RawRead(in_data + old, n, deadline);
    // errno is saved because the shrinking Resize may call mremap.
    int saved = errno;
    Resize(old + static_cast<unsigned>(std::max(k, 0)), 0);
    errno = saved;
  } else if (static_cast<unsigned>(len) - delivered >= n) {
    k = RawRead(buf + delivered, n, deadline);
    if (k > 0) delivered += static_cast<unsigned>(k);
  } else {
    // Too little room left in buf for a whole read: the surplus stays
    // buffered for the next call.
    Resize(n, 0);
    // The buffer is empty here, since any earlier bytes were all delivered and cleared. Example:
    // len 100, 500 bytes read: 100 are delivered and 400 stay buffered.
    k = RawRead(in_data, n, deadline);
    int saved = errno;
    if (k > 0) {
      unsigned fit = std::min(static_cast<unsigned>(k), static_cast<unsigned>(len) - delivered);
      std::memcpy(buf + delivered, in_data, fit);
      delivered += fit;
      Resize(static_cast<unsigned>(k), 0);
      DropFront(fit, 0);
    } else {
      Clear(0);
    }
    errno = saved;
  }

  // Only bytes from the descriptor are counted and charged to the group, not those already
  // buffered.
  if (k > 0) {
    if (read_limit) read_limit->Incr(k);
    bytes_in += static_cast<unsigned>(k);
  }
  // Delivered bytes win over a failed raw read: the count is returned, the error event follows the
  // read event, and errno is the raw read's.
  if (delivered > 0) {
    int saved = errno;
    if (CallBackEvent(SOCKET_EVENT_READ, delivered, buf) == -1) return -1;
    if (k == -1) CallBackEvent(SOCKET_EVENT_ERROR, static_cast<unsigned>(-1), nullptr);
    errno = saved;
    return static_cast<int>(delivered);
  }
  return k;
}

// Looks for a line feed within the first max_line buffered bytes, reading more with the time-out
// until one comes; scanned keeps bytes from being searched twice. An over-long line stays buffered
// and gives -1 with EMSGSIZE.
int Socket::GetLine(char* buf, int len, int timeout_s, unsigned max_line) {
  unsigned scanned = 0;
  int last = 0;
  unsigned line_end;  // index of the line feed
  for (;;) {
    unsigned limit = std::min(in_len, max_line);
    const void* lf =
        scanned < limit ? std::memchr(in_data + scanned, '\n', limit - scanned) : nullptr;
    if (lf) {
      line_end = static_cast<unsigned>(static_cast<const char*>(lf) - in_data);
      break;
    }
    scanned = limit;
    if (in_len >= max_line) {
      putlog(LOG_WARNING | LOG_NETWORK, "GetLine: line longer than %u bytes refused", max_line);
      errno = EMSGSIZE;
      return -1;
    }
    last = Read(nullptr, -1, timeout_s);
    // 0 from a time-out or the end of input stops the search; the buffered bytes are kept.
    if (last < 1) return last;
  }

  unsigned line_len = line_end + 1;
  int result = last;
  // len -1 drops the line and returns the last read's count, 0 when the line was already buffered.
  // Otherwise the line, line feed included, is copied and NUL-terminated; a line that fills len
  // loses its last byte to the NUL. Example: "GET /\r\n" with len 5 gives "GET " and returns 5.
  // The whole line is dropped even when cut.
  if (len != -1) {
    unsigned copy = std::min(line_len, static_cast<unsigned>(std::max(len, 0)));
    if (copy > 0) {
      std::memcpy(buf, in_data, copy);
      if (copy == static_cast<unsigned>(len))
        buf[copy - 1] = '\0';
      else
        buf[copy] = '\0';
    }
    result = static_cast<int>(copy);
  }
  DropFront(line_len, 0);
  return result;
}

// ---------------------------------------------------------------------------
// Writing

int Socket::RawWrite(const char* src, unsigned n) {
  if (!encrypted) {
    int flags = PlainIoFlags();
    for (;;) {
      // A peer that went away shows up as EPIPE, never as a fatal SIGPIPE.
      ssize_t k = send(fd, src, n, MSG_NOSIGNAL | flags);
      if (k < 0 && errno == ENOTSOCK) {
        ApplyMode();
        k = write(fd, src, n);
      }
      if (k < 0 && errno == EINTR) continue;
      return static_cast<int>(k);
    }
  }
  ApplyMode();
  ERR_clear_error();
  int k = SSL_write(ssl.get(), src, static_cast<int>(n));
  if (k > 0) return k;
  int err = SSL_get_error(ssl.get(), k);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    errno = EAGAIN;
  } else if (!(err == SSL_ERROR_SYSCALL && errno != 0)) {
    ssl_log_errors("SSL_write");
    errno = EPIPE;
  }
  return -1;
}

// Used when nothing is queued or the socket is frozen; a frozen socket sends nothing and queues it
// all. Sends up to the allowance and queues the rest, returning what was sent now: len 10000,
// allowance 4096, all sent gives 4096 with 5904 queued. On failure everything is queued for Flush
// and -1 returned.
int Socket::WriteFresh(const char* buf, int len) {
  if (len == -1) {
    return CallBackEvent(SOCKET_EVENT_WRITE, static_cast<unsigned>(-1), buf) == -1 ? -1 : 0;
  }
  unsigned total = static_cast<unsigned>(len);
  int k = 0;
  if (!frozen) {
    unsigned n = Throttle(1);
    unsigned send = (n == 0) ? total : std::min(total, n);
    k = RawWrite(buf, send);
    if (k == -1) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        WouldBlock();
      } else {
        putlog(LOG_ERROR | LOG_NETWORK, "[socket write.2] %s", error_text(err));
        failed = true;
      }
      Append(buf, total, 1);
      CallBackEvent(SOCKET_EVENT_ERROR, static_cast<unsigned>(-1), nullptr);
      errno = err;
      return -1;
    }
  }
  Append(buf + k, total - static_cast<unsigned>(k), 1);
  if (k > 0) {
    if (write_limit) write_limit->Incr(k);
    bytes_out += static_cast<unsigned>(k);
  }
  if (CallBackEvent(SOCKET_EVENT_WRITE, total, buf) == -1) return -1;
  return k;
}

// New bytes go behind the queue, keeping their order; sending starts at the queue's front. len -1
// only pushes the queue.
int Socket::WriteQueued(const char* buf, int len) {
  if (len > 0) Append(buf, static_cast<unsigned>(len), 1);
  unsigned n = Throttle(1);
  unsigned send = (n == 0) ? out_len : std::min(out_len, n);
  int k = RawWrite(out_data, send);
  if (k == -1) {
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      WouldBlock();
    } else {
      putlog(LOG_ERROR | LOG_NETWORK, "[socket write.1] %s", error_text(err));
      failed = true;
    }
    CallBackEvent(SOCKET_EVENT_ERROR, static_cast<unsigned>(-1), nullptr);
    errno = err;
    return -1;
  }
  if (k > 0) {
    if (write_limit) write_limit->Incr(k);
    bytes_out += static_cast<unsigned>(k);
    DropFront(static_cast<unsigned>(k), 1);
  }
  if (CallBackEvent(SOCKET_EVENT_WRITE, static_cast<unsigned>(-1), buf) == -1) return -1;
  return k;
}

int Socket::Write(const char* buf, int len) {
  if (len < -1) return -1;
  // While frozen, WriteFresh only queues, so nothing is sent ahead of the queue.
  if (out_len == 0 || frozen) return WriteFresh(buf, len);
  return WriteQueued(buf, len);
}

int Socket::PutSock(const char* fmt, ...) {
  char scratch[kPutSockScratch];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf returns the full length, so longer output is cut to 8191 bytes below.
  int n = vsnprintf(scratch, sizeof(scratch), fmt, ap);
  va_end(ap);
  if (n < 0) return -1;
  // A formatted line goes out at once instead of waiting for more.
  NoDelay(true);
  return Write(scratch, std::min(n, kPutSockScratch - 1));
}

int Socket::WriteFilebuf(const Filebuf* fb) {
  // Only Write's result is returned; the Flush result is dropped.
  int result = Write(fb->data, fb->size);
  Flush();
  return result;
}

// Unfreezes, switches to blocking and writes until the queue is empty or a write fails. Anything
// left is discarded and -1 returned; a failed socket is not written to at all.
int Socket::Flush() {
  frozen = false;
  if (!failed) {
    Blocking(true);
    if (fd > 0) NoDelay(true);
    while (out_len > 0 && Write(nullptr, -1) != -1) {
    }
  }
  int result = out_len > 0 ? -1 : 0;
  Clear(1);
  return result;
}

// ---------------------------------------------------------------------------
// Remembered options

bool Socket::IsTcp() {
  // Asked once per socket and remembered.
  if (tcp_ == Known::unknown) tcp_ = is_tcp_socket(fd) ? Known::on : Known::off;
  return tcp_ == Known::on;
}

// The remembered state skips repeated calls; a non-TCP descriptor gives 0 with nothing changed,
// and a failed setsockopt makes the state unknown so the next call retries.
int Socket::TcpOption(int option, bool on, const char* what, Known& current) {
  if (fd < 1) return -1;
  Known wanted = on ? Known::on : Known::off;
  if (current == wanted) return 0;
  if (!IsTcp()) return 0;
  int result = set_tcp_option(fd, option, on, what);
  current = result == 0 ? wanted : Known::unknown;
  return result;
}

// Forgetting the remembered state while the cork is on or unknown forces the setsockopt even when
// TCP_NODELAY is believed on already.
int Socket::NoDelay(bool on) {
  // Switching it on while corked is not idle: it sends what the cork holds.
  if (on && cork_ != Known::off) nodelay_ = Known::unknown;
  return TcpOption(TCP_NODELAY, on, "TCP_NODELAY", nodelay_);
}

int Socket::Cork(bool on) {
  return TcpOption(TCP_CORK, on, "TCP_CORK", cork_);
}

// A negative value means not read yet; a failed getsockopt leaves it so, and the next call asks
// again. Once read, the value is never refreshed.
int Socket::CachedOption(int level, int option, int& cached) {
  if (cached < 0 && fd >= 0) {
    int value = 0;
    socklen_t len = sizeof value;
    if (getsockopt(fd, level, option, &value, &len) == 0) cached = value;
  }
  return cached;
}

int Socket::SendBufferSize() {
  return CachedOption(SOL_SOCKET, SO_SNDBUF, send_buffer_);
}

int Socket::SegmentSize() {
  return CachedOption(IPPROTO_TCP, TCP_MAXSEG, segment_size_);
}

// ---------------------------------------------------------------------------

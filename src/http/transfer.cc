#include "http/transfer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/compat.h"
#include "base/filebuf.h"
#include "base/misc.h"
#include "core/log.h"
#include "core/options.h"
#include "http/connection.h"
#include "http/header.h"
#include "net/network.h"
#include "net/socket.h"

namespace {

// Bytes a peer that is not being read from may pile up in its input buffer (a client
// pipelining requests during a download); beyond that it is no longer watched for input.
constexpr unsigned READAHEAD_MAX = 262144;
// A chunk larger than this is moved in several transfers of at most this size.
constexpr uint64_t TRANSFER_PIECE_MAX = 1u << 30;
// Wait in net_proxy while bytes are queued for output, milliseconds.
constexpr int PROXY_QUEUED_WAIT_MS = 200;

std::atomic<TransferCacheWaiters> cache_waiters_hook{nullptr};

const char* errtext(int err) {
  return wsa_strerror(err);
}

int block_size() {
  return options().block_size > 0 ? options().block_size : 8192;
}

// The worker's block for bodies that pass through user space, kept from body to body: a fresh
// one per body was an allocation and a zero fill of the whole block for every request.
std::span<char> worker_block() {
  thread_local ScratchBlock block;
  return block.get(static_cast<size_t>(block_size()));
}

// Poll wait for a time-out in seconds; none (or a negative one) waits without limit.
int wait_ms(int seconds) {
  return seconds < 0 ? -1 : static_cast<int>(std::min<long long>(seconds * 1000LL, INT_MAX));
}

// Line reads need a real wait: a time-out of 0 would give up before the peer could answer.
int line_timeout(int seconds) {
  return seconds > 0 ? seconds : CONN_DEFAULT_TIMEOUT;
}

Socket* source_of(CONNECTION_T* c, int direction) {
  return direction == NET_DOWNLOAD ? c->server.get() : c->client.get();
}

Socket* destination_of(CONNECTION_T* c, int direction) {
  return direction == NET_DOWNLOAD ? c->client.get() : c->server.get();
}

const char* client_name(const CONNECTION_T* c) {
  return c->ip.empty() ? "client" : c->ip.c_str();
}

const char* server_name(const CONNECTION_T* c) {
  return c->header != nullptr && !c->header->host.empty() ? c->header->host.c_str() : "server";
}

const char* source_name(const CONNECTION_T* c, int direction) {
  return direction == NET_DOWNLOAD ? server_name(c) : client_name(c);
}

const char* destination_name(const CONNECTION_T* c, int direction) {
  return direction == NET_DOWNLOAD ? client_name(c) : server_name(c);
}

bool hung_up(short revents) {
  return (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

bool would_block(int err) {
  return err == EAGAIN || err == EWOULDBLOCK;
}

// A failed transfer: the body is incomplete, so neither side may be reused.
void mark_failed(CONNECTION_T* c) {
  c->flags |= CONN_FAILED;
  c->keepalive = 0;
  c->server_keepalive = 0;
}

class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double us() const {
    auto d = std::chrono::steady_clock::now() - start_;
    return std::chrono::duration<double, std::micro>(d).count();
  }
  long ms() const { return static_cast<long>(us() / 1000.0); }
  // Bytes per millisecond; a run under a millisecond counts as 0.0001 ms.
  double per_ms(double bytes) const {
    double elapsed = us() / 1000.0;
    return bytes / (elapsed < 1.0 ? 0.0001 : elapsed);
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

// The outcome of a Write: errno when it failed with one, else (a write an observer refused)
// the socket's pending error. A write that went through has none to report.
int write_outcome(Socket* s, int written) {
  if (written >= 0) return 0;
  if (errno != 0) return errno;
  return s->fd > 0 ? net_get_error(s->fd, "net_transfer", __LINE__) : 0;
}

// ---------------------------------------------------------------- net_transfer

struct TransferState {
  CONNECTION_T* c = nullptr;
  int direction = NET_DOWNLOAD;
  ssize_t size = 0;
  ssize_t total = 0;
  const char* src_name = "";
  const char* dst_name = "";
  BodyPassage passage = BodyPassage::in_user_space;
};

// How long the destination may take nothing before it is given up: the connection's time-out.
int destination_wait_ms(const CONNECTION_T* c) {
  return wait_ms(line_timeout(c->timeout));
}

// Judges a write to the destination. Bytes it could not take yet stay queued in its socket; any
// error but a full send buffer breaks the transfer.
bool transfer_written(TransferState& t, Socket* dst, int written) {
  int outcome = write_outcome(dst, written);
  if (outcome == 0 || (would_block(outcome) && !dst->failed)) return true;
  dst->failed = true;
  putlog(LOG_ERROR | LOG_NETWORK, "write: %s net_transfer failed send to: %s", errtext(outcome),
         t.dst_name);
  return false;
}

// Writes one piece to the destination without waiting; what does not fit is queued, and the
// next passes push it before anything more is read. False when the destination failed.
bool transfer_write(TransferState& t, Socket* dst, const char* data, int n) {
  if (t.size == 0) {
    // The last piece goes out at once instead of waiting for a full segment.
    dst->Cork(false);
    dst->NoDelay(true);
  }
  dst->Blocking(false);
  errno = 0;
  return transfer_written(t, dst, dst->Write(data, n));
}

// Pushes queued bytes to a destination that has room again.
bool transfer_drain(TransferState& t, Socket* dst) {
  dst->Blocking(false);
  errno = 0;
  return transfer_written(t, dst, dst->Write(nullptr, -1));
}

// The destination stirred while the source was quiet. True to carry on.
bool transfer_destination_event(TransferState& t, Socket* dst, short revents) {
  int err = 0;
  if (revents & POLLIN) {
    errno = 0;
    int k = dst->Read(nullptr, -1);
    if (k > 0) return true;  // a pipelined request, kept for later
    err = errno;
    if (k < 0 && would_block(err)) return true;
  } else if (!hung_up(revents)) {
    return true;
  } else if (dst->fd > 0) {
    socklen_t len = sizeof err;
    getsockopt(dst->fd, SOL_SOCKET, SO_ERROR, &err, &len);
  }
  putlog(LOG_ERROR | LOG_NETWORK, "net_transfer unsent %zu failed read from: %s [%s]",
         static_cast<size_t>(t.size), t.dst_name, errtext(err));
  // A reset (or any other error) can come while the pipe happens to be empty, before a send
  // could fail: the socket is marked all the same, so that nothing more is written to it.
  if (err == 0 || would_block(err)) {
    dst->Flush();
  } else {
    dst->failed = true;
  }
  CONNECTION_T* c = t.c;
  TransferCacheWaiters waiters = cache_waiters_hook.load();
  if (t.direction == NET_DOWNLOAD && (c->flags & CONN_CACHING) && waiters != nullptr &&
      waiters(c->cache) >= 2) {
    putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] allowing transfer with no client to continue",
           client_name(c));
    // Nothing more can reach this client; its socket must not try to flush on the way out.
    c->client->failed = true;
    c->client.reset();
    c->flags |= CONN_CLIENT_GONE;
    return true;
  }
  return false;
}

// The end of the source, or a read error. A body without a length normally ends this way.
void transfer_source_ended(TransferState& t) {
  putlog((t.size == -1 ? LOG_DEBUG : LOG_ERROR) | LOG_NETWORK,
         "[IP:%s] %s %s closed connection while reading from %s %zd bytes unread", client_name(t.c),
         "net_transfer", t.direction == NET_DOWNLOAD ? "server" : "client", t.src_name, t.size);
}

// One pass of the transfer loop. True to carry on.
//
// While the destination holds bytes it has not taken, nothing more is read from the source:
// the queue towards a slow peer never grows beyond the piece that did not fit, and the source's
// own buffers fill up until it has to wait too. A destination that takes nothing for the whole
// time-out is given up.
bool transfer_pass(TransferState& t, Socket* src, std::span<char> block) {
  Socket* dst = destination_of(t.c, t.direction);
  bool usable = dst != nullptr && !dst->failed;
  bool backlog = usable && dst->out_len > 0;
  short dst_events = 0;
  if (usable) {
    if (dst->in_len < READAHEAD_MAX) dst_events |= POLLIN;
    if (backlog) dst_events |= POLLOUT;
  }
  pollfd p[2] = {{backlog ? -1 : src->fd, POLLIN, 0}, {usable ? dst->fd : -1, dst_events, 0}};
  src->Blocking(true);
  if (usable) dst->Blocking(true);
  int wait = backlog ? destination_wait_ms(t.c) : src->in_len > 0 ? 0 : wait_ms(t.c->ctimeout);
  int r = poll(p, 2, wait);
  if (r < 0) {
    int err = errno;
    putlog(LOG_ERROR | LOG_NETWORK, "%s unsent: %zd bytes: poll: %s", "net_transfer", t.size,
           errtext(err));
    return err == EINTR;
  }
  if (backlog) {
    if (r == 0) {
      putlog(LOG_WARNING | LOG_NETWORK, "[IP:%s] %s took nothing for %d seconds, %u bytes unsent",
             client_name(t.c), t.dst_name, line_timeout(t.c->timeout), dst->out_len);
      dst->failed = true;
      return false;
    }
    if (p[1].revents & POLLOUT) return transfer_drain(t, dst);
    return transfer_destination_event(t, dst, p[1].revents);
  }
  if (r == 0 && src->in_len == 0) return false;

  if ((p[0].revents & POLLIN) || src->in_len > 0) {
    src->Blocking(false);
    int want = block_size();
    if (t.size > 0 && t.size < want) want = static_cast<int>(t.size);
    errno = 0;
    int k = src->Read(block.data(), want);
    if (k < 0 && would_block(errno)) return true;
    if (k <= 0) {
      transfer_source_ended(t);
      return false;
    }
    if (t.size > 0) t.size -= k;
    t.total += k;
    // Without a destination the bytes still went past the source's observers (the cache).
    if (!usable) return true;
    return transfer_write(t, dst, block.data(), k);
  }
  if (hung_up(p[0].revents)) {
    src->failed = true;
    putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s closed while transferring data between sockets",
           client_name(t.c), t.src_name);
    return false;
  }
  if (!usable) return true;
  return transfer_destination_event(t, dst, p[1].revents);
}

// ---------------------------------------------------------------- splicing

// The worker's pipe for bodies that pass socket to socket inside the kernel: made at its first
// such body with room for what a socket buffer holds, and kept for the worker's life. Null when
// no pipe can be had; the body then goes through user space (pooled connections are not closed
// to make room for a pipe, which only saves copies).
SplicePipe* worker_pipe() {
  thread_local SplicePipe pipe;
  if (!pipe.is_open() && !pipe.Open(block_size())) return nullptr;
  return &pipe;
}

bool spliceable(const TransferState& t, Socket* src, Socket* dst) {
  return t.passage == BodyPassage::unmodified && dst != nullptr && !dst->failed &&
         src->Spliceable() && dst->Spliceable();
}

// Moves the next piece of the body from the source into the pipe: never more than is left of
// it, so that the next message on a kept connection stays where it is.
bool splice_fill(TransferState& t, Socket* src, SplicePipe& pipe) {
  size_t want = pipe.capacity();
  if (t.size > 0) want = std::min(want, static_cast<size_t>(t.size));
  errno = 0;
  ssize_t k = src->SpliceIn(pipe, want);
  if (k < 0 && would_block(errno)) return true;
  if (k <= 0) {
    transfer_source_ended(t);
    return false;
  }
  if (t.size > 0) t.size -= k;
  t.total += k;
  return true;
}

// Hands the destination what it has room for: its own queue first (a head it has not taken
// yet), then the pipe.
bool splice_drain(TransferState& t, Socket* dst, SplicePipe& pipe) {
  if (dst->out_len > 0) {
    bool ok = transfer_drain(t, dst);
    // A queue that would not go out leaves the socket blocking; a splice must not wait.
    dst->Blocking(false);
    return ok;
  }
  errno = 0;
  if (dst->SpliceOut(pipe) >= 0 || would_block(errno)) return true;
  int err = errno;
  dst->failed = true;
  putlog(LOG_ERROR | LOG_NETWORK, "write: %s net_transfer failed send to: %s", errtext(err),
         t.dst_name);
  return false;
}

// One pass of a transfer through the pipe. True to carry on.
//
// The pipe is the only queue: while it, or the destination's own queue, holds bytes nothing
// more is read from the source, and a destination that takes nothing for the whole time-out
// is given up.
bool splice_pass(TransferState& t, Socket* src, Socket* dst, SplicePipe& pipe) {
  const bool backlog = pipe.held() > 0 || dst->out_len > 0;
  const bool buffered = !backlog && src->in_len > 0;
  short dst_events = dst->in_len < READAHEAD_MAX ? POLLIN : 0;
  if (backlog) dst_events |= POLLOUT;
  pollfd p[2] = {{backlog ? -1 : src->fd, POLLIN, 0}, {dst->fd, dst_events, 0}};
  int wait = backlog ? destination_wait_ms(t.c) : buffered ? 0 : wait_ms(t.c->ctimeout);
  int r = poll(p, 2, wait);
  if (r < 0) {
    int err = errno;
    putlog(LOG_ERROR | LOG_NETWORK, "%s unsent: %zd bytes: poll: %s", "net_transfer", t.size,
           errtext(err));
    return err == EINTR;
  }
  if (backlog) {
    if (r == 0) {
      putlog(LOG_WARNING | LOG_NETWORK, "[IP:%s] %s took nothing for %d seconds, %zu bytes unsent",
             client_name(t.c), t.dst_name, line_timeout(t.c->timeout), pipe.held() + dst->out_len);
      dst->failed = true;
      return false;
    }
    if (p[1].revents & POLLOUT) return splice_drain(t, dst, pipe);
    return transfer_destination_event(t, dst, p[1].revents);
  }
  if (r == 0 && !buffered) return false;
  // The end of the stream and a reset come as input too: the splice tells which.
  if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) || buffered) return splice_fill(t, src, pipe);
  if (p[0].revents & POLLNVAL) {
    src->failed = true;
    putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s closed while transferring data between sockets",
           client_name(t.c), t.src_name);
    return false;
  }
  return transfer_destination_event(t, dst, p[1].revents);
}

// The body through the worker's pipe. False when no pipe can be had (nothing has moved then).
bool splice_transfer(TransferState& t, Socket* src, Socket* dst) {
  SplicePipe* pipe = worker_pipe();
  if (pipe == nullptr) return false;
  // Waits are the polls' alone, each with the connection's deadline.
  src->Blocking(false);
  dst->Blocking(false);
  SigpipeHold hold;
  while ((t.size != 0 || pipe->held() > 0) && splice_pass(t, src, dst, *pipe)) {
  }
  // What a broken transfer left in the pipe belongs to no one.
  if (pipe->held() > 0) pipe->Reset();
  return true;
}

void transfer_finish(TransferState& t, Socket* src, const Stopwatch& clock) {
  Socket* dst = destination_of(t.c, t.direction);
  if (dst != nullptr) {
    dst->Freeze(false);
    dst->Cork(false);
    dst->Flush();
    dst->Blocking(false);
  }
  if (src != nullptr) src->NoDelay(true);
  // A destination that was given up did not get the whole body, whatever its framing.
  bool dst_lost = dst != nullptr && dst->failed && !(t.c->flags & CONN_CLIENT_GONE);
  if ((t.size != -1 && t.size != 0) || dst_lost) {
    putlog(LOG_ERROR | LOG_NETWORK, "[IP: %s] transfer failed", client_name(t.c));
    mark_failed(t.c);
  }
  double seconds = std::max(clock.us(), 0.0001) / 1e6;
  double rate = static_cast<double>(t.total) / seconds;
  int unit = 'B';
  double scaled = s_filesize(static_cast<int>(std::min(rate, static_cast<double>(INT_MAX))), unit);
  bool download = t.direction == NET_DOWNLOAD;
  putlog(LOG_DEBUG | LOG_NETWORK, "%s: %s %s %s %zu bytes in %0.4f ms [ %0.4f %sps ]",
         "net_transfer", client_name(t.c), download ? "downloaded from" : "uploaded to",
         server_name(t.c), static_cast<size_t>(t.total), std::max(clock.us(), 0.0001) / 1000.0,
         scaled, unit_to_string(unit));
}

// ---------------------------------------------------------------- net_filebuf_read

struct ReadOutcome {
  ssize_t total = 0;
  bool read_failed = false;
  // The buffer reached its limit before the body ended.
  bool at_limit = false;
};

// Reads size bytes (-1: until the source ends) into buf, which is never filled beyond `limit`
// bytes (nor beyond what a Filebuf can count).
ReadOutcome read_into(Filebuf* buf, CONNECTION_T* c, int direction, ssize_t size,
                      size_t limit = NET_BODY_HOLD_MAX) {
  ReadOutcome out;
  Socket* src = source_of(c, direction);
  Socket* other = destination_of(c, direction);
  const char* src_name = source_name(c, direction);
  const char* other_name = destination_name(c, direction);
  const size_t cap = std::min<size_t>(limit, NET_BODY_HOLD_MAX);
  Stopwatch clock;
  std::vector<char> block(static_cast<size_t>(block_size()));
  while (src != nullptr && (size == -1 || size > 0)) {
    size_t room = buf != nullptr ? cap - std::min(cap, static_cast<size_t>(buf->size)) : SIZE_MAX;
    if (room == 0) {
      out.at_limit = true;
      break;
    }
    bool watch_other = other != nullptr && !other->failed;
    short other_events = watch_other && other->in_len < READAHEAD_MAX ? POLLIN : 0;
    pollfd p[2] = {{src->fd, POLLIN, 0}, {watch_other ? other->fd : -1, other_events, 0}};
    int r = poll(p, 2, src->in_len > 0 ? 0 : wait_ms(c->ctimeout));
    if (r < 0) {
      int err = errno;
      putlog(LOG_ERROR | LOG_NETWORK, "%s:%d unread %zd bytes poll: %s", "net_filebuf_read",
             __LINE__, size, errtext(err));
      if (err == EINTR) continue;
      break;
    }
    if (r == 0 && src->in_len == 0) break;
    short sev = p[0].revents;
    short oev = p[1].revents;
    if (!(sev & POLLIN) && src->in_len == 0 && hung_up(sev)) {
      putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s: %s lost while reading %zd bytes pending data",
             client_name(c), "net_filebuf_read", src_name, size);
      src->failed = true;
      break;
    }
    if (oev & POLLIN) {
      errno = 0;
      int k = other->Read(nullptr, -1);
      if (k > 0 || (k < 0 && would_block(errno))) continue;
      other->failed = true;
      break;
    }
    if (hung_up(oev)) {
      putlog(LOG_ERROR | LOG_NETWORK,
             "[IP: %s] %s lost while reading %zd bytes pending data from %s", client_name(c),
             other_name, size, src_name);
      other->failed = true;
      break;
    }
    if (!(sev & POLLIN) && src->in_len == 0) continue;
    unsigned long unread = 0;
    src->Blocking(src->in_len == 0 && net_get_unread(src->fd, unread) > 0);
    int want = block_size();
    if (size > 0 && size < want) want = static_cast<int>(size);
    if (room < static_cast<size_t>(want)) want = static_cast<int>(room);
    errno = 0;
    int k = src->Read(block.data(), want);
    if (k < 0 && would_block(errno)) continue;
    if (k <= 0) {
      // Also the normal end of a body that runs until the peer closes.
      src->failed = true;
      putlog((size == -1 ? LOG_DEBUG : LOG_ERROR) | LOG_NETWORK,
             "[IP:%s] %s: failed to read pending %zd bytes from %s", client_name(c),
             "net_filebuf_read", size, src_name);
      out.read_failed = true;
      break;
    }
    if (buf != nullptr) buf->Add(block.data(), static_cast<unsigned>(k));
    out.total += k;
    if (size > 0) size -= k;
  }
  double rate = clock.per_ms(static_cast<double>(out.total));
  if (size == -1 || size == 0 || out.at_limit) {
    if (!out.read_failed)
      putlog(LOG_DEBUG | LOG_NETWORK, "%s: %zu bytes in %ld ms [ %0.4f ] KBps ", "net_filebuf_read",
             static_cast<size_t>(out.total), clock.ms(), rate);
  } else {
    // A body of known length that ended short is a failed transfer, however it ended.
    mark_failed(c);
    putlog(LOG_ERROR | LOG_NETWORK, "%s: %zu bytes of pending %zd bytes in %ld ms [ %0.4f ] KBps ",
           "net_filebuf_read", static_cast<size_t>(out.total), size, clock.ms(), rate);
  }
  return out;
}

// A body that would not fit the buffer its reader asked for whole.
void too_large_to_hold(CONNECTION_T* c, int direction) {
  putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] body from %s too large to hold", client_name(c),
         source_name(c, direction));
  mark_failed(c);
}

// ---------------------------------------------------------------- sending

Socket* send_socket(CONNECTION_T* c, int direction) {
  return direction == 1 ? c->server.get() : c->client.get();
}

// Sending to a client that has gone is a no-op that reports success.
bool client_gone(const CONNECTION_T* c, int direction) {
  return direction != 1 && (c->flags & CONN_CLIENT_GONE);
}

// Writes buf as chunks on s; returns the body bytes the socket accepted (sent or queued).
int send_chunks(Socket* s, const Filebuf* buf) {
  // Blocking sends, bounded by the socket's send time-out, wait for a slow peer instead of
  // piling the whole body up in the socket's queue.
  s->Blocking(true);
  int piece_max = block_size();
  std::vector<char> piece(static_cast<size_t>(piece_max) + 32);
  int sent = 0;
  while (sent < buf->size) {
    int n = std::min(piece_max, buf->size - sent);
    int head = std::snprintf(piece.data(), 32, "%x\r\n", static_cast<unsigned>(n));
    std::memcpy(piece.data() + head, buf->data + sent, static_cast<size_t>(n));
    std::memcpy(piece.data() + head + n, "\r\n", 2);
    s->Write(piece.data(), head + n + 2);
    // Write reports queued bytes as -1 or 0; only a broken connection loses them.
    if (s->failed) break;
    sent += n;
  }
  return sent;
}

// ---------------------------------------------------------------- chunked bodies

// One line of the chunk framing. GetLine only reads ahead and never hands its bytes to the
// observers, so the cache sees body bytes only. Returns the line, or false after logging.
bool framing_line(CONNECTION_T* c, Socket* src, const char* src_name, int timeout, char* line,
                  int* len) {
  errno = 0;
  int n = src->GetLine(line, NET_CHUNK_LINE_MAX + 1, line_timeout(timeout), NET_CHUNK_LINE_MAX);
  if (n > 0) {
    *len = n;
    return true;
  }
  if (n < 0 && errno == EMSGSIZE)
    putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] chunked body from %s: line longer than %u bytes",
           client_name(c), src_name, NET_CHUNK_LINE_MAX);
  else
    putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] chunked body from %s ended early", client_name(c),
           src_name);
  return false;
}

bool is_line_end(const char* line, int len) {
  return (len == 1 && line[0] == '\n') || (len == 2 && line[0] == '\r' && line[1] == '\n');
}

class ChunkReader {
 public:
  ChunkReader(CONNECTION_T* c, int direction)
      : c_(c), src_(source_of(c, direction)), name_(source_name(c, direction)) {}

  Socket* source() const { return src_; }

  // The next chunk's size; false (the connection marked failed) on bad framing.
  bool next(uint64_t* size) {
    int len = 0;
    if (!framing_line(c_, src_, name_, c_->ctimeout, line_, &len)) return fail();
    if (!net_chunk_size_parse(line_, static_cast<size_t>(len), size)) {
      putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] chunked body from %s: bad chunk size line",
             client_name(c_), name_);
      return fail();
    }
    return true;
  }

  // The line end that must follow a chunk's data.
  bool chunk_end() {
    int len = 0;
    if (!framing_line(c_, src_, name_, c_->timeout, line_, &len)) return fail();
    if (!is_line_end(line_, len)) {
      putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] chunked body from %s: no line end after a chunk",
             client_name(c_), name_);
      return fail();
    }
    return true;
  }

  // The trailer lines after the last chunk, up to the empty line; dropped, but read so that
  // the next message on the connection starts where it should.
  bool trailers() {
    unsigned bytes = 0;
    for (;;) {
      int len = 0;
      if (!framing_line(c_, src_, name_, c_->timeout, line_, &len)) return fail();
      if (is_line_end(line_, len)) return true;
      bytes += static_cast<unsigned>(len);
      if (bytes > NET_CHUNK_TRAILER_MAX) {
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] chunked body from %s: trailers over %u bytes",
               client_name(c_), name_, NET_CHUNK_TRAILER_MAX);
        return fail();
      }
    }
  }

  bool fail() {
    mark_failed(c_);
    return false;
  }

 private:
  CONNECTION_T* c_;
  Socket* src_;
  const char* name_;
  char line_[NET_CHUNK_LINE_MAX + 1];
};

void send_framing(CONNECTION_T* c, int direction, const char* text, int len) {
  Socket* dst = destination_of(c, direction);
  if (dst != nullptr && !dst->failed) dst->Write(text, len);
}

// ---------------------------------------------------------------- SOCKS

// Reads exactly n bytes: a reply may arrive in more than one segment.
bool read_exact(Socket* s, unsigned char* buf, int n, int timeout) {
  int got = 0;
  while (got < n) {
    int k = s->Read(reinterpret_cast<char*>(buf) + got, n - got, line_timeout(timeout));
    if (k <= 0) return false;
    got += k;
  }
  return true;
}

bool send_all(Socket* s, const unsigned char* buf, size_t n) {
  s->Blocking(true);
  s->Write(reinterpret_cast<const char*>(buf), static_cast<int>(n));
  return s->Flush() == 0 && !s->failed;
}

bool socks_target(const CONNECTION_T* c) {
  return c->server != nullptr && c->header != nullptr && !c->header->host.empty() &&
         c->header->port > 0 && c->header->port <= 65535;
}

int socks_failure(const CONNECTION_T* c, const char* version, const char* why) {
  putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] %s to %s: %s", client_name(c), version, server_name(c),
         why);
  return -2;
}

// Both lengths of RFC 1929 are one byte.
void append_counted(std::vector<unsigned char>& out, const char* text) {
  size_t n = std::min<size_t>(std::strlen(text), 255);
  out.push_back(static_cast<unsigned char>(n));
  out.insert(out.end(), text, text + n);
}

int socks5_authenticate(CONNECTION_T* c, int method) {
  if (method == 0) return 1;
  if (method != 2) return socks_failure(c, "socks5", "no acceptable authentication method");
  if (!c->forward_user || c->forward_user->empty() || !c->forward_password)
    return socks_failure(c, "socks5", "server wants a user name but none is configured");
  std::vector<unsigned char> request{0x01};
  append_counted(request, c->forward_user->c_str());
  append_counted(request, c->forward_password->c_str());
  unsigned char reply[2];
  if (!send_all(c->server.get(), request.data(), request.size()) ||
      !read_exact(c->server.get(), reply, 2, c->timeout) || reply[1] != 0)
    return socks_failure(c, "socks5", "authentication refused");
  return 1;
}

// Bytes of the bound address and port that follow the first four reply bytes.
int socks5_bound_length(CONNECTION_T* c, unsigned char type) {
  switch (type) {
    case 0x01:
      return 4 + 2;
    case 0x04:
      return 16 + 2;
    case 0x03: {
      unsigned char n;
      if (!read_exact(c->server.get(), &n, 1, c->timeout)) return -1;
      return n + 2;
    }
    default:
      return 2;
  }
}

}  // namespace

// ------------------------------------------------------------------ streaming

namespace {

// A corked socket only sends full segments. When its send buffer is smaller
// than two segments (small -b buffers on a link with a large MSS, loopback
// above all) a full segment can never be queued and every write waits for the
// kernel's 200 ms cork timer, so such a socket is left uncorked.
bool cork_can_fill_segments(Socket* s) {
  int mss = s->SegmentSize();
  if (mss <= 0) return true;
  int sndbuf = s->SendBufferSize();
  return sndbuf < 0 || sndbuf >= 2 * mss;
}

}  // namespace

ssize_t net_transfer(CONNECTION_T* c, int direction, ssize_t size, BodyPassage passage) {
  TransferState t;
  t.c = c;
  t.direction = direction;
  t.size = size;
  t.passage = passage;
  t.src_name = source_name(c, direction);
  t.dst_name = destination_name(c, direction);
  putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d starting %s of %zd bytes from %s to %s", "net_transfer",
         __LINE__, direction == NET_DOWNLOAD ? "download" : "upload", size, t.src_name, t.dst_name);
  Stopwatch clock;
  Socket* src = source_of(c, direction);
  Socket* dst = destination_of(c, direction);
  if (src != nullptr) {
    // Small pieces are coalesced into full segments until the last one. A body that is
    // already all in the read-ahead goes out in one write: there is nothing to coalesce.
    const bool one_piece = size > 0 && size <= static_cast<ssize_t>(src->in_len) &&
                           size <= static_cast<ssize_t>(block_size());
    if (!one_piece) {
      src->NoDelay(false);
      if (dst != nullptr) {
        dst->NoDelay(false);
        if (cork_can_fill_segments(dst)) dst->Cork(true);
      }
    }
    // A body already all in user space goes out with one write; the pipe would only add calls.
    if (one_piece || !(spliceable(t, src, dst) && splice_transfer(t, src, dst))) {
      std::span<char> block = worker_block();
      while (t.size != 0 && transfer_pass(t, src, block)) {
      }
    }
  }
  transfer_finish(t, src, clock);
  return t.total;
}

namespace {

// One direction of a tunnel: what `from` sends goes to `to`.
struct TunnelWay {
  Socket* from;
  Socket* to;
  const char* to_name;
  int congestion = 0;    // writes to `to` that found its send queue full
  bool backlog = false;  // the last write to `to` was queued
  bool ended = false;    // `from` sent its last byte and `to` has been told
};

// `from` ended its side: `to` gets what is still queued for it and then the end of input, so
// that a peer which answers only after reading everything (a half-close) still gets to answer.
void tunnel_way_end(TunnelWay& way) {
  way.to->Flush();
  shutdown(way.to->fd, SHUT_WR);
  way.ended = true;
}

}  // namespace

ssize_t net_proxy(CONNECTION_T* c, ssize_t limit) {
  Socket* client = c->client.get();
  Socket* server = c->server.get();
  if (client == nullptr || server == nullptr) return 0;
  Stopwatch clock;
  client->NoDelay(true);
  server->NoDelay(true);
  ssize_t total = 0;
  TunnelWay up{client, server, server_name(c)};
  TunnelWay down{server, client, client_name(c)};
  // Once one side has ended, the tunnel only carries the other side's last bytes; it may not
  // idle for longer than a read may wait.
  const int half_open_wait = wait_ms(line_timeout(c->timeout));
  std::vector<char> block(static_cast<size_t>(block_size()));

  auto relay = [&](TunnelWay& way) {
    int want = block_size();
    if (limit >= 0 && limit - total < want) want = static_cast<int>(limit - total);
    if (want <= 0) return;
    way.from->Blocking(false);
    errno = 0;
    int k = way.from->Read(block.data(), want);
    if (k < 0 && would_block(errno)) return;
    if (k == 0) {
      tunnel_way_end(way);
      return;
    }
    if (k < 0) {
      way.from->failed = true;
      return;
    }
    way.to->Blocking(way.backlog);
    errno = 0;
    int written = way.to->Write(block.data(), k);
    int outcome = write_outcome(way.to, written);
    if (would_block(outcome)) {
      // A full send queue is the normal state of a fast tunnel: the bytes wait in the
      // socket's queue and the next write blocks until it drains.
      putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d: %s", "net_proxy", __LINE__, errtext(outcome));
      ++way.congestion;
      way.backlog = true;
    } else if (outcome != 0) {
      putlog(LOG_ERROR | LOG_NETWORK, "%s:%d: %s", "net_proxy", __LINE__, errtext(outcome));
      way.to->failed = true;
      putlog(LOG_ERROR | LOG_NETWORK, "write: %s net_proxy failed send to: %s", errtext(outcome),
             way.to_name);
    } else {
      way.backlog = false;
    }
    total += k;
  };
  auto broken = [&] { return client->failed || server->failed; };

  while (!(up.ended && down.ended) && !broken() && !(limit >= 0 && total >= limit)) {
    // An ended side is still watched for errors, but no longer for input it cannot send.
    pollfd p[2] = {{client->fd, static_cast<short>(up.ended ? 0 : POLLIN), 0},
                   {server->fd, static_cast<short>(down.ended ? 0 : POLLIN), 0}};
    const bool buffered = (!up.ended && client->in_len > 0) || (!down.ended && server->in_len > 0);
    int wait = -1;
    if (buffered)
      wait = 0;
    else if (client->out_len > 0 || server->out_len > 0)
      wait = PROXY_QUEUED_WAIT_MS;
    else if (up.ended || down.ended)
      wait = half_open_wait;
    client->Blocking(true);
    server->Blocking(true);
    int r = poll(p, 2, wait);
    if (r < 0) {
      int err = errno;
      putlog(LOG_ERROR | LOG_NETWORK, "%s:%d poll: %s", "net_proxy", __LINE__, errtext(err));
      if (err == EINTR) continue;
      p[0].revents = p[1].revents = 0;
    }
    if (r <= 0) {
      if (server->out_len > 0) {
        server->Flush();
        up.backlog = down.backlog = false;
        continue;
      }
      if (client->out_len > 0) {
        client->Flush();
        down.backlog = false;
        continue;
      }
      if (!buffered) {
        putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d", "net_proxy", __LINE__);
        break;
      }
    }
    if (!up.ended && ((p[0].revents & POLLIN) || client->in_len > 0)) {
      relay(up);
      if (!down.ended && server->in_len > 0 && !broken()) relay(down);
    } else if (hung_up(p[0].revents)) {
      putlog(LOG_ERROR | LOG_NETWORK,
             "[IP: %s] active client socket lost while trying to make a connection",
             client_name(c));
      client->failed = true;
    }
    if (broken()) break;
    if (!down.ended && ((p[1].revents & POLLIN) || server->in_len > 0)) {
      relay(down);
    } else if (hung_up(p[1].revents)) {
      putlog(LOG_ERROR | LOG_NETWORK,
             "[IP: %s] active outgoing socket lost while trying to make a connection",
             client_name(c));
      server->failed = true;
    }
  }
  putlog(LOG_DEBUG | LOG_NETWORK, "%s: %zu bytes in %ld ms [ %0.4f ] KBps fc: %d fs: %d",
         "net_proxy", static_cast<size_t>(total), clock.ms(),
         clock.per_ms(static_cast<double>(total)), down.congestion, up.congestion);
  return total;
}

int net_filebuf_read(Filebuf* buf, CONNECTION_T* c, int direction, int size) {
  ReadOutcome out = read_into(buf, c, direction, size < 0 ? -1 : size);
  if (out.at_limit) {
    too_large_to_hold(c, direction);
    return 0;
  }
  return out.read_failed ? 0 : static_cast<int>(out.total);
}

ssize_t net_filebuf_read_upto(Filebuf* buf, CONNECTION_T* c, int direction, ssize_t size,
                              size_t limit, bool* more) {
  ReadOutcome out = read_into(buf, c, direction, size < 0 ? -1 : size, limit);
  // A body of known size that ends exactly at the limit is whole; one without a size cannot
  // tell without reading on, so it counts as going on.
  if (more != nullptr) *more = out.at_limit;
  return out.total;
}

// ------------------------------------------------------------------ sending

int header_send(HEADER* header, CONNECTION_T* connection, int side, int kind) {
  if (header == nullptr || connection == nullptr) return -1;
  if (side == 0 && (connection->flags & CONN_CLIENT_GONE)) return 0;
  Socket* sock = side == 1 ? connection->server.get() : connection->client.get();
  if (sock == nullptr) return 0;
  // The worker's head text is written into the same block request after request.
  thread_local Filebuf buffer;
  buffer.Resize(0);
  header_send_filebuf(&buffer, header, connection, kind);
  if (putlog_wanted(LOG_DEBUG | LOG_HEADER)) {
    const char* peer = side == 1 ? (connection->header && !connection->header->host.empty()
                                        ? connection->header->host.c_str()
                                        : "server")
                                 : client_ip(connection);
    putlog(LOG_DEBUG | LOG_HEADER, "to %s:\n%s", peer, header_redact(buffer.view()).c_str());
  }
  return net_filebuf_send(&buffer, connection, side == 1 ? 1 : 0);
}

int net_filebuf_send(Filebuf* buf, CONNECTION_T* c, int direction) {
  if (buf == nullptr) return 0;
  if (client_gone(c, direction)) return buf->size;
  Socket* s = send_socket(c, direction);
  if (s == nullptr) return 0;
  s->NoDelay(true);
  // A blocking send (bounded by the socket's send time-out) never copies the buffer into the
  // socket's queue.
  s->Blocking(true);
  return s->WriteFilebuf(buf);
}

int net_filebuf_send_chunked(Filebuf* buf, CONNECTION_T* c, int direction) {
  if (buf == nullptr) return 0;
  if (client_gone(c, direction)) return buf->size;
  Socket* s = send_socket(c, direction);
  if (s == nullptr) return 0;
  int sent = send_chunks(s, buf);
  // A body cut short must not be closed with a last chunk, or it would pass as complete.
  if (!s->failed) s->Write("0\r\n\r\n", 5);
  s->Flush();
  return sent;
}

int net_filebuf_send_chunked_p(Filebuf* buf, CONNECTION_T* c, int direction) {
  if (buf == nullptr) return 0;
  if (client_gone(c, direction)) return buf->size;
  Socket* s = send_socket(c, direction);
  if (s == nullptr) return 0;
  return send_chunks(s, buf);
}

// ------------------------------------------------------------------ chunked bodies

bool net_chunk_size_parse(const char* line, size_t len, uint64_t* size) {
  if (line == nullptr) return false;
  size_t i = 0;
  auto blank = [&](size_t at) { return at < len && (line[at] == ' ' || line[at] == '\t'); };
  while (blank(i)) ++i;
  size_t digits_start = i;
  uint64_t value = 0;
  for (; i < len; ++i) {
    char ch = line[i];
    unsigned digit;
    if (ch >= '0' && ch <= '9')
      digit = static_cast<unsigned>(ch - '0');
    else if (ch >= 'a' && ch <= 'f')
      digit = static_cast<unsigned>(ch - 'a' + 10);
    else if (ch >= 'A' && ch <= 'F')
      digit = static_cast<unsigned>(ch - 'A' + 10);
    else
      break;
    if (value > (NET_CHUNK_SIZE_MAX - digit) / 16) return false;
    value = value * 16 + digit;
  }
  if (i == digits_start) return false;
  while (blank(i)) ++i;
  if (i < len && line[i] == ';') {
    *size = value;
    return true;
  }
  if (i < len && line[i] == '\r') ++i;
  if (i < len && line[i] == '\n') ++i;
  if (i != len) return false;
  *size = value;
  return true;
}

ssize_t net_transfer_chunked(CONNECTION_T* c, int direction, const ChunkedRest* from, bool unframed,
                             BodyPassage passage) {
  putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d starting chunked data transfer", "net_transfer_chunked",
         __LINE__);
  ChunkReader reader(c, direction);
  if (reader.source() == nullptr) {
    reader.fail();
    return 0;
  }
  ssize_t total = 0;
  // A body an earlier read stopped in the middle of goes on with the rest of that chunk.
  bool resumed = from != nullptr && from->more;
  for (;;) {
    uint64_t size = 0;
    if (resumed) {
      size = from->chunk_left;
      resumed = false;
    } else {
      if (!reader.next(&size)) return total;
      if (size == 0) break;
    }
    if (!unframed && size > 0) {
      char head[32];
      int n = std::snprintf(head, sizeof head, "%llx\r\n", static_cast<unsigned long long>(size));
      send_framing(c, direction, head, n);
    }
    while (size > 0) {
      ssize_t piece = static_cast<ssize_t>(std::min(size, TRANSFER_PIECE_MAX));
      ssize_t moved = net_transfer(c, direction, piece, passage);
      total += moved;
      if (moved < piece) return total;  // net_transfer marked the failure
      size -= static_cast<uint64_t>(piece);
    }
    if (!reader.chunk_end()) return total;
    if (!unframed) send_framing(c, direction, "\r\n", 2);
  }
  if (!reader.trailers()) return total;
  if (!unframed) send_framing(c, direction, "0\r\n\r\n", 5);
  if (Socket* dst = destination_of(c, direction)) dst->Flush();
  putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d done chunked data transfer", "net_transfer_chunked",
         __LINE__);
  return total;
}

ssize_t net_filebuf_read_chunked(Filebuf* buf, CONNECTION_T* c, int direction, size_t limit,
                                 ChunkedRest* rest) {
  putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d starting chunked data transfer",
         "net_filebuf_read_chunked", __LINE__);
  if (rest != nullptr) *rest = ChunkedRest{};
  ChunkReader reader(c, direction);
  if (reader.source() == nullptr) {
    reader.fail();
    return 0;
  }
  const uint64_t cap = std::min<uint64_t>(limit, NET_BODY_HOLD_MAX);
  auto room = [&] { return cap - std::min<uint64_t>(cap, static_cast<uint64_t>(buf->size)); };
  ssize_t total = 0;
  for (;;) {
    uint64_t size = 0;
    if (!reader.next(&size)) return total;
    if (size == 0) break;
    // Checked before a byte is read: the declared size alone must never decide an allocation.
    if (buf != nullptr && rest == nullptr && size > room()) {
      too_large_to_hold(c, direction);
      return total;
    }
    while (size > 0) {
      uint64_t take = std::min(size, TRANSFER_PIECE_MAX);
      if (buf != nullptr) {
        if (room() == 0) {
          if (rest == nullptr) {
            too_large_to_hold(c, direction);
            return total;
          }
          rest->more = true;
          rest->chunk_left = size;
          return total;
        }
        take = std::min(take, room());
      }
      ssize_t piece = static_cast<ssize_t>(take);
      ReadOutcome out = read_into(buf, c, direction, piece);
      total += out.total;
      if (out.total < piece) return total;  // read_into marked the failure
      size -= take;
    }
    if (!reader.chunk_end()) return total;
  }
  if (!reader.trailers()) return total;
  putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d done %zd bytes chunked data transfer",
         "net_filebuf_read_chunked", __LINE__, total);
  return total;
}

// ------------------------------------------------------------------ SOCKS

int proxy_socks4(CONNECTION_T* c) {
  if (!socks_target(c)) return socks_failure(c, "socks4", "no target");
  const AddressList addresses = net_dns(c->header->host.c_str());
  if (addresses.empty()) return -3;
  // The protocol carries IPv4 only.
  auto v4 = std::find_if(addresses.begin(), addresses.end(),
                         [](const IpAddress& a) { return a.family == AF_INET; });
  if (v4 == addresses.end()) return socks_failure(c, "socks4", "no IPv4 address");
  // version, CONNECT, port, address, user id, terminating zero: at most 63 bytes.
  constexpr size_t kRequestMax = 63;
  constexpr size_t kFixed = 8;
  unsigned char request[kRequestMax];
  request[0] = 0x04;
  request[1] = 0x01;
  request[2] = static_cast<unsigned char>((c->header->port >> 8) & 0xff);
  request[3] = static_cast<unsigned char>(c->header->port & 0xff);
  std::memcpy(request + 4, v4->bytes.data(), 4);
  size_t user = std::min(std::strlen(options().run_user), kRequestMax - kFixed - 1);
  std::memcpy(request + kFixed, options().run_user, user);
  request[kFixed + user] = 0;
  if (!send_all(c->server.get(), request, kFixed + user + 1))
    return socks_failure(c, "socks4", "request not sent");
  unsigned char reply[8];
  if (!read_exact(c->server.get(), reply, 8, c->timeout))
    return socks_failure(c, "socks4", "no complete reply");
  switch (reply[1]) {
    case 0x5a:
      return 1;
    case 0x5b:
      return socks_failure(c, "socks4", "request rejected");
    case 0x5c:
    case 0x5d:
      putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks4 to %s: identification failed", client_name(c),
             server_name(c));
      return -4;
    default:
      putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] socks4 to %s: unknown reply %u", client_name(c),
             server_name(c), reply[1]);
      return -1;
  }
}

int proxy_socks5(CONNECTION_T* c) {
  if (!socks_target(c)) return socks_failure(c, "socks5", "no target");
  size_t host_len = c->header->host.size();
  // A longer name cannot be sent whole, and a cut one would reach some other host.
  if (host_len > 255) return socks_failure(c, "socks5", "host name longer than 255 characters");

  const unsigned char greeting[] = {0x05, 0x02, 0x00, 0x02};
  unsigned char method[2];
  if (!send_all(c->server.get(), greeting, sizeof greeting) ||
      !read_exact(c->server.get(), method, 2, c->timeout))
    return socks_failure(c, "socks5", "no method reply");
  if (socks5_authenticate(c, method[1]) != 1) return -2;

  std::vector<unsigned char> request{0x05, 0x01, 0x00};
  // An IPv6 literal goes as the address it is: a server would not resolve "[::1]" as a name.
  const std::optional<IpAddress> literal = IpAddress::parse(c->header->host);
  if (literal && literal->is_v6()) {
    request.push_back(0x04);
    request.insert(request.end(), literal->bytes.begin(), literal->bytes.end());
  } else {
    request.push_back(0x03);
    append_counted(request, c->header->host.c_str());
  }
  request.push_back(static_cast<unsigned char>((c->header->port >> 8) & 0xff));
  request.push_back(static_cast<unsigned char>(c->header->port & 0xff));
  unsigned char reply[4];
  if (!send_all(c->server.get(), request.data(), request.size()) ||
      !read_exact(c->server.get(), reply, 4, c->timeout))
    return socks_failure(c, "socks5", "no connect reply");
  if (reply[1] != 0) return socks_failure(c, "socks5", "connect refused");
  int rest = socks5_bound_length(c, reply[3]);
  std::vector<unsigned char> bound(static_cast<size_t>(std::max(rest, 1)));
  if (rest < 0 || !read_exact(c->server.get(), bound.data(), rest, c->timeout))
    return socks_failure(c, "socks5", "short connect reply");
  return 1;
}

void transfer_set_cache_waiters(TransferCacheWaiters hook) {
  cache_waiters_hook.store(hook);
}

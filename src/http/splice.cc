// Bodies that pass socket to socket inside the kernel, through the worker's pipe.
#include "net/splice.h"

#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/compat.h"
#include "core/log.h"
#include "core/options.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/transfer.h"
#include "http/transfer_parts.h"
#include "net/network.h"
#include "net/socket.h"

namespace {

// The worker's pipe for bodies that pass socket to socket inside the kernel: made at its first
// such body with room for what a socket buffer holds, and kept for the worker's life. Null when
// no pipe can be had; the body then goes through user space (pooled connections are not closed
// to make room for a pipe, which only saves copies).
SplicePipe* worker_pipe() {
  thread_local SplicePipe pipe;
  if (!pipe.is_open() && !pipe.Open(block_size())) return nullptr;
  return &pipe;
}

}  // namespace

bool spliceable(const TransferState& t, Socket* src, Socket* dst) {
  return t.passage == BodyPassage::unmodified && dst != nullptr && !dst->failed &&
         src->Spliceable() && dst->Spliceable();
}

// Moves the next piece of the body from the source into the pipe: never more than is left of
// it, so that the next message on a kept connection stays where it is.
namespace {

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
  if (r < 0) return transfer_poll_failed(t, errno);
  if (backlog) {
    if (r == 0) return destination_stalled(t, dst, pipe.held() + dst->out_len);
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

}  // namespace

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

#include "http/transfer.h"

#include <netinet/tcp.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <span>
#include <vector>

#include "base/compat.h"
#include "base/scratch_block.h"
#include "base/size_text.h"
#include "core/log.h"
#include "core/options.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/transfer_parts.h"
#include "net/network.h"
#include "net/socket.h"
#include "net/socket_options.h"

ExtensionPoint<int(CacheHandle* object)> cache_object_waiters;

namespace {

// Wait in net_proxy while bytes are queued for output, milliseconds.
constexpr int PROXY_QUEUED_WAIT_MS = 200;

// The worker's block for bodies that pass through user space, kept from body to body: a fresh
// one per body was an allocation and a zero fill of the whole block for every request.
std::span<char> worker_block() {
  thread_local ScratchBlock block;
  return block.get(static_cast<size_t>(block_size()));
}

}  // namespace

const char* errtext(int err) {
  return wsa_strerror(err);
}

int block_size() {
  return options().block_size > 0 ? options().block_size : 8192;
}

// Poll wait for a time-out in seconds; none (or a negative one) waits without limit.
int wait_ms(int seconds) {
  return seconds < 0 ? -1 : static_cast<int>(std::min<long long>(seconds * 1000LL, INT_MAX));
}

// Line reads need a real wait: a time-out of 0 would give up before the peer could answer.
int line_timeout(int seconds) {
  return seconds > 0 ? seconds : CONN_DEFAULT_TIMEOUT;
}

Socket* source_of(CONNECTION_T* c, Flow flow) {
  return flow == Flow::to_client ? c->server.get() : c->client.get();
}

Socket* destination_of(CONNECTION_T* c, Flow flow) {
  return flow == Flow::to_client ? c->client.get() : c->server.get();
}

const char* client_name(const CONNECTION_T* c) {
  return c->ip.empty() ? "client" : c->ip.c_str();
}

const char* server_name(const CONNECTION_T* c) {
  return c->header != nullptr && !c->header->host.empty() ? c->header->host.c_str() : "server";
}

const char* source_name(const CONNECTION_T* c, Flow flow) {
  return flow == Flow::to_client ? server_name(c) : client_name(c);
}

const char* destination_name(const CONNECTION_T* c, Flow flow) {
  return flow == Flow::to_client ? client_name(c) : server_name(c);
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

// The outcome of a Write: errno when it failed with one, else (a write an observer refused)
// the socket's pending error. A write that went through has none to report.
int write_outcome(Socket* s, int written) {
  if (written >= 0) return 0;
  if (errno != 0) return errno;
  return s->fd > 0 ? net_get_error(s->fd, "net_transfer", __LINE__) : 0;
}

// How long the destination may take nothing before it is given up: the connection's time-out.
int destination_wait_ms(const CONNECTION_T* c) {
  return wait_ms(line_timeout(c->timeout));
}

// Judges a write to the destination. Bytes it could not take yet stay queued in its socket; any
namespace {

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

}  // namespace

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
  if (t.flow == Flow::to_client && (c->flags & CONN_CACHING) &&
      cache_object_waiters.ask(0, c->cache) >= 2) {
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

bool transfer_poll_failed(const TransferState& t, int err) {
  putlog(LOG_ERROR | LOG_NETWORK, "%s unsent: %zd bytes: poll: %s", "net_transfer", t.size,
         errtext(err));
  return err == EINTR;
}

bool destination_stalled(const TransferState& t, Socket* dst, size_t unsent) {
  putlog(LOG_WARNING | LOG_NETWORK, "[IP:%s] %s took nothing for %d seconds, %zu bytes unsent",
         client_name(t.c), t.dst_name, line_timeout(t.c->timeout), unsent);
  dst->failed = true;
  return false;
}

// The end of the source, or a read error. A body without a length normally ends this way.
void transfer_source_ended(TransferState& t) {
  putlog((t.size == -1 ? LOG_DEBUG : LOG_ERROR) | LOG_NETWORK,
         "[IP:%s] %s %s closed connection while reading from %s %zd bytes unread", client_name(t.c),
         "net_transfer", t.flow == Flow::to_client ? "server" : "client", t.src_name, t.size);
}

namespace {

// One pass of the transfer loop. True to carry on.
//
// While the destination holds bytes it has not taken, nothing more is read from the source:
// the queue towards a slow peer never grows beyond the piece that did not fit, and the source's
// own buffers fill up until it has to wait too. A destination that takes nothing for the whole
// time-out is given up.
bool transfer_pass(TransferState& t, Socket* src, std::span<char> block) {
  Socket* dst = destination_of(t.c, t.flow);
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
  if (r < 0) return transfer_poll_failed(t, errno);
  if (backlog) {
    if (r == 0) return destination_stalled(t, dst, dst->out_len);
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

void transfer_finish(TransferState& t, Socket* src, const Stopwatch& clock) {
  Socket* dst = destination_of(t.c, t.flow);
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
  bool download = t.flow == Flow::to_client;
  putlog(LOG_DEBUG | LOG_NETWORK, "%s: %s %s %s %zu bytes in %0.4f ms [ %0.4f %sps ]",
         "net_transfer", client_name(t.c), download ? "downloaded from" : "uploaded to",
         server_name(t.c), static_cast<size_t>(t.total), std::max(clock.us(), 0.0001) / 1000.0,
         scaled, unit_to_string(unit));
}

}  // namespace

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

ssize_t net_transfer(CONNECTION_T* c, Flow flow, ssize_t size, BodyPassage passage) {
  TransferState t;
  t.c = c;
  t.flow = flow;
  t.size = size;
  t.passage = passage;
  t.src_name = source_name(c, flow);
  t.dst_name = destination_name(c, flow);
  putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d starting %s of %zd bytes from %s to %s", "net_transfer",
         __LINE__, flow == Flow::to_client ? "download" : "upload", size, t.src_name, t.dst_name);
  Stopwatch clock;
  Socket* src = source_of(c, flow);
  Socket* dst = destination_of(c, flow);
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

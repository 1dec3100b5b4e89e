// Reading a body into a Filebuf and sending a Filebuf (or a head) on a socket of the connection.
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/compat.h"
#include "base/filebuf.h"
#include "core/log.h"
#include "core/options.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/transfer.h"
#include "http/transfer_parts.h"
#include "net/network.h"
#include "net/socket.h"
#include "net/socket_options.h"

bool read_failed = false;
// Reads size bytes (-1: until the source ends) into buf, which is never filled beyond `limit`
// bytes (nor beyond what a Filebuf can count).
ReadOutcome read_into(Filebuf* buf, CONNECTION_T* c, int direction, ssize_t size, size_t limit) {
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

namespace {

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

}  // namespace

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

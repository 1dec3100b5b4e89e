// A message body moved by its framing (Content-Length, chunked, or up to the server's close):
// streamed between the two sockets of the connection, read whole into a buffer or dropped.
#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "base/filebuf.h"
#include "core/log.h"
#include "http/connection.h"
#include "http/exchange_parts.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "http/transfer.h"
#include "net/socket.h"

namespace {

// The response side reads `rheader`, the request side `header`; null means that side has no head,
// and both body_read and http_transfer then move nothing and return 0.
HEADER* body_head(CONNECTION_T* c, Side side) {
  return side == Side::response ? c->rheader.get() : c->header.get();
}

// Only the request side carries a pending-body mark, so a response side leaves every flag as it
// is.
void body_done(CONNECTION_T* c, Side side) {
  if (side == Side::request && c->header != nullptr) c->header->flags &= ~HEADER_BODY_PENDING;
}

// Reads a body of known length into buf (null: dropped). With `rest`, buf takes at most `limit`
// bytes and the rest of a longer body is left on the source; without, a body larger than
// `limit` is refused before a byte is read.
int body_read_length(Filebuf* buf, CONNECTION_T* c, Side side, size_t length, size_t limit,
                     BodyRest* rest) {
  // A zero length never touches the socket, whatever `limit` and `rest` are.
  if (length == 0) return 0;
  size_t take = length;
  // With a null buf the bytes are only dropped, so the limit never applies. Example: length 10000,
  // limit 4096 and rest given: take is 4096, and rest gets more with length_left 5904 once all
  // 4096 bytes have arrived.
  if (buf != nullptr && length > limit) {
    if (rest == nullptr) {
      putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] body of %zu bytes too large to hold", client_ip(c),
             length);
      c->flags |= CONN_FAILED;
      c->keepalive = 0;
      c->server_keepalive = 0;
      return 0;
    }
    take = limit;
  }
  ssize_t total = 0;
  size_t left = take;
  while (left > 0) {
    // net_filebuf_read counts in int, so a huge take is read in pieces of at most INT_MAX / 2.
    int piece = static_cast<int>(std::min<size_t>(left, INT_MAX / 2));
    int got = net_filebuf_read(buf, c, flow_of(side), piece);
    total += got;
    // A short piece means the source closed or timed out; left stays above zero, so rest is not
    // marked as having more.
    if (got < piece) break;
    left -= static_cast<size_t>(piece);
  }
  // The remainder is recorded only when the whole held part arrived, so length_left is exact for
  // the caller that streams the rest.
  if (rest != nullptr && left == 0 && take < length) {
    rest->more = true;
    rest->length_left = length - take;
  }
  return static_cast<int>(std::min<ssize_t>(total, INT_MAX));
}

}  // namespace

// A socket callback watches the server socket for as long as the observer lives. It gets the bytes
// when the body is being stored and only their count otherwise.
ReadObserver::ReadObserver(CONNECTION_T* c) : c_(c), socket_(c->server.get()) {
  if (socket_ != nullptr)
    // A body being stored needs its bytes; any other only its count.
    id_ = socket_->CallBackAdd(
        protocol_http_read_callback, c,
        SOCKET_EVENT_READ | ((c->flags & CONN_CACHING) ? 0 : SOCKET_OBSERVE_COUNT_ONLY));
}

ReadObserver::~ReadObserver() {
  // The callback is removed only while the connection still holds the same server socket it was
  // added to.
  if (socket_ != nullptr && c_->server.get() == socket_) socket_->CallBackRemove(id_);
}

BodyPassage streamed_passage(const CONNECTION_T* c) {
  return (c->flags & CONN_CACHING) ? BodyPassage::in_user_space : BodyPassage::unmodified;
}

int body_read(Filebuf* buf, CONNECTION_T* c, Side side, size_t limit, BodyRest* rest) {
  HEADER* h = body_head(c, side);
  if (h == nullptr) return 0;
  // Whatever the caller asks for, no more than NET_BODY_HOLD_MAX is held.
  limit = std::min(limit, NET_BODY_HOLD_MAX);
  std::unique_ptr<ReadObserver> observer;
  if (side == Side::response) observer = std::make_unique<ReadObserver>(c);
  int total = 0;
  if (h->chunked) {
    ChunkedRest* chunk = rest != nullptr ? &rest->chunk : nullptr;
    total = static_cast<int>(
        std::min<ssize_t>(net_filebuf_read_chunked(buf, c, flow_of(side), limit, chunk), INT_MAX));
    if (rest != nullptr) rest->more = rest->chunk.more;
  } else if (h->flags & HEADER_HAS_LENGTH) {
    total = body_read_length(buf, c, side, h->content_length, limit, rest);
  } else if (side == Side::response) {
    if (rest != nullptr) {
      net_filebuf_read_upto(buf, c, flow_of(side), -1, limit, &rest->more);
    } else {
      net_filebuf_read(buf, c, flow_of(side), -1);
    }
    // The unframed read reports no count of its own, so the count is the held size, or the bytes
    // received when dropping.
    total = buf != nullptr ? buf->size : static_cast<int>(c->received);
  }
  // The request body stays marked pending while rest says part of it is still on the socket.
  if (rest == nullptr || !rest->more) body_done(c, side);
  return total;
}

ssize_t http_transfer(CONNECTION_T* connection, Side side) {
  CONNECTION_T* c = connection;
  HEADER* h = body_head(c, side);
  if (h == nullptr) return 0;
  std::unique_ptr<ReadObserver> observer;
  if (side == Side::response) observer = std::make_unique<ReadObserver>(c);
  // A response held for its checks never comes here: it is sent from where it is held.
  const BodyPassage passage = streamed_passage(c);
  ssize_t moved = 0;
  if (h->chunked) {
    putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d starting chunked data transfer", "http_transfer", 743);
    moved = net_transfer_chunked(c, flow_of(side), nullptr, false, passage);
    putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d done chunked data transfer", "http_transfer", 768);
  } else if (h->flags & HEADER_HAS_LENGTH) {
    // A zero length moves nothing; a length beyond SSIZE_MAX is clamped to what net_transfer
    // takes.
    if (h->content_length > 0)
      moved = net_transfer(c, flow_of(side),
                           static_cast<ssize_t>(std::min<size_t>(h->content_length, SSIZE_MAX)),
                           passage);
  } else if (side == Side::response) {
    // -1 moves bytes until the server closes.
    moved = net_transfer(c, flow_of(side), -1, passage);
  }
  body_done(c, side);
  return moved;
}

std::unique_ptr<Filebuf> http_transfer_filebuf(CONNECTION_T* connection, Side side) {
  auto buf = std::make_unique<Filebuf>();
  // It relies on body_read's default limit and rest, so what the buffer holds follows from those
  // defaults.
  body_read(buf.get(), connection, side);
  return buf;
}

int http_transfer_discard(CONNECTION_T* connection, Side side) {
  // A null buffer drops every byte, and a known length is read in full, since the limit applies
  // only to held bodies.
  return body_read(nullptr, connection, side);
}

size_t next_chunksize(CONNECTION_T* connection, Side side) {
  CONNECTION_T* c = connection;
  Socket* s = side == Side::response ? c->server.get() : c->client.get();
  if (s == nullptr) return 0;
  char line[NET_CHUNK_LINE_MAX + 1];
  // A ctimeout of zero or less falls back to CONN_DEFAULT_TIMEOUT; the buffer has one byte more
  // than the longest line accepted.
  int len = s->GetLine(line, sizeof line, c->ctimeout > 0 ? c->ctimeout : CONN_DEFAULT_TIMEOUT,
                       NET_CHUNK_LINE_MAX);
  uint64_t size = 0;
  // A missing or unparsable size line fails the connection on both sides and returns 0, so callers
  // tell a failure from a zero size by CONN_FAILED.
  if (len <= 0 || !net_chunk_size_parse(line, static_cast<size_t>(len), &size)) {
    c->flags |= CONN_FAILED;
    c->keepalive = 0;
    c->server_keepalive = 0;
    return 0;
  }
  return static_cast<size_t>(size);
}

int http_send_body(CONNECTION_T* connection, Filebuf* body) {
  // A HEAD request gets the head alone, so no body is sent and 0 is returned.
  if (connection->flags & CONN_HEAD) return 0;
  return net_filebuf_send(body, connection, Flow::to_client);
}

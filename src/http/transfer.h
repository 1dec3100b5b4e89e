// Moving bodies between the two sockets of a connection record: streaming a body of known,
// unknown or chunked length, relaying a CONNECT tunnel, reading a body into a Filebuf, sending
// a Filebuf plain or chunked, and opening a tunnel through a SOCKS 4 or 5 server. Each worker
// thread owns the pipe through which its unmodified bodies pass inside the kernel.
// No lock: every function runs in the worker that owns the connection, and its sockets are not
// shared while it runs. The cache adds its function to cache_object_waiters at start-up.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/extension_point.h"
#include "http/transfer_kinds.h"

struct CacheHandle;

class Filebuf;
class Socket;
struct CONNECTION_T;
struct HEADER;

// A message body by its framing: the request's (client to server) or the response's (server to
// client). A request with neither Content-Length nor chunked coding has no body; a
// response with neither ends when the server closes. Streams the body, re-chunking a chunked one;
// the bytes moved.
ssize_t http_transfer(CONNECTION_T* connection, Side side);
// Reads the whole body into a new buffer with the chunk framing removed.
std::unique_ptr<Filebuf> http_transfer_filebuf(CONNECTION_T* connection, Side side);
// Reads the body and drops it; the bytes read.
int http_transfer_discard(CONNECTION_T* connection, Side side);
// Reads one chunk-size line from the source of `side`: the size, 0 when no valid line came
// (a bad line also marks the transfer failed).
size_t next_chunksize(CONNECTION_T* connection, Side side);
// Sends a body to the client unless the request is a HEAD; Write's result (0 when skipped).
int http_send_body(CONNECTION_T* connection, Filebuf* body);

// Streams size bytes (-1 = until the source ends) from one socket of the connection to the
// other; returns the bytes moved. A known size that is not reached sets CONN_FAILED and cancels
// keep-alive on both sides. Bytes the source has buffered go first; nothing past `size` is
// taken from the source's kernel buffer when the body passes unmodified.
ssize_t net_transfer(CONNECTION_T* connection, Flow flow, ssize_t size,
                     BodyPassage passage = BodyPassage::in_user_space);

// Relays a CONNECT tunnel in both directions until either side ends or limit bytes (-1 = no
// limit) have passed; returns the bytes relayed in both directions together.
ssize_t net_proxy(CONNECTION_T* connection, ssize_t limit);

// Appends size bytes (-1 = until the source ends) read from the source of `flow` to buf
// (null: the bytes are dropped). Returns the bytes read, or 0 when a read failed; the bytes read
// before the failure stay in buf. A known size that is not reached, or a body too large for a
// Filebuf, sets CONN_FAILED.
int net_filebuf_read(Filebuf* buf, CONNECTION_T* connection, Flow flow, int size);
// The same, but buf never takes more than `limit` bytes: a body that goes on past them is left
// unread on the source and *more is set (a body without a size that ends exactly at the limit
// counts as going on). Returns the bytes read.
ssize_t net_filebuf_read_upto(Filebuf* buf, CONNECTION_T* connection, Flow flow, ssize_t size,
                              size_t limit, bool* more);

// Sends the head to the destination of `flow`; returns the socket write's result (0 when the
// client is gone and nothing was sent).
int header_send(HEADER* header, CONNECTION_T* connection, Flow flow, int kind);
// Sends buf to the destination of `flow` and flushes; Write's result.
int net_filebuf_send(Filebuf* buf, CONNECTION_T* connection, Flow flow);
// Sends buf as HTTP chunks of at most options().block_size bytes and the last chunk; body
// bytes sent.
int net_filebuf_send_chunked(Filebuf* buf, CONNECTION_T* connection, Flow flow);
// Sends the response attached to the connection (rheader, with `body` as its body; may be null)
// with a known length, then frees it.
void attached_response_send(CONNECTION_T* c, Filebuf* body);
// The same without the last chunk and without flushing, for a body sent in several parts.
int net_filebuf_send_chunked_p(Filebuf* buf, CONNECTION_T* connection, Flow flow);

// ---------------------------------------------------------------- chunked bodies

// Longest chunk-size line, and longest trailer line, accepted (line feed included).
constexpr unsigned NET_CHUNK_LINE_MAX = 4096;
// Most bytes of trailer lines read after the last chunk.
constexpr unsigned NET_CHUNK_TRAILER_MAX = 16384;
// Largest chunk size accepted.
constexpr uint64_t NET_CHUNK_SIZE_MAX = 0x7fffffffffffffffULL;

// Parses one chunk-size line (the line feed and carriage return may be included): hexadecimal
// digits, optional blanks, then nothing or a ';' and chunk extensions, which are ignored.
// Returns true and the size, or false for a line that is not a chunk size (no digits, a sign, a
// stray character, a value above NET_CHUNK_SIZE_MAX).
bool net_chunk_size_parse(const char* line, size_t len, uint64_t* size);

// Where a chunked body stands when a bounded read stopped before its end: inside a chunk whose
// last chunk_left data bytes (and the line end after them) are still unread on the source.
struct ChunkedRest {
  bool more = false;
  uint64_t chunk_left = 0;
};

// Reads a chunked body from the source of `flow` and sends it re-chunked to the other
// socket; the trailer lines are read and dropped. Returns the body bytes moved. A framing error
// (a bad size line, a missing line end after a chunk, trailers too long) or a short read sets
// CONN_FAILED and cancels keep-alive on both sides.
// `from` carries on a body that a bounded read stopped in (see below). With `unframed` the
// destination gets the bare body bytes, for a peer that cannot take chunks and sees the end of
// the body by the close. The chunks' data travel as `passage` allows; the framing is always
// read and written in user space.
ssize_t net_transfer_chunked(CONNECTION_T* connection, Flow flow, const ChunkedRest* from = nullptr,
                             bool unframed = false,
                             BodyPassage passage = BodyPassage::in_user_space);
// The same into buf (null: dropped) with the chunk framing removed; returns the body bytes
// read. buf never takes more than `limit` bytes: with `rest`, the read stops there and rest
// tells where the body stands; without, a body that would not fit is a framing error.
ssize_t net_filebuf_read_chunked(Filebuf* buf, CONNECTION_T* connection, Flow flow,
                                 size_t limit = NET_BODY_HOLD_MAX, ChunkedRest* rest = nullptr);

// ---------------------------------------------------------------- SOCKS
// Each reply is awaited for the connection's read time-out (`timeout`) per read, and may arrive
// in several segments; a server that says nothing for that long fails the exchange.

// SOCKS 4 CONNECT to the request's host and port over the already open `server` socket:
// 1 granted, -1 unknown answer, -2 refused or bad reply, -3 host not resolvable, -4
// identification failure.
int proxy_socks4(CONNECTION_T* connection);
// SOCKS 5 CONNECT (no authentication, or user name and password from forward_user and
// forward_password): 1 connected, -2 any failure.
int proxy_socks5(CONNECTION_T* connection);

// ---------------------------------------------------------------- hooks

// What a download needs from the cache: the number of connections holding the object. With
// two or more, a download whose client has gone carries on to fill the cache. Without the
// cache no one ever waits.
extern ExtensionPoint<int(CacheHandle* object)> cache_object_waiters;

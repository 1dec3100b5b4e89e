// What the files of the upstream exchange (connecting, the exchange itself, CONNECT tunnels,
// Expect: 100-continue) share among themselves; no other unit calls these. No lock: they run on
// the worker that owns the connection.
#pragma once

#include <string>

#include "http/connection.h"
#include "http/header.h"
#include "http/transfer.h"

// The request's host for the logs, or "server" before there is one.
const char* host_of(const CONNECTION_T* c);
// The page for a server that gave no answer: 504 when it stayed silent past the time-out, 502
// when it closed or reset the connection before a response head.
void no_answer(CONNECTION_T* c, HeaderGetStatus why);
// A response this proxy will not relay: the client gets 502 and the page, and the server
// connection is never reused.
void bad_response(CONNECTION_T* c, const std::string& why);
// Kind of head for the upstream: the whole URL to a parent proxy, the path to an origin server.
int request_kind(const CONNECTION_T* c);
// An interim answer (1xx) that announces the final one on the same connection.
bool interim_response(int code);
// Sends the connection's interim response head on to the client, where it can take one.
void interim_forward(CONNECTION_T* c);
// Whether the response carries no body: a HEAD request, an interim answer, 204 and 304.
bool no_body_expected(const CONNECTION_T* c);

// What reading a body from one side of the connection (the transfer functions in transfer.h,
// the held response of the exchange) shares.
// Where a body stands after a read that stopped at its buffering limit.
struct BodyRest {
  bool more = false;       // the rest of the body is still unread on the source
  size_t length_left = 0;  // of a body with a Content-Length
  ChunkedRest chunk;       // of a chunked body
};

// Reads a body into buf (null: dropped). With `rest`, buf takes at most `limit` bytes and rest
// tells where a longer body stands; without, a body larger than `limit` fails the transfer.
int body_read(Filebuf* buf, CONNECTION_T* c, Side side, size_t limit = NET_BODY_HOLD_MAX,
              BodyRest* rest = nullptr);

// The observer of the body read from the server, on while a response body is read: accounting,
// the download allowance, the buffering deadline and the copy being stored.
class ReadObserver {
 public:
  explicit ReadObserver(CONNECTION_T* c);
  ~ReadObserver();
  ReadObserver(const ReadObserver&) = delete;
  ReadObserver& operator=(const ReadObserver&) = delete;

 private:
  CONNECTION_T* c_;
  Socket* socket_;
  int id_ = -1;
};

// How a body that is streamed, not held, travels. Every filter, scan and rewrite works on a body
// held whole, so a streamed body reaches its destination as it came, unless a copy of it is
// being written into the cache on its way.
BodyPassage streamed_passage(const CONNECTION_T* c);

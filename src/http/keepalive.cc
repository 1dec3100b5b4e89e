// Keep-alive on both sides of the exchange: whether the client's and the server's connections
// stay open after this request.

#include "core/mem.h"
#include "http/connection.h"
#include "http/exchange_parts.h"
#include "http/header.h"
#include "http/proto_http.h"
#include "http/transfer.h"
#include "net/socket.h"

void keepalive_check_client(CONNECTION_T* connection) {
  CONNECTION_T* c = connection;
  if (c->flags & CONN_FAILED) {
    c->keepalive = 0;
    c->server_keepalive = 0;
    return;
  }
  const HEADER* h = c->header.get();
  if (h == nullptr || h->type == HEADER_CONNECT || h->keepalive == 0 || h->proxy_keepalive == 0) {
    c->keepalive = 0;
    return;
  }
  bool response_keeps = c->rheader != nullptr && c->rheader->keepalive == 1;
  c->keepalive =
      (h->keepalive == 1 || h->proxy_keepalive == 1 || (h->version == 2 && response_keeps)) ? 1 : 0;
}

void keepalive_check_server(CONNECTION_T* connection) {
  CONNECTION_T* c = connection;
  if (c->server != nullptr && c->server->failed) {
    c->server_keepalive = 0;
    return;
  }
  const HEADER* r = c->rheader.get();
  if (r == nullptr || !resp_code_check(r->code) || r->keepalive == 0) {
    c->server_keepalive = 0;
    return;
  }
  if (c->flags & CONN_FAILED) {
    c->keepalive = 0;
    c->server_keepalive = 0;
    return;
  }
  // A body that ends with the close leaves neither connection reusable. Responses that never
  // have a body are framed whatever they say.
  if (!(r->flags & HEADER_HAS_LENGTH) && !r->chunked && !no_body_expected(c)) {
    c->keepalive = 0;
    c->server_keepalive = 0;
    return;
  }
  c->server_keepalive = (r->keepalive == 1 || r->proxy_keepalive == 1 ||
                         (r->version == 2 && r->keepalive != 0 && r->proxy_keepalive != 0))
                            ? 1
                            : 0;
}

bool resp_code_check(int code) {
  return !(code == 400 || (code >= 403 && code <= 406) || (code >= 408 && code <= 416) ||
           (code >= 500 && code <= 505));
}

// CONNECT requests: opening the tunnel directly or through a parent, and the answers a refused or
// failed tunnel gets.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/log.h"
#include "core/mem.h"
#include "http/connection.h"
#include "http/exchange_parts.h"
#include "http/header.h"
#include "http/pipeline.h"
#include "http/proto_http.h"
#include "http/refusal.h"
#include "http/templates.h"
#include "http/transfer.h"
#include "net/network.h"
#include "net/socket.h"

namespace {

// A parent that asks for a connection-based sign-on (NTLM) must see the answer to its challenge
// on the connection that asked: the CONNECT asks it to keep that connection open. A tunnel ends
// the connection in any case.
void parent_connection_keep(CONNECTION_T* c) {
  c->server_keepalive = 1;
}

// A CONNECT through an HTTP parent: the request goes to the parent as it came. True when the
// parent opened the tunnel.
bool parent_tunnel_open(CONNECTION_T* c) {
  parent_connection_keep(c);
  header_send(c->header.get(), c, Flow::to_server, 1);
  for (;;) {
    std::optional<std::string> text = header_get(c, Side::response, c->timeout);
    HEADER* answer = text ? http_header_parse_response(*text) : nullptr;
    if (answer == nullptr) return false;
    c->rheader.reset(answer);
    if (answer->code == 407 && !(c->flags & CONN_PROXYAUTH) &&
        pipeline_run(Phase::parent_challenge, c) == Verdict::answered) {
      putlog(LOG_DEBUG | LOG_REQUEST,
             "[IP:%s] authentication required by server for CONNECT to %s:%d", client_ip(c),
             host_of(c), c->header->port);
      c->flags |= CONN_PROXYAUTH;
      continue;
    }
    return answer->code == 200;
  }
}

void tunnel_relay(CONNECTION_T* c) {
  static const char kEstablished[] =
      "HTTP/1.1 200 Connection Established\r\n"
      "Connection: Keep-Alive\r\n"
      "Proxy-Connection: Keep-Alive\r\n\r\n";
  c->client->Blocking(false);
  c->client->Clear(1);
  c->client->Write(kEstablished, sizeof kEstablished - 1);
  c->client->Flush();
  putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] established CONNECT to %s:%d", client_ip(c), host_of(c),
         c->header->port);
  // The tunnel is logged like any answered request.
  c->log.status = STATUS_OK;
  ssize_t relayed = net_proxy(c, -1);
  if (relayed > 0) c->log.size = static_cast<uint64_t>(relayed);
  putlog(LOG_REQUEST, "[IP: %s] CONNECT mode exchanged %zu bytes with %s:%d", client_ip(c),
         static_cast<size_t>(std::max<ssize_t>(relayed, 0)), host_of(c), c->header->port);
}

}  // namespace

int upstream_error_status(int error) {
  switch (error) {
    case -3:
      return STATUS_SERVICE_UNAVAILABLE;
    case NET_CONNECT_TIMEOUT:
      return STATUS_GATEWAY_TIMEOUT;
    default:
      return STATUS_BAD_GATEWAY;
  }
}

void upstream_failed(CONNECTION_T* connection, int error) {
  CONNECTION_T* c = connection;
  const int status = upstream_error_status(error);
  int sent = status;
  if (c->header != nullptr && c->header->type == HEADER_CONNECT) {
    tunnel_refuse(c, status);
  } else if (const int page_status = template_send(c, error_to_template(error), status)) {
    sent = page_status;
  } else {
    c->log.size = 0;
  }
  c->log.set_own_answer(CACHE_CONNECTION_FAILED, sent);
}

void tunnel_refuse(CONNECTION_T* connection, int status) {
  CONNECTION_T* c = connection;
  c->keepalive = 0;
  if (c->client == nullptr || c->client->failed || (c->flags & CONN_CLIENT_GONE)) return;
  HEADER* head = header_new();
  head->type = HEADER_RESPONSE;
  head->version = 2;
  head->code = status;
  head->content_length = 0;
  head->flags |= HEADER_HAS_LENGTH;
  header_send(head, c, Flow::to_client, 2);
  http_header_free(head);
}

int protocol_connect(CONNECTION_T* connection) {
  CONNECTION_T* c = connection;
  putlog(LOG_REQUEST, "CONNECT [IP:%s] %s:%d", client_ip(c), host_of(c), c->header->port);
  pipeline_run(Phase::statistics, c, "requests", "connect");
  if (c->client != nullptr) c->client->Set_send_timeout(c->timeout);
  bool open = c->forward_type != FORWARD_HTTP_PROXY || parent_tunnel_open(c);
  if (!open) {
    putlog(LOG_ERROR | LOG_REQUEST, "[IP:%s] failed CONNECT to %s:%d", client_ip(c), host_of(c),
           c->header->port);
    tunnel_refuse(c, STATUS_BAD_GATEWAY);
    c->log.set_own_answer(CACHE_CONNECTION_FAILED, STATUS_BAD_GATEWAY);
  } else if (c->client != nullptr && c->server != nullptr) {
    tunnel_relay(c);
  }
  c->keepalive = 0;
  c->server_keepalive = 0;
  c->rheader.reset();
  return 0;
}

int proxy_connect(CONNECTION_T* connection) {
  CONNECTION_T* c = connection;
  auto connect_head = std::make_unique<HEADER>();
  HEADER* connect = connect_head.get();
  connect->type = HEADER_CONNECT;
  connect->version = 2;
  connect->method = "CONNECT";
  connect->protocol = "connect";
  connect->host = c->header->host;
  connect->port = c->header->port;
  // The CONNECT head stands in for the request head while the parent is asked (a resend after
  // its challenge sends the connection's request head).
  std::unique_ptr<HEADER> request = std::exchange(c->header, std::move(connect_head));
  parent_connection_keep(c);
  header_send(connect, c, Flow::to_server, 1);
  int result = -2;
  for (;;) {
    std::optional<std::string> text = header_get(c, Side::response, c->timeout);
    std::unique_ptr<HEADER> answer(text ? http_header_parse_response(*text) : nullptr);
    if (answer == nullptr) break;
    int code = answer->code;
    bool resent = false;
    if (code == 407 && !(c->flags & CONN_PROXYAUTH)) {
      // The parent's challenge is read from the answer in place of the response head.
      std::swap(c->rheader, answer);
      resent = pipeline_run(Phase::parent_challenge, c) == Verdict::answered;
      std::swap(c->rheader, answer);
    }
    if (resent) {
      putlog(LOG_DEBUG | LOG_REQUEST,
             "[IP:%s]authentication required by proxy server for CONNECT to %s:%d", client_ip(c),
             connect->host.c_str(), connect->port);
      c->flags |= CONN_PROXYAUTH;
      continue;
    }
    // Only a 2xx opens a tunnel; anything else is the parent's refusal, whose page must not
    // be taken for the origin's bytes.
    result = code >= 200 && code < 300 ? 1 : -2;
    break;
  }
  c->header = std::move(request);
  return result;
}

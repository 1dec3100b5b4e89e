#include "http/proto_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/content_coding.h"
#include "base/filebuf.h"
#include "base/misc.h"
#include "config/general.h"
#include "core/hooks.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/stages.h"
#include "core/threads.h"
#include "http/cache_control.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/processors.h"
#include "http/refusal.h"
#include "http/serverpool.h"
#include "http/templates.h"
#include "http/transfer.h"
#include "net/network.h"
#include "net/socket.h"

namespace {

// Bodies up to this size are sent together with their head.
constexpr size_t kJoinedSendMax = 16384;

// How long a request whose body is streamed waits for the server's "100 Continue" before it
// sends the body anyway; a server that does not know the expectation just waits for the body.
constexpr int EXPECT_WAIT_SECONDS = 1;

const char* host_of(const CONNECTION_T* c) {
  return c->header != nullptr && !c->header->host.empty() ? c->header->host.c_str() : "server";
}

// The page for a server that gave no answer: 504 when it stayed silent past the time-out, 502
// when it closed or reset the connection before a response head. It goes out with the status
// the log records: a failure must not look like a success to the client (or to caches on the
// way).
void no_answer(CONNECTION_T* c, HeaderGetStatus why) {
  const int status = why == HEADER_GET_TIMEOUT ? STATUS_GATEWAY_TIMEOUT : STATUS_BAD_GATEWAY;
  const int sent = template_send(c, "noconnect", status);
  c->log.set_own_answer(CACHE_CONNECTION_FAILED, sent != 0 ? sent : status);
}

// A response this proxy will not relay (a head it cannot read, a status it does not know, a
// protocol switch nobody asked for): the client gets 502 and the page, and the server
// connection, whose byte stream can no longer be framed, is never reused.
void bad_response(CONNECTION_T* c, const std::string& why) {
  putlog(LOG_ERROR, "[IP:%s] Bad response from server", client_ip(c));
  putlog(LOG_ERROR | LOG_REQUEST, "[IP:%s] response from %s refused: %s", client_ip(c), host_of(c),
         why.c_str());
  const int sent = template_send(c, "badresponse", STATUS_BAD_GATEWAY);
  c->log.set_own_answer(c->log.cachecode_id(), sent != 0 ? sent : STATUS_BAD_GATEWAY);
  c->server_keepalive = 0;
}

// Kind of head for the upstream: the whole URL to a parent proxy, the path to an origin server.
int request_kind(const CONNECTION_T* c) {
  return c->forward_type == FORWARD_HTTP_PROXY ? 1 : 0;
}

// Where the request's upstream socket is kept in the server pool.
struct PoolKey {
  const char* protocol;
  const char* host;
  int port;
};

PoolKey pool_key(const CONNECTION_T* c) {
  const HEADER* h = c->header.get();
  PoolKey key{h->protocol.empty() ? "http" : h->protocol.c_str(), h->host.c_str(), h->port};
  if (c->forward_type == FORWARD_HTTP_PROXY) {
    if (!c->forward_host.empty()) key.host = c->forward_host.c_str();
    key.port = c->forward_port;
  }
  return key;
}

int pooled_socket_take(CONNECTION_T* c) {
  const HEADER* h = c->header.get();
  const bool private_upstream = c->tunnel_id == c->id;
  // A body cannot be sent again when a common socket turns out stale, so those requests only
  // use an upstream socket that belongs to their own client.
  if (global.serverpool == nullptr ||
      (!private_upstream && (h->type == HEADER_CONNECT || header_declares_body(h))))
    return -1;
  PoolKey key = pool_key(c);
  // A pooled socket is used only when it can take the request now (the pool looked).
  bool writable = false;
  Socket* s = global.serverpool->Find(key.protocol, key.host, key.port, c_str_or_null(h->username),
                                      c_str_or_null(h->password), c->tunnel_id, &writable);
  if (s == nullptr) return -1;
  if (!writable) {
    net_linger_off(s->fd);
    delete s;
    putlog(LOG_WARNING | LOG_NETWORK, "server pool returned an unusable socket");
    return -1;
  }
  c->server.reset(s);
  c->flags |= CONN_REUSED;
  c->server_keepalive = 1;
  putlog(LOG_DEBUG | LOG_NETWORK, "reusing a %s socket from connection pool%s",
         private_upstream ? "private" : "common",
         (h->flags & HEADER_HAS_LENGTH) ? " for POST" : "");
  return s->fd;
}

std::optional<IpAddress> source_address(CONNECTION_T* c) {
  if (network_section != nullptr) return network_section->interface_select(selectors_of(c));
  return std::nullopt;
}

// Opens the upstream for the connection's forwarding kind; the descriptor or a negative error.
int upstream_open(CONNECTION_T* c) {
  const HEADER* h = c->header.get();
  const std::optional<IpAddress> source = source_address(c);
  const bool through_parent = c->forward_type != FORWARD_DIRECT;
  int fd;
  if (through_parent) {
    fd = net_connect(c_str_or_null(c->forward_host), c->forward_port, source, c->ctimeout);
  } else {
    // Straight to the origin, the connection goes to the addresses the request's rules judged,
    // never to a second answer of the resolver.
    const std::vector<IpAddress>* addresses = request_address(c);
    if (addresses == nullptr) return -3;
    fd = net_connect_addresses(*addresses, h->port, source, c->ctimeout, h->host.c_str());
    if (fd < 0) net_dns_purge(h->host.c_str());
  }
  if (fd < 0) {
    // A parent that does not answer in time is told apart like a server that does not.
    const int failed = fd == NET_CONNECT_TIMEOUT ? fd : -2;
    switch (c->forward_type) {
      case FORWARD_HTTP_PROXY:
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s]connection to proxy server failed", client_ip(c));
        return fd;
      case FORWARD_SOCKS4:
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection to socks4 server failed", client_ip(c));
        return failed;
      case FORWARD_SOCKS5:
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection to socks5 server failed", client_ip(c));
        return failed;
      case FORWARD_CONNECT_PROXY:
        putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection to proxy failed", client_ip(c));
        return failed;
      default:
        return fd;
    }
  }
  c->server = std::make_unique<Socket>(fd);
  int tunnel = 1;
  if (c->forward_type == FORWARD_SOCKS4) tunnel = proxy_socks4(c);
  if (c->forward_type == FORWARD_SOCKS5) tunnel = proxy_socks5(c);
  if (c->forward_type == FORWARD_CONNECT_PROXY) tunnel = proxy_connect(c);
  if (tunnel != 1) {
    putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection to %s failed", client_ip(c),
           c->forward_type == FORWARD_CONNECT_PROXY ? "proxy" : "socks server");
    c->server.reset();
    return tunnel < 0 ? tunnel : -2;
  }
  return fd;
}

// ---------------------------------------------------------------- response heads

void log_response_head(CONNECTION_T* c, const std::string& text) {
  putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] response headers from %s:\n%s", client_ip(c), host_of(c),
         text.c_str());
}

// Sends the request head (and a buffered body) again on the current upstream socket.
void request_resend(CONNECTION_T* c) {
  header_send(c->header.get(), c, 1, request_kind(c));
  const HEADER* h = c->header.get();
  if ((h->flags & HEADER_HAS_LENGTH) && c->postdata != nullptr && c->postdata->size > 0)
    net_filebuf_send(c->postdata.get(), c, 1);
}

// ---------------------------------------------------------------- the exchange

// What one exchange carries between its steps.
struct Exchange {
  // The server answered an Expect: 100-continue with its final response: the body was never
  // sent, so neither side can be reused.
  bool body_unsent = false;
};

// The request as it goes upstream.
void request_prepare(CONNECTION_T* c) {
  HEADER* h = c->header.get();
  if (general_section != nullptr && general_section->xforwardedfor_get(selectors_of(c)) == 1) {
    h->x_forwarded_for = client_ip(c);
  }
  if (general_section != nullptr && general_section->via_get(selectors_of(c)) == 1)
    via_header_update(c);
  c->server_keepalive = 1;
  header_send(h, c, 1, request_kind(c));
}

// The request body, then the response head (nothing: the client has been answered, or
// cannot be any more).
std::optional<std::string> request_body_and_head(CONNECTION_T* c, Exchange& x) {
  HEADER* h = c->header.get();
  if (!header_declares_body(h) || c->postdata == nullptr)
    return header_get_reconnect(c, c->ctimeout);
  std::optional<std::string> final_head;
  handle_expect_and_continue(c, &final_head);
  if (final_head) {
    x.body_unsent = true;
    // A streamed body is still on its way from the client and cannot be framed any more.
    if (c->flags & CONN_STREAM_BODY) c->keepalive = 0;
    log_response_head(c, *final_head);
    return final_head;
  }
  if (!(c->flags & CONN_STREAM_BODY)) {
    putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d sending buffered POST body from client to server",
           "protocol_http", 135);
    net_filebuf_send(c->postdata.get(), c, 1);
    putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d sent buffered POST body %d bytes from client to server",
           "protocol_http", 137, c->postdata->size);
    // The server may take its time over a body; the read time-out bounds the wait.
    return header_get_reconnect(c, c->postdata->size > 0 ? c->timeout : c->ctimeout);
  }
  putlog(LOG_DEBUG | LOG_REQUEST,
         "%s:%d starting unbuffered transfer of POST body from client to server", "protocol_http",
         129);
  http_transfer(c, 0);
  putlog(LOG_DEBUG | LOG_REQUEST,
         "%s:%d completed unbuffered transfer of POST body from client to server", "protocol_http",
         131);
  if (c->flags & CONN_FAILED) {
    // The body stopped midway: the server has an incomplete request and no answer is worth
    // waiting for. The client hears why, unless it is the server that went away.
    putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] request body to %s incomplete", client_ip(c),
           host_of(c));
    c->keepalive = 0;
    if (c->server == nullptr || c->server->failed) {
      no_answer(c, HEADER_GET_CLOSED);
    } else {
      request_refuse_malformed(c, STATUS_BAD_REQUEST, "invalid request body");
    }
    return std::nullopt;
  }
  return header_get_reconnect(c, c->timeout);
}

// The head text becomes `rheader`. False (after answering the client) when the
// server's answer is not a response this proxy relays.
bool response_head_take(CONNECTION_T* c, std::string head) {
  HeadTextRecycle recycle{head};
  if (header_type(head.data(), static_cast<unsigned>(std::min<size_t>(head.size(), 5))) == 1) {
    // A rewrite rule that empties the whole head (a pattern such as ^.*Name.* matching the
    // status line too) leaves nothing to relay: that one response is refused, never the process.
    if (!processors_head_rewrite(PROCESSOR_RESPHEADER, c, head)) {
      bad_response(c, "response head lost by the head processors");
      return false;
    }
  }
  HeaderRefusal refusal;
  c->rheader.reset(http_header_parse_response(head, &refusal));
  if (c->rheader == nullptr) {
    bad_response(c, refusal.reason);
    return false;
  }
  HEADER* r = c->rheader.get();
  // The proxy never passes an Upgrade on, so no switch of protocols was asked for.
  if (r->code == 101) {
    bad_response(c, "switching protocols nobody asked for");
    return false;
  }
  if (r->version == 0) {
    // No status line: what came is already the body.
    c->server->PushFront(head.data(), static_cast<unsigned>(head.size()));
    putlog(LOG_WARNING | LOG_NETWORK, "non standard possibly HTTP/0.9 response from %s:\n%s",
           host_of(c), head.c_str());
    c->tunnel_id = c->id;
  }
  c->log.status = r->code;
  if (r->code == 401) c->tunnel_id = c->id;
  r->host = c->header->host;
  r->file = c->header->file;
  header_variables(c, "SERVER", r->headers);
  stage_notify<Stage::profiles_update>(c);
  return true;
}

// An interim answer (1xx) that announces the final one on the same connection. A switch of
// protocols (101) never is: the proxy never asks for one, and refuses it as a response.
bool interim_response(int code) {
  return code >= 100 && code < 200 && code != 101;
}

// An interim answer (the connection's response head for now) goes to the client: every 1xx a
// server sends was asked for by the client (this proxy never adds an Expect of its own). Its
// lines pass the same header rules as the final answer's. An HTTP/1.0 client knows none; none is
// ever stored.
void interim_forward(CONNECTION_T* c) {
  if (c->header == nullptr || c->header->version != 2 || c->client == nullptr ||
      (c->flags & CONN_CLIENT_GONE) || c->rheader == nullptr)
    return;
  stage_notify<Stage::header_filter>(c, 2);
  header_send(c->rheader.get(), c, 0, 2);
  c->client->Flush();
}

// The attached object's stored head, for a response served from the cache.
std::optional<std::string> stored_head(CONNECTION_T* c) {
  std::string head;
  if (!stage_ask<Stage::cache_stored_head>(false, c, &head)) return std::nullopt;
  return head;
}

// Whether the response comes from the attached object rather than from upstream.
bool serving_stored_copy(const CONNECTION_T* c) {
  return c->cache != nullptr && !(c->flags & (CONN_REVALIDATE | CONN_CACHING));
}

// The end of an exchange that did not relay a body: the upstream is not reused (its body, if
// any, was never read).
int exchange_end(CONNECTION_T* c) {
  // A response whose body is not relayed leaves nothing worth storing.
  if (c->flags & CONN_CACHING) connection_cache_drop(c, true);
  c->server_keepalive = 0;
  c->rheader.reset();
  return 1;
}

// No usable response: the upstream socket may still owe an answer to the request, so it is
// never reused.
int exchange_failed(CONNECTION_T* c) {
  if (c->flags & CONN_CACHING) connection_cache_drop(c, true);
  c->server_keepalive = 0;
  c->rheader.reset();
  return -1;
}

bool status_template_sent(CONNECTION_T* c) {
  if (template_section == nullptr) return false;
  std::string name = std::to_string(c->rheader->code);
  int code = -1;
  if (!template_section->get(c, name.c_str(), &code)) return false;
  return template_section->send(name.c_str(), c, c->rheader->code);
}

bool no_body_expected(const CONNECTION_T* c) {
  int code = c->rheader->code;
  return (c->flags & CONN_HEAD) || (code >= 100 && code < 200) || code == 204 || code == 304;
}

void log_response_fields(CONNECTION_T* c) {
  const HEADER* r = c->rheader.get();
  LogEntry& log = c->log;
  log.status = r->code;
  log.size = c->received;
  if (r->content_type_base && !r->content_type_base->empty()) {
    log.mime = *r->content_type_base;
    stage_notify<Stage::stats_count>(c, "mime", r->content_type_base->c_str());
  }
  if (!r->user_agent.empty()) log.user_agent = r->user_agent;
  if (!r->referer.empty()) log.referer = r->referer;
}

// Counts the bytes the client takes after the response head: the body as delivered, which is
// what the access record shows (a client that stops reading has not received the rest).
class DeliveryMeter {
 public:
  void start(const CONNECTION_T* c) {
    socket_ = c->client.get();
    mark_ = socket_ != nullptr ? socket_->bytes_out : 0;
    started_ = true;
  }
  bool started() const { return started_; }
  uint64_t bytes(const CONNECTION_T* c) const {
    // A client socket let go during the body took its count with it; the bytes read for the
    // body stand in for it.
    if ((c->flags & CONN_CLIENT_GONE) || socket_ == nullptr || c->client.get() != socket_)
      return c->received;
    return socket_->bytes_out - mark_;
  }

 private:
  const Socket* socket_ = nullptr;
  uint64_t mark_ = 0;
  bool started_ = false;
};

void response_head_send(CONNECTION_T* c, DeliveryMeter& meter) {
  header_send(c->rheader.get(), c, 0, 2);
  meter.start(c);
}

// The most of a response body held in memory: the connection's download buffer limit.
size_t download_buffer_limit(CONNECTION_T* c) {
  uint32_t limit =
      general_section != nullptr ? general_section->maxdbuffer_get(selectors_of(c)) : 0;
  return std::min<size_t>(limit, NET_BODY_HOLD_MAX);
}

// Where a body stands after a read that stopped at its buffering limit.
struct BodyRest {
  bool more = false;       // the rest of the body is still unread on the source
  size_t length_left = 0;  // of a body with a Content-Length
  ChunkedRest chunk;       // of a chunked body
};

// Reads a body into buf (null: dropped). With `rest`, buf takes at most `limit` bytes and rest
// tells where a longer body stands; without, a body larger than `limit` fails the transfer.
int body_read(Filebuf* buf, CONNECTION_T* c, int side, size_t limit = NET_BODY_HOLD_MAX,
              BodyRest* rest = nullptr);
void response_pass_on(CONNECTION_T* c, Filebuf* held, const BodyRest& rest, DeliveryMeter& meter);

// A held body goes to the client with its length, whatever framing it came with.
void response_held_send(CONNECTION_T* c, Filebuf* body, DeliveryMeter& meter) {
  HEADER* r = c->rheader.get();
  keepalive_check_client(c);
  r->content_length = static_cast<size_t>(body->size);
  r->flags |= HEADER_HAS_LENGTH;
  r->chunked = 0;
  response_head_send(c, meter);
  if (body->size > 0) http_send_body(c, body);
}

// A body a check has to read but the proxy cannot: it is refused, never passed on unread. The
// server sent something this proxy cannot use, so the answer is a 502, which the record keeps.
// The body was read whole, so the client's connection can carry its next request.
void uncheckable_refuse(CONNECTION_T* c, const std::string& why) {
  putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] response from %s refused, it could not be checked: %s",
         client_ip(c), host_of(c), why.c_str());
  keepalive_check_client(c);
  refuse(c, {.page = "uncheckable",
             .page_filter = "Content check",
             .page_reason = why,
             .status = STATUS_BAD_GATEWAY,
             .filter = "content-check",
             .reason = why,
             .ends_connection = false});
}

// What a held body's codings leave the checks.
enum class HeldBody {
  readable,   // no coding is left: the checks read the content itself
  unchecked,  // it goes on as it came, unchecked: decoded, it would pass the buffering limit
  refused,    // a check needed it and it could not be read: refused
};

// Removes the content codings of a held body so the checks read the content, not its coding.
// A body no check needs (CONN_PROCESS clear) and cannot be decoded goes on as it came, as any
// body no check needs would.
HeldBody held_body_decode(CONNECTION_T* c, Filebuf* body, size_t limit) {
  HEADER* r = c->rheader.get();
  const bool checked = (c->flags & CONN_PROCESS) != 0;
  if (checked && header_transfer_coded(r)) {
    uncheckable_refuse(c, "transfer coding not decodable");
    return HeldBody::refused;
  }
  if (r->content_encoding.empty()) return HeldBody::readable;
  switch (body_decode(c, body, limit)) {
    case ContentDecoding::decoded:
      r->content_encoding.clear();
      return HeldBody::readable;
    case ContentDecoding::too_large:
      // The same as a body that arrives larger than the limit: passed on unchecked, which the
      // limit's documentation tells administrators.
      putlog(LOG_DEBUG | LOG_REQUEST, "warn: [IP:%s] response exceeds maximum download buffer size",
             client_ip(c));
      return HeldBody::unchecked;
    case ContentDecoding::not_decodable:
      if (!checked) return HeldBody::readable;
      uncheckable_refuse(c, "content coding " + r->content_encoding + " not decodable");
      return HeldBody::refused;
    case ContentDecoding::damaged:
      if (!checked) return HeldBody::readable;
      uncheckable_refuse(c, "damaged " + r->content_encoding + " content");
      return HeldBody::refused;
  }
  return HeldBody::readable;
}

// The buffered path: the whole body is read, checked and modified, then sent with its length.
// A body larger than the buffering limit is never held whole: it is passed on as it came.
void response_buffered(CONNECTION_T* c, DeliveryMeter& meter) {
  buffertimeout_set(c);
  const size_t limit = download_buffer_limit(c);
  auto body = std::make_unique<Filebuf>();
  BodyRest rest;
  if (serving_stored_copy(c)) {
    if (!stage_ask<Stage::cache_body_read>(false, c, body.get())) c->flags |= CONN_FAILED;
  } else {
    body_read(body.get(), c, NET_DOWNLOAD, limit, &rest);
  }
  if (c->flags & CONN_CLIENT_GONE) return;
  HEADER* r = c->rheader.get();
  if (c->flags & CONN_FAILED) {
    // Part of a body must never reach the client as if it were the whole of it.
    // The fault is the server's: 502, like any response this proxy cannot relay.
    bad_response(c, "incomplete response body");
    return;
  }
  if (rest.more) {
    response_pass_on(c, body.get(), rest, meter);
    return;
  }
  if (body->size > 0) {
    const BodyPrint received = body_print(*body);
    switch (held_body_decode(c, body.get(), limit)) {
      case HeldBody::refused:
        return;
      case HeldBody::unchecked:
        response_held_send(c, body.get(), meter);
        return;
      case HeldBody::readable:
        break;
    }
    if (hooks.Execute(HOOK_PRE_RESPCHECK, c, body.get()) == 1) return;
    if (!process_response(c, body.get())) {
      log_response_fields(c);
      c->log.status = STATUS_FORBIDDEN;
      return;
    }
    if (hooks.Execute(HOOK_POST_RESPCHECK, c, body.get()) == 1) return;
    for (const char* page : {"raw", "htmltree"}) {
      if (url_command_present(c, page) && stage_ask<Stage::diagnostic_page>(false, c, page)) return;
    }
    // A body that kept its coding (it could not be decoded) is sent as it came: coded twice
    // the client would take the inner coding for the content.
    const bool unchanged = body_print(*body) == received;
    const bool encoded = r->content_encoding.empty() && body_encode(c, body.get()) == 1;
    if (!unchanged) {
      body_validators_drop(r);
    } else if (encoded) {
      body_validators_compressed(r);
    }
  }
  response_held_send(c, body.get(), meter);
}

// The body of a response the MIME filter allowed.
void response_body(CONNECTION_T* c) {
  stage_notify<Stage::stats_count>(c, "requests", "http");
  if ((c->flags & CONN_PROCESS) && buffer_check(c)) c->flags |= CONN_BUFFER;
  putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] buffering: %s processing: %s", client_ip(c),
         (c->flags & CONN_BUFFER) ? "TRUE" : "FALSE", (c->flags & CONN_PROCESS) ? "TRUE" : "FALSE");
  DeliveryMeter meter;
  if (c->flags & CONN_BUFFER) {
    response_buffered(c, meter);
  } else {
    const bool stored_copy = serving_stored_copy(c);
    // A small stored body leaves with its head in one send: copying a few KiB into the socket's
    // queue costs less than a second system call. A larger one goes straight from its mapping.
    if (stored_copy && c->client != nullptr && c->rheader->content_length <= kJoinedSendMax)
      c->client->Freeze(true);
    response_head_send(c, meter);
    if (stored_copy) {
      stage_ask<Stage::cache_body_send>(-1L, c);
    } else {
      http_transfer(c, 1);
    }
  }
  int status = c->log.status;
  log_response_fields(c);
  if (status != c->rheader->code) {
    // A page sent instead of the body keeps the status it went out with.
    c->log.status = status;
  } else if (meter.started()) {
    c->log.size = meter.bytes(c);
  }
  c->rheader.reset();
}

// The observer of the body read from the server, on while a response body is read.
class ReadObserver {
 public:
  explicit ReadObserver(CONNECTION_T* c) : c_(c), socket_(c->server.get()) {
    if (socket_ != nullptr)
      // A body being stored needs its bytes; any other only its count.
      id_ = socket_->CallBackAdd(
          protocol_http_read_callback, c,
          SOCKET_EVENT_READ | ((c->flags & CONN_CACHING) ? 0 : SOCKET_OBSERVE_COUNT_ONLY));
  }
  ~ReadObserver() {
    if (socket_ != nullptr && c_->server.get() == socket_) socket_->CallBackRemove(id_);
  }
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
BodyPassage streamed_passage(const CONNECTION_T* c) {
  return (c->flags & CONN_CACHING) ? BodyPassage::in_user_space : BodyPassage::unmodified;
}

HEADER* body_head(CONNECTION_T* c, int side) {
  return side == NET_DOWNLOAD ? c->rheader.get() : c->header.get();
}

void body_done(CONNECTION_T* c, int side) {
  if (side == NET_UPLOAD && c->header != nullptr) c->header->flags &= ~HEADER_BODY_PENDING;
}

// Reads a body of known length into buf (null: dropped). With `rest`, buf takes at most `limit`
// bytes and the rest of a longer body is left on the source; without, a body larger than
// `limit` is refused before a byte is read.
int body_read_length(Filebuf* buf, CONNECTION_T* c, int side, size_t length, size_t limit,
                     BodyRest* rest) {
  if (length == 0) return 0;
  size_t take = length;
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
    int piece = static_cast<int>(std::min<size_t>(left, INT_MAX / 2));
    int got = net_filebuf_read(buf, c, side, piece);
    total += got;
    if (got < piece) break;
    left -= static_cast<size_t>(piece);
  }
  if (rest != nullptr && left == 0 && take < length) {
    rest->more = true;
    rest->length_left = length - take;
  }
  return static_cast<int>(std::min<ssize_t>(total, INT_MAX));
}

int body_read(Filebuf* buf, CONNECTION_T* c, int side, size_t limit, BodyRest* rest) {
  HEADER* h = body_head(c, side);
  if (h == nullptr) return 0;
  limit = std::min(limit, NET_BODY_HOLD_MAX);
  std::unique_ptr<ReadObserver> observer;
  if (side == NET_DOWNLOAD) observer = std::make_unique<ReadObserver>(c);
  int total = 0;
  if (h->chunked) {
    ChunkedRest* chunk = rest != nullptr ? &rest->chunk : nullptr;
    total = static_cast<int>(
        std::min<ssize_t>(net_filebuf_read_chunked(buf, c, side, limit, chunk), INT_MAX));
    if (rest != nullptr) rest->more = rest->chunk.more;
  } else if (h->flags & HEADER_HAS_LENGTH) {
    total = body_read_length(buf, c, side, h->content_length, limit, rest);
  } else if (side == NET_DOWNLOAD) {
    if (rest != nullptr) {
      net_filebuf_read_upto(buf, c, side, -1, limit, &rest->more);
    } else {
      net_filebuf_read(buf, c, side, -1);
    }
    total = buf != nullptr ? buf->size : static_cast<int>(c->received);
  }
  if (rest == nullptr || !rest->more) body_done(c, side);
  return total;
}

// A body that goes past the buffering limit is passed on as the server sent it: its head as it
// came (no decoding, no compression), what was held, then the rest straight from the server.
// Chunks go only to a client that knows them; any other sees the end of the body by the close.
void response_pass_on(CONNECTION_T* c, Filebuf* held, const BodyRest& rest, DeliveryMeter& meter) {
  HEADER* r = c->rheader.get();
  putlog(LOG_DEBUG | LOG_REQUEST,
         "[IP:%s] response from %s exceeds the download buffer size: passed on unbuffered",
         client_ip(c), host_of(c));
  const bool unframed = r->chunked && c->header->version < 2;
  // Neither a length nor chunks: the head tells the client the connection closes after it.
  if (unframed) r->chunked = 0;
  response_head_send(c, meter);
  if (held->size > 0) {
    if (r->chunked)
      net_filebuf_send_chunked_p(held, c, NET_UPLOAD);
    else
      http_send_body(c, held);
  }
  ReadObserver observer(c);
  const BodyPassage passage = streamed_passage(c);
  if (r->chunked || unframed)
    net_transfer_chunked(c, NET_DOWNLOAD, &rest.chunk, unframed, passage);
  else if (r->flags & HEADER_HAS_LENGTH)
    net_transfer(c, NET_DOWNLOAD,
                 static_cast<ssize_t>(std::min<size_t>(rest.length_left, SSIZE_MAX)), passage);
  else
    net_transfer(c, NET_DOWNLOAD, -1, passage);
}

}  // namespace

// ---------------------------------------------------------------- connecting

bool url_command_present(const CONNECTION_T* connection, const char* name, const char** options) {
  const char* found = nullptr;
  bool present = connection != nullptr && connection->url_commands != nullptr &&
                 stage_ask<Stage::url_command_find>(false, connection, name, &found);
  if (options != nullptr) *options = present ? found : nullptr;
  return present;
}

int protocol_start(CONNECTION_T* connection) {
  CONNECTION_T* c = connection;
  c->server_keepalive = 0;
  LogEntry& log = c->log;
  if (c->forward_type == FORWARD_HTTP_PROXY || c->forward_type == FORWARD_SOCKS4 ||
      c->forward_type == FORWARD_CONNECT_PROXY) {
    log.peer = c->forward_host.empty() ? "-" : c->forward_host;
  } else {
    log.peer = host_of(c);
    log.set_peercode(PEER_DIRECT);
  }
  int fd = pooled_socket_take(c);
  if (fd < 0) {
    fd = upstream_open(c);
    if (fd < 0) return fd;
    if ((c->flags & CONN_TLS) && !c->server->Encrypt(1, c_str_or_null(c->header->host))) {
      c->server.reset();
      return -2;
    }
  }
  c->server->Set_send_timeout(c->timeout);
  return fd;
}

int protocol_reconnect(CONNECTION_T* connection) {
  connection->server.reset();
  if (connection->client != nullptr) connection->client->Flush();
  return protocol_start(connection);
}

namespace {

// A revalidation its origin left without an answer serves the stale copy where the cache lets
// it: the stored head to serve, or nothing.
std::optional<std::string> unanswered_revalidation_head(CONNECTION_T* c) {
  if (!(c->flags & CONN_REVALIDATE) || c->cache == nullptr ||
      !stage_ask<Stage::cache_stale_allowed>(false, c))
    return std::nullopt;
  c->server_keepalive = 0;
  return stored_head(c);
}

}  // namespace

std::optional<std::string> header_get_reconnect(CONNECTION_T* connection, int timeout) {
  CONNECTION_T* c = connection;
  putlog(LOG_DEBUG | LOG_HEADER, "%s:%d getting headers from server %s timeout: %d",
         "header_get_reconnect", 648, host_of(c), timeout);
  HeaderGetStatus status = HEADER_GET_OK;
  std::optional<std::string> text = header_get(c, 1, timeout, &status);
  if (text) {
    log_response_head(c, *text);
    return text;
  }
  // The server did answer, with more head than any response may have: asking again would
  // get the same.
  if (status == HEADER_GET_TOO_LARGE || status == HEADER_GET_LINE_TOO_LARGE) {
    bad_response(c, "head longer than " + std::to_string(header_get_max_size()) + " bytes");
    return std::nullopt;
  }
  // A fresh connection that gives no answer is a server that does not answer; only a pooled
  // one may just have been closed by its server meanwhile.
  if (!(c->flags & CONN_REUSED) && !(c->flags & CONN_PROXYAUTH)) {
    if (std::optional<std::string> stale = unanswered_revalidation_head(c)) return stale;
    no_answer(c, status);
    if (c->header != nullptr) net_dns_purge(c->header->host.c_str());
    putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] failed to get response headers from %s ",
           client_ip(c), host_of(c));
    return std::nullopt;
  }
  if (c->flags & CONN_STREAM_BODY) {
    putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] %s dropped connection during direct POST",
           client_ip(c), host_of(c));
    c->keepalive = 0;
    return std::nullopt;
  }
  for (int retry = 1;; ++retry) {
    putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] retry:%d to get response headers from %s ",
           client_ip(c), retry, host_of(c));
    c->flags &= ~CONN_REUSED;
    int result = protocol_reconnect(c);
    if (result < 0) {
      upstream_failed(c, result);
      putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] retrying failed to get response headers from %s ",
             client_ip(c), host_of(c));
      return std::nullopt;
    }
    request_resend(c);
    text = header_get(c, 1, timeout, &status);
    if (text) {
      log_response_head(c, *text);
      return text;
    }
    if (status == HEADER_GET_TOO_LARGE || status == HEADER_GET_LINE_TOO_LARGE) {
      bad_response(c, "head longer than " + std::to_string(header_get_max_size()) + " bytes");
      return std::nullopt;
    }
    if (!(c->flags & CONN_REUSED)) {
      if (std::optional<std::string> stale = unanswered_revalidation_head(c)) return stale;
      no_answer(c, status);
      return std::nullopt;
    }
  }
}

// ---------------------------------------------------------------- the exchange

int protocol_http(CONNECTION_T* connection) {
  CONNECTION_T* c = connection;
  Exchange x;
  if (c->client != nullptr) c->client->Set_send_timeout(c->timeout);
  bool serving = serving_stored_copy(c);
  std::optional<std::string> text;
  if (serving) {
    text = stored_head(c);
  } else {
    request_prepare(c);
    text = request_body_and_head(c, x);
  }
  if (!text) return exchange_failed(c);
  for (;;) {
    if (!response_head_take(c, std::move(*text))) return exchange_failed(c);
    HEADER* r = c->rheader.get();
    if (x.body_unsent) r->keepalive = 0;
    // A revalidation left unanswered may have given the stale copy's head instead.
    serving = serving || serving_stored_copy(c);
    for (const char* page : {"mimeprofiles", "cookies", "variables"}) {
      if (url_command_present(c, page) && stage_ask<Stage::diagnostic_page>(false, c, page))
        return exchange_end(c);
    }
    if (serving) break;
    keepalive_check_server(c);
    if (interim_response(r->code)) {
      const bool streaming = (c->flags & CONN_STREAM_BODY) != 0;
      interim_forward(c);
      c->rheader.reset();
      text = header_get_reconnect(c, streaming ? c->timeout : c->ctimeout);
      if (!text) return exchange_failed(c);
      continue;
    }
    if (r->code == 407 && c->forward_type == FORWARD_HTTP_PROXY && !(c->flags & CONN_PROXYAUTH)) {
      bool possible =
          !c->header->proxy_authorization.empty() || (c->forward_user && c->forward_password);
      if (possible && stage_ask<Stage::parent_challenge>(0, c) == 1) {
        c->rheader.reset();
        c->flags |= CONN_PROXYAUTH;
        text = request_body_and_head(c, x);
        if (!text) return exchange_failed(c);
        continue;
      }
      // The parent's credentials are the proxy's business, never the client's.
      r->proxy_authenticate_value.clear();
    }
    const int validation = (c->flags & CONN_REVALIDATE) && c->cache != nullptr
                               ? stage_ask<Stage::cache_validation>(0, c)
                               : 0;
    // The cache answered the client itself: its copy was current.
    if (validation == 2) return exchange_end(c);
    if (validation == 1) {
      // The origin confirmed the stored copy (a 304 has no body): the copy is the response.
      c->rheader.reset();
      text = stored_head(c);
      if (!text) return exchange_failed(c);
      serving = true;
      continue;
    }
    break;
  }
  HEADER* r = c->rheader.get();
  if (serving) {
    stage_notify<Stage::cache_hit_prepare>(c);
  } else {
    stage_notify<Stage::cache_response>(c);
    xcache_header_update(c, 1);
  }
  if (status_template_sent(c)) return exchange_end(c);
  if ((r->code == 301 || r->code == 302) && !r->location.empty()) {
    stage_ask<Stage::redirect>(0, c, 1);
    if (c->url_commands != nullptr) stage_notify<Stage::url_command_location>(c);
  }
  stage_notify<Stage::header_filter>(c, 2);
  if (no_body_expected(c)) {
    // A 204 being stored is whole with its head.
    if ((c->flags & CONN_CACHING) && r->code == 204) connection_cache_drop(c, false);
    header_send(r, c, 0, 2);
    putlog(LOG_WARNING | LOG_REQUEST, "%s:%d no content body expected", "protocol_http", 415);
    return exchange_end(c);
  }
  if (r->chunked || (r->flags & HEADER_HAS_LENGTH)) {
    putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d %s content body expected", "protocol_http", 424,
           r->chunked ? "chunked" : "standard");
  } else {
    putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d no content body expected", "protocol_http", 428);
  }
  for (const char* page : {"mime", "headers"}) {
    if (url_command_present(c, page) && stage_ask<Stage::diagnostic_page>(false, c, page))
      return exchange_end(c);
  }
  if (stage_ask<Stage::mime_check>(0, c) == 1) {
    log_response_fields(c);
    return exchange_end(c);
  }
  response_body(c);
  return 1;
}

// ---------------------------------------------------------------- CONNECT

namespace {

// A CONNECT through an HTTP parent: the request goes to the parent as it came. True when the
// parent opened the tunnel.
bool parent_tunnel_open(CONNECTION_T* c) {
  header_send(c->header.get(), c, 1, 1);
  for (;;) {
    std::optional<std::string> text = header_get(c, 1, c->timeout);
    HEADER* answer = text ? http_header_parse_response(*text) : nullptr;
    if (answer == nullptr) return false;
    c->rheader.reset(answer);
    if (answer->code == 407 && !(c->flags & CONN_PROXYAUTH) &&
        stage_ask<Stage::parent_challenge>(0, c) == 1) {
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
  header_send(head, c, 0, 2);
  http_header_free(head);
}

int protocol_connect(CONNECTION_T* connection) {
  CONNECTION_T* c = connection;
  putlog(LOG_REQUEST, "CONNECT [IP:%s] %s:%d", client_ip(c), host_of(c), c->header->port);
  stage_notify<Stage::stats_count>(c, "requests", "connect");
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
  header_send(connect, c, 1, 1);
  int result = -2;
  for (;;) {
    std::optional<std::string> text = header_get(c, 1, c->timeout);
    std::unique_ptr<HEADER> answer(text ? http_header_parse_response(*text) : nullptr);
    if (answer == nullptr) break;
    int code = answer->code;
    bool resent = false;
    if (code == 407 && !(c->flags & CONN_PROXYAUTH)) {
      // The parent's challenge is read from the answer in place of the response head.
      std::swap(c->rheader, answer);
      resent = stage_ask<Stage::parent_challenge>(0, c) == 1;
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

// ---------------------------------------------------------------- body transfer

ssize_t http_transfer(CONNECTION_T* connection, int side) {
  CONNECTION_T* c = connection;
  HEADER* h = body_head(c, side);
  if (h == nullptr) return 0;
  std::unique_ptr<ReadObserver> observer;
  if (side == NET_DOWNLOAD) observer = std::make_unique<ReadObserver>(c);
  // A response held for its checks never comes here: it is sent from where it is held.
  const BodyPassage passage = streamed_passage(c);
  ssize_t moved = 0;
  if (h->chunked) {
    putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d starting chunked data transfer", "http_transfer", 743);
    moved = net_transfer_chunked(c, side, nullptr, false, passage);
    putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d done chunked data transfer", "http_transfer", 768);
  } else if (h->flags & HEADER_HAS_LENGTH) {
    if (h->content_length > 0)
      moved = net_transfer(
          c, side, static_cast<ssize_t>(std::min<size_t>(h->content_length, SSIZE_MAX)), passage);
  } else if (side == NET_DOWNLOAD) {
    moved = net_transfer(c, side, -1, passage);
  }
  body_done(c, side);
  return moved;
}

std::unique_ptr<Filebuf> http_transfer_filebuf(CONNECTION_T* connection, int side) {
  auto buf = std::make_unique<Filebuf>();
  body_read(buf.get(), connection, side);
  return buf;
}

int http_transfer_discard(CONNECTION_T* connection, int side) {
  return body_read(nullptr, connection, side);
}

size_t next_chunksize(CONNECTION_T* connection, int side) {
  CONNECTION_T* c = connection;
  Socket* s = side == NET_DOWNLOAD ? c->server.get() : c->client.get();
  if (s == nullptr) return 0;
  char line[NET_CHUNK_LINE_MAX + 1];
  int len = s->GetLine(line, sizeof line, c->ctimeout > 0 ? c->ctimeout : CONN_DEFAULT_TIMEOUT,
                       NET_CHUNK_LINE_MAX);
  uint64_t size = 0;
  if (len <= 0 || !net_chunk_size_parse(line, static_cast<size_t>(len), &size)) {
    c->flags |= CONN_FAILED;
    c->keepalive = 0;
    c->server_keepalive = 0;
    return 0;
  }
  return static_cast<size_t>(size);
}

int http_send_body(CONNECTION_T* connection, Filebuf* body) {
  if (connection->flags & CONN_HEAD) return 0;
  return net_filebuf_send(body, connection, NET_UPLOAD);
}

// ---------------------------------------------------------------- Expect: 100-continue

bool handle_expect_and_continue(CONNECTION_T* connection, std::optional<std::string>* final_head) {
  CONNECTION_T* c = connection;
  HEADER* h = c->header.get();
  if (final_head != nullptr) final_head->reset();
  auto line = std::find_if(h->headers.begin(), h->headers.end(), [](const HTTP_HEADER& l) {
    return strcasecmp(l.name.c_str(), "Expect") == 0;
  });
  if (line == h->headers.end()) return false;
  putlog(LOG_DEBUG | LOG_HEADER, "request: %s %s checking for Continue response",
         line->name.c_str(), line->value.c_str());
  int wait = std::min(c->timeout >= 1 ? c->timeout : EXPECT_WAIT_SECONDS, EXPECT_WAIT_SECONDS);
  std::optional<std::string> text = header_get(c, 1, wait);
  if (!text) {
    putlog(LOG_ERROR | LOG_HEADER,
           "the server did not respond to the Expect: 100-continue in request headers");
    return false;
  }
  std::unique_ptr<HEADER> interim(http_header_parse_response(*text));
  int code = interim != nullptr ? interim->code : -1;
  if (interim_response(code)) {
    // The interim answer stands as the response head while it is passed on.
    std::swap(c->rheader, interim);
    interim_forward(c);
    std::swap(c->rheader, interim);
    if (code != 100) return false;
    putlog(LOG_REQUEST, "got response to the 100 continue request");
    return true;
  }
  // The final answer (or one this proxy will refuse) came without the body: it is the
  // response.
  if (final_head != nullptr) *final_head = std::move(text);
  return false;
}

// ---------------------------------------------------------------- keep-alive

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

// ---------------------------------------------------------------- buffering

namespace {

// Whether the client accepts every coding of a Content-Encoding value (and asked for codings
// itself).
bool client_accepts_coding(const CONNECTION_T* c, std::string_view content_encoding) {
  if ((c->flags & CONN_FORCED_ENCODING) || c->header == nullptr) return false;
  const std::string& accepted = c->header->accept_encoding;
  for (std::string_view coding : content_codings(content_encoding))
    if (!accept_encoding_allows(accepted, coding)) return false;
  return true;
}

}  // namespace

bool buffer_check(CONNECTION_T* connection) {
  CONNECTION_T* c = connection;
  const HEADER* h = c->header.get();
  const HEADER* r = c->rheader.get();
  if (h == nullptr || r == nullptr) return false;
  uint32_t maxdbuffer =
      general_section != nullptr ? general_section->maxdbuffer_get(selectors_of(c)) : 0;
  if ((r->flags & HEADER_HAS_LENGTH) && r->content_length > maxdbuffer &&
      !url_command_present(c, "process")) {
    putlog(LOG_DEBUG | LOG_REQUEST, "warn: [IP:%s] response exceeds maximum download buffer size",
           client_ip(c));
    c->flags &= ~CONN_PROCESS;
    return false;
  }
  // Asked first, whatever else calls for holding the body: what a check wants is what decides
  // whether a body it cannot read may still pass.
  if (processors.Execute(PROCESSOR_BUFFCHECK, c, nullptr) != 0) return true;
  c->flags &= ~CONN_PROCESS;
  // Nothing the proxy could do to such a body would leave it readable: it goes on as it came.
  if (header_transfer_coded(r)) return false;
  if (!r->content_encoding.empty() && !client_accepts_coding(c, r->content_encoding)) return true;
  if (r->chunked && h->version < 2) return true;
  if (url_command_present(c, "raw") || url_command_present(c, "htmltree")) return true;
  if (!r->content_encoding.empty() && c->htmlstream != nullptr) return true;
  return general_section != nullptr && general_section->compressout_get(selectors_of(c)) == 1 &&
         !h->accept_encoding.empty() && r->content_type_base && r->content_encoding.empty() &&
         !cache_control_parse(r->cache_control).no_transform && accepts_encoded_content(c) &&
         general_section->encodemime_check(selectors_of(c), r->content_type_base->c_str());
}

void buffertimeout_set(CONNECTION_T* connection) {
  CONNECTION_T* c = connection;
  int wait = general_section != nullptr ? general_section->bufferwait_get(selectors_of(c)) : 0;
  putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] buffer timeout: %u", client_ip(c),
         static_cast<unsigned>(wait));
  c->buffer_deadline = wait > 0 ? time(nullptr) + wait : 0;
}

void buffertimeout_check(CONNECTION_T* connection) {
  CONNECTION_T* c = connection;
  const unsigned both = CONN_BUFFER | CONN_CACHING;
  if ((c->flags & both) != both || c->client == nullptr || c->buffer_deadline == 0) return;
  if (time(nullptr) < c->buffer_deadline) return;
  // The download goes on into the cache; the client that gave up waiting gets the download's
  // status page and is let go.
  stage_notify<Stage::cache_buffer_wait>(c);
  c->keepalive = 0;
  c->client.reset();
  c->flags |= CONN_CLIENT_GONE;
}

bool process_response(CONNECTION_T* connection, Filebuf* body) {
  CONNECTION_T* c = connection;
  if (processors.Execute(PROCESSOR_RESPCHECK, c, body) == 1) {
    c->log.set_cachecode(CACHE_DENIED);
    c->log.status = STATUS_FORBIDDEN;
    return false;
  }
  processors.Execute(PROCESSOR_RESPMOD, c, body);
  return true;
}

bool accepts_encoded_content(CONNECTION_T* connection) {
  CONNECTION_T* c = connection;
  const std::string* accepted = c->header != nullptr ? &c->header->accept_encoding : nullptr;
  bool yes =
      !(c->flags & CONN_FORCED_ENCODING) && accepted != nullptr && !accepted->empty() &&
      (accept_encoding_allows(*accepted, "gzip") || accept_encoding_allows(*accepted, "deflate"));
  if (!yes)
    putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] client doesn't support encoded content", client_ip(c));
  return yes;
}

bool transfer_limit_check(CONNECTION_T*) {
  return true;
}

int protocol_http_read_callback(void* connection, unsigned len, const char* bytes) {
  auto* c = static_cast<CONNECTION_T*>(connection);
  c->received += len;
  if ((c->flags & CONN_CACHING) && c->cache != nullptr && bytes != nullptr && len > 0)
    stage_ask<Stage::cache_add>(0, c->cache, bytes, len);
  if (c->download_remaining != CONN_NO_LIMIT) {
    if (len >= c->download_remaining) {
      c->download_remaining = 0;
      c->flags |= CONN_FAILED;
      return -1;
    }
    c->download_remaining -= len;
  }
  buffertimeout_check(c);
  return 0;
}

BodyPrint body_print(const Filebuf& body) {
  const std::string_view bytes = body.view();
  return {bytes.size(), std::hash<std::string_view>{}(bytes)};
}

void body_validators_drop(HEADER* head) {
  if (head == nullptr) return;
  auto describes_bytes = [](const HTTP_HEADER& line) {
    for (const char* name : {"ETag", "Content-MD5", "Content-Range"})
      if (strcasecmp(line.name.c_str(), name) == 0) return true;
    return false;
  };
  head->headers.remove_if(describes_bytes);
  head->filtered.remove_if(describes_bytes);
}

void body_validators_compressed(HEADER* head) {
  if (head == nullptr) return;
  for (std::list<HTTP_HEADER>* lines : {&head->headers, &head->filtered}) {
    lines->remove_if([&](HTTP_HEADER& line) {
      if (strcasecmp(line.name.c_str(), "ETag") == 0) {
        line.value = etag_compressed(line.value, head->content_encoding);
        return line.value.empty();
      }
      return strcasecmp(line.name.c_str(), "Content-MD5") == 0 ||
             strcasecmp(line.name.c_str(), "Content-Range") == 0;
    });
  }
}

// A response that a policy stage attached to the connection in place of the
// upstream one: a body the client is still sending is read and dropped first,
// so it is not taken for the next request.
void attached_response_send(CONNECTION_T* c, Filebuf* body) {
  HEADER* request = c->header.get();
  HEADER* head = c->rheader.get();
  if (request != nullptr && (request->flags & HEADER_BODY_PENDING) &&
      header_declares_body(request)) {
    putlog(LOG_WARNING | LOG_REQUEST, "%s:%d must recieve the POSTDATA and discard it",
           "process_request", 789);
    http_transfer_discard(c, 0);
    if (request->flags & HEADER_BODY_PENDING) c->keepalive = 0;
  }
  head->content_length = body != nullptr ? static_cast<size_t>(body->size) : 0;
  head->flags |= HEADER_HAS_LENGTH;
  head->chunked = 0;
  header_send(head, c, 0, 2);
  const bool with_body = body != nullptr && body->size > 0 && !(c->flags & CONN_HEAD);
  if (with_body) http_send_body(c, body);
  // The record keeps what the client was sent, whatever the stage had noted.
  c->log.status = head->code;
  c->log.size = with_body ? static_cast<uint64_t>(body->size) : 0;
  c->rheader.reset();
}

// ---------------------------------------------------------------- loop-back test

namespace {

// Listens on the local address of the upstream connection, on a port the kernel picks (written
// into `bound`). -1 when no such socket can be made.
int loopback_listener(const Socket* server, sockaddr_in* bound) {
  socklen_t len = sizeof *bound;
  if (getsockname(server->fd, reinterpret_cast<sockaddr*>(bound), &len) != 0) return -1;
  if (bound->sin_family != AF_INET) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  bound->sin_port = 0;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  len = sizeof *bound;
  if (bind(fd, reinterpret_cast<sockaddr*>(bound), sizeof *bound) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(bound), &len) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// The first connection to `listener` within `seconds`, or -1.
int accept_within(int listener, int seconds) {
  const long long deadline = monotonic_ms() + std::max(seconds, 0) * 1000LL;
  for (;;) {
    const long long left = deadline - monotonic_ms();
    pollfd p{listener, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(std::max(left, 0LL)));
    if (ready > 0) return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (ready < 0 && errno == EINTR && monotonic_ms() < deadline) continue;
    return -1;
  }
}

}  // namespace

bool proxy_test(CONNECTION_T* c) {
  if (c == nullptr || c->header == nullptr || c->server == nullptr) return false;
  sockaddr_in bound{};
  int listener = loopback_listener(c->server.get(), &bound);
  if (listener < 0) {
    int err = errno;
    putlog(LOG_ERROR | LOG_NETWORK, "[system: listen:%d:%s], in %s, unable to open a test socket",
           err, strerror(err), "proxy_test");
    return false;
  }
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &bound.sin_addr, address, sizeof address);

  // The request itself is left as it is; a copy pointed at the test socket goes out, without
  // the credentials that belong to the real site.
  HEADER probe = *c->header;
  probe.protocol = "http";
  probe.host = address;
  probe.file = "/";
  probe.rule_file.clear();
  probe.username.clear();
  probe.password.clear();
  probe.port = ntohs(bound.sin_port);
  header_complete(&probe);
  header_send(&probe, c, 1, 1);

  int looped = accept_within(listener, c->ctimeout);
  close(listener);
  c->rheader.reset();
  if (looped >= 0) {
    // The head comes in on the looped-back connection, read as if from the server.
    std::unique_ptr<Socket> upstream = std::exchange(c->server, std::make_unique<Socket>(looped));
    std::optional<std::string> head = header_get(c, 1, c->timeout);
    c->server = std::move(upstream);
    if (head) c->rheader.reset(http_header_parse_request(*head));
  }
  // The parent still owes an answer to the test request on this connection.
  c->server_keepalive = 0;
  if (c->rheader == nullptr)
    putlog(LOG_FORWARDING, "[IP:%s] proxy test: nothing came back through %s:%d", client_ip(c),
           c->forward_host.c_str(), c->forward_port);
  return c->rheader != nullptr;
}

int body_encode(CONNECTION_T* connection, Filebuf* body) {
  if (connection == nullptr || (connection->flags & CONN_FORCED_ENCODING)) return 0;
  // Without a response head to name the coding the client could not read
  // the body, so nothing is encoded.
  if (connection->header == nullptr || connection->rheader == nullptr) return 0;
  const std::string& accepted = connection->header->accept_encoding;
  if (accepted.empty()) return 0;
  if (general_section == nullptr || general_section->compressout_get(selectors_of(connection)) != 1)
    return 0;
  HEADER* r = connection->rheader.get();
  // The sender asked that no one on the way change the bytes, and a body whose transfer coding
  // stays on could only be compressed unreadable.
  if (cache_control_parse(r->cache_control).no_transform || header_transfer_coded(r)) return 0;
  const char* coding = body->EncodeAccepted(accepted);
  if (coding == nullptr) return 0;
  r->content_encoding = coding;
  // Another client may be given the body uncompressed: a cache on the way must tell them apart.
  vary_accept_encoding(r);
  return 1;
}

ContentDecoding body_decode(CONNECTION_T* connection, Filebuf* body, size_t max_size) {
  const HEADER* response = connection ? connection->rheader.get() : nullptr;
  return body->DecodeNamed(response ? std::string_view(response->content_encoding) : "", max_size);
}

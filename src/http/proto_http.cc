#include "http/proto_http.h"

#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <string>
#include <utility>

#include "base/content_coding.h"
#include "base/filebuf.h"
#include "config/general.h"
#include "core/log.h"
#include "core/mem.h"
#include "http/connection.h"
#include "http/exchange_parts.h"
#include "http/header.h"
#include "http/pipeline.h"
#include "http/refusal.h"
#include "http/templates.h"
#include "http/transfer.h"
#include "http/url_commands.h"
#include "net/network.h"
#include "net/socket.h"

ExtensionPoint<bool(CONNECTION_T*, std::string* head)> cached_head_text;
ExtensionPoint<bool(CONNECTION_T*, Filebuf* into)> cached_body_read;
ExtensionPoint<long(CONNECTION_T*)> cached_body_send;
ExtensionPoint<int(CacheHandle* object, const char* bytes, unsigned len)> cached_body_add;
ExtensionPoint<bool(CONNECTION_T*)> cached_copy_scanned;
ExtensionPoint<void(CONNECTION_T*)> cached_copy_mark_scanned;
ExtensionPoint<bool(CONNECTION_T*)> unread_body_refused;

namespace {

// Bodies up to this size are sent together with their head.
constexpr size_t kJoinedSendMax = 16384;

}  // namespace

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

bool no_body_expected(const CONNECTION_T* c) {
  int code = c->rheader->code;
  return (c->flags & CONN_HEAD) || (code >= 100 && code < 200) || code == 204 || code == 304;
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
  pipeline_run(Phase::header_filter, c, Side::response);
  header_send(c->rheader.get(), c, Flow::to_client, 2);
  c->client->Flush();
}

namespace {

void log_response_head(CONNECTION_T* c, const std::string& text) {
  putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] response headers from %s:\n%s", client_ip(c), host_of(c),
         header_redact(text).c_str());
}

// Sends the request head (and a buffered body) again on the current upstream socket.
void request_resend(CONNECTION_T* c) {
  header_send(c->header.get(), c, Flow::to_server, request_kind(c));
  const HEADER* h = c->header.get();
  if ((h->flags & HEADER_HAS_LENGTH) && c->postdata != nullptr && c->postdata->size > 0)
    net_filebuf_send(c->postdata.get(), c, Flow::to_server);
}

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
  header_send(h, c, Flow::to_server, request_kind(c));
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
    net_filebuf_send(c->postdata.get(), c, Flow::to_server);
    putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d sent buffered POST body %d bytes from client to server",
           "protocol_http", 137, c->postdata->size);
    // The server may take its time over a body; the read time-out bounds the wait.
    return header_get_reconnect(c, c->postdata->size > 0 ? c->timeout : c->ctimeout);
  }
  putlog(LOG_DEBUG | LOG_REQUEST,
         "%s:%d starting unbuffered transfer of POST body from client to server", "protocol_http",
         129);
  http_transfer(c, Side::request);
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
    if (!pipeline_head_rewrite(Phase::response_head, c, head)) {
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
           host_of(c), header_redact(head).c_str());
    c->tunnel_id = c->id;
  }
  c->log.status = r->code;
  if (r->code == 401) c->tunnel_id = c->id;
  r->host = c->header->host;
  r->file = c->header->file;
  header_variables(c, "SERVER", r->headers);
  pipeline_run(Phase::profiles, c);
  return true;
}
// The attached object's stored head, for a response served from the cache.
std::optional<std::string> stored_head(CONNECTION_T* c) {
  std::string head;
  if (!cached_head_text.ask(false, c, &head)) return std::nullopt;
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
  header_give_back(c->rheader);
  return 1;
}

// No usable response: the upstream socket may still owe an answer to the request, so it is
// never reused.
int exchange_failed(CONNECTION_T* c) {
  if (c->flags & CONN_CACHING) connection_cache_drop(c, true);
  c->server_keepalive = 0;
  header_give_back(c->rheader);
  return -1;
}

bool status_template_sent(CONNECTION_T* c) {
  if (template_section == nullptr) return false;
  std::string name = std::to_string(c->rheader->code);
  int code = -1;
  if (!template_section->get(c, name.c_str(), &code)) return false;
  return template_section->send(name.c_str(), c, c->rheader->code);
}

void log_response_fields(CONNECTION_T* c) {
  const HEADER* r = c->rheader.get();
  LogEntry& log = c->log;
  log.status = r->code;
  log.size = c->received;
  if (r->content_type_base && !r->content_type_base->empty()) {
    log.mime = *r->content_type_base;
    pipeline_run(Phase::statistics, c, "mime", r->content_type_base->c_str());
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
  header_send(c->rheader.get(), c, Flow::to_client, 2);
  meter.start(c);
}

// The most of a response body held in memory: the connection's download buffer limit.
size_t download_buffer_limit(CONNECTION_T* c) {
  uint32_t limit =
      general_section != nullptr ? general_section->maxdbuffer_get(selectors_of(c)) : 0;
  return std::min<size_t>(limit, NET_BODY_HOLD_MAX);
}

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

// A body a check has to read but the proxy cannot: it is refused, never passed on unread. By
// default the server sent something this proxy cannot use, so the answer is a 502, which the
// record keeps. The client's connection carries its next request: nothing of the response
// reached it.
void uncheckable_refuse(CONNECTION_T* c, const std::string& why, int status = STATUS_BAD_GATEWAY) {
  keepalive_check_client(c);
  refuse_unchecked(c, {.check = "Content check",
                       .filter = "content-check",
                       .why = why,
                       .status = status,
                       .log_level = LOG_REQUEST});
}

// A body a check must read but the proxy cannot hold: refused, never passed on unread. The
// limit is the proxy's own, not a fault of the server: 403, which the record keeps. Nothing of
// the response reached the client, so its connection carries on; the server's does not, since
// the rest of the body was never read. True when the response was refused.
bool unread_refuse(CONNECTION_T* c) {
  if (!unread_body_refused.ask(false, c)) return false;
  c->server_keepalive = 0;
  uncheckable_refuse(c, "the response is larger than the proxy can hold for its checks",
                     STATUS_FORBIDDEN);
  return true;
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
      // limit's documentation tells administrators, unless a check must read it.
      if (unread_refuse(c)) return HeldBody::refused;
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
  // A body announced larger than the buffer is refused before any of it is read.
  if (response_exceeds_buffer(c) && unread_refuse(c)) return;
  const size_t limit = download_buffer_limit(c);
  auto body = std::make_unique<Filebuf>();
  BodyRest rest;
  if (serving_stored_copy(c)) {
    if (!cached_body_read.ask(false, c, body.get())) c->flags |= CONN_FAILED;
  } else {
    body_read(body.get(), c, Side::response, limit, &rest);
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
    if (unread_refuse(c)) return;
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
    if (pipeline_run(Phase::before_response_checks, c, body.get()) != Verdict::proceed) return;
    if (!process_response(c, body.get())) {
      const int sent = c->log.status;
      log_response_fields(c);
      c->log.status = sent;
      return;
    }
    // The "raw" page is answered in the phase after the checks: it shows the body itself.
    if (pipeline_run(Phase::after_response_checks, c, body.get()) != Verdict::proceed) return;
    if (url_command_present(c, "htmltree") &&
        pipeline_run(Phase::url_command_page, c, "htmltree") == Verdict::answered)
      return;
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

}  // namespace

void response_body(CONNECTION_T* c) {
  pipeline_run(Phase::statistics, c, "requests", "http");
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
      cached_body_send.ask(-1L, c);
    } else {
      http_transfer(c, Side::response);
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
  header_give_back(c->rheader);
}

namespace {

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
      net_filebuf_send_chunked_p(held, c, Flow::to_client);
    else
      http_send_body(c, held);
  }
  ReadObserver observer(c);
  const BodyPassage passage = streamed_passage(c);
  if (r->chunked || unframed)
    net_transfer_chunked(c, Flow::to_client, &rest.chunk, unframed, passage);
  else if (r->flags & HEADER_HAS_LENGTH)
    net_transfer(c, Flow::to_client,
                 static_cast<ssize_t>(std::min<size_t>(rest.length_left, SSIZE_MAX)), passage);
  else
    net_transfer(c, Flow::to_client, -1, passage);
}

}  // namespace

namespace {

// A revalidation its origin left without an answer serves the stale copy where the cache lets
// it: the stored head to serve, or nothing.
std::optional<std::string> unanswered_revalidation_head(CONNECTION_T* c) {
  if (!(c->flags & CONN_REVALIDATE) || c->cache == nullptr ||
      pipeline_run(Phase::stale_copy, c) != Verdict::stored)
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
  std::optional<std::string> text = header_get(c, Side::response, timeout, &status);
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
    text = header_get(c, Side::response, timeout, &status);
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
      if (url_command_present(c, page) &&
          pipeline_run(Phase::url_command_page, c, page) == Verdict::answered)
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
    if (r->code == 407 && c->forward_type == FORWARD_HTTP_PROXY) {
      bool possible =
          !c->header->proxy_authorization.empty() || (c->forward_user && c->forward_password);
      if (possible && !(c->flags & CONN_PROXYAUTH) &&
          pipeline_run(Phase::parent_challenge, c) == Verdict::answered) {
        c->rheader.reset();
        c->flags |= CONN_PROXYAUTH;
        text = request_body_and_head(c, x);
        if (!text) return exchange_failed(c);
        continue;
      }
      // The parent's credentials are the proxy's business, never the client's: neither its first
      // challenge nor its refusal of the credentials sent asks the client for anything.
      r->proxy_authenticate_value.clear();
    }
    const Verdict validation = (c->flags & CONN_REVALIDATE) && c->cache != nullptr
                                   ? pipeline_run(Phase::cache_validation, c)
                                   : Verdict::proceed;
    // The cache answered the client itself: its copy was current.
    if (validation == Verdict::answered) return exchange_end(c);
    if (validation == Verdict::stored) {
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
    pipeline_run(Phase::cache_hit, c);
  } else {
    pipeline_run(Phase::cache_response, c);
    xcache_header_update(c, 1);
  }
  if (status_template_sent(c)) return exchange_end(c);
  if ((r->code == 301 || r->code == 302) && !r->location.empty()) {
    pipeline_run(Phase::redirect, c, Side::response);
    url_command_location_rewrite(c);
  }
  pipeline_run(Phase::header_filter, c, Side::response);
  if (no_body_expected(c)) {
    // A 204 being stored is whole with its head.
    if ((c->flags & CONN_CACHING) && r->code == 204) connection_cache_drop(c, false);
    header_send(r, c, Flow::to_client, 2);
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
    if (url_command_present(c, page) &&
        pipeline_run(Phase::url_command_page, c, page) == Verdict::answered)
      return exchange_end(c);
  }
  if (pipeline_run(Phase::mime_check, c) != Verdict::proceed) {
    log_response_fields(c);
    return exchange_end(c);
  }
  response_body(c);
  return 1;
}

#include "http/request.h"

#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/c_string.h"
#include "base/clock.h"
#include "base/content_coding.h"
#include "base/filebuf.h"
#include "base/url.h"
#include "config/general.h"
#include "core/log.h"
#include "core/mem.h"
#include "core/options.h"
#include "core/threads.h"
#include "http/clientpool.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/pipeline.h"
#include "http/proto_http.h"
#include "http/refusal.h"
#include "http/templates.h"
#include "http/transfer.h"
#include "http/url_commands.h"
#include "net/network.h"
#include "net/socket.h"
#include "net/socket_options.h"

namespace {

std::string trimmed(const std::string& text) {
  const char* blanks = " \t";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Trusted when the list names the address; an empty list trusts no one, and an address that is
// not an IPv4 or IPv6 address is never trusted.
bool is_trusted(const IpRangeList& trusted, const std::string& address) {
  if (trusted.empty()) return false;
  try {
    return trusted.has(address.c_str());
  } catch (const ConfigError&) {
    return false;
  }
}

std::string textf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string textf(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// The profiles of the request are evaluated again (each stage may have changed what the rules
// look at); without the profile rules only the general settings are refreshed.
void profiles_refresh(CONNECTION_T* c) {
  if (pipeline_registered(Phase::profiles)) {
    pipeline_run(Phase::profiles, c);
  } else {
    set_general_properties(c);
  }
}

// The record of a request dropped or refused before there was anything to answer it with.
void deny_empty(CONNECTION_T* c, int status, const char* filter, const std::string& reason) {
  c->log.set_refused(status, filter, reason);
  c->log.size = 0;
}

// ---------------------------------------------------------------- reading the head

// Whether the client's read-ahead holds a whole head, as the head reader takes it.
bool head_buffered(const Socket* s) {
  return header_request_buffered(
      std::string_view(s->in_data != nullptr ? s->in_data : "", s->in_len));
}

// Reads ahead until a whole head is buffered, bounding the whole head by `budget_ms` (the head
// reader itself only bounds the pause between two lines, which a client dripping a byte at a
// time would never exceed). True when the head reader may go on: the head is there, or the
// client closed, failed or sent more than a head may hold (the reader reports those). False
// when the time ran out first.
bool head_await(CONNECTION_T* c, long long budget_ms) {
  Socket* s = c->client.get();
  const long long deadline = monotonic_ms() + budget_ms;
  for (;;) {
    if (s->failed || head_buffered(s) || s->in_len >= header_get_max_size()) return true;
    long long left = deadline - monotonic_ms();
    if (left <= 0) return false;
    pollfd pfd{s->fd, POLLIN, 0};
    int ready = poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1000000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return false;
    if (ready < 0 || s->Read(nullptr, -1, 0) <= 0) return true;
  }
}

// The head's bytes, or nothing after the request was refused or recorded as a silent one.
std::optional<std::string> request_head_read(CONNECTION_T* c) {
  c->client->Set_timeout(options().client_pool_timeout);
  // Without a limit a silent client would keep its worker for ever.
  int seconds = c->timeout >= 1 ? c->timeout : CONN_DEFAULT_TIMEOUT;
  long long budget_ms = seconds * 1000LL;
  // The first head is due within the time-out counted from the accept, however long the
  // client waited in the client pool before its first byte.
  if (c->requests == 0) budget_ms -= c->client->Get_delay();
  std::optional<std::string> text;
  HeaderGetStatus status = HEADER_GET_TIMEOUT;
  if (head_await(c, budget_ms)) {
    text = header_get(c, Side::request, c->timeout, &status);
  } else if (c->client->in_len > 0) {
    // Part of a head and then nothing: what follows can no longer be framed.
    c->keepalive = 0;
  }
  c->log.Reset();
  if (text) return text;
  if (status == HEADER_GET_LINE_TOO_LARGE || status == HEADER_GET_TOO_LARGE) {
    const std::string bound = std::to_string(header_get_max_size());
    if (status == HEADER_GET_LINE_TOO_LARGE) {
      request_refuse_malformed(c, STATUS_URI_TOO_LONG,
                               "request line longer than " + bound + " bytes");
    } else {
      request_refuse_malformed(c, STATUS_HEADERS_TOO_LARGE, "head longer than " + bound + " bytes");
    }
    return std::nullopt;
  }
  if (c->requests == 0) c->keepalive = 0;
  putlog(LOG_WARNING | LOG_REQUEST, "timeout waiting for request #%d header from %s", c->requests,
         client_ip(c));
  deny_empty(c, STATUS_NONE, "security-restrictions", "-");
  return std::nullopt;
}

// A head that does not parse (`rewritten`: after the head processors had it). Nothing of the
// connection's byte stream can be trusted to start a request any more, so it is closed.
void invalid_head(CONNECTION_T* c, bool rewritten, const HeaderRefusal& refusal) {
  if (c->requests == 0) {
    if (rewritten) {
      putlog(LOG_WARNING | LOG_REQUEST, "invalid header received from %s", client_ip(c));
    } else {
      putlog(LOG_WARNING | LOG_REQUEST, "invalid header recieved from %s", client_ip(c));
    }
  }
  const int status = refusal.status != 0 ? refusal.status : STATUS_BAD_REQUEST;
  c->keepalive = 0;
  request_refuse_malformed(c, status, refusal.reason.empty() ? "invalid headers" : refusal.reason);
}

// The client as logged: the peer address, or the address a trusted downstream proxy gave for
// this request (the next request of the connection may come from someone else).
void log_client_set(CONNECTION_T* c) {
  if (c->header != nullptr && !c->header->x_forwarded_for.empty())
    c->log.client = client_address(c);
  else
    c->log.client = client_ip(c);
}

void log_request_fields(CONNECTION_T* c) {
  const HEADER* h = c->header.get();
  LogEntry& log = c->log;
  if (!h->method.empty()) log.method = h->method;
  if (!h->url.empty()) log.url = h->url;
  if (!h->user_agent.empty()) log.user_agent = h->user_agent;
  if (!h->referer.empty()) log.referer = h->referer;
}

// The request head processors may rewrite the text; a text they changed is parsed again
// (`reparsed`), one they left as it was keeps the head it gave, which the same parse and command
// extraction would only make again.
bool request_head_rewrite(CONNECTION_T* c, std::string& head, bool& reparsed) {
  std::unique_ptr<HEADER> first = std::move(c->header);
  bool changed = false;
  reparsed = false;
  if (!pipeline_head_rewrite(Phase::request_head, c, head, &changed)) {
    if (c->requests == 0) {
      putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] processors: headers: invalid results",
             client_ip(c));
    }
    c->keepalive = 0;
    request_refuse_malformed(c, STATUS_BAD_REQUEST, "invalid headers");
    return false;
  }
  if (!changed) {
    c->header = std::move(first);
    return true;
  }
  reparsed = true;
  HeaderRefusal refusal;
  c->header.reset(http_header_parse_request(head, &refusal));
  if (c->header == nullptr) {
    invalid_head(c, true, refusal);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- request body

// A client that asked "Expect: 100-continue" waits for leave before it sends the body. When
// the proxy itself is about to read the body, it gives that leave, and the question is not
// passed on: the server will get the whole body at once.
void continue_before_body(CONNECTION_T* c) {
  HEADER* h = c->header.get();
  auto expect = std::find_if(h->headers.begin(), h->headers.end(), [](const HTTP_HEADER& line) {
    return strcasecmp(line.name.c_str(), "Expect") == 0;
  });
  if (expect == h->headers.end() || strcasecmp(expect->value.c_str(), "100-continue") != 0) return;
  h->headers.erase(expect);
  if (h->version == 2 && c->client != nullptr && !c->client->failed) {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    c->client->Write(kContinue, sizeof kContinue - 1);
    c->client->Flush();
  }
}

// The request body. A body that may have to be sent twice (credentials, a parent that asks for
// them) or that fits the upload buffer is read now; a larger one is streamed to the server later. A
// chunked upload has no length to judge by and is always streamed, re-chunked on the way, so
// that its size never decides how much memory it takes.
bool request_body_read(CONNECTION_T* c) {
  HEADER* h = c->header.get();
  if (!header_declares_body(h)) {
    c->postdata = std::make_unique<Filebuf>();
    return true;
  }
  if (h->chunked) {
    c->postdata = std::make_unique<Filebuf>();
    c->flags |= CONN_STREAM_BODY;
    putlog(LOG_REQUEST, "chunked request body is streamed to the server");
    return true;
  }
  size_t length = h->content_length;
  if (length > c->upload_limit) {
    std::string limit = textf("%u", c->upload_limit);
    variable_set(c, "UPLOADLIMIT", limit);
    variable_set(c, "LIMIT_TYPE", "Upload Limit");
    refuse(c, {.page = "uploadlimit",
               .page_filter = "Upload Limits",
               .page_reason = limit,
               .filter = "limit_section",
               .reason = limit});
    // The record of a refused upload keeps the size the client wanted to send, as log readers
    // expect of this refusal, rather than the page's.
    c->log.size = length;
    putlog(LOG_WARNING | LOG_LIMITS, "blocked: upload size: %zu limit: %zu", length,
           static_cast<size_t>(c->upload_limit));
    return false;
  }
  c->upload_size = static_cast<unsigned>(length);
  uint32_t maxubuffer =
      general_section != nullptr ? general_section->maxubuffer_get(selectors_of(c)) : 0;
  // Credentials may make the body go out twice, but never past the upload buffer size: a
  // larger body is streamed like any other, so no client decides how much memory it takes.
  if (length <= maxubuffer) {
    continue_before_body(c);
    c->postdata = http_transfer_filebuf(c, Side::request);
    if (c->flags & CONN_FAILED) {
      // Part of a body must never go upstream as if it were the whole of it.
      putlog(LOG_WARNING | LOG_REQUEST, "[IP:%s] request body ended after %d of %zu bytes",
             client_ip(c), c->postdata->size, length);
      c->keepalive = 0;
      request_refuse_malformed(c, STATUS_BAD_REQUEST, "incomplete request body");
      return false;
    }
    putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d  buffered %zu bytes of POSTDATA", "handle_request", 2200,
           static_cast<size_t>(c->postdata->size));
    return true;
  }
  c->postdata = std::make_unique<Filebuf>();
  c->flags |= CONN_STREAM_BODY;
  putlog(LOG_WARNING | LOG_REQUEST, "content (%zu) exceeds maximum upload buffer size (%u)", length,
         maxubuffer);
  return true;
}

// ---------------------------------------------------------------- access stage helpers

// Sends a response that a request-body processor attached instead of letting the request go
// on; the buffered body (if any) is its body.
void url_commands_drop(CONNECTION_T* c) {
  c->url_commands.clear();
}

// ---------------------------------------------------------------- kinds of request

void set_request_variables(CONNECTION_T* c, bool with_url) {
  const HEADER* h = c->header.get();
  if (!h->host.empty()) variable_set(c, "HTTP_HOST", h->host);
  variable_set(c, "HTTP_FILE", h->file);
  variable_set(c, "HTTP_METHOD", h->method);
  variable_set(c, "HTTP_PROTO", h->protocol);
  variable_set(c, "HTTP_PORT", std::to_string(h->port));
  if (with_url) variable_set(c, "URL", h->url);
}

void log_blocked_url(CONNECTION_T* c) {
  const HEADER* h = c->header.get();
  putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", client_ip(c), h->host.c_str(), h->file.c_str());
}

// What kind of request this client may make. True when the request goes on.
bool request_kind_allowed(CONNECTION_T* c) {
  HEADER* h = c->header.get();
  if (h->type != HEADER_CONNECT) {
    if (pipeline_run(Phase::interface, c) == Verdict::answered) {
      putlog(LOG_REQUEST, "[IP: %s]request for web interface %s", client_ip(c), h->url.c_str());
      return false;
    }
    bool transparent = h->type == HEADER_ORIGIN;
    if (c->access & (transparent ? ACCESS_TRANSPARENT : ACCESS_PROXY)) return true;
    putlog(LOG_SECURITY, "Blocked: Security Breach: %s attempted an unacceptable protocol",
           client_ip(c));
    const char* reason = transparent ? "Transparent" : "Proxy";
    refuse(
        c,
        {.page_filter = "Security", .page_reason = reason, .filter = "security", .reason = reason});
    return false;
  }
  if (!(c->access & ACCESS_CONNECT)) {
    putlog(LOG_SECURITY, "Blocked Security Breach: %s attempted a CONNECT request", client_ip(c));
    refuse(c, {.page_filter = "Security",
               .page_reason = "CONNECT Method",
               .filter = "security",
               .reason = "CONNECT Method"});
    return false;
  }
  if (general_section == nullptr || general_section->cportrange_check(selectors_of(c), h->port))
    return true;
  putlog(LOG_SECURITY, "[IP:%s] Breach: general section: denied: method: CONNECT:%d", client_ip(c),
         h->port);
  std::string reason = textf("CONNECT:%d", h->port);
  refuse(c, {.page_filter = "security-restrictions",
             .page_reason = reason,
             .filter = "security-restrictions",
             .reason = reason});
  return false;
}

// A transparent request takes its host from the Host line. True when it goes on
// (now as an absolute-form request).
bool transparent_complete(CONNECTION_T* c) {
  HEADER* h = c->header.get();
  if (h->type != HEADER_ORIGIN || !h->host.empty()) return true;
  std::string host;
  int port = 80;
  bool usable = (c->access & ACCESS_HOST_HEADER) && !h->host_header.empty();
  HostFault fault = HostFault::none;
  if (usable && !host_line_parse(h->host_header, host, port, &fault)) {
    std::string reason = "invalid Host line";
    if (fault != HostFault::none) reason.append(": ").append(host_fault_text(fault));
    request_refuse_malformed(c, STATUS_BAD_REQUEST, reason);
    return false;
  }
  if (!usable) {
    putlog(LOG_SECURITY, "[IP:%s] Breach: malformatted request header", client_ip(c));
    c->keepalive = 0;
    log_blocked_url(c);
    refuse(c, {.page = "nofile",
               .page_filter = "Security",
               .page_reason = "malformatted request",
               .filter = "security",
               .reason = "malformatted request"});
    return false;
  }
  h->host = host;
  h->port = port;
  profiles_refresh(c);
  if (pipeline_run(Phase::redirect, c, Side::request) == Verdict::answered) return false;
  if (port == c->port) {
    // Any host on the proxy's own port: the request would loop back into the proxy.
    putlog(LOG_SECURITY, "[IP:%s] Breach: denied: transparent:%d", client_ip(c), port);
    std::string reason = textf("request to %d", port);
    refuse(c, {.page = "nofile",
               .page_filter = "security-restrictions",
               .page_reason = reason,
               .status = STATUS_METHOD_NOT_ALLOWED,
               .filter = "security-restrictions",
               .reason = reason,
               .ends_connection = false});
    return false;
  }
  header_complete(h);
  h->type = HEADER_ABSOLUTE;
  h->flags |= HEADER_ARRIVED_TRANSPARENT;
  return true;
}

// URL commands that answer with a page or change how the request is served. True
// when the request goes on.
bool url_command_pages(CONNECTION_T* c) {
  const char* options = nullptr;
  if (url_command_present(c, "template", &options)) {
    // A name no template has still gets an answer.
    if (options == nullptr || options[0] == '\0' || !template_send(c, options, STATUS_OK))
      template_send(c, "unknown", STATUS_OK);
    return false;
  }
  if (url_command_present(c, "profiles") &&
      pipeline_run(Phase::url_command_page, c, "profiles") == Verdict::answered)
    return false;
  if (url_command_present(c, "offline")) c->flags |= CONN_OFFLINE;
  for (const char* page : {"cache", "filter"}) {
    if (url_command_present(c, page) &&
        pipeline_run(Phase::url_command_page, c, page) == Verdict::answered)
      return false;
  }
  return true;
}

// Whether the request is plain HTTP, or HTTP over TLS that the "https" command asked for.
bool speaks_http(const CONNECTION_T* c) {
  const std::string& scheme = c->header->protocol;
  return scheme == "http" || (scheme == "https" && (c->flags & CONN_TLS));
}

// What coding to ask of the server. When a body check or rewrite may want the response's body,
// only codings the proxy can undo are asked for: a body in any other coding could not be
// checked and would have to be refused. Otherwise the body passes as it comes, and the
// client's own choice stands.
void content_coding_request(CONNECTION_T* c) {
  int compressin =
      general_section != nullptr ? general_section->compressin_get(selectors_of(c)) : 2;
  HEADER* h = c->header.get();
  if (compressin == 0) {
    putlog(LOG_DEBUG | LOG_REQUEST, "disabled request for encoded content");
    h->accept_encoding.clear();
  } else if (compressin == 1) {
    if (!accepts_encoded_content(c)) {
      c->flags |= CONN_FORCED_ENCODING;
      h->accept_encoding = "gzip, deflate";
      putlog(LOG_REQUEST, "forced request for encoded content");
    }
  } else {
    putlog(LOG_DEBUG | LOG_REQUEST, "auto request for encoded content");
  }
  // With no response yet, the buffering decision answers for any response.
  if (c->rheader != nullptr || pipeline_run(Phase::buffering, c, kNoBody) != Verdict::collect)
    return;
  std::string narrowed = accept_encoding_narrowed(h->accept_encoding);
  if (narrowed == h->accept_encoding) return;
  putlog(LOG_DEBUG | LOG_REQUEST, "[IP:%s] asked for codings the body checks can read: %s",
         client_ip(c), narrowed.c_str());
  h->accept_encoding = std::move(narrowed);
}

// Whether the proxy can serve the request's scheme at all: a registered handler, http, or ftp
// once the gateway exists. Checked before anything is connected, so that a scheme the proxy
// refuses never causes an outgoing connection.
bool protocol_supported(CONNECTION_T* c) {
  if (c->header->type == HEADER_CONNECT) return true;
  if (speaks_http(c)) return true;
  return pipeline_run(Phase::scheme_supported, c) == Verdict::answered;
}

// A scheme the proxy does not speak.
void bad_protocol(CONNECTION_T* c) {
  putlog(LOG_SECURITY, "[IP:%s] Breach: protocol: %s", client_ip(c), c->header->protocol.c_str());
  c->keepalive = 0;
  log_blocked_url(c);
  refuse(c, {.page = "badprotocol",
             .page_filter = "Security",
             .page_reason = "URL Filtering Policy",
             .filter = "security",
             .reason = "bad protocol"});
}

// The upstream connection. True when the request goes on.
bool upstream_connect(CONNECTION_T* c) {
  if (c->server != nullptr) return true;
  // A fresh stored copy needs no upstream at all.
  if (c->cache != nullptr && !(c->flags & CONN_REVALIDATE)) return true;
  c->flags &= ~CONN_REUSED;
  c->forward_type = FORWARD_DIRECT;
  pipeline_run(Phase::forward, c);
  int result = protocol_start(c);
  if (result >= 0) return true;
  // A stored copy whose revalidation cannot reach the origin is served as it is, unless its
  // response forbade serving it stale.
  if (c->cache != nullptr && pipeline_run(Phase::stale_copy, c) == Verdict::stored) return true;
  connection_cache_drop(c, false);
  putlog(LOG_ERROR | LOG_NETWORK, "[IP:%s] connection failed host: %s", client_ip(c),
         c->header->host.c_str());
  c->variables.erase("FILTER");
  c->variables.erase("REASON");
  upstream_failed(c, result);
  return false;
}

// The exchange for the request's kind and scheme.
void request_dispatch(CONNECTION_T* c) {
  HEADER* h = c->header.get();
  if (h->type == HEADER_CONNECT) {
    protocol_connect(c);
    return;
  }
  if (url_command_present(c, "proxytest") &&
      pipeline_run(Phase::url_command_page, c, "proxytest") == Verdict::answered)
    return;
  c->flags |= CONN_PROCESS;
  const bool stored_copy = c->cache != nullptr && !(c->flags & CONN_REVALIDATE);
  if (c->forward_type == FORWARD_HTTP_PROXY || stored_copy) {
    protocol_http(c);
    return;
  }
  // A handler for the scheme goes before the built-in protocols.
  if (pipeline_run(Phase::fetch, c) == Verdict::answered) return;
  if (speaks_http(c)) {
    protocol_http(c);
    return;
  }
  bad_protocol(c);
}

// ---------------------------------------------------------------- one request, in stages

// The start of a request: the thread table and the connection's variables.
void request_start(CONNECTION_T* c) {
  c->profiles.clear();
  if (c->thread >= 0) thread_request_begin(c->thread, c->requests, c_str_or_null(c->ip));
  if (c->requests == 0) {
    putlog(LOG_NETWORK, "fd: %d allowed connect from %s on port %d ", c->client->fd, client_ip(c),
           c->port);
    // The configured time-outs bound even the first head.
    if (general_section != nullptr) set_general_properties(c);
  }
  variable_set(c, "IP", client_ip(c));
  variable_set(c, "PORT", std::to_string(c->port));
  variable_set(c, "TIME", textf("%u", static_cast<unsigned>(time(nullptr))));
  variable_set(c, "INTERFACE", c->interface);
  variable_set(c, "VERSION", VERSION_TEXT);
  variable_set(c, "CLIENTID", textf("%u", c->id));
  c->log.interface = c->variables["INTERFACE"];
  c->log.port = c->variables["PORT"];
  c->log.clientid = c->id;
}

// The head read, parsed, rewritten and parsed again. False when the request
// ended there.
bool request_head_stages(CONNECTION_T* c) {
  std::optional<std::string> raw = request_head_read(c);
  if (!raw) return false;
  std::string head = std::move(*raw);
  HeadTextRecycle recycle{head};
  if (putlog_wanted(LOG_DEBUG | LOG_HEADER))
    putlog(LOG_DEBUG | LOG_HEADER, "[IP:%s] client [request:%d] headers:\n%s", client_ip(c),
           c->requests, header_redact(head).c_str());
  HeaderRefusal refusal;
  c->header.reset(http_header_parse_request(head, &refusal));
  if (c->header == nullptr) {
    invalid_head(c, false, refusal);
    return false;
  }
  log_client_set(c);
  keepalive_check_client(c);
  url_command_extract(c);
  pipeline_run(Phase::site_scores, c);
  profiles_refresh(c);
  bool reparsed = false;
  if (!request_head_rewrite(c, head, reparsed)) return false;
  if (reparsed) {
    log_client_set(c);
    // The head parsed again carries the commands again: they go before the profile rules and
    // the log read the host.
    url_command_extract(c);
    profiles_refresh(c);
  }
  log_request_fields(c);
  url_command_log(c->url_commands);
  header_variables(c, "CLIENT", c->header->headers);
  if (strcasecmp(c->header->method.c_str(), "HEAD") == 0) c->flags |= CONN_HEAD;
  putlog(LOG_DEBUG | LOG_REQUEST, "%s:%d", "handle_request", 2079);
  profiles_refresh(c);
  return true;
}

// The "https" command: the request goes upstream over TLS. The scheme and port it names become
// the request's own (its URL rebuilt), so that the pooled connection it takes, the rules and the
// cache key all speak of what is really fetched.
void https_command_apply(CONNECTION_T* c) {
  if (!url_command_present(c, "https")) return;
  HEADER* h = c->header.get();
  if (h->type == HEADER_CONNECT) return;
  if (h->flags & HEADER_DEFAULT_PORT) h->port = 443;
  h->protocol = "https";
  header_complete(h);
  c->flags |= CONN_HTTPS | CONN_TLS;
}

// What follows the access stage: profiles, bypass, URL commands, redirects, the header filter.
bool request_policy_stages(CONNECTION_T* c) {
  if (!(c->access & ACCESS_URL_COMMANDS)) {
    // Without the right, the commands are ignored for the rest of the request: they go before
    // the profile rules look for them.
    url_commands_drop(c);
  }
  profiles_refresh(c);
  pipeline_run(Phase::bypass, c);
  if (url_command_present(c, "limits") &&
      pipeline_run(Phase::url_command_page, c, "limits") == Verdict::answered)
    return false;
  if (pipeline_run(Phase::redirect, c, Side::request) == Verdict::answered) return false;
  HEADER* h = c->header.get();
  https_command_apply(c);
  if (c->thread >= 0)
    thread_request_describe(c->thread, c_str_or_null(c->ip), c_str_or_null(h->url),
                            c_str_or_null(h->method));
  pipeline_run(Phase::header_filter, c, Side::request);
  return true;
}

// The request checks and the cache. False when the request ended there.
bool request_check_stages(CONNECTION_T* c) {
  if (pipeline_run(Phase::request_checks, c, kNoBody) != Verdict::proceed) {
    c->log.set_cachecode(CACHE_DENIED);
    return false;
  }
  const Verdict lookup =
      url_command_present(c, "fresh") ? Verdict::proceed : pipeline_run(Phase::cache_lookup, c);
  if (lookup == Verdict::answered) return false;
  if (lookup == Verdict::proceed) c->log.set_cachecode(CACHE_MISS);
  if ((c->flags & CONN_OFFLINE) && c->cache == nullptr) {
    template_send(c, "nocache", STATUS_NOT_FOUND);
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------- public interface

ClientAddress client_address_find(const CONNECTION_T* c) {
  ClientAddress peer{client_ip(c), false};
  if (c->header == nullptr || c->header->x_forwarded_for.empty() || general_section == nullptr)
    return peer;
  const IpRangeList trusted = general_section->trusted_proxies_get();
  if (!is_trusted(trusted, peer.address)) return peer;

  StringList hops(c->header->x_forwarded_for, ',');
  std::string chosen;
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    chosen = trimmed(*hop);
    if (!is_trusted(trusted, chosen)) break;
  }
  if (chosen.empty()) return peer;
  return {chosen, true};
}

std::string client_address(const CONNECTION_T* c) {
  return client_address_find(c).address;
}

int process_auth(CONNECTION_T* c, Filebuf* body) {
  pipeline_run(Phase::access, c, body);
  if (!c->user.empty()) {
    // The "users" statistics counter joins here once statistics exist.
    c->log.user = c->user;
    variable_set(c, "USERNAME", c->user);
  }
  if (c->rheader != nullptr) {
    attached_response_send(c, body);
    return 0;
  }
  if (body != nullptr && body->size > 0 && c->header != nullptr) {
    c->header->content_length = static_cast<size_t>(body->size);
    c->header->flags |= HEADER_HAS_LENGTH;
  }
  return (c->auth_flags & AUTH_REQUIRED) ? 0 : 1;
}

bool process_request(CONNECTION_T* connection, Filebuf* body) {
  CONNECTION_T* c = connection;
  if (!process_auth(c, body)) return false;
  const BodyPrint received = body != nullptr ? body_print(*body) : BodyPrint{};
  pipeline_run(Phase::request_body, c, body);
  if (c->rheader != nullptr) {
    attached_response_send(c, body);
    return false;
  }
  HEADER* h = c->header.get();
  if (!(c->flags & CONN_STREAM_BODY)) {
    // A buffered body goes upstream with the length of what is sent, which a rewrite may have
    // changed, even to nothing: a length left at the old value would make the server wait for
    // bytes that never come, or take the rest for the next request.
    const bool declared = header_declares_body(h) || (h->flags & HEADER_HAS_LENGTH);
    h->chunked = 0;
    if (body != nullptr && (body->size > 0 || declared)) {
      h->content_length = static_cast<size_t>(body->size);
      h->flags |= HEADER_HAS_LENGTH;
    }
    if (body != nullptr && body_print(*body) != received) body_validators_drop(h);
  }
  return true;
}

namespace {

int request_stages(CONNECTION_T* c) {
  request_start(c);
  if (!request_head_stages(c)) return 0;
  if (!request_body_read(c)) return 0;
  set_request_variables(c, false);
  if (!process_request(c, c->postdata.get())) return 0;
  if (!request_policy_stages(c)) return 0;
  if (!request_kind_allowed(c)) return 0;
  if (!transparent_complete(c)) return 0;
  // Commands a GET took from its Referer go into its own URL by a redirect, answered only now that
  // the client is admitted for this kind of request.
  if (url_command_referer_redirect(c)) return 0;
  set_request_variables(c, true);
  log_request_fields(c);
  pipeline_run(Phase::statistics, c, "hosts", c_str_or_null(c->header->host));
  if (!url_command_pages(c)) return 0;
  if (!request_check_stages(c)) return 0;
  content_coding_request(c);
  if (!protocol_supported(c)) {
    bad_protocol(c);
    return 0;
  }
  if (!upstream_connect(c)) return 0;
  request_dispatch(c);
  return 1;
}

}  // namespace

int handle_request(CONNECTION_T* connection) {
  CONNECTION_T* c = connection;
  const uint64_t sent_before = c->client != nullptr ? c->client->bytes_out : 0;
  int result = request_stages(c);
  // Refusals answer with pages, which a CONNECT does not get: whichever stage refused it, the
  // client still learns that it was refused.
  bool unanswered = c->client != nullptr && c->client->bytes_out == sent_before;
  if (unanswered && c->header != nullptr && c->header->type == HEADER_CONNECT)
    tunnel_refuse(c, STATUS_FORBIDDEN);
  return result;
}

bool isthis_interface_request(CONNECTION_T* connection) {
  if (connection == nullptr || connection->header == nullptr) return false;
  HEADER* h = connection->header.get();
  const size_t n = strlen(INTERFACE_HOSTNAME);
  if (h->type != HEADER_ORIGIN) return strcasecmp(h->host.c_str(), INTERFACE_HOSTNAME) == 0;
  const char* path = h->file.c_str();
  if (path[0] == '/' && strncasecmp(path + 1, INTERFACE_HOSTNAME, n) == 0) return true;
  if (strcasecmp(h->host_header.c_str(), INTERFACE_HOSTNAME) == 0) {
    h->type = HEADER_ABSOLUTE;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------- the worker's loop

unsigned request_idle_wait(int thread_index) {
  unsigned max = static_cast<unsigned>(std::max(options().max_threads, 0));
  unsigned t = static_cast<unsigned>(std::max(thread_index, 0));
  if (t >= max) return 0;
  unsigned pool = static_cast<unsigned>(std::max(options().client_pool_timeout, 0));
  unsigned divisor = options().overload_factor < 1
                         ? t + max
                         : max + t * static_cast<unsigned>(options().overload_factor);
  return divisor == 0 ? 0 : (max - t) * pool / divisor;
}

namespace {

// What the loop does with a connection after a request.
enum class Next { serve, close, parked };

// How long a worker whose idle wait comes to 0 seconds still waits for the next request of a
// kept-alive client before parking it, in milliseconds. A client fetching the parts of a page
// sends its next request about one round trip after the last answer; serving it on the same
// worker saves the trip through the pool (waking the pool thread, two changes of its poll set,
// a hand-back to a worker), and a client that stays silent holds the worker no longer than this.
constexpr int HANDOVER_WAIT_MS = 5;

// Waits for the next request without holding on to the worker: a pipelined request is served
// at once, one that follows within the idle wait (or, when that is 0 seconds, within the
// hand-over wait) too; otherwise the connection goes to the client pool, whose thread hands it
// back when the client sends again.
Next after_request(CONNECTION_T* c, unsigned wait) {
  if (c->keepalive == 0 || c->client == nullptr || c->client->failed) return Next::close;
  // Each request has to ask for keep-alive again.
  c->keepalive = 0;
  if (c->client->in_len > 0) {
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d Pipelined Request", "process_entry", 1728);
    return Next::serve;
  }
  int arrived = wait > 0 ? c->client->Read(nullptr, -1, static_cast<int>(wait))
                         : c->client->ReadAhead(HANDOVER_WAIT_MS);
  if (arrived > 0) {
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d Quick Response Demanded", "process_entry", 1733);
    return Next::serve;
  }
  if (c->client->failed || net_get_error(c->client->fd, "process_entry", 1737) != 0)
    return Next::close;
  if (client_pool == nullptr) {
    // No pool to park in: the worker itself waits for the next request, as long as a parked
    // client may stay.
    int idle = c->keeptimeout >= 1 ? c->keeptimeout : CONN_DEFAULT_TIMEOUT;
    return c->client->Read(nullptr, -1, idle) > 0 ? Next::serve : Next::close;
  }
  putlog(LOG_DEBUG | LOG_NETWORK, "adding connection to pool");
  client_pool->Add(c);
  return Next::parked;
}

// Serves the connection's requests on the calling worker until it is closed or parked.
void serve_connection(CONNECTION_T* c, int index) {
  c->thread = index;
  const unsigned wait = request_idle_wait(index);
  for (;;) {
    thread_set_clientid(c->id);
    if (c->client == nullptr || c->client->failed) {
      thread_request_begin(index, c->requests, c_str_or_null(c->ip));
      net_close(c);
      return;
    }
    handle_request(c);
    c->log.Write();
    c->log.apache_Write();
    pipeline_run(Phase::request_done, c);
    bool client_there = connection_reset(c) != 0;
    putlog(LOG_DEBUG | LOG_NETWORK, "%s:%d keepalive_client = %s", "process_entry", 1682,
           c->keepalive == 1 ? "true" : "false");
    Next next = client_there ? after_request(c, wait) : Next::close;
    if (next == Next::serve) continue;
    if (next == Next::close) net_close(c);
    return;
  }
}

}  // namespace

int add_new_connection(CONNECTION_T* connection) {
  thread_set_clientid(connection->id);
  int index = process_new(connection);
  // The performance log's connection count is recorded here once that unit
  // exists.
  if (index < 0) {
    // No worker will ever answer: nothing more is written to the client.
    if (connection->client != nullptr) connection->client->failed = true;
    net_close(connection);
  }
  thread_set_clientid(0);
  return index;
}

void process_entry(Handover* first) {
  auto* connection = static_cast<CONNECTION_T*>(first);
  int index = thread_find();
  while (connection != nullptr) {
    serve_connection(connection, index);
    thread_set_clientid(0);
    connection = static_cast<CONNECTION_T*>(thread_wait_handover(index));
  }
}

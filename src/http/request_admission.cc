#include "http/request_admission.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "base/c_string.h"
#include "base/content_coding.h"
#include "base/filebuf.h"
#include "base/url.h"
#include "config/general.h"
#include "core/log.h"
#include "core/threads.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/pipeline.h"
#include "http/proto_http.h"
#include "http/refusal.h"
#include "http/templates.h"
#include "http/transfer.h"
#include "http/url_commands.h"
#include "net/network.h"

namespace {

// The commands of a client without the right to use them are ignored for the rest of the
// request.
void url_commands_drop(CONNECTION_T* c) {
  c->url_commands.clear();
}

void log_blocked_url(CONNECTION_T* c) {
  const HEADER* h = c->header.get();
  putlog(LOG_URLFILTER, "[IP:%s] blocked: %s%s", client_ip(c), h->host.c_str(), h->file.c_str());
}

// Whether the request is plain HTTP, or HTTP over TLS that the "https" command asked for.
bool speaks_http(const CONNECTION_T* c) {
  const std::string& scheme = c->header->protocol;
  return scheme == "http" || (scheme == "https" && (c->flags & CONN_TLS));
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

}  // namespace

// The profiles of the request are evaluated again (each stage may have changed what the rules
// look at); without the profile rules only the general settings are refreshed.
void profiles_refresh(CONNECTION_T* c) {
  if (pipeline_registered(Phase::profiles)) {
    pipeline_run(Phase::profiles, c);
  } else {
    set_general_properties(c);
  }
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
  std::string reason = "CONNECT:" + std::to_string(h->port);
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
    std::string reason = "request to " + std::to_string(port);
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

int process_auth(CONNECTION_T* c, Filebuf* body) {
  pipeline_run(Phase::access, c, body);
  if (!c->user.empty()) {
    pipeline_run(Phase::statistics, c, "users", c->user.c_str());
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

#include "http/request_head.h"

#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/c_string.h"
#include "base/clock.h"
#include "base/field_list.h"
#include "config/general.h"
#include "core/log.h"
#include "core/options.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/pipeline.h"
#include "http/proto_http.h"
#include "http/refusal.h"
#include "http/request_admission.h"
#include "http/url_commands.h"
#include "net/socket.h"

namespace {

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

// The record of a request dropped or refused before there was anything to answer it with.
void deny_empty(CONNECTION_T* c, int status, const char* filter, const std::string& reason) {
  c->log.set_refused(status, filter, reason);
  c->log.size = 0;
}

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

}  // namespace

void log_request_fields(CONNECTION_T* c) {
  const HEADER* h = c->header.get();
  LogEntry& log = c->log;
  if (!h->method.empty()) log.method = h->method;
  if (!h->url.empty()) log.url = h->url;
  if (!h->user_agent.empty()) log.user_agent = h->user_agent;
  if (!h->referer.empty()) log.referer = h->referer;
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

ClientAddress client_address_find(const CONNECTION_T* c) {
  ClientAddress peer{client_ip(c), false};
  if (c->header == nullptr || c->header->x_forwarded_for.empty() || general_section == nullptr)
    return peer;
  const IpRangeList trusted = general_section->trusted_proxies_get();
  if (!is_trusted(trusted, peer.address)) return peer;

  StringList hops(c->header->x_forwarded_for, ',');
  std::string chosen;
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    chosen = field_trimmed(*hop);
    if (!is_trusted(trusted, chosen)) break;
  }
  if (chosen.empty()) return peer;
  return {chosen, true};
}

std::string client_address(const CONNECTION_T* c) {
  return client_address_find(c).address;
}

#include "http/request.h"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>

#include "base/c_string.h"
#include "config/general.h"
#include "core/log.h"
#include "core/options.h"
#include "core/threads.h"
#include "http/clientpool.h"
#include "http/connection.h"
#include "http/header.h"
#include "http/pipeline.h"
#include "http/proto_http.h"
#include "http/refusal.h"
#include "http/request_admission.h"
#include "http/request_body.h"
#include "http/request_head.h"
#include "http/templates.h"
#include "http/url_commands.h"
#include "net/network.h"
#include "net/socket.h"
#include "net/socket_options.h"

ExtensionPoint<void(unsigned id)> connection_handed;

namespace {

// The template variables that name the request's target; the URL only once the target is final.
void set_request_variables(CONNECTION_T* c, bool with_url) {
  const HEADER* h = c->header.get();
  if (!h->host.empty()) variable_set(c, "HTTP_HOST", h->host);
  variable_set(c, "HTTP_FILE", h->file);
  variable_set(c, "HTTP_METHOD", h->method);
  variable_set(c, "HTTP_PROTO", h->protocol);
  variable_set(c, "HTTP_PORT", std::to_string(h->port));
  if (with_url) variable_set(c, "URL", h->url);
}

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
  variable_set(c, "TIME", std::to_string(static_cast<unsigned>(time(nullptr))));
  variable_set(c, "INTERFACE", c->interface);
  variable_set(c, "VERSION", VERSION_TEXT);
  variable_set(c, "CLIENTID", std::to_string(c->id));
  c->log.interface = c->variables["INTERFACE"];
  c->log.port = c->variables["PORT"];
  c->log.clientid = c->id;
}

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
  const auto id = connection->id;
  thread_set_clientid(id);
  int index = process_new(connection);
  // Once handed over, a worker may already have served and freed the connection: only what was
  // read before the handover is used here.
  connection_handed.notify(id);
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
